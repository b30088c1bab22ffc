// The platform layer: the only code of the module that touches the operating
// system. Everything above it (common/, transport/, smtp/, alert_text/,
// extension/) reaches the OS through the Env interface below, so that one
// implementation per platform (posix/, windows/) is picked by the build and
// tests can replace the identity inputs (host name and its resolution, account
// name, clock, zone) with an EnvWrapper without touching the code under test.
//
// The socket part speaks the semantics of the WinSock 1.1 socket library: a
// start/stop pair with version negotiation and a nesting count, a per-thread
// last error holding the library's numeric codes (SOCK_E* below), readiness
// waits on one socket, look-ahead receive and close. On POSIX it is an
// emulation over BSD sockets; on Windows it is the real library.
//
// Thread safety: every function may be called from several threads at once.
// Host and service lookups use no static result storage.
#ifndef ALERTMAIL_PLATFORM_ENV_H
#define ALERTMAIL_PLATFORM_ENV_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace alertmail {

// A socket handle of the platform. kInvalidSocket means "no socket".
using socket_t = intptr_t;
inline constexpr socket_t kInvalidSocket = -1;

// An open file of the platform. kInvalidFile means "no file".
using file_t = intptr_t;
inline constexpr file_t kInvalidFile = -1;

// The most sockets one Env::WaitForConnects takes.
inline constexpr size_t kMaxConnectWaitSockets = 64;

// The socket library's error codes, by their numbers.
enum SocketError : int {
  SOCK_EINTR = 10004,
  SOCK_EBADF = 10009,
  SOCK_EACCES = 10013,
  SOCK_EFAULT = 10014,
  SOCK_EINVAL = 10022,
  SOCK_EMFILE = 10024,
  SOCK_EWOULDBLOCK = 10035,
  SOCK_EINPROGRESS = 10036,
  SOCK_EALREADY = 10037,
  SOCK_ENOTSOCK = 10038,
  SOCK_EMSGSIZE = 10040,
  SOCK_EPROTONOSUPPORT = 10043,
  SOCK_EOPNOTSUPP = 10045,
  SOCK_EAFNOSUPPORT = 10047,
  SOCK_EADDRINUSE = 10048,
  SOCK_EADDRNOTAVAIL = 10049,
  SOCK_ENETDOWN = 10050,
  SOCK_ENETUNREACH = 10051,
  SOCK_ENETRESET = 10052,
  SOCK_ECONNABORTED = 10053,
  SOCK_ECONNRESET = 10054,
  SOCK_ENOBUFS = 10055,
  SOCK_EISCONN = 10056,
  SOCK_ENOTCONN = 10057,
  SOCK_ESHUTDOWN = 10058,
  SOCK_ETIMEDOUT = 10060,
  SOCK_ECONNREFUSED = 10061,
  SOCK_ENAMETOOLONG = 10063,
  SOCK_EHOSTDOWN = 10064,
  SOCK_EHOSTUNREACH = 10065,
  SOCK_SYSNOTREADY = 10091,
  SOCK_VERNOTSUPPORTED = 10092,
  SOCK_NOTINITIALISED = 10093,
  SOCK_HOST_NOT_FOUND = 11001,
  SOCK_TRY_AGAIN = 11002,
  SOCK_NO_RECOVERY = 11003,
  SOCK_NO_DATA = 11004,
};

// A socket library version: low byte major, high byte minor (1.1 = 0x0101).
inline constexpr uint16_t MakeSocketVersion(uint8_t major, uint8_t minor) {
  return static_cast<uint16_t>(major | (minor << 8));
}

// The result of a host lookup: the official name and the IPv4 addresses in
// network byte order, in the order the resolver listed them.
struct HostEntry {
  std::string officialName;
  std::vector<uint32_t> addresses;
};

class Env {
 public:
  virtual ~Env() = default;

  // The platform's own implementation. Never null; lives for the process.
  static Env* Default();

  // ---- socket library ----------------------------------------------------

  // Starts the library for `requested`. Returns 0 and the negotiated version
  // in *version, or a SOCK_* error code (nothing to stop then). Starts nest:
  // each successful start needs one SocketCleanup.
  virtual int SocketStartup(uint16_t requested, uint16_t* version) = 0;
  // Stops one start. Returns 0, or -1 with the last error set
  // (SOCK_NOTINITIALISED when there is no start left).
  virtual int SocketCleanup() = 0;
  // Whether a blocking call is in progress on this thread, and cancelling it.
  // Platforms without blocking hooks have none.
  virtual bool SocketIsBlocking() = 0;
  virtual int SocketCancelBlockingCall() = 0;

  // The calling thread's last socket error.
  virtual int SocketLastError() = 0;
  virtual void SetSocketLastError(int code) = 0;

