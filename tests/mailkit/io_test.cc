// The tools' streams on real loopback sockets: every wait ends at its
// deadline, lines survive a time-out, an endless line costs no memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/net.h"
#include "mailkit/io/io.h"

namespace {

using mailkit::DeadlineIn;
using mailkit::IoStatus;
using mailkit::PlainStream;
using mailkit::StreamLineReader;
using namespace std::chrono_literals;

// A connected pair on loopback: `ours` under test, `peer` the other side.
struct Pair {
  Pair() {
    uint16_t port = 0;
    const int listener = testkit::net::OpenListener(4, &port);
    std::string error;
    ours = mailkit::ConnectBefore("127.0.0.1", port, DeadlineIn(5000), &error);
    peer = testkit::net::Accept(listener, false);
    testkit::net::Close(listener);
  }
  ~Pair() { testkit::net::Close(peer); }
  void PeerSends(const std::string& text) const {
    ASSERT_EQ(testkit::net::Send(peer, text.data(), text.size()), static_cast<long>(text.size()));
  }
  mailkit::Socket ours = mailkit::kNoSocket;
  int peer = -1;
};

double SecondsSince(mailkit::Clock::time_point start) {
  return std::chrono::duration<double>(mailkit::Clock::now() - start).count();
}

TEST(Streams, ASendToAPeerThatNeverReadsEndsAtItsDeadline) {
  Pair pair;
  ASSERT_NE(pair.ours, mailkit::kNoSocket);
  PlainStream stream(pair.ours);
  const std::string block(1 << 20, 'x');
  const auto start = mailkit::Clock::now();
  IoStatus status = IoStatus::kOk;
  // The socket buffers take a few megabytes before the sender must wait.
  for (int i = 0; i < 256 && status == IoStatus::kOk; ++i) status = stream.SendAll(block, DeadlineIn(300));
  EXPECT_EQ(status, IoStatus::kTimedOut);
  EXPECT_LT(SecondsSince(start), 30.0);
  EXPECT_EQ(stream.error(), "timed out");
}

TEST(Streams, AReceiveTellsTimeOutFromTheEndOfTheStream) {
  Pair pair;
  PlainStream stream(pair.ours);
  char buffer[16];
  size_t got = 0;
  const auto start = mailkit::Clock::now();
  EXPECT_EQ(stream.Receive(buffer, sizeof buffer, &got, DeadlineIn(200)), IoStatus::kTimedOut);
  EXPECT_GE(SecondsSince(start), 0.15);
  pair.PeerSends("ab");
  ASSERT_EQ(stream.Receive(buffer, sizeof buffer, &got, DeadlineIn(5000)), IoStatus::kOk);
  EXPECT_EQ(std::string(buffer, got), "ab");
  shutdown(pair.peer, SHUT_WR);
  EXPECT_EQ(stream.Receive(buffer, sizeof buffer, &got, DeadlineIn(5000)), IoStatus::kClosed);
}

TEST(Streams, ATimeOutNeverComesBeforeItsDeadline) {
  // A caller that says which limit ended a wait compares the clock with the
  // deadline; a wait cut short by a rounded-down millisecond would name the
  // wrong one. Deadlines between whole milliseconds, from 0.1 ms to 3 ms.
  Pair pair;
  PlainStream stream(pair.ours);
  char buffer[16];
  size_t got = 0;
  for (int tenths = 1; tenths <= 30; ++tenths) {
    const mailkit::Deadline deadline = mailkit::Clock::now() + std::chrono::microseconds(100 * tenths);
    ASSERT_EQ(stream.Receive(buffer, sizeof buffer, &got, deadline), IoStatus::kTimedOut);
    EXPECT_GE(mailkit::Clock::now(), deadline) << tenths * 100 << " us";
  }
}

TEST(Streams, LinesAreCutAtTheirEndsAndAPartKeptAcrossATimeOut) {
  Pair pair;
  PlainStream stream(pair.ours);
  StreamLineReader reader(&stream);
  std::string line;
  pair.PeerSends("220 one\r\n250 two\nhalf");
  EXPECT_EQ(reader.Read(512, DeadlineIn(5000), &line), StreamLineReader::kLine);
  EXPECT_EQ(line, "220 one\r\n");
  EXPECT_EQ(reader.Read(512, DeadlineIn(5000), &line), StreamLineReader::kLine);
  EXPECT_EQ(line, "250 two\n");
  EXPECT_EQ(reader.Read(512, DeadlineIn(200), &line), StreamLineReader::kTimedOut);
  pair.PeerSends(" and rest\r\n");
  EXPECT_EQ(reader.Read(512, DeadlineIn(5000), &line), StreamLineReader::kLine);
  EXPECT_EQ(line, "half and rest\r\n");
}

TEST(Streams, AnOverlongLineIsDroppedAndTheNextOneRead) {
  Pair pair;
  PlainStream stream(pair.ours);
  StreamLineReader reader(&stream);
  std::string line;
  std::thread writer([&pair] {
    const std::string chunk(64 * 1024, 'a');
    for (int i = 0; i < 64; ++i) testkit::net::Send(pair.peer, chunk.data(), chunk.size());  // 4 MiB, no line end
    testkit::net::Send(pair.peer, "\r\nok\r\n", 6);
  });
  EXPECT_EQ(reader.Read(1000, DeadlineIn(20000), &line), StreamLineReader::kTooLong);
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(reader.Read(1000, DeadlineIn(5000), &line), StreamLineReader::kLine);
  EXPECT_EQ(line, "ok\r\n");
  writer.join();
  // A line exactly at the limit (line end included) is a line.
  pair.PeerSends(std::string(8, 'b') + "\r\n");
  EXPECT_EQ(reader.Read(10, DeadlineIn(5000), &line), StreamLineReader::kLine);
}

TEST(Streams, ALineOverThePieceLimitComesInPiecesAndWhatAnEndedStreamLeftIsTaken) {
  Pair pair;
  PlainStream stream(pair.ours);
  StreamLineReader reader(&stream);
  std::string line;
  bool whole = true;
  EXPECT_FALSE(reader.HasPiece(10));
  pair.PeerSends("0123456789abc\r\nshort\n");
  struct Piece {
    const char* bytes;
    bool whole;
  };
  for (const Piece& expected : {Piece{"0123456789", false}, Piece{"abc\r\n", true}, Piece{"short\n", true}}) {
    ASSERT_EQ(reader.ReadPiece(10, DeadlineIn(5000), &line, &whole), StreamLineReader::kLine);
    EXPECT_EQ(line, expected.bytes);
    EXPECT_EQ(whole, expected.whole) << expected.bytes;
    // The rest of what was sent is held: the next piece needs no wait.
    EXPECT_EQ(reader.HasPiece(10), std::string(expected.bytes) != "short\n") << expected.bytes;
  }
  // A line exactly at the limit, line end included, is whole.
  pair.PeerSends("12345678\r\nhalf");
  ASSERT_EQ(reader.ReadPiece(10, DeadlineIn(5000), &line, &whole), StreamLineReader::kLine);
  EXPECT_EQ(line, "12345678\r\n");
  EXPECT_TRUE(whole);
  ASSERT_EQ(reader.ReadPiece(10, DeadlineIn(200), &line, &whole), StreamLineReader::kTimedOut);
  shutdown(pair.peer, SHUT_WR);
  EXPECT_EQ(reader.ReadPiece(10, DeadlineIn(5000), &line, &whole), StreamLineReader::kClosed);
  EXPECT_EQ(reader.TakeHeld(), "half");
  EXPECT_EQ(reader.TakeHeld(), "");
}

TEST(Streams, WaitingOnTwoStreamsTellsWhichHasBytes) {
  Pair a, b;
  PlainStream first(a.ours), second(b.ours);
  mailkit::Stream* streams[] = {&first, &second};
  bool ready[2] = {true, true};
  EXPECT_EQ(mailkit::WaitAnyReadable(streams, 2, ready, DeadlineIn(100)), IoStatus::kTimedOut);
  b.PeerSends("x");
  ASSERT_EQ(mailkit::WaitAnyReadable(streams, 2, ready, DeadlineIn(5000)), IoStatus::kOk);
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);
}

