/*
 * Turns events and free texts into single escaped lines and hands each to the one destination that
 * Open chose. Write and Record both end in Emit, which expects a line already escaped and adds the
 * identifier, time or process id its destination needs. The mutex covers the destination and the
 * echo setting, so a line is written wholly before or after a reopening.
 */
#include "mailkit/queue/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "mailkit/io/descriptor.h"
#include "mailkit/io/io.h"
#include "mailkit/base/text.h"

namespace mailkit {

namespace {

constexpr const char* kIdent = "alertmail-send";

std::string Quoted(const std::string& value) { return "\"" + EscapeUntrusted(value) + "\""; }

// Falls back to the plain count of seconds when the time cannot be converted, so a field or line
// still carries a time.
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
      // Length 0 covers both a control byte below 0x80 and a malformed sequence. Either way one
      // byte is consumed and decoding resumes at the next, so a newline becomes `\x0a` and a valid
      // character after a stray byte survives.
      const size_t length = c >= 0x80 ? Utf8Sequence(text, i, &codePoint) : 0;
      if (length == 0) {
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
        ++i;
      } else if (IsHiddenCharacter(codePoint)) {  // only characters past ASCII come here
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
  return line;
}

// Names are compared exactly, so an event name not listed here is logged as an error; a new
// harmless event has to be added to the list.
LogLevel LevelOfEvent(const std::string& event) {
  // What an administrator did is news, not a failure.
  for (const char* info : {"queued", "delivered", "deleted", "held", "released", "retried", "rerouted"}) {
    if (event == info) return LogLevel::kInfo;
  }
  if (event == "deferred") return LogLevel::kWarning;
  return LogLevel::kError;
}

Log::~Log() { Close(); }

// Takes no lock itself: Open calls it with mutex_ held, and locking again would deadlock. The echo
// setting is left alone and so survives a reopening.
void Log::Close() {
  if (kind_ == Kind::kSyslog) closelog();
  fd_.Reset();
  kind_ = Kind::kNone;
  target_.clear();
}

bool Log::Open(const std::string& target, std::string* error) {
  std::string chosen = target;
  if (chosen.empty()) chosen = isatty(STDERR_FILENO) ? "stderr" : "syslog";
  Descriptor fd;
  // Only these exact words are special; a file of that name can be given as "./syslog".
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
    // Checks the opened descriptor, not the path, so the file checked is the one written to. A
    // FIFO that has a reader opens without error and is caught here.
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      *error = "cannot use the log file " + EscapeUntrusted(chosen) + ": not a regular file";
      return false;
    }
    // F_SETFL replaces the status flags, so the current ones are read first to keep O_APPEND.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  }
  // Everything that can return false is behind us, so a failed Open never disturbs the log in use.
  // Close must precede the assignments, since it clears target_ and kind_.
  std::lock_guard<std::mutex> lock(mutex_);
  Close();
  target_ = chosen;
  if (fd.get() >= 0) {
    kind_ = Kind::kFile;
    fd_.Reset(fd.Release());
  } else if (chosen == "syslog") {
    kind_ = Kind::kSyslog;
    openlog(kIdent, LOG_PID, LOG_MAIL);
  } else {
    kind_ = Kind::kStderr;
  }
  return true;
}

void Log::EchoFailures(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  echoFailures_ = on;
}

// Record does not come through here: its values are escaped already, and a second pass would
// double their backslashes.
void Log::Write(LogLevel level, const std::string& text) { Emit(level, EscapeUntrusted(text)); }

void Log::Record(const LogEvent& event) { Emit(LevelOfEvent(event.event), FormatLogEvent(event)); }

void Log::Emit(LogLevel level, const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Skipped for kStderr, where the line would appear twice. It comes before the switch, so
  // failures are echoed even when no log was opened.
  if (echoFailures_ && level != LogLevel::kInfo && kind_ != Kind::kStderr) {
    WriteFully(STDERR_FILENO, std::string(kIdent) + ": " + line + "\n");
  }
  switch (kind_) {
    case Kind::kNone:
      return;
    case Kind::kSyslog:
      // The line goes in as an argument because escaping leaves '%' as it is, and syslog would
      // read it as a conversion in a format.
      syslog(SyslogPriority(level), "%s", line.c_str());
      return;
    case Kind::kStderr:
      WriteFully(STDERR_FILENO, std::string(kIdent) + ": " + line + "\n");
      return;
    case Kind::kFile:
      // One write() per line: lines of processes appending at once never mix.
      WriteFully(fd_.get(), LocalTimeText(time(nullptr)) + " " + kIdent + "[" + std::to_string(getpid()) + "]: " + line +
                        "\n");
      return;
  }
}

}  // namespace mailkit
