// What a delivery to the real server came to, and what the program makes of
// it: temporary or permanent, and the exit status the caller sees. Both the
// synchronous path and the queue's flush decide with these functions, so that
// a reply means the same in both.
//
// Also the interface through which the flush delivers (Deliverer and
// DeliverySession): the upstream client implements it; tests put a recorder
// in its place.
#ifndef ALERTMAIL_TOOLS_MAILKIT_DELIVERY_H
#define ALERTMAIL_TOOLS_MAILKIT_DELIVERY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mailkit {

// ---- exit statuses ------------------------------------------------------------

// The program's exit statuses, as callers know them from sendmail and msmtp.
inline constexpr int kExitDeliveredOrQueued = 0;
inline constexpr int kExitFailed = 1;      // a permanent refusal, or any other failure
inline constexpr int kExitUsage = 2;       // invalid arguments
inline constexpr int kExitTempFail = 75;   // EX_TEMPFAIL: try again later (no queue was given)

// ---- outcomes -----------------------------------------------------------------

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
};

enum class FailureKind { kTemporary, kPermanent };

// A reply code (or 0, no reply at all) as temporary or permanent: 5xx is
// permanent; 4xx, no reply, and anything a server should not have answered
// (1xx, 3xx, a broken reply) are temporary, since trying again costs less
// than losing an alert. Meaningless for 2xx.
FailureKind ClassifyReplyCode(int replyCode);
// The same for an outcome that was not accepted.
FailureKind ClassifyOutcome(const DeliveryOutcome& outcome);
// Whether a queued message is given up for this outcome: a permanent refusal
// of the message itself (a 5xx from MAIL FROM on). A 5xx while the
// connection is set up (greeting, EHLO, STARTTLS, AUTH: a wrong password, a
// server that refuses this client) is a fault of the settings, not of the
// message: queued messages wait for it to be mended, up to their lifetime.
bool GivesUpQueuedMessage(const DeliveryOutcome& outcome);
// The exit status for a delivery made without a queue: 0 accepted, 75 a
// temporary failure, 1 a permanent one. (With a queue, queued is 0.)
int ExitStatusWithoutQueue(const DeliveryOutcome& outcome);
// One line for logs and result lines: "the server answered \"550 5.1.1 No
// such user\" to RCPT TO", "cannot connect: connection refused", and for a
// failure without a reply its step and what went wrong ("STARTTLS: the
// server's certificate is not trusted ..."). Not escaped.
std::string DescribeOutcome(const DeliveryOutcome& outcome);

// ---- the delivery interface ---------------------------------------------------

// Where a message goes: everything the queue keeps of the upstream settings.
// Never a secret: the password or token comes from the configuration or the
// options when the message is delivered.
struct Route {
  std::string server;   // host name or address
  uint16_t port = 25;   // host byte order
  std::string tls;      // the TLS mode as the options spell it ("auto", "starttls", "implicit", "none")
  std::string helo;     // the name given in EHLO; empty: the program's default
  std::string user;     // the AUTH user; empty: no authentication
};
bool operator==(const Route& a, const Route& b);
inline bool operator!=(const Route& a, const Route& b) { return !(a == b); }
// "host:port" (an IPv6 address in brackets), for logs and failure texts.
std::string HostAndPort(const std::string& host, uint16_t port);
// The route's server that way.
std::string RouteServer(const Route& route);

struct Envelope {
  std::string sender;                   // MAIL FROM, without angle brackets; may be empty (<>)
  std::vector<std::string> recipients;  // RCPT TO, in order; at least one
};

// One open connection to the server, set up (greeting, EHLO, TLS, AUTH done),
// that delivers messages one after another. Closing it (the destructor) ends
// the conversation politely (QUIT) within a bounded time.
class DeliverySession {
 public:
  virtual ~DeliverySession() = default;
  // One transaction: MAIL FROM, RCPT TO for each recipient, DATA, the message
  // and its final dot. `message` holds the mail exactly as the sink received
  // it (CR LF line ends, not dot-stuffed); the session dot-stuffs it. Every
  // wait is bounded; the outcome says how it ended.
  virtual DeliveryOutcome Send(const Envelope& envelope, const std::string& message) = 0;
};

class Deliverer {
 public:
  virtual ~Deliverer() = default;
  // Opens a connection for `route` and sets it up. Null and *failure (not
  // accepted, its step and reason) when that fails. Called from several of
  // the flush's threads at once.
  virtual std::unique_ptr<DeliverySession> Open(const Route& route, DeliveryOutcome* failure) = 0;
};

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_DELIVERY_H
