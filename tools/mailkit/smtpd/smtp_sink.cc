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

constexpr int kMaxBadCommands = 10;
constexpr int kRefusalSendMs = 1000;       // a 421 to a connection over a cap
constexpr size_t kWriteChunk = 64 * 1024;  // what a message file buffers before writing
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
    if (item.empty()) continue;
    if (item.compare(0, 5, "SIZE=") == 0) {
      const std::string digits = item.substr(5);
      if (digits.empty() || digits.size() > 18 ||
          digits.find_first_not_of("0123456789") != std::string::npos) {
        return "501 5.5.4 Bad SIZE parameter\r\n";
      }
      if (std::stoull(digits) > maxBytes) return "552 5.3.4 Message size exceeds the limit\r\n";
    } else if (item != "BODY=7BIT" && item != "BODY=8BITMIME") {
      return "555 5.5.4 Unsupported MAIL parameter\r\n";
    }
  }
  return std::string();
}

}  // namespace

// A message on its way into the folder: written to a hidden temporary file
// as it arrives, renamed to its own name when whole, removed otherwise.
class SmtpSink::MessageFile {
 public:
  explicit MessageFile(int folder) : folder_(folder) {}
  ~MessageFile() { Discard(); }
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;

  // Creates the temporary file; false with errno set (EEXIST: take another).
  bool Create(const std::string& temporaryName) {
    fd_.Reset(CreatePrivateFile(folder_, temporaryName));
    if (open()) temporary_ = temporaryName;
    return open();
  }
  bool open() const { return fd_.get() >= 0; }

  bool Write(const char* data, size_t length) {
    buffer_.append(data, length);
    return buffer_.size() < kWriteChunk || Flush();
  }

  // Writes the rest and gives the file `name`, never replacing a file that
  // is there: 0, EEXIST (the file stays, try another name) or another errno.
  int Commit(const std::string& name) {
    if (open()) {
      const bool written = Flush();
      const bool closed = close(fd_.Release()) == 0;
      if (!written || !closed) return EIO;
    }
    if (renameat2(folder_, temporary_.c_str(), folder_, name.c_str(), RENAME_NOREPLACE) == 0) {
      temporary_.clear();
      return 0;
    }
    if (errno != EINVAL) return errno;
    // A file system without the no-replace rename: a second link, then the
    // temporary name goes.
    if (linkat(folder_, temporary_.c_str(), folder_, name.c_str(), 0) != 0) return errno;
    unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
    return 0;
  }

  void Discard() {
    fd_.Reset();
    if (!temporary_.empty()) unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
    buffer_.clear();
    buffer_.shrink_to_fit();
  }

 private:
  bool Flush() {
    if (!WriteFully(fd_.get(), buffer_)) return false;
    buffer_.clear();
    return true;
  }

  int folder_;
  Descriptor fd_;
  std::string temporary_;  // the temporary name while the file has it
  std::string buffer_;
};

// One conversation: the client, where its lines come from, its deadline and
// what it has said so far.
struct SmtpSink::Session {
  Session(Stream& stream, int sessionTimeoutMs)
      : client(stream), reader(&stream), end(DeadlineIn(sessionTimeoutMs)) {}
  void ResetTransaction() {
    open = false;
    mailFrom.clear();
    rcptTo.clear();
  }

  Stream& client;
  StreamLineReader reader;
  const Deadline end;  // of the whole conversation
  std::string helo;
  bool open = false;  // MAIL FROM given: a transaction is open
  std::string mailFrom;
  std::vector<std::string> rcptTo;
  int badCommands = 0;
  bool over = false;  // the conversation has ended (QUIT, a lost connection, a limit)
};

// A command: its verb, its handler, and the state it needs before the
// handler runs (refused with 503 otherwise).
struct SmtpSink::Verb {
  enum class Needs { kNothing, kGreeting, kTransaction };
  const char* name;
  std::string (SmtpSink::*handle)(Session&, const std::string& arguments);
  Needs needs;
};

