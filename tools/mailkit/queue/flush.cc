#include "mailkit/queue/flush.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace mailkit {

bool GivesUpQueuedMessage(const DeliveryOutcome& outcome) {
  return !outcome.accepted && IsTransactionStep(outcome.step) &&
         ClassifyOutcome(outcome) == FailureKind::kPermanent;
}

namespace {

// Removals flushed to disk together (see Settle): a power loss may send at
// most this many delivered messages once more.
constexpr int kRemovalsPerSync = 32;

std::string Duration(int64_t seconds) {
  if (seconds >= 2 * 86400) return std::to_string(seconds / 86400) + " days";
  if (seconds >= 2 * 3600) return std::to_string(seconds / 3600) + " hours";
  return std::to_string(seconds / 60) + " minutes";
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// One run of the flush: the rounds under the flusher lock and the workers
// (one per connection) that share each round's work.
class FlushRun {
 public:
  FlushRun(const QueueStore& store, Deliverer& deliverer, const FlushOptions& options)
      : store_(store), deliverer_(deliverer), options_(options) {}

  FlushReport Run();

 private:
  int64_t Now() const { return options_.now ? options_.now() : static_cast<int64_t>(std::time(nullptr)); }
  bool Due(const QueuedMessage& message) const {
    return options_.ignoreBackOff ? !message.held : IsDue(message, Now());
  }
  bool Round();
  bool HasFreeWork();
  std::vector<QueuedMessage> DueAndNotTried();
  void Work();
  bool Take(const Route* route, std::string* name);
  void Deliver(LockedMessage& message, std::unique_ptr<DeliverySession>* session, Route* sessionRoute);
  void Settle(LockedMessage& message, const DeliveryOutcome& outcome);
  void Defer(LockedMessage& message, QueuedMessage state, const std::string& reason);
  void GiveUp(LockedMessage& message, const QueuedMessage* state, const std::string& reason);
  void Record(const QueuedMessage& message, const char* event, const std::string& reason,
              const std::vector<std::string>& recipients, bool withRetry = false);
  void Error(const std::string& text);
  void SyncRemovals(bool always);
  bool RouteIsDead(const Route& route, DeliveryOutcome* outcome);
  void MarkRouteDead(const Route& route, const DeliveryOutcome& outcome);

  const QueueStore& store_;
  Deliverer& deliverer_;
  const FlushOptions& options_;
  std::mutex mutex_;  // guards everything below
  FlushReport report_;
  std::set<std::string> tried_;              // messages settled in this run
  std::vector<QueuedMessage> work_;          // this round's as the listing saw them, oldest first
  std::vector<bool> taken_;
  size_t settledThisRound_ = 0;
  int unsyncedRemovals_ = 0;
  std::vector<std::pair<Route, DeliveryOutcome>> deadRoutes_;  // no connection this run
};

FlushReport FlushRun::Run() {
  FlusherLock lock;
  std::string error;
  switch (lock.TryAcquire(store_, &error)) {
    case FlusherLock::kBusy:
      return report_;
    case FlusherLock::kFailed:
      Error(error);
      return report_;
    case FlusherLock::kAcquired:
      break;
  }
  report_.flushed = true;
  std::vector<std::string> problems;
  store_.RemoveLeftovers(&problems);
  for (const std::string& problem : problems) Error(problem);
  for (;;) {
    while (Round()) {
    }
    QueueStep("flush:releasing");
    lock.Release();
    QueueStep("flush:released");
    // Messages queued while this run was finishing: see flush.h.
    if (!HasFreeWork() || lock.TryAcquire(store_, &error) != FlusherLock::kAcquired) break;
    QueueStep("flush:reacquired");
  }
  return report_;
}

// What is due now and was not tried in this run, oldest first; then the
// entries that cannot be read (with their names only: they go to failed/).
std::vector<QueuedMessage> FlushRun::DueAndNotTried() {
  const QueueListing listing = store_.List();
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<QueuedMessage> due;
  report_.held = 0;
  for (const QueuedMessage& message : listing.messages) {
    if (Due(message) && tried_.count(message.id) == 0) due.push_back(message);
    if (message.held) ++report_.held;
  }
  for (const QueueProblem& problem : listing.problems) {
    if (tried_.count(problem.name) != 0) continue;
    due.emplace_back();
    due.back().id = problem.name;
  }
  return due;
}

// One round: every due message not tried yet. true when another round may
// find more (something was settled, so new messages may have come).
bool FlushRun::Round() {
  work_ = DueAndNotTried();
  if (work_.empty()) return false;
  taken_.assign(work_.size(), false);
  settledThisRound_ = 0;
  const size_t workers = std::min(work_.size(), static_cast<size_t>(std::max(options_.connections, 1)));
  std::vector<std::thread> threads;
  for (size_t i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(&FlushRun::Work, this);
    } catch (const std::system_error&) {
      break;  // fewer connections then
    }
  }
  Work();
  for (std::thread& thread : threads) thread.join();
  SyncRemovals(true);
  return settledThisRound_ > 0;
}

// Whether, with the lock released, something is due that this run has not
// tried and nobody holds.
bool FlushRun::HasFreeWork() {
  for (const QueuedMessage& due : DueAndNotTried()) {
    LockedMessage probe;
    std::string error;
    if (probe.Lock(store_, due.id, &error) == LockedMessage::kLocked) return true;
  }
  return false;
}

// The next message of this round: one for the route of the open connection
// when there is one, else the oldest.
bool FlushRun::Take(const Route* route, std::string* name) {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t chosen = work_.size();
  for (size_t i = 0; i < work_.size(); ++i) {
    if (taken_[i]) continue;
    if (chosen == work_.size()) chosen = i;
    if (route == nullptr || work_[i].route == *route) {
      chosen = i;
      break;
    }
  }
  if (chosen == work_.size()) return false;
  taken_[chosen] = true;
  *name = work_[chosen].id;
  return true;
}

void FlushRun::Work() {
  std::unique_ptr<DeliverySession> session;
  Route sessionRoute;
  std::string name;
  while (Take(session ? &sessionRoute : nullptr, &name)) {
    LockedMessage message;
    std::string error;
    switch (message.Lock(store_, name, &error)) {
      case LockedMessage::kBusy: {
        std::lock_guard<std::mutex> guard(mutex_);
        ++report_.busy;
        continue;
      }
      case LockedMessage::kGone:
        continue;
      case LockedMessage::kFailed:
        Error(error);
        continue;
      case LockedMessage::kLocked:
        break;
    }
    QueueStep("flush:message-locked");
    {
      std::lock_guard<std::mutex> guard(mutex_);
      tried_.insert(name);
      ++settledThisRound_;
    }
    if (!message.readError().empty()) {
      GiveUp(message, nullptr, message.readError());
    } else if (Due(message.message())) {  // else another flusher tried it just now, or it was held
      Deliver(message, &session, &sessionRoute);
    }
  }
}

void FlushRun::Deliver(LockedMessage& message, std::unique_ptr<DeliverySession>* session, Route* sessionRoute) {
  const QueuedMessage& queued = message.message();
  std::string data, error;
  if (!message.ReadData(&data, &error)) return GiveUp(message, nullptr, error);
  DeliveryOutcome outcome;
  if (RouteIsDead(queued.route, &outcome)) return Settle(message, outcome);
  if (*session == nullptr || *sessionRoute != queued.route) {
    session->reset();
    *session = deliverer_.Open(queued.route, &outcome);
    QueueStep("flush:opened");
    if (*session == nullptr) {
      outcome.accepted = false;
      MarkRouteDead(queued.route, outcome);
      return Settle(message, outcome);
    }
    *sessionRoute = queued.route;
  }
  outcome = (*session)->Send(queued.envelope, data);
  // A kill from here to the removal means one duplicate.
  QueueStep(outcome.accepted ? "flush:accepted" : "flush:not-accepted");
  if (!outcome.connectionUsable) session->reset();
  Settle(message, outcome);
}

void FlushRun::Settle(LockedMessage& message, const DeliveryOutcome& outcome) {
  const QueuedMessage& queued = message.message();
  if (!outcome.accepted) {
    const std::string reason = DescribeOutcome(outcome);
    if (GivesUpQueuedMessage(outcome)) {
      QueuedMessage state = queued;
      ++state.attempts;
      state.lastAttempt = Now();
      state.lastError = reason;
      return GiveUp(message, &state, reason);
    }
    return Defer(message, queued, reason);
  }
  // Accepted for all recipients, or for some: the rest were refused (given
  // up for them) or refused for now (the message stays for them).
  std::vector<std::string> deliveredTo, deferredTo, refusedTo;
  for (const std::string& recipient : queued.envelope.recipients) {
    if (Contains(outcome.refusedRecipients, recipient)) {
      refusedTo.push_back(recipient);
    } else if (Contains(outcome.deferredRecipients, recipient)) {
      deferredTo.push_back(recipient);
    } else {
      deliveredTo.push_back(recipient);
    }
  }
  if (!refusedTo.empty()) Record(queued, "given up", "refused by the server (the others were accepted)", refusedTo);
  if (deferredTo.empty()) {
    // The queue folder is flushed to disk for many removals at once
    // (SyncRemovals): a flush per message would cost more than sending it.
    std::string error;
    if (!message.Remove(&error, false)) Error(error);
    Record(queued, "delivered", outcome.detail, deliveredTo);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++report_.delivered;
      ++unsyncedRemovals_;
    }
    SyncRemovals(false);
    return;
  }
  Record(queued, "delivered", outcome.detail, deliveredTo);
  QueuedMessage state = queued;
  state.envelope.recipients = deferredTo;
  Defer(message, state, "refused for now for these recipients (the others were accepted)");
}

