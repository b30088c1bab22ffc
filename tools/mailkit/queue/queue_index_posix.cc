// The due index (queue.h): DIR/.due/<minute>/<next try>-<id>, an empty file
// per waiting message, in a folder per minute of Unix time, so that what is
// due now is found by reading the minutes up to now alone.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "mailkit/io/io.h"
#include "mailkit/queue/queue.h"
#include "mailkit/queue/queue_files.h"

namespace mailkit {

namespace {

using queue_files::FolderNames;
using queue_files::kFolderFlags;

constexpr const char* kIndexFolder = ".due";
constexpr const char* kCompleteMark = "complete";
constexpr int64_t kMinute = 60;
constexpr int kAttempts = 3;

std::string MinuteOf(int64_t due) { return std::to_string(due / kMinute); }

std::string EntryName(int64_t due, const std::string& id) { return std::to_string(due) + "-" + id; }

std::string EntryPath(int64_t due, const std::string& id) { return MinuteOf(due) + "/" + EntryName(due, id); }

// A decimal number of at most 18 digits (no sign) into *value.
bool ParseNumber(const std::string& text, int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *value = n;
  return true;
}

// An entry's name ("<due>-<id>") into *entry.
bool ParseEntry(const std::string& name, DueIndex::Entry* entry) {
  const size_t dash = name.find('-');
  if (dash == std::string::npos || !ParseNumber(name.substr(0, dash), &entry->due)) return false;
  entry->id = name.substr(dash + 1);
  return queue_files::IsMessageName(entry->id);
}

bool IsDueAt(int64_t due, int64_t now) { return due <= now || due > now + kMaxBackOffSeconds; }

// The entries of the minute `minute` of the index folder `index`; an empty
// minute is removed.
void ReadMinute(int index, const std::string& minute, std::vector<DueIndex::Entry>* entries) {
  Descriptor folder(openat(index, minute.c_str(), kFolderFlags));
  if (folder.get() < 0) return;
  const std::vector<std::string> names = FolderNames(folder.get());
  if (names.empty()) {
    // A minute still empty at the moment of removal; an entry added after
    // it makes the minute again.
    unlinkat(index, minute.c_str(), AT_REMOVEDIR);
    return;
  }
  for (const std::string& name : names) {
    DueIndex::Entry entry;
    if (ParseEntry(name, &entry)) entries->push_back(entry);
  }
}

}  // namespace

bool DueIndex::Open(int queue, bool create, std::string* error) {
  folder_.Reset();
  if (create && mkdirat(queue, kIndexFolder, 0700) != 0 && errno != EEXIST) {
    *error = std::string(kIndexFolder) + ": cannot create the folder: " + SystemErrorText(errno);
    return false;
  }
  Descriptor fd(openat(queue, kIndexFolder, kFolderFlags));
  if (fd.get() < 0) {
    if (!create && errno == ENOENT) return true;
    *error = std::string(kIndexFolder) + ": " + SystemErrorText(errno);
    return false;
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || info.st_uid != queue_files::EffectiveUser() || (info.st_mode & 077) != 0) {
    *error = std::string(kIndexFolder) + ": not a folder of this user's alone";
    return false;
  }
  folder_.Reset(fd.Release());
  return true;
}

bool DueIndex::complete() const {
  struct stat info;
  return open() && fstatat(folder_.get(), kCompleteMark, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

void DueIndex::SetComplete(bool complete) const {
  if (!open()) return;
  if (complete) {
    mknodat(folder_.get(), kCompleteMark, S_IFREG | 0600, 0);
  } else {
    unlinkat(folder_.get(), kCompleteMark, 0);
  }
}

bool DueIndex::Add(int64_t due, const std::string& id) const {
  if (!open()) return true;
  const std::string path = EntryPath(due, id);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (mknodat(folder_.get(), path.c_str(), S_IFREG | 0600, 0) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) break;
    mkdirat(folder_.get(), MinuteOf(due).c_str(), 0700);
  }
  SetComplete(false);
  return false;
}

bool DueIndex::Move(int64_t from, int64_t to, const std::string& id) const {
  if (!open()) return true;
  if (from == to) return Add(to, id);
  const std::string source = EntryPath(from, id), target = EntryPath(to, id);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (renameat(folder_.get(), source.c_str(), folder_.get(), target.c_str()) == 0) return true;
    if (errno != ENOENT) break;
    // The entry or the minute it goes to is missing: with the minute there
    // (made now, or there already), a second miss is the entry's.
    const bool made = mkdirat(folder_.get(), MinuteOf(to).c_str(), 0700) == 0;
    if (!made && errno != EEXIST) break;
    if (!made) return Add(to, id);
  }
  SetComplete(false);
  return false;
}

void DueIndex::Drop(int64_t due, const std::string& id) const {
  if (open()) unlinkat(folder_.get(), EntryPath(due, id).c_str(), 0);
}

std::vector<DueIndex::Entry> DueIndex::Due(int64_t now) const {
  std::vector<Entry> due;
  if (!open()) return due;
  std::vector<Entry> found;
  for (const std::string& name : FolderNames(folder_.get())) {
    int64_t minute = 0;
    if (!ParseNumber(name, &minute)) continue;
    // A minute is read when it has begun, or (the clock set back) when all
    // of it lies further ahead than any back-off: not the one at the end of
    // the longest back-off, where every message deferred by it an hour ago
    // lies. What is due in that one by the second rule is found once the
    // clock has caught up that much (less than a minute).
    if (minute * kMinute <= now || minute * kMinute > now + kMaxBackOffSeconds) {
      ReadMinute(folder_.get(), name, &found);
    }
  }
  for (const Entry& entry : found) {
    if (IsDueAt(entry.due, now)) due.push_back(entry);
  }
  return due;
}

std::vector<DueIndex::Entry> DueIndex::All() const {
  std::vector<Entry> entries;
  if (!open()) return entries;
  for (const std::string& name : FolderNames(folder_.get())) {
    int64_t minute = 0;
    if (ParseNumber(name, &minute)) ReadMinute(folder_.get(), name, &entries);
  }
  return entries;
}

void DueIndex::Tidy() const {
  if (!open()) return;
  for (const std::string& name : FolderNames(folder_.get())) {
    int64_t minute = 0;
    // Only an empty folder goes; one an entry was just added to stays.
    if (ParseNumber(name, &minute)) unlinkat(folder_.get(), name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace mailkit