  // Looks up a service name for a protocol ("tcp"). true and the port in
  // network byte order, or false with the last error set. The system's
  // service table is consulted as it is at the time of the call (POSIX reads
  // it once and again whenever the file has changed).
  virtual bool LookupService(const char* name, const char* protocol, uint16_t* portNet) = 0;
  // Parses a dotted IPv4 address. true and the address in network byte order.
  virtual bool ParseDottedAddress(const char* text, uint32_t* addressNet) = 0;
  // Resolves a host name. true and the entry, or false with the last error set.
  virtual bool LookupHost(const char* name, HostEntry* out) = 0;
  // Writes the local host name with its terminator. 0, or -1 with the last
  // error set (also when it does not fit into `size` bytes).
  virtual int GetLocalHostName(char* buffer, size_t size) = 0;
  // Writes an IPv4 address (network byte order) in dotted-decimal form.
  virtual std::string FormatDottedAddress(uint32_t addressNet) = 0;

  // An IPv4 stream socket, or kInvalidSocket with the last error set. Small
  // writes go out at once (Nagle's algorithm is off): the SMTP dialog waits
  // for a reply after each of its writes, and a write held back for the
  // peer's delayed acknowledgement would cost about 40 ms each time.
  virtual socket_t OpenStreamSocket() = 0;
  // Switches a socket to non-blocking mode. 0, or -1 with the last error set.
  virtual int SetNonBlocking(socket_t s) = 0;
  // Starts connecting to an IPv4 address and port (both network byte order).
  // 0 when connected at once, -1 with the last error set otherwise
  // (SOCK_EWOULDBLOCK while a non-blocking connect is pending).
  virtual int Connect(socket_t s, uint32_t addressNet, uint16_t portNet) = 0;
  // Waits up to `milliseconds` for the socket to become readable or writable
  // (a completed or failed connect makes it writable). 1 ready, 0 not ready
  // in time, -1 failed; the last error is set on -1 only.
  virtual int Wait(socket_t s, bool forWrite, long milliseconds) = 0;
  // The error a socket has pending (a connect that completed with a failure):
  // 0 when none, otherwise a SOCK_* code.
  virtual int PendingError(socket_t s) = 0;
  // Sends up to `length` bytes; the count sent, or -1 with the last error set.
  // Never raises a signal when the peer has closed its end. `length` may be
  // far more than the socket takes at once (the transport hands over all it
  // has left to send); a socket library whose count is an int is given at
  // most INT_MAX.
  virtual long Send(socket_t s, const char* data, size_t length) = 0;
  // Receives up to `length` bytes, leaving them queued when `peek` is set.
  // The count, 0 when the peer has closed, or -1 with the last error set.
  virtual long Receive(socket_t s, char* buffer, size_t length, bool peek) = 0;
  // Closes a socket. 0, or -1 with the last error set.
  virtual int CloseSocket(socket_t s) = 0;

  // ---- identity, clock, zone ----------------------------------------------

  // The current user's account name. false when it cannot be read or does
  // not fit into `size` bytes with its terminator.
  virtual bool GetAccountName(char* buffer, size_t size) = 0;
  // Calendar time in seconds (the standard library's time()).
  virtual std::time_t Now() = 0;
  // A steady clock in milliseconds, for deadlines.
  virtual int64_t MonotonicMilliseconds() = 0;
  // Converts a moment to local time and gives the UTC offset in force then,
  // in minutes east of UTC. false when the platform cannot convert it.
  virtual bool LocalTime(std::time_t moment, std::tm* local, int* utcOffsetMinutes) = 0;

  // ---- what a mail's headers need: the process, random bits, charset ----------

  // The calling process's id.
  virtual uint64_t ProcessId() = 0;
  // Fills `buffer` with `size` bytes of the system's random generator (never
  // a pseudo-random sequence such as the host's rand()). false, the buffer's
  // content then unspecified, when the generator cannot give them without
  // waiting (a system whose entropy pool is not ready yet).
  virtual bool RandomBytes(void* buffer, size_t size) = 0;
  // The IANA name, in lower case, of the character set the code page of the
  // host's texts is (the LC_CTYPE code set on POSIX, the ANSI code page on
  // Windows): "utf-8", "gbk", "iso-8859-1", "windows-1252"; "us-ascii" under
  // the C locale. Empty when the code page has no name the module knows.
  virtual std::string TextCharsetName() = 0;

  // ---- code page ------------------------------------------------------------

  // The byte length (1 or more) of the character that starts at `text`, of
  // which `available` bytes (at least 1) may be read. Bytes that do not form a
  // character of the code page count as one byte each.
  virtual size_t CharLength(const char* text, size_t available) = 0;
  // Lower-cases the single-byte characters of a text in place in the code
  // page; multibyte characters are left unchanged. The length stays.
  virtual void LowerCaseInPlace(char* text, size_t length) = 0;

  // ---- connects to several addresses, files ---------------------------------

  // Waits up to `milliseconds` for one of `count` sockets (1 to
  // kMaxConnectWaitSockets), each with a connect pending, to finish its
  // connect, whether it connected or failed (PendingError tells which).
  // 1 and the index of such a socket in *index, 0 when none finished in time,
  // -1 failed; the last error is set on -1 only.
  virtual int WaitForConnects(const socket_t* sockets, size_t count, long milliseconds,
                              size_t* index) = 0;

