// The attachment path switched between a regular file and a FIFO while it is
// read, as another process could do between a look at the path and its open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "smtp/encoding.h"
#include "smtp_support.h"

namespace alertmail {
namespace {

TEST(ReadFilePosix, APathSwitchedToAFifoNeverMakesTheReadWait) {
  smtptest::TempDir dir;
  const std::string regular = dir.Write("regular.txt", "attachment");
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string path = dir.path() + "/report.txt";
  const std::string staging = dir.path() + "/staging";

  // Each round puts the regular file, then the FIFO, at the path at once (a
  // hard link renamed over it).
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    for (bool toFifo = false; !stop.load(); toFifo = !toFifo) {
      if (link(toFifo ? fifo.c_str() : regular.c_str(), staging.c_str()) == 0) {
        std::rename(staging.c_str(), path.c_str());
      }
    }
  });

  // At least this many reads, and on until both kinds came up (a switcher
  // descheduled on a busy machine leaves one kind at the path for a while).
  constexpr int kReads = 3000;
  int readsDone = 0;
  int regularReads = 0;
  int refused = 0;
  auto reads = std::async(std::launch::async, [&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (; readsDone < kReads || ((regularReads == 0 || refused == 0) && std::chrono::steady_clock::now() < giveUp);
         ++readsDone) {
      ByteBuffer out;
      const int rc = ReadFileToString(path.c_str(), &out);
      if (rc == 0 && out.view() == "attachment") {
        ++regularReads;
      } else if (rc == -1 && out.empty()) {
        ++refused;
      }
    }
  });
  // A read that waits for a FIFO's writer would wait for ever: give it one
  // (a writer that opens and closes), so that the test ends and fails.
  const bool finished = reads.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  while (reads.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
  }
  stop = true;
  switcher.join();
  EXPECT_TRUE(finished) << "a read waited for a writer of the FIFO";
  // Every read gave the file or nothing, and both came up.
  EXPECT_EQ(regularReads + refused, readsDone);
  EXPECT_GT(regularReads, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace alertmail
