#include "mailkit/smtpd/loopback_server.h"

#include <chrono>

namespace mailkit {

namespace {
constexpr int kAcceptSliceMs = 1000;
// After a failed accept (no descriptors left, say), the pause before the next.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
}  // namespace

bool LoopbackConnection::stopping() const {
  std::lock_guard<std::mutex> lock(server_->mutex_);
  return server_->stopping_;
}

void LoopbackConnection::ShutDownOnStop(Socket other) {
  std::lock_guard<std::mutex> lock(server_->mutex_);
  other_ = other;
  if (server_->stopping_) ShutdownSocket(other);
}

LoopbackServer::~LoopbackServer() { Stop(); }

bool LoopbackServer::Start(const LoopbackServerOptions& options, std::string* error) {
  options_ = options;
  if (!listener_.Open(error)) return false;
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void LoopbackServer::Stop() {
  if (!acceptor_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Every wait of a handler is a poll on its sockets: shut down, they end.
    for (Slot& slot : slots_) {
      if (slot.done) continue;
      ShutdownSocket(slot.client);
      if (slot.connection != nullptr) ShutdownSocket(slot.connection->other_);
    }
  }
  listener_.Wake();
  acceptor_.join();
  listener_.Close();
  // Only the acceptor adds or removes slots, and it has ended.
  for (Slot& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
  slots_.clear();
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    const Deadline slice = DeadlineIn(kAcceptSliceMs);
    const Socket client = listener_.Accept(slice);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        if (client != kNoSocket) PlainStream closing(client);
        return;
      }
    }
    if (client != kNoSocket) {
      Admit(client);
    } else if (MillisecondsLeft(slice) > 0) {
      std::this_thread::sleep_for(kAcceptRetryPause);
    }
  }
}

void LoopbackServer::Admit(Socket client) {
  // Before a byte is read or sent: a connection of another process goes
  // unanswered.
  if (options_.onlyThisProcess && !ConnectedFromThisProcess(client)) {
    PlainStream closing(client);
    if (options_.strangerDropped) options_.strangerDropped();
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  ReapFinished();
  // A server that has served all it ever will says so, whether or not its
  // last connections are still at work: that answer does not change later.
  const bool exhausted = options_.maxConnectionsInAll > 0 && accepted_ >= options_.maxConnectionsInAll;
  if (exhausted || active_ >= options_.maxConnections) {
    const auto why = exhausted ? LoopbackServerOptions::Refusal::kExhausted : LoopbackServerOptions::Refusal::kBusy;
    lock.unlock();
    PlainStream refused(client);
    if (options_.refuse) options_.refuse(refused, why);
    return;
  }
  slots_.emplace_back();
  Slot* slot = &slots_.back();
  slot->client = client;
  ++active_;
  const size_t number = accepted_++;
  const auto serve = [this, slot, client, number] {
    PlainStream stream(client);
    LoopbackConnection connection(this, &stream, number);
    {
      std::lock_guard<std::mutex> started(mutex_);
      slot->connection = &connection;
    }
    options_.serve(connection);
    std::lock_guard<std::mutex> ended(mutex_);
    // Forgotten before the stream closes the socket, so that Stop never shuts
    // down a descriptor number that was given out again.
    slot->connection = nullptr;
    slot->client = kNoSocket;
    slot->done = true;
    --active_;
  };
  if (options_.serveOnAcceptor) {
    lock.unlock();
    serve();
  } else {
    slot->thread = std::thread(serve);
  }
}

void LoopbackServer::ReapFinished() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace mailkit