const SmtpSink::Verb SmtpSink::kVerbs[] = {
    {"HELO", &SmtpSink::Helo, Verb::Needs::kNothing},
    {"EHLO", &SmtpSink::Ehlo, Verb::Needs::kNothing},
    {"MAIL", &SmtpSink::Mail, Verb::Needs::kGreeting},
    {"RCPT", &SmtpSink::Rcpt, Verb::Needs::kTransaction},
    {"DATA", &SmtpSink::Data, Verb::Needs::kTransaction},
    {"RSET", &SmtpSink::Rset, Verb::Needs::kNothing},
    {"NOOP", &SmtpSink::Noop, Verb::Needs::kNothing},
    {"QUIT", &SmtpSink::Quit, Verb::Needs::kNothing},
    {"VRFY", &SmtpSink::Vrfy, Verb::Needs::kNothing},
    {"EXPN", &SmtpSink::NotImplemented, Verb::Needs::kNothing},
    {"HELP", &SmtpSink::NotImplemented, Verb::Needs::kNothing},
    {"ETRN", &SmtpSink::NotImplemented, Verb::Needs::kNothing},
    {"TURN", &SmtpSink::NotImplemented, Verb::Needs::kNothing},
    {"BDAT", &SmtpSink::NotImplemented, Verb::Needs::kNothing},
    {"AUTH", &SmtpSink::NotImplemented, Verb::Needs::kNothing},
    {"STARTTLS", &SmtpSink::NotImplemented, Verb::Needs::kNothing},
};

SmtpSink::~SmtpSink() {
  Stop();
  if (folder_ >= 0) close(folder_);
}

bool SmtpSink::Open(const SinkOptions& options, std::string* error) {
  options_ = options;
  if (folder_ >= 0) close(folder_);
  folder_ = OpenPrivateFolder(options_.directory, error);
  return folder_ >= 0;
}

