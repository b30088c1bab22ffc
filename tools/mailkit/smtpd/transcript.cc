/*
 * Cuts each side's bytes into lines and follows the SMTP dialogue through them. Feed hands whole
 * lines to ClientLine or ServerLine, which update the shared RelayedConversation and pass the text
 * on to be shown. The two sides depend on each other: the server's answer to DATA decides whether
 * later client lines are read as message or as commands. Finish must come last, to flush partial
 * lines and an open base64 run; DescribeFailure then words the outcome from the state.
 */
#include "mailkit/smtpd/transcript.h"

#include <cctype>

#include "mailkit/base/text.h"

namespace mailkit {

namespace {

constexpr size_t kMinBase64Line = 40;  // shorter lines are always shown

bool LooksLikeBase64(const std::string& line) {
  if (line.size() < kMinBase64Line) return false;
  for (unsigned char c : line) {
    if (!std::isalnum(c) && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

}  // namespace

void Transcript::Finish() {
  // The added text contains spaces, so an unfinished "." is not taken for the end of the message,
  // nor an unfinished "quit" for a QUIT.
  if (!clientPartial_.empty()) ClientLine(clientPartial_ + " (no line end)");
  if (!serverPartial_.empty()) ServerLine(serverPartial_ + " (no line end)");
  clientPartial_.clear();
  serverPartial_.clear();
  EndBase64Run();
}

void Transcript::Note(const std::string& text) {
  if (show_) show_("* " + Printable(text));
}

void Transcript::Feed(std::string* partial, const char* data, size_t length, bool fromClient) {
  for (size_t i = 0; i < length; ++i) {
    const char c = data[i];
    // A full buffer is flushed only when another byte comes, so 8191 characters plus CR LF still
    // make one line.
    if (c == '\n' || partial->size() >= kMaxShownLine) {
      if (!partial->empty() && partial->back() == '\r') partial->pop_back();
      if (fromClient) {
        ClientLine(*partial);
      } else {
        ServerLine(*partial);
      }
      partial->clear();
      if (c == '\n') continue;
    }
    partial->push_back(c);
  }
}

void Transcript::ClientLine(const std::string& line) {
  if (inHeader_) {
    // Dot-stuffing cannot touch a header line: none begins with a dot.
    if (line.empty()) {
      inHeader_ = false;
    } else if (Lower(line.substr(0, 11)) == "message-id:") {
      state_->messageId = Trim(line.substr(11));
    }
  }
  if (inMessage_) {
    if (line == ".") {
      inMessage_ = false;
      inHeader_ = false;
      // Lets a refusal of the whole message be told apart from a refusal of DATA itself.
      state_->lastCommand = ".";
    } else if (LooksLikeBase64(line) && base64Lines_ > 0) {
      ++base64Lines_;
      // The 2 stands for CR LF. Three lines of 76 characters show the first, then "2 more base64
      // lines, 156 bytes".
      base64Bytes_ += line.size() + 2;
      return;
    } else {
      EndBase64Run();
      if (LooksLikeBase64(line)) base64Lines_ = 1;
      Emit("> " + line);
      return;
    }
    EndBase64Run();
  } else {
    state_->lastCommand = line;
    const std::string lower = Lower(line);
    if (lower == "quit") state_->quitSent = true;
    awaitingData_ = lower == "data";
  }
  Emit("> " + line);
}

void Transcript::ServerLine(const std::string& line) {
  state_->lastReply = line;
  // "250-" announces further lines of the same reply and "250 " ends it; only the ending line is
  // judged.
  const bool final = line.size() < 4 || line[3] == ' ';
  if (final) {
    int code = 0;
    for (size_t i = 0; i < 3 && i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
      code = code * 10 + (line[i] - '0');
    }
    if (code >= 400) {
      state_->failedCommand = state_->lastCommand;
      state_->failedReply = line;
      state_->failedCode = code;
    } else {
      state_->failedCommand.clear();
      state_->failedReply.clear();
      state_->failedCode = 0;
    }
    // Only 354 opens the message; after another answer the client's next lines are still commands.
    if (awaitingData_) inMessage_ = inHeader_ = code == 354;
    awaitingData_ = false;
  }
  Emit("< " + line);
}

// A run of base64 lines shows its first line and then how much followed.
void Transcript::EndBase64Run() {
  if (base64Lines_ > 1) {
    Emit("> [... " + std::to_string(base64Lines_ - 1) + " more base64 lines, " + std::to_string(base64Bytes_) +
         " bytes ...]");
  }
  base64Lines_ = 0;
  base64Bytes_ = 0;
}

void Transcript::Emit(const std::string& line) {
  // Escaping happens only on output; the state keeps the raw text, so DescribeFailure escapes what
  // it quotes.
  if (show_) show_(Printable(line));
}

// The order of the checks is the precedence: a recorded refusal explains more than who closed
// first, so it is reported before that.
std::string DescribeFailure(const RelayedConversation& c, const std::string& server) {
  if (!c.upstreamFailure.empty()) return c.upstreamFailure;
  if (!c.connected) return "cannot connect to " + server + ": " + c.connectError;
  if (!c.failedReply.empty()) {
    const std::string reply = "\"" + Printable(c.failedReply) + "\"";
    if (c.failedCommand.empty()) return "the server greeted with " + reply;
    if (c.failedCommand == ".") return "the server answered " + reply + " to the end of the message";
    return "the server answered " + reply + " to \"" + Printable(c.failedCommand) + "\"";
  }
  if (!c.endedByRelay.empty()) return "the relay ended the conversation: " + c.endedByRelay;
  if (c.serverClosedFirst && !c.quitSent) {
    if (c.lastCommand.empty()) return "the server closed the connection before its greeting";
    return "the server closed the connection after \"" + Printable(c.lastCommand) + "\"";
  }
  if (c.clientClosedFirst && !c.quitSent) {
    if (c.lastReply.empty()) return "the library closed the connection before the server greeted";
    return "the library ended the conversation after the reply \"" + Printable(c.lastReply) +
           "\" (it did not take that reply, or its time limit ran out)";
  }
  return "the conversation ended after \"" + Printable(c.lastCommand) + "\"";
}

}  // namespace mailkit
