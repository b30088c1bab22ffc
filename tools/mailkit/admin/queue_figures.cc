/*
 * Turns the mail queue's contents into a monitoring plugin's status line and into a metrics file.
 * CountQueue reduces the queue to figures; CheckQueue holds them against threshold ranges and
 * builds the line, while FormatQueueMetrics writes them as text metrics. The totals of delivered
 * and given up messages live in the metrics file itself: WriteQueueMetrics locks the file's
 * folder, reads the old totals back, adds the new counts and replaces the file. Reading back
 * depends on ReadQueueTotals building the same names and labels that FormatQueueMetrics writes.
 */
#include "mailkit/admin/queue_figures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <thread>

#include "mailkit/base/text.h"
#include "mailkit/io/descriptor.h"
#include "mailkit/io/io.h"
#include "mailkit/admin/queue_listing.h"

namespace mailkit {

namespace {

constexpr int64_t kMetricsLockMilliseconds = 10000;
constexpr size_t kMaxMetricsFile = 1u << 20;

bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// ---- ranges ---------------------------------------------------------------------

// A number of a range: digits with an optional sign and fraction, and with
// `duration` one unit s, m, h or d.
bool ParseRangeNumber(const std::string& text, bool duration, double* value) {
  if (text.empty() || text.size() > 32) return false;
  size_t end = text.size();
  double unit = 1;
  if (duration) {
    const struct {
      char suffix;
      double seconds;
    } units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    for (const auto& u : units) {
      // The suffix is cut off and its factor kept: "1.5h" leaves 1.5 with unit 3600, so 5400
      // seconds. Without a suffix the number counts as seconds.
      if (text.back() == u.suffix) unit = u.seconds, --end;
    }
  }
  const std::string number = text.substr(0, end);
  // A leading minus is the only sign taken, and the loop lets through one point, so strtod gets
  // plain decimals: "+5", "1e5", "inf" and "1.2.3" are refused, "5." and ".5" pass. A bare suffix
  // leaves an empty number, whose [0] is the terminating zero, and the size test refuses it.
  size_t digits = number[0] == '-' ? 1 : 0;
  const size_t point = number.find('.');
  for (size_t i = digits; i < number.size(); ++i) {
    if (!(number[i] >= '0' && number[i] <= '9') && i != point) return false;
  }
  if (number.size() == digits || number == "-." || number == ".") return false;
  *value = std::strtod(number.c_str(), nullptr) * unit;
  return std::isfinite(*value);
}

std::string NumberText(double value) {
  char text[32];
  // Whole numbers are written in full, where %g would turn 86400000 into 8.64e+07. The bound of
  // 1e15 keeps the digits within the buffer.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%g", value);
  }
  return text;
}

// ---- the plugin line --------------------------------------------------------

const char* const kStatusWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

struct FigureRow {
  const char* label;  // perfdata label
  const char* unit;   // perfdata unit of measurement
};
// Rows follow the order of FigureValue's array, since one index picks a figure's label, value and
// thresholds.
const FigureRow kFigureRows[kQueueFigures] = {{"waiting", ""}, {"failed", ""}, {"oldest", "s"}};

int64_t FigureValue(const QueueFigures& f, int figure) {
  const int64_t values[kQueueFigures] = {f.waiting, f.failed, f.oldestSeconds};
  return values[figure];
}

// "waiting=3;10;100" (empty fields at the end left out).
std::string Perfdata(const QueueFigures& figures, const QueueThresholds& t, int figure) {
  std::string fields[2];
  if (t.warning[figure]) fields[0] = RangeText(*t.warning[figure]);
  if (t.critical[figure]) fields[1] = RangeText(*t.critical[figure]);
  std::string text = std::string(kFigureRows[figure].label) + "=" + std::to_string(FigureValue(figures, figure)) +
                     kFigureRows[figure].unit;
  // An empty warning field still holds its place: with a critical limit of 5 alone, two failed
  // messages give "failed=2;;5".
  if (!fields[1].empty()) return text + ";" + fields[0] + ";" + fields[1];
  return fields[0].empty() ? text : text + ";" + fields[0];
}

// ---- metrics ------------------------------------------------------------------------

// A label value of the text format: backslash, double quote and line feed
// escaped; bytes that are not UTF-8 (a path may hold any) as U+FFFD.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t codePoint = 0;
    const size_t length = c < 0x80 ? 1 : Utf8Sequence(text, i, &codePoint);
    // One byte is replaced and the scan resumes at the next, so a good character after a bad byte
    // is still found.
    if (length == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

// FormatQueueMetrics pairs these rows with its values by position, so both need the same order.
// ReadQueueTotals spells the two counter names again; a name changed here alone would make that
// total start again from zero.
const struct {
  const char* name;
  const char* type;
  const char* help;
} kMetrics[] = {
    {"alertmail_queue_waiting", "gauge", "Messages waiting in the queue, held ones included."},
    {"alertmail_queue_held", "gauge", "Messages the administrator holds in the queue."},
    {"alertmail_queue_failed", "gauge", "Messages given up (in failed/) and queue entries that cannot be read."},
    {"alertmail_queue_oldest_seconds", "gauge", "Age of the oldest waiting message; 0 when none waits."},
    {"alertmail_queue_delivered_total", "counter", "Messages the queue's flushes delivered."},
    {"alertmail_queue_given_up_total", "counter", "Messages the queue's flushes gave up."},
};

// The folder and the name of a path ("metrics.prom": "." and itself).
bool SplitPath(const std::string& path, std::string* folder, std::string* name) {
  // A path ending in a slash leaves an empty name and is refused; "/metrics.prom" gives the folder
  // "/".
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  return !name->empty() && *name != "." && *name != "..";
}

// Takes the lock of the metrics folder, waiting at most
// kMetricsLockMilliseconds for a writer that holds it.
bool LockFolder(int folder, std::string* error) {
  // The folder is locked, not the file, because a rename replaces the file: a lock on the old one
  // would not hold back a writer that opens the new one. A blocking flock has no time limit, so it
  // is tried without blocking, with 20 ms between tries.
  const Deadline deadline = DeadlineIn(kMetricsLockMilliseconds);
  for (;;) {
    if (flock(folder, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return Fail(error, "cannot lock its folder: " + SystemErrorText(errno));
    if (MillisecondsLeft(deadline) == 0) return Fail(error, "another writer held its folder for 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The counters the file `name` in `folder` holds for `queue`, when it is a
// regular file; zeros otherwise.
QueueTotals PreviousTotals(int folder, const std::string& name, const std::string& queue) {
  // O_NONBLOCK keeps the open from hanging on a FIFO and O_NOFOLLOW refuses a symbolic link; fstat
  // then turns away what is not a regular file. A missing file, as on a first run, gives zeros.
  Descriptor fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  std::string text;
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !ReadToEnd(fd.get(), kMaxMetricsFile, &text)) {
    return QueueTotals();
  }
  return ReadQueueTotals(text, queue);
}

// Writes `text` to a new temporary file in `folderPath` and renames it over
// `path`; the caller flushes the folder.
bool ReplaceFile(const std::string& folderPath, const std::string& name, const std::string& path,
                 const std::string& text, std::string* error) {
  // Hidden and without the collector's ".prom", so that it is never read half-written.
  std::string temporary = folderPath + "/." + name + ".XXXXXX";
  Descriptor fd(mkostemp(&temporary[0], O_CLOEXEC));
  if (fd.get() < 0) return Fail(error, "cannot create a file beside it: " + SystemErrorText(errno));
  // The order matters. mkostemp makes the file for its owner alone, so fchmod lets others read it;
  // fsync before rename keeps the name from pointing at data not yet on disk; and a step that
  // fails stops the chain before the rename.
  const bool written = fchmod(fd.get(), 0644) == 0 && WriteFully(fd.get(), text) && fsync(fd.get()) == 0 &&
                       close(fd.Release()) == 0 && rename(temporary.c_str(), path.c_str()) == 0;
  if (written) return true;
  // Saved because unlink may overwrite errno before the message is made.
  const int saved = errno;
  unlink(temporary.c_str());
  return Fail(error, SystemErrorText(saved));
}

}  // namespace

namespace {

void CountWaiting(const QueuedMessage& m, int64_t now, QueueFigures* f) {
  ++f->waiting;
  if (m.held) ++f->held;
  // A message dated after `now` has a negative age, which cannot lower the figure.
  f->oldestSeconds = std::max(f->oldestSeconds, now - m.created);
}

}  // namespace

QueueFigures CountQueue(const QueueListing& queued, const QueueListing& failed, int64_t now) {
  QueueFigures f;
  // Queue entries that cannot be read count as failed, not as waiting: two failed messages and one
  // unreadable entry in each place make 4.
  f.failed = static_cast<int64_t>(failed.messages.size() + failed.problems.size() + queued.problems.size());
  for (const QueuedMessage& m : queued.messages) CountWaiting(m, now, &f);
  return f;
}

// Counts by the same rules as the overload above, but as Visit hands over each message, with no
// listing built here. A change to what counts as failed has to be made in both.
QueueFigures CountQueue(const QueueStore& store, int64_t now) {
  QueueFigures f;
  const auto problem = [&f](const QueueProblem&) { ++f.failed; };
  store.Visit(false, [&f, now](const QueuedMessage& m, const struct stat&) { CountWaiting(m, now, &f); }, problem);
  store.Visit(true, [&f](const QueuedMessage&, const struct stat&) { ++f.failed; }, problem);
  return f;
}

bool ParseThresholdRange(const std::string& text, bool duration, ThresholdRange* range, std::string* error) {
  ThresholdRange r;
  std::string rest = text;
  const std::string quoted = "\"" + text + "\"";
  if (!rest.empty() && rest[0] == '@') r.inside = true, rest.erase(0, 1);
  // Without a colon the whole text is the end, so "10" keeps the default start; "10:" has no upper
  // end and "~:10" no lower one. With `duration`, "5m:1h" becomes 300 to 3600.
  const size_t colon = rest.find(':');
  const std::string start = colon == std::string::npos ? "" : rest.substr(0, colon);
  const std::string end = colon == std::string::npos ? rest : rest.substr(colon + 1);
  if (start == "~") {
    r.fromMinusInfinity = true;
  } else if (!start.empty() && !ParseRangeNumber(start, duration, &r.start)) {
    return Fail(error, quoted + ": the start is no number");
  }
  // The end may be missing only after a colon; empty text goes on to ParseRangeNumber and is
  // refused.
  r.toInfinity = colon != std::string::npos && end.empty();
  if (!r.toInfinity && !ParseRangeNumber(end, duration, &r.end)) {
    return Fail(error, quoted + (colon == std::string::npos ? ": no number" : ": the end is no number"));
  }
  if (!r.fromMinusInfinity && !r.toInfinity && r.start > r.end) return Fail(error, quoted + ": the start is above the end");
  *range = r;
  return true;
}

bool RangeAlerts(const ThresholdRange& r, double value) {
  // Both ends belong to the range: 0 to 10 alerts at 11 but not at 10, while the inside form
  // "@10:20" alerts at 10 and at 20.
  const bool within = (r.fromMinusInfinity || value >= r.start) && (r.toInfinity || value <= r.end);
  return r.inside ? within : !within;
}

std::string RangeText(const ThresholdRange& r) {
  std::string text = r.inside ? "@" : "";
  // A range from 0 is shortened to its end, so 0 to 10 reads "10"; the inside form keeps its
  // start, as "@0:10". Durations come out in seconds: "5m" reads "300".
  if (!r.inside && !r.fromMinusInfinity && r.start == 0 && !r.toInfinity) return NumberText(r.end);
  text += r.fromMinusInfinity ? "~" : NumberText(r.start);
  return text + ":" + (r.toInfinity ? "" : NumberText(r.end));
}

QueueThresholds DefaultQueueThresholds() {
  QueueThresholds t;
  t.warning[kWaitingFigure] = ThresholdRange{false, false, 0, false, 10};
  t.critical[kWaitingFigure] = ThresholdRange{false, false, 0, false, 100};
  return t;
}

QueueCheck CheckQueue(const QueueFigures& f, const QueueThresholds& t) {
  QueueCheck check;
  check.status = kPluginOk;
  for (int figure = 0; figure < kQueueFigures; ++figure) {
    const double value = static_cast<double>(FigureValue(f, figure));
    // The worst status wins whatever the order of the figures: critical overwrites what was there,
    // and a warning is taken only while the status is still OK.
    if (t.critical[figure] && RangeAlerts(*t.critical[figure], value)) {
      check.status = kPluginCritical;
    } else if (t.warning[figure] && RangeAlerts(*t.warning[figure], value) && check.status == kPluginOk) {
      check.status = kPluginWarning;
    }
  }
  std::string text = std::to_string(f.waiting) + " waiting";
  if (f.held > 0) text += " (" + std::to_string(f.held) + " held)";
  text += ", " + std::to_string(f.failed) + " failed";
  if (f.waiting > 0) text += ", oldest " + ShortDuration(f.oldestSeconds);
  // The status is also the index into kStatusWords, so the two must stay in step. An empty queue
  // under the default thresholds reads "ALERTMAIL QUEUE OK - 0 waiting, 0 failed |
  // waiting=0;10;100 failed=0 oldest=0s".
  check.line = std::string("ALERTMAIL QUEUE ") + kStatusWords[check.status] + " - " + text + " |";
  for (int figure = 0; figure < kQueueFigures; ++figure) check.line += " " + Perfdata(f, t, figure);
  return check;
}

std::string UnknownCheckLine(const std::string& why) { return "ALERTMAIL QUEUE UNKNOWN - " + why; }

std::string FormatQueueMetrics(const QueueFigures& f, const QueueTotals& totals, const std::string& queue) {
  const uint64_t values[] = {static_cast<uint64_t>(f.waiting), static_cast<uint64_t>(f.held),
                             static_cast<uint64_t>(f.failed), static_cast<uint64_t>(f.oldestSeconds),
                             totals.delivered, totals.givenUp};
  const std::string labels = "{queue=\"" + LabelValue(queue) + "\"} ";
  std::string text;
  for (size_t i = 0; i < std::size(kMetrics); ++i) {
    text += std::string("# HELP ") + kMetrics[i].name + " " + kMetrics[i].help + "\n";
    text += std::string("# TYPE ") + kMetrics[i].name + " " + kMetrics[i].type + "\n";
    text += kMetrics[i].name + labels + std::to_string(values[i]) + "\n";
  }
  return text;
}

QueueTotals ReadQueueTotals(const std::string& text, const std::string& queue) {
  QueueTotals totals;
  // The closing quote is part of the prefix, so a queue "/q" does not match the lines of "/q2".
  const std::string labels = "{queue=\"" + LabelValue(queue) + "\"} ";
  const struct {
    const char* name;
    uint64_t* value;
  } counters[] = {{"alertmail_queue_delivered_total", &totals.delivered},
                  {"alertmail_queue_given_up_total", &totals.givenUp}};
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const auto& counter : counters) {
      const std::string prefix = counter.name + labels;
      // Half the range as the limit leaves room for WriteQueueMetrics to add new counts without
      // wrapping.
      if (line.rfind(prefix, 0) == 0) ParseUnsigned(line.substr(prefix.size()), UINT64_MAX / 2, counter.value);
    }
  }
  return totals;
}

bool WriteQueueMetrics(const std::string& path, const QueueFigures& figures, const QueueTotals& added,
                       const std::string& queue, std::string* error) {
  const std::string context = "cannot write the metrics file " + path + ": ";
  std::string folderPath, name, failure;
  if (!SplitPath(path, &folderPath, &name)) return Fail(error, context + "no file name");
  Descriptor folder(open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return Fail(error, context + folderPath + ": " + SystemErrorText(errno));
  if (!LockFolder(folder.get(), &failure)) return Fail(error, context + failure);
  // Reading, adding and replacing all happen under the lock. Otherwise two flushes could both read
  // 40 and, adding 2 and 3, leave 42 or 43 instead of 45.
  QueueTotals totals = PreviousTotals(folder.get(), name, queue);
  totals.delivered += added.delivered;
  totals.givenUp += added.givenUp;
  if (!ReplaceFile(folderPath, name, path, FormatQueueMetrics(figures, totals, queue), &failure)) {
    return Fail(error, context + failure);
  }
  // Makes the rename itself durable. When this fails the new file is already in place, so a second
  // call with the same counts would add them again.
  if (fsync(folder.get()) != 0) return Fail(error, context + "flushing its folder: " + SystemErrorText(errno));
  return true;
}

}  // namespace mailkit
