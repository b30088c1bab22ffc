// The log: values from outside never forge or break a line; a log file is
// private, appended to whole lines at a time, and never a link or a FIFO;
// syslog gets facility mail and the program's name; the default follows
// whether standard error is a terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "fixtures/temp_dir.h"
#include "local_user.h"
#include "mailkit/base/text.h"
#include "mailkit/queue/log.h"
#include "queue_support.h"

namespace {

using mailkit::EscapeUntrusted;
using mailkit::Log;
using mailkit::LogEvent;
using mailkit::LogLevel;
using Strings = std::vector<std::string>;

TEST(LogEscape, ControlsLineBreaksAndBrokenUtf8AreEscapedAndTextStays) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain text 123 <a@b> =;:", "plain text 123 <a@b> =;:"},
      {"a\r\nqueued: forged", "a\\x0d\\x0aqueued: forged"},
      {"tab\tand \"quote\" and \\", "tab\\tand \\\"quote\\\" and \\\\"},
      {"\x1b]0;title\x07\x7f", "\\x1b]0;title\\x07\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5"},  // é € 🔥 stay
      {"\xc2\x85next line", "\\u{0085}next line"},                                            // NEL (C1)
      {"\xc2\x9b" "31m", "\\u{009b}31m"},                                                       // CSI (C1)
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u{2028}b\\u{2029}"},  // line and paragraph separators
      {"\xe2\x80\xae" "evil\xe2\x81\xa6", "\\u{202e}evil\\u{2066}"},  // bidirectional overrides
      {"\x9b\xff\xfe", "\\x9b\\xff\\xfe"},                         // not UTF-8
      {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},       // overlong forms
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                         // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                // past U+10FFFF
      {"cut \xe2\x82", "cut \\xe2\\x82"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeUntrusted(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(LogEscape, EscapesWhatPrintableEscapesForEveryCharacter) {
  // One table for the log and the terminal: a character the one passes,
  // the other passes too (the log alone quotes its quotes and backslashes).
  ASSERT_TRUE(mailkit::SetTerminalLocale("C.UTF-8"));
  for (uint32_t c = 0; c <= 0x10ffff; ++c) {
    if (c == '\\' || c == '"' || (c >= 0xd800 && c <= 0xdfff)) continue;
    std::string text;
    if (c < 0x80) {
      text = std::string(1, static_cast<char>(c));
    } else if (c < 0x800) {
      text = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
    } else if (c < 0x10000) {
      text = {static_cast<char>(0xe0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
              static_cast<char>(0x80 | (c & 0x3f))};
    } else {
      text = {static_cast<char>(0xf0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3f)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3f)), static_cast<char>(0x80 | (c & 0x3f))};
    }
    const bool logged = EscapeUntrusted(text) == text;
    const bool shown = mailkit::Printable(text) == text;
    // The log writes a tab as \t; the terminal keeps it.
    if (c != '\t') {
      ASSERT_EQ(logged, shown) << "U+" << std::hex << c;
    }
    ASSERT_EQ(shown, !mailkit::HasControlCharacter(text) || c == '\t') << "U+" << std::hex << c;
  }
  mailkit::SetTerminalLocale("");
}

TEST(LogEvent, OneLineWithEveryValueQuotedAndEscaped) {
  LogEvent e;
  e.event = "deferred";
  e.messageId = "<20260301.1@db01.example.com>";
  e.recipients = {"ops@example.com", "noc@example.com"};
  e.server = "mail.example.com:587";
  e.queueId = "1700000000.000001.812.0";
  e.attempts = 2;
  e.reason = "451 4.7.1 Try later\r\nqueued: message-id=\"<forged>\"";
  EXPECT_EQ(mailkit::FormatLogEvent(e),
            "deferred: message-id=\"<20260301.1@db01.example.com>\" to=\"ops@example.com,noc@example.com\" "
            "server=\"mail.example.com:587\" queue-id=\"1700000000.000001.812.0\" attempts=2 "
            "reason=\"451 4.7.1 Try later\\x0d\\x0aqueued: message-id=\\\"<forged>\\\"\"");
  LogEvent bare;
  bare.event = "not delivered";
  bare.reason = "cannot connect: timed out";
  EXPECT_EQ(mailkit::FormatLogEvent(bare), "not delivered: reason=\"cannot connect: timed out\"");
  EXPECT_EQ(mailkit::LevelOfEvent("queued"), LogLevel::kInfo);
  EXPECT_EQ(mailkit::LevelOfEvent("delivered"), LogLevel::kInfo);
  EXPECT_EQ(mailkit::LevelOfEvent("deferred"), LogLevel::kWarning);
  EXPECT_EQ(mailkit::LevelOfEvent("given up"), LogLevel::kError);
}

TEST(LogFile, APrivateFileAppendedWithStampedLines) {
  testkit::TempDir temp;
  const std::string path = temp.path() + "/alertmail.log";
  const mode_t previous = umask(0);
  {
    Log log;
    std::string error;
    ASSERT_TRUE(log.Open(path, &error)) << error;
    EXPECT_EQ(log.target(), path);
    log.Write(LogLevel::kError, "first\nsecond");
  }
  umask(previous);
  EXPECT_EQ(queuetest::ModeOf(path), 0600u);
  {
    Log log;
    std::string error;
    ASSERT_TRUE(log.Open(path, &error)) << error;
    LogEvent e;
    e.event = "queued";
    e.messageId = "<1@test>";
    log.Record(e);
  }
  const std::string text = queuetest::ReadFile(path);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  const std::string pid = std::to_string(getpid());
  // 2026-03-01T12:00:00+0100 alertmail-send[812]: first\x0asecond
  const size_t stamp = text.find(' ');
  ASSERT_EQ(stamp, 24u) << text;
  EXPECT_EQ(text.substr(10, 1), "T");
  EXPECT_EQ(text.substr(stamp, text.find('\n') - stamp), " alertmail-send[" + pid + "]: first\\x0asecond");
  EXPECT_NE(text.find(" alertmail-send[" + pid + "]: queued: message-id=\"<1@test>\"\n"), std::string::npos);
}

TEST(LogFile, ALinkAFifoOrAFolderIsRefusedAtOnce) {
  testkit::TempDir temp;
  const std::string target = temp.Write("target", "");
  const std::string link = temp.path() + "/link", fifo = temp.path() + "/fifo";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {link, "cannot open the log file " + link + ": it is a symbolic link"},
      {fifo, "cannot use the log file " + fifo + ": not a regular file"},  // and no wait for a reader
      {temp.path(), "cannot open the log file " + temp.path() + ": Is a directory"},
      {temp.path() + "/missing/x.log", "cannot open the log file " + temp.path() + "/missing/x.log: No such file or directory"},
  };
  for (const Case& c : cases) {
    Log log;
    std::string error;
    EXPECT_FALSE(log.Open(c.path, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(log.target(), "");
  }
  EXPECT_EQ(queuetest::ReadFile(target), "");
}

TEST(LogFile, AFileOfSeveralNamesIsRefusedAndNotWritten) {
  // A hard link puts another file where the log is looked for.
  testkit::TempDir temp;
  const std::string other = temp.Write("other", "");
  const std::string path = temp.path() + "/alertmail.log";
  ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
  Log log;
  std::string error;
  EXPECT_FALSE(log.Open(path, &error));
  EXPECT_EQ(error, "cannot use the log file " + path + ": it has 2 names (hard links)");
  log.Write(LogLevel::kError, "not written");
  EXPECT_EQ(queuetest::ReadFile(other), "");
}

TEST(LogFile, AFileOfAnotherUserIsRefusedAndNotWritten) {
  // The other user makes the file where root's log goes, to read what
  // root's runs write.
  testkit::LocalUser other;
  if (!other.made()) GTEST_SKIP() << other.why();
  testkit::TempDir temp;
  const std::string folder = temp.path() + "/logs";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), other.uid(), other.gid()), 0);
  const std::string path = folder + "/alertmail.log";
  ASSERT_TRUE(other.RunAs([&path] {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    return fd >= 0 && close(fd) == 0;
  }));
  Log log;
  std::string error;
  EXPECT_FALSE(log.Open(path, &error));
  EXPECT_EQ(error, "cannot use the log file " + path + ": it belongs to another user (uid " +
                       std::to_string(other.uid()) + ")");
  log.Write(LogLevel::kError, "not written");
  EXPECT_EQ(queuetest::ReadFile(path), "");
}

