// The relay in lockstep between a client playing the library and a scripted
// server: the server hears the relay's EHLO and then the client's commands
// and message bytes exactly, the client hears the server's real replies; a
// message the client did not finish is never finished towards the server;
// an opening that failed for good is not tried again; a message that went
// out reaches the server once, however slow its reply; recipients the server
// refuses do not keep the message from the others; strangers never reach
// the server, and every wait ends within its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/loopback.h"
#include "fixtures/smtp_peer.h"
#include "mailkit/kit_client.h"
#include "mailkit/smtpd/relay.h"

namespace {

using kit_test::Client;
using kit_test::SecondsSince;
using namespace std::chrono_literals;

// Reads one line (with its line end) from a scripted server's connection.
std::string ServerLine(int fd) {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    const std::string c = testkit::ReadCount(fd, 1, 20000);
    if (c.empty()) break;
    line += c;
  }
  return line;
}

// Reads message data up to and with the line holding a single dot.
std::string ServerData(int fd) {
  std::string data;
  while (data.size() < 5 || data.compare(data.size() - 5, 5, "\r\n.\r\n") != 0) {
    const std::string c = testkit::ReadCount(fd, 1, 20000);
    if (c.empty()) break;
    data += c;
  }
  return data;
}

// Plays a server up to its 354 for the message: the greeting, then the
// replies to EHLO, MAIL FROM, RCPT TO and DATA.
void ServerUpToData(int fd) {
  testkit::SendAll(fd, "220 real\r\n");
  for (const char* reply : {"250 real\r\n", "250 ok\r\n", "250 ok\r\n", "354 go ahead\r\n"}) {
    ServerLine(fd);
    testkit::SendAll(fd, reply);
  }
}

// The library's side up to the 354 for its message.
void LibraryUpToData(Client& library) {
  ASSERT_EQ(library.Reply(), 220);
  ASSERT_EQ(library.Command("helo x"), 250);
  ASSERT_EQ(library.Command("mail from:<a@example.test>"), 250);
  ASSERT_EQ(library.Command("rcpt to:<b@example.test>"), 250);
  ASSERT_EQ(library.Command("data"), 354);
}

mailkit::RelayOptions LockstepTo(uint16_t port) {
  auto settings = std::make_shared<mailkit::UpstreamSettings>();
  settings->host = "127.0.0.1";
  settings->port = port;
  settings->tls = mailkit::TlsMode::kNone;
  settings->heloName = "relay.example.test";
  mailkit::RelayOptions options;
  options.upstream = settings;
  return options;
}

mailkit::RelayOptions Lockstep(const testkit::Listener& server) { return LockstepTo(server.port()); }
mailkit::RelayOptions Lockstep(const testkit::SmtpPeer& peer) { return LockstepTo(peer.port()); }

