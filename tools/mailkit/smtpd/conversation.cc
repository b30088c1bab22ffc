/*
 * Records SMTP conversations from commands, replies and message lines, and words their outcome. A
 * Transcript updates one RelayedConversation as its methods are called and sends printable lines
 * to a show function if it has one. ConversationLog gathers shown lines and records under one
 * mutex: Shower supplies a function that passes lines to it, Keep stores a record and All copies
 * them out. DescribeFailure turns a record into one sentence.
 */
#include "mailkit/smtpd/conversation.h"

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

// The line without its line feed and one CR before it.
std::string WithoutLineEnd(const std::string& line) {
  size_t end = line.size();
  if (end > 0 && line[end - 1] == '\n') --end;
  if (end > 0 && line[end - 1] == '\r') --end;
  return line.substr(0, end);
}

}  // namespace

void Transcript::Command(const std::string& line) {
  const std::string shown = WithoutLineEnd(line);
  // Reply copies this into failedCommand, so a command must be reported before its reply.
  state_->lastCommand = shown;
  if (Lower(shown) == "quit") state_->quitSent = true;
  Emit("> " + shown);
}

void Transcript::Reply(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    size_t feed = text.find('\n', at);
    // Without a line feed the rest of the text is the last line; feed then points at its last byte
    // so that the length below still fits.
    if (feed == std::string::npos) feed = text.size() - 1;
    const std::string line = WithoutLineEnd(text.substr(at, feed + 1 - at));
    at = feed + 1;
    state_->lastReply = line;
    Emit("< " + line);
    if (line.size() >= 4 && line[3] != ' ') continue;  // not the reply's last line
    int code = 0;
    for (size_t i = 0; i < 3 && i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
      code = code * 10 + (line[i] - '0');
    }
    // Only the latest complete reply counts: a good one clears all three failure fields.
    const bool failed = code >= 400;
    state_->failedCommand = failed ? state_->lastCommand : std::string();
    state_->failedReply = failed ? line : std::string();
    state_->failedCode = failed ? code : 0;
  }
}

void Transcript::MessageLine(const std::string& line, bool lineStart) {
  if (!inMessage_) inMessage_ = inHeader_ = true;
  // Comes before the test of show_, because the message id is wanted even when nothing is shown. A
  // piece that does not begin a line can neither be a field nor end the header.
  if (inHeader_ && lineStart) HeaderLine(WithoutLineEnd(line));
  if (!show_) return;
  const std::string shown = WithoutLineEnd(line);
  if (LooksLikeBase64(shown) && base64Lines_ > 0) {
    ++base64Lines_;
    // Adds the CR LF again: after a shown first line, two more of 76 characters count as 156
    // bytes.
    base64Bytes_ += shown.size() + 2;
    return;
  }
  EndBase64Run();
  if (LooksLikeBase64(shown)) base64Lines_ = 1;
  Emit("> " + shown);
}

// Dot-stuffing cannot touch a header line: none begins with a dot.
void Transcript::HeaderLine(const std::string& line) {
  if (line.empty()) {
    // The first empty line ends the header, so a "Message-ID:" in the body is not picked up.
    inHeader_ = false;
  } else if (Lower(line.substr(0, 11)) == "message-id:") {
    state_->messageId = Trim(line.substr(11));
  }
}

void Transcript::MessageEnd() {
  inMessage_ = inHeader_ = false;
  EndBase64Run();
  // The dot stands for the whole message, which lets DescribeFailure recognise a refusal after its
  // end.
  state_->lastCommand = ".";
  Emit("> .");
}

void Transcript::Unfinished(const std::string& bytes) {
  EndBase64Run();
  Emit("> " + bytes + " (no line end)");
}

void Transcript::Note(const std::string& text) {
  if (show_) show_("* " + Printable(text));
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
  if (show_) show_(Printable(line));
}

void ConversationLog::Show(const std::string& line) {
  if (!show_) return;
  // Held during the callback, which therefore must not call Keep or All on this log.
  std::lock_guard<std::mutex> lock(mutex_);
  show_(line);
}

// Returns null when nothing is to be shown, so a transcript can skip that work. Otherwise the
// function refers to this log, which must outlive it.
Transcript::Show ConversationLog::Shower() {
  if (!show_) return nullptr;
  return [this](const std::string& line) { Show(line); };
}

void ConversationLog::Keep(size_t number, const RelayedConversation& conversation) {
  if (!keep_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Chosen under the lock, so two connections cannot get the same slot.
  if (number == kNext) number = kept_.size();
  if (kept_.size() <= number) kept_.resize(number + 1);
  kept_[number] = conversation;
}

std::vector<RelayedConversation> ConversationLog::All() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_;
}

// The first matching cause wins: a failure on the way to the server, then a refusal, then an end
// made by the relay, and last a client that left without QUIT.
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
  if (c.clientClosedFirst && !c.quitSent) {
    if (c.lastReply.empty()) return "the library closed the connection before the server greeted";
    return "the library ended the conversation after the reply \"" + Printable(c.lastReply) +
           "\" (it did not take that reply, or its time limit ran out)";
  }
  return "the conversation ended after \"" + Printable(c.lastCommand) + "\"";
}

}  // namespace mailkit
