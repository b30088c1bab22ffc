#include "mailkit/queue/queue_listing.h"

#include <algorithm>
#include <vector>

#include "mailkit/queue/log.h"

namespace mailkit {

namespace {

struct Row {
  std::string id, age, tries, next, rest;
};

std::string PadRight(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string PadLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

Row RowOf(const QueuedMessage& m, bool failed, int64_t now) {
  std::string recipients;
  for (const std::string& r : m.envelope.recipients) recipients += (recipients.empty() ? "" : ",") + r;
  std::string next = failed ? "failed" : m.nextTry <= now ? "now" : "in " + ShortDuration(m.nextTry - now);
  std::string last = failed ? (m.reason.empty() ? "(the reason was not recorded)" : m.reason)
                            : (m.lastError.empty() ? "-" : m.lastError);
  return {EscapeUntrusted(m.id), ShortDuration(now - m.created), std::to_string(m.attempts), next,
          EscapeUntrusted(recipients) + "  \"" + EscapeUntrusted(m.subject) + "\"  " + EscapeUntrusted(last)};
}

std::string Count(size_t n, const char* what) {
  return std::to_string(n) + " " + what;
}

}  // namespace

std::string ShortDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string FormatQueueListing(const QueueListing& queued, const QueueListing& failed, int64_t now) {
  std::vector<Row> rows;
  for (const QueuedMessage& m : queued.messages) rows.push_back(RowOf(m, false, now));
  for (const QueuedMessage& m : failed.messages) rows.push_back(RowOf(m, true, now));
  std::vector<std::string> problems;
  for (const QueueProblem& p : queued.problems) problems.push_back(EscapeUntrusted(p.text));
  for (const QueueProblem& p : failed.problems) problems.push_back("failed/" + EscapeUntrusted(p.text));
  if (rows.empty() && problems.empty()) return "The queue is empty.\n";

  size_t idWidth = 2;
  for (const Row& row : rows) idWidth = std::max(idWidth, row.id.size());
  std::string out = PadRight("ID", idWidth) + "   AGE  TRIES  NEXT TRY  RECIPIENTS  SUBJECT  LAST ERROR\n";
  for (const Row& row : rows) {
    out += PadRight(row.id, idWidth) + "  " + PadLeft(row.age, 4) + "  " + PadLeft(row.tries, 5) + "  " +
           PadRight(row.next, 8) + "  " + row.rest + "\n";
  }
  for (const std::string& problem : problems) out += "! " + problem + "\n";
  out += "-- " + Count(queued.messages.size(), "queued") + ", " + Count(failed.messages.size(), "failed");
  if (!problems.empty()) out += ", " + Count(problems.size(), "unreadable");
  return out + "\n";
}

}  // namespace mailkit
