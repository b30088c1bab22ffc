// The POSIX platform: an emulation of the socket library over BSD sockets,
// with its numeric error codes and its start/stop counting, plus the account
// name, clock, zone and code page of the process.
#include <arpa/inet.h>
#include <langinfo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/builtin_services.h"
#include "platform/env.h"
#include "platform/posix/files_posix.h"
#include "platform/posix/service_table.h"

namespace alertmail {
namespace {

thread_local int t_lastError = 0;

struct ErrnoCode {
  int errnoValue;
  int code;
};

// One mapping from errno values to the socket library's codes.
constexpr ErrnoCode kErrnoCodes[] = {
    {EINTR, SOCK_EINTR},
    {EBADF, SOCK_EBADF},
    {EACCES, SOCK_EACCES},
    {EPERM, SOCK_EACCES},
    {EFAULT, SOCK_EFAULT},
    {EINVAL, SOCK_EINVAL},
    {EMFILE, SOCK_EMFILE},
    {ENFILE, SOCK_EMFILE},
    {EWOULDBLOCK, SOCK_EWOULDBLOCK},
#if EAGAIN != EWOULDBLOCK
    {EAGAIN, SOCK_EWOULDBLOCK},
#endif
    // A non-blocking connect that is under way is reported as "would block",
    // as the socket library does.
    {EINPROGRESS, SOCK_EWOULDBLOCK},
    {EALREADY, SOCK_EALREADY},
    {ENOTSOCK, SOCK_ENOTSOCK},
    {EMSGSIZE, SOCK_EMSGSIZE},
    {EPROTONOSUPPORT, SOCK_EPROTONOSUPPORT},
    {EOPNOTSUPP, SOCK_EOPNOTSUPP},
    {EAFNOSUPPORT, SOCK_EAFNOSUPPORT},
    {EADDRINUSE, SOCK_EADDRINUSE},
    {EADDRNOTAVAIL, SOCK_EADDRNOTAVAIL},
    {ENETDOWN, SOCK_ENETDOWN},
    {ENETUNREACH, SOCK_ENETUNREACH},
    {ENETRESET, SOCK_ENETRESET},
    {ECONNABORTED, SOCK_ECONNABORTED},
    {ECONNRESET, SOCK_ECONNRESET},
    {EPIPE, SOCK_ECONNRESET},
    {ENOBUFS, SOCK_ENOBUFS},
    {ENOMEM, SOCK_ENOBUFS},
    {EISCONN, SOCK_EISCONN},
    {ENOTCONN, SOCK_ENOTCONN},
    {ESHUTDOWN, SOCK_ESHUTDOWN},
    {ETIMEDOUT, SOCK_ETIMEDOUT},
    {ECONNREFUSED, SOCK_ECONNREFUSED},
    {ENAMETOOLONG, SOCK_ENAMETOOLONG},
    {EHOSTDOWN, SOCK_EHOSTDOWN},
    {EHOSTUNREACH, SOCK_EHOSTUNREACH},
};

int CodeFromErrno(int e) {
  for (const ErrnoCode& entry : kErrnoCodes) {
    if (entry.errnoValue == e) return entry.code;
  }
  // Anything else is still a failure the caller must see as one.
  return SOCK_EINVAL;
}

int FailWithErrno() {
  t_lastError = CodeFromErrno(errno);
  return -1;
}

int CodeFromAddrInfo(int eai) {
  switch (eai) {
    case EAI_AGAIN:
      return SOCK_TRY_AGAIN;
    case EAI_FAIL:
      return SOCK_NO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return SOCK_NO_DATA;
#endif
    case EAI_MEMORY:
      return SOCK_ENOBUFS;
    case EAI_SYSTEM:
      return CodeFromErrno(errno);
    default:
      return SOCK_HOST_NOT_FOUND;
  }
}

// The IANA name, in lower case, of a code set as the C library names it
// ("ANSI_X3.4-1968", "UTF-8", "GBK", "ISO-8859-15", "CP1251"). Most are
// the IANA name already; these are the ones that are not. Empty for a name
// that could not stand in a MIME parameter.
std::string IanaCharsetName(const char* codeSet) {
  struct Alias {
    const char* codeSet;
    const char* iana;
  };
  static constexpr Alias kAliases[] = {
      {"ANSI_X3.4-1968", "us-ascii"}, {"ASCII", "us-ascii"}, {"UTF8", "utf-8"},
      {"SJIS", "shift_jis"},          {"EUCJP", "euc-jp"},   {"EUCKR", "euc-kr"},
  };
  if (codeSet == nullptr) return std::string();
  for (const Alias& alias : kAliases) {
    if (strcasecmp(codeSet, alias.codeSet) == 0) return alias.iana;
  }
  std::string name(codeSet);
  // CP1250 to CP1258: IANA has them as windows-1250 to windows-1258.
  if (name.size() == 6 && strncasecmp(codeSet, "CP125", 5) == 0) name = "windows-" + name.substr(2);
  if (name.empty() || name.size() > 40) return std::string();
  for (char& c : name) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("-_.:+", c) == nullptr) {
      return std::string();
    }
  }
  return name;
}

