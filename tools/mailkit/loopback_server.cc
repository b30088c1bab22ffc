#include "mailkit/loopback_server.h"

namespace mailkit {

namespace {
constexpr int kAcceptSliceMs = 100;  // how often the accept loop looks at the stop flag
}

LoopbackServer::~LoopbackServer() { Stop(); }

bool LoopbackServer::Start(Serve serve, size_t maxConnections, Refuse refuse, std::string* error) {
  serve_ = std::move(serve);
  refuse_ = std::move(refuse);
  maxConnections_ = maxConnections;
  listener_ = ListenLoopback(&port_, error);
  if (listener_ == kNoSocket) return false;
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void LoopbackServer::Stop() {
  if (!acceptor_.joinable()) return;
  stopping_ = true;
  // A connection of our own ends the accept loop's wait at once; without it
  // the loop would see the flag only when its slice runs out, and every run
  // of the program would end up to a slice later.
  std::string ignored;
  const Socket wake = Connect("127.0.0.1", port_, kAcceptSliceMs, &ignored);
  acceptor_.join();
  CloseSocket(wake);
  CloseSocket(listener_);
  listener_ = kNoSocket;
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [this] { return active_ == 0; });
}

void LoopbackServer::AcceptLoop() {
  while (!stopping_) {
    Socket client = Accept(listener_, kAcceptSliceMs);
    if (client == kNoSocket) continue;
    if (stopping_) {  // the wake-up of Stop(), or a client that came too late
      CloseSocket(client);
      break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_ >= maxConnections_) {
      if (refuse_) refuse_(client);
      CloseSocket(client);
      continue;
    }
    ++active_;
    size_t number = accepted_++;
    std::thread([this, client, number] {
      serve_(client, number);
      CloseSocket(client);
      std::lock_guard<std::mutex> ended(mutex_);
      --active_;
      ended_.notify_all();
    }).detach();
  }
}

}  // namespace mailkit
