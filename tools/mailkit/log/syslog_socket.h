// A connection to the system logger's socket that sees its own failures.
//
// glibc's syslog(3) drops a line without a word when the socket is missing
// (a container without journald or rsyslog: connect("/dev/log") fails with
// ENOENT), when nothing listens on it, or when the logger went away; it
// reports nothing to its caller. This connection speaks the same protocol
// (a message "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT" per datagram, or on a
// stream socket each message ended by a NUL byte, as syslog(3) sends them)
// and says when a line could not be handed over, so that the log can write
// it elsewhere.
//
// Not for two threads at once (the log holds its lock around it).
#ifndef ALERTMAIL_TOOLS_MAILKIT_SYSLOG_SOCKET_H
#define ALERTMAIL_TOOLS_MAILKIT_SYSLOG_SOCKET_H

#include <string>

#include "mailkit/io/descriptor.h"

namespace mailkit {

// Where syslog(3) sends its lines on Linux.
inline constexpr const char* kSyslogSocket = "/dev/log";
// The longest a logger that reads nothing may hold one line.
inline constexpr int kSyslogSendTimeoutMs = 2000;

class SyslogSocket {
 public:
  SyslogSocket() = default;
  SyslogSocket(const SyslogSocket&) = delete;
  SyslogSocket& operator=(const SyslogSocket&) = delete;

  // Connects to the Unix-domain socket at `path` (a datagram socket, or a
  // stream one). false and *error in words ("/dev/log: No such file or
  // directory") when nothing can be reached there.
  bool Connect(const std::string& path, std::string* error);
  // Hands one message over: `priority` is facility and level as syslog(3)
  // takes them, `tag` the program's name (the process id is added). When
  // the logger went away since the connection was made, it connects once
  // more and tries again. false and *error when the message was not taken.
  bool Send(int priority, const std::string& tag, const std::string& text, std::string* error);
  void Close();

 private:
  bool SendOnce(const std::string& message, bool* timedOut, std::string* error);

  std::string path_;
  Descriptor fd_;
  bool stream_ = false;
};

// The message syslog(3) would send for these values at Unix time `now`.
std::string SyslogMessage(int priority, const std::string& tag, int pid, long long now, const std::string& text);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_SYSLOG_SOCKET_H
