/*
 * Runs a loopback SMTP server that accepts mail and keeps it, as files in a folder or in memory,
 * without sending it on. Open must come first, since it sets the options, log and folder that
 * Listen and Serve rely on; both of these lead to Converse, which runs an SmtpSession with a
 * Conversation as its handler. The Conversation collects the envelope, streams the message into a
 * MessageFile and, at the final dot, commits it and reports it to the sink. Counts of messages and
 * bytes for the whole run are shared by the conversations and guarded by mutex_. What a message
 * claims from them is returned unless it is stored.
 */
#include "mailkit/smtpd/smtp_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "mailkit/io/descriptor.h"
#include "mailkit/io/private_folder.h"
#include "mailkit/base/text.h"

namespace mailkit {

namespace {

// Given to the session as maxErrors: the eleventh 5xx reply becomes the 421 from LimitReached.
constexpr int kMaxBadCommands = 10;
constexpr int kRefusalSendMs = 1000;       // a 421 to a connection over a cap
constexpr size_t kWriteChunk = 64 * 1024;  // what a message file buffers before writing
// Bounds two separate loops: the search for a free temporary name in Data and for a free final
// name in Store.
constexpr int kNameAttempts = 1000;        // free names tried for one message

std::string TrimBlanks(const std::string& text) { return Trim(text, " \t"); }

// Splits "MAIL FROM:<path> params" after the verb: `keyword` is "FROM:" or
// "TO:". Blanks after the colon are tolerated, as many clients send them.
bool ParsePath(const std::string& arguments, const char* keyword, std::string* path,
               std::string* parameters) {
  const std::string key = keyword;
  if (Upper(arguments.substr(0, key.size())) != key) return false;
  const std::string rest = TrimBlanks(arguments.substr(key.size()));
  if (rest.empty() || rest[0] != '<') return false;
  const size_t close = rest.find('>');
  if (close == std::string::npos) return false;
  *path = rest.substr(1, close - 1);
  *parameters = TrimBlanks(rest.substr(close + 1));
  // The outputs are already set when this returns false, so callers must look at the result before
  // they use them.
  return !HasControl(*path);
}

// The parameters of MAIL FROM this sink understands: SIZE and BODY. Returns
// the reply for a refused parameter, or an empty text when all are fine.
std::string CheckMailParameters(const std::string& parameters, size_t maxBytes) {
  size_t position = 0;
  while (position < parameters.size()) {
    size_t end = parameters.find(' ', position);
    if (end == std::string::npos) end = parameters.size();
    const std::string item = Upper(parameters.substr(position, end - position));
    position = end + 1;
    // Two blanks in a row give an empty item, which is skipped rather than refused.
    if (item.empty()) continue;
    if (item.compare(0, 5, "SIZE=") == 0) {
      const std::string digits = item.substr(5);
      // At most 18 digits keeps the number within 64 bits, so std::stoull below cannot throw for a
      // value out of range. A 19-digit size gets the 501, not the 552.
      if (digits.empty() || digits.size() > 18 ||
          digits.find_first_not_of("0123456789") != std::string::npos) {
        return "501 5.5.4 Bad SIZE parameter\r\n";
      }
      // This is the size the client announces; MessageLine counts the bytes that really arrive, so
      // a client that leaves SIZE out is still held to the limit.
      if (std::stoull(digits) > maxBytes) return "552 5.3.4 Message size exceeds the limit\r\n";
    } else if (item != "BODY=7BIT" && item != "BODY=8BITMIME") {
      return "555 5.5.4 Unsupported MAIL parameter\r\n";
    }
  }
  return std::string();
}

}  // namespace

// A message on its way into the folder: written to a hidden temporary file
// as it arrives, renamed to its own name when whole, removed otherwise. In
// memory (no folder: -1) it is only held, and TakeData gives it away.
class SmtpSink::MessageFile {
 public:
  explicit MessageFile(int folder) : folder_(folder) {}
  ~MessageFile() { Discard(); }
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;

