// The loopback session (the relay's and the sink's) over a conversation whose
// bytes and pieces come from the fuzzer: records of one byte (bit 0: the
// client's bytes or the handler's next reply; the rest: the piece's length
// less one) and the bytes. The client's bytes reach the session in those
// pieces and then the end of its stream; a scripted handler answers every
// step with the next reply (250 once they have run out; one that starts with
// 221 ends the conversation) and takes each piece of a message as the relay
// does.
//
// Properties:
// - where the client's pieces end changes nothing: the same bytes given one
//   at a time give the same replies, the same shown lines, the same message
//   bytes and the same record;
// - every shown line starts with "> ", "< " or "* ", holds no control byte
//   but tab, and is bounded in length;
// - the message comes in pieces of at most kMaxTextLine bytes; a whole one
//   ends with its only line feed, and a line starts only after CR LF;
// - a failed reply kept is a final reply line with a code of 400 or more,
//   and the failure sentence holds no control byte.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mailkit/piecewise_stream.h"
#include "mailkit/smtpd/session.h"

namespace {

class ScriptedHandler : public mailkit::SessionHandler {
 public:
  explicit ScriptedHandler(const std::vector<std::string>& replies) : replies_(replies) {}
  mailkit::SessionReply Greeting() override { return Next(); }
  mailkit::SessionReply Other(const mailkit::SmtpCommand& command) override {
    FUZZ_CHECK(command.line.find('\n') == std::string::npos);
    return Next();
  }
  mailkit::SessionReply MessageLine(const mailkit::MessagePiece& piece) override {
    FUZZ_CHECK(!piece.bytes.empty() && piece.bytes.size() <= mailkit::kMaxTextLine);
    const size_t feed = piece.bytes.find('\n');
    FUZZ_CHECK(piece.whole ? feed == piece.bytes.size() - 1 : feed == std::string::npos);
    // A line starts after CR LF only, which may have come split over two pieces.
    const bool first = message.empty() || message.back() == '|';
    FUZZ_CHECK(piece.lineStart == (first || message.compare(message.size() - std::min<size_t>(2, message.size()),
                                                            2, "\r\n") == 0));
    message += piece.bytes;
    return {};
  }
  mailkit::SessionReply MessageEnd(mailkit::MessageEnding) override {
    message += "|";  // where a message ended
    return Next();
  }
  mailkit::SessionReply LimitReached(mailkit::SessionLimit) override { return Next(); }
  std::string message;  // every message's bytes as the handler got them

 private:
  mailkit::SessionReply Next() {
    const std::string reply = at_ < replies_.size() ? replies_[at_++] : "250 ok\r\n";
    return {reply, reply.compare(0, 3, "221") == 0};
  }
  const std::vector<std::string>& replies_;
  size_t at_ = 0;
};

struct Outcome {
  std::vector<std::string> shown;
  mailkit::RelayedConversation state;
  std::string sent;
  std::string message;
};

Outcome Hold(const std::string& client, const std::vector<size_t>& pieces, const std::vector<std::string>& replies) {
  Outcome out;
  out.state.connected = true;
  mailkit::Transcript transcript(&out.state, [&out](const std::string& line) { out.shown.push_back(line); });
  kit_test::PiecewiseStream stream(client, pieces, 1);
  ScriptedHandler handler(replies);
  mailkit::SessionOptions options;
  options.maxErrors = 5;
  mailkit::SmtpSession(stream, options, handler, transcript).Serve();
  transcript.Finish();
  out.sent = stream.sent;
  out.message = handler.message;
  return out;
}

bool Same(const mailkit::RelayedConversation& a, const mailkit::RelayedConversation& b) {
  return a.lastCommand == b.lastCommand && a.lastReply == b.lastReply && a.failedCommand == b.failedCommand &&
         a.failedReply == b.failedReply && a.failedCode == b.failedCode && a.quitSent == b.quitSent &&
         a.clientClosedFirst == b.clientClosedFirst && a.messageId == b.messageId;
}

void CheckPrintable(const std::string& text) {
  for (unsigned char c : text) FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  std::string client;
  std::vector<size_t> pieces;
  std::vector<std::string> replies;
  while (!input.empty()) {
    const uint8_t head = input.Byte();
    std::string bytes;
    for (size_t i = 0; i <= static_cast<size_t>(head >> 1) && !input.empty(); ++i) {
      bytes.push_back(static_cast<char>(input.Byte()));
    }
    if (head & 1) {
      client += bytes;
      pieces.push_back(bytes.size());
    } else {
      replies.push_back(bytes);
    }
  }
  const Outcome whole = Hold(client, pieces, replies);
  const Outcome single = Hold(client, {}, replies);  // one byte at a time
  FUZZ_CHECK(whole.shown == single.shown);
  FUZZ_CHECK(whole.sent == single.sent);
  FUZZ_CHECK(whole.message == single.message);
  FUZZ_CHECK(Same(whole.state, single.state));

  for (const std::string& line : whole.shown) {
    FUZZ_CHECK(line.size() >= 2);
    const std::string mark = line.substr(0, 2);
    FUZZ_CHECK(mark == "> " || mark == "< " || mark == "* ");
    // Each byte of a line at its longest may become four ("\xHH").
    FUZZ_CHECK(line.size() <= 2 + 4 * mailkit::kMaxTextLine + 16);
    CheckPrintable(line);
  }
  const std::string& failed = whole.state.failedReply;
  if (!failed.empty()) {
    FUZZ_CHECK(failed.size() < 4 || failed[3] == ' ');
    int code = 0;
    for (size_t i = 0; i < 3 && i < failed.size() && failed[i] >= '0' && failed[i] <= '9'; ++i) {
      code = code * 10 + (failed[i] - '0');
    }
    FUZZ_CHECK(code >= 400 && code == whole.state.failedCode);
  }
  CheckPrintable(mailkit::DescribeFailure(whole.state, "server:25"));
  return 0;
}