TEST(LockstepRelay, CommandsRepliesAndTheMessagePassOneByOne) {
  testkit::Listener server;
  std::vector<std::string> heard;
  std::string data;
  testkit::PeerThread peer(server, [&](int fd) {
    testkit::SendAll(fd, "220 real.example.test ESMTP\r\n");
    heard.push_back(ServerLine(fd));
    testkit::SendAll(fd, "250-real.example.test\r\n250 8BITMIME\r\n");
    heard.push_back(ServerLine(fd));
    testkit::SendAll(fd, "250 2.1.0 sender ok\r\n");
    heard.push_back(ServerLine(fd));
    testkit::SendAll(fd, "251-forwarding\r\n251 2.1.5 will forward\r\n");
    heard.push_back(ServerLine(fd));
    testkit::SendAll(fd, "354 go ahead\r\n");
    data = ServerData(fd);
    testkit::SendAll(fd, "250 2.0.0 queued as 42\r\n");
    heard.push_back(ServerLine(fd));
    testkit::SendAll(fd, "221 2.0.0 bye\r\n");
  });
  mailkit::ConversationRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(Lockstep(server), &error)) << error;
  std::string last;
  {
    Client library(relay.port());
    EXPECT_EQ(library.Reply(), 220);
    EXPECT_EQ(library.Command("helo library-host"), 250);
    EXPECT_EQ(library.Command("mail from:<a@example.test>", &last), 250);
    EXPECT_EQ(last, "250 2.1.0 sender ok\r\n");
    EXPECT_EQ(library.Command("rcpt to:<b@example.test>", &last), 251);
    EXPECT_EQ(last, "251 2.1.5 will forward\r\n");
    EXPECT_EQ(library.Command("data"), 354);
    // The end of the message comes in pieces that split its marker, after a
    // line that starts with a (stuffed) dot and a line that is a lone CR.
    for (const char* piece : {"Subject: x\r\n\r\n..stuffed\r\n\r\r\n", "last\r", "\n", ".", "\r", "\n"}) {
      ASSERT_TRUE(library.Send(piece));
    }
    EXPECT_EQ(library.Reply(&last), 250);
    EXPECT_EQ(last, "250 2.0.0 queued as 42\r\n");
    EXPECT_EQ(library.Command("quit"), 221);
  }
  peer.Join();
  relay.Stop();
  ASSERT_EQ(heard.size(), 5u);
  EXPECT_EQ(heard[0], "EHLO relay.example.test\r\n");  // the library's helo never reached it
  EXPECT_EQ(heard[1], "mail from:<a@example.test>\r\n");
  EXPECT_EQ(heard[2], "rcpt to:<b@example.test>\r\n");
  EXPECT_EQ(heard[3], "data\r\n");
  EXPECT_EQ(data, "Subject: x\r\n\r\n..stuffed\r\n\r\r\nlast\r\n.\r\n");
  EXPECT_EQ(heard[4], "QUIT\r\n");
  ASSERT_EQ(relay.Conversations().size(), 1u);
  EXPECT_TRUE(relay.Conversations()[0].connected);
  EXPECT_TRUE(relay.Conversations()[0].upstreamFailure.empty());
}

TEST(LockstepRelay, AMessageTheLibraryLeftUnfinishedIsNeverEndedTowardsTheServer) {
  testkit::Listener server;
  std::string rest;
  testkit::PeerThread peer(server, [&](int fd) {
    ServerUpToData(fd);
    rest = testkit::ReadUntilClosed(fd, 20000);
  });
  mailkit::ConversationRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(Lockstep(server), &error)) << error;
  {
    Client library(relay.port());
    ASSERT_NO_FATAL_FAILURE(LibraryUpToData(library));
    ASSERT_TRUE(library.Send("Subject: half\r\n\r\nhalf a mes"));
  }  // the library goes, as after its own time-out
  peer.Join();
  relay.Stop();
  EXPECT_EQ(rest, "Subject: half\r\n\r\nhalf a mes") << "no final dot and no QUIT may follow";
  ASSERT_EQ(relay.Conversations().size(), 1u);
  EXPECT_EQ(relay.Conversations()[0].endedByRelay, "the library stopped before the end of its message");
}

