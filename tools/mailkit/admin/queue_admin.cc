/*
 * Carries out administrative changes to queued mail, one message at a time under that message's
 * lock. The single-message calls and the batch call all go through Visit, which locks the message,
 * copies its state, asks Applies whether the action fits and then has Apply write the change.
 * Administer runs a list of ids twice, first as a dry check that can refuse the whole request,
 * then for real, logging what was done.
 */
#include "mailkit/admin/queue_admin.h"

#include <algorithm>

#include "mailkit/queue/flush.h"

namespace mailkit {

namespace {

// AdminVerb and AdminDone search this by action, so the order of rows does not matter; an action
// without a row gets an empty string from both.
const struct {
  AdminAction action;
  const char* verb;
  const char* done;
} kActions[] = {
    {AdminAction::kDelete, "delete", "deleted"}, {AdminAction::kHold, "hold", "held"},
    {AdminAction::kRelease, "release", "released"}, {AdminAction::kRetry, "retry", "retried"},
    {AdminAction::kReroute, "reroute", "rerouted"},
};

// Locks `id` in the queue, else in failed/.
LockedMessage::Result LockEither(const QueueStore& store, const std::string& id, LockedMessage* message,
                                 std::string* error) {
  const LockedMessage::Result queued = message->Lock(store, id, error);
  // Only kGone leads on to failed/. A busy or failing lock in the queue is returned as it is, so a
  // message that a flusher holds is reported as busy.
  return queued == LockedMessage::kGone ? message->LockFailed(store, id, error) : queued;
}

AdminResult WrongState(std::string* text, const std::string& why) {
  *text = why;
  return AdminResult::kWrongState;
}

// Whether the action applies to the message as it is: kDone when it does,
// else kAlready or kWrongState (and *text why).
AdminResult Applies(AdminAction action, const LockedMessage& m, const Route& route, std::string* text) {
  // Deletion comes before the readError test because it needs nothing from the message's contents,
  // so an entry that cannot be read can still be removed.
  if (action == AdminAction::kDelete) return AdminResult::kDone;
  if (!m.readError().empty()) return WrongState(text, m.readError() + "; only --delete takes it");
  if (action == AdminAction::kRetry) {
    return m.failed() ? AdminResult::kDone : WrongState(text, "it is waiting, not failed");
  }
  if (m.failed()) return WrongState(text, "it has failed (it is in failed/): --retry it first");
  const bool held = m.message().held;
  switch (action) {
    case AdminAction::kHold: return held ? AdminResult::kAlready : AdminResult::kDone;
    case AdminAction::kRelease: return held ? AdminResult::kDone : AdminResult::kAlready;
    // The hold is not looked at here: a held message can be rerouted, and Apply leaves it held.
    case AdminAction::kReroute: return m.message().route == route ? AdminResult::kAlready : AdminResult::kDone;
    default: break;
  }
  return AdminResult::kDone;
}

// `error` must stay a reference. Callers pass it beside the call that fills it, as in
// Written(m.Remove(&error), error, text), and C++ does not fix the order of arguments; a copy
// could be taken while it was still empty.
AdminResult Written(bool ok, const std::string& error, std::string* text) {
  if (ok) return AdminResult::kDone;
  *text = error;
  return AdminResult::kFailed;
}

// Does the action to the message held under its lock: kDone or kFailed.
AdminResult Apply(AdminAction action, LockedMessage& m, const Route& route, int64_t now, std::string* text) {
  std::string error;
  QueuedMessage state = m.message();
  switch (action) {
    case AdminAction::kDelete:
      return Written(m.Remove(&error), error, text);
    case AdminAction::kHold:
    case AdminAction::kRelease:
      state.held = action == AdminAction::kHold;
      return Written(m.Update(state, &error), error, text);
    case AdminAction::kRetry:
      // The move comes first, and its failure ends the action as kFailed. Once it has succeeded
      // the message is back in the queue, so a failing Update below adds a remark but the result
      // stays kDone.
      if (!m.MoveBack(&error)) return Written(false, error, text);
      // Given up messages were due when they were last tried; one that is
      // not (a next try set ahead by hand) is made due, so that a retry is
      // never a silent wait. Should that write fail, it still waits.
      if (IsDue(state, now)) return AdminResult::kDone;
      state.held = false;
      state.nextTry = now;
      state.reason.clear();
      if (!m.Update(state, &error)) *text = "back in the queue, but its next try stays: " + error;
      return AdminResult::kDone;
    case AdminAction::kReroute:
      state.route = route;
      state.nextTry = now;
      return Written(m.Update(state, &error), error, text);
  }
  return AdminResult::kFailed;
}

// Looks at one message under its lock and, with `apply`, does the action.
AdminOutcome Visit(const QueueStore& store, AdminAction action, const std::string& id, const Route& route,
                   int64_t now, bool apply) {
  AdminOutcome outcome;
  outcome.id = id;
  LockedMessage message;
  switch (LockEither(store, id, &message, &outcome.text)) {
    case LockedMessage::kGone:
      outcome.result = AdminResult::kUnknown;
      return outcome;
    case LockedMessage::kBusy:
      outcome.result = AdminResult::kBusy;
      return outcome;
    case LockedMessage::kFailed:
      outcome.result = AdminResult::kFailed;
      return outcome;
    case LockedMessage::kLocked:
      break;
  }
  outcome.failed = message.failed();
  // Copied before Apply runs, so the outcome shows the old state; LogChange relies on this for the
  // route a rerouted message had.
  outcome.message = message.message();
  outcome.result = Applies(action, message, route, &outcome.text);
  // Without `apply`, kDone means that the action would fit, not that anything was written.
  if (apply && outcome.result == AdminResult::kDone) outcome.result = Apply(action, message, route, now, &outcome.text);
  return outcome;
}

void LogChange(const AdminRequest& request, const AdminOutcome& outcome) {
  if (request.log == nullptr) return;
  const QueuedMessage& m = outcome.message;
  LogEvent event;
  event.event = AdminDone(request.action);
  event.messageId = m.messageId;
  event.recipients = m.envelope.recipients;
  // A reroute logs the new route as the server, since the message copy still holds the old one.
  // From server a to server b, the event has server b and the reason "was a; by uid 0".
  const Route& shown = request.action == AdminAction::kReroute ? request.route : m.route;
  if (!shown.server.empty()) event.server = RouteServer(shown);
  event.queueId = outcome.id;
  event.reason = "by " + request.actor;
  if (request.action == AdminAction::kReroute && !m.route.server.empty()) {
    event.reason = "was " + RouteServer(m.route) + "; " + event.reason;
  }
  if (!outcome.text.empty()) event.reason += "; " + outcome.text;
  request.log->Record(event);
}

// The names an action with `all` may apply to, queued first: the listing's
// messages and, for a deletion, the entries that cannot be read too.
std::vector<std::string> Candidates(const QueueStore& store, AdminAction action) {
  std::vector<std::string> names;
  const auto add = [&names, action](const QueueListing& listing) {
    for (const QueuedMessage& m : listing.messages) names.push_back(m.id);
    if (action != AdminAction::kDelete) return;
    for (const QueueProblem& p : listing.problems) names.push_back(p.name);
  };
  // Retry looks in failed/ alone, deletion in both places, the rest in the queue alone. A message
  // given up between the two listings can be named twice; once the first visit has deleted it, the
  // second finds it gone and Administer passes over it.
  if (action != AdminAction::kRetry) add(store.List());
  if (action == AdminAction::kDelete || action == AdminAction::kRetry) add(store.ListFailed());
  return names;
}

// Keeps the first of each id in the order given: b, a, b becomes b, a. Otherwise a repeated id
// would be deleted once and then reported as unknown.
std::vector<std::string> EachOnce(const std::vector<std::string>& ids) {
  std::vector<std::string> once;
  for (const std::string& id : ids) {
    if (std::find(once.begin(), once.end(), id) == once.end()) once.push_back(id);
  }
  return once;
}

}  // namespace

const char* AdminVerb(AdminAction action) {
  for (const auto& a : kActions) {
    if (a.action == action) return a.verb;
  }
  return "";
}

const char* AdminDone(AdminAction action) {
  for (const auto& a : kActions) {
    if (a.action == action) return a.done;
  }
  return "";
}

// Time 0 and the empty route are fillers: Apply reads `now` for retry and reroute, and the route
// for reroute.
AdminOutcome DeleteMessage(const QueueStore& store, const std::string& id) {
  return Visit(store, AdminAction::kDelete, id, Route(), 0, true);
}

AdminOutcome HoldMessage(const QueueStore& store, const std::string& id) {
  return Visit(store, AdminAction::kHold, id, Route(), 0, true);
}

AdminOutcome ReleaseMessage(const QueueStore& store, const std::string& id) {
  return Visit(store, AdminAction::kRelease, id, Route(), 0, true);
}

AdminOutcome RetryMessage(const QueueStore& store, const std::string& id, int64_t now) {
  return Visit(store, AdminAction::kRetry, id, Route(), now, true);
}

AdminOutcome RerouteMessage(const QueueStore& store, const std::string& id, const Route& route, int64_t now) {
  return Visit(store, AdminAction::kReroute, id, route, now, true);
}

AdminReport Administer(const QueueStore& store, const AdminRequest& request) {
  AdminReport report;
  const std::vector<std::string> ids = request.all ? Candidates(store, request.action) : EachOnce(request.ids);
  if (!request.all) {
    for (const std::string& id : ids) {
      // A dry visit that locks and checks but writes nothing. Ids that are busy, already as asked
      // or failing to lock do not refuse the request; the second pass reports them.
      AdminOutcome probe = Visit(store, request.action, id, request.route, request.now, false);
      if (probe.result == AdminResult::kUnknown || probe.result == AdminResult::kWrongState) {
        report.outcomes.push_back(probe);
      }
    }
    if (!report.outcomes.empty()) {
      report.refused = true;
      return report;
    }
  }
  for (const std::string& id : ids) {
    // Locks and checks afresh, since a message may have changed after the first pass. An id that
    // has gone by now is reported as unknown while the others are still worked on.
    AdminOutcome outcome = Visit(store, request.action, id, request.route, request.now, true);
    // With `all`, what does not apply (or went meanwhile) is no news.
    const bool news = outcome.result == AdminResult::kDone || outcome.result == AdminResult::kBusy ||
                      outcome.result == AdminResult::kFailed;
    if (request.all && !news) continue;
    if (outcome.result == AdminResult::kDone) LogChange(request, outcome);
    report.outcomes.push_back(outcome);
  }
  return report;
}

}  // namespace mailkit
