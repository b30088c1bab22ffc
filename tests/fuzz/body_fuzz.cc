// BuildAlertBody over records built from the fuzzer's bytes: null or present
// trap records, texts and parameter arrays, any parameter count (also with a
// null array), null entries, entries of any length, in the single-byte and a
// double-byte code page. The body must be the documented layout exactly, with
// every parameter line cut to the line buffer at a whole character.
#include <string>
#include <vector>

#include "alert_text/alert_text.h"
#include "alert_text/alert_time.h"
#include "fuzz/fuzz_support.h"

namespace {

// "   (<index>) <entry>" cut to the line buffer, between two characters.
std::string ParameterLine(int index, const std::string& entry) {
  std::string line = "   (" + std::to_string(index) + ") ";
  const size_t limit = alertmail::kParameterLineBuffer - 1;
  for (size_t at = 0; at < entry.size();) {
    const size_t n = fuzz::CharacterLength(entry.data() + at, entry.size() - at);
    if (line.size() + n > limit) break;
    line.append(entry, at, n);
    at += n;
  }
  return line;
}

std::string Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t flags = input.Byte();
  fuzz::UseCodePage(flags & 1);
  const uint16_t count = input.U16();
  const std::string computer = input.Text();
  const std::string user = input.Text();
  const std::string message = input.Text();
  alertmail::AlertFacts facts;
  facts.productName = input.Text();
  facts.productOid = input.Text();
  facts.hostDns = input.Text();
  facts.hostIp = input.Text();
  facts.severityCode = input.U16();
  facts.severityText = input.Text();

  // The host's array holds `count` entries; past the fuzzer's bytes they are
  // null, so a huge count costs no input.
  std::vector<std::string> entries;
  std::vector<const char*> parameters;
  const bool haveArray = (flags & 4) != 0;
  if (haveArray) {
    entries.reserve(count);
    parameters.assign(count, nullptr);
    for (uint16_t i = 0; i < count && !input.empty(); ++i) {
      if (input.Byte() & 1) continue;
      entries.push_back(input.Text());
      parameters[i] = entries.back().c_str();
    }
  }
  const TrapRecord trap{0, nullptr, nullptr, static_cast<uint16_t>(count ^ 0x5a5a), 0, 0, nullptr,
                        count, haveArray ? parameters.data() : nullptr};
  const AlertRecord alert{(flags & 2) ? &trap : nullptr,
                          7,
                          static_cast<int32_t>(int64_t{count} * 86400),
                          (flags & 16) ? nullptr : computer.c_str(),
                          (flags & 32) ? nullptr : user.c_str(),
                          (flags & 64) ? nullptr : message.c_str(),
                          static_cast<uint16_t>((flags & 8) ? count | 1 : 0)};
  const std::string body = alertmail::BuildAlertBody(alert, facts);

  std::string expected = "Date: " + alertmail::AlertTimeText(alert.time, alertmail::AlertTimeForm::kDateAndTime) +
                         "\r\nHost: " + (facts.hostDns.empty() ? Text(alert.computerName) : facts.hostDns);
  if (!facts.hostIp.empty()) expected += " (" + facts.hostIp + ")";
  expected += "\r\nComputer name: " + Text(alert.computerName) + "\r\nUser account: " +
              Text(alert.userAccount) + "\r\nProduct: " + facts.productName + " (OID: " +
              facts.productOid + ")\r\nSeverity: " + facts.severityText + " (" +
              std::to_string(facts.severityCode) + ")\r\n";
  if (alert.hasMessage != 0) {
    expected += "Message: " + Text(alert.message) + "\r\n\r\n";
  } else if (alert.trap != nullptr) {
    expected += "TrapNumber: " + std::to_string(trap.trapNumber) + "\r\nParameters: ";
    for (int i = 0; haveArray && i < count; ++i) {
      if (parameters[static_cast<size_t>(i)] != nullptr) {
        expected += ParameterLine(i, parameters[static_cast<size_t>(i)]) + "\r\n";
      }
    }
    expected += "\r\n";
  } else {
    expected += "<Alert body is empty>\r\n";
  }
  FUZZ_CHECK(body == expected);
  return 0;
}
