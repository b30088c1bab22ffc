/*
 * Receives mail over SMTP and keeps every accepted message as a file and in a list. Start prepares
 * the folder and gives the loopback server a handler that runs Serve for a connection. Serve reads
 * command lines in a loop, holds the greeting name and the current transaction as locals, and
 * chooses one answer per command. On DATA it lets ReadMessage take over the same reader until the
 * final dot, then Store writes the file, adds the message to the list and calls the callback.
 * Connections share only the options, the list and the file counter; the mutex guards the last
 * two.
 */
#include "mailkit/smtp_sink.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "mailkit/line_reader.h"
#include "mailkit/text.h"

namespace mailkit {

namespace {

constexpr int kMaxBadCommands = 10;

std::string TrimBlanks(const std::string& text) { return Trim(text, " \t"); }

// Splits "MAIL FROM:<path> params" after the verb: `keyword` is "FROM:" or
// "TO:". Blanks after the colon are tolerated, as many clients send them.
bool ParsePath(const std::string& arguments, const char* keyword, std::string* path,
               std::string* parameters) {
  std::string key = keyword;
  // substr stops at the end of a short text, so one shorter than the keyword fails here and the
  // substr below stays in range. Case is ignored: "from:" matches too.
  if (Upper(arguments.substr(0, key.size())) != key) return false;
  std::string rest = TrimBlanks(arguments.substr(key.size()));
  if (rest.empty() || rest[0] != '<') return false;
  size_t close = rest.find('>');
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
    std::string item = Upper(parameters.substr(position, end - position));
    // Steps over the blank; after the last item this lies beyond the text and ends the loop. Two
    // blanks in a row give an empty item, which is skipped.
    position = end + 1;
    if (item.empty()) continue;
    if (item.compare(0, 5, "SIZE=") == 0) {
      std::string digits = item.substr(5);
      // At most 18 digits always fit an unsigned long long, so stoull below cannot throw.
      if (digits.empty() || digits.size() > 18 ||
          digits.find_first_not_of("0123456789") != std::string::npos) {
        return "501 5.5.4 Bad SIZE parameter\r\n";
      }
      // This is only the size the client announces; ReadMessage counts the real bytes against the
      // same limit.
      if (std::stoull(digits) > maxBytes) return "552 5.3.4 Message size exceeds the limit\r\n";
    } else if (item != "BODY=7BIT" && item != "BODY=8BITMIME") {
      return "555 5.5.4 Unsupported MAIL parameter\r\n";
    }
  }
  return std::string();
}

// The flag is needed because an empty mailFrom is a valid sender and cannot mean "no MAIL yet".
// Assigning a fresh Transaction is how Serve resets it.
struct Transaction {
  bool open = false;
  std::string mailFrom;
  std::vector<std::string> rcptTo;
};

// Reads the message after the 354 reply up to the line holding a single dot.
// A line starts only after CR LF, so a dot after a bare line feed neither
// ends the message nor is taken away. Returns false when the connection ended
// first; otherwise *reply is the refusal, or empty when the message is fine.
bool ReadMessage(LineReader& reader, size_t maxBytes, std::string* data, std::string* reply) {
  bool atLineStart = true;
  bool overlong = false;
  bool oversize = false;
  std::string line;
  for (;;) {
    LineReader::Result result = reader.Read(kMaxTextLine, &line);
    if (result == LineReader::kTooLong) {
      // The message is already lost, but reading goes on to the final dot; otherwise the rest of
      // the text would be taken for commands.
      overlong = true;
      atLineStart = true;
      continue;
    }
    // A timeout or a stop ends the message just as a closed connection does.
    if (result != LineReader::kLine) return false;
    if (atLineStart && line == ".\r\n") break;
    // Takes away the dot the client added: "..end" becomes ".end".
    size_t skip = atLineStart && line[0] == '.' ? 1 : 0;
    // After "text\n" without a CR the next line does not count as a line start, so its leading dot
    // stays.
    atLineStart = line.size() >= 2 && line[line.size() - 2] == '\r';
    if (oversize || overlong) continue;
    // The removed dot does not count, and a message of exactly maxBytes still fits.
    if (data->size() + line.size() - skip > maxBytes) {
      oversize = true;
      data->clear();
      continue;
    }
    data->append(line, skip, std::string::npos);
  }
  // When both happened, the overlong line decides the reply.
  if (overlong) {
    *reply = "500 5.5.2 Message refused: a line is longer than 1000 octets\r\n";
  } else if (oversize) {
    *reply = "552 5.3.4 Message size exceeds the limit\r\n";
  }
  return true;
}

}  // namespace