TEST(LogFile, LinesOfProcessesWritingAtOnceNeverMix) {
  testkit::TempDir temp;
  const std::string path = temp.path() + "/shared.log";
  constexpr int kWriters = 4, kLines = 300;
  const std::string payload(600, 'p');
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    if (pid == 0) {
      Log log;
      std::string error;
      if (!log.Open(path, &error)) _exit(1);
      for (int i = 0; i < kLines; ++i) log.Write(LogLevel::kInfo, "w" + std::to_string(w) + " " + payload);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  std::istringstream lines(queuetest::ReadFile(path));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const size_t start = line.find("]: w");
    ASSERT_NE(start, std::string::npos) << line;
    EXPECT_EQ(line.substr(start + 5), " " + payload);
  }
  EXPECT_EQ(count, kWriters * kLines);
}

TEST(LogFile, FailuresAreEchoedOnStandardErrorWhenAsked) {
  testkit::TempDir temp;
  const std::string path = temp.path() + "/alerts.log";
  int errors[2];
  ASSERT_EQ(pipe(errors), 0);
  const std::string fromChild = queuetest::ReportFromChild([&] {
    dup2(errors[1], STDERR_FILENO);
    close(errors[0]);
    close(errors[1]);
    Log log;
    std::string error;
    if (!log.Open(path, &error)) return error;
    LogEvent e;
    e.event = "deferred";
    e.reason = "451 later";
    log.Record(e);  // not echoed: not asked yet
    log.EchoFailures(true);
    log.Record(e);
    e.event = "delivered";
    e.reason = "250 ok";
    log.Record(e);  // no failure: the file alone
    return std::string("done");
  });
  close(errors[1]);
  const std::string echoed = queuetest::ReadAll(errors[0]);
  close(errors[0]);
  EXPECT_EQ(fromChild, "done");
  EXPECT_EQ(echoed, "alertmail-send: deferred: reason=\"451 later\"\n");
  const std::string logged = queuetest::ReadFile(path);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 3) << logged;
}

