// What one loopback SMTP conversation showed (the relay's with the library,
// the sink's with its client), kept up to date by the session as it serves
// it, and the same conversation shown line by line: "> " what the client
// sent, "< " what it was answered, "* " what the server side did itself,
// with long runs of base64 lines shortened and control bytes escaped.
#ifndef ALERTMAIL_TOOLS_MAILKIT_CONVERSATION_H
#define ALERTMAIL_TOOLS_MAILKIT_CONVERSATION_H

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mailkit {

// A recipient the server refused while the relay went on with the others.
struct RecipientRefusal {
  std::string address;  // as the client wrote it in RCPT TO
  std::string command;  // the client's command line
  std::string reply;    // the server's reply, its last line
  int code = 0;         // that reply's code
};

// What one conversation showed.
struct RelayedConversation {
  bool connected = false;      // the server side was reached (the relay: the real server)
  std::string connectError;    // why not
  std::string lastCommand;     // the last command the client sent ("" before any; "." for a message's end)
  std::string lastReply;       // the last reply line the client was sent
  std::string failedCommand;   // the command of the last 4xx/5xx reply ("" for the greeting)
  std::string failedReply;     // that reply's last line
  int failedCode = 0;          // that reply's code (0: none)
  bool clientClosedFirst = false;  // the client's stream ended before it sent QUIT
  bool quitSent = false;
  std::string endedByRelay;    // why the relay cut the conversation short ("" when it did not)
  // The Message-ID header of the last message the client sent, as written
  // (from outside); "" when none was seen.
  std::string messageId;
  // The relay: what went wrong towards the server, in the user's words (the
  // opening: connect, TLS, AUTH; or a reply that did not come); it decided
  // the attempt. "" when nothing did.
  std::string upstreamFailure;
  // The relay: answered with an earlier connection's failed opening, which
  // trying again cannot mend; nothing was sent to the server.
  bool repeatedFailure = false;
  // The relay: the opening succeeded; with TLS ("TLSv1.3 with ...") and
  // AUTH (the user) when they were used.
  std::string tls;
  std::string authenticatedAs;
  // The relay: the recipients the server refused while it took others. The
  // relay answered the client's RCPT TO for them itself and went on without
  // them (when the server took none, upstreamFailure names them all).
  std::vector<RecipientRefusal> refusedRecipients;
  // The relay: the message's final dot went to the server, which may have
  // the message from then on.
  bool messageSent = false;
  // The server's reply to the message, whenever it came (also after the
  // client was answered): its code, 0 while none came (upstreamFailure then
  // says why), and its last line.
  int messageReplyCode = 0;
  std::string messageReply;
  // The relay: the server took longer to answer the message than the client
  // waits, so the client was answered first and the relay waited on.
  bool answeredBeforeReply = false;
  // The relay: answered by the relay itself, because an earlier
  // connection's message is with the server (its reply awaited, or it was
  // accepted); nothing of this one was sent to the server.
  bool heldBack = false;
};

// Keeps *state up to date with what the session tells it, and shows each
// line. Lines are given without their line ends (or with them: a line feed
// and one CR before it are not shown).
class Transcript {
 public:
  using Show = std::function<void(const std::string&)>;

  // `show` receives each line (without line end); null: nothing is shown.
  Transcript(RelayedConversation* state, Show show) : state_(state), show_(std::move(show)) {}

  // A command line the client sent.
  void Command(const std::string& line);
  // A reply as it goes to the client: one or more lines, each ending in a
  // line feed.
  void Reply(const std::string& text);
  // A line of a message as the client sent it (dot-stuffed), or a piece of
  // a longer one; `lineStart` tells whether it begins a line.
  void MessageLine(const std::string& line, bool lineStart);
  // The line with the single dot that ended the message.
  void MessageEnd();
  // What the client sent after its last line end before its stream ended.
  void Unfinished(const std::string& bytes);
  // Shows "* " and the text.
  void Note(const std::string& text);
  // Shows what is still held back (the count of a run of base64 lines).
  void Finish() { EndBase64Run(); }

  RelayedConversation& state() { return *state_; }

 private:
  void HeaderLine(const std::string& line);
  void EndBase64Run();
  void Emit(const std::string& line);

  RelayedConversation* state_;
  Show show_;
  bool inMessage_ = false;
  bool inHeader_ = false;  // in the message, before its first empty line
  size_t base64Lines_ = 0;
  size_t base64Bytes_ = 0;
};

// The conversations of one server's life by connection number, and the
// lines shown for them. Thread-safe: each connection's thread adds its own.
class ConversationLog {
 public:
  // `show` receives every line of every conversation, one call at a time;
  // null: nothing is shown. `keep`: whether All() keeps the conversations.
  ConversationLog(Transcript::Show show, bool keep) : show_(std::move(show)), keep_(keep) {}

  void Show(const std::string& line);
  // What a conversation's transcript shows through; null when nothing is.
  Transcript::Show Shower();
  // Keeps the conversation of connection `number` (0, 1, ...); kNext: after
  // the last one kept.
  static constexpr size_t kNext = static_cast<size_t>(-1);
  void Keep(size_t number, const RelayedConversation& conversation);
  // The conversations kept, by connection number.
  std::vector<RelayedConversation> All() const;

 private:
  const Transcript::Show show_;
  const bool keep_;
  mutable std::mutex mutex_;
  std::vector<RelayedConversation> kept_;
};

// One sentence for why a conversation did not deliver, e.g.
//   the server answered "550 5.1.1 No such user" to "rcpt to:<a@b>"
std::string DescribeFailure(const RelayedConversation& conversation, const std::string& server);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_CONVERSATION_H
