// File descriptors for the tools' POSIX parts: one that closes itself,
// writing every byte, and reading a file whole through the descriptor its
// checks were made on.
#ifndef ALERTMAIL_TOOLS_MAILKIT_DESCRIPTOR_H
#define ALERTMAIL_TOOLS_MAILKIT_DESCRIPTOR_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace mailkit {

// Owns a descriptor and closes it when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up to the caller.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes all of `data`, going on after partial writes and interruptions.
// false with errno set when a write fails.
inline bool WriteFully(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file read through one descriptor: OpenForChecks opens it and takes its
// status from the opened descriptor, the caller checks that status (its
// type, owner, mode, size), and ReadToEnd reads the same descriptor. What
// was checked is what is read, even when the path is switched in between.

// How far OpenForChecks came.
enum class OpenStep {
  kOpened,       // *fd open, *status its fstat
  kCannotOpen,   // open failed; errno says why
  kNoStatus,     // fstat failed; errno says why (the descriptor is closed again)
};

// Opens `path` with `flags` (O_CLOEXEC is added; give O_NONBLOCK so that a
// FIFO put in the file's place cannot hold the open) into *fd, and its
// status into *status.
inline OpenStep OpenForChecks(const std::string& path, int flags, Descriptor* fd, struct stat* status) {
  fd->Reset(open(path.c_str(), flags | O_CLOEXEC));
  if (fd->get() < 0) return OpenStep::kCannotOpen;
  if (fstat(fd->get(), status) != 0) {
    const int failure = errno;
    fd->Reset();
    errno = failure;
    return OpenStep::kNoStatus;
  }
  return OpenStep::kOpened;
}

// Reads `fd` into buffer[0, capacity) until its end or until the buffer is
// full (a full buffer may leave more unread), going on after partial reads
// and interruptions; *length is the count read. For bytes that must not be
// left behind in freed memory: nothing is copied elsewhere. false with errno
// set when a read fails.
inline bool ReadToEnd(int fd, char* buffer, size_t capacity, size_t* length) {
  *length = 0;
  while (*length < capacity) {
    const ssize_t got = read(fd, buffer + *length, capacity - *length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    *length += static_cast<size_t>(got);
  }
  return true;
}

// Reads `fd` to its end into *text, but at most `limit` bytes and one more:
// text->size() > limit says the file is longer than the limit. false with
// errno set when a read fails.
inline bool ReadToEnd(int fd, size_t limit, std::string* text) {
  text->clear();
  char chunk[8192];
  size_t got = 0;
  size_t wanted = 0;
  do {
    wanted = limit + 1 - text->size() < sizeof chunk ? limit + 1 - text->size() : sizeof chunk;
    if (!ReadToEnd(fd, chunk, wanted, &got)) return false;
    text->append(chunk, got);
  } while (got == wanted && text->size() <= limit);
  return true;
}

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_DESCRIPTOR_H
