#include "mailkit/view/mail_view.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <utility>
#include <vector>

#include "mailkit/base/text.h"
#include "mailkit/view/base64.h"

namespace mailkit {

namespace {

constexpr int kMaxDepth = 4;                   // nested multiparts shown
constexpr size_t kMaxCharsetName = 40;         // as long as a registered charset name gets
constexpr size_t kMaxEncodedWord = 4096;       // longer than any encoder writes (75 is the rule)
constexpr int kMaxParameterSections = 100;     // RFC 2231 continuations read

using Headers = std::vector<std::pair<std::string, std::string>>;
using Parameters = std::vector<std::pair<std::string, std::string>>;  // lower-case name, value

// Reads the header block, up to the first empty line, into *headers; folded
// lines are joined to the header they continue. Returns where the body
// begins (raw.size() when there is none).
size_t ReadHeaderBlock(const std::string& raw, Headers* headers) {
  size_t position = 0;
  while (position < raw.size()) {
    size_t end = raw.find('\n', position);
    size_t next = end == std::string::npos ? raw.size() : end + 1;
    std::string line = raw.substr(position, next - position);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    position = next;
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !headers->empty()) {
      headers->back().second += " " + Trim(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      headers->emplace_back(line, std::string());
    } else {
      headers->emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
  }
  return position;
}

// Splits a header block from the body at the first empty line.
void SplitHeaders(const std::string& raw, Headers* headers, std::string* body) {
  const size_t position = ReadHeaderBlock(raw, headers);
  *body = position < raw.size() ? raw.substr(position) : std::string();
}

std::string HeaderValue(const Headers& headers, const std::string& name) {
  for (const auto& header : headers) {
    if (Lower(header.first) == name) return header.second;
  }
  return std::string();
}

// ---- character sets ------------------------------------------------------

// A name iconv may be asked for: what a registered charset name holds
// (letters, digits and a few marks), never a path or an option.
bool IsCharsetName(const std::string& name) {
  if (name.empty() || name.size() > kMaxCharsetName) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != ':' && c != '+') return false;
  }
  return true;
}

// Converts text from `charset` into the code set `target` (the terminal's
// unless said otherwise). Bytes that are no character of `charset` come out
// as U+FFFD (or "?" in a code set without it), characters `target` lacks as
// their transliteration or "?". false, and *out empty, when iconv does not
// know the charset.
bool ToTerminal(const std::string& text, const std::string& charset, std::string* out,
                const std::string& target = TerminalCodeSet()) {
  out->clear();
  if (!IsCharsetName(charset)) return false;
  iconv_t converter = iconv_open((target + "//TRANSLIT").c_str(), charset.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  const std::string replacement = Lower(target) == "utf-8" ? "\xef\xbf\xbd" : "?";
  std::string input = text;
  char* in = input.empty() ? nullptr : &input[0];
  size_t inLeft = input.size();
  char buffer[4096];
  // With the input used up, one more call writes what a stateful encoding
  // still owes (the shift back to its initial state). Every round takes
  // input or gives output, or ends the loop.
  bool inputDone = inLeft == 0;
  for (;;) {
    char* outAt = buffer;
    size_t outLeft = sizeof buffer;
    size_t result = inputDone ? iconv(converter, nullptr, nullptr, &outAt, &outLeft)
                              : iconv(converter, &in, &inLeft, &outAt, &outLeft);
    int failure = errno;
    out->append(buffer, static_cast<size_t>(outAt - buffer));
    if (result != static_cast<size_t>(-1)) {
      if (inputDone) break;
      inputDone = true;
    } else if (failure == E2BIG && outAt != buffer) {
      continue;
    } else if (!inputDone && (failure == EILSEQ || failure == EINVAL) && inLeft > 0) {
      *out += replacement;  // one byte passed over
      ++in;
      inputDone = --inLeft == 0;
    } else {
      break;
    }
  }
  iconv_close(converter);
  return true;
}

// Whether bytes in `charset` need no conversion for the terminal (or `target`).
bool SameAsTerminal(const std::string& charset, const std::string& target = TerminalCodeSet()) {
  std::string name = Lower(charset);
  std::string terminal = Lower(target);
  return name == terminal || (terminal == "utf-8" && (name == "utf8" || name == "us-ascii" || name == "ascii"));
}

// The text in the terminal's code set; unchanged when it needs no conversion
// or iconv does not know the charset (false then).
bool Converted(const std::string& text, const std::string& charset, std::string* out,
               const std::string& target = TerminalCodeSet()) {
  if (charset.empty() || SameAsTerminal(charset, target)) {
    *out = text;
    return true;
  }
  if (ToTerminal(text, charset, out, target)) return true;
  *out = text;
  return false;
}

// ---- transfer encodings --------------------------------------------------


// Quoted-printable, as a body (soft line breaks) or as the Q encoding of an
// encoded-word ("_" a blank).
std::string DecodeQuotedPrintable(const std::string& text, bool encodedWord) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_' && encodedWord) {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else if (c == '=' && !encodedWord && (text.compare(i + 1, 2, "\r\n") == 0 || text.compare(i + 1, 1, "\n") == 0)) {
      i += text[i + 1] == '\r' ? 2 : 1;  // a soft line break
    } else {
      out += c;
    }
  }
  return out;
}

