// The queue: a private folder of messages waiting for the real server, kept
// so that no alert is lost when the program, the machine or the server goes
// down at any moment.
//
// Layout of the queue folder DIR (mode 0700; every file 0600):
//   DIR/.alertmail-queue  the mark that DIR is a queue, made with it (below)
//   DIR/<id>/message      the mail exactly as the program's sink received it
//   DIR/<id>/control      envelope, route, Message-ID, subject, delivery state
//   DIR/<id>/state        a newer delivery state, when one was written since (below)
//   DIR/failed/<id>/      a message given up, with `reason` beside the others
//   DIR/.due/             when each waiting message is due, as a hint (below)
//   DIR/.flush.lock       the flusher lock (below)
//   DIR/.new-<id>/        a message being queued (or a queueing that was killed)
//   DIR/.gone-<id>/       a message taken out of the queue, its files still to be deleted
//   DIR/.sink-<random>/   a message on its way in, as earlier versions left it (now it is
//                         kept in memory until it is queued): removed as a leftover
//   DIR/.log              the program's log while syslog cannot be reached (log.h)
// A message exists in the queue exactly when DIR/<id> exists, and DIR/<id>
// only ever appears whole: its folder is filled and flushed to disk under
// the name .new-<id>, then renamed (the rename is atomic) and DIR flushed.
// Leaving the queue is one rename too (to .gone-<id>, or into failed/); the
// files of a .gone- folder are deleted after it, and what a killed run
// leaves under a temporary name is removed by the next full flush
// (RemoveLeftovers). Nothing under a final name is ever torn or empty.
//
// The delivery state (attempts, last error, next try, ...) is written two
// ways, and of the two files the one holding the higher `revision` counts:
// - Update writes a whole new control file: control.new, flushed to disk,
//   renamed over control, the folder flushed. For what must last (a hold, a
//   new route, the last attempt of a message given up).
// - Postpone writes `state` in place, without waiting for the disk, and
//   with a checksum: the flush's deferrals, so that a flush of many
//   messages for a server that is down costs no disk flush per message.
//   Lost or torn by a crash, it is not read, and the message is tried as
//   the state before said: earlier than planned, never lost.
//
// The mark: DIR/.alertmail-queue is made when the queue is made (or first
// used by this version), and a folder that holds other things without it is
// refused, so that a path that leads elsewhere (a mistyped setting, a
// folder swapped by someone else) is never taken for a queue and has its
// entries moved or deleted. A queue made before the mark existed is
// recognised by what it holds: every entry is one a queue has (failed/, the
// flusher lock, the log, message folders whose names are as this program
// makes them, the leftovers' folders); it gets its mark then.
//
// The due index (DIR/.due/<minute>/<next try>-<id>, empty files, one per
// waiting message that is not held) lets a queueing run's delivery find
// what is due without reading every control file: Add (before the message
// is renamed into the queue), Update, Postpone, Remove and MoveToFailed
// keep it as they change a message, without flushing it to disk; an entry
// is moved only after the state it follows is written, so that what a kill
// leaves behind is an entry too early, never one too late. It is a hint:
// what it names is locked and read before anything is done with it, and a
// message it misses (after a power loss) is still found by a full flush
// (--flush, the timer), which rebuilds it. Only a complete
// index (DIR/.due/complete, made by a full flush) is used instead of a full
// listing; a failure to write an entry takes that mark away.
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
// Nothing others could have put there is read or sent: under its lock a
// message's folder must be this user's with mode 0700, and its control,
// state, message and reason files regular files of this user with one name,
// opened without following a link and without waiting (a FIFO in their
// place holds nobody) and checked on the opened descriptor. A message that
// fails this is "unsafe": it is not read, and a flush sets it aside in
// failed/.
//
// Threading: a QueueStore may be used from several threads at once once it
// is open; a LockedMessage and a FlusherLock belong to one thread at a time.
#ifndef ALERTMAIL_TOOLS_MAILKIT_QUEUE_H
#define ALERTMAIL_TOOLS_MAILKIT_QUEUE_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mailkit/io/descriptor.h"
#include "mailkit/net/route.h"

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
  // Which writing of the state this is: each Update and Postpone writes one
  // higher, and of control and state the higher counts (0: never changed).
  uint64_t revision = 0;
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

// The due index (see above). Its calls never wait for the disk. Those that
// write return false when the entry could not be written, and have then
// taken the index's completeness mark away, so that it is not used in place
// of a full listing until a full flush has rebuilt it.
// Threading: its calls may be made from several threads at once.
class DueIndex {
 public:
  struct Entry {
    int64_t due = 0;  // Unix time
    std::string id;   // the message's name
  };

  DueIndex() = default;
  DueIndex(const DueIndex&) = delete;
  DueIndex& operator=(const DueIndex&) = delete;

