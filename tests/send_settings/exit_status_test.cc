// The exit status of a delivery made without a queue, from its outcome.
#include <gtest/gtest.h>

#include "exit_status.h"
#include "mailkit/queue_support.h"

namespace {

using mailkit::DeliveryOutcome;
using mailkit::SmtpStep;
using queuetest::Accepted;
using queuetest::NoConnection;
using queuetest::Refused;

// A reply in the 500s gives 1, a failure that trying again would not cure; other failures give 75,
// so the caller may retry. That includes code 0, where the text is a local reason such as a
// timeout and not a server's reply, and 354, which is no 5xx.
TEST(ExitStatus, OfADeliveryWithoutAQueue) {
  struct Case {
    DeliveryOutcome outcome;
    int exitStatus;
    // Labels a failing case through SCOPED_TRACE; the expectation compares the status alone.
    const char* described;
  } cases[] = {
      {Accepted(), 0, "accepted: 250 2.0.0 Ok: queued"},
      {NoConnection("timed out"), 75, "cannot connect: timed out"},
      {Refused(SmtpStep::kGreeting, 421, "421 busy"), 75,
       "the server answered \"421 busy\" to the connection"},
      {Refused(SmtpStep::kRcptTo, 450, "450 mailbox busy"), 75,
       "the server answered \"450 mailbox busy\" to RCPT TO"},
      {Refused(SmtpStep::kRcptTo, 550, "550 no such user"), 1,
       "the server answered \"550 no such user\" to RCPT TO"},
      {Refused(SmtpStep::kMessage, 554, "554 rejected"), 1,
       "the server answered \"554 rejected\" to end of data"},
      {Refused(SmtpStep::kAuth, 535, "535 bad credentials"), 1,
       "the server answered \"535 bad credentials\" to AUTH"},
      {Refused(SmtpStep::kHello, 504, "504 need fully-qualified hostname"), 1,
       "the server answered \"504 need fully-qualified hostname\" to EHLO"},
      {Refused(SmtpStep::kData, 354, "354 go ahead"), 75,
       "the server answered \"354 go ahead\" to DATA"},
      {Refused(SmtpStep::kMessage, 0, "timed out"), 75,
       "end of data: timed out"},
      {Refused(SmtpStep::kTls, 0, "certificate verify failed"), 75,
       "STARTTLS: certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.described);
    EXPECT_EQ(alertmail_send::ExitStatusWithoutQueue(c.outcome), c.exitStatus);
  }
  // Scripts see the numbers, not the constants' names, so the values themselves are pinned. 75 is
  // EX_TEMPFAIL of sysexits.h, which mail programs take as a request to try later.
  EXPECT_EQ(alertmail_send::kExitTempFail, 75);
  EXPECT_EQ(alertmail_send::kExitUsage, 2);
}

}  // namespace
