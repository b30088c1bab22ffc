// Administering the queue as a mail queue is administered (postsuper -d, -h,
// -H, -r): messages deleted, held, released, given up ones put back, and
// waiting ones sent another way.
//
// Each operation takes the message's lock without waiting, so it never
// meets a delivery half-way: a message another process holds (a flusher
// sending it) is refused as busy and left as it is. The new state is
// written as the store writes every state (queue.h: a new control file
// flushed and renamed, or one rename flushed to disk), so a crash at any
// moment leaves the message as it was or as it is meant to be, never lost
// and never half-changed.
//
// Threading: as QueueStore; one call works on one message at a time.
#ifndef ALERTMAIL_TOOLS_MAILKIT_QUEUE_ADMIN_H
#define ALERTMAIL_TOOLS_MAILKIT_QUEUE_ADMIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "mailkit/net/route.h"
#include "mailkit/log/log.h"
#include "mailkit/queue/queue.h"

namespace mailkit {

enum class AdminAction {
  kDelete,   // a waiting or failed message is removed for good
  kHold,     // a waiting message is never sent until released
  kRelease,  // a held message waits as before (its next try as it was)
  kRetry,    // a failed message waits again, due at once
  kReroute,  // a waiting message goes by another route, due at once
};

// What came of one message.
enum class AdminResult {
  kDone,        // changed as asked
  kAlready,     // it was so already (held, not held, that route): nothing written
  kUnknown,     // no message of that id in the queue or in failed/
  kWrongState,  // not one the action applies to (holding a failed message)
  kBusy,        // another process holds it: nothing done
  kFailed,      // the change could not be written (*text why); the message stands as it was
};

struct AdminOutcome {
  std::string id;
  AdminResult result = AdminResult::kUnknown;
  std::string text;       // why, for kWrongState and kFailed, in words ("it has failed: ...")
  bool failed = false;    // it is (was, for kDelete) in failed/
  QueuedMessage message;  // its state before the change (read under its lock)
};

struct AdminRequest {
  AdminAction action = AdminAction::kHold;
  // Ids as the listing shows them (queued first, then failed/), each once;
  // or every message the action applies to (`all`).
  std::vector<std::string> ids;
  bool all = false;
  Route route;          // kReroute: the new route
  int64_t now = 0;      // Unix time, for the next try of kRetry and kReroute
  Log* log = nullptr;   // every change is logged there (one line each); null: nowhere
  std::string actor;    // who asks, for the log ("uid 0")
};

struct AdminReport {
  // true: an id is unknown or in the wrong state, and nothing was done to
  // any (`outcomes` names those ids alone).
  bool refused = false;
  std::vector<AdminOutcome> outcomes;  // in the order of the ids, or of the listing for `all`
};

// The verb of an action as the command line names it ("delete"), and its
// past as the log and the result lines say it ("deleted").
const char* AdminVerb(AdminAction action);
const char* AdminDone(AdminAction action);

// Does one action to one message, under its lock. `id` is looked for in the
// queue, then in failed/.
AdminOutcome DeleteMessage(const QueueStore& store, const std::string& id);
AdminOutcome HoldMessage(const QueueStore& store, const std::string& id);
AdminOutcome ReleaseMessage(const QueueStore& store, const std::string& id);
// The message keeps its attempts and created time: one past its lifetime
// gets one more try, and is given up again if that fails.
AdminOutcome RetryMessage(const QueueStore& store, const std::string& id, int64_t now);
AdminOutcome RerouteMessage(const QueueStore& store, const std::string& id, const Route& route, int64_t now);

// Runs a request: with ids, first checks every one (unknown or in the wrong
// state refuses the whole request, before anything is changed), then does
// the action to each; with `all`, to every message the listing shows in a
// state the action applies to. Each change is logged ("held: message-id=...
// queue-id=... reason="by uid 0"").
AdminReport Administer(const QueueStore& store, const AdminRequest& request);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_QUEUE_ADMIN_H
