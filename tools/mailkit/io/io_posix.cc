// POSIX implementation of the tools' streams and listeners.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mailkit/io/io.h"

namespace mailkit {

std::string SystemErrorText(int error) {
  if (error == ETIMEDOUT) return "timed out";
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

namespace {

void MakeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// poll() until something is ready or the deadline has passed; EINTR goes on
// with what is left of the time.
int PollBefore(pollfd* fds, nfds_t count, Deadline deadline) {
  for (;;) {
    const int ready = poll(fds, count, MillisecondsLeft(deadline));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

// A non-blocking TCP connection to the address `a`, made before `deadline`:
// its descriptor, or -1 and *failure (an errno value).
int ConnectTo(const addrinfo* a, Deadline deadline, int* failure) {
  const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
  if (fd < 0) {
    *failure = errno;
    return -1;
  }
  // SMTP writes a command and waits for its reply, and TLS writes a few
  // records in a row (the handshake's end, then the first command): with
  // Nagle's algorithm the second of two writes waits for the peer's
  // delayed acknowledgement of the first.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int status = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
  if (status == EINPROGRESS) {
    pollfd p = {fd, POLLOUT, 0};
    const int ready = PollBefore(&p, 1, deadline);
    socklen_t size = sizeof status;
    if (ready < 0) {
      status = errno;
    } else if (ready == 0) {
      status = ETIMEDOUT;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size) != 0) {
      status = errno;
    }
  }
  if (status == 0) return fd;
  *failure = status;
  close(fd);
  return -1;
}

}  // namespace

Deadline DeadlineIn(int64_t milliseconds) { return Clock::now() + std::chrono::milliseconds(milliseconds); }

int MillisecondsLeft(Deadline deadline) {
  // Rounded up: a poll of that long never ends before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

PlainStream::PlainStream(Socket s) : socket_(s) {
  if (socket_ != kNoSocket) MakeNonBlocking(static_cast<int>(socket_));
}

PlainStream::~PlainStream() {
  if (socket_ != kNoSocket) close(static_cast<int>(socket_));
}

Socket PlainStream::Release() {
  const Socket s = socket_;
  socket_ = kNoSocket;
  return s;
}

IoStatus PlainStream::Receive(char* buffer, size_t capacity, size_t* received, Deadline deadline) {
  *received = 0;
  for (;;) {
    const ssize_t count = recv(static_cast<int>(socket_), buffer, capacity, 0);
    if (count > 0) {
      *received = static_cast<size_t>(count);
      return IoStatus::kOk;
    }
    if (count == 0) return IoStatus::kClosed;
    if (errno == EINTR) continue;
    const IoStatus waited = WaitAfterWouldBlock(false, deadline);
    if (waited != IoStatus::kOk) return waited;
  }
}

IoStatus PlainStream::SendAll(const char* data, size_t length, Deadline deadline) {
  while (length > 0) {
    const ssize_t sent = send(static_cast<int>(socket_), data, length, MSG_NOSIGNAL);
    if (sent >= 0) {
      data += sent;
      length -= static_cast<size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    // A peer that does not read fills the socket's buffer: wait for room,
    // but only until the deadline.
    const IoStatus waited = WaitAfterWouldBlock(true, deadline);
    if (waited != IoStatus::kOk) return waited;
  }
  return IoStatus::kOk;
}

IoStatus PlainStream::WaitAfterWouldBlock(bool forWrite, Deadline deadline) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    error_ = SystemErrorText(errno);
    return IoStatus::kFailed;
  }
  const int ready = WaitSocket(socket_, forWrite, deadline);
  if (ready == 0) {
    error_ = "timed out";
    return IoStatus::kTimedOut;
  }
  if (ready < 0) {
    error_ = SystemErrorText(errno);
    return IoStatus::kFailed;
  }
  return IoStatus::kOk;
}

void PlainStream::ShutdownSending() {
  if (socket_ != kNoSocket) shutdown(static_cast<int>(socket_), SHUT_WR);
}

void ShutdownSocket(Socket s) {
  if (s != kNoSocket) shutdown(static_cast<int>(s), SHUT_RDWR);
}

int WaitSocket(Socket s, bool forWrite, Deadline deadline) {
  pollfd p = {static_cast<int>(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  const int ready = PollBefore(&p, 1, deadline);
  return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

IoStatus WaitAnyReadable(Stream* const* streams, size_t count, bool* ready, Deadline deadline) {
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    ready[i] = streams[i]->HasBuffered();
    any = any || ready[i];
  }
  if (any) return IoStatus::kOk;
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) fds[i] = {static_cast<int>(streams[i]->socket()), POLLIN, 0};
  const int n = PollBefore(fds.data(), fds.size(), deadline);
  if (n < 0) return IoStatus::kFailed;
  if (n == 0) return IoStatus::kTimedOut;
  for (size_t i = 0; i < count; ++i) ready[i] = fds[i].revents != 0;
  return IoStatus::kOk;
}

Socket ConnectBefore(const std::string& host, uint16_t port, Deadline deadline, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int lookup = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (lookup != 0) {
    *error = std::string("cannot resolve the name: ") + gai_strerror(lookup);
    return kNoSocket;
  }
  size_t addresses = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) ++addresses;
  int failure = ETIMEDOUT;
  Socket result = kNoSocket;
  for (addrinfo* a = found; a != nullptr && result == kNoSocket; a = a->ai_next, --addresses) {
    // An address that never answers may not take the time of the ones
    // after it: each gets an equal share of what is left.
    const Deadline share = Clock::now() + (deadline - Clock::now()) / static_cast<int>(addresses);
    const int fd = ConnectTo(a, share, &failure);
    if (fd >= 0) result = fd;
    if (MillisecondsLeft(deadline) == 0) break;
  }
  freeaddrinfo(found);
  if (result == kNoSocket) *error = SystemErrorText(failure);
  return result;
}

LoopbackListener::~LoopbackListener() { Close(); }

void LoopbackListener::Close() {
  if (listener_ != kNoSocket) close(static_cast<int>(listener_));
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
  listener_ = kNoSocket;
  wakeRead_ = wakeWrite_ = -1;
}

namespace {

constexpr uint16_t kDynamicPortsFrom = 49152;  // to 65535: IANA's dynamic (private) ports
constexpr size_t kListenerTries = 8;

struct PortRange {
  unsigned from;
  unsigned to;  // inclusive
};

// "8080,48270-48279" as ranges; what does not read as one is left out.
std::vector<PortRange> ParsePortRanges(const std::string& text) {
  std::vector<PortRange> ranges;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    unsigned from = 0, to = 0;
    const std::string item = text.substr(at, end - at);
    const int read = std::sscanf(item.c_str(), "%u-%u", &from, &to);
    if (read >= 1 && from <= 65535) ranges.push_back({from, read == 2 && to >= from ? std::min(to, 65535u) : from});
    at = end + 1;
  }
  return ranges;
}

// `ranges` without the ports of `cut`.
std::vector<PortRange> Without(const std::vector<PortRange>& ranges, const PortRange& cut) {
  std::vector<PortRange> left;
  for (const PortRange& r : ranges) {
    if (cut.to < r.from || cut.from > r.to) {
      left.push_back(r);
      continue;
    }
    if (cut.from > r.from) left.push_back({r.from, cut.from - 1});
    if (cut.to < r.to) left.push_back({cut.to + 1, r.to});
  }
  return left;
}

// SplitMix64: a well-spread sequence from one seed.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The first line of a file of /proc (at most a few hundred bytes); empty
// when it cannot be read.
std::string ReadSmallFile(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char text[512];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
}

uint64_t RandomSeed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ static_cast<uint64_t>(getpid());
  }
  return seed;
}

// A listening socket on 127.0.0.1:port (0: the system's pick); -1 and
// *failure (an errno value).
int ListenAt(uint16_t port, int* failure) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *failure = errno;
    return -1;
  }
  // A port whose earlier connections wait in TIME_WAIT (this program's
  // own, run before) may be bound again; one another socket listens on may
  // not, SO_REUSEADDR or not (and SO_REUSEPORT, which would share it, is
  // never set).
  const int on = 1;
  if (port != 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 16) == 0) return fd;
  *failure = errno;
  close(fd);
  return -1;
}

}  // namespace

