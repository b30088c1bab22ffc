/*
 * Converts an alert's moment through the platform and formats the resulting local time with one of
 * three fixed patterns, adding the UTC offset to the forms that show a clock time.
 */
#include "alert_text/alert_time.h"

#include <ctime>

#include "alert_text/alert_text.h"
#include "common/text.h"
#include "platform/env.h"

namespace alertmail {

std::string AlertTimeText(int32_t moment, AlertTimeForm form) {
  std::tm local{};
  int minutesEast = 0;
  if (!CurrentEnv()->LocalTime(static_cast<std::time_t>(moment), &local, &minutesEast)) {
    return std::string();
  }
  char text[kTimeTextBuffer];
  size_t length = 0;
  // The patterns stay literals so that the compiler checks them.
  switch (form) {
    case AlertTimeForm::kDateAndTime:
      length = std::strftime(text, sizeof text, "%Y-%m-%d  %H:%M:%S", &local);
      break;
    case AlertTimeForm::kDate:
      length = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
      break;
    case AlertTimeForm::kTime:
      length = std::strftime(text, sizeof text, "%H:%M:%S", &local);
      break;
  }
  // Built from the length strftime returned: on 0 the buffer's content is unspecified, and this
  // way none of it is read.
  std::string result(text, length);
  if (form != AlertTimeForm::kDate) result += ZoneOffsetText(minutesEast);
  return result;
}

}  // namespace alertmail
