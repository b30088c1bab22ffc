// Listening on 127.0.0.1 at a free port and serving every connection on a
// thread of its own: the common part of the capture sink and the relay.
#ifndef ALERTMAIL_TOOLS_MAILKIT_LOOPBACK_SERVER_H
#define ALERTMAIL_TOOLS_MAILKIT_LOOPBACK_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "mailkit/sys.h"

namespace mailkit {

class LoopbackServer {
 public:
  // Runs for one connection, with its number (0, 1, ...). The server closes
  // the socket after it returns.
  using Serve = std::function<void(Socket client, size_t number)>;
  // Answers a connection beyond the limit before it is closed; may be null.
  using Refuse = std::function<void(Socket client)>;

  LoopbackServer() = default;
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool Start(Serve serve, size_t maxConnections, Refuse refuse, std::string* error);
  uint16_t port() const { return port_; }  // host byte order
  // Set once Stop() begins; connection handlers poll it to end early.
  const std::atomic<bool>& stopping() const { return stopping_; }
  // Stops accepting and waits until every connection's handler has returned.
  void Stop();

 private:
  void AcceptLoop();

  Serve serve_;
  Refuse refuse_;
  size_t maxConnections_ = 0;
  Socket listener_ = kNoSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable ended_;
  size_t active_ = 0;   // handlers running on detached threads
  size_t accepted_ = 0;
};

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_LOOPBACK_SERVER_H
