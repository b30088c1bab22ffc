// The queue's deliverer on the upstream client: what each way a server
// answers comes to (a scripted peer plays the replies), and a whole flush
// through it against aiosmtpd with STARTTLS and AUTH (one secret read, one
// trust store, the message byte for byte).
#include "mailkit/queue/upstream_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/smtp_peer.h"
#include "fixtures/temp_dir.h"
#include "mailkit/queue/flush.h"
#include "mailkit/queue/queue.h"
#include "tls_servers.h"

namespace {

using mailkit::DeliveryOutcome;
using mailkit::Envelope;
using mailkit::Route;
using mailkit::SmtpStep;
using testkit::SmtpScript;

const std::string kMail = "Message-ID: <1@host.test>\r\nSubject: disk\r\n\r\n.dot line\r\nbody\r\n";

Route PlainRoute(uint16_t port) {
  Route route;
  route.server = "127.0.0.1";
  route.port = port;
  route.tls = "none";
  route.helo = "client.example.test";
  return route;
}

mailkit::UpstreamSettings QuickSettings() {
  mailkit::UpstreamSettings base;
  base.connectTimeoutMs = 5000;
  base.replyTimeoutMs = 2000;
  return base;
}

mailkit::BaseSettingsMaker Quick() {
  return [](mailkit::UpstreamSettings* base, std::string*) {
    *base = QuickSettings();
    return true;
  };
}

// A server that greets and takes the EHLO, then sends `replies` as
// SmtpScript::Replying does.
SmtpScript Greeted(std::vector<std::string> replies) {
  replies.insert(replies.begin(), {"220 peer.test", "250 peer.test"});
  return SmtpScript::Replying(replies);
}

// A server that offers PIPELINING and reads the whole envelope (MAIL FROM,
// three RCPT TOs and DATA) before it answers any of it: a client that waited
// for each reply would wait in vain.
SmtpScript Pipelining(const std::vector<std::string>& replies) {
  SmtpScript script;
  script.Reply("220 peer.test").Answer("250-peer.test\r\n250 PIPELINING");
  for (int i = 0; i < 5; ++i) script.ReadLine();
  std::string all;
  for (const std::string& reply : replies) all += reply + "\r\n";
  return std::move(script.Send(all));
}

TEST(UpstreamDelivery, EachAnswerOfTheServerBecomesItsOutcome) {
  const std::vector<std::string> three = {"a@example.test", "b@example.test", "c@example.test"};
  struct Case {
    const char* name;
    SmtpScript script;
    bool opened;
    bool accepted;
    SmtpStep step;
    int code;
    std::string detail;
    std::vector<std::string> refused, deferred;
    bool usable;
  } cases[] = {
      {"some recipients refused, for good and for now",
       Greeted({"250 ok", "550 5.1.1 no such user", "451 4.2.0 try later", "250 ok", "354 go",
                "250 2.0.0 queued as X1", "221 bye"}),
       true, true, SmtpStep::kMessage, 250, "250 2.0.0 queued as X1", {"a@example.test"}, {"b@example.test"}, true},
      {"every recipient refused: one refused for now decides",
       Greeted({"250 ok", "550 5.1.1 no such user", "553 5.1.3 bad address", "452 4.2.2 mailbox full",
                "250 reset", "221 bye"}),
       true, false, SmtpStep::kRcptTo, 452, "452 4.2.2 mailbox full", {}, {}, true},
      {"every recipient refused for good: the first refusal",
       Greeted({"250 ok", "550 5.1.1 no such user", "553 5.1.3 bad address", "551 5.1.6 moved", "250 reset",
                "221 bye"}),
       true, false, SmtpStep::kRcptTo, 550, "550 5.1.1 no such user", {}, {}, true},
      {"421 to MAIL FROM: the connection is done", std::move(Greeted({"421 4.3.2 shutting down"}).Close()), true,
       false, SmtpStep::kMailFrom, 421,
       "421 4.3.2 shutting down", {}, {}, false},
      {"the message refused at its end",
       Greeted({"250 ok", "250 ok", "250 ok", "250 ok", "354 go", "554 5.7.1 spam", "221 bye"}),
       true, false, SmtpStep::kMessage, 554, "554 5.7.1 spam", {}, {}, true},
      {"the server closes after DATA", std::move(Greeted({"250 ok", "250 ok", "250 ok", "250 ok"}).ReadLine().Close()),
       true, false, SmtpStep::kData, 0, "the server closed the connection after \"DATA\"", {}, {}, false},
      {"pipelined: some recipients refused",
       std::move(Pipelining({"250 ok", "550 5.1.1 no such user", "250 ok", "451 4.2.0 try later", "354 go"})
                     .ReadMessage()
                     .Reply("250 2.0.0 queued as P1")
                     .Answer("221 bye")),
       true, true, SmtpStep::kMessage, 250, "250 2.0.0 queued as P1", {"a@example.test"}, {"c@example.test"}, true},
      {"pipelined: the sender refused, DATA taken anyway and ended empty",
       std::move(Pipelining({"553 5.7.1 sender rejected", "503 5.5.1 need MAIL", "503 5.5.1 need MAIL",
                             "503 5.5.1 need MAIL", "354 go"})
                     .ReadLine()  // the lone dot
                     .Reply("554 5.5.1 no valid recipients")
                     .Answer("250 reset")
                     .Answer("221 bye")),
       true, false, SmtpStep::kMailFrom, 553, "553 5.7.1 sender rejected", {}, {}, true},
      {"pipelined: no recipient taken, DATA refused",
       std::move(Pipelining({"250 ok", "550 5.1.1 no", "450 4.2.1 later", "550 5.1.1 no", "554 5.5.1 no valid"})
                     .Answer("250 reset")
                     .Answer("221 bye")),
       true, false, SmtpStep::kRcptTo, 450, "450 4.2.1 later", {}, {}, true},
      {"a greeting that refuses", SmtpScript::Replying({"554 5.7.1 go away"}), false, false,
       SmtpStep::kGreeting, 554, "554 5.7.1 go away", {}, {}, false},
      {"no greeting in time", std::move(SmtpScript().Pause(10000)), false, false, SmtpStep::kGreeting, 0,
       "the server sent no greeting within 2 s", {}, {}, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SmtpPeer peer(std::move(c.script));
    mailkit::UpstreamDeliverer deliverer(Quick());
    DeliveryOutcome outcome;
    std::unique_ptr<mailkit::DeliverySession> session = deliverer.Open(PlainRoute(peer.port()), &outcome);
    ASSERT_EQ(session != nullptr, c.opened) << outcome.detail;
    if (session) outcome = session->Send(Envelope{"monitor@example.test", three}, kMail);
    session.reset();
    EXPECT_EQ(outcome.accepted, c.accepted);
    EXPECT_EQ(mailkit::StepName(outcome.step), std::string(mailkit::StepName(c.step)));
    EXPECT_EQ(outcome.replyCode, c.code);
    EXPECT_EQ(outcome.detail.substr(0, c.detail.size()), c.detail) << outcome.detail;
    EXPECT_EQ(outcome.refusedRecipients, c.refused);
    EXPECT_EQ(outcome.deferredRecipients, c.deferred);
    EXPECT_EQ(outcome.connectionUsable, c.usable);
    peer.Stop();
    if (c.accepted && std::string(c.name).rfind("pipelined", 0) == 0) {
      EXPECT_NE(peer.Transcript(0).find("MAIL FROM:<monitor@example.test>\r\nRCPT TO:<a@example.test>\r\n"
                                        "RCPT TO:<b@example.test>\r\nRCPT TO:<c@example.test>\r\nDATA\r\n"),
                std::string::npos)
          << peer.Transcript(0);
    } else if (c.accepted) {  // dot-stuffed on the wire
      EXPECT_NE(peer.Transcript(0).find("\r\nDATA\r\nMessage-ID: <1@host.test>\r\nSubject: disk\r\n\r\n"
                                        "..dot line\r\nbody\r\n.\r\n"),
                std::string::npos)
          << peer.Transcript(0);
    }
  }
}

// The limits of a whole message and a whole connection are settings of the
// base like the others: a server that answers each command in time but
// drags the transaction out holds a flush connection no longer than them.
TEST(UpstreamDelivery, LimitsOverTheMessageAndTheConnectionEndASlowServersDelivery) {
  struct Case {
    const char* name;
    int messageMs, sessionMs;
    SmtpScript script;
    SmtpStep step;
    const char* detail;
  } cases[] = {
      {"the message's limit", 1000, 0,
       std::move(Greeted({"250 ok", "250 ok"}).ReadLine().Drip("250 ok\r\n", 500)), SmtpStep::kRcptTo,
       "the server did not answer \"RCPT TO:<b@example.test>\" within 1 s, the time a message may take"},
      {"the connection's limit", 0, 1000,
       std::move(Greeted({"250 ok", "250 ok", "250 ok", "250 ok", "354 go"}).ReadMessage().Drip("250 queued\r\n", 500)),
       SmtpStep::kMessage, "the server did not answer the message data within 1 s, the time a connection may last"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SmtpPeer peer(std::move(c.script));
    mailkit::UpstreamDeliverer deliverer([&c](mailkit::UpstreamSettings* base, std::string*) {
      *base = QuickSettings();
      base->replyTimeoutMs = 20000;  // each reply is in time: only the limit over the whole ends it
      base->messageTimeoutMs = c.messageMs;
      base->sessionTimeoutMs = c.sessionMs;
      return true;
    });
    const auto start = mailkit::Clock::now();
    DeliveryOutcome outcome;
    std::unique_ptr<mailkit::DeliverySession> session = deliverer.Open(PlainRoute(peer.port()), &outcome);
    ASSERT_NE(session, nullptr) << outcome.detail;
    outcome = session->Send(Envelope{"monitor@example.test", {"a@example.test", "b@example.test", "c@example.test"}},
                            kMail);
    session.reset();
    EXPECT_LT(std::chrono::duration<double>(mailkit::Clock::now() - start).count(), 1 + 3.0);
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(mailkit::StepName(outcome.step), std::string(mailkit::StepName(c.step)));
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_EQ(outcome.replyCode, 0);
    EXPECT_FALSE(outcome.connectionUsable);
    EXPECT_EQ(mailkit::ClassifyOutcome(outcome), mailkit::FailureKind::kTemporary);  // the message waits
  }
}

// A slow server holds a flush for one message at most: the first that
// times out, or takes longer than a delivery should, leaves the others for
// that server to the next flush, without a connection of their own.
TEST(UpstreamDelivery, ASlowServerHoldsAFlushForOneMessageAtMost) {
  struct Case {
    const char* name;
    int messageMs;       // the limit over one message
    int replyPauseMs;    // how late the server answers MAIL FROM, RCPT TO and DATA
    int slowMs;          // the flush's bound of a delivery that ends in time
    int delivered;
    const char* others;  // the start of the other messages' last error
  } cases[] = {
      {"a message past its limit", 1500, 700, 60000, 0,
       "not tried: the server did not answer another message in time in this flush (DATA: the server did not "
       "answer \"DATA\" within 1.5 s, the time a message may take)"},
      {"a message in time, but slow", 0, 400, 800, 1, "not tried: the server took 1 s for another message in this flush"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpScript script;
    script.Reply("220 peer.test").Answer("250 peer.test");
    for (const char* reply : {"250 ok", "250 ok", "354 go"}) script.ReadLine().Pause(c.replyPauseMs).Reply(reply);
    script.ReadMessage().Reply("250 queued");
    testkit::SmtpPeer peer(std::move(script));
    testkit::TempDir folder;
    mailkit::QueueStore store;
    std::string error;
    ASSERT_TRUE(store.Open(folder.path() + "/queue", &error)) << error;
    for (int i = 0; i < 4; ++i) {
      std::string id;
      ASSERT_TRUE(store.Add(Envelope{"monitor@example.test", {"ops@example.test"}}, PlainRoute(peer.port()),
                            "<" + std::to_string(i) + "@host.test>", "", kMail, std::time(nullptr), &id, &error));
    }
    mailkit::UpstreamDeliverer deliverer([&c](mailkit::UpstreamSettings* base, std::string*) {
      *base = QuickSettings();
      base->messageTimeoutMs = c.messageMs;
      return true;
    });
    mailkit::FlushOptions options;
    options.slowDeliveryMs = c.slowMs;
    const auto start = mailkit::Clock::now();
    const mailkit::FlushReport report = mailkit::FlushQueue(store, deliverer, options);
    const double seconds = std::chrono::duration<double>(mailkit::Clock::now() - start).count();
    EXPECT_EQ(report.delivered, c.delivered);
    EXPECT_EQ(report.deferred, 4 - c.delivered);
    EXPECT_EQ(peer.ConnectionCount(), 1u);
    EXPECT_LT(seconds, 3 * c.replyPauseMs / 1000.0 + 4);  // one message's worth, with slack for a loaded machine
    size_t notTried = 0;
    for (const mailkit::QueuedMessage& m : store.List().messages) notTried += m.lastError == c.others;
    EXPECT_EQ(notTried, 3u) << store.List().messages.back().lastError;
  }
}

// A server that checks the whole message before it answers the final dot
// has most likely taken it: the deliverer waits for that reply past every
// command's limit, so that the message is delivered once instead of being
// deferred here and sent again by the next flush.
TEST(UpstreamDelivery, ALateReplyToTheMessagesEndIsAwaitedAndTheMessageDeliveredOnce) {
  SmtpScript script = Greeted({"250 ok", "250 ok", "354 go"});
  script.ReadMessage().Pause(3500).Reply("250 2.0.0 queued as L1").Answer("221 bye");
  testkit::SmtpPeer peer(std::move(script));
  mailkit::UpstreamDeliverer deliverer(Quick());  // each command within 2 s
  DeliveryOutcome outcome;
  std::unique_ptr<mailkit::DeliverySession> session = deliverer.Open(PlainRoute(peer.port()), &outcome);
  ASSERT_NE(session, nullptr) << outcome.detail;
  outcome = session->Send(Envelope{"monitor@example.test", {"ops@example.test"}}, kMail);
  session.reset();
  EXPECT_TRUE(outcome.accepted) << mailkit::DescribeOutcome(outcome);
  EXPECT_EQ(outcome.detail, "250 2.0.0 queued as L1");
  peer.Stop();
  EXPECT_EQ(peer.ConnectionCount(), 1u);
}

// The secret goes with the user, the server and the port it was given for,
// and with nothing else: a route that names the user towards another
// server (a message another user put into the queue, or one queued before
// the settings changed) gets none.
TEST(UpstreamDelivery, ASecretGoesOnlyToTheServerItWasGivenFor) {
  const std::string secret = "s3cret";
  const auto deliverer = [&secret](const std::string& host) {
    return std::make_unique<mailkit::UpstreamDeliverer>([&secret, host](mailkit::UpstreamSettings* base, std::string*) {
      *base = QuickSettings();
      base->host = host;
      base->port = 587;
      base->user = "monitor@example.test";
      base->secret = &secret;
      return true;
    });
  };
  struct Case {
    const char* given;  // the host the secret was given for
    const char* server;
    uint16_t port;
    const char* user;
    const char* refusal;  // "" gets the secret
  } cases[] = {
      {"mail.example.test", "mail.example.test", 587, "monitor@example.test", ""},
      {"mail.example.test", "MAIL.Example.TEST", 587, "monitor@example.test", ""},
      {"mail.example.test", "mail.example.test", 587, "", ""},  // no login: no secret wanted
      {"mail.example.test", "attacker.example.test", 587, "monitor@example.test",
       "AUTH: no password for the user monitor@example.test at attacker.example.test:587: the one given is for "
       "mail.example.test:587 (give this message's server with --server and --port, and its user's password "
       "source)"},
      {"mail.example.test", "mail.example.test", 2525, "monitor@example.test",
       "AUTH: no password for the user monitor@example.test at mail.example.test:2525: the one given is for "
       "mail.example.test:587 (give this message's server with --server and --port, and its user's password "
       "source)"},
      {"mail.example.test", "mail.example.test", 587, "other@example.test",
       "AUTH: no password for the user other@example.test (give it with --user and its password source)"},
      {"", "mail.example.test", 587, "monitor@example.test",
       "AUTH: no password for the user monitor@example.test at mail.example.test:587: the one given is for no "
       "server (give this message's server with --server and --port, and its user's password source)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + ":" + std::to_string(c.port) + " " + c.user);
    Route route;
    route.server = c.server;
    route.port = c.port;
    route.tls = "starttls";
    route.user = c.user;
    mailkit::UpstreamSettings settings;
    DeliveryOutcome failure;
    const bool usable = deliverer(c.given)->SettingsFor(route, &settings, &failure);
    EXPECT_EQ(usable, *c.refusal == '\0');
    if (usable) {
      EXPECT_EQ(settings.secret, *c.user != '\0' ? &secret : nullptr);
      EXPECT_EQ(settings.host, c.server);
    } else {
      EXPECT_EQ(mailkit::DescribeOutcome(failure), c.refusal);
    }
  }
}

TEST(UpstreamDelivery, NoServerListeningIsNoConnectionInShortWords) {
  uint16_t port = 0;
  {
    testkit::SmtpPeer peer(SmtpScript::Accepting(1));
    port = peer.port();
  }  // stopped: nothing listens there now
  mailkit::UpstreamDeliverer deliverer(Quick());
  DeliveryOutcome outcome;
  EXPECT_EQ(deliverer.Open(PlainRoute(port), &outcome), nullptr);
  EXPECT_EQ(mailkit::DescribeOutcome(outcome), "cannot connect: Connection refused");
  EXPECT_EQ(mailkit::ClassifyOutcome(outcome), mailkit::FailureKind::kTemporary);
}

TEST(UpstreamDelivery, ARouteThatCannotBeUsedFailsBeforeConnecting) {
  testkit::SmtpPeer peer(SmtpScript::Accepting(1));
  std::atomic<int> made{0};
  const std::string secret = "s3cret";
  mailkit::UpstreamDeliverer forBob([&](mailkit::UpstreamSettings* base, std::string*) {
    ++made;
    *base = QuickSettings();
    base->user = "bob";
    base->secret = &secret;
    return true;
  });
  mailkit::UpstreamDeliverer unreadable([&](mailkit::UpstreamSettings*, std::string* error) {
    ++made;
    *error = "the password command failed (exit status 1)";
    return false;
  });
  Route alice = PlainRoute(peer.port());
  alice.tls = "starttls";
  alice.user = "alice";
  Route unknownMode = PlainRoute(peer.port());
  unknownMode.tls = "sometimes";
  DeliveryOutcome outcome;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(unreadable.Open(alice, &outcome), nullptr);
    EXPECT_EQ(mailkit::DescribeOutcome(outcome),
              "cannot connect: the settings cannot be used: the password command failed (exit status 1)");
    // Bob's secret is never sent as Alice's.
    EXPECT_EQ(forBob.Open(alice, &outcome), nullptr);
    EXPECT_EQ(mailkit::DescribeOutcome(outcome),
              "AUTH: no password for the user alice (give it with --user and its password source)");
  }
  EXPECT_EQ(made.load(), 2);  // once for each deliverer, whatever the number of messages
  EXPECT_EQ(forBob.Open(unknownMode, &outcome), nullptr);
  EXPECT_EQ(outcome.detail, "the queued TLS mode \"sometimes\" is unknown");
  EXPECT_EQ(peer.ConnectionCount(), 0u);
}

// ---- a whole flush against aiosmtpd with STARTTLS and AUTH --------------------------

class UpstreamFlushTest : public tls_servers::SharedServers {
 protected:
  static const std::string& Password() {
    static const std::string password = "s3cret-Pa55";
    return password;
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Share(&server_, "starttls", {"--user", "alice:" + Password()}));
    std::string error;
    ASSERT_TRUE(store_.Open(folder_.path() + "/queue", &error)) << error;
  }
  Route TlsRoute() const {
    Route route;
    route.server = "localhost";
    route.port = server_->port();
    route.tls = "starttls";
    route.helo = "client.example.test";
    route.user = "alice";
    return route;
  }
  void Queue(int count) {
    for (int i = 0; i < count; ++i) {
      std::string id, error;
      const std::string mail = "Message-ID: <" + std::to_string(i) + "@host.test>\r\n\r\n.line " +
                               std::to_string(i) + "\r\n";
      ASSERT_TRUE(store_.Add(Envelope{"monitor@example.test", {"ops@example.test"}}, TlsRoute(),
                             "<" + std::to_string(i) + "@host.test>", "", mail, std::time(nullptr), &id, &error))
          << error;
    }
  }
  mailkit::UpstreamDeliverer Deliverer(const std::string& secret, std::atomic<int>* asked) {
    mailkit::UpstreamSettings base = QuickSettings();
    base.replyTimeoutMs = 10000;
    base.tlsSettings.caFile = tls_servers::CaFile();
    secret_ = secret;
    return mailkit::UpstreamDeliverer([this, asked, base](mailkit::UpstreamSettings* made, std::string*) {
      ++*asked;
      *made = base;
      made->host = "localhost";  // the server the secret is for
      made->port = server_->port();
      made->user = "alice";
      made->secret = &secret_;
      return true;
    });
  }

  tls_servers::Server* server_ = nullptr;
  testkit::TempDir folder_;
  mailkit::QueueStore store_;
  std::string secret_;
};

TEST_F(UpstreamFlushTest, DeliversOverTlsWithOneSecretReadAndTheMessagesByteForByte) {
  const size_t before = server_->Count("\"event\": \"message\"");
  const size_t handshakesBefore = server_->Count("\"event\": \"starttls\"");
  Queue(3);
  std::atomic<int> asked{0};
  mailkit::UpstreamDeliverer deliverer = Deliverer(Password(), &asked);
  mailkit::FlushOptions options;
  options.connections = 2;
  const mailkit::FlushReport report = mailkit::FlushQueue(store_, deliverer, options);
  EXPECT_EQ(report.delivered, 3);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_TRUE(store_.List().messages.empty());
  EXPECT_EQ(asked.load(), 1);
  const std::vector<std::string> events = server_->Events();
  ASSERT_EQ(server_->Count("\"event\": \"message\""), before + 3);
  const size_t handshakes = server_->Count("\"event\": \"starttls\"") - handshakesBefore;
  EXPECT_GE(handshakes, 1u);
  EXPECT_LE(handshakes, 2u);  // one connection per worker, several messages on each
  for (int i = 0; i < 3; ++i) {
    const std::string data = "\"data\": \"Message-ID: <" + std::to_string(i) + "@host.test>\\r\\n\\r\\n.line " +
                             std::to_string(i) + "\\r\\n\"";
    EXPECT_EQ(server_->Count(data), 1u) << i;
  }
  EXPECT_EQ(server_->Count("\"tls\": true, \"user\": \"alice\""), server_->Count("\"event\": \"message\""));
}

TEST_F(UpstreamFlushTest, AWrongPasswordDefersEveryMessageAfterOneTry) {
  Queue(2);
  const size_t checksBefore = server_->Count("\"event\": \"auth-checked\"");
  std::atomic<int> asked{0};
  mailkit::UpstreamDeliverer deliverer = Deliverer("not-it", &asked);
  const mailkit::FlushReport report = mailkit::FlushQueue(store_, deliverer, mailkit::FlushOptions());
  EXPECT_EQ(report.deferred, 2);
  for (const mailkit::QueuedMessage& m : store_.ListFailed().messages) ADD_FAILURE() << m.lastError << m.reason;
  EXPECT_EQ(report.failed, 0);  // a fault of the settings: the messages wait for it to be mended
  EXPECT_EQ(server_->Count("\"event\": \"auth-checked\"") - checksBefore, 1u);
  const mailkit::QueueListing listing = store_.List();
  ASSERT_EQ(listing.messages.size(), 2u);
  for (const mailkit::QueuedMessage& m : listing.messages) {
    EXPECT_EQ(m.attempts, 1) << m.lastError;
    EXPECT_EQ(m.lastError.find("the server answered \"535"), 0u) << m.lastError;
    EXPECT_NE(m.lastError.find("\" to AUTH"), std::string::npos) << m.lastError;
  }
}

}  // namespace
