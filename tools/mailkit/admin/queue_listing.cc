#include "mailkit/admin/queue_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "mailkit/base/text.h"
#include "mailkit/io/descriptor.h"
#include "mailkit/log/log.h"
#include "mailkit/view/mail_view.h"

namespace mailkit {

namespace {

// The most of the kernel's lock table read (a line is about 60 bytes).
constexpr size_t kMaxLockTable = 16u << 20;

// The columns of the table, in order.
enum Column { kId, kAge, kTries, kState, kRoute, kRecipients, kSubject, kColumns };
const char* const kHeaders[kColumns] = {"ID", "AGE", "TRIES", "STATE", "ROUTE", "RECIPIENTS", "SUBJECT"};
const bool kRightAligned[kColumns] = {false, true, true, false, false, false, false};

// The width of escaped text on a terminal: its characters (every byte but
// UTF-8 continuation bytes).
size_t Width(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0u) != 0x80; }));
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::string RouteText(const Route& route) {
  std::string text = RouteServer(route);
  if (!route.tls.empty()) text += " " + route.tls;
  if (!route.user.empty()) text += " as " + route.user;
  return text;
}

// Without "=?" a subject holds no encoded-word: it is shown as it is.
std::string DecodedSubject(const QueuedMessage& m) {
  return m.subject.find("=?") == std::string::npos ? m.subject : DecodeEncodedWords(m.subject, "UTF-8");
}

std::string StateText(const QueuedMessage& m, bool failed, bool inProgress, int64_t now) {
  if (failed) return "failed";
  if (inProgress) return "in progress";
  if (m.held) return "held";
  return m.nextTry <= now ? "now" : "in " + ShortDuration(m.nextTry - now);
}

// The row of a message: its cells (escaped) and the line under it ("last
// error: ..."; empty none), appended to *row each followed by a NUL (which
// no escaped text holds), their widths (Width) in widths.
void AppendRow(const QueuedMessage& m, bool failed, bool inProgress, int64_t now, std::string* row,
               size_t (&widths)[kColumns]) {
  const std::string cells[kColumns] = {EscapeUntrusted(m.id),
                                       ShortDuration(now - m.created),
                                       std::to_string(m.attempts),
                                       StateText(m, failed, inProgress, now),
                                       EscapeUntrusted(RouteText(m.route)),
                                       EscapeUntrusted(Joined(m.envelope.recipients)),
                                       EscapeUntrusted(DecodedSubject(m))};
  for (int c = 0; c < kColumns; ++c) {
    widths[c] = Width(cells[c]);
    *row += cells[c];
    *row += '\0';
  }
  if (failed) {
    *row += "given up: " + (m.reason.empty() ? std::string("(the reason was not recorded)") : EscapeUntrusted(m.reason));
  } else if (!m.lastError.empty()) {
    *row += "last error: " + EscapeUntrusted(m.lastError);
  }
  *row += '\0';
}

// One line of the table (cells[c] the text of column c) appended to *out;
// the last column is not padded.
void AppendTableLine(const std::string_view (&cells)[kColumns], const size_t (&widths)[kColumns], std::string* out) {
  for (int c = 0; c < kColumns; ++c) {
    if (c > 0) *out += "  ";
    const size_t width = Width(cells[c]);
    const size_t blanks = c + 1 < kColumns && widths[c] > width ? widths[c] - width : 0;
    if (kRightAligned[c]) out->append(blanks, ' ');
    *out += cells[c];
    if (!kRightAligned[c]) out->append(blanks, ' ');
  }
  *out += '\n';
}

std::string Count(size_t n, const char* what) { return std::to_string(n) + " " + what; }

// The count line: "-- 3 queued (1 held, 1 in progress), 1 failed, 1 unreadable".
std::string CountLine(size_t queued, size_t held, size_t inProgress, size_t failed, size_t problems) {
  std::vector<std::string> among;
  if (held > 0) among.push_back(Count(held, "held"));
  if (inProgress > 0) among.push_back(Count(inProgress, "in progress"));
  std::string line = "-- " + Count(queued, "queued");
  if (!among.empty()) line += " (" + among[0] + (among.size() > 1 ? ", " + among[1] : "") + ")";
  line += ", " + Count(failed, "failed");
  if (problems > 0) line += ", " + Count(problems, "unreadable");
  return line + "\n";
}

