#include "inputs/trap_input.h"

#include <algorithm>
#include <cctype>

#include "mailkit/base/text.h"

using mailkit::Trim;

namespace alertmail_send {

namespace {

// An object by its number and its name in the MIB.
struct MibObject {
  const char* numeric;
  const char* name;
};
constexpr MibObject kTrapOid = {"1.3.6.1.6.3.1.1.4.1.0", "snmpTrapOID.0"};
constexpr MibObject kTrapCommunity = {"1.3.6.1.6.3.18.1.4.0", "snmpTrapCommunity.0"};
constexpr char kHexPrefix[] = "Hex-STRING: ";

// ".1.3.6..." and "iso.3.6..." both become "1.3.6...".
std::string NormaliseOid(std::string oid) {
  if (!oid.empty() && oid[0] == '.') oid.erase(0, 1);
  if (oid.compare(0, 4, "iso.") == 0) oid = "1." + oid.substr(4);
  return oid;
}

// Whether `oid`, as the daemon wrote it (numeric, or a name with or without
// its MIB's "MODULE::"), is the object.
bool Is(const std::string& oid, const MibObject& object) {
  std::string name = NormaliseOid(oid);
  if (name == object.numeric) return true;
  size_t length = std::char_traits<char>::length(object.name);
  return name.size() >= length && name.compare(name.size() - length, length, object.name) == 0 &&
         (name.size() == length || name[name.size() - length - 1] == ':');
}

bool IsNumericOid(const std::string& oid) {
  if (oid.empty() || oid.front() == '.' || oid.back() == '.') return false;
  for (size_t i = 0; i < oid.size(); ++i) {
    if (oid[i] == '.' ? oid[i + 1] == '.' : !std::isdigit(static_cast<unsigned char>(oid[i]))) {
      return false;
    }
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsHexDigit(char c) { return mailkit::HexDigitValue(c) >= 0; }

// The text on one line: line breaks as \n (a lone CR as \r), every other
// control byte but tab as \xHH.
std::string OneLine(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t' || (c >= 0x20 && c != 0x7f)) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
  return out;
}

// The bytes of hex pairs separated by blanks and line breaks, the daemon's
// form of an octet string that is no text. false for anything else.
bool HexPairs(const std::string& text, std::string* bytes) {
  bytes->clear();
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (IsBlank(c) || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || !IsHexDigit(c) || !IsHexDigit(text[i + 1]) ||
        (i + 2 < text.size() && !std::isspace(static_cast<unsigned char>(text[i + 2])))) {
      return false;
    }
    bytes->push_back(static_cast<char>(mailkit::HexDigitValue(c) * 16 + mailkit::HexDigitValue(text[i + 1])));
    i += 2;
  }
  return !bytes->empty();
}

// Printable ASCII and white space: what the daemon shows as a quoted string,
// so hex pairs that decode to it were a string that looks like hex.
bool IsAsciiText(const std::string& bytes) {
  for (unsigned char c : bytes) {
    if (!(c >= 0x20 && c < 0x7f) && !std::isspace(c)) return false;
  }
  return true;
}

// Valid UTF-8 without control characters other than white space and NUL
// (which the value shows escaped).
bool IsPrintableUtf8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    uint32_t codePoint = 0;
    size_t length = mailkit::Utf8Sequence(bytes, i, &codePoint);
    if (length == 0) return false;
    if (mailkit::IsControlCharacter(codePoint) && codePoint != 0 &&
        !std::isspace(static_cast<unsigned char>(codePoint))) {
      return false;
    }
    i += length;
  }
  return true;
}

// The pairs on one line, one blank apart.
std::string JoinedPairs(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsHexDigit(text[i])) {
      if (!out.empty() && !IsHexDigit(text[i - 1])) out += ' ';
      out += text[i];
    }
  }
  return out;
}

// A quoted value's content (between the quotes, escapes as the daemon wrote
// them) as shown.
std::string ShowQuoted(const std::string& content) {
  std::string bytes;
  if (HexPairs(content, &bytes) && !IsAsciiText(bytes)) {
    if (!IsPrintableUtf8(bytes)) return "\"" + JoinedPairs(content) + "\"";
    std::string quoted;
    for (char c : bytes) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return "\"" + OneLine(quoted) + "\"";
  }
  return "\"" + OneLine(content) + "\"";
}

// Walks the notification's text.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}
  bool AtEnd() const { return at_ >= text_.size(); }

  // The rest of the line, without its line end; moves past the line end.
  std::string Line() {
    if (AtEnd()) return std::string();
    size_t end = text_.find('\n', at_);
    if (end == std::string::npos) end = text_.size();
    std::string line = text_.substr(at_, end - at_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at_ = end + 1;
    return line;
  }
  // The next line without moving.
  std::string PeekLine() const {
    Reader copy(*this);
    return copy.Line();
  }
  void SkipBlanks() {
    while (at_ < text_.size() && IsBlank(text_[at_])) ++at_;
  }
  // Up to the next blank or line end.
  std::string Token() {
    size_t start = at_;
    while (at_ < text_.size() && !IsBlank(text_[at_]) && text_[at_] != '\n' && text_[at_] != '\r') ++at_;
    return text_.substr(start, at_ - start);
  }
  // How far the first quote on this line is: the value's type or other
  // words the daemon writes before a quoted string ("STRING: ", "Wrong Type
  // (should be OCTET STRING): "); npos when the line holds none.
  size_t QuoteOnLine() const {
    size_t end = std::min(text_.find('\n', at_), text_.size());
    size_t quote = text_.substr(at_, end - at_).find('"');  // within the line: linear over the text
    return quote;
  }
  std::string Take(size_t count) {
    std::string taken = text_.substr(at_, count);
    at_ += taken.size();
    return taken;
  }
  // At an opening quote: the content up to the closing one, however many
  // lines it spans (a backslash escapes the character after it). false when
  // the text ends first; the content then runs to the end.
  bool Quoted(std::string* content) {
    size_t start = ++at_;
    while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    bool closed = at_ < text_.size();
    *content = text_.substr(start, std::min(at_, text_.size()) - start);
    at_ = closed ? at_ + 1 : text_.size();
    return closed;
  }

 private:
  const std::string& text_;
  size_t at_ = 0;
};

