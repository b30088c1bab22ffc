// The values the delivery driver derives from one alert for the text
// builders: product, severity, the local host's identity and the attachment.
#ifndef ALERTMAIL_ALERT_TEXT_ALERT_FACTS_H
#define ALERTMAIL_ALERT_TEXT_ALERT_FACTS_H

#include <cstdint>
#include <optional>
#include <string>

namespace alertmail {

struct AlertFacts {
  std::string productName;
  std::string productOid;
  // The trap record's severity code (1 without a trap record) and the text
  // the driver maps it to. The body prints the code itself, so an unknown
  // code shows as "informational (7)"; the subject's article goes by it too.
  uint16_t severityCode = 1;
  std::string severityText;
  std::string hostDns;  // may be empty
  std::string hostIp;   // may be empty
  std::optional<std::string> attachmentPath;  // absent: no attachment
};

}  // namespace alertmail

#endif  // ALERTMAIL_ALERT_TEXT_ALERT_FACTS_H
