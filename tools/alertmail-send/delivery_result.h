// What became of an alert mailed now (through the relay, directly, or to the
// capture sink): the result line, the exit status and the log's lines, from
// the library's status and, where the program saw them, the conversations.
//
// Through the relay the server's own replies decide, not the library's
// status, which may say otherwise: a message the server accepted is
// delivered even when the library gave its attempt up before the reply came,
// and a message whose reply came after the library was answered is what that
// reply says (mailkit/smtpd/relay.h). Recipients the server refused while it
// took the others are named, and any of them makes the run a failure.
#ifndef ALERTMAIL_TOOLS_SEND_DELIVERY_RESULT_H
#define ALERTMAIL_TOOLS_SEND_DELIVERY_RESULT_H

#include <cstdint>
#include <string>
#include <vector>

#include "mailkit/log/log.h"
#include "mailkit/smtpd/conversation.h"

namespace alertmail_send {

// How the library reached the server.
enum class Path {
  kRelay,    // through the relay: each conversation is one of the library's attempts, in order
  kDirect,   // by itself: no conversation tells why it failed
  kCapture,  // to the program's own sink
};

struct DeliveryFacts {
  uint32_t status = 0;  // the library's
  Path path = Path::kRelay;
  std::vector<mailkit::RelayedConversation> conversations;
  std::string server;                   // as the failure line names it
  std::vector<std::string> recipients;  // as the library was given them
};

// One line of the log for part of the recipients (or all of them).
struct LoggedOutcome {
  std::string event;  // "delivered" or "not delivered"
  std::vector<std::string> recipients;
  std::string reason;  // "" for a delivery
};

struct DeliveryResult {
  int exitStatus = 0;
  std::string line;    // the result line
  std::string reason;  // why it did not reach every recipient; "" when it did
  std::vector<LoggedOutcome> logged;
};

DeliveryResult JudgeDelivery(const DeliveryFacts& facts);

// The log's lines for the result, each with the Message-ID the
// conversations saw go by; the last one with the run's exit status when it
// failed.
void LogDelivery(const DeliveryResult& result, const DeliveryFacts& facts, mailkit::Log* log);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_DELIVERY_RESULT_H
