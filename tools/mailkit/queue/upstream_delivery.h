// The queue's way to the real server: a Deliverer (mailkit/queue/deliverer.h) on
// the upstream client (mailkit/net/upstream.h). Each session is one connection,
// opened for a message's route and used for one message after another.
//
// A route keeps the server, port, TLS mode, HELO name and user; the rest of
// the settings (a further CA, verification, the AUTH mechanism, the time
// limits, a transcript, the default HELO name) and the secret are the
// program's at delivery. They are made once per deliverer, at the first
// Open (so that a flush with nothing to send reads no secret and loads no
// trust store), and the TLS context they hold or make (tlsContext,
// tlsContextLater; else one made when a route needs TLS) is shared by every
// connection.
//
// The time limits are the client's deadline policy: besides each
// command's, a limit for each message (messageTimeoutMs) and for each
// connection (sessionTimeoutMs) bound how long a slow server holds a flush
// worker; a delivery one of them ends is a time-out (temporary, the message
// waits) on a connection that is not used again. Where the base leaves them
// unset, the queue's own apply: a message within 10 minutes, the reply to
// its end awaited as long (RFC 5321 asks a client to wait 10 minutes for
// it: a server that answers late has most likely taken the message, and
// giving up sooner would send it again at the next flush), a
// connection within 20 minutes, and no message begun on a connection older
// than 5 minutes (a new one is opened for it), so that a healthy connection
// never meets the connection's limit.
//
// The secret belongs to the user, server and port it was given for (the
// base's user, host and port): a route naming that user towards another
// server or port gets none, nor does one naming another user (its messages
// wait, saying so), and a base without a host gives its secret to no route.
//
// Threading: Open may be called from several threads at once (the flush's
// workers); each session belongs to one thread at a time.
#ifndef ALERTMAIL_TOOLS_MAILKIT_UPSTREAM_DELIVERY_H
#define ALERTMAIL_TOOLS_MAILKIT_UPSTREAM_DELIVERY_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mailkit/queue/deliverer.h"
#include "mailkit/net/upstream.h"

namespace mailkit {

inline constexpr int kQueueMessageTimeoutMs = 10 * 60 * 1000;
inline constexpr int kQueueConnectionTimeoutMs = 20 * 60 * 1000;
inline constexpr int kQueueConnectionReuseMs = 5 * 60 * 1000;

// Makes the settings every route shares: false and *error in the user's
// words when they cannot be made (a secret that cannot be read, a CA file
// OpenSSL refuses). base->user, base->host and base->port are the login
// and the server base->secret is for (an empty user: none; an empty host:
// no server, so no route gets it); base->secret must stay valid while the
// deliverer lives. An empty heloName is DefaultHeloName(); message,
// message reply and session limits of 0 are the queue's (above).
using BaseSettingsMaker = std::function<bool(UpstreamSettings* base, std::string* error)>;

class UpstreamDeliverer : public Deliverer {
 public:
  // `reuseMs`: no message is begun on a connection older than this.
  explicit UpstreamDeliverer(BaseSettingsMaker makeBase, int reuseMs = kQueueConnectionReuseMs);
  ~UpstreamDeliverer() override;
  UpstreamDeliverer(const UpstreamDeliverer&) = delete;
  UpstreamDeliverer& operator=(const UpstreamDeliverer&) = delete;

  std::unique_ptr<DeliverySession> Open(const Route& route, DeliveryOutcome* failure) override;

  // The settings Open uses for `route`: the base with the route's server,
  // port, TLS mode, user, and its HELO name unless empty. false and
  // *failure (nothing sent) when the route cannot be used: the base cannot
  // be made, an unknown TLS mode, no secret for its user at its server, no
  // TLS context.
  bool SettingsFor(const Route& route, UpstreamSettings* settings, DeliveryOutcome* failure);

 private:
  bool Base(UpstreamSettings* base, std::string* error);

  BaseSettingsMaker makeBase_;
  int reuseMs_;
  std::mutex mutex_;  // guards what is made once, below
  bool made_ = false;
  bool madeOk_ = false;
  UpstreamSettings base_;
  std::string baseError_;
  TlsError contextError_;
};

// What a failure of the upstream client comes to for the queue and the exit
// status: its step; the reply's code and text when the server refused,
// else no reply and the failure in words.
DeliveryOutcome OutcomeOfFailure(const UpstreamFailure& failure);

// The outcome of one UpstreamClient::Deliver: `delivered` its result,
// `refused` the recipients it refused while others were accepted, `accepted`
// the reply to the message's end. When the server took no recipient, the
// outcome is the reply of one refused for now if there is one, else the
// first refusal (so that nothing is given up while some recipient may still
// take it).
DeliveryOutcome OutcomeOfDelivery(const UpstreamClient& client, bool delivered,
                                  const std::vector<RefusedRecipient>& refused, const Reply& accepted);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_UPSTREAM_DELIVERY_H