TEST(LockstepRelay, AnOpeningThatFailedForGoodAnswersLaterConnectionsWithoutTryingAgain) {
  testkit::Listener server;
  testkit::PeerThread peer(server, [](int fd) {
    testkit::SendAll(fd, "220 real\r\n");
    ServerLine(fd);
    testkit::SendAll(fd, "554 5.7.1 not you\r\n");
    ServerLine(fd);  // QUIT
    testkit::SendAll(fd, "221 bye\r\n");
  });
  mailkit::RelayOptions options = Lockstep(server);
  options.explain = [](const mailkit::UpstreamFailure& failure) { return failure.text + " (explained)"; };
  mailkit::ConversationRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(options, &error)) << error;
  const std::string why = "the server answered \"554 5.7.1 not you\" to \"EHLO relay.example.test\" (explained)";
  std::string last;
  {
    Client first(relay.port());
    ASSERT_EQ(first.Reply(), 220);
    ASSERT_EQ(first.Command("helo x"), 250);
    EXPECT_EQ(first.Command("mail from:<a@example.test>", &last), 554);
    EXPECT_EQ(last, "554 5.0.0 relay: " + why + "\r\n");
  }
  {
    Client second(relay.port());
    EXPECT_EQ(second.Reply(&last), 554);
    EXPECT_EQ(last, "554 5.0.0 relay: " + why + "\r\n");
  }
  peer.Join();
  relay.Stop();
  EXPECT_EQ(server.Accept(100), -1) << "the second connection reached the server";
  const std::vector<mailkit::RelayedConversation> conversations = relay.Conversations();
  ASSERT_EQ(conversations.size(), 2u);
  for (const mailkit::RelayedConversation& c : conversations) {
    EXPECT_FALSE(c.connected);
    EXPECT_EQ(mailkit::DescribeFailure(c, "server"), why);
  }
  EXPECT_FALSE(conversations[0].repeatedFailure);
  EXPECT_TRUE(conversations[1].repeatedFailure);
}

TEST(LockstepRelay, AServerThatIsNotReadyInTimeIsAnsweredForBeforeTheLibraryGivesUp) {
  testkit::Listener server;
  testkit::PeerThread peer(server, [](int fd) {
    testkit::ReadUntilClosed(fd, 20000);  // never greets
  });
  mailkit::RelayOptions options = Lockstep(server);
  options.setupTimeoutMs = 1500;
  mailkit::ConversationRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(options, &error)) << error;
  std::string last;
  {
    Client library(relay.port());
    ASSERT_EQ(library.Reply(), 220);
    ASSERT_EQ(library.Command("helo x"), 250);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(library.Command("mail from:<a@example.test>", &last), 451);
    EXPECT_LT(kit_test::SecondsSince(start), 1.5 + 3.0);
    EXPECT_EQ(last.compare(0, 17, "451 4.4.0 relay: "), 0) << last;
    EXPECT_NE(last.find("the server sent no greeting"), std::string::npos) << last;
  }
  relay.Stop();
  peer.Join();
}

TEST(LockstepRelay, AQuietLibraryAndALongConversationEndAtTheirLimitsAndSaySo) {
  struct Case {
    const char* name;
    int idleMs, sessionMs;
    bool libraryTicks;  // the library sends a helo every 100 ms
    const char* why;
  };
  const Case cases[] = {
      {"idle", 1000, 60000, false, "the relay ended the conversation: the library sent nothing for 1 s"},
      {"session", 60000, 1000, true, "the relay ended the conversation: the conversation took longer than 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Listener server;
    testkit::PeerThread peer(server, [](int fd) {
      testkit::SendAll(fd, "220 real\r\n");
      ServerLine(fd);
      testkit::SendAll(fd, "250 real\r\n");
      ServerLine(fd);  // QUIT
      testkit::SendAll(fd, "221 bye\r\n");
    });
    mailkit::RelayOptions options = Lockstep(server);
    options.idleTimeoutMs = c.idleMs;
    options.sessionTimeoutMs = c.sessionMs;
    mailkit::ConversationRelay relay;
    std::string error;
    ASSERT_TRUE(relay.Start(options, &error)) << error;
    {
      Client library(relay.port(), 100);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(library.Reply(), 220);
      bool ended = false;
      while (!ended && kit_test::SecondsSince(start) < 20) {
        if (c.libraryTicks) {
          ended = library.Command("helo x") != 250;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
          ended = library.Ends();  // waits 100 ms at the most
        }
      }
      EXPECT_TRUE(ended);
      EXPECT_LT(kit_test::SecondsSince(start), 1 + 3.0);
    }
    peer.Join();
    relay.Stop();
    ASSERT_EQ(relay.Conversations().size(), 1u);
    EXPECT_EQ(mailkit::DescribeFailure(relay.Conversations()[0], "server"), c.why);
  }
}

TEST(LockstepRelay, ALineOverTheSinksLimitAndADotAfterABareLineFeedPassUnchanged) {
  testkit::Listener server;
  std::string data;
  testkit::PeerThread peer(server, [&](int fd) {
    ServerUpToData(fd);
    data = ServerData(fd);
    testkit::SendAll(fd, "250 2.0.0 queued\r\n");
    ServerLine(fd);  // QUIT
    testkit::SendAll(fd, "221 bye\r\n");
  });
  mailkit::ConversationRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(Lockstep(server), &error)) << error;
  // A line of 3000 bytes; one whose CR LF falls across the 1000-byte pieces
  // the session reads long lines in, followed by the final dot; before
  // them, a dot after a bare line feed, which ends nothing.
  const std::string message = "Subject: long\r\n\r\n" + std::string(3000, 'l') + "\r\nx\n.\r\nstill\r\n" +
                              std::string(999, 'c') + "\r\n.\r\n";
  {
    Client library(relay.port());
    ASSERT_NO_FATAL_FAILURE(LibraryUpToData(library));
    ASSERT_TRUE(library.Send(message));
    EXPECT_EQ(library.Reply(), 250);
    EXPECT_EQ(library.Command("quit"), 221);
  }
  peer.Join();
  relay.Stop();
  EXPECT_EQ(data, message);
}

