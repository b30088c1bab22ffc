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
// Every outcome is logged: delivered, deferred, given up.
//
// One flusher per queue, and no message stranded. A queueing run stores its
// message (and lets go of the message's lock) before it tries the flusher
// lock; when it finds that lock held, it leaves the message to the flusher
// that holds it. That flusher may be past its last look at the queue, so
// after it releases the lock it looks once more, and when it sees a message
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
// A flush removes first what killed runs left behind (QueueStore::
// RemoveLeftovers). A message that a flusher killed mid-way left behind is
// still queued whole; one killed between the server's acceptance and the
// removal is delivered again by the next flush (one duplicate, with the same
// Message-ID). Removals are flushed to disk in groups (at most 32, and at
// the end of every round): a power loss, unlike a kill, may bring back up to
// that many delivered messages, to be sent once more; none is ever lost.
#ifndef ALERTMAIL_TOOLS_MAILKIT_FLUSH_H
#define ALERTMAIL_TOOLS_MAILKIT_FLUSH_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mailkit/queue/deliverer.h"
#include "mailkit/queue/log.h"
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
  int held = 0;         // left alone: held by the administrator (at the last look)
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
