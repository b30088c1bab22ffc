// The header writer, the mail's character set, Date and Message-ID
// (contracts in headers.h).
#include "smtp/headers.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "platform/env.h"
#include "smtp/encoding.h"

namespace alertmail {
namespace {

// ---- characters -----------------------------------------------------------

// The length of the well-formed UTF-8 sequence at `p` (shortest form, no
// surrogates, at most U+10FFFF), or 0 when none starts there.
size_t Utf8SequenceLength(const unsigned char* p, size_t available) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  if (available < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F) || (c == 0xF0 && p[1] < 0x90) ||
      (c == 0xF4 && p[1] > 0x8F)) {
    return 0;
  }
  return n;
}

bool IsUtf8(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    const size_t n = Utf8SequenceLength(p, left);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// The text with every control character written as a blank, stepping by the
// code page's characters as the rest of the module does.
std::string Blanked(std::string_view text) {
  std::string out(text);
  const char* const begin = out.data();
  const char* p = begin;
  const char* const end = p + out.size();
  while (p < end) {
    const size_t n = CharLen(p, end);
    if (n == 1 && IsControlByte(static_cast<unsigned char>(*p))) out[static_cast<size_t>(p - begin)] = ' ';
    p += n;
  }
  return out;
}

// A quoted string: the text between double quotes, its `"` and `\` as
// quoted-pairs. Called for 7-bit text only.
std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// ---- pieces and lines -------------------------------------------------------

// A part of a header's value that no fold may break, and what stands
// between it and the part before: a blank (a fold takes its place) or
// nothing (a fold inserts a blank, where the form allows that).
struct Piece {
  std::string text;
  bool blankBefore;
};
using Pieces = std::vector<Piece>;

// Adds the pieces of `text`, cut at every blank that is followed by a
// non-blank (so that no folded line is blank alone), the blank becoming the
// separator; and after every character of `cutAfter` that is not followed by
// a blank, with nothing between. A blank at the start or the end stays in
// its piece.
void AddFoldable(std::string_view text, const char* cutAfter, Pieces* pieces) {
  size_t start = 0;
  bool blank = false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const char next = text[i + 1];
    if (text[i] == ' ' && next != ' ') {
      pieces->push_back({std::string(text.substr(start, i - start)), blank});
      blank = true;
      start = i + 1;
    } else if (text[i] != '\0' && next != ' ' && std::strchr(cutAfter, text[i]) != nullptr) {
      pieces->push_back({std::string(text.substr(start, i + 1 - start)), blank});
      blank = false;
      start = i + 1;
    }
  }
  pieces->push_back({std::string(text.substr(start)), blank});
}

// Whether each piece fits a line of its own: the first after "Name: ", the
// others after the blank that starts a continuation line.
bool FitsLines(std::string_view name, const Pieces& pieces) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    const size_t before = i == 0 ? name.size() + 2 : 1;
    if (before + pieces[i].text.size() > kMaxHeaderLine) return false;
  }
  return true;
}

// Cuts every piece too long for a line into pieces that fit, with nothing
// between them: the last resort for a value of the module's own or an
// address longer than any server takes. No folded line may be blanks alone:
// a cut before blanks that end the piece moves back before its last
// character that is no blank, and a run of blanks longer than a line is
// dropped (in an address list or a structured value it means one blank).
void CutOverlong(std::string_view name, Pieces* pieces) {
  Pieces cut;
  for (const Piece& piece : *pieces) {
    const char* p = piece.text.data();
    const char* const end = p + piece.text.size();
    bool blank = piece.blankBefore;
    do {
      const size_t room = kMaxHeaderLine - (cut.empty() ? name.size() + 2 : 1);
      const char* q = p;
      while (q < end) {
        const size_t n = CharLen(q, end);
        if (static_cast<size_t>(q - p) + n > room) break;
        q += n;
      }
      if (q == p && q < end) q += CharLen(q, end);
      if (q < end && std::string_view(q, static_cast<size_t>(end - q)).find_first_not_of(' ') ==
                         std::string_view::npos) {
        const char* lastWord = nullptr;
        for (const char* r = p; r < q; r += CharLen(r, q)) {
          if (*r != ' ') lastWord = r;
        }
        if (lastWord != nullptr && lastWord > p) q = lastWord;
      }
      const std::string chunk(p, static_cast<size_t>(q - p));
      if (chunk.find_first_not_of(' ') != std::string::npos || cut.empty()) {
        cut.push_back({chunk, blank});
        blank = false;
      }
      p = q;
    } while (p < end);
  }
  pieces->swap(cut);
}

