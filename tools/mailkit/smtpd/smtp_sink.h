// A small SMTP server that keeps every message it accepts: it listens on
// 127.0.0.1 at a free port, speaks the commands a mail client needs (HELO,
// EHLO, MAIL FROM, RCPT TO, DATA, RSET, NOOP, QUIT; VRFY answered without
// verifying), undoes dot-stuffing, and refuses with a proper reply what it
// cannot take (commands out of order, bad syntax, unknown commands, lines or
// messages over the limits below). Each accepted message is a file of its
// own, byte for byte as received after dot-unstuffing, in a private folder.
// The conversation itself is the loopback session's (session.h): the sink
// is its handler.
//
// A message goes to its file as it arrives (to a hidden temporary name, "."
// and ".part", renamed to "alert-<UTC time>-<n>.eml" once it is whole and
// removed when it is refused), so that no more of it than a line is held in
// memory. Files are made with mode 0600 in a folder opened with
// OpenPrivateFolder. With SinkOptions::inMemory no file and no folder is
// made: each accepted message is kept whole in memory (SinkMessage::data),
// up to the same limits.
//
// Every wait is bounded: a command line or a line of a message must arrive
// whole within the idle time, a whole conversation within the session time,
// and a reply the client does not read ends the conversation at the same
// deadlines. Connections, messages and bytes are capped per run (the life of
// one SmtpSink).
//
// Connections are served on threads of their own; Stop() ends them all.
#ifndef ALERTMAIL_TOOLS_MAILKIT_SMTP_SINK_H
#define ALERTMAIL_TOOLS_MAILKIT_SMTP_SINK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mailkit/io/io.h"
#include "mailkit/smtpd/conversation.h"
#include "mailkit/smtpd/loopback_server.h"
#include "mailkit/smtpd/session.h"

namespace mailkit {

struct SinkMessage {
  std::string helo;                 // the name the client greeted with
  std::string mailFrom;             // envelope sender, without the angle brackets
  std::vector<std::string> rcptTo;  // envelope recipients, in order
  std::string path;                 // the file it was written to; empty in memory
  std::string data;                 // the message itself, when kept in memory
  uint64_t size = 0;                // its length in bytes
};

struct SinkOptions {
  std::string directory;                 // where messages are written; required unless inMemory
  // Keep each message in memory (SinkMessage::data) instead of a file:
  // nothing is written to disk and `directory` is not used.
  bool inMemory = false;
  std::string hostName = "localhost";    // the name in the greeting
  size_t maxMessageBytes = 32u << 20;    // larger messages: 552
  size_t maxRecipients = 100;            // more: 452
  int idleTimeoutMs = 120000;            // a line not whole within this: 421, closed
  int sessionTimeoutMs = 600000;         // a conversation longer than this: 421, closed
  // Caps per run.
  size_t maxConnections = 8;             // at once; more: 421 at the greeting
  size_t maxConnectionsInAll = 1000;     // in all; more: 421 at the greeting
  size_t maxMessages = 100;              // stored in all; more: 452 to DATA
  uint64_t maxTotalBytes = 256u << 20;   // of all stored messages; more: 452 for the message
  // Serve only connections of this very process (see LoopbackServer).
  bool onlyThisProcess = false;
  // Serve the connections one after the other on the accepting thread, no
  // thread each (see LoopbackServerOptions::serveOnAcceptor).
  bool serveOnAcceptor = false;
  // Called on the connection's thread for every stored message.
  std::function<void(const SinkMessage&)> onMessage;
  // Receives a line about what the sink did on its own ("* ..."); may be null.
  std::function<void(const std::string&)> notice;
  // Receives every conversation line by line (see conversation.h), one
  // line at a time; null: nothing is shown.
  std::function<void(const std::string&)> show;
  // Keep what each conversation showed, for Conversations().
  bool keepConversations = false;
};

class SmtpSink {
 public:
  SmtpSink() = default;
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // Opens the folder (creating it with mode 0700 when missing; refused as
  // OpenPrivateFolder refuses; none with inMemory) without listening. false
  // and *error.
  bool Open(const SinkOptions& options, std::string* error);
  // Starts listening. REQUIRES: Open succeeded. false and *error.
  bool Listen(std::string* error);
  // Open, then Listen.
  bool Start(const SinkOptions& options, std::string* error) { return Open(options, error) && Listen(error); }
  uint16_t port() const { return server_.port(); }  // host byte order
  const SinkOptions& options() const { return options_; }
  // Stops listening, ends open connections and joins every thread (see
  // LoopbackServer::Stop); a message cut short is removed.
  void Stop();
  // The messages stored so far, in the order they were stored.
  std::vector<SinkMessage> Messages() const;
  // With keepConversations: what each conversation showed, in the order
  // the listener accepted the connections (those held by Serve() after
  // them). Empty before Open.
  std::vector<RelayedConversation> Conversations() const;

  // Holds one conversation on `client` on the calling thread, as for a
  // connection the listener accepted; `stopping` (may be null) is asked
  // between commands. REQUIRES: Open succeeded. For tests and fuzzing.
  void Serve(Stream& client, const std::function<bool()>& stopping = nullptr);

 private:
  class Conversation;  // the session's handler for one connection
  class MessageFile;

  // One conversation, kept as connection `number` (ConversationLog::kNext).
  void Converse(Stream& client, const std::function<bool()>& stopping, size_t number);
  // Run-wide reservations: a message slot, and bytes of the stored total.
  bool TakeMessage();
  bool TakeBytes(uint64_t count);
  void GiveBack(bool message, uint64_t bytes);
  std::string NextFileStem();
  // Records a message whose file has its name, and tells onMessage.
  void Stored(const SinkMessage& message);

  SinkOptions options_;
  LoopbackServer server_;
  std::unique_ptr<ConversationLog> log_;
  int folder_ = -1;
  mutable std::mutex mutex_;
  std::vector<SinkMessage> messages_;
  unsigned fileCounter_ = 0;
  size_t messagesTaken_ = 0;
  uint64_t bytesTaken_ = 0;
};

// Reads a stored message back into *data, at most `limit` bytes of it
// (*cut tells whether there was more). false when the file cannot be read.
bool ReadStoredMessage(const std::string& path, size_t limit, std::string* data, bool* cut);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_SMTP_SINK_H
