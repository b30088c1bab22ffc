// The log: values from outside never forge or break a line; a log file is
// private, appended to whole lines at a time, and never a link or a FIFO;
// syslog gets facility mail and the program's name; the default follows
// whether standard error is a terminal; where syslog cannot be reached, no
// line is lost: they go to standard error and to a private fall-back file,
// announced once.
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "fixtures/temp_dir.h"
#include "local_user.h"
#include "mailkit/base/text.h"
#include "mailkit/log/log.h"
#include "queue_support.h"

namespace {

using mailkit::EscapeUntrusted;
using mailkit::Log;
using mailkit::LogEvent;
using mailkit::LogLevel;
using Strings = std::vector<std::string>;

TEST(LogEscape, ControlsLineBreaksAndBrokenUtf8AreEscapedAndTextStays) {
  struct Case {
    // A std::string and not a char pointer, so that the row with a NUL inside keeps all its 8
    // bytes.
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
  // Walks the whole code space. Surrogates are left out since UTF-8 has no valid form for them;
  // the quote and the backslash are where the two functions differ on purpose.
  for (uint32_t c = 0; c <= 0x10ffff; ++c) {
    if (c == '\\' || c == '"' || (c >= 0xd800 && c <= 0xdfff)) continue;
    std::string text;
    if (c < 0x80) {
      // The count-and-character constructor also makes a string of one byte for U+0000, where a C
      // string would be empty.
      text = std::string(1, static_cast<char>(c));
    } else if (c < 0x800) {
      text = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
    } else if (c < 0x10000) {
      // For example U+20AC: 0xe0 | 2, 0x80 | 0x02 and 0x80 | 0x2c give E2 82 AC.
      text = {static_cast<char>(0xe0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
              static_cast<char>(0x80 | (c & 0x3f))};
    } else {
      text = {static_cast<char>(0xf0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3f)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3f)), static_cast<char>(0x80 | (c & 0x3f))};
    }
    // A character passes when the function hands the text back unchanged, so no escape form needs
    // to be known here.
    const bool logged = EscapeUntrusted(text) == text;
    const bool shown = mailkit::Printable(text) == text;
    // The log writes a tab as \t; the terminal keeps it.
    if (c != '\t') {
      // An assertion that ends the test: with over a million characters in the loop, one broken
      // rule could otherwise print a flood of failures.
      ASSERT_EQ(logged, shown) << "U+" << std::hex << c;
    }
    // Ties the predicate to the function: what is shown unchanged is just what holds no control
    // character, with the tab as the one exception.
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
  // The server's reply tries to end the line and start a forged event. In the expected text CR and
  // LF become \x0d\x0a and the inner quotes \", so the value stays inside its own quotes on the
  // one line.
  e.reason = "451 4.7.1 Try later\r\nqueued: message-id=\"<forged>\"";
  EXPECT_EQ(mailkit::FormatLogEvent(e),
            "deferred: message-id=\"<20260301.1@db01.example.com>\" to=\"ops@example.com,noc@example.com\" "
            "server=\"mail.example.com:587\" queue-id=\"1700000000.000001.812.0\" attempts=2 "
            "reason=\"451 4.7.1 Try later\\x0d\\x0aqueued: message-id=\\\"<forged>\\\"\"");
  // Only the fields that were set appear: no empty to="" or attempts=0, and no exit= until
  // exitStatus is given a value.
  LogEvent bare;
  bare.event = "not delivered";
  bare.reason = "cannot connect: timed out";
  EXPECT_EQ(mailkit::FormatLogEvent(bare), "not delivered: reason=\"cannot connect: timed out\"");
  bare.exitStatus = 2;  // a line that ends a run
  EXPECT_EQ(mailkit::FormatLogEvent(bare), "not delivered: reason=\"cannot connect: timed out\" exit=2");
  // The level follows from the event's name alone. A log that records "given up" therefore sends
  // it as an error, which the syslog tests see as <19>.
  EXPECT_EQ(mailkit::LevelOfEvent("queued"), LogLevel::kInfo);
  EXPECT_EQ(mailkit::LevelOfEvent("delivered"), LogLevel::kInfo);
  EXPECT_EQ(mailkit::LevelOfEvent("deferred"), LogLevel::kWarning);
  EXPECT_EQ(mailkit::LevelOfEvent("given up"), LogLevel::kError);
}

TEST(LogFile, APrivateFileAppendedWithStampedLines) {
  testkit::TempDir temp;
  const std::string path = temp.path() + "/alertmail.log";
  // With no umask in the way the file gets exactly the mode the log asks for; a usual umask could
  // hide a mode that is too wide. The umask belongs to the whole process, so it is put back once
  // the file exists.
  const mode_t previous = umask(0);
  {
    Log log;
    std::string error;
    ASSERT_TRUE(log.Open(path, &error)) << error;
    EXPECT_EQ(log.target(), path);
    // The line break inside the message must be escaped, or the count of two lines below would be
    // three.
    log.Write(LogLevel::kError, "first\nsecond");
  }
  umask(previous);
  EXPECT_EQ(queuetest::ModeOf(path), 0600u);
  {
    // A second log on the same path: the first line must still be there afterwards, so opening
    // appends and does not truncate.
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
  // The stamp has no space in it: 10 characters of date, the T, 8 of time and 5 of zone offset
  // make 24, so the first space stands at index 24.
  ASSERT_EQ(stamp, 24u) << text;
  EXPECT_EQ(text.substr(10, 1), "T");
  EXPECT_EQ(text.substr(stamp, text.find('\n') - stamp), " alertmail-send[" + pid + "]: first\\x0asecond");
  EXPECT_NE(text.find(" alertmail-send[" + pid + "]: queued: message-id=\"<1@test>\"\n"), std::string::npos);
}

TEST(LogFile, ALinkAFifoOrAFolderIsRefusedAtOnce) {
  testkit::TempDir temp;
  // The link's target exists, so the refusal is about the link itself and not about a name that
  // leads nowhere.
  const std::string target = temp.Write("target", "");
  const std::string link = temp.path() + "/link", fifo = temp.path() + "/fifo";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Opening a FIFO for writing normally blocks until someone reads it; a log that did so would
  // hang this test instead of failing it.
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
    // A log that could not be opened names no target.
    EXPECT_EQ(log.target(), "");
  }
  EXPECT_EQ(queuetest::ReadFile(target), "");
}

TEST(LogFile, AFileOfSeveralNamesIsRefusedAndNotWritten) {
  // A hard link puts another file where the log is looked for.
  testkit::TempDir temp;
  const std::string other = temp.Write("other", "");
  const std::string path = temp.path() + "/alertmail.log";
  // Both names now lead to one inode with a link count of 2. Neither name is marked as the
  // original, so the count is the only sign that the file is also known elsewhere.
  ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
  Log log;
  std::string error;
  EXPECT_FALSE(log.Open(path, &error));
  EXPECT_EQ(error, "cannot use the log file " + path + ": it has more than one link");
  // Writing after a refused Open must not reach the file by some other way; the empty file below
  // shows that it did not.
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
  // The folder is given to the other user so that the child, which has dropped root, may create a
  // file in it.
  ASSERT_EQ(chown(folder.c_str(), other.uid(), other.gid()), 0);
  const std::string path = folder + "/alertmail.log";
  // The file is made in a child that has become the other user, so the kernel records that user as
  // its owner. The lambda's result comes back as the child's exit status.
  ASSERT_TRUE(other.RunAs([&path] {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    return fd >= 0 && close(fd) == 0;
  }));
  Log log;
  std::string error;
  // Root may open this file whatever its mode, so a permission error cannot be what refuses it:
  // the owner has to be compared.
  EXPECT_FALSE(log.Open(path, &error));
  EXPECT_EQ(error, "cannot use the log file " + path + ": owned by another user (uid " +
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
    // Each child opens the file for itself, so the writers share no file offset. Only appending
    // each line in a single piece keeps 4 * 300 = 1200 lines whole.
    const pid_t pid = fork();
    if (pid == 0) {
      Log log;
      std::string error;
      // The parent does not look at the exit status; a writer that could not open the file shows
      // up as 300 lines missing from the final count.
      if (!log.Open(path, &error)) _exit(1);
      for (int i = 0; i < kLines; ++i) log.Write(LogLevel::kInfo, "w" + std::to_string(w) + " " + payload);
      // Leaves at once, so that the child does not go on to run the rest of the test program.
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
    // Skips the 4 characters of "]: w" and the one digit of the writer's number, which holds while
    // kWriters is at most 10. What remains must be exactly one payload: a mixed line would be
    // longer, shorter or without its start.
    EXPECT_EQ(line.substr(start + 5), " " + payload);
  }
  EXPECT_EQ(count, kWriters * kLines);
}

TEST(LogFile, FailuresAreEchoedOnStandardErrorWhenAsked) {
  testkit::TempDir temp;
  const std::string path = temp.path() + "/alerts.log";
  int errors[2];
  ASSERT_EQ(pipe(errors), 0);
  // Standard error is replaced in a child, so the test program keeps its own.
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
  // The reader sees the end of the pipe only when every write end is closed, the parent's copy
  // included; without this line the read below would never end.
  close(errors[1]);
  const std::string echoed = queuetest::ReadAll(errors[0]);
  close(errors[0]);
  EXPECT_EQ(fromChild, "done");
  // Of three records one is echoed: the first came before echoing was asked for and the last is no
  // failure. The echo has the program's name but neither the time stamp nor the process id of the
  // file's lines.
  EXPECT_EQ(echoed, "alertmail-send: deferred: reason=\"451 later\"\n");
  const std::string logged = queuetest::ReadFile(path);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 3) << logged;
}

// The target a log opened with the default gets in a child whose standard
// error is `stderrFd`.
std::string DefaultTargetWithStderr(int stderrFd) {
  // The lambda returns the error text when Open fails, so a failure shows up in the caller's
  // comparison with its reason.
  return queuetest::ReportFromChild([stderrFd] {
    dup2(stderrFd, STDERR_FILENO);
    Log log;
    std::string error;
    return log.Open("", &error) ? log.target() : error;
  });
}

TEST(LogDefault, SyslogUnderADaemonStandardErrorOnATerminal) {
  // /dev/null stands for a daemon's standard error: it is open, but no terminal.
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  EXPECT_EQ(DefaultTargetWithStderr(devNull), "syslog");
  close(devNull);
  int master = -1, slave = -1;
  // The slave end of a pseudo-terminal counts as a terminal, so the test needs no real one.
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
    // The order matters. The process first leaves the shared mount namespace, then makes its
    // mounts private so that nothing spreads back, then covers /dev with an empty tmpfs, and only
    // then binds, which creates /dev/log in that tmpfs. A step that fails ends the chain, and its
    // errno becomes the reason to skip.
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
    // The listener is bound already, so both datagrams wait in its buffer until the loop below
    // reads them; one process can be sender and logger.
    log.Record(e);
    log.Write(LogLevel::kInfo, "plain");
    // Bounds each recv to 5 seconds: a missing datagram becomes "(nothing)" in the report, not a
    // test that hangs.
    timeval wait{5, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (int i = 0; i < 2; ++i) {
      char datagram[2048];
      const ssize_t n = recv(listener, datagram, sizeof datagram, 0);
      out += (n > 0 ? std::string(datagram, static_cast<size_t>(n)) : std::string("(nothing)")) + "\n";
    }
    // The log lines carry the child's process id, which the parent needs for the tag it looks for;
    // it travels as the third line.
    return out + "pid " + std::to_string(getpid());
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  std::istringstream lines(report);
  std::string error, info, pidLine;
  std::getline(lines, error);
  std::getline(lines, info);
  std::getline(lines, pidLine);
  // Drops the 4 characters of "pid " to leave the number.
  const std::string tag = "alertmail-send[" + pidLine.substr(4) + "]: ";
  // <19>: facility mail (2) * 8 + err (3); <22>: mail * 8 + info (6).
  EXPECT_EQ(error.rfind("<19>", 0), 0u) << error;
  EXPECT_NE(error.find(tag + "given up: reason=\"550 no\\x0aforged\""), std::string::npos) << error;
  EXPECT_EQ(info.rfind("<22>", 0), 0u) << info;
  EXPECT_NE(info.find(tag + "plain"), std::string::npos) << info;
}

// What `body` writes on standard error, run in a child process.
std::string StandardErrorOf(const std::function<void()>& body) {
  int errors[2];
  if (pipe(errors) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(errors[1], STDERR_FILENO);
    close(errors[0]);
    close(errors[1]);
    body();
    _exit(0);
  }
  close(errors[1]);
  // Read before waiting: a child that writes more than the pipe holds would block, and a parent
  // already in waitpid would never empty it.
  const std::string text = queuetest::ReadAll(errors[0]);
  close(errors[0]);
  // The exit status is not looked at. A body that leaves early with _exit(1) is noticed by what it
  // failed to write.
  if (pid > 0) waitpid(pid, nullptr, 0);
  return text;
}

// A Unix-domain socket of `type` bound at `path` (listening, for a stream).
int BoundSocket(const std::string& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds, and the structure starts zeroed, so the
  // path always ends with a NUL.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && listen(fd, 4) != 0)) {
    return -1;
  }
  // Applies to recv, and on a listening socket to accept as well, so a logger that is never
  // written to gives up after 10 seconds.
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

mailkit::LogSetup SyslogAt(const std::string& socket, const std::string& fallbackFile = "") {
  mailkit::LogSetup setup;
  setup.target = "syslog";
  setup.syslogSocket = socket;
  setup.fallbackFile = fallbackFile;
  return setup;
}

// The messages a logger on a socket of its own receives, datagrams or NUL-
// ended messages on a stream, as syslog(3) sends them, and without root.
TEST(LogSyslog, LinesReachTheSetupsSocketAsSyslogWritesThem) {
  // A logger's socket may be of either kind, and a client has to find out which; the same two
  // lines must arrive through both.
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    testkit::TempDir temp;
    const std::string path = temp.path() + "/log.socket";
    const int logger = BoundSocket(path, type);
    ASSERT_GE(logger, 0) << strerror(errno);
    // The child has ended before anything is read. Datagrams wait in the socket's buffer; on a
    // stream the connection waits in the backlog with its bytes, and the child's exit has closed
    // the other end, so reading to the end finishes.
    const std::string stderrText = StandardErrorOf([&] {
      Log log;
      std::string error;
      log.Open(SyslogAt(path), &error);
      if (log.fellBack()) _exit(1);
      LogEvent e;
      e.event = "given up";
      e.reason = "550 no\nforged";
      log.Record(e);
      log.Write(LogLevel::kInfo, "plain");
    });
    EXPECT_EQ(stderrText, "");
    Strings messages;
    if (type == SOCK_DGRAM) {
      for (int i = 0; i < 2; ++i) {
        char datagram[2048];
        const ssize_t n = recv(logger, datagram, sizeof datagram, 0);
        messages.push_back(n > 0 ? std::string(datagram, static_cast<size_t>(n)) : "(nothing)");
      }
    } else {
      const int connection = accept(logger, nullptr, nullptr);
      ASSERT_GE(connection, 0);
      std::istringstream stream(queuetest::ReadAll(connection));
      close(connection);
      // A stream keeps no message borders, so the NUL after each message is what separates them; a
      // datagram is one message by itself.
      for (std::string message; std::getline(stream, message, '\0');) messages.push_back(message);
    }
    close(logger);
    ASSERT_EQ(messages.size(), 2u) << testing::PrintToString(messages);
    // <19>: facility mail (2) * 8 + err (3); <22>: mail * 8 + info (6).
    const std::string stamp = R"([A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} alertmail-send\[[0-9]+\]: )";
    // In the raw string the doubled backslash matches one real backslash, so the pattern wants the
    // visible text \x0a and not a line feed.
    EXPECT_TRUE(std::regex_match(messages[0], std::regex("<19>" + stamp + R"(given up: reason="550 no\\x0aforged")")))
        << messages[0];
    EXPECT_TRUE(std::regex_match(messages[1], std::regex("<22>" + stamp + "plain"))) << messages[1];
  }
}

// Where nothing takes syslog's lines: no socket at the path, a socket
// nobody listens on, a file that is no socket.
TEST(LogFallback, LinesGoToStandardErrorAndTheFallbackFileAnnouncedOnce) {
  struct Case {
    const char* what;
    // Prepares what stands at the socket's path. Closing a bound socket leaves its name behind, so
    // connecting finds the name but nobody there: "Connection refused", where a missing name gives
    // "No such file or directory".
    std::function<void(const std::string& path)> make;
    const char* why;
  } cases[] = {
      {"no socket", [](const std::string&) {}, "No such file or directory"},
      {"nobody listening", [](const std::string& path) { close(BoundSocket(path, SOCK_DGRAM)); },
       "Connection refused"},
      {"a plain file", [](const std::string& path) { close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)); },
       "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir temp;
    const std::string socket = temp.path() + "/log.socket", queue = temp.path() + "/queue";
    const std::string file = queue + "/.log";
    c.make(socket);
    // Private to its owner, since the fall-back file is refused in a folder that others may write
    // into.
    ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
    // Each run is a new process with a new log, so a second run can know that the warning was
    // given only from the file on disk.
    const auto run = [&](const std::string& text) {
      return StandardErrorOf([&] {
        Log log;
        std::string error;
        log.Open(SyslogAt(socket, file), &error);
        // Falling back does not change the target's name: it stays "syslog" while the lines go
        // elsewhere.
        if (!log.fellBack() || log.target() != "syslog") _exit(1);
        log.Write(LogLevel::kInfo, text);
        LogEvent told;
        told.event = "not queued";
        told.reason = "told on standard error already";
        // For an event the user has already been told of: it goes into the fall-back file but is
        // not repeated on standard error, which is why it is missing from the output expected
        // below.
        log.RecordTold(told);
      });
    };
    const std::string announcement =
        "syslog cannot be reached (" + socket + ": " + c.why + "): the log goes to standard error and to " + file;
    EXPECT_EQ(run("first"), "alertmail-send: warning: " + announcement + "\nalertmail-send: first\n");
    EXPECT_EQ(run("second"), "alertmail-send: second\n");  // the file is there: said once
    EXPECT_EQ(queuetest::ModeOf(file), 0600u);
    const std::string logged = queuetest::ReadFile(file);
    Strings lines;
    std::istringstream stream(logged);
    // Cuts off the time stamp, name and process id, which differ from run to run.
    for (std::string line; std::getline(stream, line);) lines.push_back(line.substr(line.find("]: ") + 3));
    // Five lines from two runs: the announcement once, then the written line and the told event of
    // each run.
    EXPECT_EQ(lines, (Strings{announcement, "first", "not queued: reason=\"told on standard error already\"", "second",
                              "not queued: reason=\"told on standard error already\""}))
        << logged;
  }
}

TEST(LogFallback, ALoggerThatGoesAwayDuringTheRunIsNoticed) {
  testkit::TempDir temp;
  const std::string socket = temp.path() + "/log.socket";
  const int logger = BoundSocket(socket, SOCK_DGRAM);
  ASSERT_GE(logger, 0);
  // One pipe carries the child's standard error to the parent, the other tells the child that the
  // logger is gone.
  int errors[2], gone[2];
  ASSERT_EQ(pipe(errors), 0);
  ASSERT_EQ(pipe(gone), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // With its inherited copy still open the socket would live on after the parent closes its own,
    // and the loss would go unnoticed.
    close(logger);  // the logger's socket is the parent's alone
    dup2(errors[1], STDERR_FILENO);
    Log log;
    std::string error;
    log.Open(SyslogAt(socket), &error);
    log.Write(LogLevel::kInfo, "one");
    char done;
    // Holds the child between its first and second line until the parent has taken the logger
    // away.
    if (read(gone[0], &done, 1) != 1) _exit(1);
    log.Write(LogLevel::kInfo, "two");
    log.Write(LogLevel::kInfo, "three");
    _exit(0);
  }
  close(errors[1]);
  close(gone[0]);
  char datagram[2048];
  // Waiting for "one" before the socket is closed proves that syslog worked at first, so the
  // fall-back happens in the middle of the run and not at Open.
  const ssize_t n = recv(logger, datagram, sizeof datagram, 0);
  const std::string first = n > 0 ? std::string(datagram, static_cast<size_t>(n)) : "(nothing)";
  // The logger stops: its socket closed and removed, as when it is stopped.
  close(logger);
  // With the name removed too, a new connection fails with "No such file or directory", the reason
  // expected below; a name left behind would give "Connection refused".
  unlink(socket.c_str());
  EXPECT_EQ(write(gone[1], "x", 1), 1);
  close(gone[1]);
  const std::string stderrText = queuetest::ReadAll(errors[0]);
  close(errors[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_NE(first.find("]: one"), std::string::npos) << first;
  // The line whose sending fails first, "two", is not lost: it follows the warning, and "three"
  // brings no second warning.
  EXPECT_EQ(stderrText, "alertmail-send: warning: syslog cannot be reached (" + socket +
                            ": No such file or directory): the log goes to standard error\n"
                            "alertmail-send: two\nalertmail-send: three\n");
}

TEST(LogFallback, AFallbackFileThatIsNotPrivateIsNotUsed) {
  const auto folder = [](const std::string& queue) { return mkdir(queue.c_str(), 0700) == 0; };
  struct Case {
    const char* what;
    std::function<bool(const std::string& queue, const std::string& file)> make;  // false: cannot here
    std::string why;   // after the folder's or the file's name
    bool ofFolder;     // the folder is refused, not the file
    bool needsRoot;
  } cases[] = {
      {"no queue folder yet", [](const std::string&, const std::string&) { return true; },
       "No such file or directory", true, false},
      {"a folder others may write",
       [&](const std::string& queue, const std::string&) { return folder(queue) && chmod(queue.c_str(), 0777) == 0; },
       "group or others may write into it", true, false},
      {"a symbolic link",
       [&](const std::string& queue, const std::string& file) {
         // The link's target does not exist, so a log that followed the link would create it; the
         // lstat of "elsewhere" at the end looks for just that.
         return folder(queue) && symlink((queue + "/elsewhere").c_str(), file.c_str()) == 0;
       },
       "it is a symbolic link", false, false},
      {"a FIFO",
       [&](const std::string& queue, const std::string& file) {
         return folder(queue) && mkfifo(file.c_str(), 0600) == 0;
       },
       "not a regular file", false, false},
      {"a second link",
       [&](const std::string& queue, const std::string& file) {
         const std::string other = queue + "/other";
         // Checks the open as well: a failed open gives -1, and closing -1 fails too.
         return folder(queue) && close(open(other.c_str(), O_CREAT | O_WRONLY, 0600)) == 0 &&
                link(other.c_str(), file.c_str()) == 0;
       },
       "it has more than one link", false, false},
      {"a file of another user",
       [&](const std::string& queue, const std::string& file) {
         return folder(queue) && close(open(file.c_str(), O_CREAT | O_WRONLY, 0600)) == 0 &&
                chown(file.c_str(), 65534, 65534) == 0;
       },
       "owned by another user (uid 65534)", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Passes over this one case, so the others still run without root.
    if (c.needsRoot && geteuid() != 0) continue;  // only root can give a file away
    testkit::TempDir temp;
    const std::string queue = temp.path() + "/queue", file = queue + "/.log";
    // Nothing is ever made at this path, so syslog is out of reach in every case and only the
    // fall-back file differs.
    const std::string socket = temp.path() + "/none";
    ASSERT_TRUE(c.make(queue, file)) << strerror(errno);
    const std::string stderrText = StandardErrorOf([&] {
      Log log;
      std::string error;
      log.Open(SyslogAt(socket, file), &error);
      log.Write(LogLevel::kInfo, "one");
      log.Write(LogLevel::kInfo, "two");
    });
    // The warning names the folder or the file that was refused and why. Both lines still reach
    // standard error, so a refused file costs no line.
    EXPECT_EQ(stderrText, "alertmail-send: warning: syslog cannot be reached (" + socket +
                              ": No such file or directory): the log goes to standard error (" +
                              (c.ofFolder ? queue : file) + ": " + c.why +
                              ")\nalertmail-send: one\nalertmail-send: two\n");
    struct stat info;
    EXPECT_NE(lstat((queue + "/elsewhere").c_str(), &info), 0) << "the link was followed";
    // lstat does not follow links, and only regular files are measured: the file with a second
    // link and the other user's file must still be empty.
    if (lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      EXPECT_EQ(info.st_size, 0) << "lines went into it";
    }
  }
}

}  // namespace
