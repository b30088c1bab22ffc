/*
 * Carries out the administration commands and the monitoring check on a queue that already exists.
 * A command turns the options into a request, opens the queue, has the library administer it, and
 * passes the report to one function that prints the lines and picks the exit status. The check
 * reads its threshold ranges before it opens the queue, then prints one plugin line whose status
 * becomes the exit status. Both paths end a refusal through EndRun, so it reaches the log as well.
 */
#include "queue/queue_commands.h"

#include <pwd.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "exit_status.h"
#include "mailkit/log/log.h"
#include "mailkit/admin/queue_admin.h"
#include "mailkit/admin/queue_figures.h"
#include "output.h"
#include "queue/queue_mode.h"
#include "run_log.h"
#include "settings/upstream_settings.h"

namespace alertmail_send {

namespace {

using mailkit::AdminAction;
using mailkit::AdminOutcome;
using mailkit::AdminRequest;
using mailkit::AdminResult;

// The threshold options of the check: what each sets.
const struct {
  const char* option;
  // A pointer to member, so that one loop can read any of the six options from an Options object.
  std::optional<std::string> Options::*field;
  bool critical;
  // Doubles as the index into the warning or critical thresholds, and the oldest figure also
  // selects parsing as a duration.
  mailkit::QueueFigure figure;
} kThresholdOptions[] = {
    {"--warning-waiting", &Options::warningWaiting, false, mailkit::kWaitingFigure},
    {"--critical-waiting", &Options::criticalWaiting, true, mailkit::kWaitingFigure},
    {"--warning-failed", &Options::warningFailed, false, mailkit::kFailedFigure},
    {"--critical-failed", &Options::criticalFailed, true, mailkit::kFailedFigure},
    {"--warning-oldest", &Options::warningOldest, false, mailkit::kOldestFigure},
    {"--critical-oldest", &Options::criticalOldest, true, mailkit::kOldestFigure},
};

// Starts from the defaults and overwrites only the figures whose option was given. The first bad
// range ends the loop with *error set, and ranges read before it stay in *thresholds, so the
// caller must not use them after false.
bool ReadThresholds(const Options& o, mailkit::QueueThresholds* thresholds, std::string* error) {
  *thresholds = mailkit::DefaultQueueThresholds();
  for (const auto& t : kThresholdOptions) {
    const std::optional<std::string>& text = o.*t.field;
    if (!text) continue;
    mailkit::ThresholdRange range;
    std::string why;
    // The second argument is true for the oldest figure only, which lets its range carry time
    // units such as 1h; the waiting and failed figures are plain counts.
    if (!mailkit::ParseThresholdRange(*text, t.figure == mailkit::kOldestFigure, &range, &why)) {
      *error = std::string(t.option) + ": " + why + " (give a range: 10, 10:, ~:10, 10:20, @10:20" +
               (t.figure == mailkit::kOldestFigure ? "; seconds, or with s, m, h or d: 1h)" : ")");
      return false;
    }
    (t.critical ? thresholds->critical : thresholds->warning)[t.figure] = range;
  }
  return true;
}

const struct {
  Mode mode;
  AdminAction action;
} kCommands[] = {
    {Mode::kDelete, AdminAction::kDelete},   {Mode::kHold, AdminAction::kHold},
    {Mode::kRelease, AdminAction::kRelease}, {Mode::kRetry, AdminAction::kRetry},
    {Mode::kReroute, AdminAction::kReroute},
};

AdminAction ActionOf(Mode mode) {
  for (const auto& c : kCommands) {
    if (c.mode == mode) return c.action;
  }
  return AdminAction::kHold;  // not reached: the plan gives one of the modes above
}

// Who asks, for the log: "root (uid 0)".
std::string Actor() {
  // The effective user, which is the one the system checks when queue files are changed.
  const uid_t uid = geteuid();
  struct passwd entry;
  struct passwd* found = nullptr;
  // The strings of `entry` point into this buffer, so the name is copied into the returned string
  // before the function ends.
  char buffer[4096];
  const std::string number = "uid " + std::to_string(uid);
  // A user without a passwd entry is no error for getpwuid_r: it returns 0 and leaves `found`
  // null. Both cases fall back to the number alone, such as "uid 1000".
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return number;
  return std::string(found->pw_name) + " (" + number + ")";
}

std::string Verb(const AdminRequest& r) { return mailkit::AdminVerb(r.action); }

std::string RouteText(const mailkit::Route& route) { return mailkit::RouteServer(route) + " " + route.tls; }

// The result line of a message done, or that was so already.
std::string DoneLine(const AdminRequest& r, const AdminOutcome& o) {
  // What was so already counts as success, but gets wording of its own so that the reader sees
  // nothing was changed.
  if (o.result == AdminResult::kAlready) {
    switch (r.action) {
      case AdminAction::kHold: return o.id + " is held already";
      case AdminAction::kRelease: return o.id + " is not held";
      default: return o.id + " goes to " + RouteText(r.route) + " already";
    }
  }
  std::string line = std::string(mailkit::AdminDone(r.action)) + " " + o.id;
  if (r.action == AdminAction::kReroute) line += " to " + RouteText(r.route);
  if (r.action == AdminAction::kDelete && o.failed) line += " (it had failed)";
  return o.text.empty() ? line : line + " (" + o.text + ")";
}

// Why a message was not done; every such case is a failure of the run.
std::string NotDoneLine(const AdminRequest& r, const AdminOutcome& o, const std::string& queue) {
  switch (o.result) {
    case AdminResult::kUnknown:
      return "no message " + o.id + " in " + queue + (r.all ? " any more" : "") + " (--list-queue shows the ids)";
    case AdminResult::kBusy:
      return "cannot " + Verb(r) + " " + o.id + ": another process holds it (a delivery in progress); nothing was "
             "done to it: try again once it is done";
    default:
      return "cannot " + Verb(r) + " " + o.id + ": " + o.text;
  }
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  // The separator goes in only once there is text before it: "a" and "b" give "a; b", and an empty
  // list gives an empty string.
  for (const std::string& line : lines) text += (text.empty() ? "" : "; ") + line;
  return text;
}

// The lines of a report and its exit status; what was not done ends the
// run as a failure (one line on standard error and in the log).
int ShowReport(Mode mode, const Options& options, const AdminRequest& r, const mailkit::AdminReport& report,
               mailkit::Log* log) {
  const std::string& queue = *options.queue;
  std::vector<std::string> notDone;
  // A refused report means no message was changed, so every outcome in it is a reason for the
  // refusal and no done line is printed.
  if (report.refused) {
    for (const AdminOutcome& o : report.outcomes) notDone.push_back(NotDoneLine(r, o, queue));
    notDone.push_back(std::string("nothing was ") + mailkit::AdminDone(r.action) + ": every id must name a message --" +
                      Verb(r) + " applies to");
    return EndRun(log, options, mode, Joined(notDone), kExitUsage);
  }
  // Reached with "all" on an empty queue; it is not a failure, and the status below is the one for
  // success.
  if (report.outcomes.empty()) PrintLine("nothing to " + Verb(r) + " in " + queue);
  for (const AdminOutcome& o : report.outcomes) {
    // Done lines go out as they come while failures are gathered for one joined line at the end.
    // With three ids of which one is busy, two lines are printed and the run still ends with
    // kExitFailed.
    if (o.result == AdminResult::kDone || o.result == AdminResult::kAlready) {
      PrintLine(DoneLine(r, o));
    } else {
      // Went meanwhile: the checks found it a moment ago.
      notDone.push_back(o.result == AdminResult::kUnknown
                            ? o.id + ": gone meanwhile (delivered, or changed by another process)"
                            : NotDoneLine(r, o, queue));
    }
  }
  return notDone.empty() ? kExitDeliveredOrQueued : EndRun(log, options, mode, Joined(notDone), kExitFailed);
}

// The request the options make for the mode; false and *error.
bool MakeRequest(Mode mode, const Options& o, AdminRequest* request, std::string* error) {
  request->action = ActionOf(mode);
  const std::vector<std::string>* ids = QueueCommandIds(o);
  // "all" is special only when it stands alone; next to other ids it is taken as an id like them.
  request->all = ids != nullptr && ids->size() == 1 && (*ids)[0] == "all";
  if (!request->all && ids != nullptr) request->ids = *ids;
  if (request->action == AdminAction::kReroute) {
    // The check comes before QueueRoute, which needs a server among the options.
    if (!CheckUpstreamOptions(o, error)) return false;
    request->route = QueueRoute(o);
  }
  request->now = static_cast<int64_t>(std::time(nullptr));
  request->actor = Actor();
  return true;
}

}  // namespace

int RunCheckQueue(const Options& o, mailkit::Log* log) {
  mailkit::QueueThresholds thresholds;
  std::string error;
  // CheckRefused runs as an argument of EndRun, so the UNKNOWN line is on standard output before
  // EndRun starts, and its return value is the exit status.
  if (!ReadThresholds(o, &thresholds, &error)) return EndRun(log, o, Mode::kCheckQueue, error, CheckRefused(error));
  mailkit::QueueStore store;
  const mailkit::QueueOpening opened = OpenExistingQueue(*o.queue, mailkit::QueueAccess::kLookOnly, &store, &error);
  if (opened == mailkit::QueueOpening::kRefused || opened == mailkit::QueueOpening::kFailed) {
    return EndRun(log, o, Mode::kCheckQueue, error, CheckRefused(error));
  }
  // A queue never used (kMissing) counts nothing: nothing waits.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const mailkit::QueueCheck check = mailkit::CheckQueue(mailkit::CountQueue(store, now), thresholds);
  PrintLine(check.line);
  // Warning and critical results are returned directly, without EndRun: they are findings of the
  // check, not failures of the run.
  return check.status;
}

int CheckRefused(const std::string& error) {
  PrintLine(mailkit::UnknownCheckLine(error));
  return mailkit::kPluginUnknown;
}

int RunQueueCommand(Mode mode, const Options& o, mailkit::Log* log) {
  AdminRequest request;
  std::string error;
  // Options that make no valid request end the run before the queue is opened.
  if (!MakeRequest(mode, o, &request, &error)) return EndRun(log, o, mode, error, kExitUsage);
  mailkit::QueueStore store;
  const mailkit::QueueOpening opened = OpenExistingQueue(*o.queue, mailkit::QueueAccess::kExisting, &store, &error);
  switch (opened) {
    case mailkit::QueueOpening::kRefused:
    case mailkit::QueueOpening::kFailed:
      return EndRun(log, o, mode, error, ExitOfOpening(opened));
    case mailkit::QueueOpening::kMissing: {
      // Nothing was ever queued there: every id is unknown.
      mailkit::AdminReport none;
      for (const std::string& id : request.ids) none.outcomes.push_back({id, AdminResult::kUnknown, "", false, {}});
      // Named ids make this a refusal with the usage status. With "all" the list is empty, so it
      // is no refusal and ShowReport says there is nothing to do.
      none.refused = !none.outcomes.empty();
      return ShowReport(mode, o, request, none, log);
    }
    case mailkit::QueueOpening::kOpened:
      break;
  }
  // Set only once the queue is open, since Administer alone uses it to log each change.
  request.log = log;
  return ShowReport(mode, o, request, mailkit::Administer(store, request), log);
}

}  // namespace alertmail_send