TEST(Streams, ConnectingToAClosedPortSaysSo) {
  uint16_t port = 0;
  const int listener = testkit::net::OpenListener(1, &port);
  testkit::net::Close(listener);
  std::string error;
  EXPECT_EQ(mailkit::ConnectBefore("127.0.0.1", port, DeadlineIn(5000), &error), mailkit::kNoSocket);
  EXPECT_EQ(error, "Connection refused");
  EXPECT_EQ(mailkit::ConnectBefore("name.that.does.not.resolve.invalid", 25, DeadlineIn(5000), &error),
            mailkit::kNoSocket);
  EXPECT_EQ(error.rfind("cannot resolve the name: ", 0), 0u) << error;
}

// A connection to a LoopbackListener: *ours the end that connected,
// *accepted the end the listener took.
void ConnectToLoopbackListener(mailkit::Socket* ours, mailkit::Socket* accepted) {
  mailkit::LoopbackListener listener;
  std::string error;
  ASSERT_TRUE(listener.Open(&error)) << error;
  *ours = mailkit::ConnectBefore("127.0.0.1", listener.port(), DeadlineIn(5000), &error);
  ASSERT_NE(*ours, mailkit::kNoSocket) << error;
  *accepted = listener.Accept(DeadlineIn(5000));
  ASSERT_NE(*accepted, mailkit::kNoSocket);
}

