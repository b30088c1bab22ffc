#include "settings/secret.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mailkit/io/descriptor.h"
#include "mailkit/io/io.h"
#include "mailkit/base/text.h"

extern char** environ;

namespace alertmail_send {

namespace {

constexpr int kPollSliceMs = 100;  // how often a running command is checked for its end

// A buffer of fixed size for secret bytes, wiped when it goes. It never
// grows, so no copy of its bytes is left behind in freed memory.
class WipedBuffer {
 public:
  explicit WipedBuffer(size_t size) : bytes_(size) {}
  ~WipedBuffer() { explicit_bzero(bytes_.data(), bytes_.size()); }
  char* data() { return bytes_.data(); }
  const char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

// The first line of `length` bytes into *secret. `what` names the source for
// the error ("/home/u/.pw: the first line" or "the password command's first
// line").
bool TakeFirstLine(const char* data, size_t length, const std::string& what, Secret* secret, std::string* error) {
  const char* end = static_cast<const char*>(memchr(data, '\n', length));
  if (end == nullptr && length > kMaxSecretLine) {
    *error = what + " is longer than " + std::to_string(kMaxSecretLine) + " bytes";
    return false;
  }
  size_t line = end != nullptr ? static_cast<size_t>(end - data) : length;
  if (line > 0 && data[line - 1] == '\r') --line;
  if (line == 0) {
    *error = what + " is empty";
    return false;
  }
  if (memchr(data, '\0', line) != nullptr) {
    *error = what + " holds a NUL byte";
    return false;
  }
  secret->Assign(data, line);
  return true;
}

bool ReadPasswordFile(const std::string& path, Secret* secret, std::string* error) {
  const std::string shown = mailkit::Printable(path);
  mailkit::Descriptor fd;
  struct stat info {};
  // O_NONBLOCK: a FIFO put in the file's place cannot hold the open.
  switch (mailkit::OpenForChecks(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, &fd, &info)) {
    case mailkit::OpenStep::kCannotOpen:
      *error = shown + ": cannot open the password file: " + mailkit::SystemErrorText(errno);
      return false;
    case mailkit::OpenStep::kNoStatus:
      *error = shown + ": cannot read the password file's mode: " + mailkit::SystemErrorText(errno);
      return false;
    case mailkit::OpenStep::kOpened:
      break;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = shown + ": the password file is not a regular file";
    return false;
  }
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    *error = shown + ": group or others can read the password file (chmod 600 it)";
    return false;
  }
  // Enough for the longest first line allowed and its line end, no more.
  WipedBuffer buffer(kMaxSecretLine + 2);
  size_t length = 0;
  if (!mailkit::ReadToEnd(fd.get(), buffer.data(), buffer.size(), &length)) {
    *error = shown + ": cannot read the password file: " + mailkit::SystemErrorText(errno);
    return false;
  }
  return TakeFirstLine(buffer.data(), length, shown + ": the first line", secret, error);
}

// The shell's script: the command comes from the variable, which is gone
// before the command runs, so that what it starts does not inherit it.
constexpr const char* kCommandVariable = "ALERTMAIL_PASSWORD_COMMAND";

std::string ShellScript() {
  return std::string("eval \"unset ") + kCommandVariable + "; $" + kCommandVariable + "\"";
}

bool IsVariable(const char* entry, const char* name) {
  const size_t length = strlen(name);
  return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// The command's environment: ours without the secret's variable, and the
// command itself in kCommandVariable. The command may embed a token, and
// every user reads a process's arguments in /proc/PID/cmdline, while its
// environment there is for the same user and root alone. The entry holding
// the command is wiped when this goes.
class CommandEnvironment {
 public:
  explicit CommandEnvironment(const std::string& command) {
    command_.reserve(strlen(kCommandVariable) + 1 + command.size());
    command_.append(kCommandVariable).append("=").append(command);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (!IsVariable(*entry, kPasswordVariable) && !IsVariable(*entry, kCommandVariable)) entries_.push_back(*entry);
    }
    entries_.push_back(&command_[0]);
    entries_.push_back(nullptr);
  }
  ~CommandEnvironment() { explicit_bzero(&command_[0], command_.size()); }
  CommandEnvironment(const CommandEnvironment&) = delete;
  CommandEnvironment& operator=(const CommandEnvironment&) = delete;
  char** get() { return entries_.data(); }

 private:
  std::string command_;
  std::vector<char*> entries_;
};

// Starts `command` through /bin/sh with standard input from /dev/null and
// standard output into `output`, in a process group of its own, with SIGPIPE
// back at its default. The shell's arguments are a fixed script; the command
// reaches it in its environment. -1 and errno when it could not start.
pid_t SpawnShell(const std::string& command, int output) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawnattr_init(&attributes);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string shell = "/bin/sh", option = "-c", script = ShellScript();
  char* argv[] = {&shell[0], &option[0], &script[0], nullptr};
  CommandEnvironment environment(command);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environment.get());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    return -1;
  }
  return pid;
}

// A password command at work: its shell, the pipe it prints into, and what
// it printed so far.
struct PasswordCommandRun {
  pid_t pid = -1;
  mailkit::Descriptor output;
  WipedBuffer buffer{kMaxCommandOutput + 1};
  size_t length = 0;
  bool ended = false;        // the shell has exited; `status` says how
  bool endOfOutput = false;  // every end of the pipe is closed
  int status = 0;
};

