// The secret for --user from a password file, a password command or the
// environment: first lines, refusals, and commands that fail, stall or
// flood, each ending within its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "fixtures/temp_dir.h"
#include "settings/secret.h"

namespace {

using alertmail_send::ReadSecret;
using alertmail_send::Secret;
using alertmail_send::SecretSource;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The secret read, or "error: ..." when there was none.
std::string Read(const SecretSource& source) {
  Secret secret;
  std::string error;
  if (!ReadSecret(source, &secret, &error)) return "error: " + error;
  return secret.text();
}

SecretSource File(const std::string& path) {
  SecretSource source;
  source.passwordFile = path;
  return source;
}

SecretSource Command(const std::string& command, int timeoutMs = 10000) {
  SecretSource source;
  source.passwordCommand = command;
  source.commandTimeoutMs = timeoutMs;
  return source;
}

// Whether the process is gone (or only a zombie left for init to reap).
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t paren = text.rfind(')');
  return text.empty() || (paren != std::string::npos && text.compare(paren + 2, 1, "Z") == 0);
}

pid_t PidIn(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(PasswordFile, TheFirstLineOfAPrivateFile) {
  testkit::TempDir temp;
  struct Case {
    const char* content;
    mode_t mode;
    std::string expected;  // the secret, or the end of the error after "error: FILE"
  } cases[] = {
      {"pa55 word\nsecond line\n", 0600, "pa55 word"},
      {"crlf\r\n", 0400, "crlf"},
      {"no line end", 0600, "no line end"},
      {"", 0600, ": the first line is empty"},
      {"\nafter an empty line\n", 0600, ": the first line is empty"},
      {"readable\n", 0640, ": group or others can read the password file (chmod 600 it)"},
      {"readable\n", 0604, ": group or others can read the password file (chmod 600 it)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = temp.Write("pw" + std::to_string(n++), c.content);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const bool error = c.expected[0] == ':';
    EXPECT_EQ(Read(File(path)), error ? "error: " + path + c.expected : c.expected) << c.content;
  }
  const std::string nul = temp.Write("nul", std::string("ab\0cd\n", 6));
  chmod(nul.c_str(), 0600);
  EXPECT_EQ(Read(File(nul)), "error: " + nul + ": the first line holds a NUL byte");
  const std::string longLine = temp.Write("long", std::string(5000, 'x'));
  chmod(longLine.c_str(), 0600);
  EXPECT_EQ(Read(File(longLine)), "error: " + longLine + ": the first line is longer than 4096 bytes");
  EXPECT_EQ(Read(File(temp.path() + "/missing")),
            "error: " + temp.path() + "/missing: cannot open the password file: No such file or directory");
  EXPECT_EQ(Read(File(temp.path())), "error: " + temp.path() + ": the password file is not a regular file");
  // A FIFO in the file's place neither holds the open nor is read.
  const std::string fifo = temp.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Read(File(fifo)), "error: " + fifo + ": the password file is not a regular file");
}

TEST(PasswordCommand, TheFirstLineOfASuccessfulCommand) {
  struct Case {
    const char* command;
    std::string expected;
  } cases[] = {
      {"printf 'token-1\\nsecond\\n'", "token-1"},
      {"printf 'crlf\\r\\n'", "crlf"},
      {"printf 'no line end'", "no line end"},
      {"echo printed; exit 3", "error: the password command failed (exit status 3)"},
      {"kill -9 $$", "error: the password command was ended by signal 9"},
      {"true", "error: the password command printed nothing"},
      {"printf '\\nsecond\\n'", "error: the password command's first line is empty"},
      // Its standard input is /dev/null: a command that reads it ends at once.
      {"cat", "error: the password command printed nothing"},
      {"head -c 100000 /dev/zero | tr '\\0' a", "error: the password command printed more than 64 KiB (it was stopped)"},
      {"/nonexistent/helper", "error: the password command failed (exit status 127)"},
      // Quotes, pipes and the shell's own syntax reach the shell whole.
      {"printf '%s\\n' \"two words\" | tr a-z A-Z", "TWO WORDS"},
      {"if then", "error: the password command failed (exit status 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(Command(c.command)), c.expected) << c.command;
}

TEST(PasswordCommand, ACommandThatStallsIsStoppedWithWhatItStarted) {
  testkit::TempDir temp;
  const std::string shell = temp.path() + "/shell", child = temp.path() + "/child";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(Command("echo $$ > " + shell + "; sleep 30 & echo $! > " + child + "; wait", 1000)),
            "error: the password command did not finish within 1 s (it was stopped)");
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_LT(SecondsSince(start), 10.0);
  ASSERT_GT(PidIn(shell), 0);
  ASSERT_GT(PidIn(child), 0);
  EXPECT_TRUE(Gone(PidIn(shell)));
  for (int i = 0; i < 100 && !Gone(PidIn(child)); ++i) usleep(20 * 1000);
  EXPECT_TRUE(Gone(PidIn(child)));
}

TEST(PasswordCommand, WhatTheShellPrintedCountsOnceItHasExited) {
  // A process left behind keeps the pipe open; the secret is what the shell
  // printed before it exited, and nobody waits for the straggler.
  testkit::TempDir temp;
  const std::string group = temp.path() + "/group";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(Command("echo $$ > " + group + "; sleep 20 & echo token")), "token");
  EXPECT_LT(SecondsSince(start), 10.0);
  const pid_t leader = PidIn(group);
  ASSERT_GT(leader, 0);
  kill(-leader, SIGKILL);  // the straggler, in the command's own process group
}

// The whole of a file of /proc (NUL bytes and all); what was read when the
// process went meanwhile (a read then fails with ESRCH, which an ifstream
// throws as an exception out of the poller's thread), empty when it is gone.
std::string ProcFile(const std::filesystem::path& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  close(fd);
  return text;
}

// The parent's pid in /proc/PID/stat (after the name in parentheses); 0
// when the process is gone.
pid_t ParentOf(const std::filesystem::path& process) {
  const std::string stat = ProcFile(process / "stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 4 > stat.size()) return 0;
  return static_cast<pid_t>(std::atol(stat.c_str() + paren + 4));
}

// Reads the argument list of every process in /proc, over and over on a
// thread of its own as any local user may, until it is stopped: whether a
// child of this process was seen (the password command's shell), and every
// argument list that held `text`.
class ArgumentPoller {
 public:
  explicit ArgumentPoller(std::string text) : text_(std::move(text)), thread_([this] { Run(); }) {}
  ~ArgumentPoller() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool sawChild() const { return sawChild_; }
  // "PID: argument list" of each process seen holding the text.
  std::string holding() const {
    std::string text;
    for (const std::string& process : holding_) text += process + "\n";
    return text;
  }

 private:
  void Run() {
    while (!stop_) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string arguments = ProcFile(entry.path() / "cmdline");
        if (ParentOf(entry.path()) == getpid() && !arguments.empty()) sawChild_ = true;
        if (arguments.find(text_) != std::string::npos) holding_.insert(name + ": " + arguments);
      }
    }
  }

  const std::string text_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> sawChild_{false};
  std::set<std::string> holding_;  // read once the thread has ended
  std::thread thread_;
};

