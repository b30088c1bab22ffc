#include "mailkit/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "mailkit/io/descriptor.h"
#include "mailkit/io/io.h"
#include "mailkit/io/private_folder.h"
#include "mailkit/base/text.h"

namespace mailkit {

namespace {

constexpr const char* kIdent = "alertmail-send";

std::string Quoted(const std::string& value) { return "\"" + EscapeUntrusted(value) + "\""; }

std::string LocalTimeText(int64_t unixTime) {
  const time_t t = static_cast<time_t>(unixTime);
  struct tm local;
  char text[40];
  if (localtime_r(&t, &local) == nullptr || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) {
    return std::to_string(unixTime);
  }
  return text;
}

int SyslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo: return LOG_INFO;
    case LogLevel::kWarning: return LOG_WARNING;
    case LogLevel::kError: break;
  }
  return LOG_ERR;
}

// The line as a log file holds it: time stamp, ident, process id.
std::string StampedLine(const std::string& line) {
  return LocalTimeText(time(nullptr)) + " " + kIdent + "[" + std::to_string(getpid()) + "]: " + line + "\n";
}

// Why the opened log file, the fall-back file or the fall-back's folder may
// not take the log; "" when it may. Another user's file would receive what
// this user's runs write (an administrator's queue and its recipients), and
// a file of several names may be one of them placed where the log is
// looked for.
std::string RefusalOfFallback(const struct stat& info, bool folder) {
  if (info.st_uid != geteuid()) return "owned by another user (uid " + std::to_string(info.st_uid) + ")";
  if (folder && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "group or others may write into it";
  if (!folder && !S_ISREG(info.st_mode)) return "not a regular file";
  if (!folder && info.st_nlink != 1) return "it has more than one link";
  return "";
}

// Opens the fall-back file at `path` for appending (RefusalOfFallback says
// what it must be), making it when it is missing (*created). -1 and *error
// when it cannot be used.
int OpenFallbackFile(const std::string& path, bool* created, std::string* error) {
  const size_t slash = path.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  Descriptor folder(open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (folder.get() < 0 || fstat(folder.get(), &info) != 0) {
    *error = folderPath + ": " + SystemErrorText(errno);
    return -1;
  }
  std::string refusal = RefusalOfFallback(info, true);
  if (!refusal.empty()) {
    *error = folderPath + ": " + refusal;
    return -1;
  }
  Descriptor fd(CreatePrivateFile(folder.get(), name));
  *created = fd.get() >= 0;
  if (!*created && errno == EEXIST) {
    // Non-blocking for the open only: a FIFO in its place must not hold the log.
    fd.Reset(openat(folder.get(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  }
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0) {
    // ENXIO: a FIFO nobody reads, a device without its driver.
    *error = path + ": " + (errno == ELOOP   ? std::string("it is a symbolic link")
                            : errno == ENXIO ? std::string("not a regular file")
                                             : SystemErrorText(errno));
    return -1;
  }
  refusal = RefusalOfFallback(info, false);
  if (!refusal.empty()) {
    *error = path + ": " + refusal;
    return -1;
  }
  fcntl(fd.get(), F_SETFL, (fcntl(fd.get(), F_GETFL) | O_APPEND) & ~O_NONBLOCK);
  return fd.Release();
}

}  // namespace

std::string EscapeUntrusted(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char escaped[16];
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
    } else {
      uint32_t codePoint = 0;
      const size_t length = c >= 0x80 ? Utf8Sequence(text, i, &codePoint) : 0;
      if (length == 0) {
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
        ++i;
      } else if (IsHiddenCharacter(codePoint)) {
        std::snprintf(escaped, sizeof escaped, "\\u{%04x}", static_cast<unsigned>(codePoint));
        out += escaped;
        i += length;
      } else {
        out.append(text, i, length);
        i += length;
      }
    }
  }
  return out;
}

std::string FormatLogEvent(const LogEvent& e) {
  std::string recipients;
  for (const std::string& r : e.recipients) recipients += (recipients.empty() ? "" : ",") + r;
  std::string line = EscapeUntrusted(e.event) + ":";
  const auto field = [&line](const char* name, const std::string& value) {
    if (!value.empty()) line += std::string(" ") + name + "=" + Quoted(value);
  };
  field("message-id", e.messageId);
  field("to", recipients);
  field("server", e.server);
  field("queue-id", e.queueId);
  if (e.attempts > 0) line += " attempts=" + std::to_string(e.attempts);
  if (e.nextTry > 0) field("next-try", LocalTimeText(e.nextTry));
  field("reason", e.reason);
  if (e.exitStatus >= 0) line += " exit=" + std::to_string(e.exitStatus);
  return line;
}

LogLevel LevelOfEvent(const std::string& event) {
  // What an administrator did is news, not a failure.
  for (const char* info : {"queued", "delivered", "deleted", "held", "released", "retried", "rerouted"}) {
    if (event == info) return LogLevel::kInfo;
  }
  if (event == "deferred") return LogLevel::kWarning;
  return LogLevel::kError;
}

Log::~Log() { Close(); }

void Log::Close() {
  syslog_.Close();
  fd_.Reset();
  kind_ = Kind::kNone;
  target_.clear();
  fallbackWhy_.clear();
}

bool Log::Open(const std::string& target, std::string* error) {
  LogSetup setup;
  setup.target = target;
  return Open(setup, error);
}

bool Log::Open(const LogSetup& setup, std::string* error) {
  std::string chosen = setup.target;
  if (chosen.empty()) chosen = isatty(STDERR_FILENO) ? "stderr" : "syslog";
  Descriptor fd;
  if (chosen != "syslog" && chosen != "stderr") {
    // Non-blocking for the open only: a FIFO without a reader must not hold
    // the program.
    fd.Reset(open(chosen.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
    if (fd.get() < 0 && errno == ENXIO) {  // a FIFO nobody reads, a device without its driver
      *error = "cannot use the log file " + EscapeUntrusted(chosen) + ": not a regular file";
      return false;
    }
    if (fd.get() < 0) {
      *error = "cannot open the log file " + EscapeUntrusted(chosen) + ": " +
               (errno == ELOOP ? std::string("it is a symbolic link") : SystemErrorText(errno));
      return false;
    }
    struct stat info;
    const std::string unusable = fstat(fd.get(), &info) != 0 ? "not a regular file" : RefusalOfFallback(info, false);
    if (!unusable.empty()) {
      *error = "cannot use the log file " + EscapeUntrusted(chosen) + ": " + unusable;
      return false;
    }
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Close();
  target_ = chosen;
  setup_ = setup;
  setup_.target = chosen;
  std::string unreachable;
  if (fd.get() >= 0) {
    kind_ = Kind::kFile;
    fd_.Reset(fd.Release());
  } else if (chosen == "syslog" && syslog_.Connect(setup.syslogSocket, &unreachable)) {
    kind_ = Kind::kSyslog;
  } else if (chosen == "syslog") {
    FallBack(unreachable);
  } else {
    kind_ = Kind::kStderr;
  }
  return true;
}

void Log::FallBack(const std::string& why) {
  syslog_.Close();
  kind_ = Kind::kFallback;
  fallbackWhy_ = why;
}

// The fall-back file is opened at the first line, and again at later lines
// while it cannot be: a queue folder made after the log was opened takes the
// lines from then on. Standard error hears of the fall-back before the first
// line it gets, or when the file is made.
void Log::WriteFallbackFile(const std::string& line, bool onStandardError) {
  std::string announcement = "syslog cannot be reached (" + fallbackWhy_ + "): the log goes to standard error";
  bool created = false;
  std::string problem;
  if (fd_.get() < 0 && !setup_.fallbackFile.empty()) {
    fd_.Reset(OpenFallbackFile(setup_.fallbackFile, &created, &problem));
  }
  if (fd_.get() >= 0) {
    announcement += " and to " + setup_.fallbackFile;
    // The run that makes the file says why it exists; later runs find it.
    if (created) {
      WriteFully(fd_.get(), StampedLine(EscapeUntrusted(announcement)));
    } else {
      announced_ = true;  // by the run that made the file
    }
  } else if (!setup_.fallbackFile.empty()) {
    announcement += " (" + problem + ")";
  }
  if (!announced_ && (created || onStandardError)) {
    announced_ = true;
    WriteFully(STDERR_FILENO, std::string(kIdent) + ": warning: " + EscapeUntrusted(announcement) + "\n");
  }
  if (fd_.get() >= 0) WriteFully(fd_.get(), StampedLine(line));
}

void Log::EchoFailures(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  echoFailures_ = on;
}

void Log::Write(LogLevel level, const std::string& text) { Emit(level, EscapeUntrusted(text), true); }

void Log::Record(const LogEvent& event) { Emit(LevelOfEvent(event.event), FormatLogEvent(event), true); }

void Log::RecordTold(const LogEvent& event) { Emit(LevelOfEvent(event.event), FormatLogEvent(event), false); }

void Log::Emit(LogLevel level, const std::string& line, bool onStandardError) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string unsent;
  if (kind_ == Kind::kSyslog && !syslog_.Send(LOG_MAIL | SyslogPriority(level), kIdent, line, &unsent)) {
    FallBack(unsent);
  }
  // Standard error has the line when it is the log, or the log's fall-back,
  // or when failures are echoed there.
  const bool toStandardError = kind_ == Kind::kStderr || kind_ == Kind::kFallback ||
                               (echoFailures_ && level != LogLevel::kInfo);
  if (kind_ == Kind::kFallback) WriteFallbackFile(line, onStandardError);
  // One write() per line: lines of processes appending at once never mix.
  if (kind_ == Kind::kFile) WriteFully(fd_.get(), StampedLine(line));
  if (toStandardError && onStandardError) WriteFully(STDERR_FILENO, std::string(kIdent) + ": " + line + "\n");
}

}  // namespace mailkit