  // Opens DIR/.due in the queue folder `queue` (made, mode 0700, when
  // `create`; false and *error when that fails). Without it (an old queue
  // looked at with kExisting) the index stays closed: then nothing is
  // written, nothing is found and complete() is false.
  bool Open(int queue, bool create, std::string* error);
  bool open() const { return folder_.get() >= 0; }
  // Whether the index names every waiting message that is not held.
  bool complete() const;
  void SetComplete(bool complete) const;

  bool Add(int64_t due, const std::string& id) const;
  // The entry of `id` moved from `from` to `to` (added when it was missing).
  bool Move(int64_t from, int64_t to, const std::string& id) const;
  void Drop(int64_t due, const std::string& id) const;

  // The entries due at `now` by IsDue's rule (due by now, or further ahead
  // than any back-off could put a message), read from the minutes that can
  // hold them alone (the minute at the end of the longest back-off is not
  // one: it holds what that back-off put there, and an entry there that the
  // clock set back makes due waits for the clock to catch up); the empty
  // minutes met on the way are removed.
  std::vector<Entry> Due(int64_t now) const;
  // Every entry.
  std::vector<Entry> All() const;
  // Removes the minutes that hold no entry.
  void Tidy() const;

 private:
  Descriptor folder_;
};

// How QueueStore::Open ended.
enum class QueueOpening {
  kOpened,
  kMissing,  // QueueAccess::kExisting only: no queue at that path (nothing was made)
  kRefused,  // the path, the folder or what it holds is not fit for a queue (*error says why)
  kFailed,   // the system failed (a disk error, a read-only file system; *error says why)
};

enum class QueueAccess {
  kCreate,    // a queue to add to: made when missing, with what it holds
  kExisting,  // a queue to deliver from: it must be there (else kMissing); what it lacks is made
  kLookOnly,  // a queue to look at: it must be there, and nothing is made, not even a missing failed/
};

class QueueStore {
 public:
  QueueStore() = default;
  QueueStore(const QueueStore&) = delete;
  QueueStore& operator=(const QueueStore&) = delete;

  // Opens the queue at `path`. The path is resolved as OpenFolderPath does
  // (no symbolic link in any component; every folder on it root's or this
  // user's and writable by nobody else), the folder must be this user's
  // and writable by nobody else even with the sticky bit (a stranger could
  // plant a message there that the flush would send with this user's
  // credentials), and it must carry the queue's mark, or be empty, or hold
  // only what a queue holds (see above). Unless kLookOnly, what is missing
  // is made (with kCreate the folder too, mode 0700; failed/, the index,
  // the mark).
  QueueOpening Open(const std::string& path, QueueAccess access, std::string* error);
  // Open with kCreate: true when opened.
  bool Open(const std::string& path, std::string* error) {
    return Open(path, QueueAccess::kCreate, error) == QueueOpening::kOpened;
  }
  const std::string& path() const { return path_; }
  int folder() const { return folder_.get(); }  // the open queue folder
  int failedFolder() const { return failed_.get(); }  // -1: none (kExisting)
  const DueIndex& index() const { return index_; }

  // Queues one message durably. Returns only once it is on disk whole under
  // its final name (true, *id its name), or once nothing of it is left under
  // a final name (false, *error: "cannot queue the message in DIR: writing
  // the message: No space left on device"), or (false, *uncertain set when
  // given) once it is under its final name but could be neither flushed to
  // disk nor taken back out: it may then still be delivered, *id names it
  // and *error says why ("cannot flush the queue folder DIR to disk: ..."). `now` is its creation time and first due time (Unix time). A
  // message without recipients is refused. Returns with the message's lock
  // released, so that a flush started after it can take the message at once
  // (see flush.h).
  bool Add(const Envelope& envelope, const Route& route, const std::string& messageId, const std::string& subject,
           const std::string& data, int64_t now, std::string* id, std::string* error,
           bool* uncertain = nullptr) const;

  // Whether a message of that name is queued, or being queued.
  bool Holds(const std::string& id) const;

  // The messages in the queue, or in failed/, read without locks (each file
  // is always whole, so each is one consistent version).
  QueueListing List() const;
  QueueListing ListFailed() const;
  // The same read one message at a time, in the folder's order (not by
  // age), for a caller that need not hold them all: `message` gets each
  // message (valid only during the call) and the status of its folder
  // (its identity: st_dev, st_ino), `problem` each entry that is no
  // readable message. `failed`: the messages in failed/, with their reasons.
  using MessageVisitor = std::function<void(const QueuedMessage&, const struct stat&)>;
  using ProblemVisitor = std::function<void(const QueueProblem&)>;
  void Visit(bool failed, const MessageVisitor& message, const ProblemVisitor& problem) const;

  // The names of the queued messages, oldest first, without reading them;
  // *leftovers (when given) gets the names of what killed runs left.
  std::vector<std::string> MessageNames(std::vector<std::string>* leftovers = nullptr) const;

  // Removes what killed runs left: folders of queueings that never finished,
  // of removals whose files were not deleted yet and scratch folders, when
  // nobody holds their lock. Returns how many it removed; problems are
  // added to *problems. The second form takes the names MessageNames gave.
  int RemoveLeftovers(std::vector<std::string>* problems) const;
  int RemoveLeftovers(const std::vector<std::string>& leftovers, std::vector<std::string>* problems) const;
  // Of RemoveLeftovers: what a move to failed/ killed before its reason was
  // in place left in failed/.
  void RemoveUnrecordedReasons() const;