// The target a log opened with the default gets in a child whose standard
// error is `stderrFd`.
std::string DefaultTargetWithStderr(int stderrFd) {
  return queuetest::ReportFromChild([stderrFd] {
    dup2(stderrFd, STDERR_FILENO);
    Log log;
    std::string error;
    return log.Open("", &error) ? log.target() : error;
  });
}

TEST(LogDefault, SyslogUnderADaemonStandardErrorOnATerminal) {
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  EXPECT_EQ(DefaultTargetWithStderr(devNull), "syslog");
  close(devNull);
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_EQ(DefaultTargetWithStderr(slave), "stderr");
  close(master);
  close(slave);
}

// The datagram syslog(3) sends, caught on a /dev/log of the test's own in a
// private mount namespace (the system's logger is never touched).
TEST(LogSyslog, FacilityMailIdentAlertmailSendWithTheProcessId) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /dev";
  const std::string report = queuetest::ReportFromChild([] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return std::string("skip: ") + strerror(errno);
    }
    Log log;
    std::string error, out;
    log.Open("syslog", &error);
    LogEvent e;
    e.event = "given up";
    e.reason = "550 no\nforged";
    log.Record(e);
    log.Write(LogLevel::kInfo, "plain");
    timeval wait{5, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (int i = 0; i < 2; ++i) {
      char datagram[2048];
      const ssize_t n = recv(listener, datagram, sizeof datagram, 0);
      out += (n > 0 ? std::string(datagram, static_cast<size_t>(n)) : std::string("(nothing)")) + "\n";
    }
    return out + "pid " + std::to_string(getpid());
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  std::istringstream lines(report);
  std::string error, info, pidLine;
  std::getline(lines, error);
  std::getline(lines, info);
  std::getline(lines, pidLine);
  const std::string tag = "alertmail-send[" + pidLine.substr(4) + "]: ";
  // <19>: facility mail (2) * 8 + err (3); <22>: mail * 8 + info (6).
  EXPECT_EQ(error.rfind("<19>", 0), 0u) << error;
  EXPECT_NE(error.find(tag + "given up: reason=\"550 no\\x0aforged\""), std::string::npos) << error;
  EXPECT_EQ(info.rfind("<22>", 0), 0u) << info;
  EXPECT_NE(info.find(tag + "plain"), std::string::npos) << info;
}

}  // namespace
