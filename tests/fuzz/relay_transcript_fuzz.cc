// The relay's transcript follower over both sides of a conversation whose
// bytes and pieces come from the fuzzer: records of one byte (bit 0: from the
// client or the server; the rest: the piece's length less one) and the bytes.
//
// Properties:
// - where the pieces end changes nothing: the same bytes fed one at a time
//   give the same shown lines and the same outcome;
// - every shown line starts with "> ", "< " or "* " and holds no control
//   byte but tab, and is bounded in length;
// - a failed reply kept is a final reply line with a code of 400 or more,
//   and the failure sentence holds no control byte.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mailkit/smtpd/transcript.h"

namespace {

struct Piece {
  bool fromClient;
  std::string bytes;
};

struct Outcome {
  std::vector<std::string> shown;
  mailkit::RelayedConversation state;
};

Outcome Follow(const std::vector<Piece>& pieces, bool byteByByte) {
  Outcome out;
  out.state.connected = true;
  mailkit::Transcript transcript(&out.state, [&out](const std::string& line) { out.shown.push_back(line); });
  for (const Piece& p : pieces) {
    const size_t step = byteByByte ? 1 : p.bytes.size();
    for (size_t at = 0; at < p.bytes.size(); at += step) {
      const size_t n = std::min(step, p.bytes.size() - at);
      if (p.fromClient) {
        transcript.FromClient(p.bytes.data() + at, n);
      } else {
        transcript.FromServer(p.bytes.data() + at, n);
      }
    }
  }
  transcript.Finish();
  return out;
}

bool Same(const mailkit::RelayedConversation& a, const mailkit::RelayedConversation& b) {
  return a.lastCommand == b.lastCommand && a.lastReply == b.lastReply && a.failedCommand == b.failedCommand &&
         a.failedReply == b.failedReply && a.quitSent == b.quitSent;
}

void CheckPrintable(const std::string& text) {
  for (unsigned char c : text) FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  std::vector<Piece> pieces;
  while (!input.empty()) {
    const uint8_t head = input.Byte();
    Piece p{(head & 1) != 0, std::string()};
    for (size_t i = 0; i <= static_cast<size_t>(head >> 1) && !input.empty(); ++i) {
      p.bytes.push_back(static_cast<char>(input.Byte()));
    }
    pieces.push_back(p);
  }
  const Outcome whole = Follow(pieces, false);
  const Outcome single = Follow(pieces, true);
  FUZZ_CHECK(whole.shown == single.shown);
  FUZZ_CHECK(Same(whole.state, single.state));

  for (const std::string& line : whole.shown) {
    FUZZ_CHECK(line.size() >= 2);
    const std::string mark = line.substr(0, 2);
    FUZZ_CHECK(mark == "> " || mark == "< " || mark == "* ");
    // Each byte of a line at its longest may become four ("\xHH").
    FUZZ_CHECK(line.size() <= 2 + 4 * (mailkit::Transcript::kMaxShownLine + 16));
    CheckPrintable(line);
  }
  const std::string& failed = whole.state.failedReply;
  if (!failed.empty()) {
    FUZZ_CHECK(failed.size() < 4 || failed[3] == ' ');
    int code = 0;
    for (size_t i = 0; i < 3 && i < failed.size() && failed[i] >= '0' && failed[i] <= '9'; ++i) {
      code = code * 10 + (failed[i] - '0');
    }
    FUZZ_CHECK(code >= 400);
  }
  CheckPrintable(mailkit::DescribeFailure(whole.state, "server:25"));
  return 0;
}
