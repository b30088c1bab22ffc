// TCP_GetLine over whatever a peer sends, through a real socket pair, with a
// buffer of any capacity held exactly (so a write past it is caught): each
// line read must be the reference reader's (fuzz_support.h), nothing after
// its line feed may be consumed, and at the end of the stream what came of
// an unfinished line stays in the buffer.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transport/tcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  // Capacities from 1 byte up, small ones the most often.
  const uint16_t choice = input.U16();
  const size_t capacity = (choice & 0x8000) ? 1 + (choice & 0x3fff) : 1 + (choice & 0x7f);
  fuzz::SocketPair pair;
  const std::string sent = fuzz::FeedAndEnd(pair, input.Rest());

  std::vector<char> buffer(capacity);
  size_t position = 0;
  for (;;) {
    const int got = alertmail::TCP_GetLine(pair.near, buffer.data(), capacity);
    std::string expected;
    const size_t before = position;
    const int want = fuzz::ReferenceLine(sent, &position, capacity, &expected);
    FUZZ_CHECK(got == want);
    // The caller sees a zero-terminated text within its buffer.
    const std::string line(buffer.data(), strnlen(buffer.data(), capacity));
    FUZZ_CHECK(line.size() < capacity);
    if (got == 1) {
      FUZZ_CHECK(line == expected.substr(0, expected.find('\0')));
      continue;
    }
    // The stream ended before a line feed: what came is kept when it fits.
    const bool unfinished = sent.find('\n', before) == std::string::npos;
    if (unfinished && expected.size() + 1 <= capacity) {
      FUZZ_CHECK(line == expected.substr(0, expected.find('\0')));
      FUZZ_CHECK(fuzz::ReadWaiting(pair.near).empty());
    }
    break;
  }
  return 0;
}
