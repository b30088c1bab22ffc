// Servers that would keep the host's thread, met through SendExtentionAlert
// with its real 30-second session time-out and its three attempts. Every case
// must end in EXT_STATUS_SEND_FAILED within three attempts of at most the
// time-out and one 15-second wait each, leaving no socket behind (and, in the
// asan build, no memory). A case that only the time-out can end shows it:
// each of its attempts lasts about 30 seconds, as the peer sees it.
//
// Each case is a test of its own, so that ctest runs them side by side: the
// suite then costs one sequence of attempts of wall time. The program carries
// the label "slow" (ctest -LE slow leaves it out).
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alertmail/extension.h"
#include "common/error.h"
#include "fixtures/environment.h"
#include "fixtures/loopback.h"
#include "fixtures/smtp_peer.h"
#include "fixtures/temp_dir.h"

namespace {

using testkit::SmtpPeer;
using testkit::SmtpScript;

constexpr int kAttempts = 3;
constexpr double kSessionTimeoutSeconds = 30;
constexpr double kWaitSeconds = 15;
// Slack for the test machine: scheduling, a loaded sanitizer build.
constexpr double kSlackSeconds = 15;
// An attempt that only the session's time-out ends lasts the time-out: a
// little less as the peer sees it (its accepting may lag the connect), more
// on a loaded machine (the peer notices the close a send or two later).
constexpr double kSessionBelowSeconds = 5;
constexpr double kSessionAboveSeconds = 10;
// Larger than what the loopback socket buffers of both ends take in, so that
// a server that stops reading stops the client's sends.
constexpr size_t kLargeAttachment = 16u << 20;

// A dialog that accepts everything, with every reply sent one byte a second.
SmtpScript DrippedDialog() {
  constexpr int kByteGapMs = 1000;
  SmtpScript script;
  script.Drip("220 peer.test ready\r\n", kByteGapMs);
  for (const char* reply : {"250 peer.test", "250 sender ok", "250 recipient ok", "354 go ahead"}) {
    script.ReadLine().Drip(std::string(reply) + "\r\n", kByteGapMs);
  }
  return script.ReadMessage().Drip("250 queued\r\n", kByteGapMs);
}

struct HostileCase {
  const char* name;
  SmtpScript script;
  bool largeAttachment;
  // The last error the failed attempts leave; empty: not fixed.
  const char* lastError;
  // Only the session's time-out ends each attempt (no single wait runs out).
  bool sessionBound;
};

const std::vector<HostileCase>& Cases() {
  static const std::vector<HostileCase> cases = {
      // A continuation line every 100 ms: 300 lines within the time-out.
      {"EndlessContinuationLines", SmtpScript().Repeat("220-still greeting\r\n", 100), false,
       "10060", true},
      // As fast as the server can: the bound on a reply's lines ends it.
      {"ContinuationLineFlood", SmtpScript().Repeat("220-still greeting\r\n", 0), false, "", false},
      {"ReplyDrippedOneByteASecond", DrippedDialog(), false, "10060", true},
      {"GreetingNeverComes", SmtpScript().Pause(200000), false, "10060", false},
      {"StopsReadingDuringALargeAttachment", SmtpScript::AcceptingUpToData(1).Pause(200000), true,
       "10060", false},
      // The server goes away a megabyte into the message, inside the attachment.
      {"ClosesInTheMiddleOfTheData", SmtpScript::AcceptingUpToData(1).ReadBytes(1u << 20).Close(),
       true, "", false},
      // 8196 characters: with its terminator one byte more than the buffer.
      {"ReplyLineLongerThanTheBuffer", SmtpScript().Reply("220 " + std::string(8192, 'x')), false,
       "", false},
      // Whether a reset shows as one or as an orderly close depends on the
      // socket library (under Wine it is the latter): no error is fixed.
      {"ResetOnConnect", SmtpScript().Reset(), false, "", false},
  };
  return cases;
}

class HostileServer : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sockets_.started());
    env_.resolvesTo = "alpha.example.test";
    env_.addresses = {0x070200c0};  // 192.0.2.7
    ASSERT_FALSE(dir_.path().empty());
  }

  // A random file too large for the socket buffers.
  std::string LargeFile() {
    std::string content(kLargeAttachment, '\0');
    std::mt19937 random(11);
    for (char& c : content) c = static_cast<char>(random());
    return dir_.Write("large.bin", content);
  }

  testkit::ScopedSockets sockets_;
  testkit::FakeIdentityEnv env_;
  testkit::ScopedEnv scopedEnv_{&env_};
  testkit::TempDir dir_;
};

TEST_P(HostileServer, EndsInAFailureWithinThreeBoundedAttempts) {
  const HostileCase& c = Cases()[GetParam()];
  const std::string attachment = c.largeAttachment ? LargeFile() : std::string();
  const int baseline = testkit::OpenDescriptorCount();

  uint32_t status = 0;
  double seconds = 0;
  size_t connections = 0;
  std::vector<double> attemptSeconds;
  {
    SmtpPeer peer(c.script);
    TrapRecord trap{0, nullptr, nullptr, 1, 3, 0, attachment.empty() ? nullptr : attachment.c_str(),
                    0, nullptr};
    AlertRecord alert{&trap, 42, 1721035805, "web01", "svc", "disk full", 1};
    const auto begin = std::chrono::steady_clock::now();
    status = SendExtentionAlert(&alert, peer.PortArg(), "127.0.0.1", "alerts@example.test", "",
                                "ops@example.test");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    connections = peer.ConnectionCount();
    peer.Stop();
    for (size_t i = 0; i < connections; ++i) attemptSeconds.push_back(peer.ConnectionSeconds(i));
  }
  EXPECT_EQ(status, EXT_STATUS_SEND_FAILED);
  EXPECT_EQ(connections, static_cast<size_t>(kAttempts));
  EXPECT_LT(seconds, kAttempts * (kSessionTimeoutSeconds + kWaitSeconds) + kSlackSeconds);
  if (c.sessionBound) {
    // As the peer saw each attempt, and as the host saw the three.
    for (double attempt : attemptSeconds) {
      EXPECT_GE(attempt, kSessionTimeoutSeconds - kSessionBelowSeconds);
      EXPECT_LE(attempt, kSessionTimeoutSeconds + kSessionAboveSeconds);
    }
    EXPECT_GE(seconds, kAttempts * (kSessionTimeoutSeconds - kSessionBelowSeconds));
    EXPECT_LE(seconds, kAttempts * (kSessionTimeoutSeconds + kSessionAboveSeconds));
  }
  if (c.lastError[0] != '\0') {
    EXPECT_EQ(alertmail::GetLastErrorText(), c.lastError);
  }
  EXPECT_EQ(testkit::OpenDescriptorCount(), baseline);
  std::printf("%s: %.1f s for %zu attempts (", c.name, seconds, connections);
  for (double attempt : attemptSeconds) std::printf(" %.1f", attempt);
  std::printf(" s)\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileServer,
                         ::testing::Range(0, static_cast<int>(Cases().size())),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(Cases()[static_cast<size_t>(param.param)].name);
                         });

}  // namespace
