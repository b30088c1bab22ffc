// Base64 as mail carries it (RFC 2045 6.8, RFC 4648 4): the one decoder of
// the mail view and of the tests' reader of what the library sent. Written
// apart from the library's encoder and held to fixed texts in its own tests,
// so that it can judge that encoder. Header-only standard C++ with no system
// header, so that the tests build it on every platform the library has.
#ifndef ALERTMAIL_TOOLS_MAILKIT_VIEW_BASE64_H
#define ALERTMAIL_TOOLS_MAILKIT_VIEW_BASE64_H

#include <string>

namespace mailkit {

// The value of a character of the base64 alphabet, or -1.
inline int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes base64, skipping line breaks and blanks (CR, LF, space, tab).
// true only for canonical text: whole groups of four, padding ("=" or "==")
// only at the end of the last group, and the bits the padding leaves over
// zero (otherwise two texts would stand for one content). false for another
// byte outside the alphabet, data after the padding, text cut short or
// over-long padding; what could be decoded is still in *out.
inline bool DecodeBase64(const std::string& text, std::string* out) {
  out->clear();
  unsigned value = 0;  // only its low `bits` bits are still to come out
  int bits = 0;
  int symbols = 0;  // alphabet characters and padding signs
  int padding = 0;
  bool ok = true;
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    const int digit = Base64Digit(c);
    if (c == '=') {
      // "=" stands third or fourth in a group; "==" ends a group of two.
      ok = ok && symbols % 4 >= 2 && ++padding <= 2;
      ++symbols;
      continue;
    }
    if (digit < 0 || padding != 0) ok = false;
    if (digit < 0) continue;
    ++symbols;
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((value >> bits) & 0xffu));
    }
  }
  const bool zeroLeftOver = (value & ((1u << bits) - 1u)) == 0;
  return ok && symbols % 4 == 0 && zeroLeftOver;
}

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_VIEW_BASE64_H
