/*
 * Exercises the TCP functions over real loopback connections: a Listener plays the server,
 * TCP_InitConnection makes the module's socket, and what one end sends is checked at the other.
 * The sockets library has to be started first, which the fixtures do through ScopedSockets. Where
 * a test needs its own lookups or names, it wraps or fakes the Env and installs that with
 * ScopedEnv, so that CurrentEnv() leads to it. Failures are read from SocketLastError and from
 * GetLastErrorText; some tests first plant 4242 with RecordError, to tell a newly recorded error
 * from one that was left alone.
 */
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "fixtures/environment.h"
#include "fixtures/loopback.h"
#include "transport/tcp.h"

namespace alertmail {
namespace {

using testkit::Listener;
using testkit::PeerThread;
using testkit::PortArg;

// Holds one start of the sockets library for the length of a test. googletest builds a new fixture
// object per test, so starts do not pile up.
class Transport : public ::testing::Test {
 protected:
  testkit::ScopedSockets sockets_;
  void SetUp() override { ASSERT_TRUE(sockets_.started()); }
};

// A connected pair: the module's side through TCP_InitConnection, and the
// peer's descriptor.
struct Connection {
  // The initial values mark both ends as not open, so the destructor copes with a Connect that
  // stopped halfway.
  socket_t module = kInvalidSocket;
  int peer = -1;
  // Owns both ends. A test that closes the peer itself must set it to -1, or the same descriptor
  // number, perhaps reused by then, would be closed twice.
  ~Connection() {
    if (module != kInvalidSocket) CurrentEnv()->CloseSocket(module);
    testkit::CloseFd(peer);
  }
};

// Works on one thread because the kernel completes the handshake from the listener's queue before
// Accept is called. The ASSERTs return from this function alone, so a caller that must not go on
// has to wrap the call in ASSERT_NO_FATAL_FAILURE.
void Connect(Listener& listener, Connection* c) {
  c->module = TCP_InitConnection("127.0.0.1", "smtp", PortArg(listener.port()));
  ASSERT_NE(c->module, kInvalidSocket);
  c->peer = listener.Accept();
  ASSERT_GE(c->peer, 0);
}

// A test of one connection made before it starts: c_ is the module's side
// and its peer, accepted by listener_.
class TransportConnection : public Transport {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Transport::SetUp());
    ASSERT_NO_FATAL_FAILURE(Connect(listener_, &c_));
  }
  // Members are destroyed in reverse order: the connection closes first, then the listener, and
  // the base's sockets_ goes last, so the library is still up when the sockets are closed.
  Listener listener_;
  Connection c_;
};

TEST_F(Transport, StartAndStopNest) {
  // The fixture holds one start; two more need two more stops, and a stop
  // beyond the last start fails.
  ASSERT_EQ(TCP_StartWinSockets(), 1);
  ASSERT_EQ(TCP_StartWinSockets(), 1);
  // These two stops undo the two starts above and leave the fixture's own start in force for the
  // connect below.
  EXPECT_EQ(TCP_StopWinSockets(), 1);
  EXPECT_EQ(TCP_StopWinSockets(), 1);
  socket_t s = TCP_InitConnection("127.0.0.1", "smtp", PortArg(testkit::UnusedPort()));
  EXPECT_EQ(s, kInvalidSocket);  // refused, but the library is still up
  EXPECT_EQ(GetLastErrorText(), "10061");
}

// A plain TEST without the fixture, because it needs the count of starts to reach zero.
TEST(TransportLifecycle, SocketsNeedAStartedLibrary) {
  testkit::ScopedSockets probe;  // find out how many starts others hold: none here
  ASSERT_TRUE(probe.started());
  // Takes back the probe's own start. The next stop then has nothing to undo and fails with 10093,
  // WinSock's number for a library that is not started.
  ASSERT_EQ(TCP_StopWinSockets(), 1);
  EXPECT_EQ(TCP_StopWinSockets(), 0);
  EXPECT_EQ(GetLastErrorText(), "10093");
  EXPECT_EQ(TCP_InitConnection("127.0.0.1", "smtp", PortArg(25)), kInvalidSocket);
  ASSERT_EQ(TCP_StartWinSockets(), 1);  // for the probe's stop
}

