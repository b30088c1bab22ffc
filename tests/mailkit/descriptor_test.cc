// Reading a file through the descriptor its checks were made on: the
// status is the opened file's, a FIFO neither holds the open nor the read,
// the size cap shows a longer file, and each failing step keeps its errno.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fixtures/temp_dir.h"
#include "mailkit/io/descriptor.h"

namespace {

using mailkit::Descriptor;
using mailkit::OpenForChecks;
using mailkit::OpenStep;
using mailkit::ReadToEnd;

TEST(CheckedFile, ReadsWholeUpToTheCapAndOneByteMore) {
  testkit::TempDir temp;
  // Longer than one read chunk, so that the reader goes on after a full one.
  const std::string content(20000, 'c');
  const std::string path = temp.Write("file", content);
  struct Case {
    size_t limit;
    size_t expected;  // bytes read
  } cases[] = {{100000, 20000}, {20000, 20000}, {19999, 20000}, {8191, 8192}, {0, 1}};
  for (const Case& c : cases) {
    Descriptor fd;
    struct stat status {};
    ASSERT_EQ(OpenForChecks(path, O_RDONLY, &fd, &status), OpenStep::kOpened);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 20000);
    std::string text = "left from before";
    ASSERT_TRUE(ReadToEnd(fd.get(), c.limit, &text)) << c.limit;
    EXPECT_EQ(text, content.substr(0, c.expected)) << c.limit;
  }
  // Into a buffer of fixed size: filled, never past it.
  Descriptor fd;
  struct stat status {};
  ASSERT_EQ(OpenForChecks(path, O_RDONLY, &fd, &status), OpenStep::kOpened);
  char buffer[12000] = {};
  size_t length = 0;
  ASSERT_TRUE(ReadToEnd(fd.get(), buffer, sizeof buffer - 1, &length));
  EXPECT_EQ(length, sizeof buffer - 1);
  EXPECT_EQ(buffer[sizeof buffer - 1], '\0');
  ASSERT_TRUE(ReadToEnd(fd.get(), buffer, sizeof buffer, &length));
  EXPECT_EQ(length, 20000 - (sizeof buffer - 1));  // the rest, then the end
}

TEST(CheckedFile, AFifoIsOpenedWithoutWaitingAndItsTypeShown) {
  testkit::TempDir temp;
  const std::string fifo = temp.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Descriptor fd;
  struct stat status {};
  // No writer: a blocking open would wait here for ever.
  ASSERT_EQ(OpenForChecks(fifo, O_RDONLY | O_NONBLOCK, &fd, &status), OpenStep::kOpened);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_GE(fd.get(), 0);
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(CheckedFile, AFailedStepKeepsItsErrno) {
  testkit::TempDir temp;
  Descriptor fd;
  struct stat status {};
  EXPECT_EQ(OpenForChecks(temp.path() + "/missing", O_RDONLY, &fd, &status), OpenStep::kCannotOpen);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(fd.get(), -1);
  // A folder opens and has a status, but reading it fails.
  ASSERT_EQ(OpenForChecks(temp.path(), O_RDONLY, &fd, &status), OpenStep::kOpened);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  std::string text;
  EXPECT_FALSE(ReadToEnd(fd.get(), 100, &text));
  EXPECT_EQ(errno, EISDIR);
  char buffer[16];
  size_t length = 0;
  EXPECT_FALSE(ReadToEnd(fd.get(), buffer, sizeof buffer, &length));
  EXPECT_EQ(errno, EISDIR);
}

}  // namespace
