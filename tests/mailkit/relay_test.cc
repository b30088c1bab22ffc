// The relay in lockstep between a client playing the library and a scripted
// server: the server hears the relay's EHLO and then the client's commands
// and message bytes exactly, the client hears the server's real replies; a
// message the client did not finish is never finished towards the server;
// an opening that failed for good is not tried again; strangers never reach
// the server, and every wait ends within its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/loopback.h"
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

mailkit::RelayOptions Lockstep(const testkit::Listener& server) {
  auto settings = std::make_shared<mailkit::UpstreamSettings>();
  settings->host = "127.0.0.1";
  settings->port = server.port();
  settings->tls = mailkit::TlsMode::kNone;
  settings->heloName = "relay.example.test";
  mailkit::RelayOptions options;
  options.upstream = settings;
  return options;
}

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
