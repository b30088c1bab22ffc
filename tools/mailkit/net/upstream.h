// The client side towards the real mail server, for the relay (which passes
// the library's commands on in lockstep) and for the queue (which delivers
// stored messages): one connection, opened through its greeting, EHLO, TLS
// and authentication, then one command and one whole reply at a time.
//
// TLS modes (TlsMode):
//   starttls  EHLO, STARTTLS, the handshake, EHLO again; no STARTTLS offered
//             is a failure.
//   implicit  the handshake first, as on port 465.
//   none      plain SMTP only.
//   auto      implicit TLS on port 465; elsewhere STARTTLS when the server
//             offers it, and required when credentials are given.
// Whatever the mode, a TLS session's certificate is verified unless the
// settings turn it off (mailkit/net/tls.h); a failed verification ends the
// connection, also in auto mode (no quiet fall-back to plain text).
//
// Credentials never leave before TLS is up. A user with the mode `none` is
// refused before connecting; a server that offers no STARTTLS, or no usable
// AUTH mechanism, gets no credentials and the failure says so.
//
// Authentication (AuthMechanism): PLAIN, LOGIN and XOAUTH2 (the secret is
// then a bearer token). `auto` takes the first of PLAIN, LOGIN, XOAUTH2 that
// the server offers. On the wire the three are equally strong: each sends the
// secret itself, base64 coded, inside the TLS session it requires. PLAIN
// comes first as the standard one (RFC 4616, one round trip), LOGIN second as
// its older equivalent; XOAUTH2 only when the server offers neither, since a
// secret's text cannot tell a token from a password. Challenge-response
// mechanisms (CRAM-MD5, SCRAM) are not spoken: the first is weaker than a
// password inside TLS, the second would need cryptography written here.
//
// Every wait is bounded by one deadline policy per connection
// (mailkit/net/deadline_policy.h), made from the settings: connecting by
// connectTimeoutMs (shared by the addresses of the name); every reply, the
// TLS handshake and every send (a command, each piece of the message data)
// by replyTimeoutMs; and, when asked, Open as a whole by openTimeoutMs, each
// Deliver by messageTimeoutMs and the connection as a whole by
// sessionTimeoutMs. A wait ends at the earliest of these, and a failure that
// a time-out ended names the limit that ended it. A server's reply is capped
// at kReplyLineLimit bytes a line and kReplyLinesLimit lines.
//
// Threading: one client belongs to one thread at a time.
#ifndef ALERTMAIL_TOOLS_MAILKIT_UPSTREAM_H
#define ALERTMAIL_TOOLS_MAILKIT_UPSTREAM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mailkit/io/io.h"
#include "mailkit/net/deadline_policy.h"
#include "mailkit/net/outcome.h"
#include "mailkit/net/route.h"
#include "mailkit/net/tls.h"

