/*
 * Maps one delivery outcome to an exit status; a failure not classed as permanent counts as
 * temporary.
 */
#include "exit_status.h"

namespace alertmail_send {

int ExitStatusWithoutQueue(const mailkit::DeliveryOutcome& outcome) {
  if (outcome.accepted) return kExitDeliveredOrQueued;
  return mailkit::ClassifyOutcome(outcome) == mailkit::FailureKind::kPermanent ? kExitFailed : kExitTempFail;
}

}  // namespace alertmail_send
