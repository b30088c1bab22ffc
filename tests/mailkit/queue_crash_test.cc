// Crash safety: a queueing run, a flush and each administration command are killed (SIGKILL, from the
// queue's step hook in a forked child) at every step they take, one run per
// step; then a clean flush runs and every alert is counted: queued whole or
// delivered, at most one duplicate (only for a kill between the server's
// acceptance and the removal), and no torn, empty or stray file left.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>

#include "fixtures/temp_dir.h"
#include "mailkit/queue/flush.h"
#include "mailkit/queue/queue.h"
#include "mailkit/admin/queue_admin.h"
#include "queue_support.h"

namespace {

using queuetest::Names;
using queuetest::TestEnvelope;
using queuetest::TestMail;
using queuetest::TestRoute;
using Strings = std::vector<std::string>;

constexpr int64_t kStart = 1700000000;

// The child's hook: reports every step on a pipe, and kills the child at
// step number g_killAt (0: never).
int g_killAt = 0;
int g_steps = 0;
int g_reportFd = -1;

void ReportAndKill(const char* step) {
  const std::string line = std::string(step) + "\n";
  if (write(g_reportFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(99);
  if (++g_steps == g_killAt) raise(SIGKILL);
}

struct ChildRun {
  bool killed = false;
  Strings steps;  // every step it reached, the last one where it was killed
};

// Runs `body` in a child that is killed at step `killAt` (0: runs to the end).
ChildRun RunKilledAt(int killAt, const std::function<void()>& body) {
  ChildRun run;
  int report[2];
  if (pipe(report) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    g_reportFd = report[1];
    g_killAt = killAt;
    g_steps = 0;
    mailkit::SetQueueStepHook(ReportAndKill);
    body();
    _exit(0);
  }
  close(report[1]);
  const std::string text = queuetest::ReadAll(report[0]);
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) run.steps.push_back(line);
  return run;
}

size_t IndexOf(const Strings& steps, const std::string& step) {
  return static_cast<size_t>(std::find(steps.begin(), steps.end(), step) - steps.begin());
}

// What a clean flush delivers (a full one, or one by the index), recorded
// per Message-ID: all that the record holds so far.
std::map<std::string, int> CleanFlush(const mailkit::QueueStore& store, const std::string& record, int64_t now,
                                      bool byIndex = false) {
  const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  queuetest::RecordingDeliverer deliverer;
  deliverer.recordFd = fd;
  mailkit::FlushOptions options;
  options.now = [now] { return now; };
  options.byIndex = byIndex;
  const mailkit::FlushReport report = mailkit::FlushQueue(store, deliverer, options);
  EXPECT_TRUE(report.flushed);  // no lock outlives the killed child
  EXPECT_TRUE(report.errors.empty()) << testing::PrintToString(report.errors);
  close(fd);
  return queuetest::CountRecorded(record);
}

// A new queue in `temp` with a complete index, as a first full flush leaves
// one.
void OpenWithIndex(const testkit::TempDir& temp, mailkit::QueueStore* store) {
  std::string error;
  ASSERT_TRUE(store->Open(temp.path() + "/queue", &error)) << error;
  queuetest::RecordingDeliverer nobody;
  ASSERT_TRUE(mailkit::FlushQueue(*store, nobody, mailkit::FlushOptions()).flushed);
  ASSERT_TRUE(store->index().complete());
}

TEST(QueueCrash, AQueueingKilledAtAnyStepLeavesTheMessageWholeOrNotAtAll) {
  const std::string mail = TestMail("<1@test>", std::string(100000, 'x') + "\r\n");
  const auto add = [&mail](const mailkit::QueueStore* store) {
    std::string id, error;
    store->Add(TestEnvelope(), TestRoute(), "<1@test>", "s", mail, kStart, &id, &error);
  };
  testkit::TempDir calibration;
  mailkit::QueueStore calibrationStore;
  ASSERT_NO_FATAL_FAILURE(OpenWithIndex(calibration, &calibrationStore));
  const Strings steps = RunKilledAt(0, [&] { add(&calibrationStore); }).steps;
  ASSERT_LT(IndexOf(steps, "add:indexed"), IndexOf(steps, "add:renamed"));
  ASSERT_LT(IndexOf(steps, "add:renamed"), steps.size());

  for (size_t k = 1; k <= steps.size(); ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k) + ": " + steps[k - 1]);
    testkit::TempDir temp;
    const std::string dir = temp.path() + "/queue";
    mailkit::QueueStore store;
    ASSERT_NO_FATAL_FAILURE(OpenWithIndex(temp, &store));
    const ChildRun run = RunKilledAt(static_cast<int>(k), [&] { add(&store); });
    ASSERT_TRUE(run.killed);
    ASSERT_EQ(run.steps.size(), k);
    ASSERT_EQ(run.steps.back(), steps[k - 1]);
    const bool queued = k > IndexOf(steps, "add:renamed");
    const mailkit::QueueListing listing = store.List();
    EXPECT_TRUE(listing.problems.empty());
    ASSERT_EQ(listing.messages.size(), queued ? 1u : 0u);
    if (queued) {
      EXPECT_EQ(queuetest::ReadFile(dir + "/" + listing.messages[0].id + "/message"), mail);
    }
    // A queued message is in the index whatever step the kill came at: the
    // next queueing run's flush finds it without a full one.
    std::map<std::string, int> delivered = CleanFlush(store, temp.path() + "/record", kStart + 10, true);
    EXPECT_EQ(delivered.count("<1@test>") ? delivered.at("<1@test>") : 0, queued ? 1 : 0);
    delivered = CleanFlush(store, temp.path() + "/record", kStart + 10);
    EXPECT_EQ(delivered.count("<1@test>") ? delivered.at("<1@test>") : 0, queued ? 1 : 0);
    EXPECT_EQ(Names(dir), queuetest::QueueFolder({"failed"}, true));
    EXPECT_EQ(queuetest::IndexEntries(dir), Strings{"complete"});
    EXPECT_EQ(Names(dir + "/failed"), Strings{});
  }
}

