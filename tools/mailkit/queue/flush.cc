#include "mailkit/queue/flush.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace mailkit {

bool GivesUpQueuedMessage(const DeliveryOutcome& outcome) {
  return !outcome.accepted && IsTransactionStep(outcome.step) &&
         ClassifyOutcome(outcome) == FailureKind::kPermanent;
}

namespace {

// Removals flushed to disk together, while the deliveries go on (see
// FolderSyncer): with one group on its way to the disk and the next one
// growing, a power loss may send at most twice this many delivered
// messages once more. A delivery waits for the disk only when a whole
// group is ready before the one before it is on disk, so a disk slower than
// the deliveries still gets one flush per group, as many as it did when the
// flush waited for each.
constexpr int kRemovalsPerSync = 32;

std::string Duration(int64_t seconds) {
  if (seconds >= 2 * 86400) return std::to_string(seconds / 86400) + " days";
  if (seconds >= 2 * 3600) return std::to_string(seconds / 3600) + " hours";
  return std::to_string(seconds / 60) + " minutes";
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Flushes the queue folder to disk on a thread of its own, so that no
// delivery waits for the disk to take the removals before it. At most one
// flush is under way: asking for the next one waits for it, so what may be
// lost by a power loss is what that flush covers and what was removed since.
// Threading: Ask and Wait may be called from several threads at once.
class FolderSyncer {
 public:
  // `sync` flushes the folder and deals with a failure itself.
  explicit FolderSyncer(std::function<void()> sync) : sync_(std::move(sync)) {}
  ~FolderSyncer();
  FolderSyncer(const FolderSyncer&) = delete;
  FolderSyncer& operator=(const FolderSyncer&) = delete;

  // Has what was removed so far flushed, once the flush under way is done;
  // returns without waiting for the new one (made here when no thread can
  // be started).
  void Ask();
  // Returns once no flush is under way or asked for.
  void Wait();

 private:
  void Loop();

  std::function<void()> sync_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

FolderSyncer::~FolderSyncer() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FolderSyncer::Ask() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !asked_ && !busy_; });
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&FolderSyncer::Loop, this);
    } catch (const std::system_error&) {
      lock.unlock();
      return sync_();  // no thread: the delivery waits for the disk
    }
  }
  asked_ = true;
  changed_.notify_all();
}

void FolderSyncer::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !asked_ && !busy_; });
}

void FolderSyncer::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return asked_ || stopping_; });
    if (!asked_) return;
    asked_ = false;
    busy_ = true;
    lock.unlock();
    sync_();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

// One message of a round's work: its name, and where it was found.
struct Item {
  std::string id;
  int64_t entry = -1;  // the due index's time for it; -1: not found in the index
  bool parked = false;  // locked once already and left for a connection to its route
  Route route;          // parked: its route
};

