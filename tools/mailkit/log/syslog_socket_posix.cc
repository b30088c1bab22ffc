#include "mailkit/log/syslog_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "mailkit/io/io.h"

namespace mailkit {

namespace {

// A connected Unix-domain socket of `type` at `path`; -1 and errno when
// none.
int ConnectUnix(const std::string& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A logger that reads nothing must not hold the program for good.
  const timeval wait{kSyslogSendTimeoutMs / 1000, (kSyslogSendTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int failure = errno;
    close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

}  // namespace

std::string SyslogMessage(int priority, const std::string& tag, int pid, long long now, const std::string& text) {
  // The month in English whatever the locale, as syslog(3) writes it.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(now);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) local = tm{};
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "<%d>%s %2d %02d:%02d:%02d ", priority, kMonths[local.tm_mon % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return stamp + tag + "[" + std::to_string(pid) + "]: " + text;
}

bool SyslogSocket::Connect(const std::string& path, std::string* error) {
  Close();
  path_ = path;
  stream_ = false;
  int fd = ConnectUnix(path, SOCK_DGRAM);
  if (fd < 0 && errno == EPROTOTYPE) {  // a logger that listens on a stream socket
    fd = ConnectUnix(path, SOCK_STREAM);
    stream_ = fd >= 0;
  }
  if (fd < 0) {
    *error = path + ": " + SystemErrorText(errno);
    return false;
  }
  fd_.Reset(fd);
  return true;
}

void SyslogSocket::Close() { fd_.Reset(); }

bool SyslogSocket::SendOnce(const std::string& message, bool* timedOut, std::string* error) {
  *timedOut = false;
  if (fd_.get() < 0 && !Connect(path_, error)) return false;
  // A stream carries the message's final NUL byte as its end, as syslog(3)
  // sends it; a datagram is one message.
  const size_t length = message.size() + (stream_ ? 1 : 0);
  size_t sent = 0;
  while (sent < length) {
    const ssize_t n = send(fd_.get(), message.c_str() + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
      *error = path_ + ": " + (*timedOut ? "the logger took nothing for " + std::to_string(kSyslogSendTimeoutMs / 1000) + " s"
                                         : SystemErrorText(errno));
      Close();
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool SyslogSocket::Send(int priority, const std::string& tag, const std::string& text, std::string* error) {
  const std::string message = SyslogMessage(priority, tag, static_cast<int>(getpid()), time(nullptr), text);
  bool timedOut = false;
  if (SendOnce(message, &timedOut, error)) return true;
  // A logger restarted since the connection was made (its socket made anew)
  // takes the line on a new connection; one that reads nothing is not
  // waited for twice.
  return !timedOut && SendOnce(message, &timedOut, error);
}

}  // namespace mailkit
