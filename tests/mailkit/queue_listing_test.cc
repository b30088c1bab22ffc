// The queue's listings: the table for a person (columns under their
// headers, decoded and escaped subjects, the route, held, in progress and
// failed messages), the JSON lines for scripts, and which messages another
// process holds, read without taking a lock.
#include "mailkit/admin/queue_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <tuple>
#include <vector>

#include "fixtures/temp_dir.h"
#include "mailkit/base/text.h"
#include "mailkit/admin/queue_admin.h"
#include "mailkit/admin/queue_figures.h"
#include "queue_support.h"

namespace {

using mailkit::LockedMessage;
using mailkit::QueuedMessage;
using queuetest::TestEnvelope;
using queuetest::TestRoute;

// Fixes the formatters' output with literal text first, then uses those formatters as the
// yardstick for WriteQueueListing, which reads a store on disk. Times are counted from this
// constant and "now" is passed in, so ages and due times do not depend on the clock. Where a
// message must be in progress, a forked child locks it and stays alive until KillChild. Listings
// that should show it have to be taken between those two calls.
constexpr int64_t kStart = 1700000000;
constexpr int64_t kDay = 86400;

// The expected tables contain raw UTF-8 such as the u-umlaut and the dash, and what counts as
// printable depends on the terminal's locale. The tests therefore set a UTF-8 one and stop before
// their body if that fails.
class QueueListingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mailkit::SetTerminalLocale("C.UTF-8")); }
  void TearDown() override { mailkit::SetTerminalLocale(""); }
};

