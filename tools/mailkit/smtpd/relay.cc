#include "mailkit/smtpd/relay.h"

#include <utility>

#include "mailkit/base/text.h"
#include "mailkit/smtpd/session.h"

namespace mailkit {

namespace {

constexpr size_t kMaxLibraryLine = 4096;   // bytes of a command, without its line end
constexpr size_t kMaxAnswerText = 400;     // of a failure text in a reply to the library
constexpr int kAnswerMs = 5000;            // the library is reading; a reply to it goes out within this
constexpr size_t kPassOnBytes = 64 * 1024;  // message bytes gathered before they go on

// Whether trying the opening again cannot mend its failure.
bool FailsForGood(const UpstreamFailure& failure) {
  switch (failure.kind) {
    case UpstreamFailure::kMissing:
      return true;
    case UpstreamFailure::kTls:
      return failure.tls != TlsFailure::kTimedOut && failure.tls != TlsFailure::kClosed;
    default:
      return failure.Permanent();
  }
}

// A reply that ends the library's attempt, with the failure in its text.
std::string FailureReply(const UpstreamFailure& failure, const std::string& text) {
  std::string shown = Printable(text);
  if (shown.size() > kMaxAnswerText) shown = shown.substr(0, kMaxAnswerText) + "...";
  return (failure.Permanent() ? "554 5.0.0 relay: " : "451 4.4.0 relay: ") + shown + "\r\n";
}

// The server's reply as it goes on to the library.
SessionReply Passed(const Reply& reply) {
  SessionReply passed;
  for (const std::string& line : reply.lines) passed.text += line + "\r\n";
  return passed;
}

}  // namespace

// The library's side of one connection: the relay answers its helo and
// QUIT itself and passes the rest on to the server, waiting for the opening
// before the first.
class ConversationRelay::Lockstep final : public SessionHandler {
 public:
  // `opening` null: the conversation is the greeting `refusal`, an earlier
  // opening's failure, and ends with it.
  Lockstep(ConversationRelay& relay, Opening* opening, std::string refusal, Transcript& transcript)
      : relay_(relay), opening_(opening), refusal_(std::move(refusal)), transcript_(transcript),
        state_(transcript.state()) {}

  SessionReply Greeting() override {
    if (!refusal_.empty()) return {refusal_, true};
    return {"220 alertmail-send relay ready\r\n"};
  }
  SessionReply Hello(const SmtpCommand&) override { return {"250 alertmail-send relay\r\n"}; }
  SessionReply Quit(const SmtpCommand&) override { return {"221 2.0.0 bye\r\n", true}; }
  // The relay does these towards the server itself; passed on they would
  // confuse its own session with the server.
  SessionReply Unspoken(const SmtpCommand&) override { return {"502 5.5.1 not through the relay\r\n"}; }
  SessionReply Other(const SmtpCommand& command) override;
  SessionReply MessageLine(const MessagePiece& piece) override;
  SessionReply MessageEnd(MessageEnding ending) override;
  SessionReply LimitReached(SessionLimit limit) override;

  // Waits for the opening to end (bounded by the setup limit) and ends the
  // server's connection: with QUIT, unless a message is left unfinished,
  // which must not be ended: the connection just closes, and the server
  // drops what it received.
  void Close() {
    if (opening_ == nullptr) return;
    AwaitOpening();
    if (opening_->client->connected() && !inMessage_) {
      opening_->ownLines = true;
      opening_->client->Quit();
    }
  }

 private:
  UpstreamClient& upstream() { return *opening_->client; }
  // Whether the connection to the server is open; the first call waits for
  // the opening and keeps its outcome.
  bool AwaitOpening();
  // Sends what the library's message has gathered; false: the server failed.
  bool PassPending();
  // A server lost in the middle ends the library's attempt with the failure.
  SessionReply Lost();
  SessionReply EndedByRelay(const std::string& why) {
    state_.endedByRelay = why;
    transcript_.Note(why);
    return {std::string(), true};
  }
  std::string Explained(const UpstreamFailure& failure) const {
    return relay_.options_.explain ? relay_.options_.explain(failure) : failure.text;
  }

