// The interface through which the queue's flush delivers (Deliverer and
// DeliverySession): the upstream client implements it
// (mailkit/queue/upstream_delivery.h); tests put a recorder in its place.
#ifndef ALERTMAIL_TOOLS_MAILKIT_QUEUE_DELIVERER_H
#define ALERTMAIL_TOOLS_MAILKIT_QUEUE_DELIVERER_H

#include <memory>
#include <string>

#include "mailkit/net/outcome.h"
#include "mailkit/net/route.h"

namespace mailkit {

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

#endif  // ALERTMAIL_TOOLS_MAILKIT_QUEUE_DELIVERER_H