namespace mailkit {

enum class TlsMode { kAuto, kStartTls, kImplicit, kNone };
enum class AuthMechanism { kAuto, kPlain, kLogin, kXoauth2 };

// The names options and configuration files use: "auto", "starttls",
// "implicit", "none"; "auto", "plain", "login", "xoauth2" (any case).
bool ParseTlsMode(const std::string& text, TlsMode* mode);
const char* TlsModeName(TlsMode mode);
bool ParseAuthMechanism(const std::string& text, AuthMechanism* mechanism);
// "PLAIN", "LOGIN", "XOAUTH2" (as in the AUTH command), "auto".
const char* AuthMechanismName(AuthMechanism mechanism);

inline constexpr uint16_t kImplicitTlsPort = 465;
inline constexpr size_t kReplyLineLimit = 2048;  // bytes, without the line end
inline constexpr size_t kReplyLinesLimit = 100;

struct UpstreamSettings {
  std::string host;                  // a name or an address literal; checked against the certificate
  uint16_t port = 25;                // host byte order
  TlsMode tls = TlsMode::kAuto;
  TlsSettings tlsSettings;           // a further CA file; verification (on by default)
  // Made from tlsSettings on Open when null (and tlsContextLater is not
  // given). Give one to share the loaded trust store among many connections
  // (the queue's).
  std::shared_ptr<TlsContext> tlsContext;
  // Or a context still being made (CreateTlsContextLater): the client waits
  // for it only when TLS begins, so that connecting and, for STARTTLS, the
  // plain part of the conversation go on meanwhile. A failed one fails Open
  // (kSettings) before anything secret is sent.
  std::shared_future<TlsContextResult> tlsContextLater;
  std::string heloName;              // REQUIRED: the name in EHLO (DefaultHeloName())
  std::string user;                  // empty: no authentication
  // The password or token for `user`. Not owned; must stay alive and
  // unchanged until Open returns. What the client builds from it is wiped.
  const std::string* secret = nullptr;
  AuthMechanism auth = AuthMechanism::kAuto;
  int connectTimeoutMs = 15000;
  // Each command: each send, each reply waited for, the TLS handshake.
  int replyTimeoutMs = 60000;
  // Open as a whole (connecting, greeting, EHLO, TLS, AUTH) ends within
  // this, whatever the steps' own limits; 0: only theirs. For a caller that
  // must answer someone else in time (the relay, whose library waits 15 s).
  int openTimeoutMs = 0;
  // The reply to the message's final dot: waited for this long, counted
  // from the dot (RFC 5321, section 4.5.3.2.6, asks a client to wait 10
  // minutes, since a server may check the whole message before it answers);
  // 0: replyTimeoutMs, as for any command.
  int messageReplyTimeoutMs = 0;
  // Each Deliver, from MAIL FROM to the reply to the message's end (a reset
  // after a refusal included), ends within this; 0: only the commands'
  // limits. So that a server that answers each command in time but drags
  // the whole out holds the caller for so long at most.
  int messageTimeoutMs = 0;
  // The connection as a whole, from connecting to QUIT's reply: no wait
  // goes past this; 0: no such limit.
  int sessionTimeoutMs = 0;
  // Receives the conversation line by line, without line ends: "> " what
  // the client sent, "< " what the server answered, "* " what the client
  // did (TLS up, the certificate checked). Credentials are masked: the data
  // of an AUTH command and every client line of the exchange after it show
  // as "****". Outside text is escaped for a terminal. Null: nothing shown.
  std::function<void(const std::string&)> transcript;
};

// One whole reply of the server.
struct Reply {
  int code = 0;                     // 100..599
  std::vector<std::string> lines;   // as received, without line ends ("250-SIZE 1000")
  // The lines joined by blanks, escaped for a terminal, for failure texts.
  std::string Text() const;
  bool Positive() const { return code >= 200 && code < 400; }
};

// What the server announced in its EHLO reply.
struct Capabilities {
  bool extended = false;                    // EHLO was accepted (else HELO was)
  bool startTls = false;
  std::vector<std::string> authMechanisms;  // upper case, in the server's order
  bool eightBitMime = false;
  bool pipelining = false;                  // RFC 2920: Deliver sends the envelope in one go
  bool size = false;
  uint64_t sizeLimit = 0;                   // SIZE's value; 0: none given
  bool Offers(const std::string& mechanism) const;
};

struct UpstreamFailure {
  enum Kind {
    kNone,
    kSettings,  // refused before anything was sent (credentials without TLS, a bad CA file, ...)
    kConnect,   // no TCP connection
    kTls,       // the handshake or the certificate failed
    kTimedOut,  // the server did not answer in time
    kClosed,    // the server closed the connection
    kProtocol,  // the server broke SMTP (no valid reply, an overlong one, injected bytes)
    kMissing,   // the server lacks what is required (STARTTLS, AUTH, a mechanism)
    kRefused,   // the server refused with a 4xx or 5xx reply
  };
  Kind kind = kNone;
  // In the user's words, with where it happened and what the server said:
  //   authentication failed: the server answered "535 5.7.8 Authentication credentials invalid"
  //   the server offers no STARTTLS, so the password was not sent
  std::string text;
  int replyCode = 0;   // the refusing reply's code (kRefused)
  std::string reply;   // the refusing reply's text (kRefused), as Reply::Text() gives it
  // The step of the conversation it happened in: kConnect to kAuth in Open,
  // kMailFrom to kMessage in Deliver.
  SmtpStep step = SmtpStep::kConnect;
  // The kind of a kTls failure; kNone for the one without a handshake of
  // ours: the port answered a TLS hello where a plain greeting was due (it
  // speaks implicit TLS).
  TlsFailure tls = TlsFailure::kNone;
  // A permanent failure is one that trying again cannot mend: a reply
  // ClassifyReplyCode calls permanent (5xx, the rule the queue and the exit
  // status follow too), or settings that cannot work. The rest is temporary.
  bool Permanent() const { return kind == kSettings || ClassifyReplyCode(replyCode) == FailureKind::kPermanent; }
};

// A recipient the server refused while others were accepted.
struct RefusedRecipient {
  std::string address;
  Reply reply;
};

class UpstreamClient {
 public:
  explicit UpstreamClient(UpstreamSettings settings);
  // Closes the connection without QUIT when it is still open.
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Connects (every address the name has), reads the greeting, sends EHLO,
  // brings TLS up as the mode says (EHLO again after STARTTLS) and
  // authenticates when a user is given. Once per client. false: failure().
  bool Open();