// ---- header values: RFC 2047 encoded-words --------------------------------

struct EncodedWord {
  std::string charset;  // without an RFC 2231 language
  std::string bytes;    // decoded
  size_t end = 0;       // just past the "?="
};

// An encoded-word "=?charset?B|Q?text?=" at value[at].
bool EncodedWordAt(const std::string& value, size_t at, EncodedWord* word) {
  if (value.compare(at, 2, "=?") != 0) return false;
  size_t charsetEnd = value.find('?', at + 2);
  if (charsetEnd == std::string::npos || charsetEnd + 3 > value.size() || value[charsetEnd + 2] != '?') return false;
  char encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(value[charsetEnd + 1])));
  if (encoding != 'B' && encoding != 'Q') return false;
  size_t textStart = charsetEnd + 3;
  size_t textEnd = textStart;
  while (textEnd < value.size() && textEnd - at < kMaxEncodedWord && value[textEnd] != '?' &&
         value[textEnd] != ' ' && value[textEnd] != '\t') {
    ++textEnd;
  }
  if (value.compare(textEnd, 2, "?=") != 0) return false;
  std::string charset = value.substr(at + 2, charsetEnd - at - 2);
  charset = charset.substr(0, charset.find('*'));
  if (!IsCharsetName(charset)) return false;
  std::string text = value.substr(textStart, textEnd - textStart);
  word->charset = charset;
  if (encoding == 'B') {
    DecodeBase64(text, &word->bytes);
  } else {
    word->bytes = DecodeQuotedPrintable(text, true);
  }
  word->end = textEnd + 2;
  return true;
}

// A header value with its encoded-words decoded into the terminal's code
// set (or `target`). The blanks between two encoded-words go; adjacent words
// of one charset are converted together, so a character split over two
// survives.
std::string DecodeHeaderValue(const std::string& value, const std::string& target = TerminalCodeSet()) {
  std::string out;
  std::string runCharset, runBytes, runRaw;
  auto flush = [&] {
    std::string converted;
    if (!runRaw.empty()) out += Converted(runBytes, runCharset, &converted, target) ? converted : runRaw;
    runCharset.clear(), runBytes.clear(), runRaw.clear();
  };
  for (size_t i = 0; i < value.size();) {
    EncodedWord word;
    if (!EncodedWordAt(value, i, &word)) {
      flush();
      out += value[i++];
      continue;
    }
    if (!runRaw.empty() && Lower(word.charset) != Lower(runCharset)) flush();
    runCharset = word.charset;
    runBytes += word.bytes;
    runRaw += (runRaw.empty() ? "" : " ") + value.substr(i, word.end - i);
    i = word.end;
    size_t next = value.find_first_not_of(" \t", i);
    EncodedWord following;
    if (next != std::string::npos && next != i && EncodedWordAt(value, next, &following)) i = next;
  }
  flush();
  return out;
}

