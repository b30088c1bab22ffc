// The message's header lines as data, and the one writer every one of them
// goes through.
//
// A header is a name, a form and its value; AppendHeader turns it into lines
// that a strict mail system accepts and that an unfolding, decoding reader
// turns back into the value:
// - every control character (0x01-0x1F, 0x7F) is written as a blank first,
//   so that no value adds a line of its own;
// - headers stay 7-bit: a text or display name with 8-bit bytes is written
//   as RFC 2047 encoded-words ("B" encoding) of the mail's character set,
//   each at most 75 characters on a line of at most 76, never splitting a
//   character;
// - no line is longer than 998 bytes (CR LF not counted): a header that
//   would be is folded, CR LF inserted before a blank (RFC 5322 2.2.3), its
//   lines kept to 78 where the words allow; a run of text without blanks too
//   long for a line is carried in encoded-words;
// - a display name is a quoted string whose `"` and `\` are quoted-pairs, or
//   encoded-words, so that a mailbox header holds exactly one address.
// A value that needs none of this (7-bit, its line within 998 bytes) is
// written exactly as it is.
//
// Thread safety: every function may be called from several threads at once.
#ifndef ALERTMAIL_SMTP_HEADERS_H
#define ALERTMAIL_SMTP_HEADERS_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace alertmail {

inline constexpr size_t kMaxHeaderLine = 998;
inline constexpr size_t kFoldedHeaderLine = 78;
inline constexpr size_t kMaxEncodedWord = 75;
inline constexpr size_t kMaxEncodedWordLine = 76;
// The right side of a Message-ID when the local host's name is no domain.
inline constexpr char kFallbackMessageIdDomain[] = "alertmail.invalid";

// The character set of one mail's texts: its IANA name and how its
// characters are stepped through.
struct MailCharset {
  enum class Step {
    kCodePage,  // as the process's code page steps (CharLen)
    kUtf8,      // UTF-8 sequences (the texts were found to be valid UTF-8)
    kByte,      // every byte a character (ISO-8859-1)
  };
  std::string name = "us-ascii";
  Step step = Step::kCodePage;
};

// The character set of one mail, from all the texts it carries (body,
// subject, display name, attachment name), so that the text part and every
// encoded-word name the same one:
// - "us-ascii" when every byte of every text is 7-bit;
// - otherwise the code page's (Env::TextCharsetName);
// - where the platform names none, or names US-ASCII (the C locale: a host
//   that never set a locale usually hands UTF-8): "utf-8" when all the texts
//   are valid UTF-8, otherwise "iso-8859-1", in which every byte decodes.
MailCharset ChooseMailCharset(std::initializer_list<std::string_view> texts);

// The byte length (at least 1, at most end - p) of the character at `p` in
// `charset`. p < end.
size_t MailCharLength(const MailCharset& charset, const char* p, const char* end);

// true when a byte of the text is 8-bit.
bool HasEightBit(std::string_view text);

// How a header's value is written.
enum class HeaderForm {
  // Unstructured text (Subject): as it is when 7-bit and within the line
  // limit, folded at blanks when its line would pass it, encoded-words when
  // it has 8-bit bytes or a run without blanks too long for a line.
  kText,
  // A display name and an address (From, X-Sender): `value` as a quoted
  // string (or encoded-words), then " <address>". The address is left out
  // when it is empty or could add a second address or a comment: when it
  // holds a blank, a control character, an 8-bit byte or one of <>(),;"\,
  // or is too long for a line.
  kMailbox,
  // An address list as given (To, Cc), folded at blanks or after its "," and
  // ";" separators when its line would pass the limit.
  kAddressList,
  // A value the module makes (Date, Message-ID, X-Mailer, ...), folded at
  // blanks only when its line would pass the limit.
  kStructured,
  // A media type and one parameter (Content-Type): `value; parameter="...."`
  // with `"` and `\` quoted when the parameter's value is 7-bit and fits the
  // line; otherwise as an RFC 2231 parameter in the mail's character set,
  // `parameter*=charset''percent-encoded`, in numbered sections
  // (`parameter*0*=`, `parameter*1*=`, ...) when it is longer than a line.
  kContentType,
};

struct HeaderField {
  std::string_view name;
  HeaderForm form;
  std::string_view value;  // kMailbox: the display name; kContentType: the media type
  std::string_view address;         // kMailbox only
  std::string_view parameterName;   // kContentType only
  std::string_view parameterValue;  // kContentType only
};

// The fields of each form.
inline HeaderField TextHeader(std::string_view name, std::string_view text) {
  return {name, HeaderForm::kText, text, {}, {}, {}};
}
inline HeaderField MailboxHeader(std::string_view name, std::string_view displayName,
                                 std::string_view address) {
  return {name, HeaderForm::kMailbox, displayName, address, {}, {}};
}
inline HeaderField AddressListHeader(std::string_view name, std::string_view list) {
  return {name, HeaderForm::kAddressList, list, {}, {}, {}};
}
inline HeaderField StructuredHeader(std::string_view name, std::string_view value) {
  return {name, HeaderForm::kStructured, value, {}, {}, {}};
}
inline HeaderField ContentTypeHeader(std::string_view type, std::string_view parameterName,
                                     std::string_view parameterValue) {
  return {"Content-Type", HeaderForm::kContentType, type, {}, parameterName, parameterValue};
}

// Appends the header's lines, each ended by CR LF, to `out`. `charset`: the
// mail's (ChooseMailCharset), used for every encoded-word and RFC 2231 value.
void AppendHeader(const HeaderField& field, const MailCharset& charset, std::string* out);

// A Date header's value for `moment`, in the local time the platform gives
// (Env::LocalTime) with the offset in force then: "Thu, 24 Dec 2026 04:53:22
// +0100". Day and month names are English whatever the locale. In UTC with
// "+0000" when the platform cannot convert the moment.
std::string MailDate(std::time_t moment);

// A new Message-ID header's value, "<left@right>", of dot-atom characters:
// the left side is the time, the process id, a count of the process's
// Message-IDs and 64 random bits of the system's generator (hexadecimal,
// between dots), so that no two are alike across threads, processes and
// machines; the right side is `hostName` when it is a domain name
// (IsDomainName), otherwise kFallbackMessageIdDomain.
std::string NewMessageId(std::string_view hostName);

// true for a domain name of two labels or more: letters, digits and inner
// hyphens, at most 63 bytes a label and 253 in all, and a last label that is
// not all digits (a dotted address is no domain).
bool IsDomainName(std::string_view name);

}  // namespace alertmail

#endif  // ALERTMAIL_SMTP_HEADERS_H
