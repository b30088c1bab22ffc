#include "mailkit/smtpd/relay.h"

#include <algorithm>

namespace mailkit {

namespace {

constexpr int kDrainMs = 5000;  // after the client left, how long the server may take to close

// Copies what `from` has to `to`, through the transcript. kClosed when `from`
// has ended; kFailed or kTimedOut when either side failed.
IoStatus Forward(Stream& from, Stream& to, Transcript& transcript, bool fromClient, Deadline deadline) {
  char buffer[16384];
  size_t count = 0;
  const IoStatus received = from.Receive(buffer, sizeof buffer, &count, deadline);
  if (received != IoStatus::kOk) return received;
  if (fromClient) {
    transcript.FromClient(buffer, count);
  } else {
    transcript.FromServer(buffer, count);
  }
  const IoStatus sent = to.SendAll(buffer, count, deadline);
  return sent == IoStatus::kClosed ? IoStatus::kFailed : sent;
}

}  // namespace

ConversationRelay::~ConversationRelay() { Stop(); }

bool ConversationRelay::Start(const RelayOptions& options, std::string* error) {
  options_ = options;
  if (!options_.connectUpstream) {
    const std::string host = options_.serverHost;
    const uint16_t port = options_.serverPort;
    options_.connectUpstream = [host, port](Deadline deadline, std::string* failure) -> std::unique_ptr<Stream> {
      const Socket s = ConnectBefore(host, port, deadline, failure);
      if (s == kNoSocket) return nullptr;
      return std::make_unique<PlainStream>(s);
    };
  }
  LoopbackServerOptions server;
  server.maxConnections = options_.maxConnections;
  server.onlyThisProcess = options_.onlyThisProcess;
  server.serve = [this](LoopbackConnection& connection) { Relay(connection); };
  if (options_.show) server.strangerDropped = [this] { Show("* relay: dropped a connection from another process"); };
  if (!server_.Start(server, error)) return false;
  if (options_.upstream) {
    std::unique_ptr<Opening> opening = StartOpening();
    std::lock_guard<std::mutex> lock(mutex_);
    prepared_ = std::move(opening);
  }
  return true;
}

void ConversationRelay::Stop() {
  server_.Stop();
  QuitPreparedOpening();
}

std::vector<RelayedConversation> ConversationRelay::Conversations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conversations_;
}

void ConversationRelay::Show(const std::string& line) {
  if (!options_.show) return;
  std::lock_guard<std::mutex> lock(mutex_);
  options_.show(line);
}

Transcript::Show ConversationRelay::Shower() {
  if (!options_.show) return nullptr;
  return [this](const std::string& line) { Show(line); };
}

void ConversationRelay::Update(size_t index, const RelayedConversation& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conversations_.size() <= index) conversations_.resize(index + 1);
  conversations_[index] = state;
}

void ConversationRelay::Relay(LoopbackConnection& connection) {
  if (options_.upstream) {
    RelayInLockstep(connection);
    return;
  }
  const size_t index = connection.number();
  const Deadline end = DeadlineIn(options_.sessionTimeoutMs);
  RelayedConversation state;
  Transcript transcript(&state, Shower());
  const std::string server = options_.serverHost + ":" + std::to_string(options_.serverPort);
  transcript.Note("connection " + std::to_string(index + 1) + ": connecting to " + server);
  std::unique_ptr<Stream> upstream =
      options_.connectUpstream(std::min(DeadlineIn(options_.connectTimeoutMs), end), &state.connectError);
  if (upstream == nullptr) {
    transcript.Note("cannot connect to " + server + ": " + state.connectError);
    Update(index, state);
    return;
  }
  connection.ShutDownOnStop(upstream->socket());
  state.connected = true;
  transcript.Note("connected to " + server);

  CopyBothWays(connection, *upstream, end, transcript, &state);
  connection.ShutDownOnStop(kNoSocket);
  upstream.reset();
  transcript.Finish();
  transcript.Note("connection " + std::to_string(index + 1) + " closed");
  Update(index, state);
}

// Copies until both sides have ended, one side fails, the conversation is
// quiet for too long or over its time, or the relay stops.
void ConversationRelay::CopyBothWays(LoopbackConnection& connection, Stream& upstream, Deadline end,
                                     Transcript& transcript, RelayedConversation* state) {
  Stream& client = connection.client();
  bool clientOpen = true;  // still reading from the client
  bool serverOpen = true;  // still reading from the server
  Deadline quiet = std::min(DeadlineIn(options_.idleTimeoutMs), end);
  while ((clientOpen || serverOpen) && !connection.stopping()) {
    Stream* streams[2];
    size_t count = 0;
    if (clientOpen) streams[count++] = &client;
    if (serverOpen) streams[count++] = &upstream;
    bool ready[2] = {false, false};
    const IoStatus waited = WaitAnyReadable(streams, count, ready, quiet);
    if (waited == IoStatus::kTimedOut && !clientOpen) break;  // the server did not close after the client left
    if (waited == IoStatus::kTimedOut) {
      state->endedByRelay = quiet >= end
                               ? "the conversation took longer than " +
                                     std::to_string(options_.sessionTimeoutMs / 1000) + " s"
                               : "nothing came either way for " + std::to_string(options_.idleTimeoutMs / 1000) +
                                     " s";
      transcript.Note(state->endedByRelay);
      break;
    }
    if (waited != IoStatus::kOk) break;
    bool failed = false;
    for (size_t i = 0; i < count && !failed; ++i) {
      if (!ready[i]) continue;
      const bool fromClient = streams[i] == &client;
      Stream& to = fromClient ? upstream : client;
      const IoStatus forwarded = Forward(*streams[i], to, transcript, fromClient, quiet);
      if (forwarded == IoStatus::kClosed) {
        if (fromClient) {
          clientOpen = false;
          if (serverOpen) state->clientClosedFirst = true;
        } else {
          serverOpen = false;
          if (clientOpen) state->serverClosedFirst = true;
        }
        to.ShutdownSending();
      } else if (forwarded != IoStatus::kOk) {
        failed = true;
      }
    }
    if (failed) break;
    quiet = std::min(DeadlineIn(clientOpen ? options_.idleTimeoutMs : kDrainMs), end);
  }
}

}  // namespace mailkit
