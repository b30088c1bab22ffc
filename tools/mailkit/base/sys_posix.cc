// POSIX implementation of the tools' platform part.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "mailkit/base/sys.h"

namespace mailkit {

void* OpenLibrary(const std::string& path, std::string* error) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && error != nullptr) {
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : "cannot be loaded";
  }
  return library;
}

namespace {

// Whether `status` is of something that root, this user or the program's
// owner (who can change the program itself anyway) owns and no one else may
// change: not writable by others (a folder may be, with the sticky bit,
// which keeps others from renaming or removing what is not theirs). Group
// members may write: whoever made it so trusts them. false and *why.
bool OwnedAndGuarded(const struct stat& status, bool folder, std::string* why) {
  struct stat program {};
  const bool owner = status.st_uid == 0 || status.st_uid == geteuid() ||
                     (stat("/proc/self/exe", &program) == 0 && status.st_uid == program.st_uid);
  if (!owner) {
    *why = "belongs to another user";
    return false;
  }
  if ((status.st_mode & S_IWOTH) != 0 && !(folder && (status.st_mode & S_ISVTX) != 0)) {
    *why = "is writable by every user";
    return false;
  }
  return true;
}

}  // namespace

void* OpenOwnModule(const std::string& path, std::string* error) {
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/') {
    *error = path + ": not an absolute path";
    return nullptr;
  }
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat file {}, parent {};
  std::string why;
  if (stat(path.c_str(), &file) != 0 || stat(folder.c_str(), &parent) != 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(file.st_mode)) {
    *error = path + ": not a regular file";
    return nullptr;
  }
  if (!OwnedAndGuarded(file, false, &why) || !OwnedAndGuarded(parent, true, &why)) {
    *error = path + " is not loaded: it or its folder " + why;
    return nullptr;
  }
  return OpenLibrary(path, error);
}

void* LibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) { dlclose(library); }

std::string ProgramDirectory() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  const std::string text(path, static_cast<size_t>(length));
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : text.substr(0, slash);
}

void EnsureStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number: this one.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

}  // namespace mailkit
