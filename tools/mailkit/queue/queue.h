// The queue: a private folder of messages waiting for the real server, kept
// so that no alert is lost when the program, the machine or the server goes
// down at any moment.
//
// Layout of the queue folder DIR (mode 0700; every file 0600):
//   DIR/<id>/message      the mail exactly as the program's sink received it
//   DIR/<id>/control      envelope, route, Message-ID, subject, delivery state
//   DIR/failed/<id>/      a message given up, with `reason` beside the two
//   DIR/.flush.lock       the flusher lock (below)
//   DIR/.new-<id>/        a message being queued (or a queueing that was killed)
//   DIR/.gone-<id>/       a delivered message being removed (or a removal that was killed)
//   DIR/.sink-<random>/   a message on its way in (ScratchFolder), before it is queued
//   DIR/.log              the program's log while syslog cannot be reached (log.h)
// A message exists in the queue exactly when DIR/<id> exists, and DIR/<id>
// only ever appears whole: its folder is filled and flushed to disk under
// the name .new-<id>, then renamed (the rename is atomic) and DIR flushed.
// Leaving the queue is one rename too (to .gone-<id>, or into failed/).
// A state change (an attempt, a back-off) writes control.new, flushes it and
// renames it over control, so control is always one whole version; the
// message bytes are never written again. Nothing under a final name is ever
// torn or empty; what a killed run leaves under a temporary name is removed
// by the next flush (RemoveLeftovers).
//
// Locks are flock()s on open descriptors, so a process that dies (even by
// SIGKILL) holds none; a child made by fork() shares its parent's until it
// execs (every descriptor here is close-on-exec).
// - The message lock is taken on the message's folder, which keeps its
//   identity across renames. The queueing run holds it from the moment the
//   folder is made until the message is complete and renamed; a flusher holds
//   it from before it sends until the message is removed, moved or its new
//   state written. So one message is never sent by two processes at once,
//   and a leftover folder is removed only when nobody holds it.
// - The flusher lock (DIR/.flush.lock) lets one process at a time deliver
//   from the queue, so that a burst of alerts never becomes a burst of
//   connections. See flush.h for how a message queued while a flusher is
//   finishing still gets delivered.
//
// Threading: a QueueStore may be used from several threads at once once it
// is open; a LockedMessage and a FlusherLock belong to one thread at a time.
#ifndef ALERTMAIL_TOOLS_MAILKIT_QUEUE_H
#define ALERTMAIL_TOOLS_MAILKIT_QUEUE_H

#include <cstdint>
#include <string>
#include <vector>

#include "mailkit/net/route.h"
#include "mailkit/io/descriptor.h"

namespace mailkit {

// A message as its control file describes it.
struct QueuedMessage {
  std::string id;          // the queue's name for it (digits, dots)
  Envelope envelope;
  Route route;
  std::string messageId;   // the mail's Message-ID (from outside: escape it to show it)
  std::string subject;     // the mail's Subject header as written (from outside)
  uint64_t size = 0;       // bytes in `message`
  int64_t created = 0;     // Unix time it was queued
  int attempts = 0;        // delivery attempts so far
  int64_t lastAttempt = 0; // Unix time of the last one; 0 none
  std::string lastError;   // why the last one failed; empty none
  int64_t nextTry = 0;     // Unix time it is due
  // Held by the administrator: never delivered until released, whatever
  // its next try (a control file without the mark is not held).
  bool held = false;
  // In failed/ only: why it was given up ("" when a crash came before the
  // reason was written).
  std::string reason;
};

// An entry of the queue folder that is no readable message.
struct QueueProblem {
  std::string name;  // its name in the folder
  std::string text;  // in words: "<name>: its control file is damaged: line 3: bad port"
};

struct QueueListing {
  std::vector<QueuedMessage> messages;  // oldest first (created, then id)
  std::vector<QueueProblem> problems;   // in the folder's order
};

// The delay before the next try after `attempts` failed attempts: 1 minute
// after the first, doubling, never more than 1 hour.
int64_t BackOffSeconds(int attempts);
inline constexpr int64_t kMaxBackOffSeconds = 3600;
inline constexpr int64_t kDefaultLifetimeSeconds = 5 * 24 * 3600;

class QueueStore {
 public:
  QueueStore() = default;
  QueueStore(const QueueStore&) = delete;
  QueueStore& operator=(const QueueStore&) = delete;