// Writes "Name: " and the pieces, then CR LF: on one line when it is short
// enough (`limit`), otherwise folded, each line filled up to `target` where
// the pieces allow.
void Emit(std::string_view name, const Pieces& pieces, size_t limit, size_t target,
          std::string* out) {
  size_t single = name.size() + 2;
  for (size_t i = 0; i < pieces.size(); ++i) {
    single += pieces[i].text.size() + (i > 0 && pieces[i].blankBefore ? 1 : 0);
  }
  out->append(name.data(), name.size());
  out->append(": ", 2);
  size_t line = name.size() + 2;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    const size_t separator = i > 0 && piece.blankBefore ? 1 : 0;
    if (i > 0 && single > limit && line + separator + piece.text.size() > target) {
      out->append("\r\n ", 3);
      line = 1;
    } else if (separator != 0) {
      out->push_back(' ');
      ++line;
    }
    out->append(piece.text);
    line += piece.text.size();
  }
  out->append("\r\n", 2);
}

// ---- encoded-words and RFC 2231 values --------------------------------------

std::string Base64Text(const char* data, size_t length) {
  std::string out(Base64EncodedCapacity(length), '\0');
  size_t written = 0;
  if (out.empty() ||
      Base64Encode(data, static_cast<uint32_t>(length), out.data(), out.size(), &written) != 0) {
    return std::string();
  }
  // A short input is one line: its closing CR LF goes.
  out.resize(written >= 2 ? written - 2 : 0);
  return out;
}

// Adds `text` as encoded-words of `charset`, one piece each, with a blank
// before every one: the text's own blanks are encoded with it, and a reader
// drops the blanks between two encoded-words (RFC 2047 6.2). Each word is at
// most kMaxEncodedWord characters, the first sized to end the line that
// `firstLine` characters have begun within kMaxEncodedWordLine; no character
// is split.
void AddEncodedWords(std::string_view text, const MailCharset& charset, size_t firstLine,
                     Pieces* pieces) {
  const std::string open = "=?" + charset.name + "?B?";
  const size_t overhead = open.size() + 2;
  const char* p = text.data();
  const char* const end = p + text.size();
  bool first = true;
  do {
    size_t room = kMaxEncodedWord;
    if (first && kMaxEncodedWordLine > firstLine && kMaxEncodedWordLine - firstLine < room) {
      room = kMaxEncodedWordLine - firstLine;
    }
    const size_t maxBytes = room > overhead ? (room - overhead) / 4 * 3 : 0;
    const char* q = p;
    while (q < end) {
      const size_t n = MailCharLength(charset, q, end);
      if (static_cast<size_t>(q - p) + n > maxBytes) break;
      q += n;
    }
    // A character longer than a word holds (only with an absurd charset
    // name) goes alone rather than never.
    if (q == p && q < end) q += MailCharLength(charset, q, end);
    pieces->push_back({open + Base64Text(p, static_cast<size_t>(q - p)) + "?=", true});
    first = false;
    p = q;
  } while (p < end);
}