// A route that no message goes to for the rest of the run, and why.
struct DeadRoute {
  Route route;
  DeliveryOutcome outcome;
  std::string reason;
};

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
  void Begin();
  void RemoveLeftovers();
  bool Round();
  std::vector<Item> Candidates();
  bool HasFreeWork();
  void Work();
  bool Take(const Route* route, Item* item);
  bool LockItem(const Item& item, LockedMessage* message);
  bool Park(const Item& item, LockedMessage& message);
  void Look(LockedMessage& message, const Item& item, std::unique_ptr<DeliverySession>* session, Route* sessionRoute);
  void NotDue(const LockedMessage& message, const Item& item);
  void Deliver(LockedMessage& message, std::unique_ptr<DeliverySession>* session, Route* sessionRoute);
  void Settle(LockedMessage& message, const DeliveryOutcome& outcome, const std::string& reason);
  void Removed(LockedMessage& message, const DeliveryOutcome& outcome, const std::vector<std::string>& recipients);
  void Defer(LockedMessage& message, QueuedMessage state, const std::string& reason);
  void GiveUp(LockedMessage& message, const QueuedMessage* state, const std::string& reason);
  void Record(const QueuedMessage& message, const char* event, const std::string& reason,
              const std::vector<std::string>& recipients, bool withRetry = false);
  void Error(const std::string& text);
  void Halt(const std::string& text);
  void NoteIndex(const std::string& id, int64_t due);
  void SyncRemovals(bool always);
  void SyncFolder();
  bool RouteIsDead(const Route& route, DeliveryOutcome* outcome, std::string* reason);
  void MarkRouteDead(const Route& route, const DeliveryOutcome& outcome, const std::string& reason);
  void RebuildIndex();
  void DeleteDelivered();

  const QueueStore& store_;
  Deliverer& deliverer_;
  const FlushOptions& options_;
  bool indexed_ = false;              // flushing by the index (see flush.h)
  std::atomic<bool> halted_{false};   // a removal or state write failed
  std::vector<std::string> names_;    // a full flush: the queue's names as it began
  std::vector<std::string> leftovers_;  // and what others left there
  std::mutex mutex_;  // guards everything below
  FlushReport report_;
  std::unordered_set<std::string> looked_;  // every message locked and read in this run
  // A full flush: what the index is to say of each message it looked at
  // that is still queued (its next try; -1: no entry, it is held).
  std::unordered_map<std::string, int64_t> indexAt_;
  std::vector<Item> work_;  // this round's, oldest first
  size_t next_ = 0;         // the first of work_ not taken yet
  std::vector<Item> parked_;
  size_t settledThisRound_ = 0;
  int unsyncedRemovals_ = 0;
  std::vector<DeadRoute> deadRoutes_;  // no message goes there in this run
  std::vector<std::string> delivered_;  // the folders of the messages delivered, taken out of the queue
  // Last: its thread ends before what it uses goes.
  FolderSyncer syncer_{[this] { SyncFolder(); }};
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
  indexed_ = options_.byIndex && store_.index().complete();
  if (!indexed_) Begin();
  for (bool first = true;; first = false) {
    while (Round()) {
    }
    if (first) {
      RemoveLeftovers();
      RebuildIndex();
    }
    QueueStep("flush:releasing");
    lock.Release();
    QueueStep("flush:released");
    // Messages queued while this run was finishing: see flush.h.
    if (halted_ || !HasFreeWork() || lock.TryAcquire(store_, &error) != FlusherLock::kAcquired) break;
    QueueStep("flush:reacquired");
  }
  DeleteDelivered();
  return report_;
}

// A full flush begins with the names to look at, and notes what killed
// runs and earlier flushes left, to be removed once the deliveries are done.
void FlushRun::Begin() { names_ = store_.MessageNames(&leftovers_); }

// What Begin found left by others: deleted after the deliveries, before the
// index is rebuilt (an entry of a queueing that was killed goes with it).
void FlushRun::RemoveLeftovers() {
  if (indexed_ || halted_) return;
  std::vector<std::string> problems;
  store_.RemoveLeftovers(leftovers_, &problems);
  store_.RemoveUnrecordedReasons();
  for (const std::string& problem : problems) Error(problem);
}

// The messages to look at now that this run has not looked at, oldest
// first: the first ones of the options, then what the index says is due
// (by the index) or every name in the queue (a full flush).
std::vector<Item> FlushRun::Candidates() {
  std::vector<Item> items;
  std::unordered_set<std::string> listed;
  const auto add = [&](const std::string& id, int64_t entry) {
    if (looked_.count(id) == 0 && listed.insert(id).second) items.push_back({id, entry, false, Route()});
  };
  for (const std::string& id : options_.first) add(id, -1);
  if (indexed_) {
    std::vector<DueIndex::Entry> due = store_.index().Due(Now());
    std::sort(due.begin(), due.end(), [](const DueIndex::Entry& a, const DueIndex::Entry& b) { return a.id < b.id; });
    for (const DueIndex::Entry& entry : due) add(entry.id, entry.due);
  } else {
    const std::vector<std::string> names = names_.empty() ? store_.MessageNames() : std::move(names_);
    names_.clear();
    for (const std::string& name : names) add(name, -1);
  }
  return items;
}