  // Creates the temporary file; false with errno set (EEXIST: take another).
  bool Create(const std::string& temporaryName) {
    // held_ stands in for the descriptor in memory, so that open() answers the same question in
    // both modes.
    if (inMemory()) {
      held_ = true;
      return true;
    }
    fd_.Reset(CreatePrivateFile(folder_, temporaryName));
    if (open()) temporary_ = temporaryName;
    return open();
  }
  bool open() const { return inMemory() ? held_ : fd_.get() >= 0; }

  bool Write(const char* data, size_t length) {
    // Bytes gather until the buffer reaches 64 KiB: with 65,000 held, another 1,000 make 66,000
    // and are written out. In memory nothing is flushed, and the buffer is the message itself.
    buffer_.append(data, length);
    return inMemory() || buffer_.size() < kWriteChunk || Flush();
  }

  // Writes the rest and gives the file `name`, never replacing a file that
  // is there: 0, EEXIST (the file stays, try another name) or another errno.
  // In memory there is no name to take: 0.
  int Commit(const std::string& name) {
    if (inMemory()) return 0;
    // False on a second call after EEXIST: the data is already written and the descriptor
    // released, so only the rename is tried again, under the new name.
    if (open()) {
      const bool written = Flush();
      // The result of close counts because some file systems report a failed write only then.
      // Release hands the descriptor over first, so that fd_ does not close it a second time.
      const bool closed = close(fd_.Release()) == 0;
      if (!written || !closed) return EIO;
    }
    if (renameat2(folder_, temporary_.c_str(), folder_, name.c_str(), RENAME_NOREPLACE) == 0) {
      // Clearing the name tells Discard, which the destructor calls, that there is no temporary
      // file left to remove.
      temporary_.clear();
      return 0;
    }
    // EEXIST returns here with temporary_ kept, which is what allows another Commit. Only EINVAL
    // goes on to the fallback, where linkat also fails if the name is taken, so an existing file
    // is not replaced there either.
    if (errno != EINVAL) return errno;
    // A file system without the no-replace rename: a second link, then the
    // temporary name goes.
    if (linkat(folder_, temporary_.c_str(), folder_, name.c_str(), 0) != 0) return errno;
    unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
    return 0;
  }

  // The message held in memory, after Commit.
  std::string TakeData() {
    held_ = false;
    return std::move(buffer_);
  }

  // May run more than once for one message: after a refusal and again from the destructor. Each
  // step leaves a state in which repeating it does nothing. The buffer's memory is given up too,
  // since the rest of a refused message may still take a while to arrive.
  void Discard() {
    fd_.Reset();
    if (!temporary_.empty()) unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
    held_ = false;
    buffer_.clear();
    buffer_.shrink_to_fit();
  }

 private:
  bool inMemory() const { return folder_ < 0; }
  bool Flush() {
    if (!WriteFully(fd_.get(), buffer_)) return false;
    buffer_.clear();
    return true;
  }

  int folder_;
  Descriptor fd_;
  std::string temporary_;  // the temporary name while the file has it
  bool held_ = false;      // in memory: a message is under way
  std::string buffer_;
};

// The session's handler for one connection: the envelope so far, the
// message on its way into its file, and the sink's replies.
class SmtpSink::Conversation final : public SessionHandler {
 public:
  explicit Conversation(SmtpSink& sink) : sink_(sink), host_(sink.options_.hostName) {}

