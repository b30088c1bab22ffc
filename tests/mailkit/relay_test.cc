// The relay between a client of this process and a scripted server: strangers
// never reach the server, the way onward can be replaced, and every wait ends
// within its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/loopback.h"
#include "mailkit/io/io.h"
#include "mailkit/kit_client.h"
#include "mailkit/smtpd/relay.h"

namespace {

using kit_test::Client;
using kit_test::SecondsSince;
using namespace std::chrono_literals;

mailkit::RelayOptions To(const testkit::Listener& server) {
  mailkit::RelayOptions options;
  options.serverHost = "127.0.0.1";
  options.serverPort = server.port();
  return options;
}

TEST(Relay, AStrangerNeverReachesTheServerAndOurOwnConversationIsRelayed) {
  testkit::Listener server;
  std::string received;
  testkit::PeerThread peer(server, [&received](int fd) {
    testkit::SendAll(fd, "220 up\r\n");
    received = testkit::ReadCount(fd, 6);
    testkit::SendAll(fd, "221 bye\r\n");
  });
  mailkit::RelayOptions options = To(server);
  options.onlyThisProcess = true;
  std::vector<std::string> shown;
  options.show = [&shown](const std::string& line) { shown.push_back(line); };
  mailkit::ConversationRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(options, &error)) << error;
  EXPECT_EQ(kit_test::RunStranger(relay.port(), "helo forged\r\nmail from:<x@forged>\r\n"),
            kit_test::StrangerSaw::kNothing);
  {
    Client own(relay.port());
    EXPECT_EQ(own.Reply(), 220);
    EXPECT_EQ(own.Command("QUIT"), 221);
    EXPECT_TRUE(own.Ends());
  }
  peer.Join();
  relay.Stop();
  EXPECT_EQ(received, "QUIT\r\n");
  EXPECT_EQ(server.Accept(100), -1) << "one connection reached the server";
  const std::vector<mailkit::RelayedConversation> conversations = relay.Conversations();
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_TRUE(conversations[0].quitSent);
  EXPECT_EQ(shown.front(), "* relay: dropped a connection from another process");
  for (const std::string& line : shown) EXPECT_EQ(line.find("forged"), std::string::npos) << line;
}

// A stream over another that counts what passes: stands for a TLS stream.
class CountingStream : public mailkit::Stream {
 public:
  explicit CountingStream(mailkit::Socket s) : inner_(s) {}
  mailkit::IoStatus Receive(char* buffer, size_t capacity, size_t* received, mailkit::Deadline deadline) override {
    const mailkit::IoStatus status = inner_.Receive(buffer, capacity, received, deadline);
    in += *received;
    return status;
  }
  using Stream::SendAll;
  mailkit::IoStatus SendAll(const char* data, size_t length, mailkit::Deadline deadline) override {
    out += length;
    return inner_.SendAll(data, length, deadline);
  }
  mailkit::Socket socket() const override { return inner_.socket(); }
  void ShutdownSending() override { inner_.ShutdownSending(); }
  std::string error() const override { return inner_.error(); }
  static std::atomic<size_t> in, out;

 private:
  mailkit::PlainStream inner_;
};
std::atomic<size_t> CountingStream::in{0};
std::atomic<size_t> CountingStream::out{0};

TEST(Relay, TheWayToTheServerComesFromTheConnectorGiven) {
  testkit::Listener server;
  testkit::PeerThread peer(server, [](int fd) {
    testkit::SendAll(fd, "220 up\r\n");
    testkit::ReadCount(fd, 6);
    testkit::SendAll(fd, "221 bye\r\n");
  });
  mailkit::RelayOptions options;
  options.serverHost = "the.server.example";
  options.serverPort = 587;
  const uint16_t port = server.port();
  options.connectUpstream = [port](mailkit::Deadline deadline, std::string* error) -> std::unique_ptr<mailkit::Stream> {
    const mailkit::Socket s = mailkit::ConnectBefore("127.0.0.1", port, deadline, error);
    if (s == mailkit::kNoSocket) return nullptr;
    return std::make_unique<CountingStream>(s);
  };
  mailkit::ConversationRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(options, &error)) << error;
  {
    Client own(relay.port());
    EXPECT_EQ(own.Reply(), 220);
    EXPECT_EQ(own.Command("QUIT"), 221);
  }
  peer.Join();
  relay.Stop();
  EXPECT_EQ(CountingStream::out.load(), 6u);
  EXPECT_EQ(CountingStream::in.load(), 8u + 9u);

  // A connector that fails is the conversation's connect error.
  options.connectUpstream = [](mailkit::Deadline, std::string* failure) -> std::unique_ptr<mailkit::Stream> {
    *failure = "certificate not trusted";
    return nullptr;
  };
  mailkit::ConversationRelay refusing;
  ASSERT_TRUE(refusing.Start(options, &error)) << error;
  {
    Client own(refusing.port());
    EXPECT_TRUE(own.Ends());
  }
  refusing.Stop();
  ASSERT_EQ(refusing.Conversations().size(), 1u);
  EXPECT_EQ(mailkit::DescribeFailure(refusing.Conversations()[0], "the.server.example:587"),
            "cannot connect to the.server.example:587: certificate not trusted");
}