  // Flushes the queue folder itself to disk (what was renamed in or out of
  // it). false and *error.
  bool SyncFolder(std::string* error) const;

 private:
  std::string path_;
  Descriptor folder_;
  Descriptor failed_;
  DueIndex index_;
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
  // Whether the message is still under its name in the queue (or in
  // failed/): false once Remove or MoveToFailed has moved it, also when
  // they failed after that.
  bool queued() const { return locked() && inQueue_; }
  const QueuedMessage& message() const { return message_; }
  // Why the control file could not be read ("" when it was); for an unsafe
  // message "unsafe: " and what is wrong with it.
  const std::string& readError() const { return readError_; }
  // Whether what is held is not this user's alone (see above): not read,
  // and not to be written to or sent, only set aside (MoveToFailed).
  bool unsafe() const { return unsafe_; }

  // Reads the message bytes; false when the file cannot be read or its size
  // is not the one recorded.
  bool ReadData(std::string* data, std::string* error) const;
  // Writes a new state (attempts, last error, next try, the held mark, the
  // route; recipients may be narrowed): control.new, flushed, renamed over
  // control, folder flushed. `state.id` must be this message's; its
  // revision is set here. On false the old state stands.
  bool Update(const QueuedMessage& state, std::string* error);
  // Writes a new delivery state as Update does, but into `state`, in place
  // and without waiting for the disk (see above): a crash may bring back
  // the state before, never a torn one. For the flush's deferrals. On false
  // the old state stands.
  bool Postpone(const QueuedMessage& state, std::string* error);
  // Takes the message out of the queue (after the server accepted it) in
  // one rename, and deletes its files. Once the rename is done the message
  // counts as gone, even if deleting its files fails (they are then left for
  // RemoveLeftovers). With `syncQueueFolder` false the rename is not flushed
  // to disk here: the caller flushes the queue folder once for many
  // removals (QueueStore::SyncFolder), and a power loss before that may
  // bring the message back whole, to be sent once more; it is never lost.
  // With `deleteLater` the files are not deleted here: the folder's name
  // is added there, for the caller's RemoveLeftovers once its deliveries
  // are done.
  bool Remove(std::string* error, bool syncQueueFolder = true, std::vector<std::string>* deleteLater = nullptr);
  // Moves the message to DIR/failed/<id> and records `reason` there (not in
  // the folder of an unsafe message that is no folder of this user's).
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
  void HeldIn(const QueueStore& store, int folder, bool failed, const std::string& id);
  // Writes `state` as Update (durably) or Postpone does, and moves the
  // message's index entry.
  bool WriteState(const QueuedMessage& state, bool durably, std::string* error);
  // Lock for an entry that is no folder this user can open (a symbolic
  // link, a file, another user's folder): held by its name, unsafe.
  Result HoldUnsafeEntry(const QueueStore& store, int folder, bool failed, const std::string& id,
                         std::string* error);

  int queue_ = -1;  // the folder that holds the message: the queue's or failed/ (not owned)
  int home_ = -1;   // the queue folder (not owned)
  const DueIndex* index_ = nullptr;
  Descriptor fd_;   // the message folder, holding the lock (or, unsafe, the entry without a lock)
  bool inQueue_ = false;  // under its name in queue_
  bool failed_ = false;   // queue_ is failed/
  bool unsafe_ = false;
  bool lockedFolder_ = false;  // fd_ is a folder of this user's (locked)
  QueuedMessage message_;
  std::string readError_;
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
// field (a line per recipient; "held 1" only for a held message, "revision
// N" only after a change), then "end". In values, bytes below 0x20, 0x7F
// and '%' are written as %XX, so a value from outside can never end its
// line or pass for another key. The id is the folder's name and is not kept.
std::string FormatControl(const QueuedMessage& message);
// Reads a control file's text into *message (its id and reason untouched).
// false and *error ("line 4: bad port") on anything but a whole, well-formed
// file; keys it does not know are skipped (a newer version may add some).
bool ParseControl(const std::string& text, QueuedMessage* message, std::string* error);
// The state file's text: the control file's, with a checksum of what goes
// before it on a line before "end". ParseState reads only a text whose
// checksum holds, and nothing after its end line (what a longer state
// written before may leave behind a shorter one), so that a state torn by a
// crash is never taken for a state.
std::string FormatState(const QueuedMessage& message);
bool ParseState(const std::string& text, QueuedMessage* message, std::string* error);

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
// is in use on other threads; `calls` must outlive its use. Add flushes its
// two files at once, one of them from a thread of its own: `sync` must be
// safe to call from two threads at a time.
struct QueueDiskCalls {
  int (*sync)(int fd);
  int (*rename)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
};
void SetQueueDiskCalls(const QueueDiskCalls* calls);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_QUEUE_H
