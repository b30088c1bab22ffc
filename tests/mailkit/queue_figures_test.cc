// The queue's figures: threshold ranges as the monitoring plugins define
// them, the check's line and status, and the metrics file with counters
// that add up across flushes and are written atomically. (The Python suite
// reads both with independent parsers.)
#include "mailkit/admin/queue_figures.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "queue_support.h"

namespace {

using mailkit::QueueFigures;
using mailkit::QueueThresholds;
using mailkit::ThresholdRange;

// Holds parsed ranges, check lines, counted figures and the metrics file against literal expected
// values. Range parses a text for the tests and reports a failure with EXPECT, which does not stop
// the caller. The check is fed figures made by hand and the counting is fed listings made by hand,
// so neither needs a queue on disk. The metrics tests work on a real file in a temporary folder,
// where a write builds on the totals an earlier one left, so the order of the writes matters.
ThresholdRange Range(const std::string& text, bool duration = false) {
  ThresholdRange range;
  std::string error;
  EXPECT_TRUE(mailkit::ParseThresholdRange(text, duration, &range, &error)) << text << ": " << error;
  return range;
}

TEST(ThresholdRange, AlertsOutsideTheRangeOrInsideItWithAnAt) {
  const struct {
    const char* text;
    // Whether units are taken: "1h" is 3600 with it and refused without it; a bare "90" still
    // counts as seconds.
    bool duration;
    const char* written;  // as perfdata shows it
    // The values sit at and just past the bounds, which belong to the range: for "10", 10 is quiet
    // and 11 alerts, while for "@10:20" both 10 and 20 alert.
    std::vector<double> alerting, quiet;
  } cases[] = {
      {"10", false, "10", {-1, 11, 1000}, {0, 5, 10}},
      {"10:", false, "10:", {-5, 9.5}, {10, 1e9}},
      {"~:10", false, "~:10", {11}, {-1e9, 0, 10}},
      {"10:20", false, "10:20", {9, 21}, {10, 15, 20}},
      {"@10:20", false, "@10:20", {10, 15, 20}, {9, 21}},
      {"0:10", false, "10", {11}, {0}},
      {":5", false, "5", {6}, {0}},
      {"-5:-1", false, "-5:-1", {0, -6}, {-3}},
      {"2.5", false, "2.5", {3}, {2}},
      {"1h", true, "3600", {3601}, {3600}},
      {"@30m:2h", true, "@1800:7200", {1800, 7200}, {1799, 7201}},
      {"90", true, "90", {91}, {90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ThresholdRange range = Range(c.text, c.duration);
    // The written form is the shortest one, in plain seconds: "0:10" loses its zero start and
    // becomes "10", and "@30m:2h" becomes "@1800:7200".
    EXPECT_EQ(mailkit::RangeText(range), c.written);
    for (double v : c.alerting) EXPECT_TRUE(mailkit::RangeAlerts(range, v)) << v;
    for (double v : c.quiet) EXPECT_FALSE(mailkit::RangeAlerts(range, v)) << v;
  }
  // The error quotes the whole text and then names the side at fault. "1:2:3" splits at its first
  // colon, so it is the end, "2:3", that is no number.
  const struct {
    const char* text;
    bool duration;
    const char* error;
  } refused[] = {
      {"", false, "\"\": no number"},           {"@", false, "\"@\": no number"},
      {"5:1", false, "\"5:1\": the start is above the end"},
      {"ten", false, "\"ten\": no number"},     {"1h", false, "\"1h\": no number"},
      {"1x:", true, "\"1x:\": the start is no number"},
      {"1:2:3", false, "\"1:2:3\": the end is no number"}, {"1e3", false, "\"1e3\": no number"},
      {"1.2.3", false, "\"1.2.3\": no number"}, {"-", false, "\"-\": no number"},
  };
  for (const auto& r : refused) {
    ThresholdRange range;
    std::string error;
    EXPECT_FALSE(mailkit::ParseThresholdRange(r.text, r.duration, &range, &error)) << r.text;
    EXPECT_EQ(error, r.error);
  }
}

TEST(QueueCheck, TheWorstFigureDecidesAndPerfdataCarriesEachWithItsThresholds) {
  // Starts from the defaults, so waiting keeps its limits of 10 and 100 where this set is used.
  QueueThresholds strict = mailkit::DefaultQueueThresholds();
  // "0" means 0 to 0, so a single failed message is critical. No warning range is set, which
  // leaves an empty place in the perfdata: "failed=1;;0".
  strict.critical[mailkit::kFailedFigure] = Range("0");
  strict.warning[mailkit::kOldestFigure] = Range("1h", true);
  strict.critical[mailkit::kOldestFigure] = Range("1d", true);
  const struct {
    QueueFigures figures;
    // Null stands for the default thresholds.
    const QueueThresholds* thresholds;
    mailkit::PluginStatus status;
    // The text before the bar cuts the age down for a reader (400 seconds show as 6m); the
    // perfdata after it keeps the exact seconds.
    const char* line;
  } cases[] = {
      {{0, 0, 0, 0}, nullptr, mailkit::kPluginOk,
       "ALERTMAIL QUEUE OK - 0 waiting, 0 failed | waiting=0;10;100 failed=0 oldest=0s"},
      {{10, 0, 3, 400}, nullptr, mailkit::kPluginOk,
       "ALERTMAIL QUEUE OK - 10 waiting, 3 failed, oldest 6m | waiting=10;10;100 failed=3 oldest=400s"},
      {{11, 2, 0, 7200}, nullptr, mailkit::kPluginWarning,
       "ALERTMAIL QUEUE WARNING - 11 waiting (2 held), 0 failed, oldest 2h | waiting=11;10;100 failed=0 oldest=7200s"},
      {{101, 0, 0, 60}, nullptr, mailkit::kPluginCritical,
       "ALERTMAIL QUEUE CRITICAL - 101 waiting, 0 failed, oldest 1m | waiting=101;10;100 failed=0 oldest=60s"},
      {{1, 0, 0, 3601}, &strict, mailkit::kPluginWarning,
       "ALERTMAIL QUEUE WARNING - 1 waiting, 0 failed, oldest 1h | waiting=1;10;100 failed=0;;0 oldest=3601s;3600;86400"},
      {{50, 0, 1, 10}, &strict, mailkit::kPluginCritical,
       "ALERTMAIL QUEUE CRITICAL - 50 waiting, 1 failed, oldest 10s | waiting=50;10;100 failed=1;;0 "
       "oldest=10s;3600;86400"},
  };
  const QueueThresholds defaults = mailkit::DefaultQueueThresholds();
  for (const auto& c : cases) {
    const mailkit::QueueCheck check = mailkit::CheckQueue(c.figures, c.thresholds ? *c.thresholds : defaults);
    EXPECT_EQ(check.status, c.status) << c.line;
    EXPECT_EQ(check.line, c.line);
  }
  // With no figures to report there is no bar and no perfdata, just the reason.
  EXPECT_EQ(mailkit::UnknownCheckLine("--queue /q: Permission denied"),
            "ALERTMAIL QUEUE UNKNOWN - --queue /q: Permission denied");
}

TEST(QueueFigures, CountedFromTheListings) {
  mailkit::QueuedMessage old, held, recent;
  old.created = 1000;
  held.created = 2000;
  held.held = true;
  recent.created = 2900;
  const mailkit::QueueListing queued{{old, held, recent}, {{"junk", "junk: ..."}}};
  const mailkit::QueueListing failed{{mailkit::QueuedMessage()}, {{"bad", "bad: ..."}}};
  // The time is passed in, so the oldest age is exactly 3000 - 1000 = 2000. "junk" adds to failed,
  // not to waiting, though it lies in the queue's own listing.
  const QueueFigures f = mailkit::CountQueue(queued, failed, 3000);
  EXPECT_EQ(f.waiting, 3);
  EXPECT_EQ(f.held, 1);
  EXPECT_EQ(f.failed, 3);  // one given up, and two entries that cannot be read
  EXPECT_EQ(f.oldestSeconds, 2000);
  EXPECT_EQ(mailkit::CountQueue({}, {}, 3000).oldestSeconds, 0);
}

TEST(QueueMetrics, CountersAddUpAcrossFlushesInAFileReplacedWhole) {
  testkit::TempDir temp;
  const std::string path = temp.path() + "/alertmail.prom";
  // One of each byte the label must change: a quote, a backslash, a newline, and 0xff, which is
  // not valid UTF-8 and becomes U+FFFD.
  const std::string queue = "/var/spool/alert\"mail\\q\n\xff";
  std::string error;
  ASSERT_TRUE(mailkit::WriteQueueMetrics(path, {3, 1, 2, 75}, {5, 1}, queue, &error)) << error;
  // The figures replace those of the first write, but the counts are added to it: 5 + 4 = 9
  // delivered, 1 + 0 = 1 given up.
  ASSERT_TRUE(mailkit::WriteQueueMetrics(path, {0, 0, 2, 0}, {4, 0}, queue, &error)) << error;
  const std::string text = queuetest::ReadFile(path);
  const std::string labels = "{queue=\"/var/spool/alert\\\"mail\\\\q\\n\xef\xbf\xbd\"} ";
  EXPECT_EQ(text, mailkit::FormatQueueMetrics({0, 0, 2, 0}, {9, 1}, queue));
  // The comparison above uses the formatter itself for its expected text, so the literal lines
  // here are what fix the format.
  EXPECT_NE(text.find("# TYPE alertmail_queue_delivered_total counter\nalertmail_queue_delivered_total" + labels +
                      "9\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("alertmail_queue_waiting" + labels + "0\n"), std::string::npos);
  EXPECT_EQ(queuetest::ModeOf(path), 0644u);
  // Neither a temporary file nor a lock file may stay beside the metrics.
  EXPECT_EQ(queuetest::Names(temp.path()), std::vector<std::string>{"alertmail.prom"});
  // Another queue's counters in the file are not this one's.
  EXPECT_EQ(mailkit::ReadQueueTotals(text, "/other").delivered, 0u);
  EXPECT_EQ(mailkit::ReadQueueTotals(text, queue).givenUp, 1u);
  // A file that is none of ours starts the counters from nothing; a folder
  // that is missing is an error that names the file.
  std::ofstream(path) << "alertmail_queue_delivered_total 77\n";
  // The stream above is a temporary, closed at the end of its statement, so its line is in the
  // file before this write reads it. The 77 carries no queue label and is not taken over.
  ASSERT_TRUE(mailkit::WriteQueueMetrics(path, {}, {1, 0}, queue, &error)) << error;
  EXPECT_EQ(mailkit::ReadQueueTotals(queuetest::ReadFile(path), queue).delivered, 1u);
  EXPECT_FALSE(mailkit::WriteQueueMetrics(temp.path() + "/none/m.prom", {}, {}, queue, &error));
  EXPECT_EQ(error.rfind("cannot write the metrics file " + temp.path() + "/none/m.prom: ", 0), 0u) << error;
}

TEST(QueueMetrics, WritersAtOnceLoseNoCount) {
  testkit::TempDir temp;
  const std::string path = temp.path() + "/alertmail.prom";
  constexpr int kWrites = 40;
  // Reports by return value, because a gtest failure recorded in a forked child would never reach
  // the parent.
  const auto writer = [&path] {
    for (int i = 0; i < kWrites; ++i) {
      std::string error;
      if (!mailkit::WriteQueueMetrics(path, {}, {1, 0}, "/q", &error)) return 1;
    }
    return 0;
  };
  std::vector<pid_t> children;
  for (int n = 0; n < 3; ++n) {
    const pid_t pid = fork();
    // _exit keeps the child from returning into the test, where it would run the parent's checks
    // and clean up the shared folder's object.
    if (pid == 0) _exit(writer());
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 3 children times 40 writes make 120. Two writers that read the same old total would leave
  // fewer.
  EXPECT_EQ(mailkit::ReadQueueTotals(queuetest::ReadFile(path), "/q").delivered, 3u * kWrites);
  EXPECT_EQ(queuetest::Names(temp.path()), std::vector<std::string>{"alertmail.prom"});
}

}  // namespace
