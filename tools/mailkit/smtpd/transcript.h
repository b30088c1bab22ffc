// Following an SMTP conversation from the bytes of both sides, as the relay
// copies them: what its outcome tells (for the failure line), and the
// conversation shown line by line: "> " what the client sent, "< " what the
// server answered, "* " what the relay itself did, with long runs of base64
// lines shortened and control bytes escaped.
#ifndef ALERTMAIL_TOOLS_MAILKIT_TRANSCRIPT_H
#define ALERTMAIL_TOOLS_MAILKIT_TRANSCRIPT_H

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace mailkit {

// What one conversation showed.
struct RelayedConversation {
  bool connected = false;      // the relay reached the server
  std::string connectError;    // why not
  std::string lastCommand;     // the last command the client sent ("" before any)
  std::string lastReply;       // the last reply line the server sent
  std::string failedCommand;   // the command of the last 4xx/5xx reply ("" for the greeting)
  std::string failedReply;     // that reply's last line
  int failedCode = 0;          // that reply's code (0: none)
  bool serverClosedFirst = false;
  bool clientClosedFirst = false;
  bool quitSent = false;
  std::string endedByRelay;    // why the relay cut the conversation short ("" when it did not)
  // The Message-ID header of the last message the client sent, as written
  // (from outside); "" when none was seen.
  std::string messageId;
  // Lockstep: what went wrong towards the server, in the user's words (the
  // opening: connect, TLS, AUTH; or a reply that did not come); it decided
  // the attempt. "" when nothing did.
  std::string upstreamFailure;
  // Lockstep: answered with an earlier connection's failed opening, which
  // trying again cannot mend; nothing was sent to the server.
  bool repeatedFailure = false;
  // Lockstep: the opening succeeded; with TLS ("TLSv1.3 with ...") and
  // AUTH (the user) when they were used.
  std::string tls;
  std::string authenticatedAs;
};

// Cuts both directions into lines and keeps *state up to date. Bytes may
// come in pieces of any size: the lines, the state and what is shown do not
// depend on where the pieces end. Lines longer than kMaxShownLine are taken
// in pieces of that length.
class Transcript {
 public:
  static constexpr size_t kMaxShownLine = 8192;
  using Show = std::function<void(const std::string&)>;

  // `show` receives each line (without line end); null: nothing is shown.
  Transcript(RelayedConversation* state, Show show) : state_(state), show_(std::move(show)) {}

  void FromClient(const char* data, size_t length) { Feed(&clientPartial_, data, length, true); }
  void FromServer(const char* data, size_t length) { Feed(&serverPartial_, data, length, false); }
  // Takes what is left without a line end as lines of their own.
  void Finish();
  // Shows "* " and the text.
  void Note(const std::string& text);

 private:
  void Feed(std::string* partial, const char* data, size_t length, bool fromClient);
  void ClientLine(const std::string& line);
  void ServerLine(const std::string& line);
  void EndBase64Run();
  void Emit(const std::string& line);

  RelayedConversation* state_;
  Show show_;
  std::string clientPartial_;
  std::string serverPartial_;
  bool awaitingData_ = false;
  bool inMessage_ = false;
  bool inHeader_ = false;  // in the message, before its first empty line
  size_t base64Lines_ = 0;
  size_t base64Bytes_ = 0;
};

// One sentence for why a conversation did not deliver, e.g.
//   the server answered "550 5.1.1 No such user" to "rcpt to:<a@b>"
std::string DescribeFailure(const RelayedConversation& conversation, const std::string& server);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_TRANSCRIPT_H