  SessionReply Greeting() override { return {"220 " + host_ + " ESMTP alertmail-sink ready\r\n"}; }
  SessionReply Hello(const SmtpCommand& command) override;
  SessionReply Mail(const SmtpCommand& command) override;
  SessionReply Recipient(const SmtpCommand& command) override;
  SessionReply Data(const SmtpCommand& command) override;
  SessionReply Reset(const SmtpCommand& command) override {
    ResetTransaction();
    // The transaction is dropped even when the arguments earn the 501.
    return {command.arguments.empty() ? "250 2.0.0 Ok\r\n" : "501 5.5.4 Syntax: RSET\r\n"};
  }
  SessionReply Noop(const SmtpCommand&) override { return {"250 2.0.0 Ok\r\n"}; }
  SessionReply Verify(const SmtpCommand&) override {
    return {"252 2.5.2 Cannot verify the user, but will take the message\r\n"};
  }
  SessionReply Quit(const SmtpCommand&) override { return {"221 2.0.0 " + host_ + " Bye\r\n", true}; }
  SessionReply Optional(const SmtpCommand&) override { return {"502 5.5.1 Command not implemented\r\n"}; }
  SessionReply Unspoken(const SmtpCommand&) override { return {"502 5.5.1 Command not implemented\r\n"}; }
  SessionReply Other(const SmtpCommand&) override { return {"500 5.5.1 Command unrecognized\r\n"}; }
  SessionReply MessageLine(const MessagePiece& piece) override;
  SessionReply MessageEnd(MessageEnding ending) override;
  SessionReply LimitReached(SessionLimit limit) override;

 private:
  // Leaves helo_ alone, so a client can send its next MAIL without greeting again.
  void ResetTransaction() {
    open_ = false;
    mailFrom_.clear();
    rcptTo_.clear();
  }
  // The first refusal decides the reply; the file goes at once, and the
  // rest of the message is read and dropped.
  void Refuse(const char* reply) {
    // size_ stays as it is, because the bytes already claimed from the run's total are returned in
    // MessageEnd, not here.
    if (refusal_.empty()) refusal_ = reply;
    file_->Discard();
  }
  // Gives the file its name (stem_, another when taken) and records the
  // message: empty, or the refusal.
  std::string Store();
  SessionReply TimedOut(bool sessionTime) const {
    return {"421 4.4.2 " + host_ + (sessionTime ? " Session time limit reached" : " Idle for too long") +
                ", closing the connection\r\n",
            true};
  }