TEST_F(QueueListingTest, OneEscapedRowPerMessageInColumnsAsMailqShowsIt) {
  // Three hours after kStart, which gives the deferred message its age of "3h".
  constexpr int64_t now = kStart + 3 * 3600;
  QueuedMessage deferred;
  deferred.id = "1700000000.000001.812.0";
  deferred.envelope = TestEnvelope({"ops@example.com", "noc@example.com"});
  deferred.route = TestRoute();
  deferred.subject = "Disk full on db01";
  deferred.created = kStart;
  deferred.attempts = 4;
  deferred.lastError = "the server answered \"451 4.7.1 Try later\" to RCPT TO";
  // 965 seconds ahead, shown as "in 16m": the 5 seconds are cut off.
  deferred.nextTry = now + 16 * 60 + 5;
  QueuedMessage fresh;
  fresh.id = "1700010000.5.9.12";
  fresh.envelope = TestEnvelope();
  // No port is set here, and the row shows the route's default, 25.
  fresh.route.server = "127.0.0.1";
  fresh.route.tls = "none";
  // Line breaks, an escape, a bell and U+009B would act on a terminal if written raw. The literal
  // is split because "\x9b31" would be read as one longer hex escape.
  fresh.subject = "forged\r\nline\x1b]0;title\a \xc2\x9b" "31m";
  fresh.created = now - 5;
  // A due time already past is shown as "now", not as a negative wait.
  fresh.nextTry = now - 5;
  // Encoded-words decoded: "Platte voll – db01" (a dash of three bytes,
  // one column), and a bidirectional override that must not reorder the line.
  QueuedMessage held = fresh;
  held.id = "1700010001.5.9.13";
  // Two encoded-words: the blank between neighbours is dropped in decoding, so the space before
  // the override comes from the underscore in the second.
  held.subject = "=?utf-8?B?UGxhdHRlIHZvbGwg4oCTIGRiMDE=?= =?utf-8?Q?_=E2=80=AEx?=";
  held.held = true;
  QueuedMessage sending = fresh;
  sending.id = "1700010002.5.9.14";
  // The single Latin-1 byte FC must come out as the two bytes of UTF-8. Nothing in the message
  // says that it is being sent; that comes from the set of ids given to the formatter.
  sending.subject = "=?iso-8859-1?Q?L=FCfter?=";
  QueuedMessage failed;
  failed.id = "1699000000.000002.77.3";
  failed.envelope = TestEnvelope({"x@example.com"});
  failed.route = TestRoute("smtp.example.com");
  // Without a user the route ends after the TLS mode, with no "as ..." part.
  failed.route.user.clear();
  failed.subject = "Fan";
  failed.created = now - 4 * kDay;
  failed.attempts = 9;
  failed.reason = "the server answered \"550 5.1.1 No such user\" to RCPT TO";
  mailkit::QueueListing queued{{deferred, fresh, held, sending}, {{"junk", "junk: not a queued message (left alone)"}}};
  mailkit::QueueListing given{{failed}, {}};
  // Each column is as wide as its widest value or header. The held and in-progress messages are
  // also part of the 4 queued, while the unreadable entry is counted apart.
  EXPECT_EQ(
      mailkit::FormatQueueListing(queued, given, now, {sending.id}),
      "ID                       AGE  TRIES  STATE        ROUTE                                                "
      "RECIPIENTS                       SUBJECT\n"
      "1700000000.000001.812.0   3h      4  in 16m       mail.example.com:587 starttls as alerts@example.com  "
      "ops@example.com,noc@example.com  Disk full on db01\n"
      "  last error: the server answered \\\"451 4.7.1 Try later\\\" to RCPT TO\n"
      "1700010000.5.9.12         5s      0  now          127.0.0.1:25 none                                    "
      "ops@example.com                  forged\\x0d\\x0aline\\x1b]0;title\\x07 \\u{009b}31m\n"
      "1700010001.5.9.13         5s      0  held         127.0.0.1:25 none                                    "
      "ops@example.com                  Platte voll \xe2\x80\x93 db01 \\u{202e}x\n"
      "1700010002.5.9.14         5s      0  in progress  127.0.0.1:25 none                                    "
      "ops@example.com                  L\xc3\xbc" "fter\n"
      "1699000000.000002.77.3    4d      9  failed       smtp.example.com:587 starttls                        "
      "x@example.com                    Fan\n"
      "  given up: the server answered \\\"550 5.1.1 No such user\\\" to RCPT TO\n"
      "! junk: not a queued message (left alone)\n"
      "-- 4 queued (1 held, 1 in progress), 1 failed, 1 unreadable\n");
  EXPECT_EQ(mailkit::FormatQueueListing({}, {}, now), "The queue is empty.\n");
  // Columns count characters: a two-byte character in the widest
  // recipient does not push the subject a column left.
  QueuedMessage wide = fresh;
  wide.envelope = TestEnvelope({"j\xc3\xb6rg@example.com"});
  const std::string table = mailkit::FormatQueueListing({{wide}, {}}, {}, now);
  // The header line starts at offset 0, so its find result is already a column; the row's offset
  // needs the start of its line taken off.
  const size_t header = table.find("SUBJECT"), rowStart = table.find('\n') + 1;
  EXPECT_EQ(table.find("forged") - rowStart, header + 1) << table;  // one byte more than characters
}

