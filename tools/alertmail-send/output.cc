/*
 * Formats status codes and writes single lines; both prefixed kinds of message go out through
 * ShowLine.
 */
#include "output.h"

#include <cinttypes>
#include <cstdio>

#include "mailkit/base/text.h"

namespace alertmail_send {

std::string StatusText(uint32_t status) {
  // "0x", eight digits and the terminator take 11 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, status);
  return text;
}

void ShowLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", mailkit::Printable(line).c_str());
  std::fflush(stderr);
}

void Complain(const std::string& message) { ShowLine("alertmail-send: " + message); }

void Warn(const std::string& message) { ShowLine("alertmail-send: warning: " + message); }

// Stays in stdout's buffer; callers flush when it must appear now.
void PrintLine(const std::string& line) { std::printf("%s\n", mailkit::Printable(line).c_str()); }

}  // namespace alertmail_send