bool IsAttributeChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$&+-.^_`|~", c) != nullptr);
}

// The RFC 2231 form of a parameter: `name*=charset''value`, the value's bytes
// percent-encoded where they are no attribute characters; in numbered
// sections, each of whole characters and one continuation line, when that
// is too long for a line.
void AddExtendedParameter(std::string_view name, std::string_view value,
                          const MailCharset& charset, Pieces* pieces) {
  static const char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> characters;
  size_t total = 0;
  const char* p = value.data();
  const char* const end = p + value.size();
  while (p < end) {
    const size_t n = MailCharLength(charset, p, end);
    std::string encoded;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (IsAttributeChar(c)) {
        encoded.push_back(static_cast<char>(c));
      } else {
        encoded.push_back('%');
        encoded.push_back(kHex[c >> 4]);
        encoded.push_back(kHex[c & 15]);
      }
    }
    total += encoded.size();
    characters.push_back(std::move(encoded));
    p += n;
  }
  const std::string head = std::string(name) + "*";
  const std::string language = charset.name + "''";
  if (1 + head.size() + 1 + language.size() + total <= kMaxHeaderLine) {
    std::string single = head + "=" + language;
    for (const std::string& c : characters) single += c;
    pieces->push_back({single, true});
    return;
  }
  size_t section = 0;
  size_t at = 0;
  while (at < characters.size()) {
    std::string piece = head + std::to_string(section) + "*=" + (section == 0 ? language : "");
    // Each section one continuation line of kFoldedHeaderLine, its ";" included.
    do {
      piece += characters[at++];
    } while (at < characters.size() &&
             1 + piece.size() + characters[at].size() + 1 <= kFoldedHeaderLine);
    if (at < characters.size()) piece.push_back(';');
    pieces->push_back({piece, true});
    ++section;
  }
}

// An address that can stand between the angle brackets of a mailbox header
// as one address and nothing more.
bool IsPlainAddress(std::string_view address) {
  if (address.empty() || address.size() + 2 > kMaxHeaderLine - 1) return false;
  for (char ch : address) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || std::strchr("<>(),;\"\\", c) != nullptr) return false;
  }
  return true;
}

// ---- the value of each form ---------------------------------------------------

// The pieces of a text; true when they are encoded-words.
bool TextPieces(const HeaderField& field, const MailCharset& charset, Pieces* pieces) {
  const std::string text = Blanked(field.value);
  if (!HasEightBit(text)) {
    AddFoldable(text, "", pieces);
    if (FitsLines(field.name, *pieces)) return false;
    pieces->clear();
  }
  AddEncodedWords(text, charset, field.name.size() + 2, pieces);
  return true;
}

// The pieces of a mailbox; true when the name is encoded-words.
bool MailboxPieces(const HeaderField& field, const MailCharset& charset, Pieces* pieces) {
  const std::string name = Blanked(field.value);
  bool encoded = HasEightBit(name);
  if (!encoded) {
    AddFoldable(Quoted(name), "", pieces);
    encoded = !FitsLines(field.name, *pieces);
  }
  if (encoded) {
    pieces->clear();
    AddEncodedWords(name, charset, field.name.size() + 2, pieces);
  }
  if (IsPlainAddress(field.address)) pieces->push_back({"<" + std::string(field.address) + ">", true});
  return encoded;
}

void ContentTypePieces(const HeaderField& field, const MailCharset& charset, Pieces* pieces) {
  pieces->push_back({Blanked(field.value) + ";", false});
  const std::string value = Blanked(field.parameterValue);
  if (!HasEightBit(value)) {
    pieces->push_back({std::string(field.parameterName) + "=" + Quoted(value), true});
    if (FitsLines(field.name, *pieces)) return;
    pieces->pop_back();
  }
  AddExtendedParameter(field.parameterName, value, charset, pieces);
}

}  // namespace

bool HasEightBit(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

size_t MailCharLength(const MailCharset& charset, const char* p, const char* end) {
  switch (charset.step) {
    case MailCharset::Step::kUtf8: {
      const size_t n =
          Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(end - p));
      return n == 0 ? 1 : n;
    }
    case MailCharset::Step::kByte:
      return 1;
    case MailCharset::Step::kCodePage:
      break;
  }
  return CharLen(p, end);
}

MailCharset ChooseMailCharset(std::initializer_list<std::string_view> texts) {
  MailCharset charset;
  bool eightBit = false;
  for (std::string_view text : texts) eightBit = eightBit || HasEightBit(text);
  if (!eightBit) return charset;
  charset.name = CurrentEnv()->TextCharsetName();
  // UTF-8 is stepped as such whatever the platform's stepping knows of it
  // (Windows reports no lead bytes for code page 65001).
  if (charset.name == "utf-8") charset.step = MailCharset::Step::kUtf8;
  if (!charset.name.empty() && charset.name != "us-ascii") return charset;
  bool utf8 = true;
  for (std::string_view text : texts) utf8 = utf8 && IsUtf8(text);
  charset.name = utf8 ? "utf-8" : "iso-8859-1";
  charset.step = utf8 ? MailCharset::Step::kUtf8 : MailCharset::Step::kByte;
  return charset;
}

namespace {

// Only printable 7-bit characters (0x20-0x7E): a text that needs no blanking
// and no encoding.
bool IsPlainPrintable(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Writes the header as one line, without taking its value apart, when its
// texts are printable 7-bit and that line fits: what the pieces below give
// for it too. Most headers of an alert are such. false, nothing written,
// for any other.
bool AppendAsItIs(const HeaderField& field, std::string* out) {
  if (!IsPlainPrintable(field.value)) return false;
  std::string value;
  switch (field.form) {
    case HeaderForm::kText:
    case HeaderForm::kAddressList:
    case HeaderForm::kStructured:
      value = field.value;
      break;
    case HeaderForm::kMailbox:
      value = Quoted(field.value);
      if (IsPlainAddress(field.address)) value.append(" <").append(field.address).append(">");
      break;
    case HeaderForm::kContentType:
      if (!IsPlainPrintable(field.parameterValue)) return false;
      value.append(field.value).append("; ").append(field.parameterName).append("=");
      value.append(Quoted(field.parameterValue));
      break;
  }
  if (field.name.size() + 2 + value.size() > kMaxHeaderLine) return false;
  out->append(field.name.data(), field.name.size()).append(": ", 2).append(value).append("\r\n", 2);
  return true;
}

}  // namespace

void AppendHeader(const HeaderField& field, const MailCharset& charset, std::string* out) {
  if (AppendAsItIs(field, out)) return;
  Pieces pieces;
  bool encoded = false;
  switch (field.form) {
    case HeaderForm::kText:
      encoded = TextPieces(field, charset, &pieces);
      break;
    case HeaderForm::kMailbox:
      encoded = MailboxPieces(field, charset, &pieces);
      break;
    case HeaderForm::kAddressList:
      AddFoldable(Blanked(field.value), ",;", &pieces);
      CutOverlong(field.name, &pieces);
      break;
    case HeaderForm::kStructured:
      AddFoldable(Blanked(field.value), "", &pieces);
      CutOverlong(field.name, &pieces);
      break;
    case HeaderForm::kContentType:
      ContentTypePieces(field, charset, &pieces);
      break;
  }
  // A line that holds an encoded-word is kept to 76 characters (RFC 2047).
  if (encoded) {
    Emit(field.name, pieces, kMaxEncodedWordLine, kMaxEncodedWordLine, out);
  } else {
    Emit(field.name, pieces, kMaxHeaderLine, kFoldedHeaderLine, out);
  }
}

// ---- Date and Message-ID ---------------------------------------------------------

namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The UTC calendar fields of a moment, by arithmetic alone (days to civil
// date after H. Hinnant's algorithm), for a platform that cannot convert it.
void UtcFields(std::time_t moment, std::tm* t) {
  const int64_t seconds = static_cast<int64_t>(moment);
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  *t = std::tm{};
  t->tm_hour = static_cast<int>(rest / 3600);
  t->tm_min = static_cast<int>(rest % 3600 / 60);
  t->tm_sec = static_cast<int>(rest % 60);
  t->tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;  // months from March
  const int64_t month = shifted < 10 ? shifted + 3 : shifted - 9;
  t->tm_mday = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  t->tm_mon = static_cast<int>(month - 1);
  t->tm_year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0) - 1900);
}

bool Plausible(const std::tm& t, int minutesEast) {
  return t.tm_wday >= 0 && t.tm_wday <= 6 && t.tm_mon >= 0 && t.tm_mon <= 11 && t.tm_mday >= 1 &&
         t.tm_mday <= 31 && t.tm_hour >= 0 && t.tm_hour <= 23 && t.tm_min >= 0 && t.tm_min <= 59 &&
         t.tm_sec >= 0 && t.tm_sec <= 60 && t.tm_year >= -1900 && t.tm_year <= 9999 - 1900 &&
         minutesEast > -24 * 60 && minutesEast < 24 * 60;
}

std::atomic<uint64_t> g_messageIds{0};

}  // namespace

std::string MailDate(std::time_t moment) {
  std::tm t{};
  int minutesEast = 0;
  if (!CurrentEnv()->LocalTime(moment, &t, &minutesEast) || !Plausible(t, minutesEast)) {
    UtcFields(moment, &t);
    minutesEast = 0;
  }
  const int offset = minutesEast < 0 ? -minutesEast : minutesEast;
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                              kDayNames[t.tm_wday], t.tm_mday, kMonthNames[t.tm_mon],
                              t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec,
                              minutesEast < 0 ? '-' : '+', offset / 60, offset % 60);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

std::string NewMessageId(std::string_view hostName) {
  Env* env = CurrentEnv();
  const uint64_t count = g_messageIds.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t random = 0;
  if (!env->RandomBytes(&random, sizeof random)) {
    // Without the system's generator the time, the process and the count
    // still tell this one apart; the steady clock mixed in helps between
    // machines.
    random = static_cast<uint64_t>(env->MonotonicMilliseconds()) * 0x9e3779b97f4a7c15ULL ^ count;
  }
  char left[96];
  const int n = std::snprintf(left, sizeof left, "%llx.%llx.%llx.%016llx",
                              static_cast<unsigned long long>(env->Now()),
                              static_cast<unsigned long long>(env->ProcessId()),
                              static_cast<unsigned long long>(count),
                              static_cast<unsigned long long>(random));
  std::string id = "<";
  id.append(left, n > 0 ? static_cast<size_t>(n) : 0);
  id += '@';
  if (IsDomainName(hostName)) {
    id.append(hostName.data(), hostName.size());
  } else {
    id += kFallbackMessageIdDomain;
  }
  id += '>';
  return id;
}

bool IsDomainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t labels = 0;
  size_t start = 0;
  bool lastAllDigits = false;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    lastAllDigits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-') return false;
      lastAllDigits = lastAllDigits && digit;
    }
    ++labels;
    start = dot + 1;
  }
  return labels >= 2 && !lastAllDigits;
}

}  // namespace alertmail
