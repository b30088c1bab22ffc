// The program's log: where daemons look for what became of an alert. One
// line per event, to syslog (facility mail, ident alertmail-send, with the
// process id), to standard error, or appended to a file.
//
// Every value that comes from outside (recipients, Message-ID, the server's
// replies, error texts) is escaped before it is written, so that no value can
// end a line, start a forged one, or reach a terminal as a control sequence.
#ifndef ALERTMAIL_TOOLS_MAILKIT_LOG_H
#define ALERTMAIL_TOOLS_MAILKIT_LOG_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mailkit/io/descriptor.h"

namespace mailkit {

// A text from outside made safe for one line of a log or a terminal:
// printable ASCII and well-formed UTF-8 stay; `\` and `"` become `\\` and
// `\"`, a tab `\t`; other control bytes (C0, DEL), bytes that are not
// well-formed UTF-8 become `\xHH`; C1 controls, line and paragraph
// separators and bidirectional controls (which would let a value pass for
// another line or reorder what is shown) become `\u{HHHH}`.
std::string EscapeUntrusted(const std::string& text);

enum class LogLevel { kInfo, kWarning, kError };

// What became of one alert.
struct LogEvent {
  std::string event;                    // "queued", "delivered", "deferred", "given up", "not delivered", "held", ...
  std::string messageId;                // the Message-ID header's value, angle brackets included
  std::vector<std::string> recipients;
  std::string server;                   // "host:port"
  std::string queueId;                  // empty outside the queue
  std::string reason;                   // the server's reply or the error; may be empty
  int attempts = 0;                     // shown when > 0
  int64_t nextTry = 0;                  // Unix time; shown when > 0
};

// The line for an event, every value escaped and quoted:
//   deferred: message-id="<1.2@host>" to="ops@example.com" server="mail.example.com:25"
//   queue-id="..." attempts=2 next-try="2026-03-01T12:04:00+0100" reason="451 4.7.1 Try later"
// (one line). Fields that are empty are left out.
std::string FormatLogEvent(const LogEvent& event);
// kInfo for queued and delivered and for what an administrator did
// (deleted, held, released, retried, rerouted), kWarning for deferred,
// kError otherwise.
LogLevel LevelOfEvent(const std::string& event);

class Log {
 public:
  Log() = default;  // writes nowhere until opened
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Where the lines go: "syslog", "stderr", or the path of a file (opened for
  // appending, created with mode 0600; no symbolic link as its last part; a
  // FIFO or a device is refused). Empty: syslog when standard error is not a
  // terminal (under a daemon), else standard error. false and *error ("cannot
  // open the log file /var/log/x: Permission denied") when the file cannot be
  // used; the log then stays as it was.
  bool Open(const std::string& target, std::string* error);
  // "syslog", "stderr", the file's path, or "" when not opened.
  const std::string& target() const { return target_; }

  // With `on`, the lines of warnings and errors also go to standard error
  // ("alertmail-send: " and the line) while the log goes elsewhere, so that
  // whoever runs the program sees its failures where they look.
  void EchoFailures(bool on);

  // Writes one line; `text` is escaped as a whole. Safe from several threads
  // at once; a line is written with one call, so lines of several processes
  // appending to one file never mix.
  void Write(LogLevel level, const std::string& text);
  // Writes the event's line at its level.
  void Record(const LogEvent& event);

 private:
  enum class Kind { kNone, kSyslog, kStderr, kFile };
  void Emit(LogLevel level, const std::string& line);
  void Close();

  std::mutex mutex_;
  Kind kind_ = Kind::kNone;
  Descriptor fd_;  // the file
  bool echoFailures_ = false;
  std::string target_;
};

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_LOG_H