TEST(Streams, BothWaysOfAskingTheKernelNameThePeersVerySocket) {
  mailkit::Socket ours = mailkit::kNoSocket, accepted = mailkit::kNoSocket;
  ASSERT_NO_FATAL_FAILURE(ConnectToLoopbackListener(&ours, &accepted));
  struct stat info;
  ASSERT_EQ(fstat(static_cast<int>(ours), &info), 0);
  EXPECT_EQ(mailkit::PeerSocketInode(accepted, mailkit::InodeSource::kSockDiag), info.st_ino);
  EXPECT_EQ(mailkit::PeerSocketInode(accepted, mailkit::InodeSource::kProcTable), info.st_ino);
  EXPECT_TRUE(mailkit::ConnectedFromThisProcess(accepted));
  testkit::net::Close(static_cast<int>(accepted));
  testkit::net::Close(static_cast<int>(ours));
}

// A check that must refuse when in doubt, where there is doubt: a peer the
// kernel names no TCP socket for. One end of a socket pair is a socket of
// this very process, but no loopback connection; a client that has closed
// leaves a socket of no process behind.
TEST(Streams, ThePeerOfAConnectionTheKernelCannotNameIsNoneOfOurs) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(mailkit::ConnectedFromThisProcess(pair[0]));
  testkit::net::Close(pair[0]);
  testkit::net::Close(pair[1]);

  mailkit::Socket ours = mailkit::kNoSocket, accepted = mailkit::kNoSocket;
  ASSERT_NO_FATAL_FAILURE(ConnectToLoopbackListener(&ours, &accepted));
  testkit::net::Close(static_cast<int>(ours));
  EXPECT_EQ(mailkit::PeerSocketInode(accepted, mailkit::InodeSource::kSockDiag), 0u);
  EXPECT_EQ(mailkit::PeerSocketInode(accepted, mailkit::InodeSource::kProcTable), 0u);
  EXPECT_FALSE(mailkit::ConnectedFromThisProcess(accepted));
  testkit::net::Close(static_cast<int>(accepted));
}

// ---- where a loopback listener listens ------------------------------------------