// ---- JSON ------------------------------------------------------------------

// A JSON string of text from outside (see FormatQueueJson).
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  char escaped[16];
  for (size_t i = 0; i < text.size();) {
    // A run of printable ASCII other than '"' and '\\' is taken as it is.
    size_t plain = i;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7f && text[plain] != '"' && text[plain] != '\\') {
      ++plain;
    }
    out.append(text, i, plain - i);
    if ((i = plain) == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t codePoint = c;
    size_t length = 1;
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
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(codePoint));
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
    i += length;
  }
  out += '"';
  return out;
}

// An object's members, written in the order they are added.
class JsonObject {
 public:
  JsonObject& Text(const char* key, const std::string& value) { return Raw(key, JsonString(value)); }
  JsonObject& Number(const char* key, int64_t value) { return Raw(key, std::to_string(value)); }
  JsonObject& Raw(const char* key, const std::string& json) {
    members_ += (members_.empty() ? "" : ",") + JsonString(key) + ":" + json;
    return *this;
  }
  std::string Text() const { return "{" + members_ + "}"; }

 private:
  std::string members_;
};

std::string JsonTexts(const std::vector<std::string>& values) {
  std::string list = "[";
  for (const std::string& value : values) list += (list.size() > 1 ? "," : "") + JsonString(value);
  return list + "]";
}

std::string RouteJson(const Route& route) {
  return JsonObject()
      .Text("server", route.server)
      .Number("port", route.port)
      .Text("tls", route.tls)
      .Text("helo", route.helo)
      .Text("user", route.user)
      .Text();
}

// The members of a message's object, in order: kept as their values alone
// (AppendMessageValues), the keys added as it is written (AppendMessageJson).
const char* const kMessageKeys[] = {"id",       "state",      "in_progress", "created",    "age",
                                    "size",     "attempts",   "last_attempt", "next_try",  "last_error",
                                    "reason",   "sender",     "recipients",  "message_id", "subject",
                                    "route"};

// The values of a message's object (JSON, in the order of kMessageKeys),
// each followed by a NUL (which JSON text never holds raw), appended to *row.
void AppendMessageValues(const QueuedMessage& m, bool failed, bool inProgress, int64_t now, std::string* row) {
  const std::string values[] = {JsonString(m.id),
                                JsonString(failed ? "failed" : m.held ? "held" : "waiting"),
                                inProgress ? "true" : "false",
                                std::to_string(m.created),
                                std::to_string(std::max<int64_t>(now - m.created, 0)),
                                std::to_string(m.size),
                                std::to_string(m.attempts),
                                std::to_string(m.lastAttempt),
                                std::to_string(m.nextTry),
                                JsonString(m.lastError),
                                JsonString(m.reason),
                                JsonString(m.envelope.sender),
                                JsonTexts(m.envelope.recipients),
                                JsonString(m.messageId),
                                JsonString(DecodedSubject(m)),
                                RouteJson(m.route)};
  static_assert(std::size(values) == std::size(kMessageKeys), "a value for every key");
  for (const std::string& value : values) {
    *row += value;
    *row += '\0';
  }
}

// The line of a message's object from its values (AppendMessageValues).
void AppendMessageJson(std::string_view values, std::string* out) {
  for (size_t k = 0; k < std::size(kMessageKeys); ++k) {
    const size_t end = values.find('\0');
    *out += k == 0 ? "{" : ",";
    *out += '"';
    *out += kMessageKeys[k];  // plain ASCII: its own JSON string
    *out += "\":";
    *out += values.substr(0, end);
    values.remove_prefix(end + 1);
  }
  *out += "}\n";
}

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
  if (fd.get() < 0 || !ReadToEnd(fd.get(), kMaxLockTable, &table)) return held;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    if (!(fields >> number >> kind) || kind != "FLOCK" || !(fields >> mode >> access >> pid >> file)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    held.insert({makedev(major, minor), static_cast<ino_t>(inode)});
  }
  return held;
}