TEST(Relay, AQuietConversationAndALongOneEndAtTheirLimits) {
  struct Case {
    const char* name;
    int idleMs, sessionMs;
    bool clientTicks;  // the client sends a byte every 100 ms
    const char* why;
  };
  const Case cases[] = {
      {"idle", 1000, 60000, false, "the relay ended the conversation: nothing came either way for 1 s"},
      {"session", 60000, 1000, true, "the relay ended the conversation: the conversation took longer than 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Listener server;
    // A server that greets and then only listens.
    testkit::PeerThread peer(server, [](int fd) {
      testkit::SendAll(fd, "220 up\r\n");
      testkit::ReadUntilClosed(fd, 20000);
    });
    mailkit::RelayOptions options = To(server);
    options.idleTimeoutMs = c.idleMs;
    options.sessionTimeoutMs = c.sessionMs;
    mailkit::ConversationRelay relay;
    std::string error;
    ASSERT_TRUE(relay.Start(options, &error)) << error;
    Client own(relay.port(), 100);
    const auto start = std::chrono::steady_clock::now();
    bool ended = false;
    while (!ended && SecondsSince(start) < 20) {
      if (c.clientTicks) own.Send("x");
      ended = own.Ends();  // waits 100 ms at the most
    }
    EXPECT_TRUE(ended);
    EXPECT_LT(SecondsSince(start), 1 + 3.0);
    peer.Join();
    relay.Stop();
    ASSERT_EQ(relay.Conversations().size(), 1u);
    EXPECT_EQ(mailkit::DescribeFailure(relay.Conversations()[0], "server"), c.why);
  }
}

TEST(Relay, StopEndsAConversationWhoseServerNeverReadsAtOnce) {
  testkit::Listener server;
  std::atomic<bool> done{false};
  testkit::PeerThread peer(server, [&done](int fd) {
    testkit::SendAll(fd, "220 up\r\n");
    while (!done) std::this_thread::sleep_for(10ms);  // never reads
  });
  mailkit::ConversationRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(To(server), &error)) << error;
  Client own(relay.port());
  ASSERT_EQ(own.Reply(), 220);
  // The client floods; the relay's send to the server fills up and waits.
  fcntl(own.fd(), F_SETFL, O_NONBLOCK);
  const std::string block(65536, 'y');
  for (int i = 0; i < 2000; ++i) {
    if (send(own.fd(), block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
  }
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  relay.Stop();
  EXPECT_LT(SecondsSince(start), 5.0);
  done = true;
}

}  // namespace

namespace {

TEST(Transcript, TheMessageIdComesFromTheMessagesHeaderWhereverThePiecesEnd) {
  const std::string withId = "Subject: a\r\nmessage-id:  <1@host.test> \r\n\r\nMessage-ID: <body@x>\r\n.\r\n";
  const std::string withoutId = "Subject: b\r\n\r\nMessage-ID: <in-the-body@x>\r\n.\r\n";
  for (size_t piece : {size_t(1), size_t(3), size_t(1000)}) {
    for (const auto& c : {std::make_pair(withId, std::string("<1@host.test>")), std::make_pair(withoutId, std::string())}) {
      mailkit::RelayedConversation state;
      mailkit::Transcript transcript(&state, nullptr);
      transcript.FromServer("220 x\r\n", 7);
      transcript.FromClient("DATA\r\n", 6);
      transcript.FromServer("354 go\r\n", 8);
      for (size_t at = 0; at < c.first.size(); at += piece) {
        transcript.FromClient(c.first.data() + at, std::min(piece, c.first.size() - at));
      }
      transcript.FromServer("250 ok\r\n", 8);
      EXPECT_EQ(state.messageId, c.second) << piece << " " << c.first;
    }
  }
}

}  // namespace
