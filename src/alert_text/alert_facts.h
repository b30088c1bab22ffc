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
  uint16_t severityCode = 1;
  std::string severityText;
  std::string hostDns;  // may be empty
  std::string hostIp;   // may be empty
  std::optional<std::string> attachmentPath;  // absent: no attachment
};

}  // namespace alertmail

#endif  // ALERTMAIL_ALERT_TEXT_ALERT_FACTS_H