void KillAFlushAtEveryStep(bool byIndex);

// A full flush (the timer's) and one by the index (a queueing run's), each
// killed at every step it takes.
TEST(QueueCrash, AFlushKilledAtAnyStepLosesNothingAndDuplicatesOnlyWhatWasJustAccepted) {
  for (const bool byIndex : {false, true}) {
    SCOPED_TRACE(byIndex ? "a flush by the index" : "a full flush");
    ASSERT_NO_FATAL_FAILURE(KillAFlushAtEveryStep(byIndex));
  }
}

void KillAFlushAtEveryStep(bool byIndex) {
  // One message accepted, one refused for now, one refused for good.
  const auto setUp = [](const mailkit::QueueStore& store) {
    int64_t created = kStart;
    for (const char* messageId : {"<accepted@test>", "<later@test>", "<refused@test>"}) {
      std::string id, error;
      EXPECT_TRUE(store.Add(TestEnvelope(), TestRoute(), messageId, "s", TestMail(messageId), created++, &id, &error));
    }
  };
  const auto flush = [byIndex](const mailkit::QueueStore& store, const std::string& record) {
    const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    queuetest::RecordingDeliverer deliverer;
    deliverer.recordFd = fd;
    deliverer.answer = [](const mailkit::Envelope&, const std::string& mail) {
      const std::string messageId = queuetest::MessageIdOf(mail);
      if (messageId == "<later@test>") return queuetest::Refused(mailkit::SmtpStep::kRcptTo, 451, "451 later");
      if (messageId == "<refused@test>") return queuetest::Refused(mailkit::SmtpStep::kRcptTo, 550, "550 no");
      return queuetest::Accepted();
    };
    mailkit::FlushOptions options;
    options.now = [] { return kStart + 10; };
    options.byIndex = byIndex;
    mailkit::FlushQueue(store, deliverer, options);
  };

  testkit::TempDir calibration;
  mailkit::QueueStore calibrationStore;
  ASSERT_NO_FATAL_FAILURE(OpenWithIndex(calibration, &calibrationStore));
  setUp(calibrationStore);
  const Strings steps = RunKilledAt(0, [&] { flush(calibrationStore, calibration.path() + "/record"); }).steps;
  const size_t moved = IndexOf(steps, "fail:moved");
  ASSERT_LT(moved, steps.size());
  ASSERT_EQ(std::count(steps.begin(), steps.end(), "flush:accepted"), 1);
  for (const char* step : {"postpone:written", "postpone:indexed", "remove:renamed", "remove:files-deleted"}) {
    ASSERT_LT(IndexOf(steps, step), steps.size()) << step;
  }

  for (size_t k = 1; k <= steps.size(); ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k) + ": " + steps[k - 1]);
    testkit::TempDir temp;
    const std::string dir = temp.path() + "/queue", record = temp.path() + "/record";
    mailkit::QueueStore store;
    ASSERT_NO_FATAL_FAILURE(OpenWithIndex(temp, &store));
    setUp(store);
    const ChildRun run = RunKilledAt(static_cast<int>(k), [&] { flush(store, record); });
    ASSERT_TRUE(run.killed);
    ASSERT_EQ(run.steps.back(), steps[k - 1]);

    // Every message is whole wherever it is.
    for (const mailkit::QueuedMessage& m : store.List().messages) {
      EXPECT_EQ(queuetest::ReadFile(dir + "/" + m.id + "/message"), TestMail(m.messageId));
    }
    EXPECT_TRUE(store.List().problems.empty());
    // What the index leads to after the kill, then what a full flush finds
    // besides: together, every message once (the one just accepted twice).
    const std::map<std::string, int> byTheIndex = CleanFlush(store, record, kStart + 10 + 7200, true);
    std::map<std::string, int> delivered = CleanFlush(store, record, kStart + 10 + 7200);
    EXPECT_EQ(delivered, byTheIndex);  // the index missed none
    EXPECT_EQ(delivered["<accepted@test>"], steps[k - 1] == "flush:accepted" ? 2 : 1);
    EXPECT_EQ(delivered["<later@test>"], 1);
    const mailkit::QueueListing failed = store.ListFailed();
    EXPECT_TRUE(failed.problems.empty());
    const bool inFailed = k > moved;  // the move had been made
    EXPECT_EQ(delivered["<refused@test>"], inFailed ? 0 : 1);
    ASSERT_EQ(failed.messages.size(), inFailed ? 1u : 0u);
    if (inFailed) {
      const std::string folder = dir + "/failed/" + failed.messages[0].id;
      EXPECT_EQ(queuetest::ReadFile(folder + "/message"), TestMail("<refused@test>"));
      const Strings files = Names(folder);
      EXPECT_TRUE(files == (Strings{"control", "message", "reason"}) || files == (Strings{"control", "message"}))
          << testing::PrintToString(files);
    }
    EXPECT_EQ(Names(dir), queuetest::QueueFolder({"failed"}, true));
    EXPECT_EQ(queuetest::IndexEntries(dir), Strings{"complete"});
  }
}