// The library's side of one attempt with one recipient: its message, and the
// reply to it (its last line in *last).
int LibrarySendsItsMessage(Client& library, std::string* last) {
  EXPECT_EQ(library.Reply(), 220);
  EXPECT_EQ(library.Command("helo x"), 250);
  EXPECT_EQ(library.Command("mail from:<a@example.test>"), 250);
  EXPECT_EQ(library.Command("rcpt to:<b@example.test>"), 250);
  EXPECT_EQ(library.Command("data"), 354);
  return library.Command("Subject: once\r\n\r\nhello\r\n.", last);
}

// Waits until the first conversation is kept: its connection has ended,
// after the server's reply to its message.
mailkit::RelayedConversation FirstKept(const mailkit::ConversationRelay& relay) {
  const auto start = std::chrono::steady_clock::now();
  while (SecondsSince(start) < 20) {
    const std::vector<mailkit::RelayedConversation> kept = relay.Conversations();
    if (!kept.empty() && kept[0].messageSent) return kept[0];
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the first conversation was not kept";
  return {};
}

// The library waits 15 s for a reply and then sends the whole alert again;
// a server may take minutes over a message's final dot. The library is
// answered in time, and nothing more reaches the server while that reply is
// awaited, nor after the server accepted the message; after a refusal the
// library's next attempt goes to the server again.
TEST(LockstepRelay, AMessageWhoseReplyIsSlowReachesTheServerOnce) {
  using testkit::SmtpScript;
  struct Case {
    const char* name;
    const char* reply;          // the server's, 1.5 s after the dot
    const char* laterGreeting;  // what the library's attempt after that reply meets
    size_t connections;         // that the server saw
    const char* failure;        // the first conversation's, as the failure line names it
  } cases[] = {
      {"accepted", "250 2.0.0 queued as 7", "554 5.0.0 relay: the server accepted the message on connection 1; "
                                            "it is not sent again\r\n", 1, ""},
      {"refused", "554 5.7.1 looks like spam", "220 alertmail-send relay ready\r\n", 2,
       "the server answered \"554 5.7.1 looks like spam\" to the end of the message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SmtpScript> scripts;
    scripts.push_back(std::move(SmtpScript::AcceptingUpToData(1).ReadMessage().Pause(1500).Reply(c.reply).Answer(
        "221 bye")));
    scripts.push_back(SmtpScript::Accepting(1));
    testkit::SmtpPeer peer(std::move(scripts));
    mailkit::RelayOptions options = Lockstep(peer);
    options.replyTimeoutMs = 300;
    options.messageReplyTimeoutMs = 20000;
    mailkit::ConversationRelay relay;
    std::string error;
    ASSERT_TRUE(relay.Start(options, &error)) << error;
    std::string last;
    {
      Client library(relay.port());
      const auto dot = std::chrono::steady_clock::now();
      EXPECT_EQ(LibrarySendsItsMessage(library, &last), 250);
      EXPECT_LT(SecondsSince(dot), 0.3 + 1.0);
      EXPECT_EQ(last, "250 2.0.0 relay: the server has the message; its reply is awaited\r\n");
      EXPECT_EQ(library.Command("quit"), 221);
    }
    {
      Client again(relay.port());  // as after the library's own time-out
      EXPECT_EQ(again.Reply(&last), 451);
      EXPECT_EQ(last, "451 4.4.0 relay: the message went to the server on connection 1, whose reply is awaited; it is "
                      "not sent again\r\n");
    }
    const mailkit::RelayedConversation first = FirstKept(relay);
    {
      Client later(relay.port());
      later.Reply(&last);
      EXPECT_EQ(last, c.laterGreeting);
    }
    relay.Stop();
    peer.Stop();
    EXPECT_EQ(peer.ConnectionCount(), c.connections);
    EXPECT_TRUE(first.answeredBeforeReply);
    EXPECT_EQ(first.messageReply, c.reply);
    EXPECT_EQ(first.failedReply.empty() ? std::string() : mailkit::DescribeFailure(first, "server"), c.failure);
    const std::vector<mailkit::RelayedConversation> conversations = relay.Conversations();
    ASSERT_EQ(conversations.size(), 3u);
    EXPECT_TRUE(conversations[1].heldBack);
    EXPECT_EQ(conversations[2].heldBack, c.connections == 1);
  }
}

TEST(LockstepRelay, AMessageRefusedForItsSizeIsNotUploadedAgain) {
  using testkit::SmtpScript;
  testkit::SmtpPeer peer(std::move(
      SmtpScript::AcceptingUpToData(1).ReadMessage().Reply("552 5.3.4 Message size exceeds fixed limit").Answer(
          "221 bye")));
  mailkit::ConversationRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(Lockstep(peer), &error)) << error;
  std::string last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Client library(relay.port());
    if (attempt == 0) {
      EXPECT_EQ(LibrarySendsItsMessage(library, &last), 552);
      EXPECT_EQ(last, "552 5.3.4 Message size exceeds fixed limit\r\n");
      EXPECT_EQ(library.Command("quit"), 221);
    } else {
      EXPECT_EQ(library.Reply(&last), 554);
      EXPECT_EQ(last.compare(0, 17, "554 5.0.0 relay: "), 0) << last;
    }
  }
  relay.Stop();
  peer.Stop();
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  const std::vector<mailkit::RelayedConversation> conversations = relay.Conversations();
  ASSERT_EQ(conversations.size(), 2u);
  EXPECT_TRUE(conversations[1].repeatedFailure);
  EXPECT_EQ(mailkit::DescribeFailure(conversations[1], "server"),
            "the server answered \"552 5.3.4 Message size exceeds fixed limit\" to the end of the message, which it "
            "takes from no sender: not uploaded again");
}

