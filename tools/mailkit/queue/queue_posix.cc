#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "mailkit/base/text.h"
#include "mailkit/io/descriptor.h"
#include "mailkit/io/io.h"
#include "mailkit/io/private_folder.h"
#include "mailkit/queue/queue.h"
#include "mailkit/queue/queue_files.h"

namespace mailkit {

namespace {

using queue_files::FolderNames;
using queue_files::FolderRead;
using queue_files::FileRead;
using queue_files::IsMadeMessageName;
using queue_files::IsMessageName;
using queue_files::kControlFile;
using queue_files::kFolderFlags;
using queue_files::kMaxControlBytes;
using queue_files::kMessageFile;
using queue_files::kReasonFile;
using queue_files::kStateFile;
using queue_files::StartsWith;

constexpr const char* kControlTemp = "control.new";
constexpr const char* kReasonTemp = "reason.new";
constexpr const char* kFailedFolder = "failed";
constexpr const char* kIndexFolder = ".due";
constexpr const char* kFlushLockFile = ".flush.lock";
constexpr const char* kLogFile = ".log";
constexpr const char* kMarkFile = ".alertmail-queue";
constexpr const char* kMarkText = "alertmail-send queue 1\n";
constexpr const char* kNewPrefix = ".new-";
constexpr const char* kGonePrefix = ".gone-";
constexpr const char* kScratchPrefix = ".sink-";
// Every file a message folder may hold (for removing it).
constexpr const char* kMessageFolderFiles[] = {kMessageFile, kControlFile, kStateFile, kControlTemp, kReasonFile,
                                               kReasonTemp};

std::atomic<QueueStepHook> g_stepHook{nullptr};

int SystemRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return renameat2(fromDir, from, toDir, to, flags);
}
const QueueDiskCalls kSystemDiskCalls = {fsync, SystemRename};
std::atomic<const QueueDiskCalls*> g_diskCalls{&kSystemDiskCalls};

// fsync(2), through the disk calls a test may watch.
int SyncToDisk(int fd) { return g_diskCalls.load(std::memory_order_relaxed)->sync(fd); }

// renameat2(2) (flags 0: renameat), likewise.
int RenameEntry(int fromDir, const std::string& from, int toDir, const std::string& to, unsigned flags = 0) {
  return g_diskCalls.load(std::memory_order_relaxed)->rename(fromDir, from.c_str(), toDir, to.c_str(), flags);
}

bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// Creates `name` in the folder `dir` (it must not exist) with mode 0600 and
// writes `data`, into *fd. `step` names the moment after writing for the
// step hook. false and *error (`what` and the system's reason).
bool CreateFile(int dir, const char* name, const std::string& data, const char* what, const char* step, Descriptor* fd,
                std::string* error) {
  fd->Reset(CreatePrivateFile(dir, name));
  if (fd->get() < 0) return Fail(error, std::string("creating ") + what + ": " + SystemErrorText(errno));
  // The mode is exact whatever the umask.
  if (fchmod(fd->get(), 0600) != 0 || !WriteFully(fd->get(), data)) {
    return Fail(error, std::string("writing ") + what + ": " + SystemErrorText(errno));
  }
  QueueStep(step);
  return true;
}

// Flushes a file CreateFile wrote to disk and closes it; `step` names the
// moment after flushing.
bool SyncAndClose(Descriptor* fd, const char* what, const char* step, std::string* error) {
  if (SyncToDisk(fd->get()) != 0) {
    return Fail(error, std::string("flushing ") + what + " to disk: " + SystemErrorText(errno));
  }
  QueueStep(step);
  if (close(fd->Release()) != 0) return Fail(error, std::string("closing ") + what + ": " + SystemErrorText(errno));
  return true;
}

// CreateFile and SyncAndClose: `steps` names the moments after writing and
// after flushing.
bool WriteNewFile(int dir, const char* name, const std::string& data, const char* what, const char* const steps[2],
                  std::string* error) {
  Descriptor fd;
  return CreateFile(dir, name, data, what, steps[0], &fd, error) && SyncAndClose(&fd, what, steps[1], error);
}

// Writes `data` over the file `name` in `dir` in place, made when missing
// (mode 0600): no new file, no rename and no flush to disk, so that no
// block is freed or waited for. Only a regular file of this user with one
// name is written to. `what` names it for *error.
bool WriteInPlace(int dir, const char* name, const std::string& data, const char* what, std::string* error) {
  Descriptor fd(openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat info;
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0) {
    return Fail(error, std::string("writing ") + what + ": " + SystemErrorText(errno));
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != queue_files::EffectiveUser() || info.st_nlink != 1) {
    return Fail(error, std::string("writing ") + what + ": its file is not this user's alone");
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = pwrite(fd.get(), data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(error, std::string("writing ") + what + ": " + SystemErrorText(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  // What a longer text before leaves behind is never read (ParseState);
  // cut off when it can be.
  if (static_cast<uint64_t>(info.st_size) > data.size()) (void)!ftruncate(fd.get(), static_cast<off_t>(data.size()));
  return true;
}

// Whether `name` in `dir` is still the folder open as `fd` (it may have been
// renamed or removed since it was opened).
// *held: the open folder's status.
bool StillNamed(int dir, const std::string& name, int fd, struct stat* held) {
  struct stat named;
  return fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, held) == 0 &&
         named.st_dev == held->st_dev && named.st_ino == held->st_ino;
}

bool StillNamed(int dir, const std::string& name, int fd) {
  struct stat held;
  return StillNamed(dir, name, fd, &held);
}

// A rename that never replaces what is at the new name.
int RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (RenameEntry(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: the names are unique, so checking first
  // is enough.
  struct stat info;
  if (fstatat(toDir, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return RenameEntry(fromDir, from, toDir, to);
}

// Deletes the files of a message folder held open as `fd`, then the folder
// `name` in `parent`. The caller holds its lock. The two files every message
// has go first; the others (a state, a killed update's control.new, a
// reason) only when the folder is not empty without them.
bool RemoveMessageFolder(int parent, const std::string& name, int fd, std::string* error) {
  const size_t kAlways = 2;  // kMessageFolderFiles begins with message and control
  for (size_t pass = 0; pass < 2; ++pass) {
    const size_t from = pass == 0 ? 0 : kAlways;
    const size_t to = pass == 0 ? kAlways : std::size(kMessageFolderFiles);
    for (size_t i = from; i < to; ++i) {
      const char* file = kMessageFolderFiles[i];
      if (unlinkat(fd, file, 0) != 0 && errno != ENOENT) return Fail(error, name + "/" + file + ": " + SystemErrorText(errno));
    }
    if (pass == 0) QueueStep("remove:files-deleted");
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if ((errno != ENOTEMPTY && errno != EEXIST) || pass == 1) break;
  }
  return Fail(error, name + ": " + SystemErrorText(errno));
}

// Deletes every file of a scratch folder held open as `fd`, then the folder
// `name` in `parent`. The caller holds its lock.
bool RemoveScratchFolder(int parent, const std::string& name, int fd, std::string* error) {
  for (const std::string& file : FolderNames(fd)) {
    if (unlinkat(fd, file.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(error, name + "/" + file + ": " + SystemErrorText(errno));
    }
  }
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(error, name + ": " + SystemErrorText(errno));
  }
  return true;
}

// A new name: the time to the microsecond, the process, a counter; unique
// on this machine, and in order of creation within one process.
std::string NewMessageName() {
  static std::atomic<unsigned> counter{0};
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char name[64];
  std::snprintf(name, sizeof name, "%010lld.%06ld.%ld.%u", static_cast<long long>(now.tv_sec),
                static_cast<long>(now.tv_nsec / 1000), static_cast<long>(getpid()), counter++);
  return name;
}

// Reads the message folder `name` in `dir` for a listing: its files by
// their paths from `dir`, once the folder itself is known to be this
// user's alone (only this user may change what `dir` holds). *info gets the
// folder's status.
bool ReadEntry(int dir, const std::string& name, bool withReason, QueuedMessage* message, struct stat* info,
               std::string* problem) {
  if (fstatat(dir, name.c_str(), info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;  // it went while we looked
    return Fail(problem, name + ": " + SystemErrorText(errno));
  }
  message->id = name;
  std::string why;
  const FolderRead read = queue_files::ReadMessageFolder(dir, *info, withReason, message, &why, name);
  if (read == FolderRead::kRead) return true;
  // A control file that went while we looked: the message went with it.
  struct stat now;
  if (read == FolderRead::kUnreadable && fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return Fail(problem, name + ": " + why);
}

// The listing's order: oldest first (created, then id).
bool ListedBefore(const QueuedMessage& a, const QueuedMessage& b) {
  return a.created != b.created ? a.created < b.created : a.id < b.id;
}

void VisitFolder(int dir, bool failed, const QueueStore::MessageVisitor& visit,
                 const QueueStore::ProblemVisitor& problem) {
  if (dir < 0) return;
  const queue_files::OneUserScope sameUser;
  QueuedMessage message;
  struct stat info;
  std::string text;
  queue_files::ForEachFolderName(dir, [&](const std::string& name) {
    if (name[0] == '.' || (!failed && name == kFailedFolder)) return;
    if (!IsMessageName(name)) {
      problem({name, name + ": not a queued message (left alone)"});
      return;
    }
    message.reason.clear();
    text.clear();
    if (ReadEntry(dir, name, failed, &message, &info, &text)) {
      visit(message, info);
    } else if (!text.empty()) {
      problem({name, text});
    }
  });
}

QueueListing ListFolder(int dir, bool failed) {
  QueueListing listing;
  VisitFolder(
      dir, failed, [&listing](const QueuedMessage& m, const struct stat&) { listing.messages.push_back(m); },
      [&listing](const QueueProblem& p) { listing.problems.push_back(p); });
  std::sort(listing.messages.begin(), listing.messages.end(), ListedBefore);
  return listing;
}

// Refuses a folder anybody but its owner may write, and one of another user.
bool CheckOwnFolder(int fd, const std::string& shown, std::string* error) {
  struct stat info;
  if (fstat(fd, &info) != 0) return Fail(error, shown + ": " + SystemErrorText(errno));
  if (info.st_uid != queue_files::EffectiveUser()) return Fail(error, shown + ": owned by another user (uid " + std::to_string(info.st_uid) + ")");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(error, shown + ": others may write into the folder; a queue must be writable by its user alone "
                               "(chmod go-w it, or choose another)");
  }
  return true;
}

// Whether the entry `name` of the folder `dir` is one a queue holds (queue.h).
bool IsQueueEntry(int dir, const std::string& name) {
  struct stat info;
  if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;  // gone meanwhile
  const bool folder = S_ISDIR(info.st_mode);
  // The mark among the entries: another run made it after this one looked
  // for it (a burst of first runs on a new queue).
  if (name == kFlushLockFile || name == kLogFile || name == kMarkFile) return S_ISREG(info.st_mode);
  if (name == kFailedFolder || name == kIndexFolder || IsMadeMessageName(name)) return folder;
  for (const char* prefix : {kNewPrefix, kGonePrefix}) {
    if (StartsWith(name, prefix)) return folder && IsMadeMessageName(name.substr(std::strlen(prefix)));
  }
  return folder && StartsWith(name, kScratchPrefix) && name.size() == std::strlen(kScratchPrefix) + 6;
}

// Makes the queue's mark in the folder `dir`, flushed to disk with its
// entry. A mark another run made meanwhile is as good.
QueueOpening MakeMark(int dir, const std::string& path, std::string* error) {
  Descriptor mark(CreatePrivateFile(dir, kMarkFile));
  if (mark.get() < 0 && errno == EEXIST) return QueueOpening::kOpened;
  if (mark.get() < 0 || !WriteFully(mark.get(), kMarkText) || SyncToDisk(mark.get()) != 0 || SyncToDisk(dir) != 0) {
    *error = path + "/" + kMarkFile + ": cannot make the queue's mark: " + SystemErrorText(errno);
    if (mark.get() >= 0) unlinkat(dir, kMarkFile, 0);  // a mark is whole or not there
    return QueueOpening::kFailed;
  }
  return QueueOpening::kOpened;
}

// Checks that the folder `dir` (at `path`) is a queue: it carries the mark,
// or is empty, or holds only what a queue holds; with `mayWrite` a folder
// without the mark gets it. kOpened, or why not in *error.
QueueOpening CheckMark(int dir, const std::string& path, bool mayWrite, std::string* error) {
  struct stat info;
  if (fstatat(dir, kMarkFile, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(info.st_mode) && info.st_uid == queue_files::EffectiveUser() && info.st_nlink == 1) return QueueOpening::kOpened;
    *error = path + "/" + kMarkFile + ": not the queue's mark (no file of this user's alone)";
    return QueueOpening::kRefused;
  }
  if (errno != ENOENT) {
    *error = path + "/" + kMarkFile + ": " + SystemErrorText(errno);
    return QueueOpening::kFailed;
  }
  for (const std::string& name : FolderNames(dir)) {
    if (IsQueueEntry(dir, name)) continue;
    *error = path + ": not a queue: it holds \"" + Printable(name) +
             "\", which no queue holds, and no queue's mark (give --queue a folder of its own, new or empty)";
    return QueueOpening::kRefused;
  }
  return mayWrite ? MakeMark(dir, path, error) : QueueOpening::kOpened;
}

// Makes the folder of a message being queued, DIR/.new-<name> with a new
// name, and holds it open and locked in *fd. A run that removes leftovers
// may take a new folder before this run holds its lock; then it is gone and
// another name is tried. false and *error.
bool MakeNewMessageFolder(int queue, std::string* name, Descriptor* fd, std::string* error) {
  for (int attempt = 0; attempt < 100 && fd->get() < 0; ++attempt) {
    *name = NewMessageName();
    const std::string temporary = kNewPrefix + *name;
    if (mkdirat(queue, temporary.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Fail(error, "creating its folder: " + SystemErrorText(errno));
    }
    QueueStep("add:folder-made");
    fd->Reset(openat(queue, temporary.c_str(), kFolderFlags));
    if (fd->get() < 0) continue;
    struct stat info;
    if (flock(fd->get(), LOCK_EX) != 0 || fstat(fd->get(), &info) != 0 || info.st_nlink == 0) fd->Reset();
  }
  if (fd->get() < 0) return Fail(error, "no folder of its own could be made");
  QueueStep("add:folder-locked");
  return true;
}

// fsync(2) of the files `fds` at once, the second on a thread of its own:
// their writes go out together and the disk's cache flushes pending at the
// same moment are merged, so the pair costs about one flush and one write's
// wait. When no thread can be started, one after the other. *errors: 0 or
// the errno of each.
void SyncPairToDisk(const int fds[2], int errors[2]) {
  struct Job {
    int fd;
    int error;
  } second{fds[1], 0};
  void* (*const sync)(void*) = [](void* job) -> void* {
    Job* j = static_cast<Job*>(job);
    j->error = SyncToDisk(j->fd) == 0 ? 0 : errno;
    return nullptr;
  };
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, sync, &second) == 0;
  errors[0] = SyncToDisk(fds[0]) == 0 ? 0 : errno;
  if (started) {
    pthread_join(thread, nullptr);
  } else {
    sync(&second);
  }
  errors[1] = second.error;
}

// Writes a new message folder held open as `folder`: its mode, the message
// and its control file, both flushed to disk, then the folder itself.
// false and *error.
bool FillMessageFolder(int folder, const std::string& data, const std::string& control, std::string* error) {
  static const char* const kWhat[] = {"the message", "its control file"};
  static const char* const kSynced[] = {"add:message-synced", "add:control-synced"};
  if (fchmod(folder, 0700) != 0) return Fail(error, "setting its folder's mode: " + SystemErrorText(errno));
  // Both files are written, each in one call, before either is flushed;
  // then both are flushed at once.
  Descriptor files[2];
  if (!CreateFile(folder, kMessageFile, data, kWhat[0], "add:message-written", &files[0], error) ||
      !CreateFile(folder, kControlFile, control, kWhat[1], "add:control-written", &files[1], error)) {
    return false;
  }
  const int fds[2] = {files[0].get(), files[1].get()};
  int errors[2];
  SyncPairToDisk(fds, errors);
  for (int i = 0; i < 2; ++i) {
    if (errors[i] != 0) return Fail(error, std::string("flushing ") + kWhat[i] + " to disk: " + SystemErrorText(errors[i]));
    QueueStep(kSynced[i]);
  }
  for (int i = 0; i < 2; ++i) {
    if (close(files[i].Release()) != 0) return Fail(error, std::string("closing ") + kWhat[i] + ": " + SystemErrorText(errno));
  }
  if (SyncToDisk(folder) != 0) return Fail(error, "flushing its folder to disk: " + SystemErrorText(errno));
  QueueStep("add:folder-synced");
  return true;
}

// Opens (and with `create` makes) the folder `name` of the queue `dir`,
// which must be this user's and writable by nobody else, into *fd; a
// missing one without `create` leaves *fd closed.
QueueOpening OpenQueueFolder(int dir, const std::string& path, const char* name, bool create, Descriptor* fd,
                             std::string* error) {
  const std::string shown = path + "/" + name;
  if (create && mkdirat(dir, name, 0700) != 0 && errno != EEXIST) {
    *error = shown + ": cannot create the folder: " + SystemErrorText(errno);
    return QueueOpening::kFailed;
  }
  fd->Reset(openat(dir, name, kFolderFlags));
  if (fd->get() < 0) {
    if (!create && errno == ENOENT) return QueueOpening::kOpened;
    const bool refused = errno == ELOOP || errno == ENOTDIR;
    *error = shown + (refused ? ": not a folder" : ": " + SystemErrorText(errno));
    return refused ? QueueOpening::kRefused : QueueOpening::kFailed;
  }
  return CheckOwnFolder(fd->get(), shown, error) ? QueueOpening::kOpened : QueueOpening::kRefused;
}

}  // namespace

void SetQueueStepHook(QueueStepHook hook) { g_stepHook.store(hook); }

void SetQueueDiskCalls(const QueueDiskCalls* calls) {
  g_diskCalls.store(calls != nullptr ? calls : &kSystemDiskCalls);
}

void QueueStep(const char* step) {
  if (QueueStepHook hook = g_stepHook.load(std::memory_order_relaxed)) hook(step);
}

int64_t BackOffSeconds(int attempts) {
  int64_t delay = 60;
  for (int i = 1; i < attempts && delay < kMaxBackOffSeconds; ++i) delay *= 2;
  return std::min(delay, kMaxBackOffSeconds);
}

// ---- QueueStore -------------------------------------------------------------------

QueueOpening QueueStore::Open(const std::string& path, QueueAccess access, std::string* error) {
  if (folder_.get() >= 0) {
    *error = path_ + ": the queue is open already";
    return QueueOpening::kFailed;
  }
  int fd = -1;
  switch (OpenFolderPath(path, access == QueueAccess::kCreate, &fd, error)) {
    case FolderPath::kOpened:
      break;
    case FolderPath::kMissing:
      *error = path + ": there is no queue there";
      return QueueOpening::kMissing;
    case FolderPath::kRefused:
      return QueueOpening::kRefused;
    case FolderPath::kFailed:
      return QueueOpening::kFailed;
  }
  Descriptor folder(fd);
  if (!CheckOwnFolder(folder.get(), path, error)) return QueueOpening::kRefused;
  const bool mayWrite = access != QueueAccess::kLookOnly;
  QueueOpening opened = CheckMark(folder.get(), path, mayWrite, error);
  Descriptor failed;
  if (opened == QueueOpening::kOpened) {
    opened = OpenQueueFolder(folder.get(), path, kFailedFolder, mayWrite, &failed, error);
  }
  if (opened == QueueOpening::kOpened && !index_.Open(folder.get(), mayWrite, error)) {
    *error = path + "/" + *error;
    opened = QueueOpening::kFailed;
  }
  if (opened != QueueOpening::kOpened) return opened;
  path_ = path;
  folder_.Reset(folder.Release());
  failed_.Reset(failed.Release());
  return QueueOpening::kOpened;
}

bool QueueStore::Add(const Envelope& envelope, const Route& route, const std::string& messageId,
                     const std::string& subject, const std::string& data, int64_t now, std::string* id,
                     std::string* error, bool* uncertain) const {
  if (uncertain != nullptr) *uncertain = false;
  const std::string context = "cannot queue the message in " + path_ + ": ";
  if (envelope.recipients.empty()) return Fail(error, context + "no recipient");
  std::string name, failure;
  Descriptor fd;
  if (!MakeNewMessageFolder(folder(), &name, &fd, &failure)) return Fail(error, context + failure);
  QueuedMessage control;
  control.envelope = envelope;
  control.route = route;
  control.messageId = messageId;
  control.subject = subject;
  control.size = data.size();
  control.created = now;
  control.nextTry = now;
  const std::string temporary = kNewPrefix + name;
  if (!FillMessageFolder(fd.get(), data, FormatControl(control), &failure)) {
    std::string ignored;
    RemoveMessageFolder(folder(), temporary, fd.get(), &ignored);
    return Fail(error, context + failure);
  }
  // Into the index before the queue, so that no queued message is missing
  // from it (flush.h); an entry whose message is not queued (yet, or after
  // a kill) is a hint that leads nowhere.
  index_.Add(now, name);
  QueueStep("add:indexed");
  if (RenameNoReplace(folder(), temporary, folder(), name) != 0) {
    const int saved = errno;
    std::string ignored;
    RemoveMessageFolder(folder(), temporary, fd.get(), &ignored);
    index_.Drop(now, name);
    return Fail(error, context + "renaming it into the queue: " + SystemErrorText(saved));
  }
  QueueStep("add:renamed");
  if (SyncToDisk(folder()) != 0) {
    // Not known to be on disk: withdrawn, so that "not queued" is the truth.
    const int saved = errno;
    const std::string gone = kGonePrefix + name;
    std::string ignored;
    if (RenameNoReplace(folder(), name, folder(), gone) == 0) {
      RemoveMessageFolder(folder(), gone, fd.get(), &ignored);
      index_.Drop(now, name);
    } else if (uncertain != nullptr) {
      // Still under its name: it may yet be delivered.
      *id = name;
      *uncertain = true;
      return Fail(error, "cannot flush the queue folder " + path_ + " to disk: " + SystemErrorText(saved));
    }
    return Fail(error, context + "flushing the queue folder to disk: " + SystemErrorText(saved));
  }
  QueueStep("add:committed");
  *id = name;
  return true;
}

bool QueueStore::Holds(const std::string& id) const {
  struct stat info;
  // This order: a message being queued is renamed from the first to the
  // second name, so it is seen under one of them.
  return IsMessageName(id) && (fstatat(folder(), (kNewPrefix + id).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ||
                               fstatat(folder(), id.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0);
}

QueueListing QueueStore::List() const { return ListFolder(folder(), false); }

QueueListing QueueStore::ListFailed() const { return ListFolder(failedFolder(), true); }

void QueueStore::Visit(bool failed, const MessageVisitor& message, const ProblemVisitor& problem) const {
  VisitFolder(failed ? failedFolder() : folder(), failed, message, problem);
}

std::vector<std::string> QueueStore::MessageNames(std::vector<std::string>* leftovers) const {
  std::vector<std::string> names;
  for (std::string& name : FolderNames(folder())) {
    if (IsMessageName(name)) {
      names.push_back(std::move(name));
    } else if (leftovers != nullptr &&
               (StartsWith(name, kNewPrefix) || StartsWith(name, kGonePrefix) || StartsWith(name, kScratchPrefix))) {
      leftovers->push_back(std::move(name));
    }
  }
  // The names begin with the time they were made at, in digits of one width.
  std::sort(names.begin(), names.end());
  return names;
}

int QueueStore::RemoveLeftovers(std::vector<std::string>* problems) const {
  std::vector<std::string> leftovers;
  MessageNames(&leftovers);
  const int removed = RemoveLeftovers(leftovers, problems);
  RemoveUnrecordedReasons();
  return removed;
}

void QueueStore::RemoveUnrecordedReasons() const {
  for (const std::string& name : FolderNames(failedFolder())) {
    Descriptor fd(openat(failedFolder(), name.c_str(), kFolderFlags));
    if (fd.get() >= 0 && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) unlinkat(fd.get(), kReasonTemp, 0);
  }
}

int QueueStore::RemoveLeftovers(const std::vector<std::string>& leftovers, std::vector<std::string>* problems) const {
  int removed = 0;
  for (const std::string& name : leftovers) {
    const bool scratch = StartsWith(name, kScratchPrefix);
    if (!StartsWith(name, kNewPrefix) && !StartsWith(name, kGonePrefix) && !scratch) continue;
    Descriptor fd(openat(folder(), name.c_str(), kFolderFlags));
    // Held: a live run is still at work on it. Renamed meanwhile: a
    // queueing that completed; it is no leftover.
    if (fd.get() < 0 || flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !StillNamed(folder(), name, fd.get())) continue;
    std::string error;
    if (scratch ? RemoveScratchFolder(folder(), name, fd.get(), &error)
                : RemoveMessageFolder(folder(), name, fd.get(), &error)) {
      ++removed;
    } else {
      problems->push_back("cannot remove the leftover " + error);
    }
  }
  return removed;
}

bool QueueStore::SyncFolder(std::string* error) const {
  if (SyncToDisk(folder()) == 0) return true;
  return Fail(error, "cannot flush the queue folder " + path_ + " to disk: " + SystemErrorText(errno));
}

// ---- LockedMessage ---------------------------------------------------------------

LockedMessage::~LockedMessage() { Unlock(); }

void LockedMessage::Unlock() {
  fd_.Reset();
  inQueue_ = false;
  unsafe_ = false;
  failed_ = false;
}

LockedMessage::Result LockedMessage::Lock(const QueueStore& store, const std::string& id, std::string* error) {
  return LockIn(store, store.folder(), false, id, error);
}

LockedMessage::Result LockedMessage::LockFailed(const QueueStore& store, const std::string& id, std::string* error) {
  return LockIn(store, store.failedFolder(), true, id, error);
}

// Where the message is held: in `folder` (the queue's or failed/).
void LockedMessage::HeldIn(const QueueStore& store, int folder, bool failed, const std::string& id) {
  queue_ = folder;
  home_ = store.folder();
  index_ = &store.index();
  failed_ = failed;
  inQueue_ = true;
  message_.id = id;
}

LockedMessage::Result LockedMessage::LockIn(const QueueStore& store, int folder, bool failed, const std::string& id,
                                            std::string* error) {
  Unlock();
  message_ = QueuedMessage();
  readError_.clear();
  if (!IsMessageName(id)) return kGone;
  Descriptor fd(openat(folder, id.c_str(), kFolderFlags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return kGone;
    if (errno == ELOOP || errno == ENOTDIR || errno == EACCES) return HoldUnsafeEntry(store, folder, failed, id, error);
    *error = id + ": " + SystemErrorText(errno);
    return kFailed;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return kBusy;
    *error = id + ": cannot lock it: " + SystemErrorText(errno);
    return kFailed;
  }
  // Delivered, moved or removed by the process that held it before us.
  struct stat info;
  if (!StillNamed(folder, id, fd.get(), &info)) return kGone;
  HeldIn(store, folder, failed, id);
  fd_.Reset(fd.Release());
  lockedFolder_ = info.st_uid == queue_files::EffectiveUser();  // root opens others' folders too: nothing is written there
  // (A control.new an update that was killed left is never read; the next
  // Update replaces it.) In failed/ the reason is read too.
  unsafe_ = queue_files::ReadMessageFolder(fd_.get(), info, failed, &message_, &readError_) == FolderRead::kUnsafe;
  return kLocked;
}

LockedMessage::Result LockedMessage::HoldUnsafeEntry(const QueueStore& store, int folder, bool failed,
                                                     const std::string& id, std::string* error) {
  // No folder this user can lock: nothing of this user's can be at work on
  // it. It is held by its name, to be set aside.
  const int failure = errno;
  struct stat info;
  Descriptor fd(openat(folder, id.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0) {
    if (errno == ENOENT) return kGone;
    *error = id + ": " + SystemErrorText(errno);
    return kFailed;
  }
  HeldIn(store, folder, failed, id);
  fd_.Reset(fd.Release());
  unsafe_ = true;
  lockedFolder_ = false;
  const std::string what = queue_files::UnsafeFolder(info);
  readError_ = "unsafe: " + (what.empty() || (S_ISDIR(info.st_mode) && info.st_uid == queue_files::EffectiveUser())
                                 ? "its folder cannot be opened: " + SystemErrorText(failure)
                                 : what);
  return kLocked;
}

bool LockedMessage::ReadData(std::string* data, std::string* error) const {
  if (!locked()) return Fail(error, "not locked");
  if (unsafe_) return Fail(error, readError_);
  std::string why;
  switch (queue_files::ReadOwnFile(fd_.get(), kMessageFile, message_.size, data, &why)) {
    case FileRead::kRead:
      break;
    case FileRead::kUnsafe:
      return Fail(error, "unsafe: " + why);
    case FileRead::kMissing:
      return Fail(error, "cannot read the message: " + SystemErrorText(ENOENT));
    case FileRead::kFailed:
      return Fail(error, "cannot read the message: " + why);
  }
  if (data->size() != message_.size) {
    return Fail(error, "the message file is damaged: " + std::to_string(data->size()) + " bytes, not " +
                           std::to_string(message_.size));
  }
  return true;
}

bool LockedMessage::Update(const QueuedMessage& state, std::string* error) { return WriteState(state, true, error); }

bool LockedMessage::Postpone(const QueuedMessage& state, std::string* error) {
  return WriteState(state, false, error);
}

bool LockedMessage::WriteState(const QueuedMessage& state, bool durably, std::string* error) {
  if (!locked() || !inQueue_ || unsafe_ || state.id != message_.id) return Fail(error, "not locked");
  QueuedMessage next = state;
  next.revision = message_.revision + 1;
  if (durably) {
    static const char* const kSteps[] = {"update:written", "update:synced"};
    unlinkat(fd_.get(), kControlTemp, 0);
    if (!WriteNewFile(fd_.get(), kControlTemp, FormatControl(next), "the new state", kSteps, error)) {
      unlinkat(fd_.get(), kControlTemp, 0);
      return false;
    }
    if (RenameEntry(fd_.get(), kControlTemp, fd_.get(), kControlFile) != 0) {
      const int saved = errno;
      unlinkat(fd_.get(), kControlTemp, 0);
      return Fail(error, "replacing the state: " + SystemErrorText(saved));
    }
    QueueStep("update:renamed");
    // Without this the old state may come back after a power loss: an
    // earlier retry, never a lost message.
    if (SyncToDisk(fd_.get()) != 0) return Fail(error, "flushing the new state to disk: " + SystemErrorText(errno));
    QueueStep("update:committed");
  } else {
    if (!WriteInPlace(fd_.get(), kStateFile, FormatState(next), "the new state", error)) return false;
    QueueStep("postpone:written");
  }
  // After the state: an entry left behind by a crash is then an earlier
  // one, which only makes the message looked at sooner. Nothing in failed/
  // is in the index.
  if (failed_) {
  } else if (!message_.held && !next.held) {
    index_->Move(message_.nextTry, next.nextTry, next.id);
  } else if (!next.held) {
    index_->Add(next.nextTry, next.id);
  } else if (!message_.held) {
    index_->Drop(message_.nextTry, next.id);
  }
  QueueStep(durably ? "update:indexed" : "postpone:indexed");
  const std::string reason = message_.reason;
  message_ = next;
  message_.reason = reason;
  return true;
}

bool LockedMessage::Remove(std::string* error, bool syncQueueFolder, std::vector<std::string>* deleteLater) {
  if (!locked() || !inQueue_) return Fail(error, "not locked");
  // Into the queue folder also from failed/: what a crash leaves is then a
  // leftover RemoveLeftovers knows.
  const std::string gone = kGonePrefix + message_.id;
  if (RenameNoReplace(queue_, message_.id, home_, gone) != 0) {
    return Fail(error, message_.id + ": cannot take it out of the queue: " + SystemErrorText(errno));
  }
  inQueue_ = false;
  QueueStep("remove:renamed");
  if (!failed_ && !message_.held) index_->Drop(message_.nextTry, message_.id);
  // Should this flush fail (or be left to the caller), a power loss could at
  // worst bring the message back: a duplicate, never a loss. So it is gone
  // either way.
  if (syncQueueFolder) {
    SyncToDisk(queue_);
    QueueStep("remove:synced");
  }
  if (deleteLater != nullptr) {
    deleteLater->push_back(gone);
  } else {
    std::string ignored;
    RemoveMessageFolder(home_, gone, fd_.get(), &ignored);  // what stays is a leftover for the next flush
  }
  Unlock();
  return true;
}

bool LockedMessage::MoveToFailed(const QueueStore& store, const std::string& reason, std::string* error) {
  if (!locked() || !inQueue_ || failed_) return Fail(error, "not locked");
  // A message retried by hand after it had failed may meet its old copy.
  std::string target = message_.id;
  int moved = RenameNoReplace(queue_, message_.id, store.failedFolder(), target);
  for (int n = 1; moved != 0 && errno == EEXIST && n < 100; ++n) {
    target = message_.id + "-" + std::to_string(n);
    moved = RenameNoReplace(queue_, message_.id, store.failedFolder(), target);
  }
  if (moved != 0) return Fail(error, message_.id + ": cannot move it to failed/: " + SystemErrorText(errno));
  inQueue_ = false;
  QueueStep("fail:moved");
  if (!message_.held) index_->Drop(message_.nextTry, message_.id);
  if (SyncToDisk(store.failedFolder()) != 0 || SyncToDisk(queue_) != 0) {
    return Fail(error, message_.id + ": moved to failed/, but not flushed to disk: " + SystemErrorText(errno));
  }
  QueueStep("fail:synced");
  // Nothing is written into what is no folder of this user's.
  if (!lockedFolder_) {
    Unlock();
    return true;
  }
  static const char* const kSteps[] = {"fail:reason-written", "fail:reason-synced"};
  unlinkat(fd_.get(), kReasonTemp, 0);
  if (!WriteNewFile(fd_.get(), kReasonTemp, reason + "\n", "the reason", kSteps, error) ||
      RenameEntry(fd_.get(), kReasonTemp, fd_.get(), kReasonFile) != 0 || SyncToDisk(fd_.get()) != 0) {
    unlinkat(fd_.get(), kReasonTemp, 0);
    return Fail(error, message_.id + ": moved to failed/, but its reason was not recorded");
  }
  Unlock();
  return true;
}

bool LockedMessage::MoveBack(std::string* error) {
  if (!locked() || !inQueue_ || !failed_) return Fail(error, "not locked in failed/");
  if (RenameNoReplace(queue_, message_.id, home_, message_.id) != 0) {
    return Fail(error, message_.id + ": cannot move it back into the queue: " +
                           (errno == EEXIST ? std::string("a queued message has that name") : SystemErrorText(errno)));
  }
  const int failedFolder = queue_;
  queue_ = home_;
  failed_ = false;
  message_.reason.clear();
  QueueStep("retry:moved");
  if (!message_.held) index_->Add(message_.nextTry, message_.id);
  if (SyncToDisk(home_) != 0 || SyncToDisk(failedFolder) != 0) {
    return Fail(error, message_.id + ": moved back into the queue, but not flushed to disk: " + SystemErrorText(errno));
  }
  QueueStep("retry:synced");
  if (lockedFolder_) {
    unlinkat(fd_.get(), kReasonFile, 0);
    unlinkat(fd_.get(), kReasonTemp, 0);
  }
  return true;
}

// ---- FlusherLock -------------------------------------------------------------------

FlusherLock::Result FlusherLock::TryAcquire(const QueueStore& store, std::string* error) {
  Release();
  Descriptor fd(openat(store.folder(), kFlushLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat info;
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0) {
    *error = store.path() + "/" + kFlushLockFile + ": " + SystemErrorText(errno);
    return kFailed;
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != queue_files::EffectiveUser() || info.st_nlink != 1) {
    *error = store.path() + "/" + kFlushLockFile + ": not a file of this user's alone";
    return kFailed;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return kBusy;
    *error = store.path() + "/" + kFlushLockFile + ": cannot lock it: " + SystemErrorText(errno);
    return kFailed;
  }
  fd_.Reset(fd.Release());
  return kAcquired;
}

}  // namespace mailkit