  // ---- after Open: one command, one reply ----
  // Sends `line` (without line end; CR, LF and NUL refused) and reads the
  // whole reply. true when a reply came, whatever its code: a refusal is the
  // server's answer, for the caller to pass on or act on. false: failure().
  bool Command(const std::string& line, Reply* reply);
  // Sends message bytes as they are (after DATA's 354: dot-stuffed, CR LF
  // lines, the caller's final ".\r\n" included). false: failure().
  bool SendData(const char* data, size_t length);
  // Reads one whole reply (after the data's final dot), waiting
  // messageReplyTimeoutMs. false: failure().
  bool ReadReply(Reply* reply);
  // The same wait in parts, for a caller that must answer someone else
  // meanwhile: waits for the reply to the message until `answerBy` or the
  // end of the reply's own limit (messageReplyTimeoutMs from the first call
  // after the dot), whichever comes first. kPending: `answerBy` came first;
  // nothing failed, what arrived of the reply is kept, and the next call
  // goes on waiting. kFailed: failure() (the connection is closed).
  enum class ReplyWait { kReply, kPending, kFailed };
  ReplyWait AwaitMessageReply(Deadline answerBy, Reply* reply);

  // ---- whole transactions, several over one connection ----
  // MAIL FROM, RCPT TO for each recipient, DATA and the message (`message`
  // as a file holds it: lines end in CR LF or LF, not dot-stuffed; the
  // client stuffs and ends it). SIZE= and BODY=8BITMIME go with MAIL FROM
  // where the server announced them; with PIPELINING announced, MAIL FROM,
  // the RCPT TOs and DATA go out together. Recipients the server refuses while
  // others are accepted land in *refused and the mail goes to the others.
  // true when the server accepted the message. false: failure() (a refusal
  // says which command it answered); the transaction was reset (RSET) when
  // the connection is still usable, so that the next Deliver may follow.
  // *accepted (when given) receives the server's reply to the end of the
  // message when it took it.
  bool Deliver(const std::string& from, const std::vector<std::string>& recipients, const std::string& message,
               std::vector<RefusedRecipient>* refused, Reply* accepted = nullptr);
  // RSET. false: failure().
  bool Reset();
  // QUIT, a short wait for the reply, and the connection closed. Failures
  // here are not reported: whatever went before is decided.
  void Quit();

  bool connected() const { return stream_ != nullptr; }
  const Reply& greeting() const { return greeting_; }
  const Capabilities& capabilities() const { return capabilities_; }
  bool tlsActive() const { return tls_ != nullptr; }
  bool authenticated() const { return authenticated_; }
  // "TLSv1.3 with TLS_AES_256_GCM_SHA384"; empty without TLS.
  std::string tlsDescription() const;
  const UpstreamFailure& failure() const { return failure_; }

 private:
  // What the server answered to a transaction's envelope.
  struct EnvelopeReplies {
    Reply mail;
    Reply data;  // code 0: DATA was not sent
    size_t acceptedRecipients = 0;
  };

