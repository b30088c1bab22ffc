// SendExtentionAlert: the module's main operation. The delivery itself is
// not built yet; until it is, a valid alert is reported as not delivered.
#include <cstdarg>

#include "alertmail/extension.h"

extern "C" uint32_t SendExtentionAlert(const AlertRecord* alert, ...) {
  uint32_t status = EXT_STATUS_OK;
  if (alert == nullptr) status = EXT_STATUS_INVALID_ARGUMENT;
  if (ALERTMAIL_STATUS_SUCCEEDED(status)) {
    std::va_list args;
    va_start(args, alert);
    (void)va_arg(args, int32_t);  // port
    const char* server = va_arg(args, const char*);
    va_end(args);
    if (server == nullptr || server[0] == '\0') status = EXT_STATUS_INVALID_ARGUMENT;
  }
  if (!ALERTMAIL_STATUS_SUCCEEDED(status)) return status;
  return EXT_STATUS_SEND_FAILED;
}