// ---- structured values: parameters ----------------------------------------

// The parameters of a structured value such as
//   text/plain; charset="utf-8"; name*0*=utf-8''%E2%82%AC; name*1="s.txt"
// in order, names lower-cased, quoted values unquoted.
Parameters SplitParameters(const std::string& value) {
  Parameters parameters;
  size_t i = value.find(';');
  while (i != std::string::npos && i < value.size()) {
    ++i;
    size_t nameEnd = value.find_first_of("=;", i);
    if (nameEnd == std::string::npos || value[nameEnd] == ';') {
      i = nameEnd;
      continue;
    }
    std::string name = Lower(Trim(value.substr(i, nameEnd - i)));
    std::string text;
    i = value.find_first_not_of(" \t", nameEnd + 1);
    if (i != std::string::npos && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text += value[i];
      }
      i = value.find(';', i);
    } else if (i != std::string::npos) {
      size_t end = value.find(';', i);
      text = Trim(value.substr(i, end == std::string::npos ? std::string::npos : end - i));
      i = end;
    }
    parameters.emplace_back(name, text);
  }
  return parameters;
}

const std::string* Find(const Parameters& parameters, const std::string& name) {
  for (const auto& parameter : parameters) {
    if (parameter.first == name) return &parameter.second;
  }
  return nullptr;
}