std::vector<uint16_t> ListenerPortChoices(const std::string& ephemeral, const std::string& reserved, uint64_t seed,
                                          size_t count) {
  unsigned low = 0, high = 0;
  std::vector<PortRange> allowed;
  if (std::sscanf(ephemeral.c_str(), "%u %u", &low, &high) == 2 && low <= high) {
    allowed = Without({{kDynamicPortsFrom, 65535}}, {low, high});
    for (const PortRange& taken : ParsePortRanges(reserved)) allowed = Without(allowed, taken);
  }
  size_t total = 0;
  for (const PortRange& r : allowed) total += r.to - r.from + 1;
  std::vector<uint16_t> ports;
  // Distinct picks; a repeat is drawn again, a bounded number of times.
  for (uint64_t draw = 0; ports.size() < std::min(count, total) && draw < 4 * count; ++draw) {
    size_t index = static_cast<size_t>(Mix(seed + draw) % total);
    const PortRange* range = allowed.data();
    while (index > range->to - range->from) {
      index -= range->to - range->from + 1;
      ++range;
    }
    const uint16_t port = static_cast<uint16_t>(range->from + index);
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  ports.push_back(0);
  return ports;
}

bool LoopbackListener::Open(std::string* error) {
  return OpenOn(ListenerPortChoices(ReadSmallFile("/proc/sys/net/ipv4/ip_local_port_range"),
                                    ReadSmallFile("/proc/sys/net/ipv4/ip_local_reserved_ports"), RandomSeed(),
                                    kListenerTries),
                error);
}

bool LoopbackListener::OpenOn(const std::vector<uint16_t>& ports, std::string* error) {
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = SystemErrorText(errno);
    return false;
  }
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  int fd = -1;
  int failure = EADDRINUSE;
  for (size_t i = 0; fd < 0 && i < ports.size(); ++i) {
    fd = ListenAt(ports[i], &failure);
    // Taken (or not ours to take): the next one; any other failure is the
    // system's, and the next would fail alike.
    if (fd < 0 && failure != EADDRINUSE && failure != EACCES) break;
  }
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    failure = errno;
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    *error = SystemErrorText(failure);
    Close();
    return false;
  }
  listener_ = fd;
  port_ = ntohs(address.sin_port);
  return true;
}

