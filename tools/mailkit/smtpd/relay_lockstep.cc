// The relay's lockstep mode (see relay.h): one UpstreamClient per library
// connection, opened on a thread of its own while the relay greets the
// library and answers its helo, then one command and one reply at a time.
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>

#include "mailkit/smtpd/relay.h"
#include "mailkit/base/text.h"

namespace mailkit {

namespace {

constexpr size_t kMaxLibraryLine = 4096;  // bytes of a command, without its line end
constexpr size_t kMaxAnswerText = 400;    // of a failure text in a reply to the library
constexpr int kAnswerMs = 5000;           // the library is reading; a reply to it goes out within this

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
  return (failure.Permanent() ? "554 5.0.0 relay: " : "451 4.4.0 relay: ") + shown;
}

// The library's side of one lockstep conversation: lines of commands, the
// message's bytes up to its final dot, and the replies it gets.
class LibrarySide {
 public:
  enum Result { kLine, kClosed, kTooLong, kTimedOut };

  LibrarySide(Stream& stream, Transcript& transcript) : stream_(stream), transcript_(transcript) {}

  // The next command without its line end.
  Result ReadCommand(Deadline deadline, std::string* line) {
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        if (end > kMaxLibraryLine + 1) return kTooLong;
        transcript_.FromClient(pending_.data(), end + 1);
        *line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return kLine;
      }
      if (pending_.size() > kMaxLibraryLine + 1) return kTooLong;
      const Result more = Receive(deadline);
      if (more != kLine) return more;
    }
  }

  // Passes the message's bytes to `upstream` until the line with the single
  // dot has gone too. false: the library left or was silent (*gone), or the
  // server failed (upstream.failure()).
  bool PassMessage(UpstreamClient& upstream, Deadline deadline, bool* gone) {
    static const char kEnd[] = "\r\n.\r\n";
    size_t matched = 2;  // the message begins at a line start
    for (;;) {
      if (pending_.empty() && Receive(deadline) != kLine) {
        *gone = true;
        return false;
      }
      size_t take = pending_.size();
      for (size_t i = 0; i < pending_.size(); ++i) {
        const char c = pending_[i];
        if (c == kEnd[matched]) {
          if (++matched == 5) {
            take = i + 1;
            break;
          }
        } else {
          matched = c == '\r' ? 1 : 0;
        }
      }
      transcript_.FromClient(pending_.data(), take);
      if (!upstream.SendData(pending_.data(), take)) return false;
      pending_.erase(0, take);
      if (matched == 5) return true;
    }
  }

  // Sends a reply (its lines, without line ends) to the library.
  bool Answer(const std::vector<std::string>& lines) {
    std::string wire;
    for (const std::string& line : lines) wire += line + "\r\n";
    transcript_.FromServer(wire.data(), wire.size());
    return stream_.SendAll(wire, DeadlineIn(kAnswerMs)) == IoStatus::kOk;
  }
  bool Answer(const std::string& line) { return Answer(std::vector<std::string>{line}); }

 private:
  Result Receive(Deadline deadline) {
    char buffer[16384];
    size_t count = 0;
    switch (stream_.Receive(buffer, sizeof buffer, &count, deadline)) {
      case IoStatus::kOk:
        pending_.append(buffer, count);
        return kLine;
      case IoStatus::kTimedOut:
        return kTimedOut;
      default:
        return kClosed;
    }
  }

  Stream& stream_;
  Transcript& transcript_;
  std::string pending_;
};

std::string FirstWord(const std::string& line) { return Lower(line.substr(0, line.find(' '))); }

// One library connection in lockstep with its connection to the server.
class LockstepSession {
 public:
  // `remember` keeps an opening's failure that trying again cannot mend, for
  // the relay's later connections (its text, and the reply to give).
  using Remember = std::function<void(const std::string& text, const std::string& reply)>;

  LockstepSession(const RelayOptions& options, UpstreamClient& upstream, std::atomic<bool>& ownLines,
                  std::future<bool>& opened, LibrarySide& library, Transcript& transcript,
                  RelayedConversation* state, Remember remember)
      : options_(options), upstream_(upstream), ownLines_(ownLines), opened_(opened), library_(library),
        transcript_(transcript), state_(state), remember_(std::move(remember)) {}

  // Greets the library and serves its commands until it leaves, the
  // conversation fails, `end` passes or `stopping` says so.
  void Serve(const std::function<bool()>& stopping, Deadline end) {
    if (!library_.Answer("220 alertmail-send relay ready")) return;
    bool more = true;
    while (more && !stopping()) {
      std::string line;
      const Deadline quiet = Quiet(end);
      const LibrarySide::Result read = library_.ReadCommand(quiet, &line);
      if (read == LibrarySide::kClosed) {
        if (!state_->quitSent) state_->clientClosedFirst = true;
        return;
      }
      if (read != LibrarySide::kLine) {
        if (read == LibrarySide::kTooLong) {
          state_->endedByRelay = "the library sent a line longer than " + std::to_string(kMaxLibraryLine) + " bytes";
        } else if (quiet >= end) {
          state_->endedByRelay = "the conversation took longer than " +
                                 std::to_string(options_.sessionTimeoutMs / 1000) + " s";
        } else {
          state_->endedByRelay = "the library sent nothing for " + std::to_string(options_.idleTimeoutMs / 1000) + " s";
        }
        transcript_.Note(state_->endedByRelay);
        return;
      }
      more = Command(line, end);
    }
  }