// The library gives up at the first refused recipient; the relay goes on,
// so that one stale address does not keep the alert from the others.
TEST(LockstepRelay, RecipientsTheServerRefusesDoNotStopTheMessageToTheOthers) {
  using testkit::SmtpScript;
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // the server's, from its greeting on
    std::vector<int> library;          // the codes the library gets: two RCPT TOs, DATA
    const char* heard;                 // what the server heard after the RCPT TOs
    const char* failure;               // the conversation's upstreamFailure
  } cases[] = {
      {"one refused for good",
       {"220 peer", "250 peer", "250 ok", "250 ok", "550 5.1.1 <c@example.test>: no such user", "354 go", "250 queued",
        "221 bye"},
       {250, 250, 354}, "data\r\n", ""},
      {"every one refused: the relay answers the DATA",
       {"220 peer", "250 peer", "250 ok", "550 5.1.1 no b", "550 5.1.1 no c", "250 reset", "221 bye"},
       {250, 250, 554}, "RSET\r\nQUIT\r\n",
       "the server answered \"550 5.1.1 no b\" to \"rcpt to:<b@example.test>\"; the server answered \"550 5.1.1 no "
       "c\" to \"rcpt to:<c@example.test>\""},
      {"every one refused, one for now: a temporary failure",
       {"220 peer", "250 peer", "250 ok", "450 4.2.1 try later", "550 5.1.1 no c", "250 reset", "221 bye"},
       {250, 250, 451}, "RSET\r\nQUIT\r\n",
       "the server answered \"450 4.2.1 try later\" to \"rcpt to:<b@example.test>\"; the server answered \"550 "
       "5.1.1 no c\" to \"rcpt to:<c@example.test>\""},
      {"a 421 closes the connection and ends the attempt", {"220 peer", "250 peer", "250 ok", "421 4.3.2 closing"},
       {421}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SmtpPeer peer(std::move(SmtpScript::Replying(c.replies).Close()));
    mailkit::ConversationRelay relay;
    std::string error;
    ASSERT_TRUE(relay.Start(Lockstep(peer), &error)) << error;
    std::vector<int> got;
    {
      Client library(relay.port());
      EXPECT_EQ(library.Reply(), 220);
      EXPECT_EQ(library.Command("helo x"), 250);
      EXPECT_EQ(library.Command("mail from:<a@example.test>"), 250);
      for (const char* command : {"rcpt to:<b@example.test>", "rcpt to:<c@example.test>", "data"}) {
        got.push_back(library.Command(command));
        if (got.back() != 250) break;
      }
      if (got.back() == 354) {
        EXPECT_EQ(library.Command("Subject: x\r\n\r\nhi\r\n."), 250);
      }
      library.Command("quit");
    }
    relay.Stop();
    peer.Stop();
    EXPECT_EQ(got, c.library);
    const std::string heard = peer.Transcript(0);
    const size_t after = heard.find("rcpt to:<c@example.test>\r\n");
    if (*c.heard != '\0') {
      ASSERT_NE(after, std::string::npos) << heard;
      EXPECT_EQ(heard.compare(after + 26, std::strlen(c.heard), c.heard), 0) << heard;
    }
    const std::vector<mailkit::RelayedConversation> conversations = relay.Conversations();
    ASSERT_EQ(conversations.size(), 1u);
    EXPECT_EQ(conversations[0].upstreamFailure, c.failure);
    if (c.library.back() == 354) {
      ASSERT_EQ(conversations[0].refusedRecipients.size(), 1u);
      const mailkit::RecipientRefusal& refused = conversations[0].refusedRecipients[0];
      EXPECT_EQ(refused.address, "c@example.test");
      EXPECT_EQ(refused.command, "rcpt to:<c@example.test>");
      EXPECT_EQ(refused.reply, "550 5.1.1 <c@example.test>: no such user");
      EXPECT_EQ(refused.code, 550);
      EXPECT_EQ(conversations[0].messageReplyCode, 250);
    }
  }
}