// One round: every candidate. true when another round may find more
// (something was settled, so new messages may have come).
bool FlushRun::Round() {
  if (halted_) return false;
  work_ = Candidates();
  next_ = 0;
  parked_.clear();
  if (work_.empty()) return false;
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
  return settledThisRound_ > 0 && !halted_;
}

// Whether, with the lock released, something is due that this run has not
// looked at and nobody holds.
bool FlushRun::HasFreeWork() {
  for (const Item& item : Candidates()) {
    LockedMessage probe;
    std::string error;
    if (probe.Lock(store_, item.id, &error) == LockedMessage::kLocked &&
        (!probe.readError().empty() || Due(probe.message()))) {
      return true;
    }
  }
  return false;
}

// The next message of this round: one parked for the route of the open
// connection when there is one, else the next not looked at, else any
// parked one.
bool FlushRun::Take(const Route* route, Item* item) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto parked = parked_.end();
  for (auto it = parked_.begin(); route != nullptr && it != parked_.end(); ++it) {
    if (it->route == *route) {
      parked = it;
      break;
    }
  }
  if (parked == parked_.end() && next_ < work_.size()) {
    *item = work_[next_++];
    return true;
  }
  if (parked == parked_.end()) parked = parked_.begin();
  if (parked == parked_.end()) return false;
  *item = *parked;
  parked_.erase(parked);
  return true;
}

// Locks the item's message: true when held, else it is left (another
// process holds it, it is gone, or the lock failed).
bool FlushRun::LockItem(const Item& item, LockedMessage* message) {
  std::string error;
  switch (message->Lock(store_, item.id, &error)) {
    case LockedMessage::kBusy: {
      std::lock_guard<std::mutex> guard(mutex_);
      ++report_.busy;
      return false;
    }
    case LockedMessage::kGone:
      // An entry of a message that is not queued (or not yet: Add writes
      // the entry first) leads nowhere.
      if (item.entry >= 0 && !store_.Holds(item.id)) store_.index().Drop(item.entry, item.id);
      return false;
    case LockedMessage::kFailed:
      Error(error);
      return false;
    case LockedMessage::kLocked:
      break;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  looked_.insert(item.id);
  return true;
}

// Leaves a message for another route than the open connection's for later
// in the round, when messages not looked at remain that may be for this
// one, or older ones are parked already: true when parked (and its lock
// let go). A parked message is locked and read again when its turn comes.
bool FlushRun::Park(const Item& item, LockedMessage& message) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Behind older ones parked before it, also when it is the last.
  if (next_ >= work_.size() && parked_.empty()) return false;
  parked_.push_back({item.id, item.entry, true, message.message().route});
  message.Unlock();
  return true;
}

void FlushRun::Work() {
  std::unique_ptr<DeliverySession> session;
  Route sessionRoute;
  Item item;
  while (!halted_ && Take(session ? &sessionRoute : nullptr, &item)) {
    LockedMessage message;
    if (!LockItem(item, &message)) continue;
    QueueStep("flush:message-locked");
    if (!item.parked && session && message.readError().empty() && message.message().route != sessionRoute &&
        Park(item, message)) {
      continue;
    }
    Look(message, item, &session, &sessionRoute);
  }
}

// What becomes of a locked message: set aside when it cannot be read,
// delivered when due, else left as it is.
void FlushRun::Look(LockedMessage& message, const Item& item, std::unique_ptr<DeliverySession>* session,
                    Route* sessionRoute) {
  const bool readable = message.readError().empty();
  if (readable && !Due(message.message())) return NotDue(message, item);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++settledThisRound_;
  }
  const int64_t indexed = message.message().nextTry;
  if (!readable) {
    GiveUp(message, nullptr, message.readError());
  } else {
    Deliver(message, session, sessionRoute);
  }
  // The index's entry that led here, when the store kept another one.
  if (item.entry >= 0 && item.entry != indexed) store_.index().Drop(item.entry, item.id);
}

// A message that is not due (or another flusher tried it just now, or it is
// held): the index is made to say so.
void FlushRun::NotDue(const LockedMessage& message, const Item& item) {
  const QueuedMessage& m = message.message();
  if (m.held) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++report_.held;
  }
  const int64_t due = m.held ? -1 : m.nextTry;
  if (!indexed_) return NoteIndex(m.id, due);
  if (due >= 0 && item.entry != due) store_.index().Add(due, m.id);
  if (item.entry >= 0 && item.entry != due) store_.index().Drop(item.entry, m.id);
}

