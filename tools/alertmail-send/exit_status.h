// alertmail-send's exit statuses, and the one a delivery made without a
// queue ends with.
#ifndef ALERTMAIL_TOOLS_ALERTMAIL_SEND_EXIT_STATUS_H
#define ALERTMAIL_TOOLS_ALERTMAIL_SEND_EXIT_STATUS_H

#include "mailkit/net/outcome.h"

namespace alertmail_send {

// The program's exit statuses, as callers know them from sendmail and msmtp.
inline constexpr int kExitDeliveredOrQueued = 0;
inline constexpr int kExitFailed = 1;      // a permanent refusal, or any other failure
inline constexpr int kExitUsage = 2;       // invalid arguments
inline constexpr int kExitTempFail = 75;   // EX_TEMPFAIL: try again later (no queue was given)

// The exit status for a delivery made without a queue: 0 accepted, 75 a
// temporary failure, 1 a permanent one. (With a queue, queued is 0.)
int ExitStatusWithoutQueue(const mailkit::DeliveryOutcome& outcome);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_ALERTMAIL_SEND_EXIT_STATUS_H