TEST_F(QueueListingTest, OneJsonObjectALineWithEveryValueEscaped) {
  constexpr int64_t now = kStart + 60;
  QueuedMessage m;
  m.id = "1700000000.000001.812.0";
  m.envelope = {"monitor@example.com", {"ops@example.com", "\"q\\uote\"@example.com"}};
  m.route = TestRoute();
  m.messageId = "<1@db01>";
  // After the decoded U+202E come controls, a line separator, an invalid byte (written as U+FFFD),
  // an accented letter and an emoji. U+1F525 lies beyond 16 bits, so JSON needs the surrogate pair
  // d83d dd25.
  m.subject = "=?utf-8?B?4oCuRGlzaw==?= \x01\x7f\xc2\x85\xe2\x80\xa8 \xff \xc3\xa9\xf0\x9f\x94\xa5 end";
  m.size = 2048;
  m.created = kStart;
  m.attempts = 2;
  m.lastAttempt = kStart + 30;
  m.nextTry = kStart + 150;
  m.lastError = "451 later";
  // Held and in progress at once: the JSON keeps these in separate fields, so neither hides the
  // other.
  m.held = true;
  // Copied with another id, which is not in the in-progress set, so its in_progress must be false.
  QueuedMessage failed = m;
  failed.id = "1699999999.1.2.3-1";
  failed.held = false;
  failed.reason = "550 no";
  const std::string json =
      mailkit::FormatQueueJson({{m}, {{"junk", "junk: not a queued message (left alone)"}}}, {{failed}, {}}, now,
                               {m.id});
  const std::string first = json.substr(0, json.find('\n'));
  EXPECT_EQ(first,
            "{\"id\":\"1700000000.000001.812.0\",\"state\":\"held\",\"in_progress\":true,\"created\":1700000000,"
            "\"age\":60,\"size\":2048,\"attempts\":2,\"last_attempt\":1700000030,\"next_try\":1700000150,"
            "\"last_error\":\"451 later\",\"reason\":\"\",\"sender\":\"monitor@example.com\","
            "\"recipients\":[\"ops@example.com\",\"\\\"q\\\\uote\\\"@example.com\"],\"message_id\":\"<1@db01>\","
            "\"subject\":\"\\u202eDisk \\u0001\\u007f\\u0085\\u2028 \\ufffd \\u00e9\\ud83d\\udd25 end\","
            "\"route\":{\"server\":\"mail.example.com\",\"port\":587,\"tls\":\"starttls\","
            "\"helo\":\"host.example.com\",\"user\":\"alerts@example.com\"}}");
  EXPECT_NE(json.find("\n{\"id\":\"1699999999.1.2.3-1\",\"state\":\"failed\",\"in_progress\":false,"), std::string::npos);
  EXPECT_NE(json.find("\"reason\":\"550 no\""), std::string::npos);
  EXPECT_NE(json.find("\n{\"id\":\"junk\",\"state\":\"unreadable\",\"where\":\"queue\","
                      "\"problem\":\"junk: not a queued message (left alone)\"}\n"),
            std::string::npos);
  // One line each for the held message, the failed one and the unreadable entry.
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 3);
  std::string lines = json;
  lines.erase(std::remove(lines.begin(), lines.end(), '\n'), lines.end());
  // The newlines that end the objects were removed first. Bytes above 0x7f fail whether char is
  // signed (below 0x20) or unsigned.
  EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
      << "ASCII alone, without a control";
  // An empty queue yields no text at all, so a script reading line by line sees no object.
  EXPECT_EQ(mailkit::FormatQueueJson({}, {}, now), "");
}

TEST_F(QueueListingTest, MessagesAnotherProcessHoldsAreInProgressAndLookingTakesNoLock) {
  testkit::TempDir temp;
  mailkit::QueueStore store;
  std::string error;
  ASSERT_TRUE(store.Open(temp.path() + "/queue", &error)) << error;
  std::string busy, free;
  ASSERT_TRUE(store.Add(TestEnvelope(), TestRoute(), "<1@t>", "s", "m", kStart, &busy, &error)) << error;
  ASSERT_TRUE(store.Add(TestEnvelope(), TestRoute(), "<2@t>", "s", "m", kStart, &free, &error)) << error;
  EXPECT_TRUE(mailkit::MessagesInProgress(store, store.List()).empty());
  const pid_t holder = queuetest::HoldInChild([&store, busy] {
    // Static, so that the lock object outlives this function: the child goes on to wait in
    // HoldInChild and must still have the lock there.
    static LockedMessage held;
    std::string ignored;
    return held.Lock(store, busy, &ignored) == LockedMessage::kLocked;
  });
  // HoldInChild returns a process id only after the child has reported its lock, so the look below
  // cannot come too early.
  ASSERT_GT(holder, 0);
  EXPECT_EQ(mailkit::MessagesInProgress(store, store.List()), std::set<std::string>{busy});
  // Looking took no lock: the free message can be locked, the busy one not.
  LockedMessage probe;
  EXPECT_EQ(probe.Lock(store, free, &error), LockedMessage::kLocked);
  probe.Unlock();
  EXPECT_EQ(probe.Lock(store, busy, &error), LockedMessage::kBusy);
  // KillChild also waits for the child to end, so its lock is gone before the next look.
  queuetest::KillChild(holder);
  EXPECT_TRUE(mailkit::MessagesInProgress(store, store.List()).empty());
}

