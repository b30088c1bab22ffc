/*
 * Runs one accept thread that hands each admitted connection to a detached thread and counts those
 * handlers in active_ under mutex_. Stop joins the acceptor first, because only that thread raises
 * the count; from then on it can only fall, and the wait for zero is final.
 */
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
  acceptor_.join();
  CloseSocket(listener_);
  listener_ = kNoSocket;
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [this] { return active_ == 0; });
}

void LoopbackServer::AcceptLoop() {
  while (!stopping_) {
    Socket client = Accept(listener_, kAcceptSliceMs);
    if (client == kNoSocket) continue;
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
      // Notified while the mutex is still held, so that Stop cannot return, and the server be
      // destroyed, before this thread has finished with ended_.
      ended_.notify_all();
    }).detach();
  }
}

}  // namespace mailkit