// ---- a listing kept until it can be written in order --------------------------

// The lines of a listing, kept until they can be written oldest first:
// their text in shared blocks (one allocation for thousands of messages,
// none of the strings a QueuedMessage holds), each with the key it is
// sorted by.
class LineStore {
 public:
  // Appends a line: `text` after `id`, sorted by `created`, then `id`.
  void Add(int64_t created, const std::string& id, const std::string& text) {
    const size_t size = id.size() + text.size();
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < size) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(kBlockBytes, size));
    }
    std::string& block = blocks_.back();
    entries_.push_back({created, static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(block.size()),
                        static_cast<uint32_t>(id.size()), static_cast<uint32_t>(size)});
    block += id;
    block += text;
  }
  void Sort() {
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
      return a.created != b.created ? a.created < b.created : Id(a) < Id(b);
    });
  }
  size_t size() const { return entries_.size(); }
  // The text of the i-th line (after Sort, in order).
  std::string_view Text(size_t i) const {
    const Entry& e = entries_[i];
    return std::string_view(blocks_[e.block]).substr(e.offset + e.idSize, e.size - e.idSize);
  }

 private:
  static constexpr size_t kBlockBytes = 1u << 20;
  struct Entry {
    int64_t created;
    uint32_t block, offset, idSize, size;  // a line is at most a few MiB (a control file 1 MiB)
  };
  std::string_view Id(const Entry& e) const { return std::string_view(blocks_[e.block]).substr(e.offset, e.idSize); }

  std::vector<std::string> blocks_;
  std::vector<Entry> entries_;
};

// A listing put together message by message (FormatQueueListing's table,
// or FormatQueueJson's lines): of each message it keeps only its row, and
// the widths of the table's columns as they grow.
class Listing {
 public:
  Listing(int64_t now, bool json) : now_(now), json_(json) {
    for (int c = 0; c < kColumns; ++c) widths_[c] = Width(kHeaders[c]);
  }

  void Add(const QueuedMessage& m, bool failed, bool inProgress) {
    row_.clear();
    if (json_) {
      AppendMessageValues(m, failed, inProgress, now_, &row_);
    } else {
      size_t widths[kColumns];
      AppendRow(m, failed, inProgress, now_, &row_, widths);
      for (int c = 0; c < kColumns; ++c) widths_[c] = std::max(widths_[c], widths[c]);
    }
    (failed ? failed_ : queued_).Add(m.created, m.id, row_);
    held_ += !failed && m.held;
    inProgress_ += !failed && inProgress;
  }
  // `failed`: an entry of failed/. Queued ones are to come first.
  void AddProblem(const QueueProblem& p, bool failed) {
    problems_.push_back(json_ ? ProblemJson(p, failed ? "failed" : "queue")
                              : "! " + std::string(failed ? "failed/" : "") + EscapeUntrusted(p.text) + "\n");
  }

  // Hands the listing to `write` in pieces of whole lines (about 64 KiB);
  // false as soon as `write` returns false.
  bool Write(const std::function<bool(const std::string&)>& write) {
    queued_.Sort();
    failed_.Sort();
    const bool empty = queued_.size() + failed_.size() + problems_.size() == 0;
    if (empty) return json_ || write("The queue is empty.\n");
    std::string out;
    if (!json_) {
      std::string_view headers[kColumns];
      std::copy(std::begin(kHeaders), std::end(kHeaders), headers);
      AppendTableLine(headers, widths_, &out);
    }
    // A piece is handed on once it is full.
    const auto full = [&out, &write] {
      if (out.size() < kPieceBytes) return true;
      const bool written = write(out);
      out.clear();
      return written;
    };
    for (const LineStore* lines : {&queued_, &failed_}) {
      for (size_t i = 0; i < lines->size(); ++i) {
        AppendLine(lines->Text(i), &out);
        if (!full()) return false;
      }
    }
    for (const std::string& problem : problems_) {
      out += problem;
      if (!full()) return false;
    }
    if (!json_) out += CountLine(queued_.size(), held_, inProgress_, failed_.size(), problems_.size());
    return out.empty() || write(out);
  }

