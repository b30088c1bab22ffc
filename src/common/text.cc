/*
 * Scans text by whole characters, formats zone offsets, fills patterns and parses decimal input.
 * The functions keep no state; both scans advance by CharLen.
 */
#include "common/text.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace alertmail {

const char* FindSingleByte(const char* p, const char* end, char c) {
  while (p < end) {
    size_t n = CharLen(p, end);
    if (n == 1 && *p == c) return p;
    p += n;
  }
  return end;
}

const char* FindAnySingleByte(const char* p, const char* end, const char* set) {
  while (p < end) {
    size_t n = CharLen(p, end);
    // strchr also finds the set's terminating zero, so without the zero test a NUL byte in the
    // text would count as a match.
    if (n == 1 && *p != '\0' && std::strchr(set, *p) != nullptr) return p;
    p += n;
  }
  return end;
}

std::string ZoneOffsetText(int minutesEast) {
  long m = minutesEast;
  // The sign is taken before the division, so -30 gives "-00:30" although its hour part is 0.
  char sign = m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  char text[32];
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, m / 60, m % 60);
  return text;
}

size_t FillPattern(std::string_view pattern, std::string_view text, char* out) {
  const size_t slot = pattern.find("%s");
  if (slot == std::string_view::npos) {
    std::memcpy(out, pattern.data(), pattern.size());
    return pattern.size();
  }
  std::memcpy(out, pattern.data(), slot);
  std::memcpy(out + slot, text.data(), text.size());
  std::memcpy(out + slot + text.size(), pattern.data() + slot + 2, pattern.size() - slot - 2);
  return pattern.size() - 2 + text.size();
}

int ParseDecimal(const char* text) {
  if (text == nullptr) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Accumulate as a negative number so that INT_MIN fits.
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 - (*p - '0');
    // Stopping here keeps a long run of digits from overflowing the accumulator; the sign picks
    // the limit.
    if (value < static_cast<long long>(INT_MIN)) {
      return negative ? INT_MIN : INT_MAX;
    }
  }
  if (negative) return static_cast<int>(value);
  // "2147483648" accumulates to INT_MIN, which passes the loop's check but has no positive int, so
  // it becomes INT_MAX.
  return value < -static_cast<long long>(INT_MAX) ? INT_MAX : static_cast<int>(-value);
}

}  // namespace alertmail
