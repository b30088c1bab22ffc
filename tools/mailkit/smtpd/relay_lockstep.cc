#include "mailkit/smtpd/relay_lockstep.h"

#include "mailkit/base/text.h"

namespace mailkit {

namespace {

constexpr size_t kMaxAnswerText = 400;      // of a failure text in a reply to the library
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

// A reply that ends the library's attempt, with `text` in it.
std::string EndingReply(bool permanent, const std::string& text) {
  std::string shown = Printable(text);
  if (shown.size() > kMaxAnswerText) shown = shown.substr(0, kMaxAnswerText) + "...";
  return (permanent ? "554 5.0.0 relay: " : "451 4.4.0 relay: ") + shown + "\r\n";
}

std::string FailureReply(const UpstreamFailure& failure, const std::string& text) {
  return EndingReply(failure.Permanent(), text);
}

// The server's reply as it goes on to the library.
SessionReply Passed(const Reply& reply) {
  SessionReply passed;
  for (const std::string& line : reply.lines) passed.text += line + "\r\n";
  return passed;
}

// The address in a RCPT TO command's arguments ("to:<ops@example.com>").
std::string AddressOf(const std::string& arguments) {
  const size_t open = arguments.find('<');
  const size_t close = arguments.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close < open) return arguments;
  return arguments.substr(open + 1, close - open - 1);
}

// Every refusal, as a failure line names a refused command.
std::string RefusalsText(const std::vector<RecipientRefusal>& refusals) {
  std::string text;
  for (const RecipientRefusal& r : refusals) {
    text += (text.empty() ? "" : "; ") + std::string("the server answered \"") + Printable(r.reply) + "\" to \"" +
            Printable(r.command) + "\"";
  }
  return text;
}

}  // namespace

bool RefusedForSize(const Reply& reply) {
  if (reply.code == 552) return true;
  if (reply.code < 500 || reply.code > 599 || reply.lines.empty()) return false;
  const std::string& last = reply.lines.back();
  const std::string text = last.size() > 4 ? last.substr(4) : std::string();
  const std::string enhanced = text.substr(0, text.find(' '));
  return enhanced == "5.3.4" || enhanced == "5.2.3";
}

bool ConversationRelay::Lockstep::PassOn(const SmtpCommand& command, Reply* reply, SessionReply* answer) {
  if (!AwaitOpening()) {
    transcript_.Note(state_.upstreamFailure);
    *answer = {openingReply_, true};
    return false;
  }
  if (!upstream().Command(command.line, reply)) {
    *answer = Lost();
    return false;
  }
  return true;
}

SessionReply ConversationRelay::Lockstep::Other(const SmtpCommand& command) {
  Reply reply;
  SessionReply answer;
  return PassOn(command, &reply, &answer) ? Passed(reply) : answer;
}

// A refused recipient does not end the attempt: the others still get the
// message. A 421 does, since the server closes the connection with it.
SessionReply ConversationRelay::Lockstep::Recipient(const SmtpCommand& command) {
  Reply reply;
  SessionReply answer;
  if (!PassOn(command, &reply, &answer)) return answer;
  if (reply.Positive()) ++acceptedRecipients_;
  if (reply.Positive() || reply.code == 421) return Passed(reply);
  const std::string address = AddressOf(command.arguments);
  state_.refusedRecipients.push_back({address, command.line, reply.lines.back(), reply.code});
  // The library is answered 250, so the server's own words are shown here.
  transcript_.Note("the server answered \"" + reply.lines.back() + "\" to " + command.line +
                   "; the message goes to the recipients it takes");
  return {"250 2.1.5 relay: refused by the server; the message goes to the other recipients\r\n"};
}

// With no recipient taken, the server would refuse the message: the relay
// answers for it, with every refusal in the conversation.
SessionReply ConversationRelay::Lockstep::Data(const SmtpCommand& command) {
  if (acceptedRecipients_ > 0 || state_.refusedRecipients.empty()) return Other(command);
  state_.upstreamFailure = RefusalsText(state_.refusedRecipients);
  transcript_.Note("the server took none of the recipients");
  bool temporary = false;
  for (const RecipientRefusal& r : state_.refusedRecipients) temporary |= r.code < 500;
  Reply reset;
  upstream().Command("RSET", &reset);
  return {EndingReply(!temporary, "the server took none of the recipients")};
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
  // From here the server may have the message: no other attempt goes to it
  // until it has answered.
  state_.messageSent = true;
  relay_.MessageWentOut(number_);
  Reply reply;
  switch (upstream().AwaitMessageReply(DeadlineIn(relay_.options_.replyTimeoutMs), &reply)) {
    case UpstreamClient::ReplyWait::kReply:
      TakeMessageReply(reply);
      return Passed(reply);
    case UpstreamClient::ReplyWait::kFailed:
      relay_.MessageNotTaken();
      return Lost();
    case UpstreamClient::ReplyWait::kPending:
      break;
  }
  replyAwaited_ = state_.answeredBeforeReply = true;
  transcript_.Note("the server has not answered the message within " + SecondsText(relay_.options_.replyTimeoutMs) +
                   "; the library is answered, and the reply is awaited up to " +
                   SecondsText(relay_.options_.messageReplyTimeoutMs) + " after the message's end");
  return {"250 2.0.0 relay: the server has the message; its reply is awaited\r\n"};
}

void ConversationRelay::Lockstep::TakeMessageReply(const Reply& reply) {
  state_.messageReplyCode = reply.code;
  state_.messageReply = reply.lines.back();
  if (reply.code >= 200 && reply.code < 300) {
    relay_.MessageAccepted(number_);
  } else if (RefusedForSize(reply)) {
    const std::string text = "the server answered \"" + Printable(reply.lines.back()) +
                             "\" to the end of the message, which it takes from no sender: not uploaded again";
    relay_.RememberFailure(text, EndingReply(true, text));
  } else {
    relay_.MessageNotTaken();
  }
}

void ConversationRelay::Lockstep::AwaitLateReply() {
  opening_->ownLines = true;
  Reply reply;
  if (upstream().AwaitMessageReply(Deadline::max(), &reply) != UpstreamClient::ReplyWait::kReply) {
    state_.upstreamFailure = Explained(upstream().failure());
    transcript_.Note(state_.upstreamFailure);
    relay_.MessageNotTaken();
    return;
  }
  TakeMessageReply(reply);
  transcript_.Note("the server answered the message: " + Printable(state_.messageReply));
  // What the failure line names, as for a reply the library was given.
  const bool failed = reply.code >= 400;
  state_.failedCommand = failed ? "." : std::string();
  state_.failedReply = failed ? state_.messageReply : std::string();
  state_.failedCode = failed ? reply.code : 0;
}

SessionReply ConversationRelay::Lockstep::LimitReached(SessionLimit limit) {
  const RelayOptions& options = relay_.options_;
  switch (limit) {
    case SessionLimit::kCommandTooLong:
      return EndedByRelay("the library sent a line longer than " + std::to_string(kMaxRelayedLine) + " bytes");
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

void ConversationRelay::Lockstep::Close() {
  if (opening_ == nullptr) return;
  AwaitOpening();
  if (replyAwaited_) AwaitLateReply();
  if (opening_->client->connected() && !inMessage_) {
    opening_->ownLines = true;
    opening_->client->Quit();
  }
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
  if (FailsForGood(failure)) relay_.RememberFailure(state_.upstreamFailure, openingReply_);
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

}  // namespace mailkit