  SmtpSink& sink_;
  const std::string host_;
  std::string helo_;
  bool open_ = false;  // MAIL FROM given: a transaction is open
  std::string mailFrom_;
  std::vector<std::string> rcptTo_;
  // The message under way: its file, its name, the bytes taken from the
  // run's total, and why it is refused ("" while it is not).
  std::unique_ptr<MessageFile> file_;
  std::string stem_;
  uint64_t size_ = 0;
  std::string refusal_;
};

SmtpSink::~SmtpSink() {
  // The server stops before the folder is closed, since conversations create, rename and remove
  // files through this descriptor.
  Stop();
  if (folder_ >= 0) close(folder_);
}

bool SmtpSink::Open(const SinkOptions& options, std::string* error) {
  options_ = options;
  log_ = std::make_unique<ConversationLog>(options_.show, options_.keepConversations);
  // Opening again replaces the earlier folder. In memory folder_ stays -1, which is what
  // MessageFile takes as the sign to hold the message itself.
  if (folder_ >= 0) close(folder_);
  folder_ = -1;
  if (options_.inMemory) return true;
  folder_ = OpenPrivateFolder(options_.directory, error);
  return folder_ >= 0;
}

bool SmtpSink::Listen(std::string* error) {
  LoopbackServerOptions server;
  server.maxConnections = options_.maxConnections;
  server.maxConnectionsInAll = options_.maxConnectionsInAll;
  server.onlyThisProcess = options_.onlyThisProcess;
  server.serveOnAcceptor = options_.serveOnAcceptor;
  // The callbacks hold `this`, so the sink must stay in place while the server runs; the
  // destructor stops it for that reason.
  server.serve = [this](LoopbackConnection& connection) {
    Converse(connection.client(), [&connection] { return connection.stopping(); }, connection.number());
  };
  server.refuse = [](Stream& client, LoopbackServerOptions::Refusal why) {
    client.SendAll(why == LoopbackServerOptions::Refusal::kBusy
                       ? "421 4.3.2 Too many connections, try again later\r\n"
                       : "421 4.3.2 No more connections are taken in this run\r\n",
                   DeadlineIn(kRefusalSendMs));
  };
  if (options_.notice) {
    server.strangerDropped = [this] { options_.notice("* sink: dropped a connection from another process"); };
  }
  return server_.Start(server, error);
}

void SmtpSink::Stop() { server_.Stop(); }

std::vector<SinkMessage> SmtpSink::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<RelayedConversation> SmtpSink::Conversations() const {
  // Before Open there is no log, and the answer is an empty list.
  return log_ ? log_->All() : std::vector<RelayedConversation>();
}

void SmtpSink::Serve(Stream& client, const std::function<bool()>& stopping) {
  Converse(client, stopping, ConversationLog::kNext);
}

void SmtpSink::Converse(Stream& client, const std::function<bool()>& stopping, size_t number) {
  RelayedConversation state;
  state.connected = true;  // the client reached the server it meant: this one
  Transcript transcript(&state, log_->Shower());
  const std::string name =
      number == ConversationLog::kNext ? "a connection" : "connection " + std::to_string(number + 1);
  // Numbers count from 0 and are shown from 1: number 0 appears as "connection 1". One that comes
  // through Serve has no number to show.
  transcript.Note(name + " accepted");
  SessionOptions session;
  session.maxCommandLine = kMaxCommandLine;
  session.idleTimeoutMs = options_.idleTimeoutMs;
  session.sessionTimeoutMs = options_.sessionTimeoutMs;
  session.maxErrors = kMaxBadCommands;
  Conversation conversation(*this);
  SmtpSession(client, session, conversation, transcript).Serve(stopping);
  transcript.Finish();
  transcript.Note(name + " closed");
  // Comes last, so that the record is kept after the transcript has finished with it.
  log_->Keep(number, state);
}

SessionReply SmtpSink::Conversation::Hello(const SmtpCommand& command) {
  const bool extended = command.verb == "EHLO";
  if (command.arguments.empty() || HasControl(command.arguments)) {
    return {extended ? "501 5.5.4 Syntax: EHLO hostname\r\n" : "501 5.5.4 Syntax: HELO hostname\r\n"};
  }
  helo_ = command.arguments;
  // A new greeting in mid-session drops the open transaction, and MAIL must be given again. A
  // greeting refused above leaves both the old name and the transaction as they were.
  ResetTransaction();
  if (!extended) return {"250 " + host_ + "\r\n"};
  return {"250-" + host_ + "\r\n250-8BITMIME\r\n250 SIZE " + std::to_string(sink_.options_.maxMessageBytes) + "\r\n"};
}

SessionReply SmtpSink::Conversation::Mail(const SmtpCommand& command) {
  if (helo_.empty()) return {"503 5.5.1 Send HELO or EHLO first\r\n"};
  if (open_) return {"503 5.5.1 Sender already given\r\n"};
  std::string path, parameters;
  if (!ParsePath(command.arguments, "FROM:", &path, &parameters)) return {"501 5.5.4 Syntax: MAIL FROM:<address>\r\n"};
  std::string refusal = CheckMailParameters(parameters, sink_.options_.maxMessageBytes);
  if (!refusal.empty()) return {refusal};
  // Set after every check has passed, so a refused MAIL leaves no transaction open and the client
  // can try again.
  open_ = true;
  mailFrom_ = path;
  return {"250 2.1.0 Sender ok\r\n"};
}

SessionReply SmtpSink::Conversation::Recipient(const SmtpCommand& command) {
  if (!open_) return {"503 5.5.1 Need MAIL before RCPT\r\n"};
  std::string path, parameters;
  if (!ParsePath(command.arguments, "TO:", &path, &parameters) || path.empty()) {
    return {"501 5.5.4 Syntax: RCPT TO:<address>\r\n"};
  }
  if (!parameters.empty()) return {"555 5.5.4 Unsupported RCPT parameter\r\n"};
  // The recipients already taken stay: with a limit of 2, the third gets this 452 and the message
  // can still go to the first two. An address given twice is kept twice and counts twice.
  if (rcptTo_.size() >= sink_.options_.maxRecipients) return {"452 4.5.3 Too many recipients\r\n"};
  rcptTo_.push_back(path);
  return {"250 2.1.5 Recipient ok\r\n"};
}

SessionReply SmtpSink::Conversation::Data(const SmtpCommand& command) {
  if (!open_) return {"503 5.5.1 Need MAIL before DATA\r\n"};
  if (!command.arguments.empty()) return {"501 5.5.4 Syntax: DATA\r\n"};
  if (rcptTo_.empty()) return {"554 5.5.1 No valid recipients\r\n"};
  // Must stay the last check, because it claims one of the run's messages: a DATA refused above
  // costs nothing. From here on the claim is settled in MessageEnd.
  if (!sink_.TakeMessage()) return {"452 4.3.1 No more messages are taken in this run\r\n"};
  file_ = std::make_unique<MessageFile>(sink_.folder_);
  for (int i = 0; i < kNameAttempts; ++i) {
    stem_ = sink_.NextFileStem();
    // Only a name that is taken is worth another try; any other error would meet the next name
    // too.
    if (file_->Create("." + stem_ + ".part") || errno != EEXIST) break;
  }
  size_ = 0;
  // A file that could not be created does not stop the 354: the message is read and dropped, and
  // the client gets this 451 after its final dot.
  refusal_ = file_->open() ? std::string() : "451 4.3.0 Cannot store the message\r\n";
  return {"354 End data with <CR><LF>.<CR><LF>\r\n"};
}

SessionReply SmtpSink::Conversation::MessageLine(const MessagePiece& piece) {
  // A piece that does not end its line is either part of a line over 1000 octets or the last bytes
  // before a cut. In the second case the text is not sent, as MessageEnd answers for the cut
  // instead.
  if (!piece.whole) Refuse("500 5.5.2 Message refused: a line is longer than 1000 octets\r\n");
  if (!refusal_.empty()) return {};
  // Takes off the dot that the client added to a line beginning with one: "..end\r\n" is 7 bytes
  // and is stored as the 6 of ".end\r\n". Sizes are counted after this, with line ends.
  const size_t skip = piece.lineStart && piece.bytes[0] == '.' ? 1 : 0;
  const size_t length = piece.bytes.size() - skip;
  if (size_ + length > sink_.options_.maxMessageBytes) {
    Refuse("552 5.3.4 Message size exceeds the limit\r\n");
  } else if (!sink_.TakeBytes(length)) {
    Refuse("452 4.3.1 The space for messages in this run is used up\r\n");
  } else {
    size_ += length;
    if (!file_->Write(piece.bytes.data() + skip, length)) Refuse("451 4.3.0 Cannot store the message\r\n");
  }
  return {};
}

SessionReply SmtpSink::Conversation::MessageEnd(MessageEnding ending) {
  std::string refusal = refusal_;
  if (ending == MessageEnding::kWhole && refusal.empty()) refusal = Store();
  const bool stored = ending == MessageEnding::kWhole && refusal.empty();
  // Returns the claim made in Data and the bytes taken in MessageLine. size_ holds only bytes that
  // TakeBytes granted, so the total cannot fall below zero.
  if (!stored) sink_.GiveBack(true, size_);
  // Destroying the file removes a temporary one that was not committed. A committed one has no
  // temporary name any more and stays.
  file_.reset();
  ResetTransaction();
  if (ending == MessageEnding::kWhole) return {stored ? "250 2.0.0 Stored as " + stem_ + ".eml\r\n" : refusal};
  if (ending == MessageEnding::kClientLeft) return {std::string(), true};
  return TimedOut(ending == MessageEnding::kSessionTime);
}

SessionReply SmtpSink::Conversation::LimitReached(SessionLimit limit) {
  switch (limit) {
    case SessionLimit::kCommandTooLong:
      // Does not end the conversation: the session goes on with the next line, and this 500 counts
      // as one of its errors.
      return {"500 5.5.2 Line too long\r\n"};
    case SessionLimit::kTooManyErrors:
      return {"421 4.7.0 " + host_ + " Too many errors, closing the connection\r\n", true};
    case SessionLimit::kIdle:
    case SessionLimit::kSessionTime:
      break;
  }
  return TimedOut(limit == SessionLimit::kSessionTime);
}

std::string SmtpSink::Conversation::Store() {
  int committed = file_->Commit(stem_ + ".eml");
  for (int i = 1; committed == EEXIST && i < kNameAttempts; ++i) {
    // stem_ itself changes, so the path recorded below and the "Stored as" reply name the file as
    // it was finally called.
    stem_ = sink_.NextFileStem();
    committed = file_->Commit(stem_ + ".eml");
  }
  if (committed != 0) return "451 4.3.0 Cannot store the message\r\n";
  SinkMessage message;
  message.helo = helo_;
  message.mailFrom = mailFrom_;
  message.rcptTo = rcptTo_;
  if (sink_.options_.inMemory) {
    // Moves the buffer out, so this must follow Commit and can be done once per message.
    message.data = file_->TakeData();
  } else {
    message.path = sink_.options_.directory + "/" + stem_ + ".eml";
  }
  message.size = size_;
  sink_.Stored(message);
  return std::string();
}

void SmtpSink::Stored(const SinkMessage& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
  }
  // Called after the lock is released: a callback that asks for Messages() would otherwise wait
  // for a mutex its own thread holds. Nothing here keeps callbacks from different connections
  // apart.
  if (options_.onMessage) options_.onMessage(message);
}

