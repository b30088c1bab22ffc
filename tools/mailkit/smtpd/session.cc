/*
 * Serves one SMTP conversation over a stream: it reads a command line, looks up its verb, lets the
 * handler form the reply and sends that reply. Serve loops over command lines and Dispatch handles
 * one of them. A 354 reply to DATA moves control into ReceiveMessage, which reads pieces until the
 * final dot, an early reply from the handler, or a cut that MessageCut settles. Replies go out
 * through Answer, which also counts errors. The flag over_ ties these together: whichever step
 * sets it, the loop in Serve stops before the next command.
 */
#include "mailkit/smtpd/session.h"

#include <algorithm>
#include <utility>

#include "mailkit/base/text.h"

namespace mailkit {

namespace {

SmtpCommand ParseCommand(const std::string& received) {
  SmtpCommand command;
  size_t end = received.size();
  if (end > 0 && received[end - 1] == '\n') --end;
  if (end > 0 && received[end - 1] == '\r') --end;
  command.line = received.substr(0, end);
  const std::string trimmed = Trim(command.line, "\r\n");
  const size_t blank = trimmed.find(' ');
  command.verb = Upper(trimmed.substr(0, blank));
  if (blank != std::string::npos) command.arguments = Trim(trimmed.substr(blank + 1), " \t");
  return command;
}

// The fourth character must be a space or a hyphen, so a first line of a multi-line reply counts
// too, but "3540" does not.
bool IsReply(const std::string& text, const char* code) {
  return text.size() >= 4 && text.compare(0, 3, code) == 0 && (text[3] == ' ' || text[3] == '-');
}

}  // namespace

// A verb of the table: the handler's function for it, and whether a 354
// reply to it starts a message.
struct SmtpSession::Verb {
  const char* name;
  SessionReply (SessionHandler::*handle)(const SmtpCommand&);
  bool startsMessage;
};

// Names must be upper case, since ParseCommand raises the verb before it is compared. A verb
// missing here goes to Other().
const SmtpSession::Verb SmtpSession::kVerbs[] = {
    {"HELO", &SessionHandler::Hello, false},       {"EHLO", &SessionHandler::Hello, false},
    {"MAIL", &SessionHandler::Mail, false},        {"RCPT", &SessionHandler::Recipient, false},
    {"DATA", &SessionHandler::Data, true},         {"RSET", &SessionHandler::Reset, false},
    {"NOOP", &SessionHandler::Noop, false},        {"QUIT", &SessionHandler::Quit, false},
    {"VRFY", &SessionHandler::Verify, false},      {"EXPN", &SessionHandler::Optional, false},
    {"HELP", &SessionHandler::Optional, false},    {"ETRN", &SessionHandler::Optional, false},
    {"TURN", &SessionHandler::Optional, false},    {"BDAT", &SessionHandler::Unspoken, false},
    {"AUTH", &SessionHandler::Unspoken, false},    {"STARTTLS", &SessionHandler::Unspoken, false},
};

SmtpSession::SmtpSession(Stream& client, const SessionOptions& options, SessionHandler& handler,
                         Transcript& transcript)
    : client_(client), options_(options), handler_(handler), transcript_(transcript), reader_(&client),
      end_(DeadlineIn(options.sessionTimeoutMs)) {}

void SmtpSession::Serve(const std::function<bool()>& stopping) {
  if (!Answer(handler_.Greeting())) return;
  std::string line;
  while (!over_ && !(stopping && stopping())) {
    const Deadline deadline = LineDeadline();
    switch (reader_.Read(options_.maxCommandLine, deadline, &line)) {
      case StreamLineReader::kLine:
        Dispatch(line);
        break;
      case StreamLineReader::kTooLong:
        Answer(handler_.LimitReached(SessionLimit::kCommandTooLong));
        break;
      case StreamLineReader::kTimedOut:
        // LineDeadline gives the nearer of the idle limit and end_, so a missed deadline equal to
        // end_ means the conversation's time ran out. With 120 s idle and 600 s in all, a wait
        // begun at 100 s is due at 220 s (idle), one begun at 550 s at 600 s (session time).
        Answer(handler_.LimitReached(deadline >= end_ ? SessionLimit::kSessionTime : SessionLimit::kIdle));
        over_ = true;
        break;
      case StreamLineReader::kClosed:
      case StreamLineReader::kFailed:
        ClientLeft();
        break;
    }
  }
}

void SmtpSession::Dispatch(const std::string& line) {
  const SmtpCommand command = ParseCommand(line);
  transcript_.Command(command.line);
  const Verb* verb = nullptr;
  for (const Verb& v : kVerbs) {
    if (command.verb == v.name) verb = &v;
  }
  SessionReply reply = verb != nullptr ? (handler_.*verb->handle)(command) : handler_.Other(command);
  // Checked before the reply is moved into Answer, which leaves `reply` unusable afterwards.
  const bool message = verb != nullptr && verb->startsMessage && IsReply(reply.text, "354");
  if (!Answer(std::move(reply))) {
    // The handler may already have set up its message when it chose 354, so it is told of the end
    // even though no byte of it will be read.
    if (message) handler_.MessageEnd(MessageEnding::kClientLeft);
  } else if (message) {
    ReceiveMessage();
  }
}

void SmtpSession::ReceiveMessage() {
  MessagePiece piece;
  bool afterCr = false;  // the last piece, a part of a line, ended in CR
  for (;;) {
    const Deadline deadline = LineDeadline();
    const StreamLineReader::Result result = reader_.ReadPiece(kMaxTextLine, deadline, &piece.bytes, &piece.whole);
    if (result != StreamLineReader::kLine) {
      MessageCut(result, deadline, &piece);
      return;
    }
    // All three conditions matter: ".\r\n" as the tail of a long line, or after a bare line feed,
    // is message text and must not end the message.
    if (piece.lineStart && piece.whole && piece.bytes == ".\r\n") {
      transcript_.MessageEnd();
      Answer(handler_.MessageEnd(MessageEnding::kWhole));
      return;
    }
    transcript_.MessageLine(piece.bytes, piece.lineStart);
    piece.more = reader_.HasPiece(kMaxTextLine);
    SessionReply early = handler_.MessageLine(piece);
    if (!early.text.empty() || early.end) {
      Answer(std::move(early));
      over_ = true;
      return;
    }
    // The CR of a CR LF may end the piece before.
    const size_t size = piece.bytes.size();
    // With a line of 999 characters, the first piece holds them and the CR, and the second is a
    // lone "\n": afterCr then lets it count as CR LF. A lone "\n" that starts a line does not.
    const bool crlf = size >= 2 ? piece.bytes[size - 2] == '\r' : !piece.lineStart && afterCr;
    afterCr = !piece.whole && piece.bytes.back() == '\r';
    piece.lineStart = piece.whole && crlf;
  }
}

// What the client sent of a line before its stream ended or its time ran
// out still goes to the handler (the relay passes bytes on as they come).
void SmtpSession::MessageCut(StreamLineReader::Result result, Deadline missed, MessagePiece* piece) {
  const MessageEnding ending = result != StreamLineReader::kTimedOut ? MessageEnding::kClientLeft
                               : missed >= end_                      ? MessageEnding::kSessionTime
                                                                     : MessageEnding::kIdle;
  piece->bytes = reader_.TakeHeld();
  piece->whole = piece->more = false;
  SessionReply reply;
  if (!piece->bytes.empty()) {
    transcript_.Unfinished(piece->bytes);
    reply = handler_.MessageLine(*piece);
  }
  if (ending == MessageEnding::kClientLeft) ClientLeft();
  // A reply from MessageLine that ends the message takes the place of MessageEnd, so the handler
  // is not asked for both.
  Answer(!reply.text.empty() || reply.end ? std::move(reply) : handler_.MessageEnd(ending));
  over_ = true;
}

bool SmtpSession::Answer(SessionReply reply) {
  // With maxErrors 10, ten 5xx replies go out as they are and the eleventh is replaced. Refusals
  // of messages count as well as those of commands. The replacement is not counted again, so this
  // cannot loop.
  if (options_.maxErrors > 0 && !reply.text.empty() && reply.text[0] == '5' && ++errors_ > options_.maxErrors) {
    reply = handler_.LimitReached(SessionLimit::kTooManyErrors);
    reply.end = true;
  }
  if (!reply.text.empty()) {
    transcript_.Reply(reply.text);
    const int sendMs = options_.replyTimeoutMs > 0 ? options_.replyTimeoutMs : options_.idleTimeoutMs;
    if (client_.SendAll(reply.text, std::min(DeadlineIn(sendMs), end_)) != IoStatus::kOk) over_ = true;
  }
  if (reply.end) over_ = true;
  return !over_;
}

void SmtpSession::ClientLeft() {
  const std::string held = reader_.TakeHeld();
  if (!held.empty()) transcript_.Unfinished(held);
  // Set only when no QUIT was recorded, as a client that closes after its QUIT has ended the
  // conversation properly.
  if (!transcript_.state().quitSent) transcript_.state().clientClosedFirst = true;
  over_ = true;
}

Deadline SmtpSession::LineDeadline() const { return std::min(DeadlineIn(options_.idleTimeoutMs), end_); }

}  // namespace mailkit