// The server's SIZE, for a caller that shapes the message before the
// library sends it.
TEST(LockstepRelay, TheServersCapabilitiesAreKnownOnceTheFirstOpeningIsDone) {
  using testkit::SmtpScript;
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    bool known;
    uint64_t sizeLimit;
  } cases[] = {
      {"SIZE announced", {"220 peer", "250-peer\r\n250-PIPELINING\r\n250 SIZE 10240000", "221 bye"}, true, 10240000},
      {"none announced", {"220 peer", "250 peer", "221 bye"}, true, 0},
      {"the opening failed", {"554 5.7.1 go away", "221 bye"}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SmtpPeer peer(SmtpScript::Replying(c.replies));
    mailkit::ConversationRelay relay;
    std::string error;
    ASSERT_TRUE(relay.Start(Lockstep(peer), &error)) << error;
    mailkit::Capabilities capabilities;
    EXPECT_EQ(relay.ServerCapabilities(mailkit::DeadlineIn(10000), &capabilities), c.known);
    EXPECT_EQ(capabilities.sizeLimit, c.sizeLimit);
    relay.Stop();
  }
}

TEST(Relay, AStrangerNeverReachesTheServerAndOurOwnConversationIsRelayed) {
  testkit::Listener server;
  std::vector<std::string> heard;
  testkit::PeerThread peer(server, [&heard](int fd) {
    testkit::SendAll(fd, "220 up\r\n");
    for (const char* reply : {"250 up\r\n", "250 ok\r\n", "221 bye\r\n"}) {
      heard.push_back(ServerLine(fd));
      testkit::SendAll(fd, reply);
    }
  });
  mailkit::RelayOptions options = Lockstep(server);
  options.onlyThisProcess = true;
  std::vector<std::string> shown;  // the relay shows one line at a time
  options.show = [&shown](const std::string& line) { shown.push_back(line); };
  mailkit::ConversationRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(options, &error)) << error;
  EXPECT_EQ(kit_test::RunStranger(relay.port(), "helo forged\r\nmail from:<x@forged>\r\n"),
            kit_test::StrangerSaw::kNothing);
  {
    Client own(relay.port());
    EXPECT_EQ(own.Reply(), 220);
    EXPECT_EQ(own.Command("NOOP"), 250);
    EXPECT_EQ(own.Command("QUIT"), 221);
    EXPECT_TRUE(own.Ends());
  }
  peer.Join();
  relay.Stop();
  EXPECT_EQ(heard, (std::vector<std::string>{"EHLO relay.example.test\r\n", "NOOP\r\n", "QUIT\r\n"}));
  EXPECT_EQ(server.Accept(100), -1) << "one connection reached the server";
  const std::vector<mailkit::RelayedConversation> conversations = relay.Conversations();
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_TRUE(conversations[0].quitSent);
  // The stranger was dropped before our own connection was served.
  const auto dropped = std::find(shown.begin(), shown.end(), "* relay: dropped a connection from another process");
  const auto ours = std::find(shown.begin(), shown.end(), "* connection 1: takes the connection to the server "
                                                          "opened at the start");
  EXPECT_LT(dropped, ours);
  EXPECT_NE(ours, shown.end());
  for (const std::string& line : shown) EXPECT_EQ(line.find("forged"), std::string::npos) << line;
}

TEST(Relay, AServerThatStopsReadingHoldsStopNoLongerThanTheReplyLimit) {
  testkit::Listener server;
  std::atomic<bool> done{false};
  testkit::PeerThread peer(server, [&done](int fd) {
    ServerUpToData(fd);
    while (!done) std::this_thread::sleep_for(10ms);  // reads no more
  });
  mailkit::RelayOptions options = Lockstep(server);
  options.replyTimeoutMs = 1500;
  mailkit::ConversationRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(options, &error)) << error;
  Client own(relay.port());
  ASSERT_NO_FATAL_FAILURE(LibraryUpToData(own));
  // The client floods; the relay's send to the server fills up and waits.
  fcntl(own.fd(), F_SETFL, O_NONBLOCK);
  const std::string block = std::string(998, 'y') + "\r\n";
  for (int i = 0; i < 200000; ++i) {
    if (send(own.fd(), block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
  }
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  relay.Stop();
  EXPECT_LT(SecondsSince(start), 1.5 + 5.0);
  done = true;
}

}  // namespace
