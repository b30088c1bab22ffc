// POSIX implementation of the tools' platform part.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "mailkit/sys.h"

namespace mailkit {

void* OpenLibrary(const std::string& path, std::string* error) {
  // RTLD_NOW makes an unresolved symbol fail here instead of at its first call; RTLD_LOCAL keeps
  // the library's symbols from resolving those of libraries loaded later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && error != nullptr) {
    // dlerror clears its message once read, so it is called a single time and the pointer kept.
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : "cannot be loaded";
  }
  return library;
}

void* LibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) { dlclose(library); }

std::string ProgramDirectory() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so the string below is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  std::string text(path, static_cast<size_t>(length));
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) return std::string();
  // "/usr/bin/tool" gives "/usr/bin"; "/tool" has its slash at 0 and gives "/" instead of an empty
  // text, which stands for failure.
  return slash == 0 ? std::string("/") : text.substr(0, slash);
}

// Reads errno as the last failed call left it, so call it before anything that may change errno,
// such as close.
std::string LastSystemError() {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  return strerror_r(errno, buffer, sizeof buffer);
}

namespace {

int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  for (;;) {
    int ready = poll(fds, count, timeoutMs);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

// Waits for a non-blocking connect; 0 connected, otherwise an errno value.
int FinishConnect(int fd, int timeoutMs) {
  pollfd p = {fd, POLLOUT, 0};
  int ready = Poll(&p, 1, timeoutMs);
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for success.
  int pending = 0;
  socklen_t size = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return errno;
  return pending;
}

}  // namespace

Socket ListenLoopback(uint16_t* port, std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = LastSystemError();
    return kNoSocket;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back after bind for the
  // caller.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    *error = LastSystemError();
    close(fd);
    return kNoSocket;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

Socket Accept(Socket listener, int timeoutMs) {
  pollfd p = {static_cast<int>(listener), POLLIN, 0};
  // A timeout and a failed poll both end as kNoSocket.
  if (Poll(&p, 1, timeoutMs) <= 0) return kNoSocket;
  int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

Socket Connect(const std::string& host, uint16_t port, int timeoutMs, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int lookup = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (lookup != 0) {
    *error = std::string("cannot resolve the name: ") + gai_strerror(lookup);
    return kNoSocket;
  }
  int result = -1;
  int failure = 0;
  // Tries the addresses in the resolver's order until one connects. Each gets the whole timeoutMs,
  // so two silent addresses at 5000 ms take about 10 seconds. When none connects, the last failure
  // is the one reported.
  for (addrinfo* a = found; a != nullptr && result < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      failure = errno;
      continue;
    }
    int status = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    // A non-blocking connect usually reports EINPROGRESS; the outcome is then known only after the
    // wait.
    if (status == EINPROGRESS) status = FinishConnect(fd, timeoutMs);
    if (status == 0) {
      // Back to blocking: the tools bound their waits with WaitReadable.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      result = fd;
    } else {
      failure = status;
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (result < 0) {
    char buffer[256];
    *error = failure == ETIMEDOUT ? std::string("timed out")
                                  : std::string(strerror_r(failure, buffer, sizeof buffer));
    return kNoSocket;
  }
  return result;
}

// Returns 1 when readable, 0 on timeout, -1 on failure. poll also reports a hangup or error as
// ready, so 1 may mean that Receive will give 0 or -1.
int WaitReadable(Socket s, int timeoutMs) {
  pollfd p = {static_cast<int>(s), POLLIN, 0};
  int ready = Poll(&p, 1, timeoutMs);
  return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

int WaitEitherReadable(Socket a, Socket b, int timeoutMs, bool* aReady, bool* bReady) {
  pollfd p[2] = {{static_cast<int>(a), POLLIN, 0}, {static_cast<int>(b), POLLIN, 0}};
  int ready = Poll(p, 2, timeoutMs);
  *aReady = ready > 0 && p[0].revents != 0;
  *bReady = ready > 0 && p[1].revents != 0;
  return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

// Retries when a signal interrupts; otherwise returns the byte count, 0 once the peer has finished
// sending, or -1 with errno set.
long Receive(Socket s, char* buffer, size_t length) {
  for (;;) {
    ssize_t count = recv(static_cast<int>(s), buffer, length, 0);
    if (count >= 0 || errno != EINTR) return static_cast<long>(count);
  }
}

bool SendAll(Socket s, const char* data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // program. send may take only part: of 1000 bytes with 600 taken, the next round sends the
    // remaining 400.
    ssize_t sent = send(static_cast<int>(s), data, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

bool SendAll(Socket s, const std::string& data) { return SendAll(s, data.data(), data.size()); }

// The peer sees the end of the data while its answer can still be received; the descriptor stays
// open until CloseSocket.
void ShutdownSending(Socket s) { shutdown(static_cast<int>(s), SHUT_WR); }

void CloseSocket(Socket s) {
  if (s != kNoSocket) close(static_cast<int>(s));
}

uint16_t SmtpServicePort() {
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  // A zero result can still mean no entry, hence the check of found. s_port is in network byte
  // order.
  if (getservbyname_r("smtp", "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return 25;
}

std::string LocalHostName() {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return "localhost";
  // A name cut to fit may come back without its terminating NUL.
  name[sizeof name - 1] = '\0';
  return name[0] != '\0' ? std::string(name) : std::string("localhost");
}

}  // namespace mailkit