  // Opens an existing file for reading when it is a regular file, and gives
  // its size in *size. Opening never waits for another party, whatever the
  // path names by then (a FIFO without a writer, a device), and what is
  // opened is checked on the open file itself, so a path switched to
  // something else after a look at it is refused too. The file is not handed
  // down to programs the host starts. kInvalidFile when the path is null,
  // missing or unreadable, or names a folder, device, pipe or anything else
  // that is no regular file (nothing stays open then).
  virtual file_t OpenRegularFile(const char* path, uint64_t* size) = 0;
  // Reads up to `length` bytes from the file's current position (a platform
  // may read fewer at a time). The count, 0 at the end of the file, or -1.
  virtual long ReadFromFile(file_t file, char* buffer, size_t length) = 0;
  // Closes a file that OpenRegularFile opened.
  virtual void CloseFile(file_t file) = 0;
};

// The Env the module uses: Env::Default() unless a test replaced it.
Env* CurrentEnv();
// Replaces the Env the module uses and returns the one it replaces. For tests;
// not to be called while the module is in use on other threads. Null restores
// the default.
Env* SetEnvForTesting(Env* env);

// An Env that forwards every call to another one, so that a test overrides
// only what it needs.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  int SocketStartup(uint16_t requested, uint16_t* version) override {
    return target_->SocketStartup(requested, version);
  }
  int SocketCleanup() override { return target_->SocketCleanup(); }
  bool SocketIsBlocking() override { return target_->SocketIsBlocking(); }
  int SocketCancelBlockingCall() override { return target_->SocketCancelBlockingCall(); }
  int SocketLastError() override { return target_->SocketLastError(); }
  void SetSocketLastError(int code) override { target_->SetSocketLastError(code); }
  bool LookupService(const char* name, const char* protocol, uint16_t* portNet) override {
    return target_->LookupService(name, protocol, portNet);
  }
  bool ParseDottedAddress(const char* text, uint32_t* addressNet) override {
    return target_->ParseDottedAddress(text, addressNet);
  }
  bool LookupHost(const char* name, HostEntry* out) override {
    return target_->LookupHost(name, out);
  }
  int GetLocalHostName(char* buffer, size_t size) override {
    return target_->GetLocalHostName(buffer, size);
  }
  std::string FormatDottedAddress(uint32_t addressNet) override {
    return target_->FormatDottedAddress(addressNet);
  }
  socket_t OpenStreamSocket() override { return target_->OpenStreamSocket(); }
  int SetNonBlocking(socket_t s) override { return target_->SetNonBlocking(s); }
  int Connect(socket_t s, uint32_t addressNet, uint16_t portNet) override {
    return target_->Connect(s, addressNet, portNet);
  }
  int Wait(socket_t s, bool forWrite, long milliseconds) override {
    return target_->Wait(s, forWrite, milliseconds);
  }
  int PendingError(socket_t s) override { return target_->PendingError(s); }
  long Send(socket_t s, const char* data, size_t length) override {
    return target_->Send(s, data, length);
  }
  long Receive(socket_t s, char* buffer, size_t length, bool peek) override {
    return target_->Receive(s, buffer, length, peek);
  }
  int CloseSocket(socket_t s) override { return target_->CloseSocket(s); }
  bool GetAccountName(char* buffer, size_t size) override {
    return target_->GetAccountName(buffer, size);
  }
  std::time_t Now() override { return target_->Now(); }
  int64_t MonotonicMilliseconds() override { return target_->MonotonicMilliseconds(); }
  bool LocalTime(std::time_t moment, std::tm* local, int* utcOffsetMinutes) override {
    return target_->LocalTime(moment, local, utcOffsetMinutes);
  }

  uint64_t ProcessId() override { return target_->ProcessId(); }
  bool RandomBytes(void* buffer, size_t size) override { return target_->RandomBytes(buffer, size); }
  std::string TextCharsetName() override { return target_->TextCharsetName(); }

  size_t CharLength(const char* text, size_t available) override {
    return target_->CharLength(text, available);
  }
  void LowerCaseInPlace(char* text, size_t length) override {
    target_->LowerCaseInPlace(text, length);
  }

  int WaitForConnects(const socket_t* sockets, size_t count, long milliseconds,
                      size_t* index) override {
    return target_->WaitForConnects(sockets, count, milliseconds, index);
  }
  file_t OpenRegularFile(const char* path, uint64_t* size) override {
    return target_->OpenRegularFile(path, size);
  }
  long ReadFromFile(file_t file, char* buffer, size_t length) override {
    return target_->ReadFromFile(file, buffer, length);
  }
  void CloseFile(file_t file) override { target_->CloseFile(file); }

 private:
  Env* target_;
};

}  // namespace alertmail

#endif  // ALERTMAIL_PLATFORM_ENV_H
