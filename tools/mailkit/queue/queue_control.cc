// The control file of a queued message: its text form and back.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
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

bool UnescapeValue(const std::string& text, std::string* value) {
  value->clear();
  for (size_t i = 0; i < text.size(); ++i) {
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

// The text field of the control file named `key`, or null.
std::string* TextField(QueuedMessage* m, const std::string& key) {
  const struct {
    const char* key;
    std::string* field;
  } fields[] = {{"sender", &m->envelope.sender}, {"message-id", &m->messageId}, {"subject", &m->subject},
                {"server", &m->route.server},    {"tls", &m->route.tls},       {"helo", &m->route.helo},
                {"user", &m->route.user},        {"last-error", &m->lastError}};
  for (const auto& f : fields) {
    if (key == f.key) return f.field;
  }
  return nullptr;
}

// A number field of the control file: its key, its least and greatest
// value, and where it goes.
struct NumberField {
  const char* key;
  uint64_t least, most;
  void (*set)(QueuedMessage* m, uint64_t n);
};

const NumberField kNumberFields[] = {
    {"port", 1, 65535, [](QueuedMessage* m, uint64_t n) { m->route.port = static_cast<uint16_t>(n); }},
    {"attempts", 0, 1000000, [](QueuedMessage* m, uint64_t n) { m->attempts = static_cast<int>(n); }},
    {"held", 0, 1, [](QueuedMessage* m, uint64_t n) { m->held = n == 1; }},
    {"size", 0, UINT64_MAX, [](QueuedMessage* m, uint64_t n) { m->size = n; }},
    {"revision", 0, UINT64_MAX, [](QueuedMessage* m, uint64_t n) { m->revision = n; }},
    {"created", 0, INT64_MAX, [](QueuedMessage* m, uint64_t n) { m->created = static_cast<int64_t>(n); }},
    {"next-try", 0, INT64_MAX, [](QueuedMessage* m, uint64_t n) { m->nextTry = static_cast<int64_t>(n); }},
    {"last-attempt", 0, INT64_MAX, [](QueuedMessage* m, uint64_t n) { m->lastAttempt = static_cast<int64_t>(n); }},
};

// Sets the field `key` from its text: false when the value is bad for it.
// Keys of a newer version are skipped.
bool ApplyField(const std::string& key, const std::string& value, QueuedMessage* m) {
  if (key == "recipient") {
    if (value.empty()) return false;
    m->envelope.recipients.push_back(value);
    return true;
  }
  if (std::string* text = TextField(m, key)) {
    *text = value;
    return key != "server" || !value.empty();
  }
  for (const NumberField& field : kNumberFields) {
    if (key != field.key) continue;
    uint64_t n = 0;
    if (!ParseUnsigned(value, field.most, &n) || n < field.least) return false;
    field.set(m, n);
    return true;
  }
  return true;
}

bool Seen(const std::vector<std::string>& seen, const std::string& key) {
  for (const std::string& k : seen) {
    if (k == key) return true;
  }
  return false;
}

// One "key value" line of the control file into *parsed; `where` names the
// line for *error. Every key but "recipient" may come once (*seen).
bool ParseFieldLine(const std::string& line, const std::string& where, std::vector<std::string>* seen,
                    QueuedMessage* parsed, std::string* error) {
  const size_t space = line.find(' ');
  if (space == std::string::npos || space == 0) return Fail(error, where + ": no key and value");
  const std::string key = line.substr(0, space);
  std::string value;
  if (!UnescapeValue(line.substr(space + 1), &value)) return Fail(error, where + ": bad escape in " + key);
  if (key != "recipient") {
    if (Seen(*seen, key)) return Fail(error, where + ": " + key + " twice");
    seen->push_back(key);
  }
  return ApplyField(key, value, parsed) || Fail(error, where + ": bad " + key);
}

// What a whole control file must hold.
bool Complete(const std::vector<std::string>& seen, const QueuedMessage& parsed, std::string* error) {
  for (const char* key : {"created", "server", "port", "size", "attempts", "next-try"}) {
    if (!Seen(seen, key)) return Fail(error, std::string("no ") + key);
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
  std::vector<std::string> seen;
  size_t start = 0;
  int number = 0;
  bool ended = false;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ++number;
    const std::string where = "line " + std::to_string(number);
    if (end == std::string::npos) return Fail(error, where + ": cut short");
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (ended) return Fail(error, where + ": text after the end");
    if (number == 1) {
      if (line != kVersionLine) return Fail(error, "not a queue control file of this version");
    } else if (line == "end") {
      ended = true;
    } else if (!ParseFieldLine(line, where, &seen, &parsed, error)) {
      return false;
    }
  }
  if (!ended) return Fail(error, "cut short (no end line)");
  if (!Complete(seen, parsed, error)) return false;
  *message = parsed;
  return true;
}

}  // namespace mailkit
