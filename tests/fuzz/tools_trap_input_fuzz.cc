// The trap daemon's notification, two ways.
//
// Any text (input not starting with byte 1): parsing ends, and every host
// line, OID and value it gives is one line without control bytes (tab
// aside), so no binding is cut at a NUL or breaks the mail's lines.
//
// Values as the daemon writes them (input starting with byte 1: the rest,
// split at zero bytes, are string values): each is quoted with its quotes
// and backslashes escaped and its line breaks raw. The reader must give back
// exactly one binding per value, in order, each value shown as the reference
// below has it; whatever a value holds, no line of it becomes a binding.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "inputs/trap_input.h"

namespace {

void CheckOneLine(const std::string& text) {
  for (unsigned char c : text) FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7f));
}

// The daemon's quoting of a string value.
std::string DaemonQuoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The reader's form of that value: the daemon's escapes kept, line breaks
// as \n (CR LF one break, a lone CR \r), control bytes as \xHH.
std::string ReferenceShown(const std::string& quoted) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(quoted[i]);
    if (c == '\r' && i + 1 < quoted.size() && quoted[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t' || (c >= 0x20 && c != 0x7f)) {
      out += static_cast<char>(c);
    } else {
      out += std::string("\\x") + kDigits[c >> 4] + kDigits[c & 15];
    }
  }
  return out;
}

// Text the reader may read as hex pairs (and then show decoded).
bool MayBeHex(const std::string& value) {
  return value.find_first_not_of("0123456789abcdefABCDEF \t\r\n") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  alertmail_send::TrapNotification notification;
  std::string error;
  if (size > 0 && data[0] == 1) {
    input.Byte();
    std::vector<std::string> values;
    std::string text = "host\nUDP: [192.0.2.9]:1->[192.0.2.1]:162\n";
    while (!input.empty() && values.size() < 64) {
      values.push_back(input.Text());
      text += ".1.3.6.1.4.1.99." + std::to_string(values.size()) + " " + DaemonQuoted(values.back()) + "\n";
    }
    FUZZ_CHECK(alertmail_send::ParseTrapNotification(text, &notification, &error));
    FUZZ_CHECK(notification.bindings.size() == values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      FUZZ_CHECK(notification.bindings[i].first == ".1.3.6.1.4.1.99." + std::to_string(i + 1));
      if (!MayBeHex(values[i])) FUZZ_CHECK(notification.bindings[i].second == ReferenceShown(DaemonQuoted(values[i])));
    }
    FUZZ_CHECK(notification.warnings.empty());
    return 0;
  }
  if (!alertmail_send::ParseTrapNotification(input.Rest(), &notification, &error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  CheckOneLine(notification.hostName);
  CheckOneLine(notification.transport);
  FUZZ_CHECK(notification.bindings.size() <= alertmail_send::kMaxTrapBindings);
  for (const auto& binding : notification.bindings) {
    FUZZ_CHECK(!binding.first.empty());
    CheckOneLine(binding.first);
    CheckOneLine(binding.second);
  }
  alertmail_send::TrapAlert alert = alertmail_send::MapTrapNotification(notification);
  FUZZ_CHECK(alert.parameters.size() == notification.bindings.size());
  for (const std::string& parameter : alert.parameters) CheckOneLine(parameter);
  return 0;
}
