// A loopback relay placed between the library and the mail server. It
// listens on 127.0.0.1, opens a connection of its own to the real server for
// each of the library's connections (UpstreamClient: EHLO with its own name,
// TLS, AUTH), and passes the library's commands and the server's replies on
// in lockstep, one at a time, so that the server's real replies still decide
// each of the library's attempts and its choice of sender. The library's
// side is the loopback session (session.h); the relay is its handler. One
// relay serves one alert: the library's attempts at one message.
//
// The library is greeted at once and its helo answered by the relay (the
// server sees the relay's EHLO only); STARTTLS, AUTH and BDAT are the
// relay's own business towards the server and are refused. The server's
// connection is opened from the moment the library connects (the first one
// from Start(), so that it is under way while the caller loads the
// library), and the library's first other command waits for it. The library
// waits at most 15 s for any reply, so the relay answers every command
// within setupTimeoutMs (the opening) or replyTimeoutMs (each reply): when
// the server is not ready or does not answer in time, or the opening fails
// (no connection, an untrusted certificate, a refused login), the library
// gets a 4xx or 5xx reply that ends its attempt, and the conversation keeps
// the failure in the user's words. An opening that failed for good (a 5xx
// such as a refused login, a certificate that is not trusted or for another
// name, TLS where plain SMTP was due or the other way round, no STARTTLS or
// AUTH offered) is not tried again in the relay's life: later connections
// are answered with the same failure at once (three logins with a wrong
// password would only risk the account's lock). A temporary failure (no
// connection, a time-out, a 421) is tried again with the library's next
// attempt, as the library itself would. A message the library did not
// finish (no final dot) is never finished towards the server: that
// connection is closed without QUIT.
//
// Nothing doubled. The library gives an attempt up when a reply takes more
// than 15 s (or the attempt more than 30 s) and then sends the whole alert
// again with its next sender; a server may take minutes to answer a
// message's final dot (RFC 5321, section 4.5.3.2.6, gives it 10) and accept
// every copy. So once the last byte of a message went to the server, the
// message is the server's to decide, and nothing else may reach it:
//   - the reply to the dot is waited for up to messageReplyTimeoutMs (10
//     minutes). When it comes within replyTimeoutMs it goes to the library
//     as every reply does. Otherwise the library is answered 250 in time
//     (it stops trying: the message is with the server, and sending it
//     again could only make a copy) and the relay goes on waiting on its
//     own, after the library has left; Stop() waits for that reply. The
//     conversation keeps what the server finally said (messageReplyCode,
//     answeredBeforeReply), and the caller tells its user that, not the
//     library's status.
//   - while that reply is awaited, and after the server accepted the
//     message, every later connection of the library is answered by the
//     relay itself and ends at its greeting (heldBack): none reaches the
//     server. This also covers an attempt that the library gave up on its
//     own (its 30 s ran out while the relay waited).
//   - a refusal of the message for its size (552, or the enhanced codes
//     5.3.4 and 5.2.3) holds for every sender: later connections are
//     answered with it, as with an opening that failed for good, and the
//     message is not uploaded again. Another refusal of the message, a 4xx,
//     or a connection lost after the dot leaves the library's next attempt
//     free to go to the server: the server did not take the message (a
//     connection lost without any reply is SMTP's one case where the
//     server may have it and a copy may follow; RFC 5321, section 6.1).
// So an alert reaches the server at most once, except after a connection
// lost between the final dot and its reply.
//
// Recipients: the library gives an attempt up as soon as one recipient is
// refused, so that one stale address would keep the alert from everyone
// else. The relay goes on instead: a RCPT TO that the server refuses (4xx
// or 5xx, except 421, which closes the connection) is answered 250 to the
// library, kept in the conversation (refusedRecipients, with the server's
// reply), and the message goes to the recipients the server accepted. When
// it accepted none, the relay answers the DATA itself (451 when any refusal
// was temporary, else 554) and the conversation names every refusal.
//
// Each conversation is kept (conversation.h): what its outcome tells, for
// the failure line, and, when asked, the conversation line by line, with
// the relay's own exchange with the server ("relay> ", "relay< ",
// credentials masked by the client).
//
// Every wait is bounded: a line of the library's within the idle time, the
// whole conversation within the session time, the server by the client's
// own limits; Stop() ends every connection to the library at once (one
// still opening towards the server ends within setupTimeoutMs, one waiting
// for the server within replyTimeoutMs, one waiting for the reply to a
// message that went out within messageReplyTimeoutMs of its dot).
#ifndef ALERTMAIL_TOOLS_MAILKIT_RELAY_H
#define ALERTMAIL_TOOLS_MAILKIT_RELAY_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mailkit/net/upstream.h"
#include "mailkit/smtpd/conversation.h"
#include "mailkit/smtpd/loopback_server.h"

