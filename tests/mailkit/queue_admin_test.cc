// Administering the queue: every action on a message in every state it can
// be in (waiting, held, failed, damaged), a message another process holds,
// requests that name an unknown id or one in the wrong state (refused whole,
// nothing changed), `all`, and what a flush makes of the result: held ones
// never sent, released and retried ones sent, rerouted ones sent the new way.
#include "mailkit/admin/queue_admin.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include "fixtures/temp_dir.h"
#include "mailkit/queue/flush.h"
#include "queue_support.h"

namespace {

using mailkit::AdminAction;
using mailkit::AdminOutcome;
using mailkit::AdminResult;
using mailkit::LockedMessage;
using mailkit::QueuedMessage;
using mailkit::Route;
using queuetest::Names;
using queuetest::TestEnvelope;
using queuetest::TestMail;
using queuetest::TestRoute;
using Strings = std::vector<std::string>;

// Every time in these tests is an offset from this fixed second, so no result hangs on the real
// clock: AddIn puts the next try at + 600, requests are made at + 100, and the flush runs at +
// 600.
constexpr int64_t kStart = 1700000000;

// Gives each test its own queue and log. AddIn brings a message into a state, Administer acts on
// it, and StateOf reads the result back from the store's listings, so a report that claims more
// than was done is caught.
class QueueAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path the queue would be "/queue" at the root of the file system, so the test
    // ends here instead.
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path() + "/queue";
    std::string error;
    ASSERT_TRUE(store_.Open(dir_, &error)) << error;
    // The log lies beside the queue, not in it, because tests compare the exact names in the queue
    // folder.
    ASSERT_TRUE(log_.Open(temp_.path() + "/log", &error)) << error;
  }

  // Messages share envelope and route and differ by message id, which is also worked into the
  // subject and the mail. A failure is only an EXPECT, since gtest's ASSERT cannot be used in a
  // function that returns a value.
  std::string Add(const std::string& messageId, int64_t created = kStart) {
    std::string id, error;
    EXPECT_TRUE(store_.Add(TestEnvelope(), TestRoute(), messageId, "alert " + messageId, TestMail(messageId),
                           created, &id, &error))
        << error;
    return id;
  }

  // A message in one of the states an administrator meets.
  std::string AddIn(const std::string& state, const std::string& messageId) {
    const std::string id = Add(messageId);
    if (state == "waiting") return id;
    LockedMessage locked;
    std::string error;
    EXPECT_EQ(locked.Lock(store_, id, &error), LockedMessage::kLocked) << error;
    // A copy is edited, and nothing reaches the queue until Update. The two attempts give the held
    // and failed states a history that an action could lose, and the next try lies after the
    // requests' clock, so a message found due at + 100 must have had its wait changed.
    QueuedMessage m = locked.message();
    m.attempts = 2;
    m.lastError = "451 later";
    m.nextTry = kStart + 600;
    if (state == "held") {
      m.held = true;
      EXPECT_TRUE(locked.Update(m, &error)) << error;
    } else if (state == "failed") {
      // MoveToFailed is given only the reason, so the attempts and the last error must be written
      // before the move.
      EXPECT_TRUE(locked.Update(m, &error)) << error;
      EXPECT_TRUE(locked.MoveToFailed(store_, "550 no such user", &error)) << error;
    } else if (state == "damaged") {
      locked.Unlock();
      // Written past the store, with most of the control file's content gone, so that the listing
      // reports the message as a problem. The temporary stream closes at the end of the statement,
      // so the file is complete before the id is returned.
      std::ofstream(dir_ + "/" + id + "/control") << "alertmail-queue 1\ncreated 1\n";
    }
    return id;
  }

  // The message's state as the listings see it: "waiting", "held",
  // "failed", "damaged" or "gone".
  std::string StateOf(const std::string& id, QueuedMessage* shown = nullptr) const {
    // `shown` is filled only for a message that could be listed; for "damaged" and "gone" it keeps
    // what the caller had in it.
    for (const QueuedMessage& m : store_.List().messages) {
      if (m.id != id) continue;
      if (shown != nullptr) *shown = m;
      return m.held ? "held" : "waiting";
    }
    for (const mailkit::QueueProblem& p : store_.List().problems) {
      if (p.name == id) return "damaged";
    }
    for (const QueuedMessage& m : store_.ListFailed().messages) {
      if (m.id != id) continue;
      if (shown != nullptr) *shown = m;
      return "failed";
    }
    return "gone";
  }

  // The new route is set for every action, which lets the tests see that only a reroute takes it
  // over. The actor is what turns up as "by uid 0" in the log's reason.
  mailkit::AdminReport Administer(AdminAction action, const Strings& ids, bool all = false) {
    mailkit::AdminRequest request;
    request.action = action;
    request.ids = ids;
    request.all = all;
    request.route = TestRoute("new.example.com");
    request.now = kStart + 100;
    request.log = &log_;
    request.actor = "uid 0";
    return mailkit::Administer(store_, request);
  }

  Strings LogLines() const {
    Strings lines;
    std::istringstream in(queuetest::ReadFile(temp_.path() + "/log"));
    // Keeps what follows the "]: " of the line's prefix, so a line starts with its verb, as in
    // "held: message-id=...". Each line must contain that mark.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("]: ") + 3));
    return lines;
  }

  testkit::TempDir temp_;
  std::string dir_;
  mailkit::QueueStore store_;
  mailkit::Log log_;
};

