// Flushing the queue: what is due, oldest first; removed when accepted;
// back-off, failed/ and the lifetime; connections; one flusher per queue,
// and nothing stranded when alerts are queued while a flush finishes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "fixtures/temp_dir.h"
#include "mailkit/queue/flush.h"
#include "mailkit/log/log.h"
#include "mailkit/queue/queue.h"
#include "queue_support.h"

namespace {

using mailkit::FlushReport;
using mailkit::LockedMessage;
using mailkit::QueuedMessage;
using queuetest::Accepted;
using queuetest::Names;
using queuetest::NoConnection;
using queuetest::Refused;
using queuetest::TestEnvelope;
using queuetest::TestMail;
using queuetest::TestRoute;
using mailkit::DeliveryOutcome;
using mailkit::Envelope;
using mailkit::Route;
using mailkit::SmtpStep;
using Strings = std::vector<std::string>;

constexpr int64_t kStart = 1700000000;
constexpr int64_t kDay = 86400;

class FlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path() + "/queue";
    logPath_ = temp_.path() + "/alertmail.log";
    std::string error;
    ASSERT_TRUE(store_.Open(dir_, &error)) << error;
    ASSERT_TRUE(log_.Open(logPath_, &error)) << error;
  }

  std::string Add(const std::string& messageId, int64_t created = kStart, const Strings& to = {"ops@example.com"},
                  const Route& route = TestRoute()) {
    std::string id, error;
    EXPECT_TRUE(store_.Add(TestEnvelope(to), route, messageId, "alert " + messageId, TestMail(messageId), created,
                           &id, &error))
        << error;
    return id;
  }

  FlushReport Flush(int64_t now, int connections = 1) {
    mailkit::FlushOptions options;
    options.now = [now] { return now; };
    options.log = &log_;
    options.connections = connections;
    return mailkit::FlushQueue(store_, deliverer_, options);
  }

  QueuedMessage Only() const {
    const mailkit::QueueListing listing = store_.List();
    EXPECT_EQ(listing.messages.size(), 1u);
    return listing.messages.empty() ? QueuedMessage() : listing.messages[0];
  }

  // The log's lines without their time stamp and process.
  Strings LogLines() const {
    Strings lines;
    std::istringstream in(queuetest::ReadFile(logPath_));
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("]: ") + 3));
    return lines;
  }

  void QueueWhileTheFlusherFinishes(bool byIndex);

  // No message left, nor anything of one: a complete index without entries.
  bool QueueIsEmpty() const {
    return Names(dir_) == queuetest::QueueFolder({"failed"}, true) &&
           queuetest::IndexEntries(dir_) == Strings{"complete"};
  }

  testkit::TempDir temp_;
  std::string dir_, logPath_;
  mailkit::QueueStore store_;
  mailkit::Log log_;
  queuetest::RecordingDeliverer deliverer_;
};

// Steps of the queue seen in this process (the hook is a plain function).
std::atomic<int> g_removalsSynced{0};
void CountSyncs(const char* step) {
  if (std::strcmp(step, "flush:removals-synced") == 0) ++g_removalsSynced;
}

TEST_F(FlushTest, RemovalsReachTheDiskInGroupsAndAtTheEndOfEveryRound) {
  for (int i = 0; i < 70; ++i) Add("<" + std::to_string(i) + "@test>", kStart + i);
  g_removalsSynced = 0;
  mailkit::SetQueueStepHook(CountSyncs);
  const FlushReport report = Flush(kStart + 100);
  mailkit::SetQueueStepHook(nullptr);
  EXPECT_EQ(report.delivered, 70);
  EXPECT_EQ(g_removalsSynced.load(), 3);  // after 32, after 64, and the last 6 at the round's end
  EXPECT_TRUE(QueueIsEmpty());
}

// A delivered message leaves the queue in one rename; --flush leaves
// deleting its files to the next full flush, which does it after its own
// deliveries, so that no delivery waits for a deletion.
TEST_F(FlushTest, AFlushThatLeavesItsDeletionsHasTheNextOneDeleteThemAfterItsDeliveries) {
  const std::string first = Add("<1@test>");
  mailkit::FlushOptions leaving;
  leaving.now = [] { return kStart + 10; };
  leaving.deleteDelivered = false;
  EXPECT_EQ(mailkit::FlushQueue(store_, deliverer_, leaving).delivered, 1);
  EXPECT_EQ(Names(dir_), queuetest::QueueFolder({".gone-" + first, "failed"}, true));
  EXPECT_EQ(Names(dir_ + "/.gone-" + first), (Strings{"control", "message"}));
  const std::string second = Add("<2@test>", kStart + 1);
  EXPECT_EQ(mailkit::FlushQueue(store_, deliverer_, leaving).delivered, 1);
  EXPECT_EQ(Names(dir_), queuetest::QueueFolder({".gone-" + second, "failed"}, true));
  EXPECT_EQ(Flush(kStart + 20).delivered, 0);
  EXPECT_TRUE(QueueIsEmpty());
  EXPECT_EQ(deliverer_.Attempts(), (Strings{"<1@test>", "<2@test>"}));
}

