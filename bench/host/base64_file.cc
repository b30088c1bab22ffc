// Encodes a file to standard output in base64 the way the attachment path
// does: the file a window of 4096 lines' input at a time, each window encoded
// into one reused buffer and written before the next is read; every window
// but the last with Base64EncodeLines, the last with Base64Encode. The
// benchmarks run it beside coreutils' `base64 -w 76` on the same file, so that
// both sides are a process that reads the file and writes the text. Lines end
// in CR LF, as in a mail (coreutils writes LF: one byte a line fewer).
//
//   alertmail_base64 FILE > /dev/null
//
// Exit status 0 when the whole text was written, 1 otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "smtp/encoding.h"

namespace {

constexpr size_t kWindow = 4096 * alertmail::kBase64LineInput;

// Reads up to `size` bytes, short only at the end of the file; -1 on error.
ssize_t ReadFull(int fd, char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, out + got, size - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool WriteFull(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Encode(int fd, uint64_t left) {
  std::string input(kWindow, '\0');
  std::string text(alertmail::Base64EncodedCapacity(kWindow), '\0');
  for (;;) {
    const size_t want = left > kWindow ? kWindow : static_cast<size_t>(left);
    if (ReadFull(fd, input.data(), want) != static_cast<ssize_t>(want)) return false;
    left -= want;
    size_t written = 0;
    if (left > 0) {
      written = alertmail::Base64EncodeLines(input.data(), want, text.data());
    } else if (alertmail::Base64Encode(input.data(), static_cast<uint32_t>(want), text.data(), text.size(),
                                       &written) != 0) {
      return false;
    }
    if (!WriteFull(STDOUT_FILENO, text.data(), written)) return false;
    if (left == 0) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > alertmail::kBase64MaxInput) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = Encode(fd, static_cast<uint64_t>(st.st_size));
  close(fd);
  return ok ? 0 : 1;
}
