// Small text helpers shared by the tools, and the one escaping function for
// everything that reaches a terminal.
#ifndef ALERTMAIL_TOOLS_MAILKIT_TEXT_H
#define ALERTMAIL_TOOLS_MAILKIT_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace mailkit {

// ASCII letter case (SMTP verbs, header names and the like).
std::string Lower(std::string text);
std::string Upper(std::string text);
// The value of a hexadecimal digit (either case), or -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
// Without the leading and trailing characters of `blanks`.
std::string Trim(const std::string& text, const char* blanks = " \t\r\n");
// Whether the text holds a control byte (0x00-0x1F or 0x7F).
bool HasControl(const std::string& text);
// Whether the text holds a character Printable escapes on a UTF-8
// terminal, tab and line feed included: a hidden character
// (IsHiddenCharacter) or a byte 0x80-0x9F that is no part of a UTF-8
// sequence (a C1 control to a terminal that reads bytes).
bool HasControlCharacter(const std::string& text);
// A decimal number of digits only (no sign, no blanks), at most `max`.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value);

// The byte length of the UTF-8 sequence at text[at], with its code point in
// *codePoint; 0 when the bytes there are no valid sequence (a stray
// continuation byte, a cut or over-long sequence, a surrogate, a value past
// U+10FFFF). REQUIRES: at < text.size().
size_t Utf8Sequence(const std::string& text, size_t at, uint32_t* codePoint);
// Whether a character is a control: C0 (U+0000-U+001F), DEL or C1
// (U+0080-U+009F).
bool IsControlCharacter(uint32_t codePoint);
// Whether a character moves, hides or reorders what is shown around it, on
// a terminal or in a log viewer, so that a text could pass for another: a
// control (IsControlCharacter), the line and paragraph separators (U+2028,
// U+2029), the bidirectional marks, embeddings, overrides and isolates
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the byte order
// mark (U+FEFF). The one table of what every text shown to a person has
// escaped: Printable's and the log's.
bool IsHiddenCharacter(uint32_t codePoint);

// Makes a text from outside safe to print on a terminal. Characters pass
// whole in the terminal's code set (below); every byte of a hidden character
// (IsHiddenCharacter) other than tab (and line feed, when `keepLineFeeds`;
// a CR before it is then dropped) and every byte that is no valid character
// becomes \xHH. So no escape sequence, C1 control (a raw 0x9B is CSI to
// some terminals), broken sequence, line separator or bidirectional
// override reaches the terminal, and text that is already printable is
// returned unchanged (escaping twice changes nothing).
// Thread safety: may run on several threads at once once the terminal's code
// set is settled (the first call settles it).
std::string Printable(const std::string& text, bool keepLineFeeds = false);

// The terminal's code set, as iconv names it: the code set of the user's
// locale (LC_ALL, LC_CTYPE, LANG), read without changing the process's own
// locale; "UTF-8" for a UTF-8 locale and for the C and POSIX locales (whose
// ASCII says nothing about the terminal, and a terminal today is UTF-8).
const std::string& TerminalCodeSet();
// Takes the terminal's code set from the named locale instead (tests; a
// program that knows better). false, and nothing changed, when the locale is
// not available. REQUIRES: no other thread is using Printable.
bool SetTerminalLocale(const std::string& localeName);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_TEXT_H
