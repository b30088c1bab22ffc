// The upstream client against real servers: aiosmtpd with STARTTLS and
// AUTH, with implicit TLS, plain with AUTH in the clear; scripted servers
// that stall or inject; the private Postfix with STARTTLS and a strict HELO
// check. What the servers recorded shows what they saw (TLS, the user, AUTH
// or none).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/smtp_peer.h"
#include "mailkit/net/deadline_policy.h"
#include "mailkit/net/upstream.h"
#include "tls_servers.h"

namespace {

using mailkit::AuthMechanism;
using mailkit::TlsFailure;
using mailkit::TlsMode;
using mailkit::UpstreamClient;
using mailkit::UpstreamFailure;
using mailkit::UpstreamSettings;

// Drives UpstreamClient through connecting, TLS, login, delivery and failure, and compares what
// the client reports with what the server recorded. A typical test builds settings with
// SettingsFor or SettingsForPeer, constructs a client, calls Open, sends through DeliverOne or
// single commands, and then reads failure(). Tests on the fixture's servers count recorded events
// relative to an earlier count, while tests that need absolute counts start servers of their own.
// Timing tests use scripted peers and check upper bounds with slack for slow machines. The
// deadline arithmetic and the choice of HELO name are checked without any server.
const std::string kPassword = "s3cret-Pa55";
const std::string kToken = "ya29.token-for-bob";
// The body starts with a line that begins with a dot, because SMTP ends a message at a line
// holding just a dot and the sender must double a leading one. Tests look for this line at the
// receiving end, so changing it breaks their searches.
const std::string kMessage = "Subject: test\r\nFrom: monitor@example.test\r\n\r\n.a line with a dot\r\nbody\r\n";

// Takes a time point of the client's own clock type, so measured spans and the client's deadlines
// are on the same scale.
double SecondsSince(mailkit::Clock::time_point start) {
  return std::chrono::duration<double>(mailkit::Clock::now() - start).count();
}

// The secret is handed over as a pointer, so the string behind it has to outlive the use of the
// settings. Callers point to a file constant or to a local declared before the client.
UpstreamSettings SettingsFor(const tls_servers::Server& server, TlsMode mode, const std::string& user = "",
                             const std::string* secret = nullptr) {
  UpstreamSettings settings;
  // The host is given as a name and not as an address, because the certificate is checked against
  // it: the wrong-name test expects a message ending in "not for localhost".
  settings.host = "localhost";
  settings.port = server.port();
  settings.tls = mode;
  // Trusts the test CA, without which the servers' certificates would not verify. The certificate
  // test replaces this value to provoke a failure.
  settings.tlsSettings.caFile = tls_servers::CaFile();
  settings.heloName = "client.example.test";
  settings.user = user;
  settings.secret = secret;
  settings.replyTimeoutMs = 10000;
  return settings;
}

// For a scripted peer on loopback, with the client's default time limits.
UpstreamSettings SettingsForPeer(const testkit::SmtpPeer& peer, TlsMode mode) {
  // No user, secret or CA file is set, so these clients neither log in nor verify a certificate
  // against the test CA. Each timing test then sets just the limits it is about.
  UpstreamSettings settings;
  settings.host = "127.0.0.1";
  settings.port = peer.port();
  settings.tls = mode;
  settings.heloName = "client.example.test";
  return settings;
}

// The list of refused recipients is dropped, so callers see just the result and failure(). With a
// single recipient a refusal fails the whole delivery, which the Postfix test relies on to read
// the server's answer.
bool DeliverOne(UpstreamClient* client, const std::string& to = "ops@example.test") {
  std::vector<mailkit::RefusedRecipient> refused;
  return client->Deliver("monitor@example.test", {to}, kMessage, &refused);
}

class UpstreamTest : public tls_servers::SharedServers {
 protected:
  // The wrappers end SetUp as soon as starting one server fails fatally, so a test body does not
  // run with a null server pointer. The plain server gets no accounts, so tests that need a login
  // in the clear start another one.
  void SetUp() override {
    const std::vector<std::string> accounts = {"--user", "alice:" + kPassword, "--token", "bob:" + kToken};
    ASSERT_NO_FATAL_FAILURE(Share(&starttls_, "starttls", accounts));
    ASSERT_NO_FATAL_FAILURE(Share(&implicit_, "implicit", accounts));
    ASSERT_NO_FATAL_FAILURE(Share(&plain_, "plain"));
  }
  tls_servers::Server* starttls_ = nullptr;
  tls_servers::Server* implicit_ = nullptr;
  tls_servers::Server* plain_ = nullptr;
};

TEST_F(UpstreamTest, StartTlsAndAuthThenSeveralMailsOverOneConnection) {
  // Taken before connecting, so that the check for two more messages holds whatever the server
  // recorded earlier.
  const size_t before = starttls_->Count("\"event\": \"message\"");
  UpstreamClient client(SettingsFor(*starttls_, TlsMode::kAuto, "alice", &kPassword));
  ASSERT_TRUE(client.Open()) << client.failure().text;
  EXPECT_TRUE(client.tlsActive());
  EXPECT_TRUE(client.authenticated());
  // The capabilities are those of the EHLO inside TLS: AUTH is offered there.
  EXPECT_TRUE(client.capabilities().Offers("PLAIN"));
  // A server inside TLS no longer offers STARTTLS. If this were still set, the client would be
  // using the list it read in the clear, which anyone on the path could have altered.
  EXPECT_FALSE(client.capabilities().startTls);
  ASSERT_TRUE(DeliverOne(&client)) << client.failure().text;
  // Resetting between two mails must keep both the connection and the login, as the second
  // delivery goes out with no new Open.
  EXPECT_TRUE(client.Reset()) << client.failure().text;
  ASSERT_TRUE(DeliverOne(&client, "second@example.test")) << client.failure().text;
  client.Quit();
  EXPECT_FALSE(client.connected());
  const std::vector<std::string> events = starttls_->Events();
  ASSERT_EQ(starttls_->Count("\"event\": \"message\""), before + 2);
  // The second mail must be the last event recorded, so its recipient identifies it. The reference
  // points into the local vector, and the assertion before it stops the test if the messages are
  // missing.
  const std::string& last = events.back();
  EXPECT_NE(last.find("\"tls\": true"), std::string::npos) << last;
  EXPECT_NE(last.find("\"user\": \"alice\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"helo\": \"client.example.test\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"rcpt_tos\": [\"second@example.test\"]"), std::string::npos) << last;
  // Dot-stuffed on the wire, unstuffed by the server: the line is intact.
  EXPECT_NE(last.find("\\r\\n.a line with a dot\\r\\n"), std::string::npos) << last;
}

// Runs each mechanism once with the right secret and once with a wrong one. The automatic choice
// has a row too, and is expected to settle on PLAIN with this server.
TEST_F(UpstreamTest, EachMechanismAuthenticatesAndAWrongSecretIsRefusedWithTheServersReply) {
  const std::string wrong = "not-it";
  struct Case {
    AuthMechanism mechanism;
    const char* user;
    const std::string* secret;
    bool accepted;
    const char* seen;  // the mechanism the server saw
  } cases[] = {
      {AuthMechanism::kAuto, "alice", &kPassword, true, "PLAIN"},
      {AuthMechanism::kPlain, "alice", &kPassword, true, "PLAIN"},
      {AuthMechanism::kLogin, "alice", &kPassword, true, "LOGIN"},
      {AuthMechanism::kXoauth2, "bob", &kToken, true, "XOAUTH2"},
      {AuthMechanism::kPlain, "alice", &wrong, false, "PLAIN"},
      {AuthMechanism::kLogin, "alice", &wrong, false, "LOGIN"},
      {AuthMechanism::kXoauth2, "bob", &wrong, false, "XOAUTH2"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(mailkit::AuthMechanismName(c.mechanism)) + " " + *c.secret;
    // Counts attempts with this mechanism before opening. The count must grow for a wrong secret
    // as well, which proves that the refusal came from the server after a real attempt and not
    // from a check in the client.
    const size_t seen = implicit_->Count("\"mechanism\": \"" + std::string(c.seen) + "\"");
    UpstreamSettings settings = SettingsFor(*implicit_, TlsMode::kImplicit, c.user, c.secret);
    settings.auth = c.mechanism;
    UpstreamClient client(settings);
    EXPECT_EQ(client.Open(), c.accepted) << what << ": " << client.failure().text;
    EXPECT_GT(implicit_->Count("\"mechanism\": \"" + std::string(c.seen) + "\""), seen) << what;
    if (!c.accepted) {
      EXPECT_EQ(client.failure().text,
                "authentication failed: the server answered \"535 5.7.8 Authentication credentials invalid\"")
          << what;
      EXPECT_EQ(client.failure().kind, UpstreamFailure::kRefused);
      // A refused login is permanent, since the same secret would be refused again, and the client
      // is expected to have dropped the connection by then.
      EXPECT_TRUE(client.failure().Permanent());
      EXPECT_FALSE(client.connected());
    }
  }
}

TEST_F(UpstreamTest, TheTranscriptMasksCredentials) {
  for (AuthMechanism mechanism : {AuthMechanism::kPlain, AuthMechanism::kLogin}) {
    std::vector<std::string> lines;
    UpstreamSettings settings = SettingsFor(*starttls_, TlsMode::kStartTls, "alice", &kPassword);
    settings.auth = mechanism;
    // The callback keeps a reference to the vector, which is therefore declared before the client
    // and destroyed after it.
    settings.transcript = [&lines](const std::string& line) { lines.push_back(line); };
    UpstreamClient client(settings);
    ASSERT_TRUE(client.Open()) << client.failure().text;
    client.Quit();
    // Joining the lines with newlines lets one search cover two neighbours: "> AUTH PLAIN ****\n<
    // 235" matches only if the acceptance directly follows the masked command. Sent lines start
    // with ">", received ones with "<" and the client's own notes with "*".
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    // Neither the secret nor the user's base64 (nor any prefix of the
    // PLAIN blob, which begins with the user) may show.
    for (const char* secretText : {"s3cret", "czNjcmV0", "YWxpY2U", "AGFsaWNl"}) {
      EXPECT_EQ(all.find(secretText), std::string::npos) << secretText << " in\n" << all;
    }
    EXPECT_NE(all.find("> STARTTLS\n"), std::string::npos) << all;
    EXPECT_NE(all.find("* TLS is up: TLSv1."), std::string::npos) << all;
    if (mechanism == AuthMechanism::kPlain) {
      EXPECT_NE(all.find("> AUTH PLAIN ****\n< 235"), std::string::npos) << all;
    } else {
      // LOGIN takes three exchanges: the command draws a 334, the masked user name draws a second
      // 334, and the masked password draws the 235. Both answers have to be masked, not just the
      // password.
      EXPECT_NE(all.find("> AUTH LOGIN\n< 334 "), std::string::npos) << all;
      EXPECT_NE(all.find("> ****\n< 334 "), std::string::npos) << all;
      EXPECT_NE(all.find("> ****\n< 235"), std::string::npos) << all;
    }
  }
}

// Opens three clients without a user: automatic mode upgrades on a server that offers STARTTLS,
// goes on in the clear on one that does not, and the strict mode fails on that same server.
TEST_F(UpstreamTest, WithoutCredentialsAutoUsesTlsWhereOfferedAndPlainWhereNot) {
  UpstreamClient withTls(SettingsFor(*starttls_, TlsMode::kAuto));
  ASSERT_TRUE(withTls.Open()) << withTls.failure().text;
  EXPECT_TRUE(withTls.tlsActive());
  EXPECT_FALSE(withTls.authenticated());
  EXPECT_TRUE(DeliverOne(&withTls)) << withTls.failure().text;
  withTls.Quit();

  UpstreamClient plain(SettingsFor(*plain_, TlsMode::kAuto));
  ASSERT_TRUE(plain.Open()) << plain.failure().text;
  EXPECT_FALSE(plain.tlsActive());
  EXPECT_TRUE(DeliverOne(&plain)) << plain.failure().text;
  plain.Quit();

  // Here the missing offer is a failure though no password is at stake, because this mode demands
  // TLS for the mail itself.
  UpstreamClient required(SettingsFor(*plain_, TlsMode::kStartTls));
  EXPECT_FALSE(required.Open());
  EXPECT_EQ(required.failure().text, "the server offers no STARTTLS, and TLS is required");
}

TEST_F(UpstreamTest, NoCredentialsLeaveWithoutTls) {
  // A server of its own, so that its event counts start at zero and can be checked as absolute
  // numbers.
  tls_servers::Server clearAuth("plain-auth", {"--user", "alice:" + kPassword});
  ASSERT_NE(clearAuth.port(), 0);
  // AUTH offered in the clear, STARTTLS not at all: nothing is sent.
  UpstreamClient client(SettingsFor(clearAuth, TlsMode::kAuto, "alice", &kPassword));
  EXPECT_FALSE(client.Open());
  EXPECT_EQ(client.failure().text, "the server offers no STARTTLS, so the password was not sent");
  EXPECT_EQ(client.failure().kind, UpstreamFailure::kMissing);
  // One EHLO shows that the client connected and read the capabilities before it gave up. The
  // count must still be one after the second client, which proves that bad settings are refused
  // without a connection.
  EXPECT_EQ(clearAuth.Count("\"event\": \"ehlo\""), 1u);
  // TLS turned off with a user: refused before connecting at all.
  UpstreamClient none(SettingsFor(clearAuth, TlsMode::kNone, "alice", &kPassword));
  EXPECT_FALSE(none.Open());
  EXPECT_EQ(none.failure().kind, UpstreamFailure::kSettings);
  EXPECT_TRUE(none.failure().Permanent());
  EXPECT_EQ(none.failure().text,
            "a user is given but TLS is off: the password would travel readable, so nothing was sent");
  EXPECT_EQ(clearAuth.Count("\"event\": \"ehlo\""), 1u);
  EXPECT_EQ(clearAuth.Count("\"event\": \"auth\""), 0u);
}

// Starts one server whose certificate carries another name and one whose certificate comes from
// another CA. The last row opens the second server with the matching CA file, which shows that the
// earlier refusal was about trust and not about a server that does not work.
TEST_F(UpstreamTest, CertificateFailuresEndTheConnectionBeforeAuth) {
  tls_servers::Server otherName("starttls", {"--user", "alice:" + kPassword}, "other");
  tls_servers::Server untrusted("starttls", {"--user", "alice:" + kPassword}, "untrusted");
  ASSERT_NE(otherName.port(), 0);
  ASSERT_NE(untrusted.port(), 0);
  struct Case {
    const tls_servers::Server* server;
    std::string caFile;
    TlsFailure expected;
    const char* text;
  } cases[] = {
      {&otherName, tls_servers::CaFile(), TlsFailure::kWrongName,
       "the server's certificate is for mail.other.test, not for localhost"},
      {&untrusted, tls_servers::CaFile(), TlsFailure::kUntrusted,
       "the server's certificate is not trusted: unable to get local issuer certificate"},
      {&untrusted, tls_servers::UntrustedCaFile(), TlsFailure::kNone, ""},
  };
  for (const Case& c : cases) {
    UpstreamSettings settings = SettingsFor(*c.server, TlsMode::kAuto, "alice", &kPassword);
    settings.tlsSettings.caFile = c.caFile;
    UpstreamClient client(settings);
    const bool opened = client.Open();
    // The expected error doubles as the expected outcome: kNone means that Open must succeed. Such
    // a row delivers a mail and skips the failure checks below.
    EXPECT_EQ(opened, c.expected == TlsFailure::kNone) << c.text << client.failure().text;
    if (opened) {
      EXPECT_TRUE(DeliverOne(&client)) << client.failure().text;
      EXPECT_TRUE(client.authenticated());
      continue;
    }
    EXPECT_EQ(client.failure().kind, UpstreamFailure::kTls);
    EXPECT_EQ(client.failure().tls, c.expected);
    // Compares just the beginning, so the client may add detail after the expected words.
    EXPECT_EQ(client.failure().text.substr(0, std::string(c.text).size()), c.text);
    // Unlike a refused login, a certificate failure is not permanent, so the same settings may be
    // tried again later.
    EXPECT_FALSE(client.failure().Permanent());
  }
  EXPECT_EQ(otherName.Count("\"event\": \"auth\""), 0u);
  EXPECT_EQ(untrusted.Count("\"event\": \"auth\""), 1u);  // only with the right CA
}

TEST_F(UpstreamTest, ImplicitTlsAgainstAPlainPortAndTheOtherWayRound) {
  UpstreamClient implicitToPlain(SettingsFor(*plain_, TlsMode::kImplicit));
  EXPECT_FALSE(implicitToPlain.Open());
  EXPECT_EQ(implicitToPlain.failure().tls, TlsFailure::kPlainSmtp);
  // Searching backwards from position 0 tests for a prefix. The message quotes the greeting, whose
  // remainder depends on the server, so the hint that follows it is searched for separately.
  EXPECT_EQ(implicitToPlain.failure().text.rfind("the server speaks plain SMTP here, not TLS: it greeted \"220 ", 0), 0u)
      << implicitToPlain.failure().text;
  EXPECT_NE(implicitToPlain.failure().text.find("(this port takes STARTTLS, not implicit TLS)"), std::string::npos);

  // A TLS port waits in silence for the client's hello: the greeting never
  // comes; the client then asks whether the port speaks TLS.
  UpstreamSettings settings = SettingsFor(*implicit_, TlsMode::kStartTls);
  // Keeps the wait for a greeting that cannot come short, and appears in the expected text as "1.5
  // s".
  settings.replyTimeoutMs = 1500;
  UpstreamClient plainToImplicit(settings);
  const auto start = mailkit::Clock::now();
  EXPECT_FALSE(plainToImplicit.Open());
  EXPECT_LT(SecondsSince(start), 1.5 + 3 + 10);
  // The kind is a TLS failure and not a timeout, because asking the port found TLS there. A server
  // that stays silent to that question as well is reported as timed out, as the next test shows.
  EXPECT_EQ(plainToImplicit.failure().kind, UpstreamFailure::kTls);
  EXPECT_EQ(plainToImplicit.failure().text,
            "the server sent no greeting within 1.5 s: this port speaks TLS from the first byte (implicit TLS, as on "
            "port 465), not plain SMTP");
}

// Three servers that misbehave at different moments: before the greeting, right after the reply to
// STARTTLS, and during the handshake. Each must end Open with its own kind and text, within a
// bounded time.
TEST_F(UpstreamTest, StallsAndInjectionsAroundStartTlsEndBounded) {
  tls_servers::Server stall("stall-starttls");
  tls_servers::Server inject("inject-starttls");
  tls_servers::Server silent("silent");
  ASSERT_NE(stall.port(), 0);
  ASSERT_NE(inject.port(), 0);
  ASSERT_NE(silent.port(), 0);
  struct Case {
    const tls_servers::Server* server;
    UpstreamFailure::Kind kind;
    const char* text;
  } cases[] = {
      {&stall, UpstreamFailure::kTls, "the TLS handshake timed out (no answer within 1 s)"},
      {&inject, UpstreamFailure::kProtocol,
       "the server sent more after its reply to STARTTLS, before TLS began; the connection was ended, as those "
       "bytes could have been injected"},
      {&silent, UpstreamFailure::kTimedOut, "the server sent no greeting within 1 s"},
  };
  for (const Case& c : cases) {
    UpstreamSettings settings = SettingsFor(*c.server, TlsMode::kStartTls, "alice", &kPassword);
    // Sets the "1 s" in the expected texts and keeps the waits short.
    settings.replyTimeoutMs = 1000;
    UpstreamClient client(settings);
    const auto start = mailkit::Clock::now();
    EXPECT_FALSE(client.Open());
    EXPECT_LT(SecondsSince(start), 1 + 3 + 10.0) << c.text;
    EXPECT_EQ(client.failure().kind, c.kind) << client.failure().text;
    EXPECT_EQ(client.failure().text, c.text);
  }
  // These servers record the lines they receive. A zero count proves that no login was attempted
  // in either case, although the client had a user and a password.
  EXPECT_EQ(stall.Count("\"line\": \"AUTH\""), 0u);
  EXPECT_EQ(inject.Count("\"line\": \"AUTH\""), 0u);
}

// Sends single commands and waits for each reply, as a caller that relays another program's
// session would. Command returns true whenever a reply arrives, even a refusal, so the caller has
// to look at the code itself.
TEST_F(UpstreamTest, LockstepCommandsGetWholeRepliesAndLineBreaksAreRefused) {
  UpstreamClient client(SettingsFor(*starttls_, TlsMode::kStartTls));
  ASSERT_TRUE(client.Open()) << client.failure().text;
  mailkit::Reply reply;
  ASSERT_TRUE(client.Command("MAIL FROM:<monitor@example.test>", &reply)) << client.failure().text;
  EXPECT_EQ(reply.code, 250);
  ASSERT_TRUE(client.Command("RCPT TO:", &reply)) << client.failure().text;
  EXPECT_EQ(reply.code / 100, 5);  // a refusal is an answer, for the caller to pass on
  ASSERT_TRUE(client.Command("RCPT TO:<ops@example.test>", &reply));
  ASSERT_TRUE(client.Command("DATA", &reply));
  ASSERT_EQ(reply.code, 354);
  // SendData passes the bytes on as they are, so the caller supplies the closing dot line and
  // doubles leading dots. Deliver does both for its callers.
  const std::string data = "Subject: lockstep\r\n\r\nhello\r\n.\r\n";
  ASSERT_TRUE(client.SendData(data.data(), data.size())) << client.failure().text;
  ASSERT_TRUE(client.ReadReply(&reply)) << client.failure().text;
  EXPECT_EQ(reply.code, 250);
  // A line break inside a command would put two commands on the wire for one call, and each later
  // reply would be matched to the wrong command. The client therefore refuses the text as a
  // settings error.
  EXPECT_FALSE(client.Command("NOOP\r\nRSET", &reply));
  EXPECT_EQ(client.failure().kind, UpstreamFailure::kSettings);
  client.Quit();
}

TEST(DeadlinePolicy, AWaitEndsAtTheEarliestLimitUnderWayAndNamesIt) {
  using mailkit::Span;
  // A limit of 0 means that the span has none. With 500 for the connection, 1000 for the message
  // and the command's own 1500, the wait ends after 500 ms and the description names the
  // connection.
  struct Case {
    const char* name;
    int connectionMs, openingMs, messageMs;
    bool stopMessage;       // the message span over before the wait
    const char* described;  // the limit that sets the wait's end
    int endsInMs;
  } cases[] = {
      {"no span: the command's own", 0, 0, 0, false, "1.5 s", 1500},
      {"a message limit shorter than the command's", 0, 0, 1000, false, "1 s, the time a message may take", 1000},
      {"the earliest of several spans", 500, 0, 1000, false, "0.5 s, the time a connection may last", 500},
      {"the opening's", 0, 700, 0, false, "0.7 s, the time the connection may take to be ready", 700},
      {"a span longer than the command", 5000, 0, 0, false, "1.5 s", 1500},
      {"a span that is over", 0, 0, 1000, true, "1.5 s", 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mailkit::DeadlinePolicy policy(1500);
    policy.SetLimit(Span::kConnection, c.connectionMs);
    policy.SetLimit(Span::kOpening, c.openingMs);
    policy.SetLimit(Span::kMessage, c.messageMs);
    const auto before = mailkit::Clock::now();
    for (Span span : {Span::kConnection, Span::kOpening, Span::kMessage}) policy.Start(span);
    // Ending a span takes its limit out of the reckoning: the row with a message limit of 1000
    // falls back to the command's 1500.
    if (c.stopMessage) policy.Stop(Span::kMessage);
    const mailkit::WaitBound bound = policy.ForCommand();
    EXPECT_EQ(mailkit::DeadlinePolicy::Describe(bound), c.described);
    // The exact end depends on when the policy read the clock, so it is bracketed: no earlier than
    // the limit counted from before the spans started, and no later than the limit counted from
    // now.
    EXPECT_GE(bound.at, before + std::chrono::milliseconds(c.endsInMs));
    EXPECT_LE(bound.at, mailkit::Clock::now() + std::chrono::milliseconds(c.endsInMs));
    // Holds also for the rows where a span sets the end, since no time has run out yet at this
    // point.
    EXPECT_FALSE(mailkit::DeadlinePolicy::EndedBySpan(bound));
  }
  // A limit set but never started bounds nothing.
  mailkit::DeadlinePolicy unstarted(1500);
  unstarted.SetLimit(Span::kMessage, 10);
  // The largest time point stands for no end at all, so callers can take the minimum of several
  // ends without a special case.
  EXPECT_EQ(unstarted.SpansEnd(), mailkit::Deadline::max());
  // A step brings its own limit, here 200 ms, in place of the 1500 given to the constructor.
  EXPECT_EQ(mailkit::DeadlinePolicy::Describe(unstarted.ForStep(200)), "0.2 s");
}

// A server that answers each command in time but drags the whole out, and
// one that stops: the limit that ends the wait is the earliest, and the
// failure names it.
TEST(UpstreamDeadlines, TheCommandMessageAndConnectionLimitsEndSlowServers) {
  using testkit::SmtpScript;
  // Greets and answers the EHLO without offering any extension. The lambda returns by value, so
  // the script is moved out before the temporary it was built on is destroyed.
  const auto greeted = [] { return std::move(SmtpScript().Reply("220 peer.test").Answer("250 peer.test")); };
  // Two messages, the reply to each message's end dripped over 1.2 s.
  const auto twoSlowMessages = [&greeted] {
    SmtpScript script = greeted();
    for (int i = 0; i < 2; ++i) {
      script.Answer("250 ok").Answer("250 ok").Answer("354 go").ReadMessage().Drip("250 queued\r\n", 100);
    }
    return std::move(script.Answer("221 bye"));
  };
  // The limits are chosen so that one of them runs out first. Eight bytes dripped at 500 ms take 4
  // s against a message limit of 1 s. Two messages of about 1.2 s each pass a message limit of 2 s
  // because it starts again, but a connection limit of 2 s cuts off the second at about 2.4 s.
  struct Case {
    const char* name;
    int replyMs, messageMs, sessionMs;
    SmtpScript script;
    // The large size, 32 MiB, is meant to exceed what the socket buffers take, so that sending
    // blocks once the server stops reading.
    size_t messageBytes;  // 0: a short message
    int delivered;        // of two messages, before the failure
    mailkit::SmtpStep step;
    const char* text;
    double endsWithinSeconds;  // from the failing Deliver's MAIL FROM; 0: no bound checked
  } cases[] = {
      {"the message limit ends a reply dripped slower than it", 10000, 1000, 0,
       std::move(greeted().Answer("250 ok").ReadLine().Drip("250 ok\r\n", 500)), 0, 0, mailkit::SmtpStep::kRcptTo,
       "the server did not answer \"RCPT TO:<ops@example.test>\" within 1 s, the time a message may take", 1 + 2.5},
      {"the message limit counts each message anew", 10000, 2000, 0, twoSlowMessages(), 0, 2,
       mailkit::SmtpStep::kMessage, "", 0},
      {"the connection limit ends the second message", 10000, 0, 2000, twoSlowMessages(), 0, 1,
       mailkit::SmtpStep::kMessage,
       "the server did not answer the message data within 2 s, the time a connection may last", 0},
      {"the message limit ends data the server stops taking", 10000, 1500, 0,
       std::move(SmtpScript::AcceptingUpToData(1).Pause(30000)), 32 << 20, 0, mailkit::SmtpStep::kMessage,
       "the server did not take the message data within 1.5 s, the time a message may take", 1.5 + 3},
      {"the command limit ends a stall before a longer message limit", 1000, 10000, 0,
       std::move(greeted().Answer("250 ok").ReadLine().Pause(30000)), 0, 0, mailkit::SmtpStep::kRcptTo,
       "the server did not answer \"RCPT TO:<ops@example.test>\" within 1 s", 1 + 3},
  };
  // The cases are not const because each script is moved into its peer, so a case can run just
  // once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SmtpPeer peer(std::move(c.script));
    UpstreamSettings settings = SettingsForPeer(peer, TlsMode::kNone);
    settings.replyTimeoutMs = c.replyMs;
    settings.messageTimeoutMs = c.messageMs;
    settings.sessionTimeoutMs = c.sessionMs;
    // The message's limit counts from MAIL FROM (the data is made ready
    // before it, which takes long under a sanitizer).
    auto mailSent = mailkit::Clock::now();
    // Resets the start at each MAIL FROM, so the time measured below belongs to the delivery that
    // failed. The variable is captured by reference and declared before the client that calls back
    // into it.
    settings.transcript = [&mailSent](const std::string& line) {
      if (line.rfind("> MAIL FROM:", 0) == 0) mailSent = mailkit::Clock::now();
    };
    UpstreamClient client(settings);
    ASSERT_TRUE(client.Open()) << client.failure().text;
    const std::string message = c.messageBytes == 0 ? kMessage : std::string(c.messageBytes, 'x');
    int delivered = 0;
    // Stops at the first failure, so the counter ends up as the number of mails accepted before
    // it, and at 2 when none failed.
    for (; delivered < 2; ++delivered) {
      std::vector<mailkit::RefusedRecipient> refused;
      if (!client.Deliver("monitor@example.test", {"ops@example.test"}, message, &refused)) break;
    }
    EXPECT_EQ(delivered, c.delivered) << client.failure().text;
    if (delivered < 2) {
      EXPECT_EQ(client.failure().kind, UpstreamFailure::kTimedOut);
      EXPECT_EQ(client.failure().text, c.text);
      // One side is made a std::string so that the names are compared as text and not as pointers.
      EXPECT_EQ(mailkit::StepName(client.failure().step), std::string(mailkit::StepName(c.step)));
      EXPECT_FALSE(client.connected());
      if (c.endsWithinSeconds > 0) {
        EXPECT_LT(SecondsSince(mailSent), c.endsWithinSeconds);
      }
    }
    client.Quit();
  }
}

TEST(UpstreamClosed, OnceTheServerHasClosedEveryCallFailsAsClosed) {
  // The server offers PIPELINING (so Deliver sends its envelope in one go)
  // and closes when the first one comes.
  using testkit::SmtpScript;
  // Reads a single line after the EHLO and closes. As the client sends its envelope in one go, the
  // close meets it while it still expects several replies.
  testkit::SmtpPeer peer(std::move(
      SmtpScript().Reply("220 peer.test").ReadLine().Reply("250-peer.test").Reply("250 PIPELINING").ReadLine().Close()));
  UpstreamClient client(SettingsForPeer(peer, TlsMode::kNone));
  ASSERT_TRUE(client.Open()) << client.failure().text;
  EXPECT_FALSE(DeliverOne(&client));
  EXPECT_EQ(client.failure().kind, UpstreamFailure::kClosed) << client.failure().text;
  EXPECT_FALSE(client.connected());
  const std::string notOpen = "the connection to the server is not open";
  mailkit::Reply reply;
  // Lists the calls that need an open connection. Each must return false at once with the same
  // kind and text, whatever the failure that ended the connection said.
  const struct {
    const char* call;
    std::function<bool()> run;
  } calls[] = {
      {"Deliver", [&] { return DeliverOne(&client); }},
      {"Command", [&] { return client.Command("NOOP", &reply); }},
      {"SendData", [&] { return client.SendData("x\r\n", 3); }},
      {"ReadReply", [&] { return client.ReadReply(&reply); }},
      {"Reset", [&] { return client.Reset(); }},
  };
  for (const auto& c : calls) {
    EXPECT_FALSE(c.run()) << c.call;
    EXPECT_EQ(client.failure().kind, UpstreamFailure::kClosed) << c.call;
    EXPECT_EQ(client.failure().text, notOpen) << c.call;
  }
  // Quit may be called on a connection that is already gone, so callers can end with it on any
  // path.
  client.Quit();
  EXPECT_FALSE(client.connected());
}

// The reply to a message's final dot has a limit of its own (a server may
// check the whole message first), and a caller that must answer someone
// meanwhile waits for it in parts without losing what came of it.
TEST(UpstreamDeadlines, TheReplyToAMessageIsAwaitedInPartsUpToItsOwnLimit) {
  using testkit::SmtpScript;
  using Wait = UpstreamClient::ReplyWait;
  // In the first case half of the reply arrives at once and the rest after 800 ms, so the first
  // wait of 400 ms ends between the two lines. In the second nothing comes, and the reply's own
  // limit of 1.5 s ends the longer wait.
  struct Case {
    const char* name;
    SmtpScript script;
    int messageReplyMs;
    Wait last;                     // what the wait without an answer time comes to
    std::vector<std::string> lines;  // of the reply, when one came
    const char* text;              // the failure, when none came
  } cases[] = {
      {"a reply whose lines come either side of a pending wait",
       std::move(SmtpScript::AcceptingUpToData(1).ReadMessage().Send("250-first\r\n").Pause(800).Send(
           "250 2.0.0 second\r\n")),
       10000, Wait::kReply, {"250-first", "250 2.0.0 second"}, ""},
      {"none within the reply's own limit", std::move(SmtpScript::AcceptingUpToData(1).ReadMessage().Pause(30000)),
       1500, Wait::kFailed, {}, "the server did not answer the message data within 1.5 s"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SmtpPeer peer(std::move(c.script));
    UpstreamSettings settings = SettingsForPeer(peer, TlsMode::kNone);
    settings.replyTimeoutMs = 300;  // shorter than the waits: the message reply's limit is its own
    settings.messageReplyTimeoutMs = c.messageReplyMs;
    UpstreamClient client(settings);
    ASSERT_TRUE(client.Open()) << client.failure().text;
    mailkit::Reply reply;
    for (const char* command : {"MAIL FROM:<monitor@example.test>", "RCPT TO:<ops@example.test>", "DATA"}) {
      ASSERT_TRUE(client.Command(command, &reply)) << client.failure().text;
    }
    const std::string data = "Subject: slow\r\n\r\nhello\r\n.\r\n";
    ASSERT_TRUE(client.SendData(data.data(), data.size())) << client.failure().text;
    const auto dot = mailkit::Clock::now();
    // 400 ms is longer than the command limit of 300 ms, so a pending result also proves that this
    // limit does not apply here. Pending is no failure: the connection stays open and no failure
    // is recorded.
    EXPECT_EQ(client.AwaitMessageReply(mailkit::DeadlineIn(400), &reply), Wait::kPending);
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.failure().kind, UpstreamFailure::kNone);
    // With no answer time from the caller, just the reply's own limit can end this wait.
    EXPECT_EQ(client.AwaitMessageReply(mailkit::Deadline::max(), &reply), c.last);
    // The first line was read during the earlier wait and must not be lost. The same object held
    // the answer to DATA before, so the empty list in the failing case also proves that no old
    // lines remain.
    EXPECT_EQ(reply.lines, c.lines);
    EXPECT_EQ(client.failure().text, c.text);
    if (c.last == Wait::kFailed) {
      EXPECT_EQ(client.failure().kind, UpstreamFailure::kTimedOut);
      EXPECT_FALSE(client.connected());
      EXPECT_LT(SecondsSince(dot), c.messageReplyMs / 1000.0 + 3);
    }
    client.Quit();
  }
}

// Deliver waits that long too, and a command's own limit still holds.
TEST(UpstreamDeadlines, DeliverWaitsForTheMessageReplyLongerThanForACommand) {
  using testkit::SmtpScript;
  // The reply comes after 1 s, beyond the command limit of 300 ms but well within the 10 s for
  // message replies. If Deliver used the command limit here, it would report a failure for a mail
  // that the server accepts.
  testkit::SmtpPeer peer(std::move(SmtpScript::AcceptingUpToData(1).ReadMessage().Pause(1000).Reply("250 late")));
  UpstreamSettings settings = SettingsForPeer(peer, TlsMode::kNone);
  settings.replyTimeoutMs = 300;
  settings.messageReplyTimeoutMs = 10000;
  UpstreamClient client(settings);
  ASSERT_TRUE(client.Open()) << client.failure().text;
  std::vector<mailkit::RefusedRecipient> refused;
  mailkit::Reply accepted;
  EXPECT_TRUE(client.Deliver("monitor@example.test", {"ops@example.test"}, kMessage, &refused, &accepted))
      << client.failure().text;
  EXPECT_EQ(accepted.lines, std::vector<std::string>{"250 late"});
  client.Quit();
}

// A limit over the whole keeps time for asking a silent port whether it
// speaks TLS, but never all of it: a short one still waits for a greeting.
TEST(UpstreamDeadlines, AShortConnectionLimitStillWaitsForTheGreeting) {
  using testkit::SmtpScript;
  struct Case {
    const char* name;
    SmtpScript script;
    bool opened;
    const char* text;
  } cases[] = {
      {"a late greeting",
       std::move(SmtpScript().Pause(400).Reply("220 peer.test").Answer("250 peer.test").Answer("221 bye")), true, ""},
      {"none at all: half the limit for it, half for the probe", std::move(SmtpScript().Pause(30000)), false,
       "the server sent no greeting within 1 s"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SmtpPeer peer(std::move(c.script));
    UpstreamSettings settings = SettingsForPeer(peer, TlsMode::kAuto);
    // Half of these 2 s goes to the greeting, hence "within 1 s" in the expected text. The
    // greeting that comes after 400 ms falls inside that half, so the connection opens.
    settings.sessionTimeoutMs = 2000;
    UpstreamClient client(settings);
    const auto start = mailkit::Clock::now();
    EXPECT_EQ(client.Open(), c.opened) << client.failure().text;
    EXPECT_EQ(client.failure().text, c.text);
    EXPECT_LT(SecondsSince(start), 2 + 3.0);
    client.Quit();
  }
}

TEST(HeloName, TheFullyQualifiedNameIsTakenWhenThereIsOne) {
  // The canonical name wins if it is valid and contains a dot, with a trailing dot removed:
  // "db01.example.com." becomes "db01.example.com". Otherwise the host's own name is used, and
  // "localhost" when that is empty or invalid too.
  struct Case {
    const char* host;
    const char* canonical;
    const char* chosen;
  } cases[] = {
      {"db01", "db01.example.com", "db01.example.com"},
      {"db01", "db01.example.com.", "db01.example.com"},
      {"db01", "db01", "db01"},              // no dot: not fully qualified
      {"db01", "", "db01"},                  // the name did not resolve
      {"db01.example.com", "", "db01.example.com"},
      {"db01", "bad name.example", "db01"},  // not a host name
      {"", "", "localhost"},
      {"bad\nname", "", "localhost"},
  };
  for (const Case& c : cases) EXPECT_EQ(mailkit::ChooseHeloName(c.host, c.canonical), c.chosen) << c.host;
  // Depends on the machine running the test, so just the validity of the name can be checked, not
  // its value.
  EXPECT_TRUE(mailkit::IsValidHeloName(mailkit::DefaultHeloName())) << mailkit::DefaultHeloName();
  for (const char* good : {"mail.example.com", "localhost", "[192.0.2.1]", "[IPv6:2001:db8::1]", "my_host.lan"}) {
    EXPECT_TRUE(mailkit::IsValidHeloName(good)) << good;
  }
  // The refused names include an empty label, an address part above 255 and an IPv6 literal
  // without its "IPv6:" tag. A name with a line break would smuggle a second command into the
  // EHLO.
  for (const char* bad : {"", "a..b", "host name", "[192.0.2.300]", "[2001:db8::1]", "a\r\nRSET", ".lead"}) {
    EXPECT_FALSE(mailkit::IsValidHeloName(bad)) << bad;
  }
}

// The private Postfix: STARTTLS with the test CA's certificate, and a HELO
// name that is not fully qualified refused (Postfix says so at RCPT TO).
TEST(UpstreamPostfix, StartTlsAndTheHeloNameAsPostfixSawThem) {
  if (geteuid() != 0) GTEST_SKIP() << "the private Postfix instance needs root";
  ASSERT_FALSE(tls_servers::Pki().empty());
  tls_servers::Server postfix("postfix");
  ASSERT_NE(postfix.port(), 0) << "postfix did not start";
  // The TLS mode is left at its default, and the check of tlsActive below expects that default to
  // use the STARTTLS Postfix offers.
  UpstreamSettings settings;
  settings.host = "localhost";
  settings.port = postfix.port();
  settings.tlsSettings.caFile = tls_servers::CaFile();
  settings.replyTimeoutMs = 20000;

  // A name without a dot, which Postfix refuses. Open still succeeds because the refusal is held
  // back until the recipient is named, so it surfaces in the delivery.
  settings.heloName = "vm";
  UpstreamClient shortName(settings);
  ASSERT_TRUE(shortName.Open()) << shortName.failure().text;
  EXPECT_TRUE(shortName.tlsActive());
  EXPECT_FALSE(DeliverOne(&shortName));
  EXPECT_EQ(shortName.failure().text,
            "the server answered \"504 5.5.2 <vm>: Helo command rejected: need fully-qualified hostname\" to "
            "\"RCPT TO:<ops@example.test>\"");
  EXPECT_TRUE(shortName.failure().Permanent());
  shortName.Quit();

  settings.heloName = "client.example.test";
  UpstreamClient fullName(settings);
  ASSERT_TRUE(fullName.Open()) << fullName.failure().text;
  ASSERT_TRUE(DeliverOne(&fullName)) << fullName.failure().text;
  fullName.Quit();
  // Postfix's Received line tells the HELO name and the TLS it saw.
  std::string mail;
  const std::string folder = postfix.maildir() + "/new";
  // Postfix accepts a mail before it has delivered it, so the folder is polled up to 300 times at
  // 100 ms, about 30 s. A folder that does not exist yet simply counts as empty.
  for (int i = 0; i < 300 && mail.empty(); ++i) {
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d)) {
        // Skips the entries "." and "..", which are not mails.
        if (e->d_name[0] == '.') continue;
        std::ifstream in(folder + "/" + e->d_name);
        std::stringstream text;
        text << in.rdbuf();
        // Each file replaces the text of the one before. One mail is expected here, since the
        // delivery under the short name was refused.
        mail = text.str();
      }
      closedir(d);
    }
    if (mail.empty()) usleep(100 * 1000);
  }
  ASSERT_FALSE(mail.empty()) << "nothing delivered into " << folder;
  EXPECT_NE(mail.find("from client.example.test (localhost [127.0.0.1])"), std::string::npos) << mail;
  EXPECT_NE(mail.find("(using TLSv1."), std::string::npos) << mail;
  EXPECT_NE(mail.find("\n.a line with a dot"), std::string::npos) << mail;
  // Together with the check above, this proves that the doubled dot was removed on arrival: the
  // stored line starts with one dot, not with two.
  EXPECT_EQ(mail.find("\n..a line with a dot"), std::string::npos) << mail;
}

}  // namespace