 private:
  static constexpr size_t kPieceBytes = 64u << 10;

  // A kept row as the listing shows it.
  void AppendLine(std::string_view row, std::string* out) const {
    if (json_) {
      AppendMessageJson(row, out);
      return;
    }
    std::string_view cells[kColumns];
    for (int c = 0; c < kColumns; ++c) {
      const size_t end = row.find('\0');
      cells[c] = row.substr(0, end);
      row.remove_prefix(end + 1);
    }
    AppendTableLine(cells, widths_, out);
    const std::string_view detail = row.substr(0, row.find('\0'));
    if (!detail.empty()) {
      *out += "  ";
      *out += detail;
      *out += '\n';
    }
  }

  const int64_t now_;
  const bool json_;
  size_t widths_[kColumns];
  LineStore queued_, failed_;
  std::vector<std::string> problems_;  // lines as written, those of the queue first
  size_t held_ = 0, inProgress_ = 0;
  std::string row_;  // reused
};

}  // namespace

std::string ShortDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::set<std::string> MessagesInProgress(const QueueStore& store, const QueueListing& queued) {
  std::set<std::string> busy;
  if (queued.messages.empty()) return busy;
  const std::set<std::pair<dev_t, ino_t>> held = FlockedFiles();
  if (held.empty()) return busy;
  for (const QueuedMessage& m : queued.messages) {
    struct stat info;
    if (fstatat(store.folder(), m.id.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && held.count({info.st_dev, info.st_ino})) {
      busy.insert(m.id);
    }
  }
  return busy;
}

namespace {

// A listing of `queued` and `failed` (see FormatQueueListing).
std::string FormatListed(const QueueListing& queued, const QueueListing& failed, int64_t now,
                         const std::set<std::string>& inProgress, bool json) {
  Listing listing(now, json);
  for (const QueuedMessage& m : queued.messages) listing.Add(m, false, inProgress.count(m.id) > 0);
  for (const QueuedMessage& m : failed.messages) listing.Add(m, true, false);
  for (const QueueProblem& p : queued.problems) listing.AddProblem(p, false);
  for (const QueueProblem& p : failed.problems) listing.AddProblem(p, true);
  std::string out;
  listing.Write([&out](const std::string& piece) {
    out += piece;
    return true;
  });
  return out;
}

}  // namespace

std::string FormatQueueListing(const QueueListing& queued, const QueueListing& failed, int64_t now,
                               const std::set<std::string>& inProgress) {
  return FormatListed(queued, failed, now, inProgress, false);
}

std::string FormatQueueJson(const QueueListing& queued, const QueueListing& failed, int64_t now,
                            const std::set<std::string>& inProgress) {
  return FormatListed(queued, failed, now, inProgress, true);
}

bool WriteQueueListing(const QueueStore& store, int64_t now, bool json, std::FILE* out) {
  // The locks are read first: a message locked after that is shown as
  // waiting, as it was when it was read.
  const std::set<std::pair<dev_t, ino_t>> locked = FlockedFiles();
  Listing listing(now, json);
  for (const bool failed : {false, true}) {
    store.Visit(
        failed,
        [&](const QueuedMessage& m, const struct stat& folder) {
          listing.Add(m, failed, !failed && locked.count({folder.st_dev, folder.st_ino}) > 0);
        },
        [&](const QueueProblem& p) { listing.AddProblem(p, failed); });
  }
  return listing.Write([json, out](const std::string& piece) {
    // The table's UTF-8 made safe for a terminal that is not UTF-8 too
    // (its values are escaped already; JSON is ASCII).
    // Printable ASCII and line feeds are that on every terminal already.
    const bool plain = json || std::all_of(piece.begin(), piece.end(), [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\n'; });
    const std::string shown = plain ? piece : Printable(piece, true);
    return std::fwrite(shown.data(), 1, shown.size(), out) == shown.size();
  });
}

}  // namespace mailkit
