#include "mailkit/queue/queue_files.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "mailkit/io/descriptor.h"
#include "mailkit/io/io.h"

namespace mailkit {
namespace queue_files {

namespace {

// What a file of a message folder is called in texts ("its control file").
std::string FileTitle(const char* name) { return std::string("its ") + name + " file"; }

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no regular file";
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits from `at` on; the index after them in *end. false when there are none.
bool Digits(const std::string& text, size_t at, size_t* end) {
  size_t i = at;
  while (i < text.size() && IsDigit(text[i])) ++i;
  *end = i;
  return i > at;
}

// Reads the regular file open as `fd` (its status `info`) whole, as large
// as it was when it was opened: a control file is never written again
// once it has its name, and a state file that grows meanwhile is read cut
// short, which its checksum tells.
FileRead ReadWhole(int fd, const struct stat& info, size_t limit, std::string* text, std::string* why) {
  const size_t size = static_cast<size_t>(info.st_size);
  if (size > limit) {
    *why = SystemErrorText(EFBIG);
    return FileRead::kFailed;
  }
  text->resize(size);
  size_t got = 0;
  if (size > 0 && !ReadToEnd(fd, &(*text)[0], size, &got)) {
    *why = SystemErrorText(errno);
    return FileRead::kFailed;
  }
  text->resize(got);
  return FileRead::kRead;
}

}  // namespace

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void ForEachFolderName(int dir, const std::function<void(const std::string&)>& visit) {
  // A descriptor of its own (not a dup(), which would share the reading
  // position with listings on other threads).
  const int own = openat(dir, ".", kFolderFlags);
  if (own < 0) return;
  DIR* stream = fdopendir(own);
  if (stream == nullptr) {
    close(own);
    return;
  }
  std::string name;
  while (const struct dirent* entry = readdir(stream)) {
    const char* text = entry->d_name;
    if (text[0] == '.' && (text[1] == '\0' || (text[1] == '.' && text[2] == '\0'))) continue;
    name.assign(text);
    visit(name);
  }
  closedir(stream);
}

std::vector<std::string> FolderNames(int dir) {
  std::vector<std::string> names;
  ForEachFolderName(dir, [&names](const std::string& name) { names.push_back(name); });
  return names;
}

bool IsMessageName(const std::string& name) {
  if (name.empty() || name.size() > 80 || !IsDigit(name[0])) return false;
  for (char c : name) {
    if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-')) return false;
  }
  return true;
}

bool IsMadeMessageName(const std::string& name) {
  size_t at = 0, end = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= name.size() || name[at] != '.') return false;
      ++at;
    }
    if (!Digits(name, at, &end)) return false;
    at = end;
  }
  if (at < name.size() && name[at] == '-') {
    if (!Digits(name, at + 1, &end)) return false;
    at = end;
  }
  return at == name.size() && name.size() <= 80;
}

namespace {
// The user an open OneUserScope of this thread asked for; null none.
thread_local const uid_t* t_scopeUser = nullptr;
}  // namespace

uid_t EffectiveUser() { return t_scopeUser != nullptr ? *t_scopeUser : geteuid(); }

OneUserScope::OneUserScope() : user_(geteuid()), outer_(t_scopeUser) { t_scopeUser = &user_; }

OneUserScope::~OneUserScope() { t_scopeUser = outer_; }

FileRead ReadOwnFile(int dir, const char* name, size_t limit, std::string* text, std::string* why,
                     const std::string& folder) {
  const std::string path = folder.empty() ? std::string(name) : folder + "/" + name;
  Descriptor fd(openat(dir, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return FileRead::kMissing;
    const int failure = errno;
    if (failure == ELOOP) {
      *why = FileTitle(name) + " is a symbolic link";
      return FileRead::kUnsafe;
    }
    *why = SystemErrorText(failure);
    return FileRead::kFailed;
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) {
    *why = SystemErrorText(errno);
    return FileRead::kFailed;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = FileTitle(name) + " is " + KindOf(info.st_mode);
  } else if (info.st_uid != EffectiveUser()) {
    *why = FileTitle(name) + " is another user's (uid " + std::to_string(info.st_uid) + ")";
  } else if (info.st_nlink != 1) {
    *why = FileTitle(name) + " has " + std::to_string(info.st_nlink) + " names (a hard link)";
  } else {
    return ReadWhole(fd.get(), info, limit, text, why);
  }
  return FileRead::kUnsafe;
}

std::string UnsafeFolder(const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return std::string("it is ") + KindOf(info.st_mode) + ", not a folder";
  if (info.st_uid != EffectiveUser()) return "its folder is another user's (uid " + std::to_string(info.st_uid) + ")";
  if ((info.st_mode & 07777) != 0700) {
    return "its folder's mode is " + Octal(info.st_mode) + ", not 0700" +
           ((info.st_mode & 022) != 0 ? " (others may write into it)" : "");
  }
  return "";
}

FolderRead ReadMessageFolder(int fd, const struct stat& info, bool withReason, QueuedMessage* message,
                             std::string* problem, const std::string& folder) {
  const std::string wrong = UnsafeFolder(info);
  if (!wrong.empty()) {
    *problem = "unsafe: " + wrong;
    return FolderRead::kUnsafe;
  }
  std::string text, why;
  switch (ReadOwnFile(fd, kControlFile, kMaxControlBytes, &text, &why, folder)) {
    case FileRead::kRead:
      break;
    case FileRead::kMissing:
      *problem = "cannot read its control file: " + SystemErrorText(ENOENT);
      return FolderRead::kUnreadable;
    case FileRead::kUnsafe:
      *problem = "unsafe: " + why;
      return FolderRead::kUnsafe;
    case FileRead::kFailed:
      *problem = "cannot read its control file: " + why;
      return FolderRead::kUnreadable;
  }
  std::string error;
  if (!ParseControl(text, message, &error)) {
    *problem = "its control file is damaged: " + error;
    return FolderRead::kUnreadable;
  }
  // A state that cannot be read or is torn is no state: the control file's
  // stands (an earlier one, so the message is only tried sooner).
  const FileRead state = ReadOwnFile(fd, kStateFile, kMaxControlBytes, &text, &why, folder);
  if (state == FileRead::kUnsafe) {
    *problem = "unsafe: " + why;
    return FolderRead::kUnsafe;
  }
  QueuedMessage newer;
  newer.id = message->id;
  if (state == FileRead::kRead && ParseState(text, &newer, &error) && newer.revision > message->revision) {
    *message = newer;
  }
  if (!withReason) return FolderRead::kRead;
  const FileRead reason = ReadOwnFile(fd, kReasonFile, kMaxControlBytes, &text, &why, folder);
  if (reason == FileRead::kUnsafe) {
    *problem = "unsafe: " + why;
    return FolderRead::kUnsafe;
  }
  if (reason == FileRead::kRead) message->reason = text.substr(0, text.find_last_not_of('\n') + 1);
  return FolderRead::kRead;
}

}  // namespace queue_files
}  // namespace mailkit