// Line ends may fall anywhere relative to the look-ahead. Carriage returns are dropped wherever
// they stand: "\r\r\r\n" reads as an empty line and "a\rb\n" as "ab".
TEST_F(TransportConnection, GetLineAssemblesLinesAcrossWindowsAndDropsCarriageReturns) {
  const std::string longLine(130, 'x');  // three look-ahead windows
  ASSERT_TRUE(testkit::SendAll(c_.peer, "first line\r\nsecond\r\n" + longLine + "\r\n\r\r\r\na\rb\n"));
  const char* expected[] = {"first line", "second", longLine.c_str(), "", "ab"};
  for (const char* line : expected) {
    char buffer[8196];
    ASSERT_EQ(TCP_GetLine(c_.module, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, line);
  }
}

TEST_F(TransportConnection, GetLineLeavesTheNextLineUnread) {
  ASSERT_TRUE(testkit::SendAll(c_.peer, "220 hi\r\n250 next\r\n"));
  char buffer[64];
  ASSERT_EQ(TCP_GetLine(c_.module, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "220 hi");
  char rest[32] = {};
  // Reads the socket directly, past TCP_GetLine. Had that call taken bytes beyond the line feed,
  // the start of the next reply would be missing here.
  long n = CurrentEnv()->Receive(c_.module, rest, sizeof rest - 1, false);
  // A negative result must not reach the cast, where it would turn into a huge length.
  EXPECT_EQ(std::string(rest, n > 0 ? static_cast<size_t>(n) : 0), "250 next\r\n");
}

TEST_F(TransportConnection, GetLineFailsWhenThePeerClosesMidLineAndKeepsWhatCame) {
  ASSERT_TRUE(testkit::SendAll(c_.peer, "250-partial"));
  testkit::CloseFd(c_.peer);
  c_.peer = -1;
  char buffer[64];
  // Plants a known error, so that the check at the end can show it was not replaced.
  RecordError("marker", 4242);
  EXPECT_EQ(TCP_GetLine(c_.module, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "250-partial");
  EXPECT_EQ(GetLastErrorText(), "4242");  // a close is not recorded
}

TEST_F(TransportConnection, GetLineRefusesALineLongerThanTheBuffer) {
  ASSERT_TRUE(testkit::SendAll(c_.peer, std::string(100, 'y') + "\n"));
  char buffer[64];
  EXPECT_EQ(TCP_GetLine(c_.module, buffer, sizeof buffer), 0);
  // The result is a failure, yet the buffer still has to hold a terminated string: 100 characters
  // were sent and 64 bytes are there to take them.
  EXPECT_LT(std::strlen(buffer), sizeof buffer);
}

// The peer stays open and sends no line feed, so nothing but the deadline can end the call.
TEST_F(TransportConnection, GetLineEndsAtTheDeadline) {
  ASSERT_TRUE(testkit::SendAll(c_.peer, "250-no end"));
  char buffer[64];
  auto begin = std::chrono::steady_clock::now();
  // Deadlines are absolute times on the Env's monotonic clock, not durations.
  int64_t deadline = CurrentEnv()->MonotonicMilliseconds() + 300;
  EXPECT_EQ(TCP_GetLine(c_.module, buffer, sizeof buffer, deadline), 0);
  // A loose bound for slow machines; it tells a working deadline from a call that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(GetLastErrorText(), "10060");
}

TEST_F(TransportConnection, SendBufferGoesOutInChunksAndReturnsTheLastChunk) {
  std::string data(2500, '\0');
  // Multiples of 7 run through all 256 byte values before repeating, so NULs and high bytes have
  // to pass unchanged.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The return value is not the total: 2500 less 2048 already sent in full chunks, as two of 1024
  // would be, leaves 452. Callers can test it for -1 but cannot use it as a byte count.
  EXPECT_EQ(TCP_SendBuffer(c_.module, data.data(), data.size()), 452);
  EXPECT_EQ(testkit::ReadCount(c_.peer, data.size()), data);
  EXPECT_EQ(TCP_SendBuffer(c_.module, "x", 1), 1);
  EXPECT_EQ(TCP_SendString(c_.module, "hello\r\n"), 7);
  EXPECT_EQ(testkit::ReadCount(c_.peer, 8), "xhello\r\n");
}

// An empty send gives the same -1 as a failed one, so a caller with possibly empty data has to
// check before sending.
TEST_F(TransportConnection, SendingNothingFails) {
  EXPECT_EQ(TCP_SendString(c_.module, ""), -1);
  EXPECT_EQ(TCP_SendBuffer(c_.module, "abc", 0), -1);
}

TEST_F(TransportConnection, SendFormattedFillsThePattern) {
  // Eight characters of "rcpt to:", five of "<a@b>" and the line end make 15.
  EXPECT_EQ(TCP_SendFormatted(c_.module, "rcpt to:<%s>\r\n", "a@b"), 15);
  EXPECT_EQ(TCP_SendFormatted(c_.module, "X: %s%%\r\n", "100"), 10);  // no printf rules
  EXPECT_EQ(testkit::ReadCount(c_.peer, 25), "rcpt to:<a@b>\r\nX: 100%%\r\n");
}

TEST_F(TransportConnection, SendToAPeerThatStopsReadingEndsAtTheDeadline) {
  // 64 MiB that the peer never reads: once the buffers on both sides are full, the socket stays
  // unwritable and the deadline has to end the send.
  std::string big(64 << 20, 'z');  // far more than the socket buffers hold
  int64_t deadline = CurrentEnv()->MonotonicMilliseconds() + 500;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(TCP_SendBuffer(c_.module, big.data(), big.size(), deadline), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(GetLastErrorText(), "10060");
}

TEST_F(TransportConnection, SendToAClosedPeerFailsWithoutASignal) {
  testkit::CloseFd(c_.peer);
  c_.peer = -1;
  std::string data(1 << 20, 'q');
  long result = 0;
  // Sends repeatedly because the first one after the close can still succeed: the kernel takes the
  // data and learns of the closed peer when the reset comes back.
  for (int i = 0; i < 20 && result != -1; ++i) result = TCP_SendBuffer(c_.module, data.data(), data.size());
  EXPECT_EQ(result, -1);  // and the process is still here: no SIGPIPE
}

TEST_F(Transport, ConnectsToADottedAddressWithoutResolvingIt) {
  Listener listener;
  struct NoResolver : EnvWrapper {
    NoResolver() : EnvWrapper(Env::Default()) {}
    int lookups = 0;
    bool LookupHost(const char* name, HostEntry* out) override {
      // Counts and then passes the call on, so an unwanted lookup shows up as a count and not as a
      // failed connect.
      ++lookups;
      return EnvWrapper::LookupHost(name, out);
    }
  } env;
  testkit::ScopedEnv scoped(&env);
  // Declared after scoped, so it is destroyed first and closes its socket while env is still
  // installed.
  Connection c;
  Connect(listener, &c);
  EXPECT_EQ(env.lookups, 0);
}

TEST_F(Transport, ResolvesAHostName) {
  Listener listener;
  socket_t s = TCP_InitConnection("localhost", "smtp", PortArg(listener.port()));
  ASSERT_NE(s, kInvalidSocket);
  int peer = listener.Accept();
  EXPECT_GE(peer, 0);
  testkit::CloseFd(peer);
  CurrentEnv()->CloseSocket(s);
}

// The port argument is used as it stands, without swapping. On a little-endian machine port 0x1234
// passed in host order would be taken as 0x3412.
TEST_F(Transport, AnExplicitPortIsTakenInNetworkByteOrder) {
  Listener listener;
  // The port in host order, read as network order, is another port: nothing
  // listens there (unless the two orders agree).
  const uint16_t port = listener.port();
  // A port such as 0x1212 reads the same in both orders; the connect would then succeed and the
  // check would be wrong.
  if ((port >> 8) != (port & 0xff)) {
    EXPECT_EQ(TCP_InitConnection("127.0.0.1", "smtp", port), kInvalidSocket);
  }
  // Bits above the low 16 are ignored.
  socket_t s = TCP_InitConnection("127.0.0.1", "smtp",
                                  static_cast<int32_t>(0x7fff0000u | static_cast<uint16_t>(PortArg(port))));
  // The high half was 0x7fff, which keeps the argument positive and so distinct from -1, the value
  // that asks for the service port.
  ASSERT_NE(s, kInvalidSocket);
  CurrentEnv()->CloseSocket(s);
}

TEST_F(Transport, MinusOneTakesTheServicePort) {
  struct ServicePort : EnvWrapper {
    ServicePort(uint16_t p) : EnvWrapper(Env::Default()), port(p) {}
    uint16_t port;
    bool LookupService(const char* name, const char* protocol, uint16_t* out) override {
      // Answers for smtp over tcp alone, so the connect below also shows which service and
      // protocol were asked for.
      if (std::strcmp(name, "smtp") != 0 || std::strcmp(protocol, "tcp") != 0) return false;
      *out = static_cast<uint16_t>(PortArg(port));
      return true;
    }
  };
  Listener listener;
  ServicePort env(listener.port());
  testkit::ScopedEnv scoped(&env);
  // With -1 the port comes from the service lookup, which here gives the listener's port; reaching
  // the listener proves that it was used.
  socket_t s = TCP_InitConnection("127.0.0.1", "smtp", -1);
  ASSERT_NE(s, kInvalidSocket);
  CurrentEnv()->CloseSocket(s);
}

TEST_F(Transport, TheSmtpServiceIsAlwaysKnownAndOthersMustBeInTheTable) {
  uint16_t port = 0;
  ASSERT_TRUE(CurrentEnv()->LookupService("smtp", "tcp", &port));
  // The lookup gives the port in network byte order, the same form that TCP_InitConnection takes.
  EXPECT_EQ(port, static_cast<uint16_t>(PortArg(25)));
  EXPECT_FALSE(CurrentEnv()->LookupService("no-such-service-xyz", "tcp", &port));
}

// The service name is looked up even when an explicit port makes its answer unneeded, and the
// failure must leave no descriptor open.
TEST_F(Transport, AnUnknownServiceFailsEvenWithAnExplicitPort) {
  Listener listener;
  int before = testkit::OpenDescriptorCount();
  EXPECT_EQ(TCP_InitConnection("127.0.0.1", "no-such-service-xyz", PortArg(listener.port())),
            kInvalidSocket);
  EXPECT_EQ(testkit::OpenDescriptorCount(), before);
}

TEST_F(Transport, ARefusedConnectIsAFailureWithNoSocketLeft) {
  int before = testkit::OpenDescriptorCount();
  RecordError("marker", 4242);
  // Refused, not timed out: the wait ends when the refusal comes.
  EXPECT_EQ(TCP_InitConnection("127.0.0.1", "smtp", PortArg(testkit::UnusedPort())), kInvalidSocket);
  EXPECT_EQ(CurrentEnv()->SocketLastError(), SOCK_ECONNREFUSED);
  EXPECT_EQ(GetLastErrorText(), "10061");
  EXPECT_EQ(testkit::OpenDescriptorCount(), before);
}

TEST_F(Transport, AnUnresolvableHostFails) {
  int before = testkit::OpenDescriptorCount();
  // The .invalid domain is reserved and never resolves, so the result does not depend on the
  // network.
  EXPECT_EQ(TCP_InitConnection("no-such-host.invalid", "smtp", PortArg(25)), kInvalidSocket);
  EXPECT_EQ(testkit::OpenDescriptorCount(), before);
}

TEST_F(Transport, APendingConnectIsGivenUpAfterFifteenSeconds) {
  // A listener that never accepts, with its backlog filled, leaves further
  // connects pending: the kernel drops their handshakes.
  Listener listener(0);
  testkit::Backlog fillers(listener, 8);
  // Gives the fillers' handshakes time to settle, so that the queue is full before the timed
  // connect starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Counted after the listener and the fillers are open, so the comparison at the end sees the
  // tested connect alone.
  int before = testkit::OpenDescriptorCount();
  auto begin = std::chrono::steady_clock::now();
  socket_t s = TCP_InitConnection("127.0.0.1", "smtp", PortArg(listener.port()));
  auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(s, kInvalidSocket);
  // A second below the nominal fifteen, to allow for timer differences.
  EXPECT_GE(elapsed, std::chrono::seconds(14));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  EXPECT_EQ(CurrentEnv()->SocketLastError(), SOCK_ETIMEDOUT);
  EXPECT_EQ(testkit::OpenDescriptorCount(), before);
}

using ServerAddresses = testkit::ServerNameEnv;
constexpr const char* kServerName = testkit::ServerNameEnv::kServerName;

// At one port: 127.0.0.1 takes connections, 127.0.0.2 hangs (a listener that
// never accepts, its queue full: the kernel drops further handshakes), and
// at 127.0.0.3 nothing listens, so a connect there is refused at once.
TEST_F(Transport, EveryAddressOfANameIsTriedUntilOneConnects) {
  Listener working;
  Listener hanging(0, 0x7f000002, working.port());
  testkit::Backlog fillers(hanging, 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint32_t works = testkit::LoopbackAddressNet(1);
  const uint32_t hangs = testkit::LoopbackAddressNet(2);
  const uint32_t refuses = testkit::LoopbackAddressNet(3);
  // Nineteen hanging addresses must be passed within the 14 seconds checked below, about 0.7
  // seconds each. That works only if the next attempt starts while earlier ones are still pending.
  std::vector<uint32_t> manyHang(19, hangs);
  manyHang.push_back(works);
  const struct {
    const char* what;
    std::vector<uint32_t> addresses;
    // Sockets expected to be opened, one per address attempted. With a hang, a refusal and a
    // working address that is 3; when the first connects at once it is 1.
    int sockets;
  } cases[] = {
      {"the first works: the others are never tried", {works, hangs, refuses}, 1},
      {"the first refuses", {refuses, works}, 2},
      {"the first hangs", {hangs, works}, 2},
      {"the first two hang", {hangs, hangs, works}, 3},
      // The refusal ends a wait on two pending attempts.
      {"the first hangs, the second refuses", {hangs, refuses, works}, 3},
      {"nineteen hang before the one that works", manyHang, 20},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so its socket count starts from zero.
    ServerAddresses env(Env::Default(), c.addresses);
    testkit::ScopedEnv scoped(&env);
    const int before = testkit::OpenDescriptorCount();
    const auto begin = std::chrono::steady_clock::now();
    const socket_t s = TCP_InitConnection(kServerName, "smtp", PortArg(working.port()));
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_NE(s, kInvalidSocket) << c.what;
    // Well before a first attempt that hangs would have been given up.
    EXPECT_LT(elapsed, std::chrono::seconds(14)) << c.what;
    EXPECT_EQ(env.sockets, c.sockets) << c.what;
    // The socket returned is the one the working server took.
    const int peer = working.Accept(5000);
    ASSERT_GE(peer, 0) << c.what;
    EXPECT_EQ(TCP_SendString(s, "ok"), 2) << c.what;
    EXPECT_EQ(testkit::ReadCount(peer, 2), "ok") << c.what;
    // Closed before the count below, so that the one descriptor above the earlier count is the
    // returned socket.
    testkit::CloseFd(peer);
    // Every other attempt is closed.
    EXPECT_EQ(testkit::OpenDescriptorCount(), before + 1) << c.what;
    CurrentEnv()->CloseSocket(s);
  }
}

TEST_F(Transport, ANameWhoseAddressesAllHangIsGivenUpAfterFifteenSeconds) {
  Listener first(0);
  Listener second(0, 0x7f000002, first.port());
  testkit::Backlog firstFillers(first, 8);
  testkit::Backlog secondFillers(second, 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ServerAddresses env(Env::Default(), {testkit::LoopbackAddressNet(2), testkit::LoopbackAddressNet(1),
                                       testkit::LoopbackAddressNet(2)});
  testkit::ScopedEnv scoped(&env);
  const int before = testkit::OpenDescriptorCount();
  RecordError("marker", 4242);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(TCP_InitConnection(kServerName, "smtp", PortArg(first.port())), kInvalidSocket);
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  // One bound for the whole connect, not one per address.
  EXPECT_GE(elapsed, std::chrono::seconds(14));
  // Three waits of fifteen seconds one after another would take 45.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  EXPECT_EQ(env.sockets, 3);
  EXPECT_EQ(CurrentEnv()->SocketLastError(), SOCK_ETIMEDOUT);
  EXPECT_EQ(GetLastErrorText(), "4242");  // a connect that times out is not recorded
  EXPECT_EQ(testkit::OpenDescriptorCount(), before);
}

// When no address connects, the error of the last attempt is both left as the socket error and
// recorded as its decimal text. An empty address list is a failure of its own, SOCK_NO_DATA.
TEST_F(Transport, ANameWhoseAddressesAllFailRecordsTheLastFailure) {
  const struct {
    const char* what;
    std::vector<uint32_t> addresses;
    int error;
  } cases[] = {
      {"two that refuse", {testkit::LoopbackAddressNet(2), testkit::LoopbackAddressNet(3)},
       SOCK_ECONNREFUSED},
      {"none at all", {}, SOCK_NO_DATA},
  };
  const uint16_t port = testkit::UnusedPort();
  for (const auto& c : cases) {
    ServerAddresses env(Env::Default(), c.addresses);
    testkit::ScopedEnv scoped(&env);
    const int before = testkit::OpenDescriptorCount();
    RecordError("marker", 4242);
    EXPECT_EQ(TCP_InitConnection(kServerName, "smtp", PortArg(port)), kInvalidSocket) << c.what;
    // For the empty list this means that no socket is opened at all.
    EXPECT_EQ(env.sockets, static_cast<int>(c.addresses.size())) << c.what;
    EXPECT_EQ(CurrentEnv()->SocketLastError(), c.error) << c.what;
    EXPECT_EQ(GetLastErrorText(), std::to_string(c.error)) << c.what;
    EXPECT_EQ(testkit::OpenDescriptorCount(), before) << c.what;
  }
}

TEST_F(TransportConnection, WaitsReportTimeOutsAsTheLibraryDoes) {
  EXPECT_TRUE(TCP_WaitWritable(c_.module, 1));
  // Nothing has been sent yet, so a wait of zero has to report a time-out at once and set the
  // error as a timed-out call would.
  EXPECT_FALSE(TCP_WaitReadable(c_.module, 0));
  EXPECT_EQ(CurrentEnv()->SocketLastError(), SOCK_ETIMEDOUT);
  ASSERT_TRUE(testkit::SendAll(c_.peer, "x"));
  EXPECT_TRUE(TCP_WaitReadable(c_.module, 5));
}

// The machine name is the official name that the host name resolves to, and the domain is what
// follows its first dot. Sizes include the terminating NUL: "beta.gamma" has ten characters and
// gives 11.
TEST_F(Transport, MachineAndDomainNames) {
  testkit::FakeIdentityEnv env;
  testkit::ScopedEnv scoped(&env);
  env.hostName = "alpha";
  const struct {
    const char* official;
    int domainResult;
    // A name without a dot has no domain: the call fails and sets the size to 0. A trailing dot
    // gives an empty domain, which succeeds with size 1.
    const char* domain;
    uint32_t domainSize;
  } cases[] = {
      {"alpha.beta.gamma", 1, "beta.gamma", 11},
      {"alpha", 0, "", 0},
      {"alpha.", 1, "", 1},
  };
  for (const auto& c : cases) {
    env.resolvesTo = c.official;
    char machine[256];
    uint32_t machineSize = sizeof machine;
    ASSERT_EQ(TCP_GetMachineName(machine, &machineSize), 1);
    EXPECT_STREQ(machine, c.official);
    EXPECT_EQ(machineSize, std::strlen(c.official) + 1);

    // Prefilled so that the empty domain of "alpha." has to be written; an untouched buffer would
    // fail the comparison.
    char domain[256] = "unchanged";
    uint32_t domainSize = sizeof domain;
    EXPECT_EQ(TCP_GetDomainName(domain, &domainSize), c.domainResult) << c.official;
    EXPECT_EQ(domainSize, c.domainSize) << c.official;
    if (c.domainResult == 1) {
      EXPECT_STREQ(domain, c.domain);
    }
  }

  // Too small a buffer fails and leaves the size alone.
  env.resolvesTo = "alpha.beta.gamma";
  // Eight bytes are too few both for the full name, which needs 17, and for the domain, which
  // needs 11.
  char small[8];
  uint32_t smallSize = sizeof small;
  EXPECT_EQ(TCP_GetMachineName(small, &smallSize), 0);
  EXPECT_EQ(smallSize, 8u);
  EXPECT_EQ(TCP_GetDomainName(small, &smallSize), 0);
  EXPECT_EQ(smallSize, 8u);

  // An empty resolvesTo stands for a host name that cannot be resolved, recorded as 11001,
  // WinSock's host-not-found number.
  env.resolvesTo.clear();
  uint32_t size = sizeof small;
  EXPECT_EQ(TCP_GetMachineName(small, &size), 0);
  EXPECT_EQ(GetLastErrorText(), "11001");
  // Here the host name itself cannot be read, a step before any lookup.
  env.hostNameFails = true;
  EXPECT_EQ(TCP_GetMachineName(small, &size), 0);
}

}  // namespace
}  // namespace alertmail