TEST(ListenerPorts, ChoicesLieInTheDynamicRangeOutsideTheEphemeralAndReservedPorts) {
  struct Case {
    const char* ephemeral;
    const char* reserved;
    unsigned from, to;           // where every choice lies
    std::set<unsigned> never;    // and what none is
    size_t ports;                // how many before the final 0
  };
  const Case cases[] = {
      {"32768\t60999\n", "", 61000, 65535, {}, 8},  // Linux's default
      {"32768 60999", "48270-48279,61000-65000,65533", 65001, 65535, {65533}, 8},
      {"50000 60000", "49152-49999,60001", 60002, 65535, {}, 8},  // room on both sides: the reserved leave one
      {"32768 65533", "", 65534, 65535, {}, 2},     // fewer left than tries
      {"32768 60999", "61000-65535", 0, 0, {}, 0},  // all reserved
      {"1024 65535", "", 0, 0, {}, 0},              // the whole dynamic range is ephemeral
      {"49152 65535", "", 0, 0, {}, 0},
      {"", "", 0, 0, {}, 0},                        // the range unreadable: the system's choice
      {"60999 32768", "", 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    for (uint64_t seed : {1ull, 0x5eedull, ~0ull}) {
      const std::vector<uint16_t> ports = mailkit::ListenerPortChoices(c.ephemeral, c.reserved, seed, 8);
      SCOPED_TRACE(std::string(c.ephemeral) + " / " + c.reserved + " / seed " + std::to_string(seed));
      ASSERT_EQ(ports.size(), c.ports + 1);
      EXPECT_EQ(ports.back(), 0u) << "the system's own pick comes last";
      const std::set<uint16_t> distinct(ports.begin(), ports.end() - 1);
      EXPECT_EQ(distinct.size(), c.ports);
      for (size_t i = 0; i + 1 < ports.size(); ++i) {
        EXPECT_GE(ports[i], c.from);
        EXPECT_LE(ports[i], c.to);
        EXPECT_EQ(c.never.count(ports[i]), 0u) << ports[i];
      }
    }
  }
  // The seed decides where the tries begin: two runs seldom try the same.
  EXPECT_NE(mailkit::ListenerPortChoices("32768 60999", "", 1, 8),
            mailkit::ListenerPortChoices("32768 60999", "", 2, 8));
}

// A socket that tries to take 127.0.0.1:port (or the wildcard address) with
// SO_REUSEADDR: 0 when it got to listen there, else the errno.
int TryToListenAt(uint16_t port, uint32_t address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  const int result = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0 ? 0 : errno;
  close(fd);
  return result;
}

TEST(ListenerPorts, AListenerTakesAPortAboveTheEphemeralRangeAndHoldsItAlone) {
  unsigned low = 0, high = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  ASSERT_TRUE(range >> low >> high);
  mailkit::LoopbackListener listener;
  std::string error;
  ASSERT_TRUE(listener.Open(&error)) << error;
  const uint16_t port = listener.port();
  if (low > 49152 || high < 65535) {
    // Whenever the dynamic range has ports the system does not hand out.
    EXPECT_GE(port, 49152u);
    EXPECT_TRUE(port < low || port > high) << port << " lies in " << low << "-" << high;
  }
  // No one else may listen there, not even with SO_REUSEADDR.
  EXPECT_EQ(TryToListenAt(port, INADDR_LOOPBACK), EADDRINUSE);
  EXPECT_EQ(TryToListenAt(port, INADDR_ANY), EADDRINUSE);
  const mailkit::Socket ours = mailkit::ConnectBefore("127.0.0.1", port, DeadlineIn(5000), &error);
  ASSERT_NE(ours, mailkit::kNoSocket) << error;
  const mailkit::Socket accepted = listener.Accept(DeadlineIn(5000));
  ASSERT_NE(accepted, mailkit::kNoSocket);
  EXPECT_TRUE(mailkit::ConnectedFromThisProcess(accepted));
  testkit::net::Close(static_cast<int>(accepted));
  testkit::net::Close(static_cast<int>(ours));
}

TEST(ListenerPorts, APortTakenIsPassedOverAndOneOnlyTimeWaitHoldsIsTakenAgain) {
  uint16_t taken = 0;
  const int stranger = testkit::net::OpenListener(4, &taken);
  std::string error;
  {
    mailkit::LoopbackListener listener;
    EXPECT_FALSE(listener.OpenOn({taken}, &error));
    EXPECT_NE(error, "");
    ASSERT_TRUE(listener.OpenOn({taken, 0}, &error)) << error;
    EXPECT_NE(listener.port(), taken);
    EXPECT_NE(listener.port(), 0u);
  }
  // A port of an earlier listener's own (one it chose, not the system):
  // its connection, closed by the listening side first, leaves it in
  // TIME_WAIT.
  uint16_t port = 0;
  {
    mailkit::LoopbackListener first;
    ASSERT_TRUE(first.OpenOn(mailkit::ListenerPortChoices("1 2", "", 7, 8), &error)) << error;
    port = first.port();
    const mailkit::Socket client = mailkit::ConnectBefore("127.0.0.1", port, DeadlineIn(5000), &error);
    ASSERT_NE(client, mailkit::kNoSocket) << error;
    const mailkit::Socket accepted = first.Accept(DeadlineIn(5000));
    ASSERT_NE(accepted, mailkit::kNoSocket);
    testkit::net::Close(static_cast<int>(accepted));
    std::this_thread::sleep_for(50ms);  // the close's FIN reaches the client before its own close
    testkit::net::Close(static_cast<int>(client));
  }
  mailkit::LoopbackListener again;
  ASSERT_TRUE(again.OpenOn({taken, port}, &error)) << error;
  EXPECT_EQ(again.port(), port);
  testkit::net::Close(stranger);
}

}  // namespace