void FlushRun::Deliver(LockedMessage& message, std::unique_ptr<DeliverySession>* session, Route* sessionRoute) {
  // Nothing more is sent once what is sent can no longer be recorded.
  if (halted_) return;
  const QueuedMessage& queued = message.message();
  std::string data, error;
  if (!message.ReadData(&data, &error)) return GiveUp(message, nullptr, error);
  DeliveryOutcome outcome;
  std::string reason;
  if (RouteIsDead(queued.route, &outcome, &reason)) return Settle(message, outcome, reason);
  const auto start = std::chrono::steady_clock::now();
  if (*session == nullptr || *sessionRoute != queued.route) {
    session->reset();
    *session = deliverer_.Open(queued.route, &outcome);
    QueueStep("flush:opened");
    if (*session == nullptr) {
      outcome.accepted = false;
      MarkRouteDead(queued.route, outcome, DescribeOutcome(outcome));
      return Settle(message, outcome, DescribeOutcome(outcome));
    }
    *sessionRoute = queued.route;
  }
  if (halted_) return;
  outcome = (*session)->Send(queued.envelope, data);
  // A kill from here to the removal means one duplicate.
  QueueStep(outcome.accepted ? "flush:accepted" : "flush:not-accepted");
  if (!outcome.connectionUsable) session->reset();
  // A server too slow for one message holds no worker for the others.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!outcome.accepted && outcome.timedOut) {
    MarkRouteDead(queued.route, outcome,
                  "not tried: the server did not answer another message in time in this flush (" +
                      DescribeOutcome(outcome) + ")");
  } else if (took.count() > options_.slowDeliveryMs) {
    MarkRouteDead(queued.route, outcome,
                  "not tried: the server took " + std::to_string(took.count() / 1000) +
                      " s for another message in this flush");
  }
  Settle(message, outcome, DescribeOutcome(outcome));
}

void FlushRun::Settle(LockedMessage& message, const DeliveryOutcome& outcome, const std::string& reason) {
  const QueuedMessage& queued = message.message();
  if (!outcome.accepted) {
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
  if (deferredTo.empty()) return Removed(message, outcome, deliveredTo);
  Record(queued, "delivered", outcome.detail, deliveredTo);
  QueuedMessage state = queued;
  state.envelope.recipients = deferredTo;
  Defer(message, state, "refused for now for these recipients (the others were accepted)");
}

// A message the server accepted leaves the queue: one rename, flushed to
// disk with others (SyncRemovals); its files are deleted at the end.
void FlushRun::Removed(LockedMessage& message, const DeliveryOutcome& outcome,
                       const std::vector<std::string>& recipients) {
  const QueuedMessage queued = message.message();
  std::vector<std::string> removed;
  std::string error;
  const bool out = message.Remove(&error, false, &removed);
  Record(queued, "delivered", outcome.detail, recipients);
  if (!out) Halt(error + " (delivered; it is sent again once the queue can be written)");
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++report_.delivered;
    if (out) ++unsyncedRemovals_;
    delivered_.insert(delivered_.end(), removed.begin(), removed.end());
  }
  SyncRemovals(false);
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
  if (message.Postpone(state, &error)) {
    Record(state, "deferred", reason, state.envelope.recipients, true);
    NoteIndex(state.id, state.held ? -1 : state.nextTry);
  } else {
    Halt(state.id + ": cannot record the attempt: " + error);
    Record(state, "deferred", reason + " (its new state could not be written: it stays due)",
           state.envelope.recipients);
  }
  std::lock_guard<std::mutex> guard(mutex_);
  ++report_.deferred;
  report_.lastDeferral = reason;
}