  ConversationRelay& relay_;
  Opening* opening_;
  const std::string refusal_;
  Transcript& transcript_;
  RelayedConversation& state_;
  bool waited_ = false;
  bool inMessage_ = false;     // message bytes went (or may have gone) towards the server
  std::string pending_;        // message bytes not yet passed on
  std::string openingReply_;   // to the library, when the opening failed
};

SessionReply ConversationRelay::Lockstep::Other(const SmtpCommand& command) {
  if (!AwaitOpening()) {
    transcript_.Note(state_.upstreamFailure);
    return {openingReply_, true};
  }
  Reply reply;
  if (!upstream().Command(command.line, &reply)) return Lost();
  return Passed(reply);
}

// Message bytes go on as they come: gathered while more are already here,
// passed on before the session waits for the library.
SessionReply ConversationRelay::Lockstep::MessageLine(const MessagePiece& piece) {
  inMessage_ = true;
  pending_ += piece.bytes;
  if (piece.more && pending_.size() < kPassOnBytes) return {};
  return PassPending() ? SessionReply() : Lost();
}

SessionReply ConversationRelay::Lockstep::MessageEnd(MessageEnding ending) {
  inMessage_ = true;
  if (ending != MessageEnding::kWhole) {
    PassPending();
    state_.endedByRelay = "the library stopped before the end of its message";
    transcript_.Note(state_.endedByRelay + "; the server's connection is closed without it");
    return {std::string(), true};
  }
  pending_ += ".\r\n";
  if (!PassPending()) return Lost();
  inMessage_ = false;
  Reply reply;
  if (!upstream().ReadReply(&reply)) return Lost();
  return Passed(reply);
}

SessionReply ConversationRelay::Lockstep::LimitReached(SessionLimit limit) {
  const RelayOptions& options = relay_.options_;
  switch (limit) {
    case SessionLimit::kCommandTooLong:
      return EndedByRelay("the library sent a line longer than " + std::to_string(kMaxLibraryLine) + " bytes");
    case SessionLimit::kIdle:
      return EndedByRelay("the library sent nothing for " + std::to_string(options.idleTimeoutMs / 1000) + " s");
    case SessionLimit::kSessionTime:
      return EndedByRelay("the conversation took longer than " + std::to_string(options.sessionTimeoutMs / 1000) +
                          " s");
    case SessionLimit::kTooManyErrors:
      break;
  }
  return EndedByRelay("the library's commands were refused too often");
}

bool ConversationRelay::Lockstep::AwaitOpening() {
  if (waited_) return state_.connected;
  waited_ = true;
  const bool opened = opening_->opened.get();
  opening_->ownLines = false;
  if (opened) {
    state_.connected = true;
    state_.tls = upstream().tlsDescription();
    if (upstream().authenticated()) state_.authenticatedAs = relay_.options_.upstream->user;
    return true;
  }
  const UpstreamFailure& failure = upstream().failure();
  state_.upstreamFailure = Explained(failure);
  state_.connectError = state_.upstreamFailure;
  openingReply_ = FailureReply(failure, state_.upstreamFailure);
  if (FailsForGood(failure)) relay_.RememberFailedOpening(state_.upstreamFailure, openingReply_);
  return false;
}

bool ConversationRelay::Lockstep::PassPending() {
  const bool passed = pending_.empty() || upstream().SendData(pending_.data(), pending_.size());
  pending_.clear();
  return passed;
}

SessionReply ConversationRelay::Lockstep::Lost() {
  const UpstreamFailure& failure = upstream().failure();
  state_.upstreamFailure = Explained(failure);
  transcript_.Note(state_.upstreamFailure);
  return {FailureReply(failure, state_.upstreamFailure), true};
}

ConversationRelay::~ConversationRelay() { Stop(); }

bool ConversationRelay::Start(const RelayOptions& options, std::string* error) {
  if (!options.upstream) {
    *error = "the relay has no server to pass the mail on to";
    return false;
  }
  options_ = options;
  log_ = std::make_unique<ConversationLog>(options_.show, true);
  LoopbackServerOptions server;
  server.maxConnections = options_.maxConnections;
  server.onlyThisProcess = options_.onlyThisProcess;
  server.serve = [this](LoopbackConnection& connection) { Relay(connection); };
  if (options_.show) {
    server.strangerDropped = [this] { log_->Show("* relay: dropped a connection from another process"); };
  }
  if (!server_.Start(server, error)) return false;
  std::unique_ptr<Opening> opening = StartOpening();
  std::lock_guard<std::mutex> lock(mutex_);
  prepared_ = std::move(opening);
  return true;
}

void ConversationRelay::Stop() {
  server_.Stop();
  QuitPreparedOpening();
}

std::vector<RelayedConversation> ConversationRelay::Conversations() const {
  return log_ ? log_->All() : std::vector<RelayedConversation>();
}

void ConversationRelay::Relay(LoopbackConnection& connection) {
  const std::string name = "connection " + std::to_string(connection.number() + 1);
  RelayedConversation state;
  Transcript transcript(&state, log_->Shower());
  std::unique_lock<std::mutex> lock(mutex_);
  const std::string refusal = failedOpeningReply_;
  state.upstreamFailure = failedOpening_;
  lock.unlock();
  std::unique_ptr<Opening> opening;
  if (!refusal.empty()) {
    state.repeatedFailure = true;
    transcript.Note(name + ": the connection to the server failed before, for good; answered with that failure");
  } else if ((opening = TakePreparedOpening()) != nullptr) {
    transcript.Note(name + ": takes the connection to the server opened at the start");
  } else {
    transcript.Note(name + ": opening a connection to the server");
    opening = StartOpening();
  }
  SessionOptions session;
  session.maxCommandLine = kMaxLibraryLine + 2;
  session.idleTimeoutMs = options_.idleTimeoutMs;
  session.sessionTimeoutMs = options_.sessionTimeoutMs;
  session.replyTimeoutMs = kAnswerMs;
  Lockstep lockstep(*this, opening.get(), refusal, transcript);
  SmtpSession(connection.client(), session, lockstep, transcript).Serve([&connection] {
    return connection.stopping();
  });
  lockstep.Close();
  transcript.Finish();
  transcript.Note(name + " closed");
  log_->Keep(connection.number(), state);
}

void ConversationRelay::RememberFailedOpening(const std::string& text, const std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  failedOpening_ = text;
  failedOpeningReply_ = reply;
}

std::unique_ptr<ConversationRelay::Opening> ConversationRelay::StartOpening() {
  auto opening = std::make_unique<Opening>();
  UpstreamSettings settings = *options_.upstream;
  settings.openTimeoutMs = options_.setupTimeoutMs;
  settings.replyTimeoutMs = options_.replyTimeoutMs;
  settings.transcript = nullptr;
  if (options_.show) {
    std::atomic<bool>* ownLines = &opening->ownLines;
    settings.transcript = [this, ownLines](const std::string& line) {
      if (line.compare(0, 2, "* ") == 0) {
        log_->Show("* relay: " + line.substr(2));
      } else if (*ownLines) {
        log_->Show("relay" + line);
      }
    };
  }
  opening->client = std::make_unique<UpstreamClient>(settings);
  UpstreamClient* client = opening->client.get();
  opening->opened = std::async(std::launch::async, [client] { return client->Open(); });
  return opening;
}

std::unique_ptr<ConversationRelay::Opening> ConversationRelay::TakePreparedOpening() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(prepared_);
}

// The connection opened at the start and never taken (the library did not
// connect): it ends politely.
void ConversationRelay::QuitPreparedOpening() {
  std::unique_ptr<Opening> opening = TakePreparedOpening();
  if (!opening) return;
  if (opening->opened.get()) opening->client->Quit();
}

}  // namespace mailkit
