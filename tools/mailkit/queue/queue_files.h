// The queue's files as its own code reads them (queue_posix.cc,
// queue_index_posix.cc): names, the folders' entries, and a message folder
// read only when nothing in it can be someone else's. Not for use outside
// queue/.
#ifndef ALERTMAIL_TOOLS_MAILKIT_QUEUE_FILES_H
#define ALERTMAIL_TOOLS_MAILKIT_QUEUE_FILES_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "mailkit/queue/queue.h"

namespace mailkit {
namespace queue_files {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kMaxControlBytes = 1u << 20;

constexpr const char* kMessageFile = "message";
constexpr const char* kControlFile = "control";
constexpr const char* kStateFile = "state";
constexpr const char* kReasonFile = "reason";

bool StartsWith(const std::string& text, const char* prefix);

// The names in a folder held open as `dir` (without . and ..), in the
// folder's order; empty when it cannot be read.
std::vector<std::string> FolderNames(int dir);
// The same handed to `visit` one at a time as they are read (the folder
// read a block at a time, not held whole). Names added or removed meanwhile
// may be seen or not.
void ForEachFolderName(int dir, const std::function<void(const std::string&)>& visit);

// The names this code gives messages, and those a message may have been
// given by hand: a digit first, then digits, letters, dots and dashes;
// never a path.
bool IsMessageName(const std::string& name);
// The names Add gives (seconds, microseconds, process, counter: digits and
// dots) and the copies in failed/ ("-1", "-2" after them): what a queue
// made before the mark existed must hold to be taken for one.
bool IsMadeMessageName(const std::string& name);

// How ReadOwnFile went.
enum class FileRead {
  kRead,
  kMissing,  // no such file
  kUnsafe,   // not a regular file of this user with one name (*why)
  kFailed,   // it could not be read (*why: the system's reason)
};

// The user this process acts as: the owner every file of the queue must have.
uid_t EffectiveUser();

// While one lives, EffectiveUser() on its thread answers from what it asked
// the system when it was made: for a listing that checks thousands of files
// and never changes who the process is (a system call less for each).
class OneUserScope {
 public:
  OneUserScope();
  ~OneUserScope();
  OneUserScope(const OneUserScope&) = delete;
  OneUserScope& operator=(const OneUserScope&) = delete;

 private:
  const uid_t user_;
  const uid_t* const outer_;
};

// Reads the file `name` in the folder `dir` whole into *text (at most
// `limit` bytes): opened without following a link and without waiting (a
// FIFO in its place holds nobody), and read only when the opened descriptor
// is a regular file of this user with one name. *why: what was wrong
// ("its control file is a FIFO"). With `folder`, the file is
// `folder`/`name` in `dir` (`folder` a folder checked just before, in a
// folder only this user may change).
FileRead ReadOwnFile(int dir, const char* name, size_t limit, std::string* text, std::string* why,
                     const std::string& folder = std::string());

// "" when `info` is a folder of this user's with mode 0700, else what is
// wrong with it ("the folder may be written by others (mode 0777)").
std::string UnsafeFolder(const struct stat& info);

// How ReadMessageFolder went.
enum class FolderRead {
  kRead,
  kUnreadable,  // *problem says why (a control file missing or damaged)
  kUnsafe,      // *problem is "unsafe: " and why; nothing was read
};

// Reads the message folder held open as `fd` (its status `info`), or the
// folder `folder` in the folder `fd` when given: its control file, its
// state file when one holds a newer state, and with `withReason` its
// reason, into *message (its id untouched).
FolderRead ReadMessageFolder(int fd, const struct stat& info, bool withReason, QueuedMessage* message,
                             std::string* problem, const std::string& folder = std::string());

}  // namespace queue_files
}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_QUEUE_FILES_H