// What --list-queue writes as it reads a real queue is the listing of what
// List and ListFailed read: the same rows in the same order of age (the
// folder's order is another), widths, states (held, a message another
// process holds, failed with its reason), unreadable entries and counts, in
// the table and in JSON; a value wider than the rows kept together (a
// control file's worth of escapes) is written whole, its column as wide.
TEST_F(QueueListingTest, AListingWrittenAsTheQueueIsReadIsTheListingOfTheWholeQueue) {
  testkit::TempDir temp;
  mailkit::QueueStore store;
  std::string error;
  ASSERT_TRUE(store.Open(temp.path() + "/queue", &error)) << error;
  // Escaped, the wide subject is more than a MiB: more than the rows kept together.
  constexpr size_t kWide = 300000;
  std::string wide;
  // Each control byte becomes four characters, so 300000 of them make 1200000 bytes, above the
  // 1048576 of a MiB.
  for (size_t i = 0; i < kWide; ++i) wide += "\\x01";
  std::vector<std::string> ids;
  // Deliberately not in order of age, so that the order of adding cannot pass for the sorted one.
  // Entries 0 and 3 share a time.
  const int64_t created[] = {kStart + 500, kStart, kStart + 90000, kStart + 500, kStart + 7};
  for (size_t i = 0; i < std::size(created); ++i) {
    std::string id;
    const std::string subject = i == 1 ? std::string(kWide, '\x01') : "=?utf-8?Q?L=C3=BCfter_" + std::to_string(i) + "?=";
    ASSERT_TRUE(store.Add(TestEnvelope({"ops" + std::to_string(i) + "@example.com"}), TestRoute(),
                          "<" + std::to_string(i) + "@t>", subject, "m", created[i], &id, &error))
        << error;
    ids.push_back(id);
  }
  ASSERT_EQ(mailkit::HoldMessage(store, ids[2]).result, mailkit::AdminResult::kDone);
  {
    // The block ends this lock object's life before the child is forked and the queue is read.
    LockedMessage failing;
    ASSERT_EQ(failing.Lock(store, ids[3], &error), LockedMessage::kLocked) << error;
    ASSERT_TRUE(failing.MoveToFailed(store, "550 5.1.1 no such user", &error)) << error;
  }
  // Two folders that are no messages, one in the queue and one under failed/, make the 2
  // unreadable entries in the last line.
  ASSERT_EQ(mkdir((temp.path() + "/queue/9-stray").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((temp.path() + "/queue/failed/junk").c_str(), 0700), 0);
  const pid_t holder = queuetest::HoldInChild([&store, &ids] {
    static LockedMessage held;
    std::string ignored;
    return held.Lock(store, ids[4], &ignored) == LockedMessage::kLocked;
  });
  ASSERT_GT(holder, 0);
  const int64_t now = kStart + 100000;
  // The reference is taken once all changes are made. The queue must stay as it is, with the
  // holder alive, until both forms have been written, or they would differ from it.
  const mailkit::QueueListing queued = store.List(), failed = store.ListFailed();
  const std::set<std::string> inProgress = mailkit::MessagesInProgress(store, queued);
  ASSERT_EQ(inProgress, std::set<std::string>{ids[4]});
  for (const bool json : {false, true}) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(mailkit::WriteQueueListing(store, now, json, out));
    // The buffer and size of open_memstream are final only after the close; the buffer is then the
    // caller's to free.
    std::fclose(out);
    const std::string written(text, size);
    std::free(text);
    // The written table equals the formatted one after Printable, while the JSON is compared as
    // the formatter returns it.
    const std::string expected = json ? mailkit::FormatQueueJson(queued, failed, now, inProgress)
                                      : mailkit::Printable(mailkit::FormatQueueListing(queued, failed, now, inProgress), true);
    EXPECT_EQ(written, expected) << (json ? "JSON" : "table");
    if (!json) {
      // The subject is the last column, so finding it with the newline right after shows that its
      // end was not cut.
      EXPECT_NE(written.find(wide + "\n"), std::string::npos) << "the wide subject whole";
    }
  }
  // The figures compared below do not include messages in progress, so the holder is no longer
  // needed.
  queuetest::KillChild(holder);
  // --check-queue's figures, counted as the queue is read, are those of the listings.
  const mailkit::QueueFigures counted = mailkit::CountQueue(store, now), listed = mailkit::CountQueue(queued, failed, now);
  EXPECT_EQ(std::make_tuple(counted.waiting, counted.held, counted.failed, counted.oldestSeconds),
            std::make_tuple(listed.waiting, listed.held, listed.failed, listed.oldestSeconds));
  // Waiting are messages 0, 1, 2 and 4. Failed is message 3 plus the two stray folders.
  EXPECT_EQ(std::make_tuple(counted.waiting, counted.held, counted.failed), std::make_tuple(4, 1, 3));
  const std::string table = mailkit::FormatQueueListing(queued, failed, now, inProgress);
  // Oldest first, then by id; failed ones after.
  std::vector<size_t> at;
  // By their times: kStart, +7, +500, +90000, and then the failed message, though it is as old as
  // message 0. The blank after the id keeps it from matching the start of a longer one.
  for (const size_t i : {1, 4, 0, 2, 3}) at.push_back(table.find(ids[i] + " "));
  // npos is the largest value, so a missing last id would still look sorted; hence the count.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && std::count(at.begin(), at.end(), std::string::npos) == 0)
      << table.substr(0, 2000);
  EXPECT_NE(table.find("-- 4 queued (1 held, 1 in progress), 1 failed, 2 unreadable\n"), std::string::npos)
      << table.substr(table.size() - 500);
}