bool SmtpSink::Listen(std::string* error) {
  LoopbackServerOptions server;
  server.maxConnections = options_.maxConnections;
  server.maxConnectionsInAll = options_.maxConnectionsInAll;
  server.onlyThisProcess = options_.onlyThisProcess;
  server.serve = [this](LoopbackConnection& connection) {
    Serve(connection.client(), [&connection] { return connection.stopping(); });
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

void SmtpSink::Serve(Stream& client, const std::function<bool()>& stopping) {
  Session s(client, options_.sessionTimeoutMs);
  if (!Reply(s, "220 " + options_.hostName + " ESMTP alertmail-sink ready\r\n")) return;
  std::string line;
  while (!s.over && !(stopping && stopping())) {
    const Deadline deadline = LineDeadline(s);
    const StreamLineReader::Result result = s.reader.Read(kMaxCommandLine, deadline, &line);
    if (result == StreamLineReader::kTimedOut) {
      Reply(s, TimedOutReply(s, deadline));
      return;
    }
    if (result != StreamLineReader::kLine && result != StreamLineReader::kTooLong) return;
    const std::string answer = result == StreamLineReader::kTooLong ? "500 5.5.2 Line too long\r\n" : Dispatch(s, line);
    if (answer.empty()) return;  // the handler ended the conversation itself
    if (answer[0] == '5' && ++s.badCommands > kMaxBadCommands) {
      Reply(s, "421 4.7.0 " + options_.hostName + " Too many errors, closing the connection\r\n");
      return;
    }
    if (!Reply(s, answer)) return;
  }
}

std::string SmtpSink::Dispatch(Session& s, const std::string& line) {
  const std::string command = Trim(line, "\r\n");
  const size_t blank = command.find(' ');
  const std::string verb = Upper(command.substr(0, blank));
  const std::string arguments = blank == std::string::npos ? std::string() : TrimBlanks(command.substr(blank + 1));
  for (const Verb& v : kVerbs) {
    if (verb != v.name) continue;
    if (v.needs == Verb::Needs::kGreeting && s.helo.empty()) return "503 5.5.1 Send HELO or EHLO first\r\n";
    if (v.needs == Verb::Needs::kTransaction && !s.open) return "503 5.5.1 Need MAIL before " + verb + "\r\n";
    return (this->*v.handle)(s, arguments);
  }
  return "500 5.5.1 Command unrecognized\r\n";
}

std::string SmtpSink::Helo(Session& s, const std::string& arguments) {
  if (arguments.empty() || HasControl(arguments)) return "501 5.5.4 Syntax: HELO hostname\r\n";
  s.helo = arguments;
  s.ResetTransaction();
  return "250 " + options_.hostName + "\r\n";
}

std::string SmtpSink::Ehlo(Session& s, const std::string& arguments) {
  if (arguments.empty() || HasControl(arguments)) return "501 5.5.4 Syntax: EHLO hostname\r\n";
  s.helo = arguments;
  s.ResetTransaction();
  return "250-" + options_.hostName + "\r\n250-8BITMIME\r\n250 SIZE " + std::to_string(options_.maxMessageBytes) +
         "\r\n";
}

std::string SmtpSink::Mail(Session& s, const std::string& arguments) {
  if (s.open) return "503 5.5.1 Sender already given\r\n";
  std::string path, parameters;
  if (!ParsePath(arguments, "FROM:", &path, &parameters)) return "501 5.5.4 Syntax: MAIL FROM:<address>\r\n";
  std::string refusal = CheckMailParameters(parameters, options_.maxMessageBytes);
  if (!refusal.empty()) return refusal;
  s.open = true;
  s.mailFrom = path;
  return "250 2.1.0 Sender ok\r\n";
}

std::string SmtpSink::Rcpt(Session& s, const std::string& arguments) {
  std::string path, parameters;
  if (!ParsePath(arguments, "TO:", &path, &parameters) || path.empty()) {
    return "501 5.5.4 Syntax: RCPT TO:<address>\r\n";
  }
  if (!parameters.empty()) return "555 5.5.4 Unsupported RCPT parameter\r\n";
  if (s.rcptTo.size() >= options_.maxRecipients) return "452 4.5.3 Too many recipients\r\n";
  s.rcptTo.push_back(path);
  return "250 2.1.5 Recipient ok\r\n";
}

std::string SmtpSink::Data(Session& s, const std::string& arguments) {
  if (!arguments.empty()) return "501 5.5.4 Syntax: DATA\r\n";
  if (s.rcptTo.empty()) return "554 5.5.1 No valid recipients\r\n";
  if (!TakeMessage()) return "452 4.3.1 No more messages are taken in this run\r\n";
  if (!Reply(s, "354 End data with <CR><LF>.<CR><LF>\r\n")) {
    GiveBack(true, 0);
    return std::string();
  }
  MessageFile file(folder_);
  std::string stem;
  for (int i = 0; i < kNameAttempts; ++i) {
    stem = NextFileStem();
    if (file.Create("." + stem + ".part") || errno != EEXIST) break;
  }
  uint64_t size = 0;
  std::string refusal = ReceiveMessage(s, file, &size);
  if (s.over) {  // the connection ended before the end of the message
    GiveBack(true, size);
    return std::string();
  }
  if (refusal.empty()) refusal = Store(s, file, &stem, size);
  if (!refusal.empty()) GiveBack(true, size);
  s.ResetTransaction();
  return refusal.empty() ? "250 2.0.0 Stored as " + stem + ".eml\r\n" : refusal;
}

std::string SmtpSink::Rset(Session& s, const std::string& arguments) {
  s.ResetTransaction();
  return arguments.empty() ? "250 2.0.0 Ok\r\n" : "501 5.5.4 Syntax: RSET\r\n";
}

std::string SmtpSink::Noop(Session&, const std::string&) { return "250 2.0.0 Ok\r\n"; }

std::string SmtpSink::Quit(Session& s, const std::string&) {
  s.over = true;
  return "221 2.0.0 " + options_.hostName + " Bye\r\n";
}

std::string SmtpSink::Vrfy(Session&, const std::string&) {
  return "252 2.5.2 Cannot verify the user, but will take the message\r\n";
}

std::string SmtpSink::NotImplemented(Session&, const std::string&) {
  return "502 5.5.1 Command not implemented\r\n";
}

bool SmtpSink::Reply(Session& s, const std::string& text) {
  if (s.client.SendAll(text, LineDeadline(s)) == IoStatus::kOk) return true;
  s.over = true;
  return false;
}

Deadline SmtpSink::LineDeadline(const Session& s) const {
  return std::min(DeadlineIn(options_.idleTimeoutMs), s.end);
}

std::string SmtpSink::TimedOutReply(const Session& s, Deadline missed) const {
  return "421 4.4.2 " + options_.hostName + (missed >= s.end ? " Session time limit reached" : " Idle for too long") +
         ", closing the connection\r\n";
}

// A line starts only after CR LF, so a dot after a bare line feed neither
// ends the message nor is taken away. The first refusal decides the reply;
// the file goes at once, and the rest of the message is read and dropped.
std::string SmtpSink::ReceiveMessage(Session& s, MessageFile& file, uint64_t* size) {
  std::string refusal = file.open() ? std::string() : "451 4.3.0 Cannot store the message\r\n";
  auto refuse = [&](const char* reply) {
    if (refusal.empty()) refusal = reply;
    file.Discard();
  };
  bool atLineStart = true;
  std::string line;
  for (;;) {
    const Deadline deadline = LineDeadline(s);
    const StreamLineReader::Result result = s.reader.Read(kMaxTextLine, deadline, &line);
    if (result == StreamLineReader::kTooLong) {
      refuse("500 5.5.2 Message refused: a line is longer than 1000 octets\r\n");
      atLineStart = true;
      continue;
    }
    if (result != StreamLineReader::kLine) {
      s.over = true;
      if (result == StreamLineReader::kTimedOut) Reply(s, TimedOutReply(s, deadline));
      return std::string();
    }
    if (atLineStart && line == ".\r\n") return refusal;
    const size_t skip = atLineStart && line[0] == '.' ? 1 : 0;
    atLineStart = line.size() >= 2 && line[line.size() - 2] == '\r';
    if (!refusal.empty()) continue;
    const size_t length = line.size() - skip;
    if (*size + length > options_.maxMessageBytes) {
      refuse("552 5.3.4 Message size exceeds the limit\r\n");
    } else if (!TakeBytes(length)) {
      refuse("452 4.3.1 The space for messages in this run is used up\r\n");
    } else {
      *size += length;
      if (!file.Write(line.data() + skip, length)) refuse("451 4.3.0 Cannot store the message\r\n");
    }
  }
}

std::string SmtpSink::Store(const Session& s, MessageFile& file, std::string* stem, uint64_t size) {
  int committed = file.Commit(*stem + ".eml");
  for (int i = 1; committed == EEXIST && i < kNameAttempts; ++i) {
    *stem = NextFileStem();
    committed = file.Commit(*stem + ".eml");
  }
  if (committed != 0) return "451 4.3.0 Cannot store the message\r\n";
  SinkMessage message;
  message.helo = s.helo;
  message.mailFrom = s.mailFrom;
  message.rcptTo = s.rcptTo;
  message.path = options_.directory + "/" + *stem + ".eml";
  message.size = size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
  }
  if (options_.onMessage) options_.onMessage(message);
  return std::string();
}

bool SmtpSink::TakeMessage() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (messagesTaken_ >= options_.maxMessages) return false;
  ++messagesTaken_;
  return true;
}

bool SmtpSink::TakeBytes(uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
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
    stamp[0] = '\0';
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return "alert-" + std::string(stamp) + "-" + std::to_string(++fileCounter_);
}

bool ReadStoredMessage(const std::string& path, size_t limit, std::string* data, bool* cut) {
  data->clear();
  *cut = false;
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
