// What one delivery to the real server came to: the step it ended in, the
// reply that decided, and whether that is temporary or permanent. The
// upstream client reports these; the queue's flush and the program's exit
// status both decide with ClassifyReplyCode, so that a reply means the same
// everywhere.
#ifndef ALERTMAIL_TOOLS_MAILKIT_NET_OUTCOME_H
#define ALERTMAIL_TOOLS_MAILKIT_NET_OUTCOME_H

#include <string>
#include <vector>

namespace mailkit {

// The step of the conversation a delivery ended in.
enum class SmtpStep {
  kConnect,   // reaching the server: name, connection, time-out
  kGreeting,  // the server's first reply
  kHello,     // EHLO (or HELO)
  kTls,       // STARTTLS and the handshake, or the handshake of implicit TLS
  kAuth,      // AUTH
  kMailFrom,
  kRcptTo,
  kData,      // the DATA command
  kMessage,   // the message and its final dot
};

// Whether a step belongs to the transaction of one message (MAIL FROM and
// after) rather than to setting up the connection.
bool IsTransactionStep(SmtpStep step);
// "connect", "greeting", "EHLO", "STARTTLS", "AUTH", "MAIL FROM", "RCPT TO",
// "DATA", "end of data".
const char* StepName(SmtpStep step);

// What one delivery attempt of one message came to.
struct DeliveryOutcome {
  bool accepted = false;    // the server took the message (2xx after the final dot)
  SmtpStep step = SmtpStep::kConnect;  // where it failed; kMessage when accepted
  int replyCode = 0;        // the reply that decided; 0: no reply (no connection,
                            // time-out, connection lost, TLS failure)
  std::string detail;       // one line in the user's words: the server's reply
                            // ("550 5.1.1 No such user") or what went wrong
                            // ("connection refused"); from outside: escape it to show it
  // Only when the server accepted some recipients and refused others (the
  // message was then sent to those it accepted): the recipients it refused
  // permanently (5xx to RCPT TO) and those it refused temporarily (4xx).
  // When it accepted none, the outcome is the RCPT TO reply of a recipient
  // refused temporarily if there is one (so that nothing is given up too
  // early), else the first permanent refusal, and both lists are empty.
  std::vector<std::string> refusedRecipients;
  std::vector<std::string> deferredRecipients;
  // false when the connection cannot carry another message (closed, timed
  // out, a 421): the flush opens a new one for the next.
  bool connectionUsable = true;
  // The server did not answer in time (a command's limit, or one over the
  // message or the connection as a whole).
  bool timedOut = false;
};

enum class FailureKind { kTemporary, kPermanent };

// A reply code (or 0, no reply at all) as temporary or permanent: 5xx is
// permanent; 4xx, no reply, and anything a server should not have answered
// (1xx, 3xx, a broken reply) are temporary, since trying again costs less
// than losing an alert. Meaningless for 2xx.
FailureKind ClassifyReplyCode(int replyCode);
// The same for an outcome that was not accepted.
FailureKind ClassifyOutcome(const DeliveryOutcome& outcome);
// One line for logs and result lines: "the server answered \"550 5.1.1 No
// such user\" to RCPT TO", "cannot connect: connection refused", and for a
// failure without a reply its step and what went wrong ("STARTTLS: the
// server's certificate is not trusted ..."). Not escaped.
std::string DescribeOutcome(const DeliveryOutcome& outcome);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_NET_OUTCOME_H
