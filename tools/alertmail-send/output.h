// What alertmail-send writes of its own: result lines on standard output,
// complaints, warnings and transcripts on standard error. Every line passes
// mailkit::Printable first: it holds arguments, file names and replies from
// outside.
#ifndef ALERTMAIL_TOOLS_SEND_OUTPUT_H
#define ALERTMAIL_TOOLS_SEND_OUTPUT_H

#include <cstdint>
#include <string>

namespace alertmail_send {

// A status code of the library as the result lines show it: "0x84000001".
std::string StatusText(uint32_t status);

// A line on standard error, flushed at once.
void ShowLine(const std::string& line);
// "alertmail-send: " and the message, on standard error.
void Complain(const std::string& message);
// "alertmail-send: warning: " and the message, on standard error.
void Warn(const std::string& message);
// A line on standard output (the result line, a listing).
void PrintLine(const std::string& line);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_OUTPUT_H