TEST(BackOff, OneMinuteDoublingToAnHour) {
  const int64_t expected[] = {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
  for (int attempts = 1; attempts <= 9; ++attempts) {
    EXPECT_EQ(mailkit::BackOffSeconds(attempts), expected[attempts - 1]) << attempts;
  }
  EXPECT_EQ(mailkit::BackOffSeconds(1000000), 3600);
}

// Oldest first: in the order they were queued, which their names begin
// with (the folder lists them in an order of its own).
TEST_F(FlushTest, DeliversWhatIsDueOldestFirstOverOneConnectionAndRemovesIt) {
  std::map<std::string, std::string> ids;
  for (int created : {10, 20, 30, 40, 50}) {
    const std::string messageId = "<" + std::to_string(created) + "@test>";
    ids[messageId] = Add(messageId, kStart + created);
  }
  const FlushReport report = Flush(kStart + 100);
  EXPECT_TRUE(report.flushed);
  EXPECT_EQ(report.delivered, 5);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(deliverer_.Attempts(), (Strings{"<10@test>", "<20@test>", "<30@test>", "<40@test>", "<50@test>"}));
  EXPECT_EQ(deliverer_.Opens().size(), 1u);
  for (const auto& delivery : deliverer_.Deliveries()) {
    EXPECT_EQ(delivery.route, TestRoute());
    EXPECT_EQ(delivery.envelope.sender, "monitor@example.com");
    EXPECT_EQ(delivery.envelope.recipients, Strings{"ops@example.com"});
    EXPECT_EQ(delivery.mail, TestMail(queuetest::MessageIdOf(delivery.mail)));  // byte for byte
  }
  EXPECT_TRUE(QueueIsEmpty());
  const Strings lines = LogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "delivered: message-id=\"<10@test>\" to=\"ops@example.com\" server=\"mail.example.com:587\" "
                      "queue-id=\"" + ids["<10@test>"] + "\" reason=\"250 2.0.0 Ok: queued\"");
  // Nothing left: a second flush sends nothing.
  Flush(kStart + 200);
  EXPECT_EQ(deliverer_.Attempts().size(), 5u);
}

TEST_F(FlushTest, ATemporaryFailureIsRetriedAfterABackOffThatDoublesUpToAnHour) {
  const std::string id = Add("<1@test>");
  bool accept = false;
  deliverer_.answer = [&accept](const Envelope&, const std::string&) {
    return accept ? Accepted() : Refused(SmtpStep::kRcptTo, 451, "451 4.7.1 Greylisted, try later");
  };
  int64_t now = kStart;
  size_t attempts = 0;
  for (int64_t delay : {60, 120, 240, 480, 960, 1920, 3600, 3600}) {
    const FlushReport report = Flush(now);
    EXPECT_EQ(report.deferred, 1);
    ASSERT_EQ(deliverer_.Attempts().size(), ++attempts);
    const QueuedMessage m = Only();
    EXPECT_EQ(m.attempts, static_cast<int>(attempts));
    EXPECT_EQ(m.lastAttempt, now);
    EXPECT_EQ(m.nextTry, now + delay);
    EXPECT_EQ(m.lastError, "the server answered \"451 4.7.1 Greylisted, try later\" to RCPT TO");
    Flush(now + delay - 1);  // not yet due
    EXPECT_EQ(deliverer_.Attempts().size(), attempts);
    now += delay;
  }
  accept = true;
  EXPECT_EQ(Flush(now).delivered, 1);
  EXPECT_TRUE(QueueIsEmpty());
  const Strings lines = LogLines();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0].rfind("deferred: message-id=\"<1@test>\" to=\"ops@example.com\" server=\"mail.example.com:587\" "
                           "queue-id=\"" + id + "\" attempts=1 next-try=\"",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("\" reason=\"the server answered \\\"451 4.7.1 Greylisted, try later\\\" to RCPT TO\""),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[8].rfind("delivered: ", 0), 0u);
}