std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A parameter's value in the terminal's code set: RFC 2231 (name*=, or the
// sections name*0, name*1*, ...; "charset'language'" before the first
// extended one), else the plain one with its encoded-words decoded. "" when
// absent.
std::string ParameterValue(const Parameters& parameters, const std::string& name) {
  std::string charset, bytes;
  bool extended = false;
  for (int section = -1; section < kMaxParameterSections; ++section) {
    std::string base = section < 0 ? name : name + "*" + std::to_string(section);
    const std::string* plain = section < 0 ? nullptr : Find(parameters, base);
    const std::string* encoded = Find(parameters, base + "*");
    if (plain == nullptr && encoded == nullptr) {
      if (section < 0) continue;
      break;
    }
    if (encoded != nullptr) {
      std::string text = *encoded;
      if (!extended) {
        size_t quote = text.find('\'');
        size_t second = quote == std::string::npos ? std::string::npos : text.find('\'', quote + 1);
        if (second != std::string::npos) {
          charset = text.substr(0, quote);
          text = text.substr(second + 1);
        }
        extended = true;
      }
      bytes += PercentDecoded(text);
    } else {
      bytes += *plain;
    }
    if (section < 0) break;  // name*= stands alone
  }
  if (!bytes.empty() || extended) {
    std::string converted;
    Converted(bytes, charset, &converted);
    return converted;
  }
  const std::string* plain = Find(parameters, name);
  return plain == nullptr ? std::string() : DecodeHeaderValue(*plain);
}

// ---- the body ---------------------------------------------------------------

// The parts of a multipart body: the text between "--boundary" lines up to
// "--boundary--". The line break before a delimiter belongs to the delimiter.
std::vector<std::string> SplitParts(const std::string& body, const std::string& boundary) {
  std::vector<std::string> parts;
  const std::string delimiter = "--" + boundary;
  size_t position = 0;
  long partStart = -1;
  while (position <= body.size()) {
    size_t end = body.find('\n', position);
    size_t next = end == std::string::npos ? body.size() : end + 1;
    if (body.compare(position, delimiter.size(), delimiter) == 0) {
      std::string rest = Trim(body.substr(position + delimiter.size(), next - position - delimiter.size()));
      if (rest.empty() || rest == "--") {
        if (partStart >= 0) {
          size_t stop = position;
          if (stop > 0 && body[stop - 1] == '\n') --stop;
          if (stop > 0 && body[stop - 1] == '\r') --stop;
          size_t start = static_cast<size_t>(partStart);
          parts.push_back(stop > start ? body.substr(start, stop - start) : std::string());
        }
        if (rest == "--") return parts;
        partStart = static_cast<long>(next);
      }
    }
    if (next >= body.size()) break;
    position = next;
  }
  // No closing delimiter: the last part runs to the end.
  if (partStart >= 0 && static_cast<size_t>(partStart) <= body.size()) {
    parts.push_back(body.substr(static_cast<size_t>(partStart)));
  }
  return parts;
}

void RenderEntity(const Headers& headers, const std::string& body, int depth, std::string* out);

// The parts of a multipart entity, each rendered; false (nothing rendered)
// when it has no usable boundary.
bool RenderParts(const Parameters& typeParameters, const std::string& body, int depth, std::string* out) {
  const std::string* boundary = Find(typeParameters, "boundary");
  if (boundary == nullptr || boundary->empty()) return false;
  for (const std::string& part : SplitParts(body, *boundary)) {
    Headers partHeaders;
    std::string partBody;
    SplitHeaders(part, &partHeaders, &partBody);
    RenderEntity(partHeaders, partBody, depth + 1, out);
  }
  return true;
}

// The body with its transfer encoding undone; *damaged when base64 did not
// decode cleanly.
std::string DecodedContent(const Headers& headers, const std::string& body, bool* damaged) {
  const std::string encoding = Lower(HeaderValue(headers, "content-transfer-encoding"));
  std::string content = body;
  *damaged = false;
  if (encoding == "base64") {
    *damaged = !DecodeBase64(body, &content);
  } else if (encoding == "quoted-printable") {
    content = DecodeQuotedPrintable(body, false);
  }
  return content;
}

// A text part: a line saying what it is, then its text in the terminal's
// code set.
void RenderText(const Parameters& typeParameters, const std::string& content, std::string note, std::string* out) {
  const std::string* charset = Find(typeParameters, "charset");
  std::string shown;
  if (charset != nullptr && !charset->empty()) {
    note += ", " + *charset;
    if (!Converted(content, *charset, &shown)) note += " (unknown charset, shown as it is)";
  } else {
    shown = content;
  }
  *out += Printable("[text part, " + std::to_string(content.size()) + " bytes" + note + "]") + "\n";
  shown = Printable(shown, true);
  *out += shown;
  if (!shown.empty() && shown.back() != '\n') *out += "\n";
}

void RenderEntity(const Headers& headers, const std::string& body, int depth, std::string* out) {
  std::string type = HeaderValue(headers, "content-type");
  std::string lowerType = Lower(Trim(type.substr(0, type.find(';'))));
  Parameters typeParameters = SplitParameters(type);
  if (lowerType.compare(0, 10, "multipart/") == 0 && depth < kMaxDepth &&
      RenderParts(typeParameters, body, depth, out)) {
    return;
  }
  bool damaged = false;
  const std::string content = DecodedContent(headers, body, &damaged);
  std::string name = ParameterValue(SplitParameters(HeaderValue(headers, "content-disposition")), "filename");
  if (name.empty()) name = ParameterValue(typeParameters, "name");
  bool text = lowerType.empty() || lowerType.compare(0, 5, "text/") == 0;
  std::string note = damaged ? ", base64 damaged" : "";
  if (text && name.empty()) {
    RenderText(typeParameters, content, note, out);
  } else {
    *out += Printable("[attachment \"" + (name.empty() ? std::string("(no name)") : name) + "\", " +
                      (type.empty() ? std::string("no type") : type) + ", " + std::to_string(content.size()) +
                      " bytes" + note + "]") +
            "\n";
  }
}

}  // namespace

std::string MailHeaderValue(const std::string& raw, const std::string& name) {
  Headers headers;
  ReadHeaderBlock(raw, &headers);
  return HeaderValue(headers, Lower(name));
}

std::string DecodeEncodedWords(const std::string& value, const std::string& codeSet) {
  return DecodeHeaderValue(value, codeSet);
}

std::string RenderMail(const std::string& raw) {
  Headers headers;
  std::string body;
  SplitHeaders(raw, &headers, &body);
  std::string out;
  for (const auto& header : headers) {
    out += Printable(header.first + ": " + DecodeHeaderValue(header.second)) + "\n";
  }
  out += "\n";
  RenderEntity(headers, body, 0, &out);
  return out;
}

}  // namespace mailkit
