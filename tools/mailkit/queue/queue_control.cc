// The control file of a queued message: its text form and back.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mailkit/queue/queue.h"
#include "mailkit/base/text.h"

namespace mailkit {

namespace {

constexpr const char* kVersionLine = "alertmail-queue 1";
constexpr const char* kEndLine = "end\n";
constexpr const char* kCheckKey = "check ";

// FNV-1a (64 bits) of `text`, in hex: enough to tell a torn write from a
// whole one.
std::string Checksum(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

std::string EscapeValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '%') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

bool UnescapeValue(std::string_view text, std::string* value) {
  value->clear();
  size_t plain = 0;  // most values hold no escape: taken whole
  while (plain < text.size() && text[plain] != '%' && static_cast<unsigned char>(text[plain]) >= 0x20 &&
         text[plain] != 0x7f) {
    ++plain;
  }
  value->assign(text.data(), plain);
  for (size_t i = plain; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;  // a writer never leaves these raw
    if (c != '%') {
      value->push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexDigitValue(text[i + 1]), low = HexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    value->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// The keys a control file may hold once, the text fields first (TextField's
// order), then the number fields (kNumberFields' order); the bit of each in
// a set of keys seen is its index.
constexpr std::string_view kOnceKeys[] = {"sender",   "message-id", "subject",  "server",  "tls",  "helo",
                                          "user",     "last-error", "port",     "attempts", "held", "size",
                                          "revision", "created",    "next-try", "last-attempt"};
constexpr int kTextFields = 8;
constexpr int kNoKey = -1;

int KeyIndex(std::string_view key) {
  for (int i = 0; i < static_cast<int>(std::size(kOnceKeys)); ++i) {
    if (key == kOnceKeys[i]) return i;
  }
  return kNoKey;
}

// The text field of the control file with the index `index` (< kTextFields).
std::string* TextField(QueuedMessage* m, int index) {
  std::string* const fields[kTextFields] = {&m->envelope.sender, &m->messageId, &m->subject,  &m->route.server,
                                            &m->route.tls,       &m->route.helo, &m->route.user, &m->lastError};
  return fields[index];
}

// A number field of the control file: its least and greatest value, and
// where it goes.
struct NumberField {
  uint64_t least, most;
  void (*set)(QueuedMessage* m, uint64_t n);
};

const NumberField kNumberFields[] = {
    {1, 65535, [](QueuedMessage* m, uint64_t n) { m->route.port = static_cast<uint16_t>(n); }},
    {0, 1000000, [](QueuedMessage* m, uint64_t n) { m->attempts = static_cast<int>(n); }},
    {0, 1, [](QueuedMessage* m, uint64_t n) { m->held = n == 1; }},
    {0, UINT64_MAX, [](QueuedMessage* m, uint64_t n) { m->size = n; }},
    {0, UINT64_MAX, [](QueuedMessage* m, uint64_t n) { m->revision = n; }},
    {0, INT64_MAX, [](QueuedMessage* m, uint64_t n) { m->created = static_cast<int64_t>(n); }},
    {0, INT64_MAX, [](QueuedMessage* m, uint64_t n) { m->nextTry = static_cast<int64_t>(n); }},
    {0, INT64_MAX, [](QueuedMessage* m, uint64_t n) { m->lastAttempt = static_cast<int64_t>(n); }},
};
static_assert(std::size(kNumberFields) + kTextFields == std::size(kOnceKeys), "a field for every key");

// The keys seen so far: those of this version as bits, those of a newer
// one (skipped, but as much once as any) by name.
struct SeenKeys {
  uint32_t known = 0;
  std::vector<std::string> newer;

  bool Has(int index) const { return (known >> index & 1u) != 0; }
  // false when `key` (its index `index`) was seen already; else marks it.
  bool Mark(int index, std::string_view key) {
    if (index != kNoKey) {
      if (Has(index)) return false;
      known |= 1u << index;
      return true;
    }
    for (const std::string& k : newer) {
      if (k == key) return false;
    }
    newer.emplace_back(key);
    return true;
  }
};

// Sets the field with the index `index` (kNoKey: a key of a newer version,
// skipped) from its text: false when the value is bad for it.
bool ApplyField(int index, const std::string& value, QueuedMessage* m) {
  if (index == kNoKey) return true;
  if (index < kTextFields) {
    *TextField(m, index) = value;
    return index != 3 || !value.empty();  // a server
  }
  const NumberField& field = kNumberFields[index - kTextFields];
  uint64_t n = 0;
  if (!ParseUnsigned(value, field.most, &n) || n < field.least) return false;
  field.set(m, n);
  return true;
}

// One "key value" line (the line number `number`) of the control file into
// *parsed (*value a buffer). Every key but "recipient" may come once (*seen).
bool ParseFieldLine(std::string_view line, int number, SeenKeys* seen, QueuedMessage* parsed, std::string* value,
                    std::string* error) {
  const auto where = [number] { return "line " + std::to_string(number); };
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return Fail(error, where() + ": no key and value");
  const std::string_view key = line.substr(0, space);
  if (!UnescapeValue(line.substr(space + 1), value)) {
    return Fail(error, where() + ": bad escape in " + std::string(key));
  }
  if (key == "recipient") {
    if (value->empty()) return Fail(error, where() + ": bad recipient");
    parsed->envelope.recipients.push_back(*value);
    return true;
  }
  const int index = KeyIndex(key);
  if (!seen->Mark(index, key)) return Fail(error, where() + ": " + std::string(key) + " twice");
  return ApplyField(index, *value, parsed) || Fail(error, where() + ": bad " + std::string(key));
}

// What a whole control file must hold.
bool Complete(const SeenKeys& seen, const QueuedMessage& parsed, std::string* error) {
  for (const char* key : {"created", "server", "port", "size", "attempts", "next-try"}) {
    if (!seen.Has(KeyIndex(key))) return Fail(error, std::string("no ") + key);
  }
  return !parsed.envelope.recipients.empty() || Fail(error, "no recipient");
}

}  // namespace

std::string FormatControl(const QueuedMessage& m) {
  std::string text = std::string(kVersionLine) + "\n";
  const auto line = [&text](const char* key, const std::string& value) {
    text += std::string(key) + " " + EscapeValue(value) + "\n";
  };
  line("created", std::to_string(m.created));
  line("sender", m.envelope.sender);
  for (const std::string& recipient : m.envelope.recipients) line("recipient", recipient);
  line("message-id", m.messageId);
  line("subject", m.subject);
  line("server", m.route.server);
  line("port", std::to_string(m.route.port));
  line("tls", m.route.tls);
  line("helo", m.route.helo);
  line("user", m.route.user);
  line("size", std::to_string(m.size));
  line("attempts", std::to_string(m.attempts));
  line("last-attempt", std::to_string(m.lastAttempt));
  line("last-error", m.lastError);
  line("next-try", std::to_string(m.nextTry));
  // Written only when set, so that a message never held has the control
  // file of before.
  if (m.held) line("held", "1");
  if (m.revision > 0) line("revision", std::to_string(m.revision));
  text += "end\n";
  return text;
}

std::string FormatState(const QueuedMessage& m) {
  std::string text = FormatControl(m);
  text.resize(text.size() - std::strlen(kEndLine));
  return text + kCheckKey + Checksum(text) + "\n" + kEndLine;
}

bool ParseState(const std::string& text, QueuedMessage* message, std::string* error) {
  const size_t check = text.find(std::string("\n") + kCheckKey);
  if (check == std::string::npos) return Fail(error, "no checksum");
  const size_t body = check + 1;
  const size_t lineEnd = text.find('\n', body);
  if (lineEnd == std::string::npos ||
      text.compare(body + std::strlen(kCheckKey), lineEnd - body - std::strlen(kCheckKey), Checksum(text.substr(0, body))) != 0) {
    return Fail(error, "its checksum does not hold");
  }
  if (text.compare(lineEnd + 1, std::strlen(kEndLine), kEndLine) != 0) return Fail(error, "no end after the checksum");
  return ParseControl(text.substr(0, body) + kEndLine, message, error);
}

bool ParseControl(const std::string& text, QueuedMessage* message, std::string* error) {
  QueuedMessage parsed;
  parsed.id = message->id;
  parsed.reason = message->reason;
  SeenKeys seen;
  std::string value;
  const std::string_view all(text);
  size_t start = 0;
  int number = 0;
  bool ended = false;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    ++number;
    if (end == std::string_view::npos) return Fail(error, "line " + std::to_string(number) + ": cut short");
    const std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (ended) return Fail(error, "line " + std::to_string(number) + ": text after the end");
    if (number == 1) {
      if (line != kVersionLine) return Fail(error, "not a queue control file of this version");
    } else if (line == "end") {
      ended = true;
    } else if (!ParseFieldLine(line, number, &seen, &parsed, &value, error)) {
      return false;
    }
  }
  if (!ended) return Fail(error, "cut short (no end line)");
  if (!Complete(seen, parsed, error)) return false;
  *message = std::move(parsed);
  return true;
}

}  // namespace mailkit
