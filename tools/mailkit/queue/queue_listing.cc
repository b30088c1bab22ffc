/*
 * Turns what was read from a mail queue into text, as an aligned table for a terminal or as one
 * JSON object per line, and finds which queued messages are being worked on. MessagesInProgress
 * matches queue entries against the kernel's lock table and returns a set of ids, which both
 * formatters take beside the queued and failed listings. For the table, RowOf escapes and builds
 * the cells first, then widths are measured over the finished rows, then lines are written. The
 * JSON path takes raw values and leaves quoting to JsonString. The formatters read neither clock
 * nor disk.
 */
#include "mailkit/queue/queue_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include "mailkit/base/text.h"
#include "mailkit/io/descriptor.h"
#include "mailkit/queue/log.h"
#include "mailkit/view/mail_view.h"

namespace mailkit {

namespace {

// The most of the kernel's lock table read (a line is about 60 bytes).
constexpr size_t kMaxLockTable = 16u << 20;

// The columns of the table, in order.
enum Column { kId, kAge, kTries, kState, kRoute, kRecipients, kSubject, kColumns };
// Indexed by Column, so a new column needs its entry at the same position here and in
// kRightAligned; a header left out would be a null pointer, from which Width cannot build its
// string.
const char* const kHeaders[kColumns] = {"ID", "AGE", "TRIES", "STATE", "ROUTE", "RECIPIENTS", "SUBJECT"};
const bool kRightAligned[kColumns] = {false, true, true, false, false, false, false};

// The texts are escaped before they are stored, since TableLine prints cells as they are. The
// detail takes no part in the column widths, so a long error does not stretch the table.
struct Row {
  std::string cells[kColumns];
  std::string detail;  // the line under it ("last error: ..."); empty none
};

// The width of escaped text on a terminal: its characters (every byte but
// UTF-8 continuation bytes).
size_t Width(const std::string& text) {
  // "é" is the bytes c3 a9; a9 & c0 is 80, so only c3 is counted and the width is 1.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0u) != 0x80; }));
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// Parts that are not set are left out: with tls "starttls" and user "ops" the server is followed
// by " starttls as ops". The result is not escaped yet; RowOf does that.
std::string RouteText(const Route& route) {
  std::string text = RouteServer(route);
  if (!route.tls.empty()) text += " " + route.tls;
  if (!route.user.empty()) text += " as " + route.user;
  return text;
}

// Decoding has to come before escaping, because an encoded word can hide control characters that
// appear only once it is decoded. Both callers escape the result.
std::string DecodedSubject(const QueuedMessage& m) { return DecodeEncodedWords(m.subject, "UTF-8"); }

// The order of the tests is the precedence: a held message that is being worked on shows "in
// progress", and its next try is looked at only when nothing else applies.
std::string StateText(const QueuedMessage& m, bool failed, bool inProgress, int64_t now) {
  if (failed) return "failed";
  if (inProgress) return "in progress";
  if (m.held) return "held";
  // A try due exactly now is "now", so the difference formatted here is at least 1; 990 seconds
  // ahead gives "in 16m".
  return m.nextTry <= now ? "now" : "in " + ShortDuration(m.nextTry - now);
}

Row RowOf(const QueuedMessage& m, bool failed, bool inProgress, int64_t now) {
  Row row;
  row.cells[kId] = EscapeUntrusted(m.id);
  row.cells[kAge] = ShortDuration(now - m.created);
  row.cells[kTries] = std::to_string(m.attempts);
  row.cells[kState] = StateText(m, failed, inProgress, now);
  row.cells[kRoute] = EscapeUntrusted(RouteText(m.route));
  row.cells[kRecipients] = EscapeUntrusted(Joined(m.envelope.recipients));
  row.cells[kSubject] = EscapeUntrusted(DecodedSubject(m));
  // For a failed message the reason takes the place of the last error, which the table then does
  // not show; the JSON form carries both.
  if (failed) {
    row.detail = "given up: " + (m.reason.empty() ? std::string("(the reason was not recorded)") : EscapeUntrusted(m.reason));
  } else if (!m.lastError.empty()) {
    row.detail = "last error: " + EscapeUntrusted(m.lastError);
  }
  return row;
}

std::string Padded(const std::string& text, size_t width, bool right) {
  // The comparison comes first because the sizes are unsigned: a text wider than the column would
  // otherwise wrap round to a huge count of blanks.
  const std::string blanks(width > Width(text) ? width - Width(text) : 0, ' ');
  return right ? blanks + text : text + blanks;
}

// One line of the table; the last column is not padded.
std::string TableLine(const std::string (&cells)[kColumns], const size_t (&widths)[kColumns]) {
  std::string line;
  for (int c = 0; c < kColumns; ++c) {
    if (c > 0) line += "  ";
    line += c + 1 == kColumns ? cells[c] : Padded(cells[c], widths[c], kRightAligned[c]);
  }
  return line + "\n";
}

std::string Count(size_t n, const char* what) { return std::to_string(n) + " " + what; }

// The count line: "-- 3 queued (1 held, 1 in progress), 1 failed, 1 unreadable".
std::string CountLine(const QueueListing& queued, const QueueListing& failed, size_t problems,
                      const std::set<std::string>& inProgress) {
  // A message both held and in progress is counted under each, so the numbers in brackets may add
  // up to more than the queued messages they describe.
  const size_t held = static_cast<size_t>(std::count_if(queued.messages.begin(), queued.messages.end(),
                                                        [](const QueuedMessage& m) { return m.held; }));
  std::vector<std::string> among;
  if (held > 0) among.push_back(Count(held, "held"));
  if (!inProgress.empty()) among.push_back(Count(inProgress.size(), "in progress"));
  std::string line = "-- " + Count(queued.messages.size(), "queued");
  // At most two entries are ever added above, so looking at the first and second covers the list.
  if (!among.empty()) line += " (" + among[0] + (among.size() > 1 ? ", " + among[1] : "") + ")";
  line += ", " + Count(failed.messages.size(), "failed");
  if (problems > 0) line += ", " + Count(problems, "unreadable");
  return line + "\n";
}

// ---- JSON ------------------------------------------------------------------

// A JSON string of text from outside (see FormatQueueJson).
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // The longest escape is a surrogate pair, 12 characters and the closing null, so 16 bytes are
  // enough.
  char escaped[16];
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t codePoint = c;
    size_t length = 1;
    // ASCII bytes keep the length of 1 set above. A length of 0 means no valid sequence starts
    // here; one byte is then replaced and skipped, so the loop moves on and valid text after it is
    // kept.
    if (c >= 0x80 && (length = Utf8Sequence(text, i, &codePoint)) == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (codePoint >= 0x10000) {  // a surrogate pair
      const uint32_t v = codePoint - 0x10000;
      std::snprintf(escaped, sizeof escaped, "\\u%04x\\u%04x", 0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff));
      out += escaped;
    } else if (codePoint >= 0x80 || IsHiddenCharacter(codePoint)) {
      // Escaping everything from 0x80 up keeps the output pure ASCII; code points here are below
      // 0x10000 and fit four digits.
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(codePoint));
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
    i += length;
  }
  return out + "\"";
}

// An object's members, written in the order they are added.
class JsonObject {
 public:
  JsonObject& Text(const char* key, const std::string& value) { return Raw(key, JsonString(value)); }
  JsonObject& Number(const char* key, int64_t value) { return Raw(key, std::to_string(value)); }
  JsonObject& Flag(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
  JsonObject& Texts(const char* key, const std::vector<std::string>& values) {
    std::string list = "[";
    // The size is over 1 once an item follows the bracket; even an empty item adds its two quotes,
    // so no comma is lost.
    for (const std::string& value : values) list += (list.size() > 1 ? "," : "") + JsonString(value);
    return Raw(key, list + "]");
  }
  // The other members end up here. The value must be finished JSON, since only the key is quoted;
  // a key added twice is written twice.
  JsonObject& Raw(const char* key, const std::string& json) {
    members_ += (members_.empty() ? "" : ",") + JsonString(key) + ":" + json;
    return *this;
  }
  std::string Text() const { return "{" + members_ + "}"; }

 private:
  std::string members_;
};

std::string RouteJson(const Route& route) {
  return JsonObject()
      .Text("server", route.server)
      .Number("port", route.port)
      .Text("tls", route.tls)
      .Text("helo", route.helo)
      .Text("user", route.user)
      .Text();
}

std::string MessageJson(const QueuedMessage& m, bool failed, bool inProgress, int64_t now) {
  // Being worked on is a flag of its own here, so the state still tells held from waiting, unlike
  // in the table. The times stay as stored, but an age that would be negative, after the clock was
  // set back, becomes 0.
  return JsonObject()
             .Text("id", m.id)
             .Text("state", failed ? "failed" : m.held ? "held" : "waiting")
             .Flag("in_progress", inProgress)
             .Number("created", m.created)
             .Number("age", std::max<int64_t>(now - m.created, 0))
             .Number("size", static_cast<int64_t>(m.size))
             .Number("attempts", m.attempts)
             .Number("last_attempt", m.lastAttempt)
             .Number("next_try", m.nextTry)
             .Text("last_error", m.lastError)
             .Text("reason", m.reason)
             .Text("sender", m.envelope.sender)
             .Texts("recipients", m.envelope.recipients)
             .Text("message_id", m.messageId)
             .Text("subject", DecodedSubject(m))
             .Raw("route", RouteJson(m.route))
             .Text() +
         "\n";
}

// Shares the keys "id" and "state" with a message's object, so a reader can tell the two apart by
// the state "unreadable".
std::string ProblemJson(const QueueProblem& p, const char* where) {
  return JsonObject().Text("id", p.name).Text("state", "unreadable").Text("where", where).Text("problem", p.text).Text() +
         "\n";
}

// ---- the kernel's lock table --------------------------------------------------

// The (device, inode) of every file another process holds a flock() on, as
// /proc/locks lists them: "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF"
// (major and minor in hexadecimal); "->" lines are waiters, not holders.
std::set<std::pair<dev_t, ino_t>> FlockedFiles() {
  std::set<std::pair<dev_t, ino_t>> held;
  Descriptor fd(open("/proc/locks", O_RDONLY | O_CLOEXEC));
  std::string table;
  // When the table cannot be read the set is empty, and messages simply show as not in progress;
  // no error is reported.
  if (fd.get() < 0 || !ReadToEnd(fd.get(), kMaxLockTable, &table)) return held;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    // The second field is "->" on a waiter's line and "POSIX" for an fcntl() lock, so this one
    // comparison drops both.
    if (!(fields >> number >> kind) || kind != "FLOCK" || !(fields >> mode >> access >> pid >> file)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // "08:01:1234" gives major 8, minor 1 and inode 1234; makedev then packs the device into the
    // form st_dev has, so the pairs can be compared.
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    held.insert({makedev(major, minor), static_cast<ino_t>(inode)});
  }
  return held;
}

}  // namespace

std::string ShortDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // Each division drops the remainder: 3599 seconds are "59m" and 86399 are "23h".
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

// A snapshot for display: a lock may be taken or dropped right after. Reading the table takes no
// lock itself; trying flock() on each folder could make another run find the message busy in
// LockedMessage::LockIn.
std::set<std::string> MessagesInProgress(const QueueStore& store, const QueueListing& queued) {
  std::set<std::string> busy;
  if (queued.messages.empty()) return busy;
  const std::set<std::pair<dev_t, ino_t>> held = FlockedFiles();
  if (held.empty()) return busy;
  for (const QueuedMessage& m : queued.messages) {
    struct stat info;
    // Ids are looked up in the queue's own folder, so this suits the queued listing and not
    // failed/. A message that went meanwhile fails here and is left out.
    if (fstatat(store.folder(), m.id.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && held.count({info.st_dev, info.st_ino})) {
      busy.insert(m.id);
    }
  }
  return busy;
}

std::string FormatQueueListing(const QueueListing& queued, const QueueListing& failed, int64_t now,
                               const std::set<std::string>& inProgress) {
  std::vector<Row> rows;
  for (const QueuedMessage& m : queued.messages) rows.push_back(RowOf(m, false, inProgress.count(m.id) > 0, now));
  // Never marked in progress: the set holds ids of queued messages, and an old copy in failed/ may
  // bear the same id as one of them.
  for (const QueuedMessage& m : failed.messages) rows.push_back(RowOf(m, true, false, now));
  std::vector<std::string> problems;
  for (const QueueProblem& p : queued.problems) problems.push_back(EscapeUntrusted(p.text));
  // The problem text begins with the entry's name, so the prefix turns it into a path below the
  // queue, "failed/NAME: why".
  for (const QueueProblem& p : failed.problems) problems.push_back("failed/" + EscapeUntrusted(p.text));
  if (rows.empty() && problems.empty()) return "The queue is empty.\n";

  size_t widths[kColumns];
  // Starting from the headers keeps a column at least as wide as its title, also when there are
  // only problems and no rows.
  for (int c = 0; c < kColumns; ++c) widths[c] = Width(kHeaders[c]);
  for (const Row& row : rows) {
    for (int c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], Width(row.cells[c]));
  }
  std::string headers[kColumns];
  std::copy(std::begin(kHeaders), std::end(kHeaders), headers);
  std::string out = TableLine(headers, widths);
  for (const Row& row : rows) {
    out += TableLine(row.cells, widths);
    if (!row.detail.empty()) out += "  " + row.detail + "\n";
  }
  for (const std::string& problem : problems) out += "! " + problem + "\n";
  return out + CountLine(queued, failed, problems.size(), inProgress);
}

// Messages come before unreadable entries, queued before failed in both. With nothing to list the
// result is an empty string, not the sentence the table form gives.
std::string FormatQueueJson(const QueueListing& queued, const QueueListing& failed, int64_t now,
                            const std::set<std::string>& inProgress) {
  std::string out;
  for (const QueuedMessage& m : queued.messages) out += MessageJson(m, false, inProgress.count(m.id) > 0, now);
  for (const QueuedMessage& m : failed.messages) out += MessageJson(m, true, false, now);
  for (const QueueProblem& p : queued.problems) out += ProblemJson(p, "queue");
  for (const QueueProblem& p : failed.problems) out += ProblemJson(p, "failed");
  return out;
}

}  // namespace mailkit