  // Waits for the opening to end (bounded by the setup limit) and ends the
  // server's connection: with QUIT, unless a message is left unfinished,
  // which must not be ended: the connection just closes, and the server
  // drops what it received.
  void Close() {
    AwaitOpening();
    if (upstream_.connected() && !inMessage_) {
      ownLines_ = true;
      upstream_.Quit();
    }
  }

 private:
  Deadline Quiet(Deadline end) const { return std::min(DeadlineIn(options_.idleTimeoutMs), end); }

  // One command of the library; false when the conversation ends with it.
  bool Command(const std::string& line, Deadline end) {
    const std::string verb = FirstWord(line);
    if (verb == "helo" || verb == "ehlo") return library_.Answer("250 alertmail-send relay");
    if (verb == "quit") {
      library_.Answer("221 2.0.0 bye");
      return false;
    }
    if (verb == "starttls" || verb == "auth" || verb == "bdat") {
      // The relay does these towards the server itself; passed on they
      // would confuse its own session with the server.
      return library_.Answer("502 5.5.1 not through the relay");
    }
    if (!AwaitOpening()) {
      transcript_.Note(state_->upstreamFailure);
      library_.Answer(openingReply_);
      return false;
    }
    Reply reply;
    if (!upstream_.Command(line, &reply)) return Lost();
    if (!library_.Answer(reply.lines)) return false;
    return verb == "data" && reply.code == 354 ? Message(end) : true;
  }

  // The message after DATA's 354, and the server's reply to its end.
  bool Message(Deadline end) {
    inMessage_ = true;
    bool gone = false;
    if (!library_.PassMessage(upstream_, Quiet(end), &gone)) {
      if (!gone) return Lost();
      state_->endedByRelay = "the library stopped before the end of its message";
      transcript_.Note(state_->endedByRelay + "; the server's connection is closed without it");
      return false;
    }
    inMessage_ = false;
    Reply reply;
    if (!upstream_.ReadReply(&reply)) return Lost();
    return library_.Answer(reply.lines);
  }

  // Whether the connection to the server is open; the first call waits for
  // the opening and keeps its outcome.
  bool AwaitOpening() {
    if (waited_) return state_->connected;
    waited_ = true;
    const bool opened = opened_.get();
    ownLines_ = false;
    if (opened) {
      state_->connected = true;
      state_->tls = upstream_.tlsDescription();
      if (upstream_.authenticated()) state_->authenticatedAs = options_.upstream->user;
      return true;
    }
    const UpstreamFailure& failure = upstream_.failure();
    state_->upstreamFailure = Explained(failure);
    state_->connectError = state_->upstreamFailure;
    openingReply_ = FailureReply(failure, state_->upstreamFailure);
    if (FailsForGood(failure)) remember_(state_->upstreamFailure, openingReply_);
    return false;
  }

  // A server lost in the middle ends the library's attempt with the failure.
  bool Lost() {
    const UpstreamFailure& failure = upstream_.failure();
    state_->upstreamFailure = Explained(failure);
    transcript_.Note(state_->upstreamFailure);
    library_.Answer(FailureReply(failure, state_->upstreamFailure));
    return false;
  }

  std::string Explained(const UpstreamFailure& failure) const {
    return options_.explain ? options_.explain(failure) : failure.text;
  }

  const RelayOptions& options_;
  UpstreamClient& upstream_;
  std::atomic<bool>& ownLines_;
  std::future<bool>& opened_;
  LibrarySide& library_;
  Transcript& transcript_;
  RelayedConversation* state_;
  Remember remember_;
  bool waited_ = false;
  bool inMessage_ = false;     // the message is under way towards the server
  std::string openingReply_;   // to the library, when the opening failed
};

}  // namespace

void ConversationRelay::RelayInLockstep(LoopbackConnection& connection) {
  const size_t index = connection.number();
  const Deadline end = DeadlineIn(options_.sessionTimeoutMs);
  RelayedConversation state;
  Transcript transcript(&state, Shower());
  LibrarySide library(connection.client(), transcript);
  const std::string number = "connection " + std::to_string(index + 1);
  std::unique_lock<std::mutex> lock(mutex_);
  const std::string earlierReply = failedOpeningReply_;
  state.upstreamFailure = failedOpening_;
  lock.unlock();
  if (!earlierReply.empty()) {
    state.repeatedFailure = true;
    transcript.Note(number + ": the connection to the server failed before, for good; answered with that failure");
    library.Answer(earlierReply);
  } else {
    std::unique_ptr<Opening> opening = TakePreparedOpening();
    if (opening) {
      transcript.Note(number + ": takes the connection to the server opened at the start");
    } else {
      transcript.Note(number + ": opening a connection to the server");
      opening = StartOpening();
    }
    LockstepSession session(options_, *opening->client, opening->ownLines, opening->opened, library, transcript,
                            &state, [this](const std::string& text, const std::string& reply) {
                              std::lock_guard<std::mutex> guard(mutex_);
                              failedOpening_ = text;
                              failedOpeningReply_ = reply;
                            });
    session.Serve([&connection] { return connection.stopping(); }, end);
    session.Close();
  }
  transcript.Finish();
  transcript.Note(number + " closed");
  Update(index, state);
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
        Show("* relay: " + line.substr(2));
      } else if (*ownLines) {
        Show("relay" + line);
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