void FlushRun::GiveUp(LockedMessage& message, const QueuedMessage* state, const std::string& reason) {
  std::string error;
  // The last attempt in the state first: what failed/ shows is then true
  // even when the move is what a crash interrupts.
  if (state != nullptr && !message.Update(*state, &error)) {
    return Halt(state->id + ": cannot record the attempt, so it stays queued: " + error);
  }
  const QueuedMessage shown = state != nullptr ? *state : message.message();
  if (!message.MoveToFailed(store_, reason, &error)) {
    Halt(error);
    if (message.queued()) return;  // not moved: it stays as it was
  }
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

// The first failure is the report's first error, the one that says the
// flush stops: marked and recorded under one lock, so that a second worker
// failing at the same moment cannot put its own line before it.
void FlushRun::Halt(const std::string& text) {
  std::string line;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const bool first = !halted_.exchange(true);
    line = first ? text + "; the flush stops here" : text;
    report_.errors.push_back(line);
    report_.halted = true;
  }
  if (options_.log != nullptr) options_.log->Write(LogLevel::kError, "queue " + store_.path() + ": " + line);
}

void FlushRun::NoteIndex(const std::string& id, int64_t due) {
  if (indexed_) return;
  std::lock_guard<std::mutex> guard(mutex_);
  indexAt_[id] = due;
}

// Has the queue folder flushed to disk once kRemovalsPerSync removals wait
// for it, beside the deliveries; `always` (a round's end) flushes whatever
// waits, and returns once every removal made is on disk.
void FlushRun::SyncRemovals(bool always) {
  bool due;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    due = unsyncedRemovals_ > 0 && (always || unsyncedRemovals_ >= kRemovalsPerSync);
    if (due) unsyncedRemovals_ = 0;
  }
  if (!always) {
    if (due) syncer_.Ask();
    return;
  }
  syncer_.Wait();
  if (due) SyncFolder();
}

void FlushRun::SyncFolder() {
  std::string error;
  if (!store_.SyncFolder(&error)) Halt(error);
  QueueStep("flush:removals-synced");
}

bool FlushRun::RouteIsDead(const Route& route, DeliveryOutcome* outcome, std::string* reason) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const DeadRoute& dead : deadRoutes_) {
    if (dead.route == route) {
      *outcome = dead.outcome;
      *reason = dead.reason;
      return true;
    }
  }
  return false;
}

// Another message for a server that could not be reached in this run (or
// was too slow) is deferred with the reason rather than waiting out another
// time-out.
void FlushRun::MarkRouteDead(const Route& route, const DeliveryOutcome& outcome, const std::string& reason) {
  std::lock_guard<std::mutex> guard(mutex_);
  DeliveryOutcome notTried = outcome;
  notTried.accepted = false;
  notTried.replyCode = 0;  // a refusal of another message decides nothing for these
  deadRoutes_.push_back({route, notTried, reason});
}

// A full flush makes the index say what it saw: each message it looked at
// that is still queued has its one entry, and an entry of a message no
// longer in the queue goes. The index is complete then, unless a write
// failed.
void FlushRun::RebuildIndex() {
  const DueIndex& index = store_.index();
  if (indexed_ || halted_ || !index.open()) return;
  std::unordered_set<std::string> kept;
  for (const DueIndex::Entry& entry : index.All()) {
    const auto wanted = indexAt_.find(entry.id);
    if (wanted != indexAt_.end() ? wanted->second != entry.due || !kept.insert(entry.id).second
                                 : !store_.Holds(entry.id)) {
      index.Drop(entry.due, entry.id);
    }
  }
  bool complete = true;
  for (const auto& [id, due] : indexAt_) {
    if (due >= 0 && kept.count(id) == 0) complete = index.Add(due, id) && complete;
  }
  index.Tidy();
  if (complete) index.SetComplete(true);
}

// The files of the messages delivered are deleted once the deliveries are
// done (or left to the next full flush): taking a message out of the queue
// is one rename, and what deleting costs (on some disks more than the
// delivery) is not paid between deliveries.
void FlushRun::DeleteDelivered() {
  if (!options_.deleteDelivered || delivered_.empty() || halted_) return;
  std::vector<std::string> problems;
  store_.RemoveLeftovers(delivered_, &problems);
  for (const std::string& problem : problems) Error(problem);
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
