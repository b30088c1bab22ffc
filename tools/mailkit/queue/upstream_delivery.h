// The queue's way to the real server: a Deliverer (mailkit/queue/deliverer.h) on
// the upstream client (mailkit/net/upstream.h). Each session is one connection,
// opened for a message's route and used for one message after another.
//
// A route keeps the server, port, TLS mode, HELO name and user; the rest of
// the settings (a further CA, verification, the AUTH mechanism, the time
// limits, a transcript, the default HELO name) and the secret are the
// program's at delivery. The time limits are the client's deadline policy:
// besides each command's, a limit for each message (messageTimeoutMs) and
// for each connection (sessionTimeoutMs) bound how long a slow server holds
// a flush worker; a delivery one of them ends is a time-out (temporary, the
// message waits) on a connection that is not used again. They are made once per deliverer, at the first
// Open (so that a flush with nothing to send reads no secret and loads no
// trust store), and the TLS context they hold or make (tlsContext,
// tlsContextLater; else one made when a route needs TLS) is shared by every
// connection.
//
// The secret belongs to the user it was given for: a route naming another
// user gets none (its messages wait, saying so), never someone else's.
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

// Makes the settings every route shares: false and *error in the user's
// words when they cannot be made (a secret that cannot be read, a CA file
// OpenSSL refuses). base->user is the login base->secret is for (empty:
// none); base->secret must stay valid while the deliverer lives. An empty
// heloName is DefaultHeloName().
using BaseSettingsMaker = std::function<bool(UpstreamSettings* base, std::string* error)>;

class UpstreamDeliverer : public Deliverer {
 public:
  explicit UpstreamDeliverer(BaseSettingsMaker makeBase);
  ~UpstreamDeliverer() override;
  UpstreamDeliverer(const UpstreamDeliverer&) = delete;
  UpstreamDeliverer& operator=(const UpstreamDeliverer&) = delete;

  std::unique_ptr<DeliverySession> Open(const Route& route, DeliveryOutcome* failure) override;

  // The settings Open uses for `route`: the base with the route's server,
  // port, TLS mode, user, and its HELO name unless empty. false and
  // *failure (nothing sent) when the route cannot be used: the base cannot
  // be made, an unknown TLS mode, no secret for its user, no TLS context.
  bool SettingsFor(const Route& route, UpstreamSettings* settings, DeliveryOutcome* failure);

 private:
  bool Base(UpstreamSettings* base, std::string* error);

  BaseSettingsMaker makeBase_;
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
