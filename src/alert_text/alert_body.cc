// The mail's body text (contract in alert_text.h).
#include <cstdio>
#include <cstring>

#include "alert_text/alert_text.h"
#include "alert_text/alert_time.h"
#include "common/text.h"

namespace alertmail {
namespace {

// No character of the code pages the module runs under is longer than this.
constexpr size_t kLongestCharacter = 16;

void AppendDecimal(std::string* out, int value) {
  char digits[16];
  int n = std::snprintf(digits, sizeof digits, "%d", value);
  if (n > 0) out->append(digits, static_cast<size_t>(n));
}

// Appends "   (<index>) <entry>" cut to fit a working buffer of
// kParameterLineBuffer bytes with its terminating zero. The cut falls between
// two characters, so a double-byte character is never split and its lead byte
// never left without its trail byte. Only the part of the entry that can fit
// is read, so a huge entry costs no more than a short one.
void AppendParameterLine(std::string* out, int index, const char* entry) {
  char line[kParameterLineBuffer];
  int prefix = std::snprintf(line, sizeof line, "   (%d) ", index);
  if (prefix < 0) return;
  size_t used = static_cast<size_t>(prefix);
  const size_t limit = sizeof line - 1;
  // Look a little beyond the room left so that a character straddling the
  // limit is seen whole and left out, not taken for a short one.
  const char* end = entry + strnlen(entry, limit - used + kLongestCharacter);
  for (const char* p = entry; p < end;) {
    size_t n = CharLen(p, end);
    if (used + n > limit) break;
    std::memcpy(line + used, p, n);
    used += n;
    p += n;
  }
  out->append(line, used);
}

void AppendTrapEnding(std::string* out, const TrapRecord& trap) {
  out->append("TrapNumber: ");
  AppendDecimal(out, trap.trapNumber);
  out->append("\r\n");
  out->append("Parameters: ");
  const char* const* parameters = trap.parameters;
  const int count = parameters != nullptr ? trap.parameterCount : 0;
  for (int i = 0; i < count; ++i) {
    if (parameters[i] == nullptr) continue;
    AppendParameterLine(out, i, parameters[i]);
    out->append("\r\n");
  }
  out->append("\r\n");
}

}  // namespace

std::string BuildAlertBody(const AlertRecord& alert, const AlertFacts& facts) {
  const char* computerName = OrEmpty(alert.computerName);
  const char* userAccount = OrEmpty(alert.userAccount);
  const char* message = OrEmpty(alert.message);
  const TrapRecord* trap = alert.trap;

  std::string body;
  body.reserve(512 + std::strlen(computerName) + std::strlen(userAccount) +
               facts.hostDns.size() + facts.productName.size() + facts.productOid.size() +
               (alert.hasMessage != 0 ? std::strlen(message) : 0));

  body.append("Date: ");
  body.append(AlertTimeText(alert.time, AlertTimeForm::kDateAndTime));
  body.append("\r\n");

  body.append("Host: ");
  body.append(!facts.hostDns.empty() ? facts.hostDns.c_str() : computerName);
  if (!facts.hostIp.empty()) {
    body.append(" (");
    body.append(facts.hostIp);
    body.append(")");
  }
  body.append("\r\n");

  body.append("Computer name: ");
  body.append(computerName);
  body.append("\r\n");

  body.append("User account: ");
  body.append(userAccount);
  body.append("\r\n");

  body.append("Product: ");
  body.append(facts.productName);
  body.append(" (OID: ");
  body.append(facts.productOid);
  body.append(")\r\n");

  body.append("Severity: ");
  body.append(facts.severityText);
  body.append(" (");
  AppendDecimal(&body, facts.severityCode);
  body.append(")\r\n");

  if (alert.hasMessage != 0) {
    body.append("Message: ");
    body.append(message);
    body.append("\r\n\r\n");
  } else if (trap != nullptr) {
    AppendTrapEnding(&body, *trap);
  } else {
    body.append("<Alert body is empty>\r\n");
  }
  return body;
}

}  // namespace alertmail
