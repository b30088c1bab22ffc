// The relay's handler of one library connection (relay.h): the relay
// answers the library's helo and QUIT itself and passes the rest on to the
// server, waiting for the opening before the first. Private to the relay.
#ifndef ALERTMAIL_TOOLS_MAILKIT_RELAY_LOCKSTEP_H
#define ALERTMAIL_TOOLS_MAILKIT_RELAY_LOCKSTEP_H

#include <cstddef>
#include <string>
#include <utility>

#include "mailkit/smtpd/relay.h"
#include "mailkit/smtpd/session.h"

namespace mailkit {

// The longest command line of the library's the relay takes, without its
// line end.
inline constexpr size_t kMaxRelayedLine = 4096;

class ConversationRelay::Lockstep final : public SessionHandler {
 public:
  // `opening` null: the conversation is the greeting `refusal` (an earlier
  // failure, or a message already with the server) and ends with it.
  // `number`: the connection's, as the relay counts them.
  Lockstep(ConversationRelay& relay, Opening* opening, std::string refusal, size_t number, Transcript& transcript)
      : relay_(relay), opening_(opening), refusal_(std::move(refusal)), number_(number), transcript_(transcript),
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
  SessionReply Recipient(const SmtpCommand& command) override;
  SessionReply Data(const SmtpCommand& command) override;
  SessionReply Other(const SmtpCommand& command) override;
  SessionReply MessageLine(const MessagePiece& piece) override;
  SessionReply MessageEnd(MessageEnding ending) override;
  SessionReply LimitReached(SessionLimit limit) override;

  // After the library's side ended: waits for the opening to end (bounded
  // by the setup limit) and for a reply to the message still awaited
  // (bounded by the message reply's limit), and ends the server's
  // connection: with QUIT, unless a message is left unfinished, which must
  // not be ended: the connection just closes, and the server drops what it
  // received.
  void Close();

 private:
  UpstreamClient& upstream() { return *opening_->client; }
  // Whether the connection to the server is open; the first call waits for
  // the opening and keeps its outcome.
  bool AwaitOpening();
  // The command passed on and its reply; *reply empty: answer with
  // `answer` (the opening failed, or the server was lost).
  bool PassOn(const SmtpCommand& command, Reply* reply, SessionReply* answer);
  // Sends what the library's message has gathered; false: the server failed.
  bool PassPending();
  // The server's reply to the message, whenever it came: kept, and what it
  // means for later connections.
  void TakeMessageReply(const Reply& reply);
  // The wait for that reply after the library was answered.
  void AwaitLateReply();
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
  const size_t number_;
  Transcript& transcript_;
  RelayedConversation& state_;
  bool waited_ = false;
  bool inMessage_ = false;      // message bytes went (or may have gone) towards the server
  bool replyAwaited_ = false;   // the library was answered before the server answered its message
  size_t acceptedRecipients_ = 0;
  std::string pending_;         // message bytes not yet passed on
  std::string openingReply_;    // to the library, when the opening failed
};

// Whether the server refused a message for its size, which no sender can
// mend: 552, or a 5xx with the enhanced code 5.3.4 (too big for the system)
// or 5.2.3 (over the administrative limit).
bool RefusedForSize(const Reply& reply);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_RELAY_LOCKSTEP_H
