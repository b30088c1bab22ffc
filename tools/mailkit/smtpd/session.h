// One conversation of a loopback SMTP server with its client: the part the
// capture sink and the relay share. The session greets, reads command lines
// (capped, each within the idle time, all within the session time), finds
// each verb in one table and asks its handler for the reply, reads a
// message after a 354 to DATA up to its final dot, sends every reply within
// a deadline, and keeps the conversation's record and transcript
// (conversation.h). What a verb does is the handler's: the sink stores the
// message (smtp_sink.h), the relay passes each command on to the real server
// and its reply back (relay.h).
//
// A line starts only after CR LF: a dot after a bare line feed neither ends
// the message nor is stuffing. Message lines are handed on as the client
// sent them (dot-stuffed), a line longer than kMaxTextLine in pieces of that
// length.
//
// Threading: a session and its handler belong to the thread that serves the
// connection.
#ifndef ALERTMAIL_TOOLS_MAILKIT_SESSION_H
#define ALERTMAIL_TOOLS_MAILKIT_SESSION_H

#include <cstddef>
#include <functional>
#include <string>

#include "mailkit/io/io.h"
#include "mailkit/smtpd/conversation.h"

namespace mailkit {

// Line limits: a command line is at most 512 octets, a message line at most
// 1000, both counting the CR LF.
inline constexpr size_t kMaxCommandLine = 512;
inline constexpr size_t kMaxTextLine = 1000;

// A command line as the client sent it.
struct SmtpCommand {
  std::string line;       // without its line end (the line feed and one CR before it)
  std::string verb;       // its first word, upper case
  std::string arguments;  // what follows the verb, without the blanks around it
};

// A handler's answer: the reply, and whether the conversation ends with it.
struct SessionReply {
  std::string text;  // the reply's lines, each ending in CR LF; empty: nothing is sent
  bool end = false;
};

// A line of a message, or a piece of one.
struct MessagePiece {
  std::string bytes;      // as the client sent them: dot-stuffed, with the line end
  bool lineStart = true;  // it begins a line (a leading dot is stuffing)
  // It ends its line. false: a piece of a line longer than kMaxTextLine, or
  // the last bytes of a stream that ended without its line end.
  bool whole = true;
  bool more = false;      // the next piece is already here: no wait before it
};

// How a message ended (after the 354).
enum class MessageEnding {
  kWhole,        // its final dot came
  kClientLeft,   // the client's stream ended or failed first
  kIdle,         // a line did not come whole within the idle time
  kSessionTime,  // the conversation's time ran out
};

// Limits the session meets outside a message.
enum class SessionLimit {
  kCommandTooLong,  // a command line over the session's limit (dropped)
  kIdle,            // a command line did not come whole within the idle time
  kSessionTime,     // the conversation's time ran out
  kTooManyErrors,   // more 5xx replies than the session allows
};

// What each step of a conversation comes to. Every verb's default passes
// the command to Other(); a handler overrides the verbs it serves itself.
// A reply that is empty and does not end the conversation sends nothing.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;

  // The first reply: a 220, or a refusal that ends the conversation.
  virtual SessionReply Greeting() = 0;
  virtual SessionReply Hello(const SmtpCommand& command) { return Other(command); }  // HELO and EHLO
  virtual SessionReply Mail(const SmtpCommand& command) { return Other(command); }
  virtual SessionReply Recipient(const SmtpCommand& command) { return Other(command); }
  // A 354 reply starts the message: MessageLine for each line of it, then
  // MessageEnd once (also when the 354 could not be sent; not when
  // MessageLine ended the conversation).
  virtual SessionReply Data(const SmtpCommand& command) { return Other(command); }
  virtual SessionReply Reset(const SmtpCommand& command) { return Other(command); }
  virtual SessionReply Noop(const SmtpCommand& command) { return Other(command); }
  virtual SessionReply Verify(const SmtpCommand& command) { return Other(command); }
  virtual SessionReply Quit(const SmtpCommand& command) { return Other(command); }
  // EXPN, HELP, ETRN, TURN: commands a mail store may leave out.
  virtual SessionReply Optional(const SmtpCommand& command) { return Other(command); }
  // STARTTLS, AUTH, BDAT: what a loopback session never speaks with its
  // client (no TLS, no login, no chunks).
  virtual SessionReply Unspoken(const SmtpCommand& command) { return Other(command); }
  // A verb the table does not hold, and every verb not overridden.
  virtual SessionReply Other(const SmtpCommand& command) = 0;

  // A line or piece of the message. A reply with text, or one that ends the
  // conversation, ends the message early: it is sent, and the conversation
  // ends; MessageEnd is not called then.
  virtual SessionReply MessageLine(const MessagePiece& piece) = 0;
  // The reply to the message (kWhole); otherwise what to send before the
  // conversation ends (it ends whatever the reply says).
  virtual SessionReply MessageEnd(MessageEnding ending) = 0;
  // What to send at a limit; the conversation ends after it unless the
  // limit is kCommandTooLong and the reply does not end it.
  virtual SessionReply LimitReached(SessionLimit limit) = 0;
};

struct SessionOptions {
  size_t maxCommandLine = kMaxCommandLine;  // bytes with the line end
  int idleTimeoutMs = 120000;               // for each line to come whole
  int sessionTimeoutMs = 600000;            // for the whole conversation
  int replyTimeoutMs = 0;                   // for each reply to be taken; 0: the idle time
  // The 5xx replies allowed; the next one is replaced by
  // LimitReached(kTooManyErrors). 0: no limit.
  int maxErrors = 0;
};

class SmtpSession {
 public:
  // The session's time starts here. The stream, handler and transcript must
  // outlive the session.
  SmtpSession(Stream& client, const SessionOptions& options, SessionHandler& handler, Transcript& transcript);

  // Greets and serves commands until the conversation ends: a reply that
  // ends it, the client leaving, a limit, or `stopping` (may be null; asked
  // between commands) saying so.
  void Serve(const std::function<bool()>& stopping = nullptr);

 private:
  struct Verb;
  static const Verb kVerbs[];

  // One command line, and the message when the command starts one.
  void Dispatch(const std::string& line);
  // The message after the 354, up to its final dot.
  void ReceiveMessage();
  // The message's end before its final dot, when the read gave `result`
  // for a line due by `missed`: the conversation is over.
  void MessageCut(StreamLineReader::Result result, Deadline missed, MessagePiece* piece);
  // Sends the reply (a 5xx counted against maxErrors); false when the
  // conversation is over.
  bool Answer(SessionReply reply);
  // The client's stream ended (or failed): what it left unfinished is shown.
  void ClientLeft();
  Deadline LineDeadline() const;

  Stream& client_;
  const SessionOptions options_;
  SessionHandler& handler_;
  Transcript& transcript_;
  StreamLineReader reader_;
  const Deadline end_;  // of the whole conversation
  int errors_ = 0;
  bool over_ = false;
};

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_SESSION_H