TEST_F(FlushTest, AHeldMessageIsNeverSentAndNowIgnoresTheBackOffAlone) {
  const std::string held = Add("<held@test>");
  const std::string waiting = Add("<waiting@test>", kStart + 1);
  for (const std::string& id : {held, waiting}) {
    LockedMessage locked;
    std::string error;
    ASSERT_EQ(locked.Lock(store_, id, &error), LockedMessage::kLocked) << error;
    QueuedMessage state = locked.message();
    state.nextTry = kStart + 3000;  // a back-off that is not over
    state.held = id == held;
    ASSERT_TRUE(locked.Update(state, &error)) << error;
  }
  const FlushReport plain = Flush(kStart + 100);
  EXPECT_EQ(plain.delivered, 0);
  EXPECT_EQ(plain.held, 1);
  EXPECT_TRUE(deliverer_.Attempts().empty());

  mailkit::FlushOptions now;
  now.now = [] { return kStart + 100; };
  now.ignoreBackOff = true;
  const FlushReport report = mailkit::FlushQueue(store_, deliverer_, now);
  EXPECT_EQ(report.delivered, 1);
  EXPECT_EQ(deliverer_.Attempts(), Strings{"<waiting@test>"});
  EXPECT_EQ(Only().id, held);
  EXPECT_TRUE(Only().held);
  // Long past its next try, and still not due while held.
  EXPECT_EQ(Flush(kStart + 30 * kDay).delivered, 0);
  EXPECT_EQ(Only().id, held);
}

// A clock set back (by hand, or by a machine that woke with a wrong one)
// leaves no message waiting for a next try further ahead than any back-off
// puts one: it is tried at once, and its next try counts from the clock as
// it now is.
TEST_F(FlushTest, AClockSetBackMakesAMessageDueAgain) {
  Add("<1@test>");
  deliverer_.answer = [](const Envelope&, const std::string&) {
    return Refused(SmtpStep::kRcptTo, 451, "451 4.7.1 Greylisted, try later");
  };
  EXPECT_EQ(Flush(kStart).deferred, 1);
  ASSERT_EQ(Only().nextTry, kStart + 60);
  // An hour ahead is within a back-off: not due yet.
  EXPECT_EQ(Flush(kStart + 60 - 3600).deferred, 0);
  EXPECT_EQ(deliverer_.Attempts().size(), 1u);
  EXPECT_EQ(Flush(kStart - kDay).deferred, 1);
  EXPECT_EQ(deliverer_.Attempts().size(), 2u);
  const QueuedMessage m = Only();
  EXPECT_EQ(m.attempts, 2);
  EXPECT_EQ(m.lastAttempt, kStart - kDay);
  EXPECT_EQ(m.nextTry, kStart - kDay + 120);
}

TEST_F(FlushTest, APermanentRefusalOfTheMessageMovesItToFailedAndAFaultOfTheSettingsKeepsItQueued) {
  struct Case {
    const char* name;
    DeliveryOutcome openFailure;  // accepted: the connection opens
    DeliveryOutcome sendOutcome;
    bool givenUp;
  } cases[] = {
      {"550 to RCPT TO", Accepted(), Refused(SmtpStep::kRcptTo, 550, "550 5.1.1 <ops@example.com>: no such user"),
       true},
      {"554 after the data", Accepted(), Refused(SmtpStep::kMessage, 554, "554 5.7.1 Spam"), true},
      {"552 to MAIL FROM", Accepted(), Refused(SmtpStep::kMailFrom, 552, "552 5.3.4 Too big"), true},
      {"452 to RCPT TO", Accepted(), Refused(SmtpStep::kRcptTo, 452, "452 4.5.3 Too many recipients"), false},
      {"connection lost after the data", Accepted(), NoConnection("connection reset by peer"), false},
      {"535 to AUTH", Refused(SmtpStep::kAuth, 535, "535 5.7.8 Authentication failed"), Accepted(), false},
      {"554 greeting", Refused(SmtpStep::kGreeting, 554, "554 No service for you"), Accepted(), false},
  };
  cases[4].sendOutcome.step = SmtpStep::kMessage;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string messageId = "<" + std::to_string(++n) + "@test>";
    const int64_t now = kStart + n * 100;
    const std::string id = Add(messageId, now);
    deliverer_.openAnswer = [&c](const Route&, DeliveryOutcome* failure) {
      if (c.openFailure.accepted) return true;
      *failure = c.openFailure;
      return false;
    };
    deliverer_.answer = [&c](const Envelope&, const std::string&) { return c.sendOutcome; };
    const FlushReport report = Flush(now);
    const DeliveryOutcome& decisive = c.openFailure.accepted ? c.sendOutcome : c.openFailure;
    if (c.givenUp) {
      EXPECT_EQ(report.failed, 1);
      EXPECT_TRUE(store_.List().messages.empty());
      const mailkit::QueueListing failed = store_.ListFailed();
      ASSERT_FALSE(failed.messages.empty());
      const QueuedMessage& m = failed.messages.back();
      EXPECT_EQ(m.id, id);
      EXPECT_EQ(m.attempts, 1);
      EXPECT_EQ(m.reason, mailkit::DescribeOutcome(decisive));
      EXPECT_EQ(queuetest::ReadFile(dir_ + "/failed/" + id + "/message"), TestMail(messageId));
      EXPECT_EQ(LogLines().back().rfind("given up: message-id=\"" + messageId + "\"", 0), 0u);
    } else {
      EXPECT_EQ(report.deferred, 1);
      const QueuedMessage m = Only();
      EXPECT_EQ(m.attempts, 1);
      EXPECT_EQ(m.lastError, mailkit::DescribeOutcome(decisive));
      LockedMessage locked;
      std::string error;
      ASSERT_EQ(locked.Lock(store_, id, &error), LockedMessage::kLocked);
      ASSERT_TRUE(locked.Remove(&error));
    }
  }
}