TEST(PasswordCommand, ItsTextIsInNoArgumentListWhileItRuns) {
  // The token is the command's own text, as in "helper --token TOKEN".
  const std::string token = "tok-" + std::to_string(getpid()) + "-ABC123-secret";
  ArgumentPoller poller(token);
  EXPECT_EQ(Read(Command("sleep 1; printf '%s\\n' " + token)), token);
  poller.Stop();
  EXPECT_TRUE(poller.sawChild()) << "the poller never saw the command's shell";
  EXPECT_EQ(poller.holding(), "");
}

TEST(PasswordCommand, WhatItStartsInheritsNeitherTheSecretNorTheCommand) {
  // The first line is "end" only when no variable of ours reached env.
  setenv("ALERTMAIL_PASSWORD", "from-the-environment", 1);
  EXPECT_EQ(Read(Command("env | grep '^ALERTMAIL_'; echo end")), "end");
  EXPECT_EQ(Read(Command("printf '%s\\n' \"${ALERTMAIL_PASSWORD-unset}\"")), "unset");
  unsetenv("ALERTMAIL_PASSWORD");
  // The rest of the environment is passed on.
  setenv("ALERTMAIL_TEST_HELPER_HOME", "/srv/helper", 1);
  EXPECT_EQ(Read(Command("printf '%s\\n' \"$ALERTMAIL_TEST_HELPER_HOME\"")), "/srv/helper");
  unsetenv("ALERTMAIL_TEST_HELPER_HOME");
}

TEST(Secret, TheEnvironmentIsTheLastResortAndBothSourcesAtOnceAreRefused) {
  unsetenv("ALERTMAIL_PASSWORD");
  const std::string none = Read(SecretSource());
  EXPECT_EQ(none.rfind("error: --user needs its secret: give --password-file FILE, --password-command CMD or the "
                       "environment variable ALERTMAIL_PASSWORD", 0), 0u) << none;
  setenv("ALERTMAIL_PASSWORD", "from-the-environment", 1);
  EXPECT_EQ(Read(SecretSource()), "from-the-environment");
  EXPECT_EQ(Read(Command("echo from-the-command")), "from-the-command");
  setenv("ALERTMAIL_PASSWORD", "", 1);
  EXPECT_EQ(Read(SecretSource()), "error: ALERTMAIL_PASSWORD's first line is empty");
  unsetenv("ALERTMAIL_PASSWORD");
  SecretSource both = Command("echo x");
  both.passwordFile = "/nonexistent";
  EXPECT_EQ(Read(both), "error: give either --password-file or --password-command, not both");
}

TEST(Secret, AMovedSecretLeavesNothingBehind) {
  Secret first;
  first.Assign("short", 5);
  Secret second(std::move(first));
  EXPECT_TRUE(first.empty());  // NOLINT: the state after the move is the contract
  EXPECT_EQ(second.text(), "short");
  Secret third;
  third = std::move(second);
  EXPECT_TRUE(second.empty());  // NOLINT
  EXPECT_EQ(third.text(), "short");
}

}  // namespace