  bool OpenSteps();
  // The settings' checks that need no server. false: failure().
  bool CheckSettings();
  // The TLS context, made from the settings when `mode` needs one and none
  // was given. false: failure().
  bool MakeTlsContext(TlsMode mode);
  // Connecting, TLS, the greeting, EHLO and AUTH, as `mode` and the
  // settings say.
  bool Converse(TlsMode mode);
  bool Connect();
  bool ReadGreeting();
  bool Hello();
  bool StartTls();
  bool BringUpTls(Socket s);
  bool Authenticate();
  // The mechanism to use among those the server offers. false: failure().
  bool ChooseMechanism(AuthMechanism* mechanism);
  bool AuthExchange(const std::string& mechanism, const std::vector<std::string>& steps);
  bool Transaction(const std::string& from, const std::vector<std::string>& recipients, const std::string& message,
                   std::vector<RefusedRecipient>* refused, Reply* accepted);
  bool CheckEnvelope(const std::string& from, const std::vector<std::string>& recipients);
  // MAIL FROM, the RCPT TOs and DATA (when a recipient was taken, or
  // pipelined), their replies in *replies and the refused recipients in
  // *refused. false: failure(), or the sender refused (without pipelining;
  // the transaction was reset).
  bool SendEnvelope(const std::string& mail, const std::vector<std::string>& recipients,
                    std::vector<RefusedRecipient>* refused, EnvelopeReplies* replies);
  // After an envelope without a taker (the sender or every recipient
  // refused): the refusal as failure(), the transaction reset. Always false.
  bool EndRefusedEnvelope(const std::string& mail, const std::string& lastRecipient,
                          const EnvelopeReplies& replies, std::vector<RefusedRecipient>* refused);
  // The refusal of `what` as failure(), and RSET so that the next
  // transaction may follow. Always false.
  bool RefusedAndReset(SmtpStep step, const std::string& what, const Reply& reply);
  // The stuffed message data with its final dot, and the reply to it.
  bool SendMessage(std::string* data, Reply* accepted);
  bool SendLine(const std::string& line);
  // The lines in one send, each shown (and masked) as SendLine does.
  // false: failure(), also when the connection was closed before.
  bool SendLines(const std::vector<std::string>& lines);
  bool SendLines(const std::string* lines, size_t count);
  // `line` as the transcript shows it: the data of an AUTH command and
  // every client line of the exchange after it as "****" (the exchange
  // begins here).
  std::string Masked(const std::string& line);
  // Reads the reply to `command`, sent before (pipelined).
  bool ReplyTo(const std::string& command, Reply* reply);
  bool Read(Reply* reply, const WaitBound& bound);
  // Read, adding to what *reply already holds of a reply (a wait that
  // ended between its lines).
  bool ReadMore(Reply* reply, const WaitBound& bound);
  bool Fail(UpstreamFailure::Kind kind, const std::string& text, int code = 0);
  bool Refused(const std::string& what, const Reply& reply);
  bool RefusedWith(const std::string& text, const Reply& reply);
  void Show(const std::string& line) const;
  void Close();

  UpstreamSettings settings_;
  DeadlinePolicy deadlines_;
  std::unique_ptr<Stream> stream_;
  TlsStream* tls_ = nullptr;  // stream_ when it is the TLS one
  std::unique_ptr<StreamLineReader> reader_;
  Reply greeting_;
  Capabilities capabilities_;
  bool opened_ = false;
  bool authenticated_ = false;
  bool authExchange_ = false;  // client lines are secrets until a reply other than 334
  SmtpStep step_ = SmtpStep::kConnect;  // where the conversation is, for failure_.step
  std::string lastCommand_;    // as shown (masked), for failure texts; "." after the message data
  // The reply to the message while AwaitMessageReply waits for it: what came
  // of it, and when its limit ends (Deadline::max() while none is awaited).
  Reply messageReply_;
  Deadline messageReplyEnd_ = Deadline::max();
  UpstreamFailure failure_;
};

// The name to greet with when none is given: the machine's fully qualified
// name when it has one (its host name resolved with AI_CANONNAME, taken only
// when it holds a dot), else the host name, else "localhost".
std::string DefaultHeloName();
// The choice DefaultHeloName makes, from a host name and its canonical name
// (empty when it did not resolve); a trailing dot is dropped, a name with
// characters a host name cannot hold is not taken.
std::string ChooseHeloName(const std::string& hostName, const std::string& canonicalName);
// Whether `name` may stand in EHLO: a domain of letters, digits, hyphens and
// dots, or an address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]").
bool IsValidHeloName(const std::string& name);

// Overwrites the bytes of `text` and empties it (explicit_bzero), for
// secrets and what is built from them.
void WipeText(std::string* text);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_UPSTREAM_H