namespace mailkit {

struct RelayOptions {
  // The settings towards the real server (their transcript, openTimeoutMs,
  // replyTimeoutMs and messageReplyTimeoutMs are the relay's own). Required.
  // The secret they point at must outlive the relay's Stop().
  std::shared_ptr<const UpstreamSettings> upstream;
  int idleTimeoutMs = 60000;          // no whole line of the library's for this long: closed
  int sessionTimeoutMs = 300000;      // a conversation longer than this: closed
  size_t maxConnections = 8;          // at once; more are closed unanswered
  bool onlyThisProcess = false;       // serve only this process's connections (LoopbackServer)
  // Receives each transcript line (without line end); null: nothing shown.
  std::function<void(const std::string&)> show;
  // Connect, TLS and AUTH done within this of the accept (of Start() for
  // the first connection).
  int setupTimeoutMs = 12000;
  int replyTimeoutMs = 12000;   // each of the server's replies within this, for the library
  // The server's reply to a message's final dot: awaited this long (the
  // library is answered after replyTimeoutMs, see above).
  int messageReplyTimeoutMs = 600000;
  // The failure text kept for a failed opening or a lost server (for hints
  // in the program's own words); null: the failure's text.
  std::function<std::string(const UpstreamFailure&)> explain;
};

class ConversationRelay {
 public:
  ConversationRelay() = default;
  ~ConversationRelay();
  ConversationRelay(const ConversationRelay&) = delete;
  ConversationRelay& operator=(const ConversationRelay&) = delete;

  bool Start(const RelayOptions& options, std::string* error);
  uint16_t port() const { return server_.port(); }
  // What the server announced in its reply to the relay's EHLO on the
  // connection opened at Start(), for a caller that shapes the message to
  // it (the server's SIZE): waits until that opening is done or `deadline`
  // passes. false when it failed or is not done by then. Thread-safe.
  bool ServerCapabilities(Deadline deadline, Capabilities* capabilities);
  // Stops listening and ends the open connections (see LoopbackServer::Stop),
  // after the server's reply to a message that went out (see above).
  void Stop();
  // The conversations served, in the order they were accepted (connections
  // dropped unread are none of them).
  std::vector<RelayedConversation> Conversations() const;

 private:
  // One connection to the server, opening on a thread of its own.
  struct Opening {
    std::unique_ptr<UpstreamClient> client;
    std::future<bool> opened;
    // The client's own lines (EHLO, STARTTLS, AUTH, QUIT) are shown while
    // it opens and quits; in between the library's lines stand for them.
    std::atomic<bool> ownLines{true};
  };
  // What a later connection of the library is answered with at its
  // greeting instead of being passed on to the server.
  struct Answer {
    enum Why { kNone, kFailedForGood, kMessageWithServer } why = kNone;
    std::string reply;  // to the library, ending in CR LF
    std::string text;   // why, in the user's words
  };
  class Lockstep;  // the session's handler for one library connection

  std::unique_ptr<Opening> StartOpening(bool first);
  std::unique_ptr<Opening> TakePreparedOpening();
  void QuitPreparedOpening();
  void Relay(LoopbackConnection& connection);
  // The first opening's end, for ServerCapabilities.
  void NoteFirstOpening(bool opened, const Capabilities& capabilities);
  // From the failure of an opening, or of a message, that trying again
  // cannot mend: every later connection is answered with `reply`.
  void RememberFailure(const std::string& text, const std::string& reply);
  // The message of connection `number` went to the server; what it came
  // to. Accepted or awaited, it holds later connections back; refused (not
  // for good) or lost, they are free again.
  void MessageWentOut(size_t number);
  void MessageAccepted(size_t number);
  void MessageNotTaken();
  Answer LaterAnswer() const;

  RelayOptions options_;
  LoopbackServer server_;
  std::unique_ptr<ConversationLog> log_;
  mutable std::mutex mutex_;
  Answer later_;  // kNone while later connections go to the server
  std::unique_ptr<Opening> prepared_;  // for the first connection, from Start()
  std::condition_variable firstOpened_;
  bool firstOpeningDone_ = false;
  bool firstOpeningOk_ = false;
  Capabilities firstCapabilities_;
};

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_RELAY_H
