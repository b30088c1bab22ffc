/*
 * Turns a queued message's route into a live SMTP connection, and what the client reports back
 * into outcomes the queue can act on. Open builds the route's settings from a base made once and
 * shared under a mutex, connects, and hands the client to a session. The session's Send runs one
 * delivery and converts the result, also deciding whether the connection may carry another
 * message. Failures before any connection exists take the same outcome form, so a caller handles a
 * bad setting and a server's refusal alike.
 */
#include "mailkit/queue/upstream_delivery.h"

#include <utility>

#include "mailkit/base/text.h"

namespace mailkit {

namespace {

constexpr int kServiceClosing = 421;

// For failures found before a client exists: no reply code is set, and connectionUsable is false
// because there is no connection to reuse.
DeliveryOutcome SettingsFailure(SmtpStep step, const std::string& detail) {
  DeliveryOutcome outcome;
  outcome.step = step;
  outcome.detail = detail;
  outcome.connectionUsable = false;
  return outcome;
}

class UpstreamSession final : public DeliverySession {
 public:
  // The retirement time is fixed here and is not extended by later messages, however busy the
  // session is.
  UpstreamSession(std::unique_ptr<UpstreamClient> client, Deadline retired)
      : client_(std::move(client)), retired_(retired) {}
  ~UpstreamSession() override { client_->Quit(); }

  DeliveryOutcome Send(const Envelope& envelope, const std::string& message) override {
    std::vector<RefusedRecipient> refused;
    Reply accepted;
    const bool delivered = client_->Deliver(envelope.sender, envelope.recipients, message, &refused, &accepted);
    // Must follow Deliver directly, since it reads the client's failure and connection state as
    // that call left them.
    DeliveryOutcome outcome = OutcomeOfDelivery(*client_, delivered, refused, accepted);
    // An old connection carries no further message: a new one is opened
    // for it, long before the connection's own limit could end it.
    if (Clock::now() >= retired_) outcome.connectionUsable = false;
    return outcome;
  }

