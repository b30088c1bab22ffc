#include "output.h"

#include <cstdio>

#include "mailkit/text.h"

namespace alertmail_send {

void ShowLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", mailkit::Printable(line).c_str());
  std::fflush(stderr);
}

void Complain(const std::string& message) { ShowLine("alertmail-send: " + message); }

void Warn(const std::string& message) { ShowLine("alertmail-send: warning: " + message); }

void PrintLine(const std::string& line) { std::printf("%s\n", mailkit::Printable(line).c_str()); }

}  // namespace alertmail_send