// Version range of the emulated library.
constexpr uint16_t kLowestVersion = MakeSocketVersion(1, 1);
constexpr uint16_t kHighestVersion = MakeSocketVersion(2, 2);

int VersionOrder(uint16_t v) { return (v & 0xff) * 256 + (v >> 8); }

class PosixEnv final : public Env {
 public:
  int SocketStartup(uint16_t requested, uint16_t* version) override {
    if (VersionOrder(requested) < VersionOrder(kLowestVersion)) return SOCK_VERNOTSUPPORTED;
    uint16_t granted =
        VersionOrder(requested) > VersionOrder(kHighestVersion) ? kHighestVersion : requested;
    if (version != nullptr) *version = granted;
    starts_.fetch_add(1);
    return 0;
  }

  int SocketCleanup() override {
    int current = starts_.load();
    while (current > 0) {
      if (starts_.compare_exchange_weak(current, current - 1)) return 0;
    }
    t_lastError = SOCK_NOTINITIALISED;
    return -1;
  }

  bool SocketIsBlocking() override { return false; }
  int SocketCancelBlockingCall() override { return 0; }

  int SocketLastError() override { return t_lastError; }
  void SetSocketLastError(int code) override { t_lastError = code; }

  bool LookupService(const char* name, const char* protocol, uint16_t* portNet) override {
    if (!Started()) return false;
    if (name == nullptr || protocol == nullptr) {
      t_lastError = SOCK_EFAULT;
      return false;
    }
    // From the platform's copy of the service table rather than the
    // resolver's lookup, which reads the whole file (and the name service's
    // configuration) on every call, that is on every connect.
    uint16_t port = 0;
    if (posix_services::FindService(name, protocol, &port) ||
        (port = BuiltinServicePort(name, protocol)) != 0) {
      *portNet = htons(port);
      return true;
    }
    t_lastError = SOCK_NO_DATA;
    return false;
  }

  bool ParseDottedAddress(const char* text, uint32_t* addressNet) override {
    in_addr parsed;
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return false;
    *addressNet = parsed.s_addr;
    return true;
  }

  bool LookupHost(const char* name, HostEntry* out) override {
    if (!Started()) return false;
    if (name == nullptr) {
      t_lastError = SOCK_EFAULT;
      return false;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0) {
      t_lastError = CodeFromAddrInfo(rc);
      return false;
    }
    out->officialName = (list != nullptr && list->ai_canonname != nullptr) ? list->ai_canonname : name;
    out->addresses.clear();
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
      out->addresses.push_back(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
    }
    freeaddrinfo(list);
    return true;
  }