bool SmtpSink::TakeMessage() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (messagesTaken_ >= options_.maxMessages) return false;
  ++messagesTaken_;
  return true;
}

bool SmtpSink::TakeBytes(uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checking and adding under one lock makes the claim a single step. It is all or nothing: with a
  // total of 1,000 and 900 taken, a claim of 200 fails and leaves 900, so a later 100 still fits.
  if (bytesTaken_ + count > options_.maxTotalBytes) return false;
  bytesTaken_ += count;
  return true;
}

void SmtpSink::GiveBack(bool message, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (message) --messagesTaken_;
  bytesTaken_ -= bytes;
}

std::string SmtpSink::NextFileStem() {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) == nullptr || std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0) {
    // If the time cannot be formatted the stamp is left empty, and the counter alone tells the
    // names apart.
    stamp[0] = '\0';
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The counter separates messages that arrive in the same second. A file already in the folder
  // can still have the name, which the retries in Data and Store deal with.
  return "alert-" + std::string(stamp) + "-" + std::to_string(++fileCounter_);
}

// Reads at most `limit` bytes and tells through `cut` whether there was more. On a read error it
// returns false, and `data` may hold the part read before it.
bool ReadStoredMessage(const std::string& path, size_t limit, std::string* data, bool* cut) {
  data->clear();
  *cut = false;
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
  // link's target is not read.
  const Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char chunk[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // Cannot wrap, since `data` is not filled beyond `limit`. With a limit of 100,000 and full
    // reads, the first adds 65,536 and the second only 34,464, and `cut` is set. A file of exactly
    // the limit leaves room 0, and the next read returns 0, so it is not marked as cut.
    const size_t room = limit - data->size();
    data->append(chunk, std::min(room, static_cast<size_t>(n)));
    if (static_cast<size_t>(n) > room) {
      *cut = true;
      break;
    }
  }
  return ok;
}

}  // namespace mailkit