// The handlers use mutex_ and messages_, which are destroyed before server_, so the server has to
// stop first.
SmtpSink::~SmtpSink() { Stop(); }

bool SmtpSink::Start(const SinkOptions& options, std::string* error) {
  // Copied before the server starts, because Serve reads options_ without a lock.
  options_ = options;
  std::error_code failure;
  std::filesystem::create_directories(options_.directory, failure);
  // A folder that already exists is no failure; the second test catches a path that is something
  // other than a folder.
  if (failure || !std::filesystem::is_directory(options_.directory)) {
    *error = options_.directory + ": cannot create the folder" +
             (failure ? ": " + failure.message() : std::string());
    return false;
  }
  // The second function answers connections over the limit with a temporary 421, so a client may
  // try again.
  return server_.Start([this](Socket client, size_t) { Serve(client); }, options_.maxConnections,
                       [](Socket client) { SendAll(client, "421 4.3.2 Too many connections, try again later\r\n"); },
                       error);
}

void SmtpSink::Stop() { server_.Stop(); }

std::vector<SinkMessage> SmtpSink::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void SmtpSink::Serve(Socket client) {
  LineReader reader(client, server_.stopping(), options_.idleTimeoutMs);
  const std::string& host = options_.hostName;
  auto reply = [client](const std::string& text) { return SendAll(client, text); };
  if (!reply("220 " + host + " ESMTP alertmail-sink ready\r\n")) return;

  // Empty means no greeting yet. It is kept outside the transaction so that RSET and a finished
  // message leave it alone.
  std::string helo;
  Transaction transaction;
  int badCommands = 0;
  std::string line;
  for (;;) {
    LineReader::Result result = reader.Read(kMaxCommandLine, &line);
    if (result == LineReader::kTimeout) {
      reply("421 4.4.2 " + host + " Idle for too long, closing the connection\r\n");
      return;
    }
    if (result == LineReader::kStopped) {
      reply("421 4.3.2 " + host + " Shutting down\r\n");
      return;
    }
    if (result == LineReader::kClosed) return;
    std::string answer;
    if (result == LineReader::kTooLong) {
      answer = "500 5.5.2 Line too long\r\n";
    } else {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      size_t blank = line.find(' ');
      std::string verb = Upper(line.substr(0, blank));
      std::string arguments = blank == std::string::npos ? std::string() : TrimBlanks(line.substr(blank + 1));
      std::string path, parameters;
      if (verb == "HELO" || verb == "EHLO") {
        if (arguments.empty() || HasControl(arguments)) {
          answer = "501 5.5.4 Syntax: " + verb + " hostname\r\n";
        } else {
          helo = arguments;
          // A new greeting also drops a sender and recipients already given.
          transaction = Transaction();
          // In the EHLO answer "250-" marks a line with more to follow and "250 " the last one.
          // SIZE announces the limit that is enforced later.
          answer = verb == "HELO" ? "250 " + host + "\r\n"
                                  : "250-" + host + "\r\n250-8BITMIME\r\n250 SIZE " +
                                        std::to_string(options_.maxMessageBytes) + "\r\n";
        }
      } else if (verb == "MAIL") {
        if (helo.empty()) {
          answer = "503 5.5.1 Send HELO or EHLO first\r\n";
        } else if (transaction.open) {
          answer = "503 5.5.1 Sender already given\r\n";
        } else if (!ParsePath(arguments, "FROM:", &path, &parameters)) {
          answer = "501 5.5.4 Syntax: MAIL FROM:<address>\r\n";
        } else {
          answer = CheckMailParameters(parameters, options_.maxMessageBytes);
          if (answer.empty()) {
            transaction.open = true;
            transaction.mailFrom = path;
            answer = "250 2.1.0 Sender ok\r\n";
          }
        }
      } else if (verb == "RCPT") {
        if (!transaction.open) {
          answer = "503 5.5.1 Need MAIL before RCPT\r\n";
        } else if (!ParsePath(arguments, "TO:", &path, &parameters) || path.empty()) {
          answer = "501 5.5.4 Syntax: RCPT TO:<address>\r\n";
        } else if (!parameters.empty()) {
          answer = "555 5.5.4 Unsupported RCPT parameter\r\n";
        } else if (transaction.rcptTo.size() >= options_.maxRecipients) {
          // A 4xx reply: the recipients already taken stay valid, and DATA can still follow for
          // them.
          answer = "452 4.5.3 Too many recipients\r\n";
        } else {
          transaction.rcptTo.push_back(path);
          answer = "250 2.1.5 Recipient ok\r\n";
        }
      } else if (verb == "DATA") {
        if (!arguments.empty()) {
          answer = "501 5.5.4 Syntax: DATA\r\n";
        } else if (!transaction.open) {
          answer = "503 5.5.1 Need MAIL before DATA\r\n";
        } else if (transaction.rcptTo.empty()) {
          answer = "554 5.5.1 No valid recipients\r\n";
        } else {
          // Sent here and not at the end of the loop, because the client waits for it before
          // sending the message.
          if (!reply("354 End data with <CR><LF>.<CR><LF>\r\n")) return;
          SinkMessage message;
          // If the connection ends inside the message, nothing is stored and no reply is sent.
          if (!ReadMessage(reader, options_.maxMessageBytes, &message.data, &answer)) return;
          if (answer.empty()) {
            message.helo = helo;
            message.mailFrom = transaction.mailFrom;
            message.rcptTo = transaction.rcptTo;
            Store(&message, &answer);
          }
          // Stored or refused, the transaction is over, and the next message needs its own MAIL.
          transaction = Transaction();
        }
      } else if (verb == "RSET") {
        transaction = Transaction();
        answer = arguments.empty() ? "250 2.0.0 Ok\r\n" : "501 5.5.4 Syntax: RSET\r\n";
      } else if (verb == "NOOP") {
        answer = "250 2.0.0 Ok\r\n";
      } else if (verb == "QUIT") {
        reply("221 2.0.0 " + host + " Bye\r\n");
        return;
      } else if (verb == "VRFY") {
        answer = "252 2.5.2 Cannot verify the user, but will take the message\r\n";
      } else if (verb == "EXPN" || verb == "HELP" || verb == "ETRN" || verb == "TURN" ||
                 verb == "BDAT" || verb == "AUTH" || verb == "STARTTLS") {
        answer = "502 5.5.1 Command not implemented\r\n";
      } else {
        answer = "500 5.5.1 Command unrecognized\r\n";
      }
    }
    // Only 5xx answers count, not 451 or 452. The eleventh closes the connection, and the client
    // gets the 421 in place of that answer.
    if (answer[0] == '5' && ++badCommands > kMaxBadCommands) {
      reply("421 4.7.0 " + host + " Too many errors, closing the connection\r\n");
      return;
    }
    if (!reply(answer)) return;
  }
}