// A flush's removals go to disk from a thread of its own while the
// deliveries go on: a kill there, whatever the connections were doing at
// that moment, loses nothing and sends again at most what each connection
// had under way. The child is killed at the first or the second of those
// flushes to disk (the hook is called from several threads, so it counts
// atomically).
std::atomic<int> g_syncsBeforeKill{0};
void KillAtRemovalsSynced(const char* step) {
  if (std::strcmp(step, "flush:removals-synced") == 0 && --g_syncsBeforeKill == 0) raise(SIGKILL);
}

TEST(QueueCrash, AFlushKilledWhileItsRemovalsGoToDiskLosesNothing) {
  constexpr int kMessages = 150, kConnections = 2;
  for (const int syncs : {1, 2}) {
    SCOPED_TRACE("killed at flush to disk " + std::to_string(syncs));
    testkit::TempDir temp;
    const std::string dir = temp.path() + "/queue", record = temp.path() + "/record";
    mailkit::QueueStore store;
    ASSERT_NO_FATAL_FAILURE(OpenWithIndex(temp, &store));
    for (int i = 0; i < kMessages; ++i) {
      const std::string messageId = "<" + std::to_string(i) + "@test>";
      std::string id, error;
      ASSERT_TRUE(store.Add(TestEnvelope(), TestRoute(), messageId, "s", TestMail(messageId), kStart + i, &id, &error));
    }
    const pid_t pid = fork();
    if (pid == 0) {
      g_syncsBeforeKill = syncs;
      mailkit::SetQueueStepHook(KillAtRemovalsSynced);
      const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      queuetest::RecordingDeliverer deliverer;
      deliverer.recordFd = fd;
      mailkit::FlushOptions options;
      options.now = [] { return kStart + 100; };
      options.connections = kConnections;
      mailkit::FlushQueue(store, deliverer, options);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::map<std::string, int> killed = queuetest::CountRecorded(record);
    EXPECT_GE(killed.size(), static_cast<size_t>(32 * syncs));
    EXPECT_LT(killed.size(), static_cast<size_t>(kMessages));
    for (const mailkit::QueuedMessage& m : store.List().messages) {
      EXPECT_EQ(queuetest::ReadFile(dir + "/" + m.id + "/message"), TestMail(m.messageId));
    }
    const std::map<std::string, int> delivered = CleanFlush(store, record, kStart + 200);
    int twice = 0;
    for (int i = 0; i < kMessages; ++i) {
      const std::string messageId = "<" + std::to_string(i) + "@test>";
      const int sent = delivered.count(messageId) ? delivered.at(messageId) : 0;
      EXPECT_GE(sent, 1) << messageId << " lost";
      EXPECT_LE(sent, 2) << messageId;
      twice += sent == 2;
    }
    EXPECT_LE(twice, kConnections);
    EXPECT_EQ(Names(dir), queuetest::QueueFolder({"failed"}, true));
    EXPECT_EQ(queuetest::IndexEntries(dir), Strings{"complete"});
  }
}

// Where a message is, whole, after an administration command was killed:
// "waiting", "held", "failed" or "gone"; "torn" for anything else.
std::string WhereIs(const mailkit::QueueStore& store, const std::string& dir, const std::string& messageId) {
  std::string where = "gone";
  int found = 0;
  for (const bool failed : {false, true}) {
    const mailkit::QueueListing listing = failed ? store.ListFailed() : store.List();
    if (!listing.problems.empty()) return "torn";
    for (const mailkit::QueuedMessage& m : listing.messages) {
      const std::string folder = dir + (failed ? "/failed/" : "/") + m.id;
      if (m.messageId != messageId) continue;
      if (queuetest::ReadFile(folder + "/message") != TestMail(messageId)) return "torn";
      ++found;
      where = failed ? "failed" : m.held ? "held" : "waiting";
    }
  }
  return found > 1 ? "torn" : where;
}

TEST(QueueCrash, AnAdministrationCommandKilledAtAnyStepLeavesTheMessageAsItWasOrAsAsked) {
  struct Case {
    mailkit::AdminAction action;
    bool failedFirst;   // the message is in failed/ before the command
    const char* after;  // where the command puts it
  } cases[] = {
      {mailkit::AdminAction::kDelete, false, "gone"},   {mailkit::AdminAction::kDelete, true, "gone"},
      {mailkit::AdminAction::kHold, false, "held"},     {mailkit::AdminAction::kRetry, true, "waiting"},
      {mailkit::AdminAction::kReroute, false, "waiting"},
  };
  const auto setUp = [](const mailkit::QueueStore& store, bool failed) {
    std::string id, error;
    EXPECT_TRUE(store.Add(TestEnvelope(), TestRoute(), "<1@test>", "s", TestMail("<1@test>"), kStart, &id, &error));
    if (!failed) return id;
    mailkit::LockedMessage locked;
    EXPECT_EQ(locked.Lock(store, id, &error), mailkit::LockedMessage::kLocked);
    EXPECT_TRUE(locked.MoveToFailed(store, "550 no", &error)) << error;
    return id;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(mailkit::AdminVerb(c.action));
    const auto command = [&c](const mailkit::QueueStore& store, const std::string& id) {
      mailkit::AdminRequest request;
      request.action = c.action;
      request.ids = {id};
      request.route = TestRoute("new.example.com");
      request.now = kStart;
      mailkit::Administer(store, request);
    };
    testkit::TempDir calibration;
    mailkit::QueueStore calibrationStore;
    std::string error;
    ASSERT_TRUE(calibrationStore.Open(calibration.path() + "/queue", &error)) << error;
    const std::string calibrationId = setUp(calibrationStore, c.failedFirst);
    const Strings steps = RunKilledAt(0, [&] { command(calibrationStore, calibrationId); }).steps;
    ASSERT_FALSE(steps.empty());
    ASSERT_EQ(WhereIs(calibrationStore, calibration.path() + "/queue", "<1@test>"), c.after);

    const std::string before = c.failedFirst ? "failed" : "waiting";
    for (size_t k = 1; k <= steps.size(); ++k) {
      SCOPED_TRACE("killed at step " + std::to_string(k) + ": " + steps[k - 1]);
      testkit::TempDir temp;
      const std::string dir = temp.path() + "/queue";
      mailkit::QueueStore store;
      ASSERT_TRUE(store.Open(dir, &error)) << error;
      const std::string id = setUp(store, c.failedFirst);
      ASSERT_TRUE(RunKilledAt(static_cast<int>(k), [&] { command(store, id); }).killed);
      const std::string where = WhereIs(store, dir, "<1@test>");
      EXPECT_TRUE(where == before || where == c.after) << where;
      // What a kill left is cleared by the next flush, and the message is
      // still sent exactly when it is still waiting.
      const std::map<std::string, int> delivered = CleanFlush(store, temp.path() + "/record", kStart + 10);
      EXPECT_EQ(delivered.count("<1@test>"), where == "waiting" ? 1u : 0u);
      EXPECT_EQ(Names(dir), queuetest::QueueFolder(where == "held" ? Strings{id, "failed"} : Strings{"failed"}, true));
    }
  }
}

}  // namespace
