// The queue's figures for the monitoring system that is to watch its own
// alert path: a check in the monitoring-plugin format (one line, exit 0 OK,
// 1 WARNING, 2 CRITICAL, 3 UNKNOWN; threshold ranges as the Monitoring
// Plugins guidelines define them) and a metrics file in the Prometheus text
// format for node_exporter's textfile collector.
#ifndef ALERTMAIL_TOOLS_MAILKIT_QUEUE_FIGURES_H
#define ALERTMAIL_TOOLS_MAILKIT_QUEUE_FIGURES_H

#include <cstdint>
#include <optional>
#include <string>

#include "mailkit/queue/queue.h"

namespace mailkit {

struct QueueFigures {
  int64_t waiting = 0;        // messages in the queue, held ones included
  int64_t held = 0;           // of those, held
  int64_t failed = 0;         // messages given up (failed/), and entries of either folder that cannot be read
  int64_t oldestSeconds = 0;  // the age of the oldest waiting message; 0 when none waits
};

// The figures of a queue's listings at `now` (Unix time).
QueueFigures CountQueue(const QueueListing& queued, const QueueListing& failed, int64_t now);
// The same read from `store` a message at a time (QueueStore::Visit),
// holding none of them; nothing for a store that is not open.
QueueFigures CountQueue(const QueueStore& store, int64_t now);

// A threshold range: "10" (alert outside 0..10), "10:" (below 10), "~:10"
// (above 10), "10:20" (outside 10..20), "@10:20" (inside 10..20, ends
// included).
struct ThresholdRange {
  bool inside = false;        // "@"
  bool fromMinusInfinity = false;  // "~"
  double start = 0;
  bool toInfinity = false;    // nothing after ":"
  double end = 0;
};
// Parses a range; with `duration`, each number may carry one unit s, m, h or
// d ("1h", "@30m:2h"). false and *error ("\"5:1\": the start is above the
// end") for anything else.
bool ParseThresholdRange(const std::string& text, bool duration, ThresholdRange* range, std::string* error);
// Whether `value` raises the alert the range stands for.
bool RangeAlerts(const ThresholdRange& range, double value);
// The range as perfdata writes it, in plain numbers (seconds for a duration).
std::string RangeText(const ThresholdRange& range);

// The figures a check has thresholds for, in the order perfdata lists them.
enum QueueFigure { kWaitingFigure, kFailedFigure, kOldestFigure, kQueueFigures };

struct QueueThresholds {
  std::optional<ThresholdRange> warning[kQueueFigures];
  std::optional<ThresholdRange> critical[kQueueFigures];
};
// What a check without threshold options uses: waiting warns above 10 and is
// critical above 100; failed and the oldest age have none.
QueueThresholds DefaultQueueThresholds();

enum PluginStatus { kPluginOk = 0, kPluginWarning = 1, kPluginCritical = 2, kPluginUnknown = 3 };

struct QueueCheck {
  PluginStatus status = kPluginUnknown;
  // "ALERTMAIL QUEUE OK - 0 waiting, 0 failed | waiting=0;10;100 failed=0 oldest=0s"
  // (with ", oldest 5m" once a message waits, and "(1 held)").
  std::string line;
};
// CRITICAL when a figure is in its critical range, else WARNING when one is
// in its warning range, else OK.
QueueCheck CheckQueue(const QueueFigures& figures, const QueueThresholds& thresholds);
// The line of a check that could not look: "ALERTMAIL QUEUE UNKNOWN - why".
std::string UnknownCheckLine(const std::string& why);

// Counters of what the flushes did, kept across flushes in the metrics file.
struct QueueTotals {
  uint64_t delivered = 0;
  uint64_t givenUp = 0;
};

// The metrics in the Prometheus text format: the gauges
// alertmail_queue_waiting, _held, _failed and _oldest_seconds and the
// counters alertmail_queue_delivered_total and _given_up_total, each with
// its HELP and TYPE lines and the label queue="PATH".
std::string FormatQueueMetrics(const QueueFigures& figures, const QueueTotals& totals, const std::string& queue);
// The counters a metrics file of FormatQueueMetrics holds for `queue`;
// zeros for what it does not hold.
QueueTotals ReadQueueTotals(const std::string& text, const std::string& queue);

// Writes the metrics to `path` atomically: the counters of the file there
// (if it is one of ours) plus `added`, into a temporary file in the same
// folder, flushed to disk, renamed over `path`, the folder flushed. Mode
// 0644, for the collector's user. Concurrent writers wait for each other
// (a lock on the folder, at most 10 s), so no count is lost. false and
// *error ("cannot write the metrics file PATH: ...").
bool WriteQueueMetrics(const std::string& path, const QueueFigures& figures, const QueueTotals& added,
                       const std::string& queue, std::string* error);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_QUEUE_FIGURES_H