  int GetLocalHostName(char* buffer, size_t size) override {
    if (!Started()) return -1;
    if (buffer == nullptr || size == 0) {
      t_lastError = SOCK_EFAULT;
      return -1;
    }
    char name[HOST_NAME_MAX + 1];
    if (gethostname(name, sizeof name) != 0) return FailWithErrno();
    name[sizeof name - 1] = '\0';
    size_t length = std::strlen(name);
    if (length + 1 > size) {
      t_lastError = SOCK_EFAULT;
      return -1;
    }
    std::memcpy(buffer, name, length + 1);
    return 0;
  }

  std::string FormatDottedAddress(uint32_t addressNet) override {
    in_addr address;
    address.s_addr = addressNet;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return std::string();
    return text;
  }

  socket_t OpenStreamSocket() override {
    if (!Started()) return kInvalidSocket;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      FailWithErrno();
      return kInvalidSocket;
    }
    // Only speed depends on this option, so a socket that refuses it is
    // still used.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }

  // FIONBIO, as ioctlsocket has it: one call where reading and writing the
  // descriptor's flags takes two, on every connect.
  int SetNonBlocking(socket_t s) override {
    int on = 1;
    if (ioctl(Fd(s), FIONBIO, &on) != 0) return FailWithErrno();
    return 0;
  }