void FlushRun::Defer(LockedMessage& message, QueuedMessage state, const std::string& reason) {
  const int64_t now = Now();
  ++state.attempts;
  state.lastAttempt = now;
  state.lastError = reason;
  if (now - state.created >= options_.lifetimeSeconds) {
    return GiveUp(message, &state,
                  "expired after " + std::to_string(state.attempts) + " attempts in " +
                      Duration(now - state.created) + "; last error: " + reason);
  }
  state.nextTry = now + BackOffSeconds(state.attempts);
  std::string error;
  if (!message.Update(state, &error)) Error(state.id + ": cannot record the attempt: " + error);
  Record(state, "deferred", reason, state.envelope.recipients, true);
  std::lock_guard<std::mutex> guard(mutex_);
  ++report_.deferred;
}

void FlushRun::GiveUp(LockedMessage& message, const QueuedMessage* state, const std::string& reason) {
  std::string error;
  // The last attempt in the state first: what failed/ shows is then true
  // even when the move is what a crash interrupts.
  if (state != nullptr && !message.Update(*state, &error)) Error(state->id + ": cannot record the attempt: " + error);
  QueuedMessage shown = state != nullptr ? *state : message.message();
  if (!message.MoveToFailed(store_, reason, &error)) Error(error);
  Record(shown, "given up", reason, shown.envelope.recipients);
  std::lock_guard<std::mutex> guard(mutex_);
  ++report_.failed;
}

