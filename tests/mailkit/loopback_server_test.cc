// The kit's listener: only this process's connections when asked, caps on
// connections, and a Stop that ends every connection at once.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mailkit/io/io.h"
#include "mailkit/smtpd/loopback_server.h"
#include "mailkit/kit_client.h"

namespace {

using kit_test::Client;
using kit_test::SecondsSince;
using mailkit::LoopbackServer;
using mailkit::LoopbackServerOptions;

// A server whose handler greets, then echoes lines until the client ends.
struct EchoServer {
  explicit EchoServer(LoopbackServerOptions options) {
    options.serve = [this](mailkit::LoopbackConnection& connection) {
      ++served;
      {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
      }
      mailkit::Stream& client = connection.client();
      if (client.SendAll("hello\n", mailkit::DeadlineIn(5000)) != mailkit::IoStatus::kOk) return;
      mailkit::StreamLineReader reader(&client);
      std::string line;
      // A long deadline: only Stop ends a quiet client early.
      while (reader.Read(512, mailkit::DeadlineIn(120000), &line) == mailkit::StreamLineReader::kLine) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        if (client.SendAll(line, mailkit::DeadlineIn(120000)) != mailkit::IoStatus::kOk) return;
      }
    };
    options.refuse = [this](mailkit::Stream& client, LoopbackServerOptions::Refusal why) {
      client.SendAll(why == LoopbackServerOptions::Refusal::kBusy ? "busy\n" : "exhausted\n",
                     mailkit::DeadlineIn(1000));
    };
    options.strangerDropped = [this] { ++strangers; };
    std::string error;
    started = server.Start(options, &error);
    EXPECT_TRUE(started) << error;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }

  LoopbackServer server;
  bool started = false;
  std::atomic<int> served{0};
  std::atomic<int> strangers{0};
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;  // the thread each connection was served on
};

TEST(LoopbackServer, AnotherProcessIsDroppedUnreadAndUnansweredWhileOurOwnIsServed) {
  LoopbackServerOptions options;
  options.onlyThisProcess = true;
  EchoServer echo(options);
  ASSERT_TRUE(echo.started);
  EXPECT_EQ(kit_test::RunStranger(echo.server.port(), "forged line\n"), kit_test::StrangerSaw::kNothing);
  Client own(echo.server.port());
  EXPECT_EQ(own.Line(), "hello\n");
  ASSERT_TRUE(own.Send("mine\n"));
  EXPECT_EQ(own.Line(), "mine\n");
  echo.server.Stop();
  EXPECT_EQ(echo.strangers.load(), 1);
  EXPECT_EQ(echo.served.load(), 1);
  EXPECT_EQ(echo.Lines(), std::vector<std::string>{"mine\n"});
}

TEST(LoopbackServer, WithoutTheCheckAnotherProcessIsServed) {
  EchoServer echo{LoopbackServerOptions()};
  ASSERT_TRUE(echo.started);
  EXPECT_EQ(kit_test::RunStranger(echo.server.port(), "x\n"), kit_test::StrangerSaw::kBytes);
  echo.server.Stop();
  EXPECT_EQ(echo.strangers.load(), 0);
}

TEST(LoopbackServer, ConnectionsOverTheCapsAreRefused) {
  LoopbackServerOptions options;
  options.maxConnections = 2;
  options.maxConnectionsInAll = 3;
  EchoServer echo(options);
  ASSERT_TRUE(echo.started);
  {
    Client first(echo.server.port()), second(echo.server.port());
    EXPECT_EQ(first.Line(), "hello\n");
    EXPECT_EQ(second.Line(), "hello\n");
    Client third(echo.server.port());
    EXPECT_EQ(third.Line(), "busy\n");
    EXPECT_TRUE(third.Ends());
  }
  // The two have gone; one more in all is served, then no more.
  for (int tries = 0; tries < 100; ++tries) {
    Client next(echo.server.port());
    const std::string line = next.Line();
    if (line == "busy\n") continue;  // the two handlers had not yet seen their ends
    EXPECT_EQ(line, "hello\n");
    break;
  }
  Client last(echo.server.port());
  EXPECT_EQ(last.Line(), "exhausted\n");
  echo.server.Stop();
  EXPECT_EQ(echo.served.load(), 3);
}

TEST(LoopbackServer, StopEndsQuietClientsAndClientsThatNeverReadAtOnce) {
  EchoServer echo{LoopbackServerOptions()};
  ASSERT_TRUE(echo.started);
  Client quiet(echo.server.port());
  EXPECT_EQ(quiet.Line(), "hello\n");
  // This one sends lines and reads no echo: the handler's send waits on a
  // full socket buffer (for up to two minutes, were it not stopped).
  Client deaf(echo.server.port());
  EXPECT_EQ(deaf.Line(), "hello\n");
  const std::string block = std::string(500, 'x') + "\n";
  fcntl(deaf.fd(), F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  for (int i = 0; i < 200000; ++i) {
    if (send(deaf.fd(), block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
    sent += block.size();
  }
  ASSERT_GT(sent, 0u);
  const auto start = std::chrono::steady_clock::now();
  echo.server.Stop();
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_TRUE(quiet.Ends());
}

// On the accepting thread: one connection after the other, the next one
// waiting in the listen queue until the first has ended, both on the same
// thread; a connection under way still ends at once on Stop.
TEST(LoopbackServer, ServedOnTheAcceptorConnectionsTakeTurnsOnOneThreadAndStopEndsThem) {
  LoopbackServerOptions options;
  options.serveOnAcceptor = true;
  EchoServer echo(options);
  ASSERT_TRUE(echo.started);
  auto first = std::make_unique<Client>(echo.server.port());
  EXPECT_EQ(first->Line(), "hello\n");
  Client second(echo.server.port());
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(second.Send("queued\n"));
  ASSERT_TRUE(first->Send("one\n"));
  EXPECT_EQ(first->Line(), "one\n");
  EXPECT_EQ(echo.served.load(), 1);  // the second still waits
  first.reset();
  EXPECT_EQ(second.Line(), "hello\n");
  EXPECT_EQ(second.Line(), "queued\n");
  const auto start = std::chrono::steady_clock::now();
  echo.server.Stop();
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_TRUE(second.Ends());
  EXPECT_EQ(echo.Lines(), (std::vector<std::string>{"one\n", "queued\n"}));
  ASSERT_EQ(echo.threads.size(), 2u);
  EXPECT_EQ(echo.threads[0], echo.threads[1]);
  EXPECT_NE(echo.threads[0], std::this_thread::get_id());
}

TEST(LoopbackServer, StopWithoutConnectionsIsPromptAndStopsTwiceSafely) {
  EchoServer echo{LoopbackServerOptions()};
  ASSERT_TRUE(echo.started);
  const auto start = std::chrono::steady_clock::now();
  echo.server.Stop();
  echo.server.Stop();
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_FALSE(Client(echo.server.port()).connected());
}

}  // namespace
