/*
 * Pairs each loopback connection with its own connection to the mail server, or with an answer
 * remembered from an earlier one. Start listens, then begins a first opening in the background;
 * Relay runs on a connection's thread, reads later_, takes or starts an opening if nothing is
 * remembered, and lets the session drive the Lockstep handler. Openings run on threads of their
 * own, so mutex_ guards later_, prepared_ and the first opening's result. Stop must end the
 * handlers before it disposes of an unused opening.
 */
#include "mailkit/smtpd/relay.h"

#include <utility>

#include "mailkit/base/text.h"
#include "mailkit/smtpd/relay_lockstep.h"
#include "mailkit/smtpd/session.h"

namespace mailkit {

namespace {

constexpr int kAnswerMs = 5000;  // the library is reading; a reply to it goes out within this

}  // namespace

ConversationRelay::~ConversationRelay() { Stop(); }

bool ConversationRelay::Start(const RelayOptions& options, std::string* error) {
  if (!options.upstream) {
    *error = "the relay has no server to pass the mail on to";
    return false;
  }
  options_ = options;
  // Created before the server starts, because handler threads use log_ without checking it for
  // null.
  log_ = std::make_unique<ConversationLog>(options_.show, true);
  LoopbackServerOptions server;
  server.maxConnections = options_.maxConnections;
  server.onlyThisProcess = options_.onlyThisProcess;
  server.serve = [this](LoopbackConnection& connection) { Relay(connection); };
  if (options_.show) {
    server.strangerDropped = [this] { log_->Show("* relay: dropped a connection from another process"); };
  }
  // Listening comes first, so a failure here leaves no opening running. A connection may be
  // accepted before prepared_ is set; it then opens its own, and the prepared one waits for a
  // later connection or for Stop.
  if (!server_.Start(server, error)) return false;
  std::unique_ptr<Opening> opening = StartOpening(true);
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
  // A copy taken once, at the start. With a remembered answer `opening` stays null and the
  // prepared connection is left untouched.
  const Answer later = LaterAnswer();
  std::unique_ptr<Opening> opening;
  if (later.why == Answer::kFailedForGood) {
    state.repeatedFailure = true;
    state.upstreamFailure = later.text;
    transcript.Note(name + ": an earlier connection failed for good; answered with that failure");
  } else if (later.why == Answer::kMessageWithServer) {
    state.heldBack = true;
    transcript.Note(name + ": " + later.text);
  } else if ((opening = TakePreparedOpening()) != nullptr) {
    transcript.Note(name + ": takes the connection to the server opened at the start");
  } else {
    transcript.Note(name + ": opening a connection to the server");
    opening = StartOpening(false);
  }
  SessionOptions session;
  session.maxCommandLine = kMaxRelayedLine + 2;
  session.idleTimeoutMs = options_.idleTimeoutMs;
  session.sessionTimeoutMs = options_.sessionTimeoutMs;
  session.replyTimeoutMs = kAnswerMs;
  // Lockstep only borrows the opening, which is declared earlier and so outlives it.
  Lockstep lockstep(*this, opening.get(), later.reply, connection.number(), transcript);
  SmtpSession(connection.client(), session, lockstep, transcript).Serve([&connection] {
    return connection.stopping();
  });
  lockstep.Close();
  transcript.Finish();
  transcript.Note(name + " closed");
  log_->Keep(connection.number(), state);
}

ConversationRelay::Answer ConversationRelay::LaterAnswer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return later_;
}

void ConversationRelay::RememberFailure(const std::string& text, const std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Overwrites whatever was there, and nothing below replaces or clears it: a final failure
  // outranks both message states.
  later_ = {Answer::kFailedForGood, reply, text};
}

void ConversationRelay::MessageWentOut(size_t number) {
  const std::string text = "the message went to the server on connection " + std::to_string(number + 1) +
                           ", whose reply is awaited; it is not sent again";
  std::lock_guard<std::mutex> lock(mutex_);
  // Set only from kNone, so an acceptance or final failure already recorded stays. For number 0
  // the text names connection 1, and the reply is a temporary 451.
  if (later_.why == Answer::kNone) later_ = {Answer::kMessageWithServer, "451 4.4.0 relay: " + text + "\r\n", text};
}

void ConversationRelay::MessageAccepted(size_t number) {
  const std::string text =
      "the server accepted the message on connection " + std::to_string(number + 1) + "; it is not sent again";
  std::lock_guard<std::mutex> lock(mutex_);
  // Also replaces the awaited state, turning the temporary 451 into a permanent 554.
  if (later_.why != Answer::kFailedForGood) later_ = {Answer::kMessageWithServer, "554 5.0.0 relay: " + text + "\r\n", text};
}

void ConversationRelay::MessageNotTaken() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (later_.why == Answer::kMessageWithServer) later_ = Answer();
}

void ConversationRelay::NoteFirstOpening(bool opened, const Capabilities& capabilities) {
  std::lock_guard<std::mutex> lock(mutex_);
  firstOpeningDone_ = true;
  firstOpeningOk_ = opened;
  firstCapabilities_ = capabilities;
  firstOpened_.notify_all();
}

bool ConversationRelay::ServerCapabilities(Deadline deadline, Capabilities* capabilities) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag makes a call after the opening ended return without waiting; on false, *capabilities
  // is left unchanged.
  if (!firstOpened_.wait_until(lock, deadline, [this] { return firstOpeningDone_; }) || !firstOpeningOk_) {
    return false;
  }
  *capabilities = firstCapabilities_;
  return true;
}

std::unique_ptr<ConversationRelay::Opening> ConversationRelay::StartOpening(bool first) {
  auto opening = std::make_unique<Opening>();
  UpstreamSettings settings = *options_.upstream;
  settings.openTimeoutMs = options_.setupTimeoutMs;
  settings.replyTimeoutMs = options_.replyTimeoutMs;
  settings.messageReplyTimeoutMs = options_.messageReplyTimeoutMs;
  settings.transcript = nullptr;
  if (options_.show) {
    // Points into the heap-allocated Opening, so the address holds when its unique_ptr is moved.
    std::atomic<bool>* ownLines = &opening->ownLines;
    settings.transcript = [this, ownLines](const std::string& line) {
      // "* text" becomes "* relay: text" and is shown regardless of ownLines; "> EHLO" becomes
      // "relay> EHLO" only while that flag is set.
      if (line.compare(0, 2, "* ") == 0) {
        log_->Show("* relay: " + line.substr(2));
      } else if (*ownLines) {
        log_->Show("relay" + line);
      }
    };
  }
  opening->client = std::make_unique<UpstreamClient>(settings);
  UpstreamClient* client = opening->client.get();
  // launch::async starts the thread now instead of deferring the work to get(). The future's
  // destructor waits for the task, and Opening declares client before opened, so the client
  // outlives this use of it.
  opening->opened = std::async(std::launch::async, [this, client, first] {
    const bool opened = client->Open();
    if (first) NoteFirstOpening(opened, client->capabilities());
    return opened;
  });
  return opening;
}

std::unique_ptr<ConversationRelay::Opening> ConversationRelay::TakePreparedOpening() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Moving leaves prepared_ null, so just one caller gets the opening.
  return std::move(prepared_);
}

// The connection opened at the start and never taken (the library did not
// connect): it ends politely.
void ConversationRelay::QuitPreparedOpening() {
  std::unique_ptr<Opening> opening = TakePreparedOpening();
  if (!opening) return;
  // get() blocks until the opening has ended either way; QUIT is sent only if it succeeded.
  if (opening->opened.get()) opening->client->Quit();
}

}  // namespace mailkit
