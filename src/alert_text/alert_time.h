// Local-time texts of an alert's moment, shared by the body and the subject.
#ifndef ALERTMAIL_ALERT_TEXT_ALERT_TIME_H
#define ALERTMAIL_ALERT_TEXT_ALERT_TIME_H

#include <cstdint>
#include <string>

namespace alertmail {

enum class AlertTimeForm {
  kDateAndTime,  // "%Y-%m-%d  %H:%M:%S" and the offset in force
  kDate,         // "%Y-%m-%d"
  kTime,         // "%H:%M:%S" and the offset in force
};

// The moment (seconds since 1970-01-01 00:00 UTC) in local time, in `form`.
// Empty text, without an offset, when the platform cannot convert it.
std::string AlertTimeText(int32_t moment, AlertTimeForm form);

}  // namespace alertmail

#endif  // ALERTMAIL_ALERT_TEXT_ALERT_TIME_H