 private:
  std::unique_ptr<UpstreamClient> client_;
  Deadline retired_;
};

// Host names in any case, as DNS takes them.
bool SameHost(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

}  // namespace

// Leaves connectionUsable to the caller: OutcomeOfDelivery sets it from the client's state, and
// Open sets it to false.
DeliveryOutcome OutcomeOfFailure(const UpstreamFailure& failure) {
  DeliveryOutcome outcome;
  outcome.step = failure.step;
  outcome.timedOut = failure.kind == UpstreamFailure::kTimedOut;
  if (failure.kind == UpstreamFailure::kRefused) {
    outcome.replyCode = failure.replyCode;
    outcome.detail = failure.reply;
  } else if (failure.kind == UpstreamFailure::kConnect) {
    // "cannot connect to HOST:PORT: why": the route is logged beside it, and
    // DescribeOutcome says "cannot connect" itself.
    const size_t why = failure.text.find(": ");
    // The search needs colon and space together, so the colon before a port is passed over:
    // "cannot connect to HOST:25: timed out" gives "timed out".
    outcome.detail = why == std::string::npos ? failure.text : failure.text.substr(why + 2);
  } else {
    outcome.detail = failure.text;
  }
  return outcome;
}

DeliveryOutcome OutcomeOfDelivery(const UpstreamClient& client, bool delivered,
                                  const std::vector<RefusedRecipient>& refused, const Reply& accepted) {
  DeliveryOutcome outcome;
  if (delivered) {
    outcome.accepted = true;
    outcome.step = SmtpStep::kMessage;
    outcome.replyCode = accepted.code;
    outcome.detail = accepted.Text();
    // An accepted message can still have missed some recipients. Whatever is not classed as
    // permanent counts as deferred, so an address is given up only on a clear permanent refusal.
    for (const RefusedRecipient& r : refused) {
      (ClassifyReplyCode(r.reply.code) == FailureKind::kPermanent ? outcome.refusedRecipients
                                                                   : outcome.deferredRecipients)
          .push_back(r.address);
    }
  } else {
    outcome = OutcomeOfFailure(client.failure());
    // No recipient taken: the client reports the last refusal; one refused
    // for now decides, so that the message waits for it.
    if (outcome.step == SmtpStep::kRcptTo && !refused.empty()) {
      // With refusals 550, 451 and 452 in that order, 451 decides, being the first temporary one;
      // with 550 and 553 the first, 550, stands.
      const RefusedRecipient* deciding = &refused.front();
      for (const RefusedRecipient& r : refused) {
        if (ClassifyReplyCode(r.reply.code) == FailureKind::kTemporary) {
          deciding = &r;
          break;
        }
      }
      outcome.replyCode = deciding->reply.code;
      outcome.detail = deciding->reply.Text();
    }
  }
  // A 421 reply announces that the server is closing the channel, so the connection is ruled out
  // even while the client still counts as connected.
  outcome.connectionUsable = client.connected() && outcome.replyCode != kServiceClosing;
  return outcome;
}

UpstreamDeliverer::UpstreamDeliverer(BaseSettingsMaker makeBase, int reuseMs)
    : makeBase_(std::move(makeBase)), reuseMs_(reuseMs) {}

UpstreamDeliverer::~UpstreamDeliverer() = default;

// The lock is held while makeBase_ runs, so workers arriving together wait for one result. made_
// is set first and a failure is kept: later calls return the same error without trying again.
// Callers get a copy, which they can change without the lock; on failure *base is left untouched.
bool UpstreamDeliverer::Base(UpstreamSettings* base, std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!made_) {
    made_ = true;
    madeOk_ = makeBase_(&base_, &baseError_);
    if (madeOk_ && base_.heloName.empty()) base_.heloName = DefaultHeloName();
    if (base_.messageTimeoutMs <= 0) base_.messageTimeoutMs = kQueueMessageTimeoutMs;
    if (base_.messageReplyTimeoutMs <= 0) base_.messageReplyTimeoutMs = kQueueMessageTimeoutMs;
    if (base_.sessionTimeoutMs <= 0) base_.sessionTimeoutMs = kQueueConnectionTimeoutMs;
  }
  *error = baseError_;
  if (madeOk_) *base = base_;
  return madeOk_;
}

// Works on this call's own copy of the base. On false, *settings may be partly filled and must not
// be used.
bool UpstreamDeliverer::SettingsFor(const Route& route, UpstreamSettings* settings, DeliveryOutcome* failure) {
  std::string error;
  if (!Base(settings, &error)) {
    *failure = SettingsFailure(SmtpStep::kConnect, "the settings cannot be used: " + error);
    return false;
  }
  // Kept before the route overwrites them, because the check below compares the route with the
  // server the secret was given for.
  const std::string secretHost = settings->host;
  const uint16_t secretPort = settings->port;
  settings->host = route.server;
  settings->port = route.port;
  if (!ParseTlsMode(route.tls, &settings->tls)) {
    *failure = SettingsFailure(SmtpStep::kTls, "the queued TLS mode \"" + Printable(route.tls) + "\" is unknown");
    return false;
  }
  if (!route.helo.empty()) settings->heloName = route.helo;
  // settings->user is still the base's user here; it is replaced only after these checks.
  if (route.user != settings->user) {
    if (!route.user.empty()) {
      *failure = SettingsFailure(SmtpStep::kAuth, "no password for the user " + Printable(route.user) +
                                                      " (give it with --user and its password source)");
      return false;
    }
    // The route has no user but the base does, so that user's secret is dropped from this copy.
    settings->secret = nullptr;
  } else if (!route.user.empty() && (!SameHost(route.server, secretHost) || route.port != secretPort)) {
    *failure = SettingsFailure(
        SmtpStep::kAuth, "no password for the user " + Printable(route.user) + " at " +
                             Printable(HostAndPort(route.server, route.port)) + ": the one given is for " +
                             (secretHost.empty() ? std::string("no server") : Printable(HostAndPort(secretHost, secretPort))) +
                             " (give this message's server with --server and --port, and its user's password source)");
    return false;
  }
  settings->user = route.user;
  if (settings->tls != TlsMode::kNone && !settings->tlsContext && !settings->tlsContextLater.valid()) {
    // The base was made without TLS; this route needs it.
    std::lock_guard<std::mutex> guard(mutex_);
    // Checked again under the lock, as another worker may have made the context since the copy was
    // taken. A failed attempt stays in contextError_, so later routes report it rather than create
    // again.
    if (!base_.tlsContext && contextError_.kind == TlsFailure::kNone) {
      base_.tlsContext = TlsContext::Create(base_.tlsSettings, &contextError_);
    }
    settings->tlsContext = base_.tlsContext;
    if (!settings->tlsContext) {
      *failure = SettingsFailure(SmtpStep::kTls, contextError_.text);
      return false;
    }
  }
  return true;
}

std::unique_ptr<DeliverySession> UpstreamDeliverer::Open(const Route& route, DeliveryOutcome* failure) {
  UpstreamSettings settings;
  if (!SettingsFor(route, &settings, failure)) return nullptr;
  auto client = std::make_unique<UpstreamClient>(std::move(settings));
  if (!client->Open()) {
    *failure = OutcomeOfFailure(client->failure());
    // OutcomeOfFailure does not set this, and the client is destroyed on return.
    failure->connectionUsable = false;
    return nullptr;
  }
  // The reuse time starts once the connection is open, so a slow connect does not shorten it.
  return std::make_unique<UpstreamSession>(std::move(client), DeadlineIn(reuseMs_));
}

}  // namespace mailkit