void FlushRun::Record(const QueuedMessage& message, const char* event, const std::string& reason,
                      const std::vector<std::string>& recipients, bool withRetry) {
  if (options_.log == nullptr) return;
  LogEvent e;
  e.event = event;
  e.messageId = message.messageId;
  e.recipients = recipients;
  if (!message.route.server.empty()) e.server = RouteServer(message.route);
  e.queueId = message.id;
  e.reason = reason;
  if (withRetry) {
    e.attempts = message.attempts;
    e.nextTry = message.nextTry;
  }
  options_.log->Record(e);
}

void FlushRun::Error(const std::string& text) {
  if (options_.log != nullptr) options_.log->Write(LogLevel::kError, "queue " + store_.path() + ": " + text);
  std::lock_guard<std::mutex> guard(mutex_);
  report_.errors.push_back(text);
}

// Flushes the queue folder once kRemovalsPerSync removals wait for it, or
// (`always`) when any does.
void FlushRun::SyncRemovals(bool always) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (unsyncedRemovals_ == 0 || (!always && unsyncedRemovals_ < kRemovalsPerSync)) return;
    unsyncedRemovals_ = 0;
  }
  std::string error;
  if (!store_.SyncFolder(&error)) Error(error);
  QueueStep("flush:removals-synced");
}

bool FlushRun::RouteIsDead(const Route& route, DeliveryOutcome* outcome) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& dead : deadRoutes_) {
    if (dead.first == route) {
      *outcome = dead.second;
      return true;
    }
  }
  return false;
}

// Another message for a server that could not be reached in this run is
// deferred with the same reason rather than waiting out another time-out.
void FlushRun::MarkRouteDead(const Route& route, const DeliveryOutcome& outcome) {
  std::lock_guard<std::mutex> guard(mutex_);
  deadRoutes_.emplace_back(route, outcome);
}

}  // namespace

bool IsDue(const QueuedMessage& message, int64_t now) {
  if (message.held) return false;
  return message.nextTry <= now || message.nextTry > now + kMaxBackOffSeconds;
}

FlushReport FlushQueue(const QueueStore& store, Deliverer& deliverer, const FlushOptions& options) {
  return FlushRun(store, deliverer, options).Run();
}

}  // namespace mailkit
