// The base64 encoder over any bytes: the text decodes back to the input
// (checked with the test kit's strict decoder, which takes canonical base64
// alone: whole groups, padding only at the end, zero bits under it), keeps
// the line layout (76 characters and CR LF a line, an empty line after a
// positive multiple of 57 bytes, CR LF alone for no input), and the raw
// encoder writes nothing when its room is one byte short.
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/mail_reader.h"
#include "fuzz/fuzz_support.h"
#include "smtp/encoding.h"

namespace {

void CheckLayout(const std::string& input, const std::string& text) {
  if (input.empty()) {
    FUZZ_CHECK(text == "\r\n");
    return;
  }
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    FUZZ_CHECK(end != std::string::npos);  // every line ends with CR LF
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  const bool wholeLines = input.size() % 57 == 0;
  // After a multiple of 57 bytes the last full line is followed by an empty one.
  if (wholeLines) {
    FUZZ_CHECK(lines.size() >= 2 && lines.back().empty());
    lines.pop_back();
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool lastLine = i + 1 == lines.size();
    FUZZ_CHECK(lastLine ? !lines[i].empty() && lines[i].size() <= 76 : lines[i].size() == 76);
    joined += lines[i];
  }
  FUZZ_CHECK(lines.size() == (input.size() + 56) / 57);
  FUZZ_CHECK(joined.find_first_of("\r\n") == std::string::npos);  // no line break but CR LF
  std::string decoded;
  FUZZ_CHECK(testkit::DecodeBase64(joined, &decoded));
  FUZZ_CHECK(decoded == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  alertmail::ByteBuffer encoded;
  FUZZ_CHECK(alertmail::Base64EncodeString(input, &encoded) == 0);
  const std::string text(encoded.data(), encoded.size());
  FUZZ_CHECK(std::strlen(encoded.data()) == encoded.size());  // zero-terminated after the text
  CheckLayout(input, text);

  // The raw encoder into room of exactly the size it asks for, and of one
  // byte less, which it must refuse without writing.
  const size_t capacity = alertmail::Base64EncodedCapacity(size);
  FUZZ_CHECK(capacity >= text.size() + 1);
  std::vector<char> room(capacity, '#');
  size_t written = 0;
  FUZZ_CHECK(alertmail::Base64Encode(input.data(), static_cast<uint32_t>(size), room.data(), capacity, &written) == 0);
  FUZZ_CHECK(written == text.size() && std::memcmp(room.data(), text.data(), written) == 0);
  FUZZ_CHECK(room[written] == '\0');
  std::vector<char> small(capacity - 1, '#');
  written = 12345;
  FUZZ_CHECK(alertmail::Base64Encode(input.data(), static_cast<uint32_t>(size), small.data(), small.size(), &written) == -1);
  FUZZ_CHECK(written == 12345);
  for (char c : small) FUZZ_CHECK(c == '#');
  return 0;
}
