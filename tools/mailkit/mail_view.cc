/*
 * Turns a raw mail into text for a terminal. RenderMail splits off the headers and prints them,
 * then RenderEntity walks the body: a multipart is cut up by SplitParts, and each part goes
 * through SplitHeaders and back into RenderEntity one level deeper, so nested parts come out in
 * their order. A leaf is decoded if it is base64 and shown as text or as one attachment line. What
 * is taken from the mail passes through Printable before it is appended.
 */
#include "mailkit/mail_view.h"

#include "mailkit/text.h"

namespace mailkit {

namespace {

constexpr int kMaxDepth = 4;  // nested multiparts shown

using Headers = std::vector<std::pair<std::string, std::string>>;

// Splits a header block from the body at the first empty line. Folded lines
// are joined to the header they continue.
void SplitHeaders(const std::string& raw, Headers* headers, std::string* body) {
  size_t position = 0;
  while (position < raw.size()) {
    size_t end = raw.find('\n', position);
    size_t next = end == std::string::npos ? raw.size() : end + 1;
    std::string line = raw.substr(position, next - position);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    position = next;
    if (line.empty()) break;
    // A folded line with no header before it has nothing to join, so it falls through and is kept
    // as a header of its own.
    if ((line[0] == ' ' || line[0] == '\t') && !headers->empty()) {
      headers->back().second += " " + Trim(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      // A line without a colon is kept as a name with an empty value, so that it still shows.
      headers->emplace_back(line, std::string());
    } else {
      headers->emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
  }
  *body = position < raw.size() ? raw.substr(position) : std::string();
}

std::string HeaderValue(const Headers& headers, const std::string& name) {
  for (const auto& header : headers) {
    // Only the header's side is lowered, so `name` must be given in lower case. The first of
    // several equal headers wins.
    if (Lower(header.first) == name) return header.second;
  }
  return std::string();
}

// A parameter of a structured header value: name="value" or name=value.
std::string Parameter(const std::string& value, const std::string& name) {
  std::string lower = Lower(value);
  size_t position = 0;
  while ((position = lower.find(name + "=", position)) != std::string::npos) {
    // The match must begin a parameter: looking for "name" in filename="a.txt" finds a hit at
    // offset 4, after an "e", which is passed over.
    bool starts = position == 0 || lower[position - 1] == ';' || lower[position - 1] == ' ' ||
                  lower[position - 1] == '\t';
    position += name.size() + 1;
    if (!starts) continue;
    if (position < value.size() && value[position] == '"') {
      size_t close = value.find('"', position + 1);
      // A value whose closing quote is missing runs to the end of the header.
      if (close == std::string::npos) close = value.size();
      return value.substr(position + 1, close - position - 1);
    }
    size_t end = value.find_first_of("; \t", position);
    return value.substr(position, end == std::string::npos ? std::string::npos : end - position);
  }
  return std::string();
}

// The parts of a multipart body: the text between "--boundary" lines up to
// "--boundary--". The line break before a delimiter belongs to the delimiter.
std::vector<std::string> SplitParts(const std::string& body, const std::string& boundary) {
  std::vector<std::string> parts;
  const std::string delimiter = "--" + boundary;
  size_t position = 0;
  // -1 until the first delimiter is seen, so text before it is never taken for a part.
  long partStart = -1;
  while (position <= body.size()) {
    size_t end = body.find('\n', position);
    size_t next = end == std::string::npos ? body.size() : end + 1;
    std::string line = body.substr(position, next - position);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.compare(0, delimiter.size(), delimiter) == 0) {
      std::string rest = Trim(line.substr(delimiter.size()));
      // Anything else after the delimiter means a longer boundary that merely starts the same:
      // with boundary "b", the line "--b1" stays part of the content.
      if (rest.empty() || rest == "--") {
        if (partStart >= 0) {
          size_t stop = position;
          if (stop > 0 && body[stop - 1] == '\n') --stop;
          if (stop > 0 && body[stop - 1] == '\r') --stop;
          size_t start = static_cast<size_t>(partStart);
          // Two delimiters in a row share one line break, which puts stop before start: in
          // "--b\n--b--" start is 4 and stop is 3. The test keeps the subtraction from wrapping
          // and yields an empty part.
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

void RenderEntity(const Headers& headers, const std::string& body, int depth, std::string* out) {
  std::string type = HeaderValue(headers, "content-type");
  std::string lowerType = Lower(type);
  // Depths 0 to 3 are opened. A multipart nested deeper, or one without a boundary, falls through
  // and is listed as a single attachment, which also bounds the recursion.
  if (lowerType.compare(0, 10, "multipart/") == 0 && depth < kMaxDepth) {
    std::string boundary = Parameter(type, "boundary");
    if (!boundary.empty()) {
      for (const std::string& part : SplitParts(body, boundary)) {
        Headers partHeaders;
        std::string partBody;
        SplitHeaders(part, &partHeaders, &partBody);
        RenderEntity(partHeaders, partBody, depth + 1, out);
      }
      return;
    }
  }
  std::string encoding = Lower(HeaderValue(headers, "content-transfer-encoding"));
  std::string content = body;
  bool damaged = false;
  // Damaged base64 still leaves the decodable bytes in content, so they are shown with a note
  // rather than dropped.
  if (encoding == "base64") damaged = !DecodeBase64(body, &content);
  std::string name = Parameter(HeaderValue(headers, "content-disposition"), "filename");
  if (name.empty()) name = Parameter(type, "name");
  bool text = lowerType.empty() || lowerType.compare(0, 5, "text/") == 0;
  std::string note = damaged ? ", base64 damaged" : "";
  // A text part that carries a file name is listed as an attachment, not printed.
  if (text && name.empty()) {
    *out += "[text part, " + std::to_string(content.size()) + " bytes" + note + "]\n";
    std::string shown = Printable(content, true);
    *out += shown;
    if (!shown.empty() && shown.back() != '\n') *out += "\n";
  } else {
    *out += "[attachment \"" + Printable(name.empty() ? std::string("(no name)") : name, false) +
            "\", " + Printable(type.empty() ? std::string("no type") : type, false) + ", " +
            std::to_string(content.size()) + " bytes" + note + "]\n";
  }
}

}  // namespace

// Collects six bits per symbol and writes a byte whenever eight are there. For "QUI=" the digits
// are 16, 20 and 8: after "U" 12 bits are held, 1044 >> 4 gives 65 ("A") and 4 bits stay; "I"
// makes 10, giving "B" and 2 bits over, which are discarded. Old high bits overflow out of `value`
// harmlessly, having been written already.
bool DecodeBase64(const std::string& text, std::string* out) {
  out->clear();
  unsigned value = 0;
  int bits = 0;
  bool ok = true;
  bool ended = false;
  int symbols = 0;
  for (unsigned char c : text) {
    int digit;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    else if (c >= '0' && c <= '9') digit = c - '0' + 52;
    else if (c == '+') digit = 62;
    else if (c == '/') digit = 63;
    else if (c == '=') { ended = true; ++symbols; continue; }
    else if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    else { ok = false; continue; }
    if (ended) ok = false;  // data after the padding
    ++symbols;
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((value >> bits) & 0xffu));
    }
  }
  // Padding counts as symbols, so "QUI" without its "=" yields "AB" but returns false.
  return ok && symbols % 4 == 0;
}

std::string RenderMail(const std::string& raw) {
  Headers headers;
  std::string body;
  SplitHeaders(raw, &headers, &body);
  std::string out;
  for (const auto& header : headers) {
    out += Printable(header.first, false) + ": " + Printable(header.second, false) + "\n";
  }
  out += "\n";
  RenderEntity(headers, body, 0, &out);
  return out;
}

}  // namespace mailkit
