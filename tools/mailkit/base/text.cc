/*
 * Turns text into a form fit for a terminal and holds the small parsing helpers around that.
 * Printable walks its input one character at a time: CharacterAt gives the length and code point,
 * IsHiddenCharacter judges the code point, and AppendEscaped writes what may not pass as it is.
 * The code set comes from one shared Terminal, built on first use by CurrentTerminal and replaced
 * in place by SetTerminalLocale. HasControlCharacter makes a similar walk but reads UTF-8 whatever
 * the terminal uses.
 */
#include "mailkit/base/text.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cwchar>

namespace mailkit {

namespace {

// The terminal's code set. A UTF-8 terminal is served by the module's own
// UTF-8 reader; any other code set by the C library's character reader under
// that locale (uselocale changes only the calling thread, for the call).
struct Terminal {
  std::string codeSet = "UTF-8";
  bool utf8 = true;
  // A bare handle that copies share, since Terminal has no destructor: the copy inside
  // CurrentTerminal owns it, and SetTerminalLocale frees it.
  locale_t locale = static_cast<locale_t>(0);  // set when not utf8
};

// ANSI_X3.4-1968 is glibc's name for the ASCII of the C and POSIX locales.
bool IsUtf8OrAscii(const std::string& codeSet) {
  std::string name = Lower(codeSet);
  return name == "utf-8" || name == "utf8" || name == "ansi_x3.4-1968" || name == "ascii" ||
         name == "us-ascii";
}

// A terminal for the locale of that name ("" the user's); false when the
// locale is not available.
bool TerminalFor(const std::string& localeName, Terminal* out) {
  locale_t locale = newlocale(LC_CTYPE_MASK, localeName.c_str(), static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return false;
  // Copied into a string because the returned text belongs to the locale, which may be freed
  // below.
  std::string codeSet = nl_langinfo_l(CODESET, locale);
  *out = Terminal();
  if (IsUtf8OrAscii(codeSet)) {
    freelocale(locale);
  } else {
    out->codeSet = codeSet;
    out->utf8 = false;
    out->locale = locale;
  }
  return true;
}

Terminal& CurrentTerminal() {
  // Initialized once, even when several threads arrive together. If the user's locale is not
  // available, the result of TerminalFor is ignored and the UTF-8 defaults stay.
  static Terminal terminal = [] {
    Terminal fromEnvironment;
    TerminalFor("", &fromEnvironment);
    return fromEnvironment;
  }();
  return terminal;
}

void AppendEscaped(std::string* out, const std::string& text, size_t at, size_t count) {
  for (size_t i = at; i < at + count; ++i) {
    char escaped[8];
    // The cast keeps a byte such as 0x9b from being sign-extended, which would print more than two
    // digits.
    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i]));
    *out += escaped;
  }
}

// The length of the character at text[at] and its code point, in the
// terminal's code set; 0 for a byte that starts no valid character.
size_t CharacterAt(const Terminal& terminal, const std::string& text, size_t at, uint32_t* codePoint) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    *codePoint = c;
    return 1;
  }
  if (terminal.utf8) return Utf8Sequence(text, at, codePoint);
  // A fresh state for each character, so a broken sequence cannot affect how the next one is read.
  std::mbstate_t state{};
  wchar_t wide = 0;
  size_t n = std::mbrtowc(&wide, text.data() + at, text.size() - at, &state);
  // -1 is an invalid sequence and -2 one cut off by the end of the text; the caller then escapes a
  // single byte and tries again at the next.
  if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return 0;
  *codePoint = static_cast<uint32_t>(wide);
  return n;
}

}  // namespace

std::string Lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 0x7f may have.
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
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

bool HasControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool HasControlCharacter(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t codePoint = 0;
    size_t length = Utf8Sequence(text, i, &codePoint);
    // A byte outside any sequence is judged by its own value: a lone 0x9b counts as a C1 control,
    // a lone 0xe9 does not.
    if (length == 0) codePoint = static_cast<unsigned char>(text[i]), length = 1;
    if (IsHiddenCharacter(codePoint)) return true;
    i += length;
  }
  return false;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  // The largest 64-bit value has 20 digits; leading zeros count towards that length too.
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // max - digit must not wrap (a one-digit max below 9).
    if (digit > max || result > (max - digit) / 10) return false;
    // Stays within max: with max 255 and result 25, a 5 passes as (255 - 5) / 10 is 25, but a 6 is
    // refused as (255 - 6) / 10 is 24.
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

size_t Utf8Sequence(const std::string& text, size_t at, uint32_t* codePoint) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length;
  uint32_t value;
  // The smallest value that needs this length; anything below it is an over-long form.
  uint32_t least;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, value = lead & 0x1fu, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0fu, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0u) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 AE goes 0x2, 0x80, 0x202e.
    value = (value << 6) | (next & 0x3fu);
  }
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *codePoint = value;
  return length;
}

bool IsControlCharacter(uint32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7f && codePoint <= 0x9f);
}

bool IsHiddenCharacter(uint32_t codePoint) {
  return IsControlCharacter(codePoint) || codePoint == 0x061c || codePoint == 0x200e || codePoint == 0x200f ||
         (codePoint >= 0x2028 && codePoint <= 0x202e) || (codePoint >= 0x2066 && codePoint <= 0x2069) ||
         codePoint == 0xfeff;
}

std::string Printable(const std::string& text, bool keepLineFeeds) {
  // ASCII reads the same in every code set: no locale is looked up for it
  // (a queueing run's "queued" costs no locale files).
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  static const Terminal kAscii;
  const Terminal& terminal = ascii ? kAscii : CurrentTerminal();
  locale_t previous = static_cast<locale_t>(0);
  if (!terminal.utf8) previous = uselocale(terminal.locale);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Only a CR directly before a line feed is dropped; a lone one is escaped as \x0d.
    if (keepLineFeeds && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    uint32_t codePoint = 0;
    size_t length = CharacterAt(terminal, text, i, &codePoint);
    if (length == 0) {
      AppendEscaped(&out, text, i, 1);
      ++i;
      continue;
    }
    bool kept = codePoint == '\t' || (codePoint == '\n' && keepLineFeeds);
    if (IsHiddenCharacter(codePoint) && !kept) {
      // Escapes each byte of the character, so U+202E in UTF-8 becomes \xe2\x80\xae.
      AppendEscaped(&out, text, i, length);
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  // Gives the thread its own locale back; a return added inside the loop would have to do the
  // same.
  if (!terminal.utf8) uselocale(previous);
  return out;
}

const std::string& TerminalCodeSet() { return CurrentTerminal().codeSet; }

bool SetTerminalLocale(const std::string& localeName) {
  // Looked up before the old locale is freed, so that a failure leaves the current terminal
  // usable.
  Terminal replacement;
  if (!TerminalFor(localeName, &replacement)) return false;
  Terminal& terminal = CurrentTerminal();
  if (terminal.locale != static_cast<locale_t>(0)) freelocale(terminal.locale);
  terminal = replacement;
  return true;
}

}  // namespace mailkit