// Starts the shell with its output into a pipe of ours that never blocks.
// false and *error when it cannot start.
bool StartPasswordCommand(const std::string& command, PasswordCommandRun* run, std::string* error) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    *error = "cannot run the password command: " + mailkit::SystemErrorText(errno);
    return false;
  }
  run->output.Reset(pipeEnds[0]);
  run->pid = SpawnShell(command, pipeEnds[1]);
  const int spawnError = errno;
  close(pipeEnds[1]);
  if (run->pid < 0) {
    *error = "cannot run the password command: " + mailkit::SystemErrorText(spawnError);
    return false;
  }
  fcntl(run->output.get(), F_SETFL, fcntl(run->output.get(), F_GETFL) | O_NONBLOCK);
  return true;
}

// Reads what is in the pipe now. false when the command printed more than
// it may.
bool ReadPrinted(PasswordCommandRun* run) {
  for (;;) {
    const ssize_t got = read(run->output.get(), run->buffer.data() + run->length, run->buffer.size() - run->length);
    if (got > 0) {
      run->length += static_cast<size_t>(got);
      if (run->length > kMaxCommandOutput) return false;
      continue;
    }
    if (got == 0) run->endOfOutput = true;
    if (got < 0 && errno == EINTR) continue;
    return true;
  }
}

// Collects what the command prints until its shell has exited: "", or why
// it must be stopped.
std::string AwaitPasswordCommand(PasswordCommandRun* run, int timeoutMs) {
  const mailkit::Deadline deadline = mailkit::DeadlineIn(timeoutMs);
  for (;;) {
    // Once the shell has exited, what it printed is complete even if a
    // process it left behind keeps the pipe open.
    if (!ReadPrinted(run)) return "printed more than " + std::to_string(kMaxCommandOutput / 1024) + " KiB";
    if (run->ended) return "";
    if (waitpid(run->pid, &run->status, WNOHANG) == run->pid) {
      run->ended = true;
      continue;  // one more read for what came just before the end
    }
    if (mailkit::MillisecondsLeft(deadline) == 0) {
      return "did not finish within " + std::to_string((timeoutMs + 999) / 1000) + " s";
    }
    const int slice = std::min(kPollSliceMs, mailkit::MillisecondsLeft(deadline));
    if (!run->endOfOutput) {
      pollfd p = {run->output.get(), POLLIN, 0};
      poll(&p, 1, slice);
    } else {
      usleep(static_cast<useconds_t>(slice * 1000));
    }
  }
}

// The secret from the first line of what an ended command printed, when it
// exited with status 0.
bool TakeCommandOutput(const PasswordCommandRun& run, Secret* secret, std::string* error) {
  if (WIFSIGNALED(run.status)) {
    *error = "the password command was ended by signal " + std::to_string(WTERMSIG(run.status));
    return false;
  }
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    *error = "the password command failed (exit status " + std::to_string(WEXITSTATUS(run.status)) + ")";
    return false;
  }
  if (run.length == 0) {
    *error = "the password command printed nothing";
    return false;
  }
  return TakeFirstLine(run.buffer.data(), run.length, "the password command's first line", secret, error);
}

bool RunPasswordCommand(const std::string& command, int timeoutMs, Secret* secret, std::string* error) {
  PasswordCommandRun run;
  if (!StartPasswordCommand(command, &run, error)) return false;
  const std::string stopped = AwaitPasswordCommand(&run, timeoutMs);
  run.output.Reset();
  if (!stopped.empty()) {
    kill(-run.pid, SIGKILL);  // the shell and what it started in its group
    if (!run.ended) waitpid(run.pid, &run.status, 0);
    *error = "the password command " + stopped + " (it was stopped)";
    return false;
  }
  return TakeCommandOutput(run, secret, error);
}

}  // namespace

Secret::Secret(Secret&& other) noexcept { *this = std::move(other); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // A copy and a wipe rather than a move: a short string's bytes would
    // stay behind in the other's inline buffer.
    Assign(other.text_.data(), other.text_.size());
    other.Clear();
  }
  return *this;
}

void Secret::Assign(const char* data, size_t length) {
  Clear();
  // Room first, then the bytes: a growth after them would leave a copy in
  // the freed buffer.
  text_.reserve(length);
  text_.assign(data, length);
}

void Secret::Clear() {
  if (!text_.empty()) explicit_bzero(&text_[0], text_.size());
  text_.clear();
}

void KeepSecretsFromDumps() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit core {};
  if (getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != 0) {
    core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &core);
  }
}

bool ReadSecret(const SecretSource& source, Secret* secret, std::string* error) {
  KeepSecretsFromDumps();
  secret->Clear();
  if (source.passwordFile && source.passwordCommand) {
    *error = "give either --password-file or --password-command, not both";
    return false;
  }
  if (source.passwordFile) return ReadPasswordFile(*source.passwordFile, secret, error);
  if (source.passwordCommand) return RunPasswordCommand(*source.passwordCommand, source.commandTimeoutMs, secret, error);
  const char* value = getenv(kPasswordVariable);
  if (value == nullptr) {
    *error = std::string("--user needs its secret: give --password-file FILE, --password-command CMD or the "
                         "environment variable ") + kPasswordVariable;
    return false;
  }
  return TakeFirstLine(value, strlen(value), std::string(kPasswordVariable) + "'s first line", secret, error);
}

}  // namespace alertmail_send