// Takes the lock twice, for the name and for the list, so that a slow write does not hold up other
// connections.
bool SmtpSink::Store(SinkMessage* message, std::string* reply) {
  std::FILE* file = nullptr;
  {
    // Covers the counter and also gmtime, whose result lies in storage shared by all threads.
    std::lock_guard<std::mutex> lock(mutex_);
    char stamp[32];
    std::time_t now = std::time(nullptr);
    // After a return of 0 the buffer's content is undefined, so the stamp is made empty.
    if (std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", std::gmtime(&now)) == 0) stamp[0] = '\0';
    // Never overwrite: the next free number in this second.
    while (file == nullptr) {
      message->path = (std::filesystem::path(options_.directory) /
                       ("alert-" + std::string(stamp) + "-" + std::to_string(++fileCounter_) + ".eml"))
                          .string();
      // Cleared so that an EEXIST left from an earlier call is not taken for the result of this
      // fopen.
      errno = 0;
      // "x" makes fopen fail when the file exists instead of emptying it; "b" keeps line ends as
      // received.
      file = std::fopen(message->path.c_str(), "wbx");
      // Only a taken name is worth another number; any other error, such as a missing folder,
      // would repeat forever.
      if (file == nullptr && errno != EEXIST) break;
    }
  }
  bool stored = file != nullptr;
  if (stored) {
    stored = std::fwrite(message->data.data(), 1, message->data.size(), file) == message->data.size();
    // fclose writes out what is still buffered and can fail on a full disk. It stands first so
    // that the file is closed even after a failed write.
    stored = std::fclose(file) == 0 && stored;
    if (!stored) std::remove(message->path.c_str());
  }
  if (!stored) {
    *reply = "451 4.3.0 Cannot store the message\r\n";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Added only once the file is complete, so Messages() lists no message whose writing failed.
    messages_.push_back(*message);
    *reply = "250 2.0.0 Stored as " + std::filesystem::path(message->path).filename().string() + "\r\n";
  }
  // Called without the lock, so the callback may use Messages(). Serve sends the 250 only after it
  // returns, so a slow callback keeps the client waiting.
  if (options_.onMessage) options_.onMessage(*message);
  return true;
}

}  // namespace mailkit
