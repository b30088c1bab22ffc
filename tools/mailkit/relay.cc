/*
 * Passes an SMTP conversation between a local client and the mail server while recording what both
 * sides say. Relay runs for an accepted connection: it connects onward, then waits in short slices
 * and lets Forward copy one block at a time. Forward hands the block to the Transcript before
 * sending it on; the Transcript rebuilds lines from blocks and updates a RelayedConversation. When
 * the connection ends, Relay stores that record through Update, and DescribeFailure can turn it
 * into one sentence. One mutex guards the stored records and keeps shown lines from different
 * connections apart.
 */
#include "mailkit/relay.h"

#include <cctype>

#include "mailkit/text.h"

namespace mailkit {

namespace {

// Bounds how late Relay notices stopping(), and is also the unit in which idle time is counted: a
// limit of 60000 ms is 600 empty slices.
constexpr int kWaitSliceMs = 100;
constexpr size_t kMaxConnections = 8;
constexpr int kDrainMs = 5000;         // after the client left, how long the server may take to close
constexpr size_t kMaxShownLine = 8192; // a longer line is shown in pieces
constexpr size_t kMinBase64Line = 40;  // shorter lines are always shown

bool LooksLikeBase64(const std::string& line) {
  if (line.size() < kMinBase64Line) return false;
  // Read as unsigned char because isalnum is undefined for the negative values that a plain char
  // can give.
  for (unsigned char c : line) {
    if (!std::isalnum(c) && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

// Follows both directions of one conversation line by line.
class Transcript {
 public:
  // Both arguments are kept by address, so they must outlive the transcript; Relay declares them
  // before it.
  Transcript(RelayedConversation* state, const std::function<void(const std::string&)>& show)
      : state_(state), show_(show) {}

  void FromClient(const char* data, size_t length) { Feed(&clientPartial_, data, length, true); }
  void FromServer(const char* data, size_t length) { Feed(&serverPartial_, data, length, false); }
  // Call once no more bytes will come. A rest without a line feed still goes through the line
  // handlers, so it can become the last command or reply.
  void Finish() {
    if (!clientPartial_.empty()) ClientLine(clientPartial_ + " (no line end)");
    if (!serverPartial_.empty()) ServerLine(serverPartial_ + " (no line end)");
    clientPartial_.clear();
    serverPartial_.clear();
    EndBase64Run();
  }
  void Note(const std::string& text) {
    if (show_) show_("* " + text);
  }

 private:
  // A block may end anywhere in a line, so the unfinished part waits in *partial for the next
  // call; each direction has its own.
  void Feed(std::string* partial, const char* data, size_t length, bool fromClient) {
    for (size_t i = 0; i < length; ++i) {
      char c = data[i];
      // A line feed or a full buffer hands the line on. 10000 bytes before a line feed give pieces
      // of 8192 and 1808.
      if (c == '\n' || partial->size() >= kMaxShownLine) {
        if (!partial->empty() && partial->back() == '\r') partial->pop_back();
        if (fromClient) ClientLine(*partial); else ServerLine(*partial);
        partial->clear();
        // The line feed is dropped, but any other byte that met a full buffer must start the next
        // piece.
        if (c == '\n') continue;
      }
      partial->push_back(c);
    }
  }

  void ClientLine(const std::string& line) {
    if (inMessage_) {
      if (line == ".") {
        inMessage_ = false;
        state_->lastCommand = ".";
      } else if (LooksLikeBase64(line) && base64Lines_ > 0) {
        ++base64Lines_;
        // The 2 stands for the CR LF that Feed removed.
        base64Bytes_ += line.size() + 2;
        return;
      } else {
        EndBase64Run();
        if (LooksLikeBase64(line)) base64Lines_ = 1;
        Show("> " + line);
        return;
      }
      EndBase64Run();
    } else {
      state_->lastCommand = line;
      std::string lower = Lower(line);
      if (lower == "quit") state_->quitSent = true;
      // Set anew by each command, so that only a reply to DATA can switch to message mode.
      awaitingData_ = lower == "data";
    }
    Show("> " + line);
  }

  void ServerLine(const std::string& line) {
    state_->lastReply = line;
    // "250-SIZE" has a dash in fourth place and more lines follow; "250 ok" or a bare "250" ends
    // the reply.
    bool final = line.size() < 4 || line[3] == ' ';
    if (final) {
      int code = 0;
      // Stops at the first character that is no digit, so a line without a code gives 0 and counts
      // as no failure.
      for (size_t i = 0; i < 3 && i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
      }
      if (code >= 400) {
        state_->failedCommand = state_->lastCommand;
        state_->failedReply = line;
      } else {
        // Only the latest complete reply counts: a good one clears the failure before it.
        state_->failedCommand.clear();
        state_->failedReply.clear();
      }
      // Without a 354 the client stays in command mode, and its next line is read as a command.
      if (awaitingData_) inMessage_ = code == 354;
      awaitingData_ = false;
    }
    Show("< " + line);
  }

  // A run of base64 lines shows its first line and then how much followed.
  void EndBase64Run() {
    // Ten lines of 76 characters show the first, then "9 more base64 lines, 702 bytes" (9 times
    // 78).
    if (base64Lines_ > 1) {
      Show("> [... " + std::to_string(base64Lines_ - 1) + " more base64 lines, " +
           std::to_string(base64Bytes_) + " bytes ...]");
    }
    base64Lines_ = 0;
    base64Bytes_ = 0;
  }

  void Show(const std::string& line) {
    if (show_) show_(Printable(line));
  }

  RelayedConversation* state_;
  const std::function<void(const std::string&)>& show_;
  std::string clientPartial_;
  std::string serverPartial_;
  bool awaitingData_ = false;
  bool inMessage_ = false;
  // Counts the shown first line too, while base64Bytes_ covers only the lines held back.
  size_t base64Lines_ = 0;
  size_t base64Bytes_ = 0;
};

// Copies what one side has to the other. false when `from` has ended (or
// `to` can no longer take data).
bool Forward(Socket from, Socket to, Transcript& transcript, bool fromClient) {
  char buffer[16384];
  long count = Receive(from, buffer, sizeof buffer);
  if (count <= 0) return false;
  // Recorded before sending, so the transcript has these bytes even when the other side no longer
  // takes them.
  if (fromClient) {
    transcript.FromClient(buffer, static_cast<size_t>(count));
  } else {
    transcript.FromServer(buffer, static_cast<size_t>(count));
  }
  return SendAll(to, buffer, static_cast<size_t>(count));
}

}  // namespace

// The order of the tests matters: a refusal by the server is reported ahead of who closed first,
// and a close after QUIT counts as a normal end.
std::string DescribeFailure(const RelayedConversation& c, const std::string& server) {
  if (!c.connected) return "cannot connect to " + server + ": " + c.connectError;
  if (!c.failedReply.empty()) {
    std::string reply = "\"" + Printable(c.failedReply) + "\"";
    // lastCommand is empty until the client's first line, so a refusal without a command can only
    // be the greeting.
    if (c.failedCommand.empty()) return "the server greeted with " + reply;
    if (c.failedCommand == ".") return "the server answered " + reply + " to the end of the message";
    return "the server answered " + reply + " to \"" + Printable(c.failedCommand) + "\"";
  }
  if (c.serverClosedFirst && !c.quitSent) {
    if (c.lastCommand.empty()) return "the server closed the connection before its greeting";
    return "the server closed the connection after \"" + Printable(c.lastCommand) + "\"";
  }
  if (c.clientClosedFirst && !c.quitSent) {
    if (c.lastReply.empty()) return "the library closed the connection before the server greeted";
    return "the library ended the conversation after the reply \"" + Printable(c.lastReply) +
           "\" (it did not take that reply, or its time limit ran out)";
  }
  return "the conversation ended after \"" + Printable(c.lastCommand) + "\"";
}

// Members are destroyed in reverse order, mutex_ and conversations_ before server_, so the
// connections that use them must end first.
ConversationRelay::~ConversationRelay() { Stop(); }

bool ConversationRelay::Start(const RelayOptions& options, std::string* error) {
  // Set before the server starts, because the connection handlers read options_ without the lock.
  options_ = options;
  return server_.Start([this](Socket client, size_t number) { Relay(client, number); }, kMaxConnections,
                       nullptr, error);
}

void ConversationRelay::Stop() { server_.Stop(); }

std::vector<RelayedConversation> ConversationRelay::Conversations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conversations_;
}

void ConversationRelay::Show(const std::string& line) {
  if (!options_.show) return;
  // Held during the callback so that lines do not mix; the callback must not call Conversations(),
  // which takes the same mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  options_.show(line);
}

void ConversationRelay::Update(size_t index, const RelayedConversation& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Connections may end in any order. If index 2 ends first, slots 0 and 1 hold default records
  // until theirs arrive.
  if (conversations_.size() <= index) conversations_.resize(index + 1);
  conversations_[index] = state;
}

void ConversationRelay::Relay(Socket client, size_t index) {
  RelayedConversation state;
  std::function<void(const std::string&)> show;
  if (options_.show) show = [this](const std::string& line) { Show(line); };
  Transcript transcript(&state, show);
  std::string server = options_.serverHost + ":" + std::to_string(options_.serverPort);
  transcript.Note("connection " + std::to_string(index + 1) + ": connecting to " + server);
  Socket upstream = Connect(options_.serverHost, options_.serverPort, options_.connectTimeoutMs,
                            &state.connectError);
  if (upstream == kNoSocket) {
    transcript.Note("cannot connect to " + server + ": " + state.connectError);
    Update(index, state);
    return;
  }
  state.connected = true;
  transcript.Note("connected to " + server);

  bool clientOpen = true;  // still reading from the client
  bool serverOpen = true;  // still reading from the server
  int idle = 0;
  int limit = options_.idleTimeoutMs;
  while ((clientOpen || serverOpen) && !server_.stopping() && idle < limit) {
    bool clientReady = false;
    bool serverReady = false;
    int ready;
    if (clientOpen && serverOpen) {
      ready = WaitEitherReadable(client, upstream, kWaitSliceMs, &clientReady, &serverReady);
    } else {
      // The side that has ended is left out of the wait, since an ended socket keeps reporting
      // itself readable.
      ready = WaitReadable(clientOpen ? client : upstream, kWaitSliceMs);
      (clientOpen ? clientReady : serverReady) = ready > 0;
    }
    if (ready < 0) break;
    if (ready == 0) {
      idle += kWaitSliceMs;
      continue;
    }
    idle = 0;
    if (clientReady && !Forward(client, upstream, transcript, true)) {
      clientOpen = false;
      // If both sides end in the same round, the client is handled first and counts as the one
      // that closed.
      if (serverOpen) state.clientClosedFirst = true;
      // Closes only the sending half, so the server learns that the client is done while its last
      // replies can still come back.
      ShutdownSending(upstream);
      limit = kDrainMs;
    }
    if (serverReady && serverOpen && !Forward(upstream, client, transcript, false)) {
      serverOpen = false;
      if (clientOpen) state.serverClosedFirst = true;
      ShutdownSending(client);
    }
  }
  // Must come before Update, because unfinished lines still change the record.
  transcript.Finish();
  transcript.Note("connection " + std::to_string(index + 1) + " closed");
  CloseSocket(upstream);
  Update(index, state);
}

}  // namespace mailkit
