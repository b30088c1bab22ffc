// A small SMTP server that keeps every message it accepts: it listens on
// 127.0.0.1 at a free port, speaks the commands a mail client needs (HELO,
// EHLO, MAIL FROM, RCPT TO, DATA, RSET, NOOP, QUIT; VRFY answered without
// verifying), undoes dot-stuffing, and refuses with a proper reply what it
// cannot take (commands out of order, bad syntax, unknown commands, lines or
// messages over the limits below). Each accepted message is written as a file
// of its own, byte for byte as received after dot-unstuffing, into a folder.
//
// Connections are served on threads of their own; Stop() ends them all.
#ifndef ALERTMAIL_TOOLS_MAILKIT_SMTP_SINK_H
#define ALERTMAIL_TOOLS_MAILKIT_SMTP_SINK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mailkit/loopback_server.h"
#include "mailkit/sys.h"

namespace mailkit {

struct SinkMessage {
  std::string helo;                 // the name the client greeted with
  std::string mailFrom;             // envelope sender, without the angle brackets
  std::vector<std::string> rcptTo;  // envelope recipients, in order
  std::string data;                 // the message as received, dot-unstuffed
  std::string path;                 // the file it was written to
};

struct SinkOptions {
  std::string directory;                 // where messages are written; required
  std::string hostName = "localhost";    // the name in the greeting
  size_t maxMessageBytes = 32u << 20;    // larger messages: 552
  size_t maxRecipients = 100;            // more: 452
  int idleTimeoutMs = 120000;            // no command for this long: 421, closed
  size_t maxConnections = 8;             // more at once: 421 at the greeting
  // Called on the connection's thread for every stored message.
  std::function<void(const SinkMessage&)> onMessage;
};

// Line limits: a command line is at most 512 octets, a message line at most
// 1000, both counting the CR LF.
inline constexpr size_t kMaxCommandLine = 512;
inline constexpr size_t kMaxTextLine = 1000;

class SmtpSink {
 public:
  SmtpSink() = default;
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // Creates the folder when it is missing and starts listening. false and
  // *error when either fails.
  bool Start(const SinkOptions& options, std::string* error);
  uint16_t port() const { return server_.port(); }  // host byte order
  // Stops listening, ends open connections (421) and joins every thread.
  void Stop();
  // The messages stored so far, in the order they were accepted.
  std::vector<SinkMessage> Messages() const;

 private:
  void Serve(Socket client);
  bool Store(SinkMessage* message, std::string* reply);

  SinkOptions options_;
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<SinkMessage> messages_;
  unsigned fileCounter_ = 0;
};

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_SMTP_SINK_H
