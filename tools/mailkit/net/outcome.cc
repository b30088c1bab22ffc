/*
 * Sorts the end of a delivery into temporary or permanent and puts it into words. The verdict
 * rests on the reply code alone, while the wording also uses the step and the detail.
 * DescribeOutcome asks in a fixed order: accepted, then a reply from the server, then a failure
 * without one.
 */
#include "mailkit/net/outcome.h"

namespace mailkit {

bool IsTransactionStep(SmtpStep step) {
  // No default case, so that a compiler can warn when a new step is not sorted here.
  switch (step) {
    case SmtpStep::kMailFrom:
    case SmtpStep::kRcptTo:
    case SmtpStep::kData:
    case SmtpStep::kMessage:
      return true;
    case SmtpStep::kConnect:
    case SmtpStep::kGreeting:
    case SmtpStep::kHello:
    case SmtpStep::kTls:
    case SmtpStep::kAuth:
      break;
  }
  return false;
}

const char* StepName(SmtpStep step) {
  switch (step) {
    case SmtpStep::kConnect: return "connect";
    case SmtpStep::kGreeting: return "greeting";
    case SmtpStep::kHello: return "EHLO";
    case SmtpStep::kTls: return "STARTTLS";
    case SmtpStep::kAuth: return "AUTH";
    case SmtpStep::kMailFrom: return "MAIL FROM";
    case SmtpStep::kRcptTo: return "RCPT TO";
    case SmtpStep::kData: return "DATA";
    case SmtpStep::kMessage: return "end of data";
  }
  return "?";
}

FailureKind ClassifyReplyCode(int replyCode) {
  // 550 is permanent; 421, 354 and 0 are temporary.
  return replyCode >= 500 && replyCode <= 599 ? FailureKind::kPermanent : FailureKind::kTemporary;
}

FailureKind ClassifyOutcome(const DeliveryOutcome& outcome) { return ClassifyReplyCode(outcome.replyCode); }

std::string DescribeOutcome(const DeliveryOutcome& outcome) {
  if (outcome.accepted) return "accepted: " + outcome.detail;
  if (outcome.replyCode != 0) {
    // The greeting answers no command, so the connection itself is named instead.
    return std::string("the server answered \"") + outcome.detail + "\" to " +
           (outcome.step == SmtpStep::kGreeting ? "the connection" : StepName(outcome.step));
  }
  if (outcome.step == SmtpStep::kConnect) return "cannot connect: " + outcome.detail;
  return std::string(StepName(outcome.step)) + ": " + outcome.detail;
}

}  // namespace mailkit
