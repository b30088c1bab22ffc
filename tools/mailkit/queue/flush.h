// Delivering the queue: what is due, oldest first, over at most N
// connections at once, by one process per queue at a time.
//
// For each message the server's answer decides (see mailkit/net/outcome.h):
// - accepted: the message is removed (when the server refused some
//   recipients temporarily, it stays for those alone, with a back-off);
// - a permanent refusal of the message (5xx from MAIL FROM on): moved to
//   DIR/failed/ with the reason;
// - anything else (no connection, a time-out, a 4xx, a 5xx while the
//   connection was set up): it stays, with a next try 1 minute later after
//   the first failure, doubling up to 1 hour; once its age has passed the
//   lifetime, the failure moves it to DIR/failed/ instead.
// Every outcome is logged: delivered, deferred, given up. A message that
// is unsafe (queue.h: something in its folder may be someone else's) is
// neither read nor sent: it is given up with the reason "unsafe: ...".
//
// What a flush looks at. A full flush (--flush, the timer) lists the names
// in the queue folder, oldest first, and locks each message once: its
// control file is read once per flush, under the lock, and only what is due
// is sent; it then rebuilds the due index (queue.h). A flush by the index
// (a queueing run's delivery) takes the run's own messages first, then
// what the index says is due, and reads nothing else, so that it costs as
// much with ten thousand messages waiting as with ten; with an index that
// is not complete it is a full flush.
//
// A flush stops at the first removal or state write that fails (a full
// disk, a file system that went read-only): nothing is sent once what is
// sent can no longer be recorded. One delivery per connection may be under
// way then; it is logged as delivered, with the fault, and is delivered
// again once the queue can be written (one duplicate).
//
// One flusher per queue, and no message stranded. A queueing run stores its
// message (and lets go of the message's lock) before it tries the flusher
// lock; when it finds that lock held, it leaves the message to the flusher
// that holds it. That flusher may be past its last look at the queue, so
// after it releases the lock it looks once more (at the queue folder, or,
// flushing by the index, at the index, which Add writes the message into
// before it lets go of it), and when it sees a message
// that is due, that it has not tried in this run and that nobody holds, it
// takes the lock again and goes on (or, when another flusher has taken the
// lock meanwhile, leaves the rest to it). Why this strands nothing: let a
// run store message M at time s and fail to take the lock at time t > s
// because flusher F holds it. F releases it at r > t and looks again after
// r, so after s: it sees M. If M is due and free, F takes the lock again or
// finds it taken by a flusher G that got it after r and so also looks after
// s; whichever holds the lock last looks after s. If F finds M held, the
// holder is a flusher delivering it, or another flusher looking as F does
// after its own release (which then acts on M as F would have), or M's own
// queueing run. That run has then not yet let go of M, so has not yet tried
// the lock, and tries it after F's release: it takes the lock itself, or
// meets a flusher that took it after r and so looks after s too.
//
// So the program must queue (QueueStore::Add, which returns with the
// message's lock released) before it calls FlushQueue, never the other way
// round.
//
// A full flush removes what killed runs and earlier flushes left behind
// (QueueStore::RemoveLeftovers), once its deliveries are done. A message
// that a flusher killed mid-way left behind is
// still queued whole; one killed between the server's acceptance and the
// removal is delivered again by the next flush (one duplicate, with the same
// Message-ID). Removals are flushed to disk in groups of 32 by a thread of
// the flush's own while the deliveries go on, one group at a time, and all
// of them at the end of every round: at any moment about 64 removals at
// most (one more for each further connection) are not known to be on disk,
// so a power loss, unlike a kill, may bring back up to that many delivered
// messages, to be sent once more; none is ever lost.
// A flush of the folder that fails stops the flush as a failed removal does.
// A removal is one rename; the files of the removed messages are deleted
// once the deliveries are done. A deferral writes the message's state
// without waiting for the disk (LockedMessage::Postpone): a power loss may
// bring back the state before it, and the message is tried sooner.
#ifndef ALERTMAIL_TOOLS_MAILKIT_FLUSH_H
#define ALERTMAIL_TOOLS_MAILKIT_FLUSH_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mailkit/queue/deliverer.h"
#include "mailkit/log/log.h"
#include "mailkit/queue/queue.h"

namespace mailkit {

// Whether a queued message is given up for this outcome: a permanent refusal
// of the message itself (a 5xx from MAIL FROM on). A 5xx while the
// connection is set up (greeting, EHLO, STARTTLS, AUTH: a wrong password, a
// server that refuses this client) is a fault of the settings, not of the
// message: queued messages wait for it to be mended, up to their lifetime.
bool GivesUpQueuedMessage(const DeliveryOutcome& outcome);

struct FlushOptions {
  int connections = 1;  // at most this many connections at once (at least 1)
  int64_t lifetimeSeconds = kDefaultLifetimeSeconds;
  // Every waiting message is due now, whatever its back-off (--flush --now,
  // as postqueue -f); a held one still is not.
  bool ignoreBackOff = false;
  // Messages to deliver first when they are due (a queueing run's own).
  std::vector<std::string> first;
  // Find what else is due in the due index rather than in a full listing
  // (see above).
  bool byIndex = false;
  // The folders of the messages delivered (renamed out of the queue) are
  // deleted before FlushQueue returns, beside the deliveries. false leaves
  // them to the next full flush, which deletes what earlier runs left
  // after its own deliveries (--flush: the caller's wait, and the timer's,
  // ends with the last delivery, whatever deleting costs on that disk).
  bool deleteDelivered = true;
  // A delivery that ends in a time-out, or takes longer than this (the
  // connection's setup included), leaves the other messages for its server
  // to the next flush: a server that answers every command just in time
  // holds the flush for minutes at most, not minutes per message.
  int slowDeliveryMs = 2 * 60 * 1000;
  // The clock, Unix time in seconds; null: the system's. Tests move it on
  // instead of waiting out back-offs.
  std::function<int64_t()> now;
  Log* log = nullptr;   // where every outcome is written; null: nowhere
};

struct FlushReport {
  // false: another flusher was at work (what is queued is left to it), or
  // the flusher lock could not be taken (see errors).
  bool flushed = false;
  int delivered = 0;
  int deferred = 0;
  int failed = 0;       // moved to failed/
  int busy = 0;         // skipped: another process held the message
  int held = 0;         // left alone: held by the administrator (those looked at)
  // The flush stopped at a removal or state write that failed (see above).
  bool halted = false;
  // Why the last message deferred was (in words, not escaped): for a
  // summary line.
  std::string lastDeferral;
  // Faults of the queue itself (a state that could not be written, a
  // leftover that could not be removed), in words; each is logged too.
  std::vector<std::string> errors;
};

// Whether a message is due at `now`: it is not held, and its next try has
// come or lies further ahead than any back-off could have put it (the clock
// was set back).
bool IsDue(const QueuedMessage& message, int64_t now);

// Flushes the queue as described above, delivering through `deliverer`.
// Returns once nothing due is left that this run has not tried, or at once
// when another flusher holds the lock. Every wait is the deliverer's, and so
// bounded.
FlushReport FlushQueue(const QueueStore& store, Deliverer& deliverer, const FlushOptions& options);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_FLUSH_H