  // Opens the queue at `path`, creating it (and DIR/failed) with mode 0700
  // when missing. Refused, with *error in the user's words: what
  // OpenPrivateFolder refuses, and also a folder others may write even with
  // the sticky bit (a stranger could plant a message there that the flush
  // would send with this user's credentials).
  bool Open(const std::string& path, std::string* error);
  const std::string& path() const { return path_; }
  int folder() const { return folder_.get(); }  // the open queue folder
  int failedFolder() const { return failed_.get(); }

  // Queues one message durably. Returns only once it is on disk whole under
  // its final name (true, *id its name), or once nothing of it is left under
  // a final name (false, *error: "cannot queue the message in DIR: writing
  // the message: No space left on device"). `now` is its creation time and
  // first due time (Unix time). A message without recipients is refused.
  // Returns with the message's lock released, so that a flush started after
  // it can take the message at once (see flush.h).
  bool Add(const Envelope& envelope, const Route& route, const std::string& messageId, const std::string& subject,
           const std::string& data, int64_t now, std::string* id, std::string* error) const;

  // The messages in the queue, or in failed/, read without locks (a control
  // file is always whole, so each is one consistent version).
  QueueListing List() const;
  QueueListing ListFailed() const;

  // Removes what killed runs left: folders of queueings that never finished,
  // of removals that never finished and scratch folders, when nobody holds
  // their lock.
  // Returns how many it removed; problems are added to *problems.
  int RemoveLeftovers(std::vector<std::string>* problems) const;

  // Flushes the queue folder itself to disk (what was renamed in or out of
  // it). false and *error.
  bool SyncFolder(std::string* error) const;

 private:
  std::string path_;
  Descriptor folder_;
  Descriptor failed_;
};

// One queued message held under its lock.
class LockedMessage {
 public:
  enum Result {
    kLocked,  // held; message() is its control file, or readError() says why it cannot be read
    kBusy,    // another process (or thread) holds it
    kGone,    // it is no longer in the queue (delivered, moved, never there)
    kFailed,  // the lock could not be taken; *error says why
  };

  LockedMessage() = default;
  ~LockedMessage();
  LockedMessage(const LockedMessage&) = delete;
  LockedMessage& operator=(const LockedMessage&) = delete;

  // Takes the lock of DIR/<id> without waiting, and reads its control file
  // under it (so what it holds is the newest state, not the one a listing
  // saw before another process changed it).
  Result Lock(const QueueStore& store, const std::string& id, std::string* error);
  // The same for a message given up, DIR/failed/<id> (its reason read too).
  // Held so, it may be updated, removed or moved back (MoveBack); it is
  // never moved to failed/ again.
  Result LockFailed(const QueueStore& store, const std::string& id, std::string* error);
  bool locked() const { return fd_.get() >= 0; }
  bool failed() const { return failed_; }  // locked in failed/
  const QueuedMessage& message() const { return message_; }
  // Why the control file could not be read ("" when it was).
  const std::string& readError() const { return readError_; }

  // Reads the message bytes; false when the file cannot be read or its size
  // is not the one recorded.
  bool ReadData(std::string* data, std::string* error) const;
  // Writes a new state (attempts, last error, next try, the held mark, the
  // route; recipients may be narrowed): control.new, flushed, renamed over
  // control, folder flushed.
  // `state.id` must be this message's. On false the old state stands.
  bool Update(const QueuedMessage& state, std::string* error);
  // Takes the message out of the queue (after the server accepted it) and
  // deletes it. Once the rename is done the message counts as gone, even if
  // deleting its files fails (they are then left for RemoveLeftovers). With
  // `syncQueueFolder` false the rename is not flushed to disk here: the
  // caller flushes the queue folder once for many removals
  // (QueueStore::SyncFolder), and a power loss before that may bring the
  // message back whole, to be sent once more; it is never lost.
  bool Remove(std::string* error, bool syncQueueFolder = true);
  // Moves the message to DIR/failed/<id> and records `reason` there.
  bool MoveToFailed(const QueueStore& store, const std::string& reason, std::string* error);
  // Moves a message locked in failed/ back into the queue under its name
  // (refused when a queued message has that name), both folders flushed to
  // disk, and drops its reason; it is then a queued message held under its
  // lock. A crash before the flush may leave it in failed/; after the move a
  // stale reason file may stay in its folder, which nothing reads there.
  bool MoveBack(std::string* error);
  // Lets go of the lock (also done by the destructor).
  void Unlock();