TEST_F(QueueAdminTest, EachActionInEachStateDoesWhatItSaysOrNothing) {
  struct Case {
    AdminAction action;
    const char* before;
    AdminResult result;
    const char* after;
  } cases[] = {
      {AdminAction::kDelete, "waiting", AdminResult::kDone, "gone"},
      {AdminAction::kDelete, "held", AdminResult::kDone, "gone"},
      {AdminAction::kDelete, "failed", AdminResult::kDone, "gone"},
      {AdminAction::kDelete, "damaged", AdminResult::kDone, "gone"},
      {AdminAction::kHold, "waiting", AdminResult::kDone, "held"},
      {AdminAction::kHold, "held", AdminResult::kAlready, "held"},
      {AdminAction::kHold, "failed", AdminResult::kWrongState, "failed"},
      {AdminAction::kHold, "damaged", AdminResult::kWrongState, "damaged"},
      {AdminAction::kRelease, "held", AdminResult::kDone, "waiting"},
      {AdminAction::kRelease, "waiting", AdminResult::kAlready, "waiting"},
      {AdminAction::kRelease, "failed", AdminResult::kWrongState, "failed"},
      {AdminAction::kRetry, "failed", AdminResult::kDone, "waiting"},
      {AdminAction::kRetry, "waiting", AdminResult::kWrongState, "waiting"},
      {AdminAction::kRetry, "held", AdminResult::kWrongState, "held"},
      {AdminAction::kReroute, "waiting", AdminResult::kDone, "waiting"},
      {AdminAction::kReroute, "held", AdminResult::kDone, "held"},
      {AdminAction::kReroute, "failed", AdminResult::kWrongState, "failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(mailkit::AdminVerb(c.action)) + " a message " + c.before);
    // Messages of earlier rows stay in the queue, so each row needs a message id of its own.
    const std::string messageId = "<" + std::to_string(++n) + "@test>";
    const std::string id = AddIn(c.before, messageId);
    QueuedMessage before, after;
    StateOf(id, &before);
    const mailkit::AdminReport report = Administer(c.action, {id});
    // Only the wrong state refuses the request. Holding a held message gives kAlready, which
    // changes nothing and is no refusal.
    EXPECT_EQ(report.refused, c.result == AdminResult::kWrongState);
    ASSERT_EQ(report.outcomes.size(), 1u);
    EXPECT_EQ(report.outcomes[0].result, c.result) << report.outcomes[0].text;
    EXPECT_EQ(StateOf(id, &after), c.after);
    if (std::string(c.after) == "gone") {
      // This looks at the whole failed folder, not at one id, so the rows that end in "gone" must
      // come before those that leave a failed message behind, such as holding a failed one.
      EXPECT_EQ(Names(dir_ + "/failed"), Strings{});
      continue;
    }
    // StateOf filled neither `before` nor `after` for a damaged message, so there is nothing to
    // compare.
    if (std::string(c.after) == "damaged") continue;
    // Whatever the action, the message itself and its history stay.
    const std::string folder = dir_ + (after.reason.empty() ? "/" : "/failed/") + id;
    // A reason is what marks a failed message here, and so tells which of the two folders to read.
    EXPECT_EQ(queuetest::ReadFile(folder + "/message"), TestMail(messageId));
    EXPECT_EQ(after.attempts, before.attempts);
    EXPECT_EQ(after.created, before.created);
    EXPECT_EQ(after.envelope.recipients, before.envelope.recipients);
    const bool rerouted = c.action == AdminAction::kReroute && c.result == AdminResult::kDone;
    EXPECT_EQ(after.route, rerouted ? TestRoute("new.example.com") : TestRoute());
    // For the held row this is a real change: AddIn had set kStart + 600.
    if (rerouted) {
      EXPECT_EQ(after.nextTry, kStart + 100);  // due at once on its new way
    }
    if (c.action == AdminAction::kRetry && c.result == AdminResult::kDone) {
      EXPECT_EQ(Names(folder), (Strings{"control", "message"}));  // its reason went with failed/
      // The retry must have dropped the old wait: the message failed with its next try at kStart +
      // 600, and is due at + 100.
      EXPECT_TRUE(mailkit::IsDue(after, kStart + 100));
    }
  }
}

TEST_F(QueueAdminTest, ARequestWithAnUnknownIdOrOneInTheWrongStateChangesNothing) {
  // The good id stands first in each list, so an action carried out before all ids were checked
  // would show as a held message. One of the bad ids is a path that leads to a real message, and
  // one is empty.
  const std::string waiting = AddIn("waiting", "<w@test>");
  const std::string failed = AddIn("failed", "<f@test>");
  for (const Strings& ids : {Strings{waiting, "1700000000.000000.1.0"}, Strings{waiting, failed},
                             Strings{waiting, "../failed/" + failed}, Strings{waiting, ""}}) {
    SCOPED_TRACE(testing::PrintToString(ids));
    const mailkit::AdminReport report = Administer(AdminAction::kHold, ids);
    EXPECT_TRUE(report.refused);
    // A refused request reports only the id at fault, not the good one beside it.
    ASSERT_EQ(report.outcomes.size(), 1u);
    EXPECT_EQ(report.outcomes[0].id, ids[1]);
    EXPECT_NE(report.outcomes[0].result, AdminResult::kDone);
    EXPECT_EQ(StateOf(waiting), "waiting");
    EXPECT_EQ(StateOf(failed), "failed");
  }
  EXPECT_EQ(Administer(AdminAction::kHold, {failed}).outcomes[0].text,
            "it has failed (it is in failed/): --retry it first");
  EXPECT_EQ(Administer(AdminAction::kRetry, {waiting}).outcomes[0].text, "it is waiting, not failed");
  // A failed message deleted twice: the second time it is unknown.
  EXPECT_EQ(Administer(AdminAction::kDelete, {failed, failed}).outcomes.size(), 1u);
  // Naming an id twice in one request gave one outcome; in a request of its own the deleted id is
  // unknown.
  const mailkit::AdminReport again = Administer(AdminAction::kDelete, {failed});
  EXPECT_TRUE(again.refused);
  EXPECT_EQ(again.outcomes[0].result, AdminResult::kUnknown);
  EXPECT_EQ(StateOf(waiting), "waiting");
  // One line for the whole test: refused requests log nothing, and the doubled id was logged once.
  EXPECT_TRUE(LogLines().size() == 1 && LogLines()[0].rfind("deleted: message-id=\"<f@test>\"", 0) == 0)
      << testing::PrintToString(LogLines());
}

TEST_F(QueueAdminTest, AMessageAnotherProcessHoldsIsLeftAsItIsAndSaidToBeBusy) {
  const std::string busy = Add("<busy@test>");
  const pid_t holder = queuetest::HoldInChild([this, busy] {
    static LockedMessage held;  // kept by the child until it is killed
    std::string error;
    return held.Lock(store_, busy, &error) == LockedMessage::kLocked;
  });
  // Without a child that really holds the lock, the checks for kBusy below would mean nothing.
  ASSERT_GT(holder, 0);
  const struct {
    AdminAction action;
    const char* after;  // of the message nobody holds
  } cases[] = {{AdminAction::kDelete, "gone"}, {AdminAction::kHold, "held"}, {AdminAction::kReroute, "waiting"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(mailkit::AdminVerb(c.action));
    const std::string free = Add("<free@test>", kStart + 1);
    // Unlike an unknown id or a wrong state, a busy message does not refuse the request: it comes
    // first here, and the free one is still done.
    const mailkit::AdminReport report = Administer(c.action, {busy, free});
    EXPECT_FALSE(report.refused);
    ASSERT_EQ(report.outcomes.size(), 2u);
    EXPECT_EQ(report.outcomes[0].result, AdminResult::kBusy);
    EXPECT_EQ(report.outcomes[1].result, AdminResult::kDone);
    QueuedMessage changed;
    EXPECT_EQ(StateOf(free, &changed), c.after);
    if (c.action == AdminAction::kReroute) {
      EXPECT_EQ(changed.route, TestRoute("new.example.com"));
    }
    // Leaves only the busy message for the next round and for the `all` request below, which
    // counts its outcomes. After the delete round the id is already gone, so this request is
    // refused and its report is not looked at.
    Administer(AdminAction::kDelete, {free});
  }
  QueuedMessage m;
  // A delete, a hold and a reroute have each been tried on it by now.
  EXPECT_EQ(StateOf(busy, &m), "waiting");
  EXPECT_EQ(m.route, TestRoute());
  // With `all`, the one busy is named; the rest is done.
  const std::string other = Add("<other@test>", kStart + 2);
  const mailkit::AdminReport all = Administer(AdminAction::kHold, {}, true);
  ASSERT_EQ(all.outcomes.size(), 2u);
  EXPECT_EQ(all.outcomes[0].result, AdminResult::kBusy);
  EXPECT_EQ(all.outcomes[1].id, other);
  EXPECT_EQ(StateOf(other), "held");
  queuetest::KillChild(holder);
  EXPECT_EQ(StateOf(busy), "waiting");
}

TEST_F(QueueAdminTest, AllTakesEveryMessageTheActionAppliesToAndLogsEachOnce) {
  const std::string waiting = AddIn("waiting", "<w@test>");
  const std::string held = AddIn("held", "<h@test>");
  const std::string failed = AddIn("failed", "<f@test>");
  const std::string damaged = AddIn("damaged", "<d@test>");
  // The rows build on each other and must stay in this order: the hold leaves two held messages,
  // so the release takes both, and both are waiting for the reroute. The message already held is
  // passed over by the hold, not reported as kAlready, and the damaged one is taken only by the
  // delete.
  struct Case {
    AdminAction action;
    Strings done;
  } cases[] = {
      {AdminAction::kHold, {waiting}},
      {AdminAction::kRelease, {waiting, held}},
      {AdminAction::kReroute, {waiting, held}},
      {AdminAction::kRetry, {failed}},
      {AdminAction::kDelete, {waiting, held, failed, damaged}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(mailkit::AdminVerb(c.action));
    const mailkit::AdminReport report = Administer(c.action, {}, true);
    Strings done;
    for (const AdminOutcome& o : report.outcomes) {
      EXPECT_EQ(o.result, AdminResult::kDone) << o.id << ": " << o.text;
      done.push_back(o.id);
    }
    // Sorted on both sides, since the order of outcomes is not what is tested here.
    std::sort(done.begin(), done.end());
    Strings expected = c.done;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(done, expected);
  }
  EXPECT_EQ(Names(dir_), queuetest::QueueFolder({"failed"}));
  EXPECT_EQ(Names(dir_ + "/failed"), Strings{});
  const Strings lines = LogLines();
  // One line for each message done: 1 held, 2 released, 2 rerouted, 1 retried and 4 deleted make
  // 10. The first reroute is therefore at index 3, after 1 + 2 lines.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "held: message-id=\"<w@test>\" to=\"ops@example.com\" server=\"mail.example.com:587\" "
                      "queue-id=\"" + waiting + "\" reason=\"by uid 0\"");
  EXPECT_EQ(lines[3], "rerouted: message-id=\"<w@test>\" to=\"ops@example.com\" server=\"new.example.com:587\" "
                      "queue-id=\"" + waiting + "\" reason=\"was mail.example.com:587; by uid 0\"");
}

TEST_F(QueueAdminTest, AFlushSendsWhatWasReleasedRetriedAndReroutedAndNeverWhatIsHeld) {
  const std::string held = AddIn("held", "<held@test>");
  const std::string released = AddIn("held", "<released@test>");
  const std::string retried = AddIn("failed", "<retried@test>");
  const std::string rerouted = AddIn("waiting", "<rerouted@test>");
  EXPECT_FALSE(Administer(AdminAction::kRelease, {released}).refused);
  EXPECT_FALSE(Administer(AdminAction::kRetry, {retried}).refused);
  EXPECT_FALSE(Administer(AdminAction::kReroute, {rerouted}).refused);
  queuetest::RecordingDeliverer deliverer;
  mailkit::FlushOptions options;
  // At this time the held message's next try has come too, and back-off is ignored as well, so
  // being held is the only thing that can keep it from being sent.
  options.now = [] { return kStart + 600; };
  options.ignoreBackOff = true;
  const mailkit::FlushReport report = mailkit::FlushQueue(store_, deliverer, options);
  EXPECT_EQ(report.delivered, 3);
  std::map<std::string, Route> routes;
  for (const auto& d : deliverer.Deliveries()) routes[queuetest::MessageIdOf(d.mail)] = d.route;
  // Three deliveries under three different message ids, so none stands in for another. This and
  // the count come before the lookups below, because operator[] would add an entry for an id that
  // is not there.
  EXPECT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes.count("<held@test>"), 0u);
  EXPECT_EQ(routes["<released@test>"], TestRoute());
  EXPECT_EQ(routes["<retried@test>"], TestRoute());
  EXPECT_EQ(routes["<rerouted@test>"], TestRoute("new.example.com"));
  EXPECT_EQ(StateOf(held), "held");
}

}  // namespace