// One binding's value, the reader just past the OID and its blanks.
std::string ReadValue(Reader* reader, const std::string& oid, std::vector<std::string>* warnings) {
  size_t prefixLength = reader->QuoteOnLine();
  if (prefixLength != std::string::npos) {
    std::string prefix = OneLine(reader->Take(prefixLength));
    std::string content;
    if (!reader->Quoted(&content)) {
      warnings->push_back("the value of " + OneLine(oid) + " has no closing quote; it runs to the end");
    }
    std::string value = prefix + ShowQuoted(content);
    std::string rest = Trim(reader->Line(), " \t");
    return rest.empty() ? value : value + " " + OneLine(rest);
  }
  std::string value = Trim(reader->Line(), " \t");
  // Shown with its type, an octet string's hex pairs run on over lines of
  // hex pairs alone.
  std::string bytes;
  if (value.compare(0, sizeof kHexPrefix - 1, kHexPrefix) == 0) {
    for (std::string next; !reader->AtEnd() && HexPairs(next = reader->PeekLine(), &bytes);) {
      value += " " + Trim(reader->Line(), " \t");
    }
    value = kHexPrefix + JoinedPairs(value.substr(sizeof kHexPrefix - 1));
  }
  return OneLine(value);
}

}  // namespace

bool ParseTrapNotification(const std::string& text, TrapNotification* out, std::string* error) {
  *out = TrapNotification();
  Reader reader(text);
  out->hostName = OneLine(Trim(reader.Line()));
  out->transport = OneLine(Trim(reader.Line()));
  if (out->hostName.empty()) {
    *error = "--snmptrapd: standard input holds no notification (expected the host name, the "
             "transport address, then \"OID value\" lines)";
    return false;
  }
  while (!reader.AtEnd()) {
    reader.SkipBlanks();
    std::string oid = reader.Token();
    if (oid.empty()) {
      reader.Line();  // an empty line
      continue;
    }
    if (out->bindings.size() >= kMaxTrapBindings) {
      *error = "--snmptrapd: more than 65535 variable bindings";
      return false;
    }
    reader.SkipBlanks();
    std::string value = ReadValue(&reader, oid, &out->warnings);
    out->bindings.emplace_back(OneLine(oid), value);
  }
  return true;
}

bool ReadTrapNotification(std::FILE* input, TrapNotification* out, std::string* error) {
  std::string text;
  char chunk[4096];
  size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, input)) > 0) {
    text.append(chunk, count);
    if (text.size() > kMaxTrapInputBytes) {
      *error = "--snmptrapd: the notification on standard input is larger than 1 MiB";
      return false;
    }
  }
  return ParseTrapNotification(text, out, error);
}

TrapAlert MapTrapNotification(const TrapNotification& n) {
  TrapAlert alert;
  alert.warnings = n.warnings;
  if (!n.hostName.empty() && n.hostName != "<UNKNOWN>") {
    alert.computer = n.hostName;
  } else {
    // "UDP: [192.0.2.7]:49152->[192.0.2.1]:162": the sender is the first address.
    size_t open = n.transport.find('[');
    size_t close = n.transport.find(']', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos) {
      alert.computer = n.transport.substr(open + 1, close - open - 1);
    }
  }
  for (const auto& binding : n.bindings) {
    // The community is the trap's credential (a v1 or v2c trap carries it in
    // clear): it goes to no mail, ticket system or log.
    const bool withheld = Is(binding.first, kTrapCommunity);
    alert.parameters.push_back(binding.first + " = " + (withheld ? kWithheld : binding.second));
    if (alert.productOid || !Is(binding.first, kTrapOid)) continue;
    std::string value = binding.second;
    if (value.compare(0, 5, "OID: ") == 0) value = Trim(value.substr(5));
    std::string oid = NormaliseOid(value);
    if (oid.empty()) continue;
    if (!IsNumericOid(oid)) {
      // A name from a MIB: no number to take; snmptrapd -On gives numeric OIDs.
      alert.productOid = value;
      alert.trapNumber = 0;
      continue;
    }
    size_t dot = oid.rfind('.');
    std::string last = dot == std::string::npos ? oid : oid.substr(dot + 1);
    std::string rest = dot == std::string::npos ? std::string() : oid.substr(0, dot);
    // An SNMPv1 trap arrives as enterprise.0.specific.
    if (rest.size() > 2 && rest.compare(rest.size() - 2, 2, ".0") == 0) rest.erase(rest.size() - 2);
    uint64_t number = 0;
    if (mailkit::ParseUnsigned(last, 65535, &number)) {
      alert.trapNumber = static_cast<uint16_t>(number);
    } else {
      alert.trapNumber = 0;
      alert.warnings.push_back("the trap number " + last + " does not fit the alert (0-65535); sent as 0");
    }
    alert.productOid = rest.empty() ? oid : rest;
  }
  return alert;
}

}  // namespace alertmail_send
