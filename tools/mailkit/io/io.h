// The tools' one I/O layer: byte streams, the loopback listener and the
// waits between them. Every call that can wait takes a deadline, a moment of
// the steady clock, and gives up when it has passed. A Stream is a connected
// socket (PlainStream here; a TLS stream wraps one the same way), so the
// sink, the relay and the upstream client are written once for both. Only
// io_posix.cc includes socket headers; the tools are built for Linux only.
//
// Sockets are non-blocking for their whole life: a wait is always a poll
// bounded by the deadline, never a blocking call. Sending never raises a
// signal when the peer has closed its end.
//
// Threading: a Stream belongs to one thread at a time; the free functions may
// be called from several threads at once.
#ifndef ALERTMAIL_TOOLS_MAILKIT_IO_H
#define ALERTMAIL_TOOLS_MAILKIT_IO_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mailkit {

using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The moment `milliseconds` from now.
Deadline DeadlineIn(int64_t milliseconds);
// What is left before `deadline` in milliseconds, rounded up (so that a wait
// of that long ends at the deadline or after it), 0 once it has passed, and
// never more than INT_MAX (the most a poll takes).
int MillisecondsLeft(Deadline deadline);

enum class IoStatus {
  kOk,        // done
  kClosed,    // the peer ended the stream (nothing more will come)
  kTimedOut,  // the deadline passed first
  kFailed,    // the connection failed; error() says how
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Waits until bytes are there (or the stream ends) and receives up to
  // `capacity` of them: kOk with *received > 0, kClosed, kTimedOut, kFailed.
  virtual IoStatus Receive(char* buffer, size_t capacity, size_t* received, Deadline deadline) = 0;
  // Sends every byte before the deadline. After anything but kOk an unknown
  // part of the data has gone out.
  virtual IoStatus SendAll(const char* data, size_t length, Deadline deadline) = 0;
  IoStatus SendAll(const std::string& data, Deadline deadline) {
    return SendAll(data.data(), data.size(), deadline);
  }
  // Whether bytes are already held inside the stream (a decrypted TLS
  // record), which a readiness wait on socket() would not show.
  virtual bool HasBuffered() const { return false; }
  // The connected socket, for waits on several streams at once.
  virtual Socket socket() const = 0;
  // The peer sees the end of the stream; receiving goes on.
  virtual void ShutdownSending() = 0;
  // The last failure in words ("connection reset by peer", "timed out", ...).
  virtual std::string error() const = 0;
};

// A plain TCP stream. Owns the socket and closes it when it goes.
class PlainStream final : public Stream {
 public:
  // Takes `s` (connected; made non-blocking here).
  explicit PlainStream(Socket s);
  ~PlainStream() override;
  PlainStream(const PlainStream&) = delete;
  PlainStream& operator=(const PlainStream&) = delete;

  IoStatus Receive(char* buffer, size_t capacity, size_t* received, Deadline deadline) override;
  using Stream::SendAll;
  IoStatus SendAll(const char* data, size_t length, Deadline deadline) override;
  Socket socket() const override { return socket_; }
  void ShutdownSending() override;
  std::string error() const override { return error_; }
  // Gives the socket up to the caller (for a TLS stream built over it).
  Socket Release();

 private:
  // After a receive or send failed with errno set: waits until the socket is
  // ready again when it only would have blocked; otherwise, or when the
  // deadline passes, the failure (error_ set).
  IoStatus WaitAfterWouldBlock(bool forWrite, Deadline deadline);

  Socket socket_;
  std::string error_;
};

// Shuts both directions of a connected socket down: every wait on it, in any
// thread, ends at once (reads see the end of the stream, sends fail). The
// socket stays open; its owner still closes it.
void ShutdownSocket(Socket s);

// Waits until a socket can be read (data, end of stream or an error) or
// written. 1 ready, 0 the deadline passed, -1 the wait failed.
int WaitSocket(Socket s, bool forWrite, Deadline deadline);

// Waits until at least one of `count` streams has something to read: bytes
// (held inside it or on its socket), its end, or an error. ready[i] tells
// which. kOk, kTimedOut, or kFailed when the wait itself failed.
IoStatus WaitAnyReadable(Stream* const* streams, size_t count, bool* ready, Deadline deadline);

// Connects to host:port (a name or a dotted IPv4 or IPv6 address; port in host
// byte order) before the deadline, trying the addresses the name resolves to
// in turn; a pending one gets an equal share of the time left, so that one
// that never answers leaves time for the next. The socket is non-blocking,
// with Nagle's algorithm off (TCP_NODELAY).
// kNoSocket and *error ("connection refused", "timed out", "cannot resolve
// the name: ...") on failure.
Socket ConnectBefore(const std::string& host, uint16_t port, Deadline deadline, std::string* error);