Socket LoopbackListener::Accept(Deadline deadline) {
  for (;;) {
    pollfd p[2] = {{static_cast<int>(listener_), POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (PollBefore(p, 2, deadline) <= 0 || p[1].revents != 0) return kNoSocket;
    const int fd = accept4(static_cast<int>(listener_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    // A connection that was reset while it waited is gone again: wait on.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return kNoSocket;
  }
}

void LoopbackListener::Wake() {
  // The byte is never read, so that every later Accept ends at once too; a
  // full pipe is awake already.
  if (wakeWrite_ >= 0 && write(wakeWrite_, "", 1) < 0) return;
}

namespace {

// The inode of the TCP socket whose local end is `local` and remote end
// `remote`, asked of the kernel by that exact pair (sock_diag over netlink,
// as ss does): one answer, however many sockets the machine has. 0 when the
// kernel has no such socket or cannot be asked.
uint64_t SocketInodeByDiag(const sockaddr_in& local, const sockaddr_in& remote) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return 0;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = local.sin_port;
  query.request.id.idiag_dport = remote.sin_port;
  query.request.id.idiag_src[0] = local.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  uint64_t inode = 0;
  if (sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof query)) {
    // The answer is one message, or an error; a lookup by exact pair is
    // answered at once, so the receive does not wait beyond a short bound.
    pollfd p = {fd, POLLIN, 0};
    alignas(nlmsghdr) char answer[8192];
    const ssize_t got = poll(&p, 1, 1000) == 1 ? recv(fd, answer, sizeof answer, 0) : -1;
    if (got > 0) {
      // Not const: the kernel's NLMSG_ macros cast their argument to char*.
      nlmsghdr* message = reinterpret_cast<nlmsghdr*>(answer);
      size_t left = static_cast<size_t>(got);
      for (; NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          continue;
        }
        const inet_diag_msg* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        if (socketInfo->id.idiag_sport == local.sin_port && socketInfo->id.idiag_dport == remote.sin_port &&
            socketInfo->id.idiag_src[0] == local.sin_addr.s_addr &&
            socketInfo->id.idiag_dst[0] == remote.sin_addr.s_addr) {
          inode = socketInfo->idiag_inode;
          break;
        }
      }
    }
  }
  close(fd);
  return inode;
}

// The same from the kernel's table in /proc/net/tcp, for a kernel that
// cannot be asked over netlink. Each row names its ends as the address's four
// bytes as they lie in memory read as one native number and the port in host
// order, both in hex ("0100007F:1F90" on a little-endian machine).
uint64_t SocketInodeByTable(const sockaddr_in& local, const sockaddr_in& remote) {
  std::FILE* table = std::fopen("/proc/net/tcp", "re");
  if (table == nullptr) return 0;
  uint64_t inode = 0;
  char line[512];
  // Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
  while (inode == 0 && std::fgets(line, sizeof line, table) != nullptr) {
    unsigned fromAddress = 0, fromPort = 0, toAddress = 0, toPort = 0;
    unsigned long long found = 0;
    if (std::sscanf(line, " %*s %8X:%4X %8X:%4X %*s %*s %*s %*s %*s %*s %llu", &fromAddress, &fromPort,
                    &toAddress, &toPort, &found) != 5) {
      continue;
    }
    if (fromAddress == local.sin_addr.s_addr && fromPort == ntohs(local.sin_port) &&
        toAddress == remote.sin_addr.s_addr && toPort == ntohs(remote.sin_port)) {
      inode = found;
    }
  }
  std::fclose(table);
  return inode;
}

// Whether one of this process's descriptors is the socket with that inode.
bool HoldsSocket(uint64_t inode) {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  char target[64];
  while (!held) {
    const dirent* entry = readdir(folder);
    if (entry == nullptr) break;
    const ssize_t length = readlinkat(dirfd(folder), entry->d_name, target, sizeof target);
    held = length > 0 && static_cast<size_t>(length) == wanted.size() &&
           wanted.compare(0, wanted.size(), target, static_cast<size_t>(length)) == 0;
  }
  closedir(folder);
  return held;
}

}  // namespace

uint64_t PeerSocketInode(Socket accepted, InodeSource source) {
  sockaddr_in ours{}, peer{};
  socklen_t oursSize = sizeof ours, peerSize = sizeof peer;
  if (getsockname(static_cast<int>(accepted), reinterpret_cast<sockaddr*>(&ours), &oursSize) != 0 ||
      getpeername(static_cast<int>(accepted), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
      ours.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return 0;
  }
  // The peer's socket is the one whose local end is the peer and whose
  // remote end is our side of the connection.
  return source == InodeSource::kSockDiag ? SocketInodeByDiag(peer, ours) : SocketInodeByTable(peer, ours);
}

bool ConnectedFromThisProcess(Socket accepted) {
  uint64_t inode = PeerSocketInode(accepted, InodeSource::kSockDiag);
  if (inode == 0) inode = PeerSocketInode(accepted, InodeSource::kProcTable);
  return inode != 0 && HoldsSocket(inode);
}

uint16_t SmtpServicePort() {
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r("smtp", "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return 25;
}

StreamLineReader::Result StreamLineReader::Read(size_t limit, Deadline deadline, std::string* line) {
  line->clear();
  for (;;) {
    const size_t feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      const size_t length = feed + 1;
      const bool tooLong = overlong_ || length > limit;
      if (!tooLong) line->assign(buffer_, 0, length);
      buffer_.erase(0, length);
      overlong_ = false;
      return tooLong ? kTooLong : kLine;
    }
    // No line end yet. What is received stays here until the line is whole,
    // also across a time-out; the part of a line already over the limit is
    // dropped at once, so that a line without end costs no memory.
    if (buffer_.size() > limit) {
      overlong_ = true;
      buffer_.clear();
    }
    const Result filled = Fill(deadline);
    if (filled != kLine) return filled;
  }
}

StreamLineReader::Result StreamLineReader::ReadPiece(size_t limit, Deadline deadline, std::string* line,
                                                     bool* whole) {
  line->clear();
  for (;;) {
    const size_t feed = buffer_.find('\n');
    if ((feed != std::string::npos && feed < limit) || buffer_.size() >= limit) {
      *whole = feed != std::string::npos && feed < limit;
      const size_t length = *whole ? feed + 1 : limit;
      line->assign(buffer_, 0, length);
      buffer_.erase(0, length);
      return kLine;
    }
    const Result filled = Fill(deadline);
    if (filled != kLine) return filled;
  }
}

std::string StreamLineReader::TakeHeld() {
  std::string held;
  if (!overlong_) held.swap(buffer_);
  buffer_.clear();
  overlong_ = false;
  return held;
}

StreamLineReader::Result StreamLineReader::Fill(Deadline deadline) {
  char chunk[4096];
  size_t received = 0;
  switch (stream_->Receive(chunk, sizeof chunk, &received, deadline)) {
    case IoStatus::kOk:
      buffer_.append(chunk, received);
      return kLine;
    case IoStatus::kClosed:
      return kClosed;
    case IoStatus::kTimedOut:
      return kTimedOut;
    case IoStatus::kFailed:
      break;
  }
  return kFailed;
}

bool ResolvesToLoopback(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool loopback = found != nullptr;
  for (const addrinfo* a = found; a != nullptr && loopback; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    } else {
      loopback = false;
    }
  }
  freeaddrinfo(found);
  return loopback;
}

}  // namespace mailkit
