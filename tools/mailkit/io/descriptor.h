// File descriptors for the tools' POSIX parts: one that closes itself, and
// writing every byte.
#ifndef ALERTMAIL_TOOLS_MAILKIT_DESCRIPTOR_H
#define ALERTMAIL_TOOLS_MAILKIT_DESCRIPTOR_H

#include <unistd.h>

#include <cerrno>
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

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_DESCRIPTOR_H
