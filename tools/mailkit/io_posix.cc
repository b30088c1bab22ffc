// POSIX implementation of the tools' streams.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "mailkit/io.h"

namespace mailkit {

std::string ErrorText(int error) {
  // The same words that Receive and SendAll set when a wait runs out, so a connect that times out
  // reads alike.
  if (error == ETIMEDOUT) return "timed out";
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

namespace {

// Receive and SendAll rely on EAGAIN to get to WaitSocket, where the deadline is kept; on a
// blocking socket, recv or send itself could wait past it.
void MakeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// poll() until something is ready or the deadline has passed; EINTR goes on
// with what is left of the time.
int PollBefore(pollfd* fds, nfds_t count, Deadline deadline) {
  for (;;) {
    // The time left is worked out anew each round, so interruptions cannot stretch the wait. Once
    // the deadline has passed it is 0, and poll still looks once without waiting.
    const int ready = poll(fds, count, MillisecondsLeft(deadline));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

}  // namespace

Deadline DeadlineIn(int64_t milliseconds) { return Clock::now() + std::chrono::milliseconds(milliseconds); }

int MillisecondsLeft(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // poll takes a negative time-out as "wait forever", so a past deadline has to become 0. The cast
  // cuts fractions off: 0.6 ms left also counts as none.
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

PlainStream::PlainStream(Socket s) : socket_(s) {
  if (socket_ != kNoSocket) MakeNonBlocking(static_cast<int>(socket_));
}

PlainStream::~PlainStream() {
  if (socket_ != kNoSocket) close(static_cast<int>(socket_));
}

// Hands the descriptor to the caller, who must close it; the destructor then finds kNoSocket and
// leaves it alone. It stays non-blocking.
Socket PlainStream::Release() {
  const Socket s = socket_;
  socket_ = kNoSocket;
  return s;
}

// Tries recv before waiting, so bytes that have already arrived are delivered even after the
// deadline. `capacity` must be above 0: a recv of no bytes returns 0, which reads here as the
// peer's close.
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
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = ErrorText(errno);
      return IoStatus::kFailed;
    }
    const int ready = WaitSocket(socket_, false, deadline);
    if (ready == 0) {
      error_ = "timed out";
      return IoStatus::kTimedOut;
    }
    if (ready < 0) {
      error_ = ErrorText(errno);
      return IoStatus::kFailed;
    }
  }
}

// After kTimedOut or kFailed a part of the data may already be sent, and the caller is not told
// how much, so sending the same data again could repeat bytes.
IoStatus PlainStream::SendAll(const char* data, size_t length, Deadline deadline) {
  while (length > 0) {
    // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE and by default end
    // the process; with it, send fails with EPIPE.
    const ssize_t sent = send(static_cast<int>(socket_), data, length, MSG_NOSIGNAL);
    if (sent >= 0) {
      data += sent;
      length -= static_cast<size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = ErrorText(errno);
      return IoStatus::kFailed;
    }
    // A peer that does not read fills the socket's buffer: wait for room,
    // but only until the deadline.
    const int ready = WaitSocket(socket_, true, deadline);
    if (ready == 0) {
      error_ = "timed out";
      return IoStatus::kTimedOut;
    }
    if (ready < 0) {
      error_ = ErrorText(errno);
      return IoStatus::kFailed;
    }
  }
  return IoStatus::kOk;
}

void PlainStream::ShutdownSending() {
  if (socket_ != kNoSocket) shutdown(static_cast<int>(socket_), SHUT_WR);
}

// Gives 1 for ready, 0 when the deadline passed, -1 with errno set. An error or hang-up counts as
// ready too; the caller's next recv or send then reports it.
int WaitSocket(Socket s, bool forWrite, Deadline deadline) {
  pollfd p = {static_cast<int>(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  const int ready = PollBefore(&p, 1, deadline);
  return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

IoStatus WaitAnyReadable(Stream* const* streams, size_t count, bool* ready, Deadline deadline) {
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    // poll sees only the socket, not bytes a stream has already taken from it, so waiting without
    // this check could stall on data that is at hand.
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
  // Counts the addresses still to be tried, the current one included; the loop's step lowers it,
  // also after `continue`, so it never reaches 0 where it divides.
  size_t addresses = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) ++addresses;
  int failure = ETIMEDOUT;
  Socket result = kNoSocket;
  for (addrinfo* a = found; a != nullptr && result == kNoSocket; a = a->ai_next, --addresses) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      failure = errno;
      continue;
    }
    int status = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (status == EINPROGRESS) {
      // An address that never answers may not take the time of the ones
      // after it: each gets an equal share of what is left.
      const Deadline share = Clock::now() + (deadline - Clock::now()) / static_cast<int>(addresses);
      pollfd p = {fd, POLLOUT, 0};
      const int ready = PollBefore(&p, 1, share);
      socklen_t size = sizeof status;
      if (ready < 0) {
        status = errno;
      } else if (ready == 0) {
        status = ETIMEDOUT;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size) != 0) {
        status = errno;
      }
    }
    if (status == 0) {
      result = fd;
    } else {
      failure = status;
      close(fd);
    }
    if (MillisecondsLeft(deadline) == 0) break;
  }
  freeaddrinfo(found);
  if (result == kNoSocket) *error = ErrorText(failure);
  return result;
}

// `limit` counts the line feed: with 10, nine characters and their feed pass, and one more gives
// kTooLong. Lines already buffered are returned without touching the stream.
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
      // Kept in a member, so that if a time-out comes before the line feed, a later call still
      // reports the rest as kTooLong and not as a line of its own.
      overlong_ = true;
      buffer_.clear();
    }
    char chunk[4096];
    size_t received = 0;
    switch (stream_->Receive(chunk, sizeof chunk, &received, deadline)) {
      case IoStatus::kOk:
        buffer_.append(chunk, received);
        break;
      case IoStatus::kClosed:
        return kClosed;
      case IoStatus::kTimedOut:
        return kTimedOut;
      case IoStatus::kFailed:
        return kFailed;
    }
  }
}

}  // namespace mailkit
