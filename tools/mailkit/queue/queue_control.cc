// The control file of a queued message: its text form and back.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mailkit/queue/queue.h"
#include "mailkit/base/text.h"

namespace mailkit {

namespace {

constexpr const char* kVersionLine = "alertmail-queue 1";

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
  uint64_t n = 0;
  if (key == "port") {
    if (!ParseUnsigned(value, 65535, &n) || n == 0) return false;
    m->route.port = static_cast<uint16_t>(n);
  } else if (key == "attempts") {
    if (!ParseUnsigned(value, 1000000, &n)) return false;
    m->attempts = static_cast<int>(n);
  } else if (key == "held") {
    if (!ParseUnsigned(value, 1, &n)) return false;
    m->held = n == 1;
  } else if (key == "size") {
    if (!ParseUnsigned(value, UINT64_MAX, &n)) return false;
    m->size = n;
  } else {
    int64_t* time = key == "created"        ? &m->created
                    : key == "next-try"     ? &m->nextTry
                    : key == "last-attempt" ? &m->lastAttempt
                                            : nullptr;
    if (time == nullptr) return true;
    if (!ParseUnsigned(value, INT64_MAX, &n)) return false;
    *time = static_cast<int64_t>(n);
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
  text += "end\n";
  return text;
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