// The ports a loopback listener tries, in order: up to `count` distinct
// ports of the dynamic range (49152 to 65535) that lie outside the system's
// ephemeral range (`ephemeral`: the text of ip_local_port_range, "32768
// 60999") and outside its reserved ports (`reserved`: the text of
// ip_local_reserved_ports, "8080,48270-48279"), picked from where `seed`
// says, then 0, which lets the system pick. Only 0 when no such port is left
// or `ephemeral` cannot be read.
//
// Why: the system picks a port from the ephemeral range, and its search
// there grows with the sockets in TIME_WAIT that hold those ports (tens of
// thousands on a busy monitoring host); a port above the range is taken at
// once, whatever that range holds. The dynamic range is the one services
// are not given: a port of it is held for a program's run without taking
// one a service expects.
std::vector<uint16_t> ListenerPortChoices(const std::string& ephemeral, const std::string& reserved, uint64_t seed,
                                          size_t count);

// A TCP listener on 127.0.0.1. Accept may wait in one thread while another
// calls Wake.
//
// Only this listener takes connections to its address and port while it is
// open: it holds the port without SO_REUSEPORT, so no other socket may
// listen there (a port another socket listens on is never bound: the next
// is tried). A client of this process that connects to port() reaches it
// and nothing else.
class LoopbackListener {
 public:
  LoopbackListener() = default;
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Starts listening at the first of ListenerPortChoices (this system's
  // ranges, a random seed, eight tries) that can be bound. false and *error
  // when it cannot.
  bool Open(std::string* error);
  // Starts listening at the first of `ports` that is free (0: one the system
  // picks). A port that only sockets in TIME_WAIT hold (an earlier
  // listener's connections) is free. false and *error when none is, or
  // when listening fails otherwise.
  bool OpenOn(const std::vector<uint16_t>& ports, std::string* error);
  uint16_t port() const { return port_; }  // host byte order
  // Waits for the next connection until the deadline or Wake(): the connected
  // socket (non-blocking, close-on-exec; the caller owns it), or kNoSocket.
  Socket Accept(Deadline deadline);
  // Ends the wait of a pending Accept at once, and of every later one.
  // Thread-safe; call it before the listener goes.
  void Wake();
  // Stops listening (connections still waiting are reset). REQUIRES: no
  // Accept is waiting. Also done when the listener goes.
  void Close();

 private:
  Socket listener_ = kNoSocket;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  uint16_t port_ = 0;
};

// Whether the other end of `accepted`, a connection a LoopbackListener took,
// is a socket of this very process. On Linux the peer's address and port
// lead to the peer socket's inode (asked of the kernel by that exact pair over
// sock_diag, or found in its table /proc/net/tcp), which must be one of this
// process's descriptors (/proc/self/fd). Reads nothing from the connection.
// false when it belongs to another process, or when the kernel cannot tell.
bool ConnectedFromThisProcess(Socket accepted);
// The inode of the socket at the other end of `accepted` (a loopback
// connection), as the kernel tells it one way or the other; 0 when it
// cannot. ConnectedFromThisProcess asks sock_diag first and falls back to
// the table.
enum class InodeSource { kSockDiag, kProcTable };
uint64_t PeerSocketInode(Socket accepted, InodeSource source);

// Whether every address `host` (a name or an address literal) resolves to
// is a loopback address (127.0.0.0/8, ::1): a server on this machine. false
// when it does not resolve.
bool ResolvesToLoopback(const std::string& host);

// The port of the "smtp" service in host byte order (25 when the system's
// service table does not know it).
uint16_t SmtpServicePort();

// The system's text for an errno value ("timed out" for ETIMEDOUT).
std::string SystemErrorText(int error);

// Lines from a stream, CR LF or LF terminated, with a cap on their length.
// Bytes after a line stay for the next call.
class StreamLineReader {
 public:
  enum Result { kLine, kTooLong, kClosed, kTimedOut, kFailed };

  explicit StreamLineReader(Stream* stream) : stream_(stream) {}

  // Reads one line with its line end into *line. A line of more than `limit`
  // bytes (line end included) is consumed up to its line feed and dropped:
  // kTooLong. kClosed when the stream ends before a line feed, kTimedOut when
  // the deadline passes first (a part of a line already received is kept for
  // the next call).
  Result Read(size_t limit, Deadline deadline, std::string* line);
  // As Read, but a line longer than `limit` is not dropped: it comes in
  // pieces of `limit` bytes (kLine with *whole false), its last piece with
  // the line feed (*whole true). The bytes of a line not yet whole stay for
  // the next call, as with Read. REQUIRES: no Read left a line unfinished.
  Result ReadPiece(size_t limit, Deadline deadline, std::string* line, bool* whole);
  // Whether the next ReadPiece with `limit` returns without waiting.
  bool HasPiece(size_t limit) const { return buffer_.size() >= limit || buffer_.find('\n') != std::string::npos; }
  // Takes the bytes received and not yet returned (what came of the last
  // line of a stream that ended without its line end); none of a line that
  // Read is dropping for its length.
  std::string TakeHeld();
  // Bytes received and not yet returned as a line.
  bool HasBuffered() const { return !buffer_.empty() || stream_->HasBuffered(); }
  Stream* stream() const { return stream_; }

 private:
  // Receives what the stream has into buffer_: kLine when bytes came.
  Result Fill(Deadline deadline);

  Stream* stream_;
  std::string buffer_;
  bool overlong_ = false;  // the line being received is already over the limit
};

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_IO_H