  int Connect(socket_t s, uint32_t addressNet, uint16_t portNet) override {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = portNet;
    address.sin_addr.s_addr = addressNet;
    int rc;
    do {
      rc = connect(Fd(s), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : FailWithErrno();
  }

  int Wait(socket_t s, bool forWrite, long milliseconds) override {
    pollfd entry{};
    entry.fd = Fd(s);
    entry.events = forWrite ? POLLOUT : POLLIN;
    size_t index = 0;
    // Ready, closed or failed: the next call tells which.
    return Poll(&entry, 1, milliseconds, &index);
  }

  int PendingError(socket_t s) override {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return CodeFromErrno(errno);
    return error == 0 ? 0 : CodeFromErrno(error);
  }

  long Send(socket_t s, const char* data, size_t length) override {
    ssize_t sent;
    do {
      sent = send(Fd(s), data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return FailWithErrno();
    return static_cast<long>(sent);
  }

  long Receive(socket_t s, char* buffer, size_t length, bool peek) override {
    ssize_t got;
    do {
      got = recv(Fd(s), buffer, length, peek ? MSG_PEEK : 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return FailWithErrno();
    return static_cast<long>(got);
  }

  int CloseSocket(socket_t s) override {
    if (s < 0 || s > INT_MAX) {
      t_lastError = SOCK_ENOTSOCK;
      return -1;
    }
    // A close interrupted by a signal has still released the descriptor on
    // Linux; retrying would close someone else's.
    if (close(Fd(s)) != 0 && errno != EINTR) return FailWithErrno();
    return 0;
  }

  bool GetAccountName(char* buffer, size_t size) override {
    passwd entry;
    passwd* found = nullptr;
    char scratch[4096];
    if (getpwuid_r(geteuid(), &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
      return false;
    }
    size_t length = std::strlen(found->pw_name);
    if (length == 0 || length + 1 > size) return false;
    std::memcpy(buffer, found->pw_name, length + 1);
    return true;
  }

  std::time_t Now() override { return std::time(nullptr); }

  int64_t MonotonicMilliseconds() override {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }

  bool LocalTime(std::time_t moment, std::tm* local, int* utcOffsetMinutes) override {
    // Pick up the zone as the environment sets it now, as localtime() would.
    tzset();
    if (localtime_r(&moment, local) == nullptr) return false;
    if (utcOffsetMinutes != nullptr) *utcOffsetMinutes = static_cast<int>(local->tm_gmtoff / 60);
    return true;
  }

  uint64_t ProcessId() override { return static_cast<uint64_t>(getpid()); }

  bool RandomBytes(void* buffer, size_t size) override {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
      // Without waiting: early at boot, before the pool is ready, the caller
      // makes do without random bits rather than hold the host's thread.
      const ssize_t got = getrandom(out, size, GRND_NONBLOCK);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      out += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

  // The code set of the thread's LC_CTYPE, as mbrlen steps through text.
  std::string TextCharsetName() override { return IanaCharsetName(nl_langinfo(CODESET)); }

  size_t CharLength(const char* text, size_t available) override {
    if (available == 0) return 1;
    std::mbstate_t state;
    std::memset(&state, 0, sizeof state);
    size_t n = std::mbrlen(text, available, &state);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return 1;
    return n;
  }

  void LowerCaseInPlace(char* text, size_t length) override {
    size_t i = 0;
    while (i < length) {
      size_t n = CharLength(text + i, length - i);
      if (n == 1) text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
      i += n;
    }
  }

  // ---- connects to several addresses, files ---------------------------------

  int WaitForConnects(const socket_t* sockets, size_t count, long milliseconds,
                      size_t* index) override {
    if (sockets == nullptr || index == nullptr || count == 0 || count > kMaxConnectWaitSockets) {
      t_lastError = SOCK_EINVAL;
      return -1;
    }
    pollfd entries[kMaxConnectWaitSockets];
    for (size_t i = 0; i < count; ++i) {
      entries[i].fd = Fd(sockets[i]);
      entries[i].events = POLLOUT;
    }
    // Connected or failed: PendingError tells which.
    return Poll(entries, count, milliseconds, index);
  }

  file_t OpenRegularFile(const char* path, uint64_t* size) override {
    struct stat status;
    const int fd = size != nullptr ? posix_files::OpenRegular(path, &status) : -1;
    if (fd < 0) return kInvalidFile;
    *size = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
    return fd;
  }

  long ReadFromFile(file_t file, char* buffer, size_t length) override {
    if (file < 0 || file > INT_MAX || buffer == nullptr) return -1;
    return posix_files::ReadSome(static_cast<int>(file), buffer, length);
  }

  void CloseFile(file_t file) override {
    // As for sockets: an interrupted close has released the descriptor.
    if (file >= 0 && file <= INT_MAX) close(static_cast<int>(file));
  }

 private:
  static int Fd(socket_t s) { return static_cast<int>(s); }

  // Waits up to `milliseconds` (negative: 0) for one of `count` entries to
  // show one of its events, going on after an interruption with the time
  // that is left: 1 and the index of the first such entry in *index, 0 when
  // none did in time, -1 failed (10038 for a descriptor that is not open).
  int Poll(pollfd* entries, size_t count, long milliseconds, size_t* index) {
    if (milliseconds < 0) milliseconds = 0;
    const int64_t deadline = MonotonicMilliseconds() + milliseconds;
    for (;;) {
      int64_t left = deadline - MonotonicMilliseconds();
      if (left < 0) left = 0;
      const int rc = poll(entries, static_cast<nfds_t>(count),
                          static_cast<int>(left > INT_MAX ? INT_MAX : left));
      if (rc > 0) {
        for (size_t i = 0; i < count; ++i) {
          if (entries[i].revents == 0) continue;
          if (entries[i].revents & POLLNVAL) {
            t_lastError = SOCK_ENOTSOCK;
            return -1;
          }
          *index = i;
          return 1;
        }
      }
      if (rc == 0) return 0;
      if (rc < 0 && errno != EINTR) return FailWithErrno();
    }
  }

  bool Started() {
    if (starts_.load() > 0) return true;
    t_lastError = SOCK_NOTINITIALISED;
    return false;
  }

  std::atomic<int> starts_{0};
};

}  // namespace

Env* Env::Default() {
  // A static object rather than a heap one, so that a host that unloads the
  // library gets everything back.
  static PosixEnv env;
  return &env;
}

}  // namespace alertmail
