#include "transport/tcp.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/error.h"
#include "common/text.h"

namespace alertmail {
namespace {

constexpr uint16_t kRequiredVersion = MakeSocketVersion(1, 1);

int LastError() { return CurrentEnv()->SocketLastError(); }

// Closes a socket that is being given up, keeping the error that made us give
// it up as the thread's last error.
void Abandon(socket_t s) {
  Env* env = CurrentEnv();
  int keep = env->SocketLastError();
  env->CloseSocket(s);
  env->SetSocketLastError(keep);
}

// One readiness wait of at most `milliseconds`. A wait that ends with the
// socket not ready leaves 10060 as the last error.
bool WaitFor(socket_t s, bool forWrite, long milliseconds) {
  Env* env = CurrentEnv();
  int rc = env->Wait(s, forWrite, milliseconds);
  if (rc > 0) return true;
  if (rc == 0) env->SetSocketLastError(SOCK_ETIMEDOUT);
  return false;
}

// The time a wait may take: 15 seconds, cut to what is left before
// `deadline`. false, with 10060 as the last error, once the deadline has
// passed: such a wait fails without waiting.
bool TimeForAWait(int64_t deadline, long* milliseconds) {
  *milliseconds = kWaitSeconds * 1000;
  if (deadline == kNoDeadline) return true;
  const int64_t left = deadline - CurrentEnv()->MonotonicMilliseconds();
  if (left <= 0) {
    CurrentEnv()->SetSocketLastError(SOCK_ETIMEDOUT);
    return false;
  }
  if (left < *milliseconds) *milliseconds = static_cast<long>(left);
  return true;
}

// A wait of at most 15 seconds, cut to what is left before `deadline`.
bool WaitWithin(socket_t s, bool forWrite, int64_t deadline) {
  long milliseconds = 0;
  return TimeForAWait(deadline, &milliseconds) && WaitFor(s, forWrite, milliseconds);
}

int SendFailed() {
  RecordError("TCP_SendString - send", LastError());
  return -1;
}

int LineFailed() {
  RecordError("TCP_GetLine - recv", LastError());
  return 0;
}

constexpr char kConnectContext[] = "TCP_InitConnection - connect";

// While an attempt is pending, the next address is tried after this long, as
// RFC 8305 proposes for its connection attempt delay; one that fails makes
// way for the next at once.
constexpr int64_t kConnectAttemptDelayMs = 250;

// How an attempt failed: what a connect that fails as a whole records.
struct ConnectFailure {
  const char* context;
  int error;
};

// The attempts of one connect that are pending, oldest first. Those still
// there when it goes are closed, keeping the thread's last error.
class PendingConnects {
 public:
  PendingConnects() = default;
  PendingConnects(const PendingConnects&) = delete;
  PendingConnects& operator=(const PendingConnects&) = delete;
  ~PendingConnects() {
    for (size_t i = 0; i < count_; ++i) Abandon(sockets_[i]);
  }

  size_t size() const { return count_; }
  bool full() const { return count_ == kMaxConnectWaitSockets; }
  bool empty() const { return count_ == 0; }
  const socket_t* data() const { return sockets_; }
  void Add(socket_t s) { sockets_[count_++] = s; }
  // Takes the socket at `index` out of the set without closing it.
  socket_t Take(size_t index) {
    const socket_t s = sockets_[index];
    for (size_t i = index + 1; i < count_; ++i) sockets_[i - 1] = sockets_[i];
    --count_;
    return s;
  }

