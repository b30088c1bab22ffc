// The program's log: where daemons look for what became of an alert. One
// line per event, to syslog (facility mail, ident alertmail-send, with the
// process id), to standard error, or appended to a file.
//
// No line is dropped unseen: where syslog cannot be reached (no socket, as
// in a container without a logger; nothing listening; a logger that went
// away or reads nothing), the lines go to standard error and to the setup's
// fall-back file, and the first line there says why.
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
#include "mailkit/log/syslog_socket.h"

namespace mailkit {

// A text from outside made safe for one line of a log or a terminal:
// printable ASCII and well-formed UTF-8 stay; `\` and `"` become `\\` and
// `\"`, a tab `\t`; other control bytes (C0, DEL), bytes that are not
// well-formed UTF-8 become `\xHH`; C1 controls, line and paragraph
// separators, bidirectional controls and the byte order mark (which would
// let a value pass for another line or reorder what is shown: the hidden
// characters of mailkit::IsHiddenCharacter, which Printable escapes too)
// become `\u{HHHH}`.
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
  int exitStatus = -1;                  // the run's, when it ends with this line; shown when >= 0
};

// The line for an event, every value escaped and quoted:
//   deferred: message-id="<1.2@host>" to="ops@example.com" server="mail.example.com:25"
//   queue-id="..." attempts=2 next-try="2026-03-01T12:04:00+0100" reason="451 4.7.1 Try later"
// (one line), and " exit=2" last for a line that ends a run. Fields that are
// empty are left out.
std::string FormatLogEvent(const LogEvent& event);
// kInfo for queued and delivered and for what an administrator did
// (deleted, held, released, retried, rerouted), kWarning for deferred,
// kError otherwise.
LogLevel LevelOfEvent(const std::string& event);

// Where a log writes.
struct LogSetup {
  // "syslog", "stderr", or the path of a file (opened for appending, created
  // with mode 0600; no symbolic link as its last part; a FIFO or a device, a
  // file of another user and one with more than one name (hard link) are
  // refused). Empty: syslog when standard error is not a terminal (under a
  // daemon), else standard error.
  std::string target;
  // The system logger's socket.
  std::string syslogSocket = kSyslogSocket;
  // Where syslog's lines go besides standard error while syslog cannot be
  // reached: a file in a folder that is this user's and that group and
  // others may not write (a queue's), made with mode 0600 when first needed,
  // and never a link, a FIFO or a file of another user's. "" none. The run
  // that makes it writes why it exists as its first line, also on standard
  // error, so that the fall-back is announced once, not on every run; without
  // a usable file, every run announces it on standard error.
  std::string fallbackFile;
};

class Log {
 public:
  Log() = default;  // writes nowhere until opened
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens the log `setup` describes. false and *error ("cannot open the log
  // file /var/log/x: Permission denied") when the file cannot be used; the
  // log then stays as it was. A syslog that cannot be reached is no error:
  // the log falls back (above).
  bool Open(const LogSetup& setup, std::string* error);
  // Open with `target` and the rest of LogSetup's defaults.
  bool Open(const std::string& target, std::string* error);
  // "syslog", "stderr", the file's path, or "" when not opened.
  const std::string& target() const { return target_; }
  // The setup it was opened with (its target resolved as target() says).
  const LogSetup& setup() const { return setup_; }
  // Whether syslog was asked for and its lines go to the fall-back instead.
  bool fellBack() const { return kind_ == Kind::kFallback; }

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
  // Writes the event's line everywhere but on standard error: for a failure
  // the program has told there in its own words already (nowhere, when the
  // log is standard error).
  void RecordTold(const LogEvent& event);

 private:
  enum class Kind { kNone, kSyslog, kStderr, kFile, kFallback };
  void Emit(LogLevel level, const std::string& line, bool onStandardError);
  void FallBack(const std::string& why);
  void WriteFallbackFile(const std::string& line, bool onStandardError);
  void Close();

  std::mutex mutex_;
  Kind kind_ = Kind::kNone;
  Descriptor fd_;  // the file, or the fall-back file once open
  SyslogSocket syslog_;
  bool echoFailures_ = false;
  std::string target_;
  LogSetup setup_;
  std::string fallbackWhy_;  // why syslog cannot be reached
  bool announced_ = false;   // the fall-back has been announced by this process
};

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_LOG_H