TEST_F(FlushTest, AMessageMovedBackFromFailedByHandIsDeliveredAgain) {
  const std::string id = Add("<1@test>");
  deliverer_.answer = [](const Envelope&, const std::string&) {
    return Refused(SmtpStep::kRcptTo, 550, "550 5.1.1 no such user");
  };
  EXPECT_EQ(Flush(kStart).failed, 1);
  ASSERT_EQ(rename((dir_ + "/failed/" + id).c_str(), (dir_ + "/" + id).c_str()), 0);
  deliverer_.answer = [](const Envelope&, const std::string&) { return Accepted(); };
  EXPECT_EQ(Flush(kStart + 10).delivered, 1);
  EXPECT_TRUE(QueueIsEmpty());
  EXPECT_EQ(Names(dir_ + "/failed"), Strings{});
}

TEST_F(FlushTest, AMessagePastItsLifetimeIsGivenUpWhenItsLastTryFails) {
  Add("<stays-refused@test>");
  Add("<accepted-at-last@test>");
  bool serverBack = false;
  deliverer_.answer = [&serverBack](const Envelope&, const std::string& mail) {
    if (serverBack && queuetest::MessageIdOf(mail) == "<accepted-at-last@test>") return Accepted();
    return Refused(SmtpStep::kRcptTo, 451, "451 4.3.0 Try later");
  };
  EXPECT_EQ(Flush(kStart).deferred, 2);
  EXPECT_EQ(Flush(kStart + 5 * kDay - 60).deferred, 2);  // not yet past five days
  serverBack = true;
  const FlushReport report = Flush(kStart + 5 * kDay + 3600);
  EXPECT_EQ(report.delivered, 1);  // tried once more before it is given up
  EXPECT_EQ(report.failed, 1);
  EXPECT_TRUE(store_.List().messages.empty());
  const mailkit::QueueListing failed = store_.ListFailed();
  ASSERT_EQ(failed.messages.size(), 1u);
  EXPECT_EQ(failed.messages[0].messageId, "<stays-refused@test>");
  EXPECT_EQ(failed.messages[0].reason,
            "expired after 3 attempts in 5 days; last error: the server answered \"451 4.3.0 Try later\" to RCPT TO");

  // A shorter lifetime of the options.
  Add("<short@test>", kStart);
  mailkit::FlushOptions options;
  options.now = [] { return kStart + 120; };
  options.lifetimeSeconds = 60;
  serverBack = false;
  EXPECT_EQ(mailkit::FlushQueue(store_, deliverer_, options).failed, 1);
}

TEST_F(FlushTest, AServerThatCannotBeReachedIsTriedOncePerFlushAndEveryMessageDeferred) {
  for (const char* messageId : {"<1@test>", "<2@test>", "<3@test>"}) Add(messageId);
  deliverer_.openAnswer = [](const Route&, DeliveryOutcome* failure) {
    *failure = NoConnection("connection refused");
    return false;
  };
  const FlushReport report = Flush(kStart);
  EXPECT_EQ(report.deferred, 3);
  EXPECT_EQ(deliverer_.Opens().size(), 1u);
  for (const QueuedMessage& m : store_.List().messages) {
    EXPECT_EQ(m.attempts, 1);
    EXPECT_EQ(m.lastError, "cannot connect: connection refused");
    EXPECT_EQ(m.nextTry, kStart + 60);
  }
}

TEST_F(FlushTest, OneConnectionPerServerCarriesItsMessagesAndOneThatClosedIsReopened) {
  const Route a = TestRoute("a.example.com"), b = TestRoute("b.example.com");
  Add("<a1@test>", kStart + 1, {"ops@example.com"}, a);
  Add("<b1@test>", kStart + 2, {"ops@example.com"}, b);
  Add("<a2@test>", kStart + 3, {"ops@example.com"}, a);
  Add("<b2@test>", kStart + 4, {"ops@example.com"}, b);
  Add("<b3@test>", kStart + 5, {"ops@example.com"}, b);
  deliverer_.answer = [](const Envelope&, const std::string& mail) {
    DeliveryOutcome outcome = Accepted();
    outcome.connectionUsable = queuetest::MessageIdOf(mail) != "<b2@test>";  // say, a 421 after it
    return outcome;
  };
  EXPECT_EQ(Flush(kStart + 10).delivered, 5);
  EXPECT_EQ(deliverer_.Attempts(), (Strings{"<a1@test>", "<a2@test>", "<b1@test>", "<b2@test>", "<b3@test>"}));
  const std::vector<Route> opens = deliverer_.Opens();
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0], a);
  EXPECT_EQ(opens[1], b);
  EXPECT_EQ(opens[2], b);
  EXPECT_EQ(deliverer_.counters().open.load(), 0);  // every connection closed
}