 private:
  socket_t sockets_[kMaxConnectWaitSockets];
  size_t count_ = 0;
};

// Starts connecting to one address on a fresh non-blocking socket. The
// socket, with *pending telling whether its connect is still under way
// (false: connected at once); or kInvalidSocket, with *failure set and no
// socket left open.
socket_t StartAttempt(uint32_t address, uint16_t portNet, bool* pending, ConnectFailure* failure) {
  Env* env = CurrentEnv();
  const socket_t s = env->OpenStreamSocket();
  if (s == kInvalidSocket) {
    *failure = {"TCP_InitConnection - socket", LastError()};
    return kInvalidSocket;
  }
  if (env->SetNonBlocking(s) != 0) {
    *failure = {kConnectContext, LastError()};
    Abandon(s);
    return kInvalidSocket;
  }
  if (env->Connect(s, address, portNet) == 0) {
    *pending = false;
    return s;
  }
  const int error = LastError();
  if (error != SOCK_EWOULDBLOCK) {
    *failure = {kConnectContext, error};
    Abandon(s);
    return kInvalidSocket;
  }
  *pending = true;
  return s;
}

// Waits up to `milliseconds` for one pending attempt to finish: 1 with its
// index, 0 when none did (last error 10060), -1 when the wait failed. One
// attempt alone gets the same wait as any other socket.
int WaitForAttempt(const PendingConnects& pending, long milliseconds, size_t* index) {
  Env* env = CurrentEnv();
  *index = 0;
  const int rc = pending.size() == 1
                     ? env->Wait(pending.data()[0], true, milliseconds)
                     : env->WaitForConnects(pending.data(), pending.size(), milliseconds, index);
  if (rc == 0) env->SetSocketLastError(SOCK_ETIMEDOUT);
  return rc;
}

// Connects to the first of `count` addresses that takes the connection,
// within kWaitSeconds from the first attempt. The addresses are tried in
// their order, each on a socket of its own: the next one as soon as an
// attempt fails, or kConnectAttemptDelayMs after the last start while the
// earlier attempts are still pending, which go on; the first to connect is
// returned and the others are closed. With one address this is one socket and
// one wait of kWaitSeconds. When every attempt failed, the last failure is
// recorded (no address at all counts as a failed connect); when the time ran
// out with attempts pending, nothing is recorded and the last error is 10060.
socket_t ConnectToAny(const uint32_t* addresses, size_t count, uint16_t portNet) {
  Env* env = CurrentEnv();
  const int64_t deadline = env->MonotonicMilliseconds() + kWaitSeconds * 1000;
  ConnectFailure failure = {kConnectContext, SOCK_NO_DATA};
  PendingConnects pending;
  size_t next = 0;
  int64_t nextStart = 0;
  for (;;) {
    while (next < count && !pending.full() &&
           (pending.empty() || env->MonotonicMilliseconds() >= nextStart)) {
      bool isPending = false;
      const socket_t s = StartAttempt(addresses[next++], portNet, &isPending, &failure);
      if (s == kInvalidSocket) continue;  // failed at once: on to the next address
      if (!isPending) return s;           // connected at once; the others are closed
      pending.Add(s);
      nextStart = env->MonotonicMilliseconds() + kConnectAttemptDelayMs;
    }
    if (pending.empty()) {
      env->SetSocketLastError(failure.error);
      RecordError(failure.context, failure.error);
      return kInvalidSocket;
    }
    const int64_t now = env->MonotonicMilliseconds();
    const bool another = next < count && !pending.full() && nextStart < deadline;
    const int64_t until = another ? nextStart : deadline;
    size_t index = 0;
    const int rc = WaitForAttempt(pending, static_cast<long>(until > now ? until - now : 0), &index);
    // A wait that failed gives the connect up as one that timed out would,
    // with the wait's error; neither is recorded.
    if (rc < 0) return kInvalidSocket;
    if (rc == 0) {
      if (another) continue;
      env->SetSocketLastError(SOCK_ETIMEDOUT);
      return kInvalidSocket;
    }
    // Writability only says the connect has finished: ask whether it worked.
    const socket_t done = pending.Take(index);
    const int error = env->PendingError(done);
    if (error == 0) return done;
    env->SetSocketLastError(error);
    Abandon(done);
    failure = {kConnectContext, error};
    nextStart = now;
  }
}

}  // namespace

int TCP_StartWinSockets() {
  Env* env = CurrentEnv();
  uint16_t version = 0;
  int rc = env->SocketStartup(kRequiredVersion, &version);
  if (rc != 0) {
    RecordError("TCP_StartWinSockets - WSAStartup", rc);
    return 0;
  }
  if (version != kRequiredVersion) {
    env->SocketCleanup();
    RecordError("TCP_StartWinSockets - WSAStartup", SOCK_VERNOTSUPPORTED);
    return 0;
  }
  return 1;
}

int TCP_StopWinSockets() {
  Env* env = CurrentEnv();
  if (env->SocketIsBlocking()) env->SocketCancelBlockingCall();
  if (env->SocketCleanup() != 0) {
    RecordError("TCP_StopWinSockets - WSACleanup", LastError());
    return 0;
  }
  return 1;
}

bool TCP_WaitWritable(socket_t s, long seconds) { return WaitFor(s, true, seconds * 1000); }

bool TCP_WaitReadable(socket_t s, long seconds) { return WaitFor(s, false, seconds * 1000); }

socket_t TCP_InitConnection(const char* host, const char* service, int32_t port) {
  Env* env = CurrentEnv();
  uint16_t servicePort = 0;
  if (service == nullptr || !env->LookupService(service, "tcp", &servicePort)) {
    RecordError("TCP_InitConnection - getservbyname", LastError());
    return kInvalidSocket;
  }
  // An explicit port is already in network byte order: only its low 16 bits
  // go into the address.
  const uint16_t portNet = port == -1 ? servicePort : static_cast<uint16_t>(port & 0xffff);

  uint32_t dotted = 0;
  if (host != nullptr && env->ParseDottedAddress(host, &dotted)) {
    return ConnectToAny(&dotted, 1, portNet);
  }
  HostEntry entry;
  if (host == nullptr || !env->LookupHost(host, &entry)) {
    if (host == nullptr) env->SetSocketLastError(SOCK_EFAULT);
    RecordError("TCP_InitConnection - gethostbyname", LastError());
    return kInvalidSocket;
  }
  return ConnectToAny(entry.addresses.data(), entry.addresses.size(), portNet);
}

long TCP_SendBuffer(socket_t s, const char* data, size_t length, int64_t deadline) {
  Env* env = CurrentEnv();
  if (length == 0) return SendFailed();
  if (data == nullptr) {
    env->SetSocketLastError(SOCK_EFAULT);
    return SendFailed();
  }
  // The socket is non-blocking, so a send never waits: it takes what the
  // socket's buffer has room for, and says "would block" (10035) when that
  // is nothing. Each send therefore hands the socket all that is left rather
  // than a chunk of kSendChunk bytes, and the first is tried before any
  // wait; a wait comes before every later send, and after "would block". A
  // 100 MB attachment would otherwise take some 270,000 waits and sends, and
  // every command one wait more. The bytes, their order, the bound on every
  // wait, the deadline (which fails a send as it fails a wait) and the
  // result are those of the chunked send with a wait before each chunk.
  long milliseconds = 0;
  if (!TimeForAWait(deadline, &milliseconds)) return SendFailed();
  size_t offset = 0;
  bool wait = false;
  while (offset < length) {
    if (wait && !WaitWithin(s, true, deadline)) return SendFailed();
    wait = true;
    const long sent = env->Send(s, data + offset, length - offset);
    if (sent < 0) {
      if (LastError() == SOCK_EWOULDBLOCK) continue;  // wait and send the same bytes again
      return SendFailed();
    }
    offset += static_cast<size_t>(sent);
  }
  // The byte count of the last chunk of kSendChunk bytes (1 to kSendChunk).
  return static_cast<long>(length - (length - 1) / kSendChunk * kSendChunk);
}

long TCP_SendString(socket_t s, const char* text, int64_t deadline) {
  return TCP_SendBuffer(s, text, text == nullptr ? 0 : std::strlen(text), deadline);
}

long TCP_SendFormatted(socket_t s, const char* pattern, const char* text, int64_t deadline) {
  if (pattern == nullptr) pattern = "";
  if (text == nullptr) text = "";
  const size_t patternLength = std::strlen(pattern);
  const size_t textLength = std::strlen(text);
  char* scratch = static_cast<char*>(std::malloc(patternLength + textLength + 3));
  if (scratch == nullptr) return 0;
  const size_t used = FillPattern(std::string_view(pattern, patternLength),
                                  std::string_view(text, textLength), scratch);
  scratch[used] = '\0';
  long result = TCP_SendBuffer(s, scratch, used, deadline);
  std::free(scratch);
  return result;
}

int TCP_GetLine(socket_t s, char* buffer, size_t capacity, int64_t deadline) {
  if (buffer == nullptr || capacity == 0) return 0;
  Env* env = CurrentEnv();
  buffer[0] = '\0';
  size_t used = 0;
  char window[kLookAheadWindow];
  for (;;) {
    if (!WaitWithin(s, false, deadline)) return LineFailed();
    long seen = env->Receive(s, window, sizeof window, true);
    if (seen < 0) return LineFailed();
    if (seen == 0) return 0;  // the peer closed; what was read stays in the buffer

    const char* lineFeed = static_cast<const char*>(std::memchr(window, '\n', static_cast<size_t>(seen)));
    const size_t before =
        lineFeed != nullptr ? static_cast<size_t>(lineFeed - window) : static_cast<size_t>(seen);
    // The bytes looked at are queued already, so consuming them cannot wait:
    // the part of the line and its line feed are taken in one receive. A
    // part that will not fit is taken without its line feed, which stays
    // unread, as when the two are consumed one after the other.
    size_t kept = 0;
    for (size_t i = 0; i < before; ++i) kept += window[i] != '\r';
    const bool fits = used + kept + 1 <= capacity;
    const size_t take = lineFeed != nullptr && fits ? before + 1 : before;
    const long got = env->Receive(s, window, take, false);
    if (got < 0) return LineFailed();
    // Fewer bytes than looked at: the rest comes next round.
    const bool complete = lineFeed != nullptr && fits && static_cast<size_t>(got) == take;
    const size_t part = complete ? take - 1 : static_cast<size_t>(got);
    kept = 0;
    for (size_t i = 0; i < part; ++i) {
      if (window[i] != '\r') window[kept++] = window[i];
    }
    if (used + kept + 1 > capacity) return 0;
    std::memcpy(buffer + used, window, kept);
    used += kept;
    buffer[used] = '\0';
    if (complete) return 1;
  }
}

int TCP_GetMachineName(char* buffer, uint32_t* size) {
  if (buffer == nullptr || size == nullptr) return 0;
  Env* env = CurrentEnv();
  char name[kHostNameBuffer];
  if (env->GetLocalHostName(name, sizeof name) != 0) {
    RecordError("TCP_GetMachineName - gethostname", LastError());
    return 0;
  }
  HostEntry entry;
  if (!env->LookupHost(name, &entry)) {
    RecordError("TCP_GetMachineName - gethostbyname", LastError());
    return 0;
  }
  const size_t length = entry.officialName.size();
  if (length + 1 > *size) return 0;
  std::memcpy(buffer, entry.officialName.c_str(), length + 1);
  *size = static_cast<uint32_t>(length + 1);
  return 1;
}

int TCP_GetDomainName(char* buffer, uint32_t* size) {
  if (buffer == nullptr || size == nullptr) return 0;
  char name[kHostNameBuffer];
  uint32_t nameSize = sizeof name;
  if (!TCP_GetMachineName(name, &nameSize)) return 0;
  const char* end = name + nameSize - 1;
  const char* dot = FindSingleByte(name, end, '.');
  if (dot == end) {
    *size = 0;
    return 0;
  }
  const size_t length = static_cast<size_t>(end - (dot + 1));
  if (length + 1 > *size) return 0;
  std::memcpy(buffer, dot + 1, length + 1);
  *size = static_cast<uint32_t>(length + 1);
  return 1;
}

}  // namespace alertmail
