// A loopback relay placed between the library and the mail server. It
// listens on 127.0.0.1, opens a connection of its own to the real server for
// each of the library's connections (UpstreamClient: EHLO with its own name,
// TLS, AUTH), and passes the library's commands and the server's replies on
// in lockstep, one at a time, so that the server's real replies still decide
// each of the library's attempts and its choice of sender. The library's
// side is the loopback session (session.h); the relay is its handler.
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
// Each conversation is kept (conversation.h): what its outcome tells, for
// the failure line, and, when asked, the conversation line by line, with
// the relay's own exchange with the server ("relay> ", "relay< ",
// credentials masked by the client).
//
// Every wait is bounded: a line of the library's within the idle time, the
// whole conversation within the session time, the server by the client's
// own limits; Stop() ends every connection to the library at once (one
// still opening towards the server ends within setupTimeoutMs, one waiting
// for the server within replyTimeoutMs).
#ifndef ALERTMAIL_TOOLS_MAILKIT_RELAY_H
#define ALERTMAIL_TOOLS_MAILKIT_RELAY_H

#include <atomic>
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
  // The settings towards the real server (their transcript, openTimeoutMs
  // and replyTimeoutMs are the relay's own). Required. The secret they point
  // at must outlive the relay's Stop().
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
  int replyTimeoutMs = 12000;   // each of the server's replies within this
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
  // Stops listening and ends the open connections (see LoopbackServer::Stop).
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
  class Lockstep;  // the session's handler for one library connection

  std::unique_ptr<Opening> StartOpening();
  std::unique_ptr<Opening> TakePreparedOpening();
  void QuitPreparedOpening();
  void Relay(LoopbackConnection& connection);
  // Keeps an opening's failure that trying again cannot mend, for the later
  // connections: its text, and the reply to give.
  void RememberFailedOpening(const std::string& text, const std::string& reply);

  RelayOptions options_;
  LoopbackServer server_;
  std::unique_ptr<ConversationLog> log_;
  mutable std::mutex mutex_;
  // The failed opening every later connection is answered with (its reply
  // to the library, and the text); empty while none failed.
  std::string failedOpeningReply_;
  std::string failedOpening_;
  std::unique_ptr<Opening> prepared_;  // for the first connection, from Start()
};

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_RELAY_H