TEST_F(FlushTest, RecipientsRefusedForNowKeepTheMessageForThemAlone) {
  const std::string id = Add("<1@test>", kStart, {"a@example.com", "b@example.com", "c@example.com"});
  deliverer_.answer = [](const Envelope& envelope, const std::string&) {
    DeliveryOutcome outcome = Accepted();
    if (envelope.recipients.size() == 3) {
      outcome.deferredRecipients = {"b@example.com"};
      outcome.refusedRecipients = {"c@example.com"};
    }
    return outcome;
  };
  Flush(kStart);
  const QueuedMessage m = Only();
  EXPECT_EQ(m.envelope.recipients, Strings{"b@example.com"});
  EXPECT_EQ(m.attempts, 1);
  EXPECT_EQ(m.nextTry, kStart + 60);
  const Strings lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("given up: message-id=\"<1@test>\" to=\"c@example.com\"", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("delivered: message-id=\"<1@test>\" to=\"a@example.com\"", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("deferred: message-id=\"<1@test>\" to=\"b@example.com\"", 0), 0u) << lines[2];

  EXPECT_EQ(Flush(kStart + 60).delivered, 1);
  const auto deliveries = deliverer_.Deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[1].envelope.recipients, Strings{"b@example.com"});
  EXPECT_TRUE(QueueIsEmpty());
}

TEST_F(FlushTest, NeverMoreConnectionsAtOnceThanAllowed) {
  for (int i = 0; i < 30; ++i) Add("<" + std::to_string(i) + "@test>", kStart + i);
  // Each connection waits for the others to open, so the flush must really
  // hold three at once (or this fails after the wait).
  std::mutex mutex;
  std::condition_variable allOpen;
  int opening = 0;
  bool met = true;
  deliverer_.openAnswer = [&](const Route&, DeliveryOutcome*) {
    std::unique_lock<std::mutex> lock(mutex);
    ++opening;
    allOpen.notify_all();
    met = allOpen.wait_for(lock, std::chrono::seconds(20), [&] { return opening >= 3; }) && met;
    return true;
  };
  deliverer_.sendTime = std::chrono::milliseconds(2);
  EXPECT_EQ(Flush(kStart + 100, 3).delivered, 30);
  EXPECT_TRUE(met);
  EXPECT_EQ(deliverer_.counters().mostOpen.load(), 3);
  EXPECT_EQ(deliverer_.Deliveries().size(), 30u);
  std::set<std::string> seen;
  for (const std::string& messageId : deliverer_.Attempts()) EXPECT_TRUE(seen.insert(messageId).second) << messageId;
  EXPECT_TRUE(QueueIsEmpty());
}

TEST_F(FlushTest, AMessageAnotherProcessHoldsIsLeftToIt) {
  const std::string held = Add("<held@test>", kStart);
  Add("<free@test>", kStart + 1);
  const pid_t holder = queuetest::HoldInChild([this, &held] {
    static LockedMessage m;
    std::string error;
    return m.Lock(store_, held, &error) == LockedMessage::kLocked;
  });
  ASSERT_GT(holder, 0);
  const FlushReport report = Flush(kStart + 10);
  EXPECT_EQ(report.delivered, 1);
  EXPECT_GE(report.busy, 1);
  EXPECT_EQ(deliverer_.Attempts(), Strings{"<free@test>"});
  queuetest::KillChild(holder);
  EXPECT_EQ(Flush(kStart + 20).delivered, 1);
  EXPECT_EQ(deliverer_.Attempts(), (Strings{"<free@test>", "<held@test>"}));
}

TEST_F(FlushTest, TwoFlushersInTwoProcessesDeliverEachMessageOnce) {
  constexpr int kMessages = 60, kFlushers = 4;
  for (int i = 0; i < kMessages; ++i) Add("<" + std::to_string(i) + "@test>", kStart + i);
  const std::string record = temp_.path() + "/record";
  const int recordFd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(recordFd, 0);
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kFlushers; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(start[1]);
      char c;
      if (read(start[0], &c, 1) != 0) _exit(3);  // all start when the pipe closes
      queuetest::RecordingDeliverer deliverer;
      deliverer.recordFd = recordFd;
      deliverer.sendTime = std::chrono::milliseconds(2);
      mailkit::FlushOptions options;
      options.now = [] { return kStart + 100; };
      _exit(mailkit::FlushQueue(store_, deliverer, options).flushed ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  int flushed = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) ++flushed;
  }
  close(recordFd);
  EXPECT_GE(flushed, 1);
  const std::map<std::string, int> counts = queuetest::CountRecorded(record);
  EXPECT_EQ(counts.size(), static_cast<size_t>(kMessages));
  for (const auto& count : counts) EXPECT_EQ(count.second, 1) << count.first;
  EXPECT_TRUE(QueueIsEmpty());
}

