#include "platform/posix/files_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace alertmail {
namespace posix_files {

int OpenRegular(const char* path, struct stat* status) {
  if (path == nullptr || status == nullptr) return -1;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  const int flags = fstat(fd, status) == 0 && S_ISREG(status->st_mode) ? fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

long ReadSome(int fd, char* buffer, size_t length) {
  // At most 1 GiB a read: the count must fit a long, and Linux reads no more
  // than about 2 GiB at once anyway.
  constexpr size_t kMaxRead = size_t{1} << 30;
  if (length > kMaxRead) length = kMaxRead;
  ssize_t got;
  do {
    got = read(fd, buffer, length);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : static_cast<long>(got);
}

}  // namespace posix_files
}  // namespace alertmail
