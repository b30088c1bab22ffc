// File access shared by the POSIX platform's parts (the attachment reader of
// env_posix.cc and the service table's copy).
#ifndef ALERTMAIL_PLATFORM_POSIX_FILES_POSIX_H
#define ALERTMAIL_PLATFORM_POSIX_FILES_POSIX_H

#include <sys/stat.h>

#include <cstddef>

namespace alertmail {
namespace posix_files {

// Opens `path` for reading when it names a regular file, without waiting:
// the open itself is non-blocking, so a FIFO without a writer or a device
// cannot hold it up, and the file's type is checked on the open descriptor,
// after which the descriptor blocks again as an ordinary file's does. The
// descriptor is closed on exec and never becomes a controlling terminal.
// The descriptor, with its status in *status, or -1 (nothing left open).
int OpenRegular(const char* path, struct stat* status);

// read() that goes on after an interruption: the count, 0 at the end, or -1.
long ReadSome(int fd, char* buffer, size_t length);

}  // namespace posix_files
}  // namespace alertmail

#endif  // ALERTMAIL_PLATFORM_POSIX_FILES_POSIX_H