// The flusher's hook in the next test: at its first "flush:releasing" (its
// last look at the queue is done, the lock still held) it says so and waits
// for the test's word.
int g_pausedFd = -1, g_resumeFd = -1;
void PauseBeforeRelease(const char* step) {
  static bool paused = false;
  if (paused || std::strcmp(step, "flush:releasing") != 0) return;
  paused = true;
  char c = 'p';
  if (write(g_pausedFd, &c, 1) != 1 || read(g_resumeFd, &c, 1) != 1) _exit(90);
}

TEST_F(FlushTest, AMessageQueuedWhileTheFlusherIsFinishingIsDeliveredByIt) {
  for (const bool byIndex : {false, true}) {
    SCOPED_TRACE(byIndex ? "by the index" : "a full flush");
    ASSERT_NO_FATAL_FAILURE(QueueWhileTheFlusherFinishes(byIndex));
  }
}

void FlushTest::QueueWhileTheFlusherFinishes(bool byIndex) {
  ASSERT_TRUE(Flush(kStart).flushed);  // the index complete
  const std::string first = Add("<first@test>", kStart);
  const std::string record = temp_.path() + "/record" + (byIndex ? "-index" : "");
  const int recordFd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int paused[2], resume[2];
  ASSERT_GE(recordFd, 0);
  ASSERT_EQ(pipe(paused), 0);
  ASSERT_EQ(pipe(resume), 0);
  const pid_t flusher = fork();
  if (flusher == 0) {
    g_pausedFd = paused[1];
    g_resumeFd = resume[0];
    mailkit::SetQueueStepHook(PauseBeforeRelease);
    queuetest::RecordingDeliverer deliverer;
    deliverer.recordFd = recordFd;
    mailkit::FlushOptions options;
    options.now = [] { return kStart + 10; };
    options.byIndex = byIndex;
    options.first = {first};
    _exit(mailkit::FlushQueue(store_, deliverer, options).delivered);
  }
  close(paused[1]);
  close(resume[0]);
  char c = 0;
  ASSERT_EQ(read(paused[0], &c, 1), 1);
  // The queueing run: its message is stored, the flusher lock is held, so
  // it leaves the message to the flusher.
  Add("<late@test>", kStart + 5);
  EXPECT_FALSE(Flush(kStart + 10).flushed);
  ASSERT_EQ(write(resume[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(flusher, &status, 0), flusher);
  close(paused[0]);
  close(resume[1]);
  close(recordFd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);  // the flusher delivered both
  const std::map<std::string, int> counts = queuetest::CountRecorded(record);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"<first@test>", 1}, {"<late@test>", 1}}));
  EXPECT_TRUE(deliverer_.Attempts().empty());
  EXPECT_TRUE(QueueIsEmpty());
}

