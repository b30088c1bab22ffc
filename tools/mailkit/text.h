// Small text helpers shared by the tools (ASCII only: SMTP verbs, header
// names and the like).
#ifndef ALERTMAIL_TOOLS_MAILKIT_TEXT_H
#define ALERTMAIL_TOOLS_MAILKIT_TEXT_H

#include <string>

namespace mailkit {

std::string Lower(std::string text);
std::string Upper(std::string text);
// Without the leading and trailing characters of `blanks`.
std::string Trim(const std::string& text, const char* blanks = " \t\r\n");
// Whether the text holds a control byte (0x00-0x1F or 0x7F).
bool HasControl(const std::string& text);
// Makes a text from outside safe to print on a terminal: control bytes other
// than tab (and line feed, when `keepLineFeeds`; a CR before it is dropped)
// become \xHH.
std::string Printable(const std::string& text, bool keepLineFeeds = false);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_TEXT_H