 private:
  Result LockIn(const QueueStore& store, int folder, bool failed, const std::string& id, std::string* error);

  int queue_ = -1;  // the folder that holds the message: the queue's or failed/ (not owned)
  int home_ = -1;   // the queue folder (not owned)
  Descriptor fd_;   // the message folder, holding the lock
  bool inQueue_ = false;  // under its name in queue_
  bool failed_ = false;   // queue_ is failed/
  QueuedMessage message_;
  std::string readError_;
};

// A private folder inside the queue (DIR/.sink-<random>, mode 0700) for a
// message on its way in: the program's sink writes the mail there before it
// is queued, so that it never lies anywhere less private than the queue.
// Held under its lock while the object lives; removed, with every file in
// it, when the object goes. A run killed meanwhile leaves it to
// RemoveLeftovers.
class ScratchFolder {
 public:
  ScratchFolder() = default;
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // false and *error ("cannot make a scratch folder in DIR: ...").
  bool Make(const QueueStore& store, std::string* error);
  const std::string& path() const { return path_; }  // "DIR/.sink-..."; empty before Make

 private:
  int queue_ = -1;  // the queue folder (not owned)
  Descriptor fd_;   // the scratch folder, holding the lock
  std::string name_;
  std::string path_;
};

// The queue-wide flusher lock.
class FlusherLock {
 public:
  enum Result { kAcquired, kBusy, kFailed };
  FlusherLock() = default;
  FlusherLock(const FlusherLock&) = delete;
  FlusherLock& operator=(const FlusherLock&) = delete;

  // Takes the lock without waiting: kBusy when another flusher holds it.
  Result TryAcquire(const QueueStore& store, std::string* error);
  bool held() const { return fd_.get() >= 0; }
  void Release() { fd_.Reset(); }

 private:
  Descriptor fd_;
};

// ---- the control file ----------------------------------------------------------

// The control file's text: a version line, then one "key value" line per
// field (a line per recipient; "held 1" only for a held message), then "end". In values, bytes below 0x20,
// 0x7F and '%' are written as %XX, so a value from outside can never end its
// line or pass for another key. The id is the folder's name and is not kept.
std::string FormatControl(const QueuedMessage& message);
// Reads a control file's text into *message (its id and reason untouched).
// false and *error ("line 4: bad port") on anything but a whole, well-formed
// file; keys it does not know are skipped (a newer version may add some).
bool ParseControl(const std::string& text, QueuedMessage* message, std::string* error);

// ---- test seam ------------------------------------------------------------------

// Called at every step of the queue's writes and of a flush that a crash
// could fall between, with the step's name ("add:message-synced",
// "flush:accepted", ...). Null unless a test sets it (the tests set it in a
// forked child to kill it there); the program never does.
using QueueStepHook = void (*)(const char* step);
void SetQueueStepHook(QueueStepHook hook);
// Calls the hook, if one is set.
void QueueStep(const char* step);

// The two calls that put the queue's writes on disk, through which every
// write of the queue makes them: a flush of a file or folder to disk
// (fsync(2)) and the rename of an entry (renameat2(2), with the flags
// given). A test may put in functions of its own that note each call and
// then make it, to see what reached the disk in which order; the program
// never does. Null puts back the system's. Not to be changed while the queue
// is in use on other threads; `calls` must outlive its use.
struct QueueDiskCalls {
  int (*sync)(int fd);
  int (*rename)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
};
void SetQueueDiskCalls(const QueueDiskCalls* calls);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_QUEUE_H
