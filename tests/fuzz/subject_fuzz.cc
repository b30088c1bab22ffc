// BuildAlertSubject over any template and any record and facts, in the
// single-byte and a double-byte code page. Properties:
// - the subject is never longer than the size bound (or the template, when
//   that is longer) plus one copy of each of the ten values;
// - a template without "%" comes back unchanged;
// - in the single-byte code page, when no value holds a "%" or a capital
//   letter and the template is short enough for every token to be replaced
//   within the passes, no token is left, in any case of letters, and each
//   replacement took away the two "%" of its token.
#include <algorithm>
#include <cctype>
#include <string>

#include "alert_text/alert_text.h"
#include "alert_text/alert_time.h"
#include "fuzz/fuzz_support.h"

namespace {

const char* const kTokens[] = {"%severity%",     "%host_dns%",    "%host_ip%",     "%user%",
                               "%product_name%", "%product_oid%", "%description%", "%date%",
                               "%time%",         "%alert_number%"};

const char* OrNull(const std::string& text, bool present) { return present ? text.c_str() : nullptr; }

size_t Count(const std::string& text, char c) { return static_cast<size_t>(std::count(text.begin(), text.end(), c)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t flags = input.Byte();
  const bool doubleByte = (flags & 1) != 0;
  // Without the double-byte locale the single-byte one is in force.
  const bool singleByte = !fuzz::UseCodePage(doubleByte) || !doubleByte;
  const uint32_t alertNumber = input.U32();
  const int32_t moment = static_cast<int32_t>(input.U32());
  const std::string subjectTemplate = input.Text();
  const std::string message = input.Text();
  const std::string user = input.Text();
  const std::string computer = input.Text();

  alertmail::AlertFacts facts;
  facts.productName = input.Text();
  facts.productOid = input.Text();
  facts.hostDns = input.Text();
  facts.hostIp = input.Text();
  facts.severityCode = static_cast<uint16_t>(flags >> 4);
  facts.severityText = input.Text();

  const AlertRecord alert{nullptr,
                          alertNumber,
                          moment,
                          OrNull(computer, flags & 2),
                          OrNull(user, flags & 4),
                          OrNull(message, flags & 8),
                          static_cast<uint16_t>(flags & 16)};
  const std::string subject = alertmail::BuildAlertSubject(alert, facts, subjectTemplate.c_str());

  if (subjectTemplate.empty()) {
    const std::string number = std::to_string(alertNumber) + ": ";
    FUZZ_CHECK(subject.compare(0, number.size(), number) == 0);
    return 0;
  }
  const std::string values[] = {
      facts.severityText, facts.hostDns, facts.hostIp, alert.userAccount ? user : std::string(),
      facts.productName, facts.productOid, alert.message ? message : std::string(),
      alertmail::AlertTimeText(moment, alertmail::AlertTimeForm::kDate),
      alertmail::AlertTimeText(moment, alertmail::AlertTimeForm::kTime), std::to_string(alertNumber)};
  size_t valueBytes = 0;
  // Inserted values are searched as they are, not lower-cased: a token
  // formed with capitals of a value is not one.
  bool plainValues = true;
  for (const std::string& value : values) {
    valueBytes += value.size();
    for (char c : value) plainValues = plainValues && c != '%' && !(c >= 'A' && c <= 'Z');
  }
  FUZZ_CHECK(subject.size() <=
             std::max(alertmail::kSubjectMaxBytes - 1, subjectTemplate.size()) + valueBytes);
  if (subjectTemplate.find('%') == std::string::npos) FUZZ_CHECK(subject == subjectTemplate);

  // Every replacement takes two "%" away and none comes back, so a template
  // of fewer than 2 * kSubjectMaxPasses bytes needs fewer passes than there
  // are; the texts stay far below the size bound.
  if (singleByte && plainValues && subjectTemplate.size() < 2 * alertmail::kSubjectMaxPasses &&
      subjectTemplate.size() + 64 * valueBytes < alertmail::kSubjectMaxBytes) {
    std::string lower = subject;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* token : kTokens) FUZZ_CHECK(lower.find(token) == std::string::npos);
    FUZZ_CHECK(Count(subjectTemplate, '%') >= Count(subject, '%'));
    FUZZ_CHECK((Count(subjectTemplate, '%') - Count(subject, '%')) % 2 == 0);
  }
  return 0;
}
