#include "mailkit/io/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "mailkit/io/descriptor.h"

#include "mailkit/io/io.h"

namespace mailkit {

namespace {

// mkdir -p with mode 0700 for every folder it makes. false and errno set.
bool MakeFolders(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  if (errno != ENOENT) return false;
  const size_t slash = path.find_last_of('/', path.find_last_not_of('/'));
  if (slash == std::string::npos || slash == 0) return false;
  if (!MakeFolders(path.substr(0, slash))) return false;
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

constexpr int kStepFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

FolderPath Refused(std::string* error, const std::string& text) {
  *error = text;
  return FolderPath::kRefused;
}

FolderPath Failed(std::string* error, const std::string& text) {
  *error = text;
  return FolderPath::kFailed;
}

// The checks of a folder for private files, made on its descriptor: "" when
// it is fit, else the end of the refusal (": owned by another user ...").
std::string RefusalOfOwnFolder(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return ": cannot read the folder's owner and mode: " + SystemErrorText(errno);
  if (info.st_uid != geteuid()) return ": owned by another user (uid " + std::to_string(info.st_uid) + ")";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return ": others may write into the folder (chmod go-w it, or choose another)";
  }
  if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return ": cannot write into the folder: " + SystemErrorText(errno);
  }
  return "";
}

// The checks of a folder above the one asked for (`info` its status,
// `shown` its path): "" when nobody but root and this user can change what
// its entries are, else the refusal. *sticky: others may write into it, but
// it is sticky, so that only the owner of an entry may rename or remove it
// (the entry below must then be this user's).
std::string RefusalOfFolderAbove(const struct stat& info, const std::string& shown, bool* sticky) {
  *sticky = false;
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    return shown + " is owned by another user (uid " + std::to_string(info.st_uid) + "), who could replace what lies in it";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  if ((info.st_mode & S_ISVTX) == 0) return "others may write into " + shown + " (chmod go-w it, or choose another place)";
  *sticky = true;
  return "";
}

// The components of `path`, absolute (a relative path is taken from the
// working folder's real place), without empty ones and ".". kOpened when
// they could be made; ".." is refused.
FolderPath SplitPath(const std::string& path, std::vector<std::string>* parts, std::string* error) {
  if (path.empty()) return Refused(error, "the folder name is empty");
  std::string absolute = path;
  if (path[0] != '/') {
    char* here = getcwd(nullptr, 0);
    if (here == nullptr) return Failed(error, path + ": cannot tell the working folder: " + SystemErrorText(errno));
    absolute = std::string(here) + "/" + path;
    free(here);
  }
  size_t start = 0;
  while (start < absolute.size()) {
    size_t end = absolute.find('/', start);
    if (end == std::string::npos) end = absolute.size();
    const std::string part = absolute.substr(start, end - start);
    if (part == "..") return Refused(error, path + ": \"..\" is not taken in the path; give the folder without it");
    if (!part.empty() && part != ".") parts->push_back(part);
    start = end + 1;
  }
  return FolderPath::kOpened;
}

// Opens the folder `name` in `parent` (`shown` its whole path) into *next
// without following a symbolic link; with `create` it is made (mode 0700)
// when missing. *error without the asked path in front.
FolderPath OpenFolderStep(int parent, const std::string& name, const std::string& shown, bool create, Descriptor* next,
                    std::string* error) {
  int fd = openat(parent, name.c_str(), kStepFlags);
  if (fd < 0 && errno == ENOENT) {
    if (!create) return FolderPath::kMissing;
    const bool made = mkdirat(parent, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
      const int failure = errno;
      const std::string text = "cannot create " + shown + ": " + SystemErrorText(failure);
      return failure == EACCES || failure == EPERM ? Refused(error, text) : Failed(error, text);
    }
    fd = openat(parent, name.c_str(), kStepFlags);
    // Mode 0700 whatever the umask took from it.
    if (made && fd >= 0) fchmod(fd, 0700);
  }
  if (fd >= 0) {
    next->Reset(fd);
    return FolderPath::kOpened;
  }
  const int failure = errno;
  struct stat info;
  if (failure == ELOOP || failure == ENOTDIR) {
    const bool link = fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
    return Refused(error, shown + (link ? " is a symbolic link, which is not followed (give the real path)"
                                        : " is not a folder"));
  }
  const std::string text = "cannot open " + shown + ": " + SystemErrorText(failure);
  return failure == EACCES || failure == EPERM ? Refused(error, text) : Failed(error, text);
}

}  // namespace

int OpenPrivateFolder(const std::string& path, std::string* error) {
  if (path.empty()) {
    *error = "the folder name is empty";
    return -1;
  }
  if (!MakeFolders(path)) {
    *error = path + ": cannot create the folder: " + SystemErrorText(errno);
    return -1;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + (errno == ENOTDIR ? ": not a folder" : ": cannot open the folder: " + SystemErrorText(errno));
    return -1;
  }
  const std::string refusal = RefusalOfOwnFolder(fd);
  if (!refusal.empty()) {
    close(fd);
    *error = path + refusal;
    return -1;
  }
  return fd;
}

FolderPath OpenFolderPath(const std::string& path, bool create, int* fd, std::string* error) {
  *fd = -1;
  std::vector<std::string> parts;
  FolderPath split = SplitPath(path, &parts, error);
  if (split != FolderPath::kOpened) return split;
  Descriptor current(open("/", kStepFlags));
  if (current.get() < 0) return Failed(error, path + ": cannot open /: " + SystemErrorText(errno));
  std::string shown = "/";
  bool inSticky = false;  // the folder open is directly below a sticky one others may write
  for (size_t i = 0;; ++i) {
    struct stat info;
    if (fstat(current.get(), &info) != 0) return Failed(error, path + ": " + shown + ": " + SystemErrorText(errno));
    if (inSticky && info.st_uid != geteuid()) {
      return Refused(error, path + ": " + shown + " lies in a folder others may write into and is not this user's");
    }
    if (i == parts.size()) break;
    const std::string refusal = RefusalOfFolderAbove(info, shown, &inSticky);
    if (!refusal.empty()) return Refused(error, path + ": " + refusal);
    const std::string below = (shown == "/" ? "/" : shown + "/") + parts[i];
    const FolderPath step = OpenFolderStep(current.get(), parts[i], below, create, &current, error);
    if (step != FolderPath::kOpened) {
      if (step != FolderPath::kMissing) *error = path + ": " + *error;
      return step;
    }
    shown = below;
  }
  const std::string refusal = RefusalOfOwnFolder(current.get());
  if (!refusal.empty()) return Refused(error, path + refusal);
  *fd = current.Release();
  return FolderPath::kOpened;
}

int CreatePrivateFile(int folder, const std::string& name) {
  return openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace mailkit