// As a burst of alerts would: many runs at once, each queueing and then
// flushing (or leaving its message to the flusher at work). With no flush
// after them, everything must have been delivered, once, over no more
// connections at once than allowed.
// Each run flushes as a queueing run does: a full flush, or (the program's
// way) its own message and what the index says is due.
TEST_F(FlushTest, AlertsQueuedWhileAFlushRunsAreNeverStranded) {
  constexpr int kRuns = 8, kAlertsPerRun = 25;
  for (const bool byIndex : {false, true}) {
    SCOPED_TRACE(byIndex ? "by the index" : "full flushes");
    // A complete index, as a first full flush leaves it.
    ASSERT_TRUE(Flush(kStart).flushed);
    const std::string record = temp_.path() + "/record" + (byIndex ? "-index" : "");
    const int recordFd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(recordFd, 0);
    queuetest::SharedCounters* counters = queuetest::NewSharedCounters();
    ASSERT_NE(counters, nullptr);
    std::vector<pid_t> children;
    for (int run = 0; run < kRuns; ++run) {
      const pid_t pid = fork();
      if (pid == 0) {
        queuetest::RecordingDeliverer deliverer;
        deliverer.recordFd = recordFd;
        deliverer.ShareCounters(counters);
        deliverer.sendTime = std::chrono::milliseconds(1);
        for (int alert = 0; alert < kAlertsPerRun; ++alert) {
          const std::string messageId = "<" + std::to_string(run) + "." + std::to_string(alert) + "@test>";
          std::string id, error;
          if (!store_.Add(TestEnvelope(), TestRoute(), messageId, "s", TestMail(messageId), time(nullptr), &id,
                          &error)) {
            _exit(1);
          }
          mailkit::FlushOptions options;
          options.connections = 2;
          options.byIndex = byIndex;
          options.first = {id};
          mailkit::FlushQueue(store_, deliverer, options);
        }
        _exit(0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    close(recordFd);
    const std::map<std::string, int> counts = queuetest::CountRecorded(record);
    EXPECT_EQ(counts.size(), static_cast<size_t>(kRuns * kAlertsPerRun));
    for (const auto& count : counts) EXPECT_EQ(count.second, 1) << count.first;
    EXPECT_EQ(Names(dir_), queuetest::QueueFolder({"failed"}, true));
    EXPECT_EQ(queuetest::IndexEntries(dir_), Strings{"complete"});
    EXPECT_LE(counters->mostOpen.load(), 2);
    EXPECT_GE(counters->opened.load(), 1);
    munmap(counters, sizeof *counters);
  }
}

// A queueing run's flush reads its own message and what the index says is
// due, and nothing else: a message the index does not name is left alone
// (a full flush finds it), one that is not due is not read.
TEST_F(FlushTest, AFlushByTheIndexTakesItsOwnMessagesAndWhatIsDueAndReadsNothingElse) {
  const std::string later = Add("<later@test>");
  deliverer_.answer = [](const Envelope&, const std::string&) {
    return Refused(SmtpStep::kRcptTo, 451, "451 4.7.1 Try later");
  };
  EXPECT_EQ(Flush(kStart).deferred, 1);  // a full flush: the index is complete after it
  ASSERT_EQ(queuetest::IndexEntries(dir_), (Strings{"28333334/1700000060-" + later, "complete"}));
  deliverer_.answer = [](const Envelope&, const std::string&) { return Accepted(); };
  const std::string other = Add("<other@test>", kStart + 1);
  const std::string own = Add("<own@test>", kStart + 2);
  // A message the index misses, and could not be read if it were looked at.
  const std::string missed = "1700000000.000000.1.0";
  ASSERT_EQ(mkdir((dir_ + "/" + missed).c_str(), 0700), 0);
  std::ofstream(dir_ + "/" + missed + "/control") << "not a control file\n";
  const auto byIndex = [this, &own](int64_t now) {
    mailkit::FlushOptions options;
    options.now = [now] { return now; };
    options.first = {own};
    options.byIndex = true;
    return mailkit::FlushQueue(store_, deliverer_, options);
  };
  EXPECT_EQ(byIndex(kStart + 10).delivered, 2);
  EXPECT_EQ(deliverer_.Attempts(), (Strings{"<later@test>", "<own@test>", "<other@test>"}));
  EXPECT_EQ(store_.ListFailed().problems.size() + store_.ListFailed().messages.size(), 0u);
  EXPECT_EQ(byIndex(kStart + 60).delivered, 1);  // its back-off over
  EXPECT_EQ(deliverer_.Attempts().back(), "<later@test>");
  EXPECT_EQ(Names(dir_), queuetest::QueueFolder({missed, "failed"}, true));
  // Without a complete index a flush by it is a full one.
  ASSERT_EQ(unlink((dir_ + "/.due/complete").c_str()), 0);
  EXPECT_EQ(byIndex(kStart + 70).failed, 1);
  EXPECT_EQ(Names(dir_ + "/failed"), Strings{missed});
  EXPECT_EQ(queuetest::IndexEntries(dir_), Strings{"complete"});
}

// What the flush's disk calls do in the next test: renames fail with
// EROFS, as on a file system gone read-only, once g_renamesLeft is used up.
std::atomic<int> g_renamesLeft{0};
int FailingRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (g_renamesLeft-- <= 0) {
    errno = EROFS;
    return -1;
  }
  return renameat2(fromDir, from, toDir, to, flags);
}

// Once a removal fails, what is sent could no longer be recorded: the flush
// sends nothing more. The message it could not remove is delivered again
// later (one duplicate); the others were never touched.
TEST_F(FlushTest, AFlushStopsAtTheFirstRemovalThatFailsAndSendsNothingAfter) {
  for (int i = 0; i < 5; ++i) Add("<" + std::to_string(i) + "@test>", kStart + i);
  g_renamesLeft = 1;
  const mailkit::QueueDiskCalls failing = {fsync, FailingRename};
  mailkit::SetQueueDiskCalls(&failing);
  const FlushReport report = Flush(kStart + 10, 2);
  mailkit::SetQueueDiskCalls(nullptr);
  EXPECT_TRUE(report.halted);
  EXPECT_LE(report.delivered, 3);  // one a connection may have been under way
  EXPECT_EQ(deliverer_.Attempts().size(), static_cast<size_t>(report.delivered));
  ASSERT_FALSE(report.errors.empty());
  EXPECT_NE(report.errors[0].find("cannot take it out of the queue: Read-only file system (delivered; it is sent "
                                  "again once the queue can be written); the flush stops here"),
            std::string::npos)
      << report.errors[0];
  const mailkit::QueueListing left = store_.List();
  EXPECT_EQ(left.messages.size(), 4u);
  for (const QueuedMessage& m : left.messages) EXPECT_EQ(m.attempts, 0) << m.id;
  // Writable again: the rest, the one not removed among them.
  EXPECT_EQ(Flush(kStart + 20).delivered, 4);
  EXPECT_TRUE(QueueIsEmpty());
}

// The disk calls of the next test: every flush to disk fails with EIO, as
// on a disk that fails under the queue.
int FailingSync(int) {
  errno = EIO;
  return -1;
}

// The queue folder is flushed to disk beside the deliveries; when that
// fails, the flush stops as at a failed removal: what it removed may come
// back (the disk could not say it has them), nothing is lost, and it sends
// no more than the next group before it stops.
TEST_F(FlushTest, AFlushStopsWhenTheQueueFolderCannotBeFlushedToDisk) {
  constexpr int kMessages = 150;
  for (int i = 0; i < kMessages; ++i) Add("<" + std::to_string(i) + "@test>", kStart + i);
  const mailkit::QueueDiskCalls failing = {FailingSync, renameat2};
  for (const int connections : {1, 3}) {
    SCOPED_TRACE(std::to_string(connections) + " connections");
    const size_t before = store_.List().messages.size();
    const size_t sentBefore = deliverer_.Attempts().size();
    mailkit::SetQueueDiskCalls(&failing);
    const FlushReport report = Flush(kStart + 100, connections);
    mailkit::SetQueueDiskCalls(nullptr);
    EXPECT_TRUE(report.halted);
    EXPECT_GE(report.delivered, 32);
    // The first group's flush fails; the next group waits for it.
    EXPECT_LE(report.delivered, 64 + 2 * connections);
    EXPECT_EQ(deliverer_.Attempts().size() - sentBefore, static_cast<size_t>(report.delivered));
    ASSERT_FALSE(report.errors.empty());
    EXPECT_EQ(report.errors[0], "cannot flush the queue folder " + dir_ +
                                    " to disk: Input/output error; the flush stops here");
    EXPECT_EQ(store_.List().messages.size(), before - static_cast<size_t>(report.delivered));
  }
  // The disk mended: the rest, once each.
  const int left = static_cast<int>(store_.List().messages.size());
  EXPECT_EQ(Flush(kStart + 200).delivered, left);
  EXPECT_EQ(deliverer_.Attempts().size(), static_cast<size_t>(kMessages));
  EXPECT_TRUE(QueueIsEmpty());
}

TEST(DeliveryOutcome, TemporaryOrPermanent) {
  struct Case {
    DeliveryOutcome outcome;
    mailkit::FailureKind kind;
    bool givesUpQueued;
    const char* described;
  } cases[] = {
      {Accepted(), mailkit::FailureKind::kTemporary, false, "accepted: 250 2.0.0 Ok: queued"},
      {NoConnection("timed out"), mailkit::FailureKind::kTemporary, false, "cannot connect: timed out"},
      {Refused(SmtpStep::kGreeting, 421, "421 busy"), mailkit::FailureKind::kTemporary, false,
       "the server answered \"421 busy\" to the connection"},
      {Refused(SmtpStep::kRcptTo, 450, "450 mailbox busy"), mailkit::FailureKind::kTemporary, false,
       "the server answered \"450 mailbox busy\" to RCPT TO"},
      {Refused(SmtpStep::kRcptTo, 550, "550 no such user"), mailkit::FailureKind::kPermanent, true,
       "the server answered \"550 no such user\" to RCPT TO"},
      {Refused(SmtpStep::kMessage, 554, "554 rejected"), mailkit::FailureKind::kPermanent, true,
       "the server answered \"554 rejected\" to end of data"},
      {Refused(SmtpStep::kAuth, 535, "535 bad credentials"), mailkit::FailureKind::kPermanent, false,
       "the server answered \"535 bad credentials\" to AUTH"},
      {Refused(SmtpStep::kHello, 504, "504 need fully-qualified hostname"), mailkit::FailureKind::kPermanent, false,
       "the server answered \"504 need fully-qualified hostname\" to EHLO"},
      {Refused(SmtpStep::kData, 354, "354 go ahead"), mailkit::FailureKind::kTemporary, false,
       "the server answered \"354 go ahead\" to DATA"},
      {Refused(SmtpStep::kMessage, 0, "timed out"), mailkit::FailureKind::kTemporary, false,
       "end of data: timed out"},
      {Refused(SmtpStep::kTls, 0, "certificate verify failed"), mailkit::FailureKind::kTemporary, false,
       "STARTTLS: certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.described);
    if (!c.outcome.accepted) {
      EXPECT_EQ(mailkit::ClassifyOutcome(c.outcome), c.kind);
    }
    EXPECT_EQ(mailkit::GivesUpQueuedMessage(c.outcome), c.givesUpQueued);
    EXPECT_EQ(mailkit::DescribeOutcome(c.outcome), c.described);
  }
  EXPECT_EQ(mailkit::RouteServer(TestRoute("::1")), "[::1]:587");
}

}  // namespace
