// The queue's way to the real server: a Deliverer (mailkit/delivery.h) on
// the upstream client (mailkit/upstream.h). Each session is one connection,
// opened for a message's route and used for one message after another.
//
// A route keeps the server, port, TLS mode, HELO name and user; the rest of
// the settings (a further CA, verification, the AUTH mechanism, the time
// limits, a transcript) is the program's at delivery, given once as `base`.
// The secret is asked for only when a route names a user, at most once per
// deliverer; the TLS context (the trust store loaded) is made once and
// shared by every connection.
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

#include "mailkit/delivery.h"
#include "mailkit/upstream.h"

namespace mailkit {

// Gives the secret for a route's user: a pointer that stays valid while the
// deliverer lives, or null and *error in the user's words ("the password
// command failed (exit status 1)").
using SecretReader = std::function<const std::string*(std::string* error)>;

class UpstreamDeliverer : public Deliverer {
 public:
  // `base`: everything but host, port, tls, heloName, user and secret, which
  // come from the route and `readSecret` (null: no secret to be had). A
  // route without a HELO name greets with DefaultHeloName().
  UpstreamDeliverer(UpstreamSettings base, SecretReader readSecret);
  ~UpstreamDeliverer() override;
  UpstreamDeliverer(const UpstreamDeliverer&) = delete;
  UpstreamDeliverer& operator=(const UpstreamDeliverer&) = delete;

  std::unique_ptr<DeliverySession> Open(const Route& route, DeliveryOutcome* failure) override;

  // The settings Open uses for `route`, or false and *failure (a route that
  // cannot be used: an unknown TLS mode, no secret for its user, a CA file
  // OpenSSL refuses).
  bool SettingsFor(const Route& route, UpstreamSettings* settings, DeliveryOutcome* failure);

 private:
  const std::string* Secret(std::string* error);
  std::shared_ptr<TlsContext> Context(TlsError* error);
  const std::string& DefaultHelo();

  UpstreamSettings base_;
  SecretReader readSecret_;
  std::mutex mutex_;  // guards the three things made once, below
  bool secretAsked_ = false;
  const std::string* secret_ = nullptr;
  std::string secretError_;
  std::shared_ptr<TlsContext> context_;
  TlsError contextError_;
  std::string defaultHelo_;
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