// A message that goes (delivered, deleted) while the queue is read is not
// listed, nor taken for an entry that cannot be read.
TEST_F(QueueListingTest, AMessageRemovedWhileTheQueueIsReadIsLeftOut) {
  testkit::TempDir temp;
  mailkit::QueueStore store;
  std::string error;
  ASSERT_TRUE(store.Open(temp.path() + "/queue", &error)) << error;
  std::vector<std::string> ids(4);
  for (std::string& id : ids) ASSERT_TRUE(store.Add(TestEnvelope(), TestRoute(), "<1@t>", "s", "m", kStart, &id, &error)) << error;
  std::vector<std::string> seen, problems;
  store.Visit(
      false,
      [&](const QueuedMessage& m, const struct stat&) {
        // Whichever message is visited first deletes the others from inside the callback. The
        // folder's order is not known beforehand, so the survivor is picked by comparing ids.
        if (seen.empty()) {  // the others go before they are read
          for (const std::string& id : ids) {
            if (id != m.id) {
              EXPECT_EQ(mailkit::DeleteMessage(store, id).result, mailkit::AdminResult::kDone) << id;
            }
          }
        }
        seen.push_back(m.id);
      },
      [&](const mailkit::QueueProblem& p) { problems.push_back(p.text); });
  EXPECT_EQ(seen.size(), 1u);
  // gtest evaluates the streamed part only on failure, so front() is not called on the empty
  // vector.
  EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST(QueueListing, ShortDurationsAreCutDownNeverRoundedUp) {
  // The values lie on both sides of each change of unit: 3599 seconds are 59m and 3600 are 1h. A
  // negative duration is shown as 0s, and days are the largest unit, so 40 days stay "40d".
  struct {
    int64_t seconds;
    const char* shown;
  } durations[] = {{-5, "0s"}, {0, "0s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"},
                   {86399, "23h"}, {86400, "1d"}, {40 * kDay, "40d"}};
  for (const auto& d : durations) EXPECT_EQ(mailkit::ShortDuration(d.seconds), d.shown) << d.seconds;
}

}  // namespace
