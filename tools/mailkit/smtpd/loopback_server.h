// Listening on 127.0.0.1 at a free port and serving every connection on a
// thread of its own: the common part of the capture sink and the relay.
//
// Optionally only this process's own connections are served: a host program
// that loads the mail library into its process knows that every legitimate
// client is a socket of its own, and drops any other connection before
// reading a byte of it or sending one.
#ifndef ALERTMAIL_TOOLS_MAILKIT_LOOPBACK_SERVER_H
#define ALERTMAIL_TOOLS_MAILKIT_LOOPBACK_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "mailkit/io/io.h"

namespace mailkit {

class LoopbackServer;

// One accepted connection, as its handler sees it.
class LoopbackConnection {
 public:
  Stream& client() { return *client_; }
  size_t number() const { return number_; }  // 0, 1, ... in the order accepted
  // Whether the server is stopping; the client's socket is shut down then.
  bool stopping() const;
  // Also shuts `other` (a socket the handler opened, e.g. onward to a mail
  // server) down when the server stops, at once when it is stopping already.
  // kNoSocket forgets it again; call that before closing the socket.
  void ShutDownOnStop(Socket other);

 private:
  friend class LoopbackServer;
  LoopbackConnection(LoopbackServer* server, Stream* client, size_t number)
      : server_(server), client_(client), number_(number) {}
  LoopbackServer* server_;
  Stream* client_;
  size_t number_;
  Socket other_ = kNoSocket;
};

struct LoopbackServerOptions {
  // Why a connection is turned away after it was accepted.
  enum class Refusal { kBusy, kExhausted };

  size_t maxConnections = 8;        // at once; more are refused (kBusy)
  size_t maxConnectionsInAll = 0;   // in the server's life, 0 for no limit; more: kExhausted
  bool onlyThisProcess = false;     // drop connections from other processes unread
  // Serve each connection on the accepting thread, one after the other (the
  // next waits in the listen queue): no thread is started per connection.
  // For a server whose one client connects once at a time.
  bool serveOnAcceptor = false;
  // Serves one connection on its own thread; the server closes the client's
  // stream after it returns. Required.
  std::function<void(LoopbackConnection&)> serve;
  // Answers a connection beyond a limit before it is closed, on the accepting
  // thread (send with a short deadline); may be null.
  std::function<void(Stream& client, Refusal why)> refuse;
  // Told that a connection from another process was dropped; may be null.
  std::function<void()> strangerDropped;
};

class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool Start(const LoopbackServerOptions& options, std::string* error);
  uint16_t port() const { return listener_.port(); }  // host byte order
  // Stops accepting, shuts every open connection's sockets down (so that each
  // handler's waits end at once) and joins every thread. Returns as soon as
  // the handlers have returned: at once for handlers that wait only on their
  // sockets, as every wait of the kit's streams does; a handler still
  // connecting onward ends at that connect's deadline.
  void Stop();

 private:
  friend class LoopbackConnection;
  struct Slot {
    std::thread thread;
    LoopbackConnection* connection = nullptr;  // null once its handler returned
    Socket client = kNoSocket;
    bool done = false;
  };

  void AcceptLoop();
  void Admit(Socket client);
  void ReapFinished();  // joins handlers that have returned; mutex_ held

  LoopbackServerOptions options_;
  LoopbackListener listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::list<Slot> slots_;
  size_t active_ = 0;
  size_t accepted_ = 0;
};

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_LOOPBACK_SERVER_H
