// Text helpers shared by every subsystem: stepping through multibyte text by
// whole characters, the zone-offset text, and decimal conversion of outside
// input.
//
// Texts are byte strings in the process's multibyte code page, which may be a
// double-byte one. Every scan for a particular single-byte character steps
// over whole characters, so a trail byte is never taken for a separator. The
// code pages the module runs under are ASCII-compatible: a byte below 0x80
// that starts a character is that character alone.
#ifndef ALERTMAIL_COMMON_TEXT_H
#define ALERTMAIL_COMMON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace alertmail {

// A null text as the empty one.
inline const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The byte length of the character starting at `p`; `end` bounds it. p < end.
inline size_t CharLen(const char* p, const char* end) {
  if (static_cast<unsigned char>(*p) < 0x80) return 1;
  size_t n = CurrentEnv()->CharLength(p, static_cast<size_t>(end - p));
  size_t left = static_cast<size_t>(end - p);
  return n > left ? left : n;
}

// The first single-byte character `c` in [p, end), stepping whole
// characters, or `end` when there is none.
const char* FindSingleByte(const char* p, const char* end, char c);

// The first single-byte character of [p, end) that is one of `set`, or `end`.
const char* FindAnySingleByte(const char* p, const char* end, const char* set);

// Single-byte control characters: 0x01-0x1F and 0x7F.
inline bool IsControlByte(unsigned char c) { return (c >= 0x01 && c <= 0x1F) || c == 0x7F; }

// The zone-offset text for an offset in minutes east of UTC: a sign, two-digit
// hours, ":" and two-digit minutes ("+05:30", "-00:30", "+00:00").
std::string ZoneOffsetText(int minutesEast);

// Writes `pattern` with its first "%s" replaced by `text` into `out`, which
// has room for pattern.size() + text.size() bytes; a pattern without "%s" is
// written as it is. No terminating zero. Returns the number of bytes written.
// The text is copied as it is: unlike printf, nothing else in the pattern is
// a directive, and no int-sized count limits the length.
size_t FillPattern(std::string_view pattern, std::string_view text, char* out);

// The decimal value at the start of `text`, read as atoi reads it (leading
// white space, an optional sign, digits). It never overflows: values beyond
// the range of int are clamped to INT_MAX or INT_MIN. Null reads as 0.
int ParseDecimal(const char* text);

}  // namespace alertmail

#endif  // ALERTMAIL_COMMON_TEXT_H
