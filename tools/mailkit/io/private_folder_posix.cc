#include "mailkit/io/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  struct stat info;
  std::string refusal;
  if (fstat(fd, &info) != 0) {
    refusal = ": cannot read the folder's owner and mode: " + SystemErrorText(errno);
  } else if (info.st_uid != geteuid()) {
    refusal = ": owned by another user (uid " + std::to_string(info.st_uid) + ")";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    refusal = ": others may write into the folder (chmod go-w it, or choose another)";
  } else if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    refusal = ": cannot write into the folder: " + SystemErrorText(errno);
  }
  if (!refusal.empty()) {
    close(fd);
    *error = path + refusal;
    return -1;
  }
  return fd;
}

int CreatePrivateFile(int folder, const std::string& name) {
  return openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace mailkit
