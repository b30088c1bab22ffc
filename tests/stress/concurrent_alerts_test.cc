// Many host threads calling SendExtentionAlert at once. Run under
// ThreadSanitizer (the tsan preset) this is the race check of the module's
// shared state: the error recorder, the socket library's start/stop count,
// the Env and the per-thread boundary generator.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alertmail/extension.h"
#include "common/error.h"
#include "fixtures/environment.h"
#include "fixtures/loopback.h"
#include "fixtures/mail_reader.h"
#include "fixtures/smtp_peer.h"
#include "fixtures/temp_dir.h"

namespace {

using testkit::SmtpPeer;
using testkit::SmtpScript;

constexpr int kThreads = 64;
constexpr int kAlertsPerThread = 4;
// Every kRefusedEvery-th thread sends to a port where nothing listens: its
// three failed attempts record errors while the other threads deliver.
constexpr int kRefusedEvery = 8;

bool SendsToRefusedPort(int thread) { return thread % kRefusedEvery == kRefusedEvery - 1; }

uint32_t AlertNumber(int thread, int k) {
  return static_cast<uint32_t>(1000 + thread * kAlertsPerThread + k);
}

std::string Description(uint32_t number) { return "disk full, alert " + std::to_string(number); }

// Every thread starts its first alert at the same moment.
class StartGate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_.wait(lock, [this] { return opened_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = true;
    open_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool opened_ = false;
};

bool IsDecimalText(const std::string& text) {
  if (text.empty()) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

TEST(ConcurrentAlerts, SixtyFourThreadsDeliverEveryAlertExactlyOnce) {
  testkit::ScopedSockets sockets;
  ASSERT_TRUE(sockets.started());
  testkit::FakeIdentityEnv env;
  env.resolvesTo = "alpha.example.test";
  env.addresses = {0x070200c0};  // 192.0.2.7
  testkit::ScopedEnv scopedEnv(&env);

  // Each thread attaches a file of its own, so files are read and encoded
  // concurrently too.
  testkit::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> attachments(kThreads), contents(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    contents[t] = std::string(static_cast<size_t>(t) * 97 + 1, static_cast<char>('A' + t % 26));
    contents[t][0] = static_cast<char>(t);
    attachments[t] = dir.Write("thread" + std::to_string(t) + ".bin", contents[t]);
  }

  const int32_t refusedPort = testkit::PortArg(testkit::UnusedPort());
  const int baseline = testkit::OpenDescriptorCount();
  SmtpPeer peer(SmtpScript::Accepting(1));

  std::vector<uint32_t> statuses(kThreads * kAlertsPerThread, 0);
  StartGate gate;
  std::atomic<bool> done{false};
  std::atomic<int> malformedErrorTexts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      gate.Wait();
      for (int k = 0; k < kAlertsPerThread; ++k) {
        const uint32_t number = AlertNumber(t, k);
        const std::string description = Description(number);
        TrapRecord trap{0, nullptr, "Stress", 7, 3, 0, attachments[t].c_str(), 0, nullptr};
        AlertRecord alert{&trap, number, 1721035805, "web01", "svc", description.c_str(), 1};
        statuses[static_cast<size_t>(t * kAlertsPerThread + k)] = SendExtentionAlert(
            &alert, SendsToRefusedPort(t) ? refusedPort : peer.PortArg(), "127.0.0.1",
            "stress@example.test", "#%alert_number% %description%", "ops@example.test");
      }
    });
  }
  // A reader of the last-error text while it is being written.
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = alertmail::GetLastErrorText();
      if (!text.empty() && !IsDecimalText(text)) ++malformedErrorTexts;
    }
  });
  gate.Open();
  for (std::thread& thread : threads) thread.join();
  done = true;
  reader.join();

  size_t delivered = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kAlertsPerThread; ++k) {
      const uint32_t status = statuses[static_cast<size_t>(t * kAlertsPerThread + k)];
      EXPECT_EQ(status, SendsToRefusedPort(t) ? EXT_STATUS_SEND_FAILED : EXT_STATUS_OK)
          << "thread " << t << " alert " << k;
      if (status == EXT_STATUS_OK) ++delivered;
    }
  }
  EXPECT_EQ(malformedErrorTexts.load(), 0);
  // The refused connects recorded theirs: 10061, connection refused.
  EXPECT_EQ(alertmail::GetLastErrorText(), "10061");

  // Every delivered alert reached the server once, whole: its subject, its
  // text and the bytes of its thread's file.
  ASSERT_TRUE(peer.WaitForEnded(delivered));
  ASSERT_EQ(peer.ConnectionCount(), delivered);
  std::map<uint32_t, int> seen;
  for (size_t i = 0; i < delivered; ++i) {
    testkit::Mail mail;
    ASSERT_TRUE(testkit::ReadMail(testkit::MessageOf(peer.Transcript(i)), &mail)) << i;
    const std::string subject = testkit::HeaderValue(mail.headers, "Subject");
    ASSERT_EQ(subject.rfind('#', 0), 0u) << subject;
    const uint32_t number = static_cast<uint32_t>(std::stoul(subject.substr(1)));
    ++seen[number];
    const int thread = static_cast<int>(number - 1000) / kAlertsPerThread;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << subject;
    EXPECT_EQ(subject, "#" + std::to_string(number) + " " + Description(number));
    ASSERT_EQ(mail.parts.size(), 2u) << subject;
    EXPECT_NE(mail.parts[0].content.find("\r\nMessage: " + Description(number) + "\r\n"),
              std::string::npos)
        << subject;
    EXPECT_EQ(mail.parts[1].content, contents[static_cast<size_t>(thread)]) << subject;
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kAlertsPerThread; ++k) {
      EXPECT_EQ(seen[AlertNumber(t, k)], SendsToRefusedPort(t) ? 0 : 1)
          << "alert " << AlertNumber(t, k);
    }
  }
  peer.Stop();
  EXPECT_EQ(testkit::OpenDescriptorCount(), baseline);
}

}  // namespace
