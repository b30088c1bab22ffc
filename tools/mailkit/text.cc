/*
 * Changes case, trims and escapes text byte by byte, working on copies or new strings so that the
 * caller's text stays as it was.
 */
#include "mailkit/text.h"

#include <cctype>
#include <cstdio>

namespace mailkit {

std::string Lower(std::string text) {
  // tolower is defined only for unsigned char values and EOF, so a negative char must be cast
  // first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text, const char* blanks) {
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return std::string();
  // For " ab " begin is 1 and the last kept index 2, so the length is 2.
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

bool HasControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string Printable(const std::string& text, bool keepLineFeeds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (keepLineFeeds && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 whole; an escape byte becomes the four
    // characters \x1b.
    if ((c == '\n' && keepLineFeeds) || c == '\t' || (c >= 0x20 && c != 0x7f)) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace mailkit
