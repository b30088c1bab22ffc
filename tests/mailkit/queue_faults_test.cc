// The queue on file systems that fail under it, as root (the file systems
// are mounted in a mount namespace of a child process of their own, and
// gone with it): a tmpfs that is full while messages are deferred, and an
// ext4 image whose journal is aborted in the middle of a flush. Nothing
// delivered that cannot be recorded, no state logged that was not written,
// nothing lost.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "fixtures/temp_dir.h"
#include "mailkit/queue/flush.h"
#include "mailkit/log/log.h"
#include "mailkit/queue/queue.h"
#include "queue_support.h"

namespace {

using queuetest::TestEnvelope;
using queuetest::TestMail;
using queuetest::TestRoute;
using Strings = std::vector<std::string>;

constexpr int64_t kStart = 1700000000;

// In a child: a mount namespace of its own, so that what it mounts goes
// with it. "" or why not.
std::string PrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make a mount namespace: ") + strerror(errno);
  }
  return "";
}

// Runs a shell command in the child's namespace: true when it succeeded.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Fills the file system of `folder` with a file `name` until it is full.
void Fill(const std::string& path) {
  std::ofstream filler(path, std::ios::binary);
  const std::string block(4096, 'f');
  while (filler.write(block.data(), block.size())) {
  }
}

std::string Lines(const Strings& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The log file's lines, without their time and process.
Strings LogLines(const std::string& path) {
  Strings lines;
  std::istringstream in(queuetest::ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("]: ") + 3));
  return lines;
}

TEST(QueueFaults, AFullDiskWhileDeferringStopsTheFlushAndNoUnwrittenStateIsLogged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  testkit::TempDir temp;
  const std::string mountPoint = temp.path() + "/small", logPath = temp.path() + "/alertmail.log";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  const std::string report = queuetest::ReportFromChild([&] {
    const std::string why = PrivateMounts();
    if (!why.empty()) return "skip: " + why;
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0) {
      return std::string("skip: cannot mount a tmpfs: ") + strerror(errno);
    }
    mailkit::QueueStore store;
    mailkit::Log log;
    std::string error, id;
    if (!store.Open(mountPoint + "/queue", &error) || !log.Open(logPath, &error)) return "open: " + error;
    Strings ids;
    for (int i = 0; i < 3; ++i) {
      if (!store.Add(TestEnvelope(), TestRoute(), "<" + std::to_string(i) + "@test>", "s",
                     TestMail("<" + std::to_string(i) + "@test>"), kStart + i, &id, &error)) {
        return "add: " + error;
      }
      ids.push_back(id);
    }
    Fill(mountPoint + "/filler");
    queuetest::RecordingDeliverer deliverer;
    deliverer.answer = [](const mailkit::Envelope&, const std::string&) {
      return queuetest::Refused(mailkit::SmtpStep::kRcptTo, 451, "451 4.3.1 Insufficient system storage");
    };
    mailkit::FlushOptions options;
    options.now = [] { return kStart + 10; };
    options.log = &log;
    const mailkit::FlushReport full = mailkit::FlushQueue(store, deliverer, options);
    Strings out = {"full: halted " + std::to_string(full.halted) + ", deferred " + std::to_string(full.deferred) +
                       ", sent " + std::to_string(deliverer.Attempts().size()),
                   full.errors.empty() ? "no error" : full.errors[0]};
    for (const mailkit::QueuedMessage& m : store.List().messages) {
      out.push_back("after: attempts " + std::to_string(m.attempts) + ", next try " + std::to_string(m.nextTry));
    }
    unlink((mountPoint + "/filler").c_str());
    options.now = [] { return kStart + 20; };
    const mailkit::FlushReport freed = mailkit::FlushQueue(store, deliverer, options);
    out.push_back("freed: halted " + std::to_string(freed.halted) + ", deferred " + std::to_string(freed.deferred));
    for (const mailkit::QueuedMessage& m : store.List().messages) {
      out.push_back("then: attempts " + std::to_string(m.attempts) + ", next try " + std::to_string(m.nextTry));
    }
    return Lines(out) + "id " + ids[0] + "\n";
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  const std::string first = report.substr(report.rfind("id ") + 3, report.size() - report.rfind("id ") - 4);
  EXPECT_EQ(report, Lines({"full: halted 1, deferred 1, sent 1",
                           first + ": cannot record the attempt: writing the new state: No space left on device; "
                                   "the flush stops here",
                           "after: attempts 0, next try 1700000000", "after: attempts 0, next try 1700000001",
                           "after: attempts 0, next try 1700000002", "freed: halted 0, deferred 3",
                           "then: attempts 1, next try 1700000080", "then: attempts 1, next try 1700000080",
                           "then: attempts 1, next try 1700000080"}) +
                        "id " + first + "\n");
  const Strings lines = LogLines(logPath);
  ASSERT_EQ(lines.size(), 5u) << Lines(lines);
  // The fault, then the first flush's line: it says the state was not
  // written, and shows none.
  EXPECT_EQ(lines[0], "queue " + mountPoint + "/queue: " + first + ": cannot record the attempt: writing the new "
                      "state: No space left on device; the flush stops here");
  EXPECT_EQ(lines[1].rfind("deferred: message-id=\"<0@test>\"", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].find("attempts="), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("next-try="), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("(its new state could not be written: it stays due)"), std::string::npos) << lines[1];
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_NE(lines[i].find("attempts=1 next-try="), std::string::npos) << lines[i];
}

// An ext4 image, loop-mounted, whose journal is aborted (mount -o remount,
// abort) while a flush delivers: the flush stops at the first removal that
// fails; after the file system is checked and mounted again, every message
// is delivered, none lost, and none sent more than twice (what a flush
// removed but had not flushed to disk comes back, as after a power loss).
TEST(QueueFaults, AJournalAbortedDuringAFlushStopsItAndLosesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to loop-mount an ext4 image";
  constexpr int kMessages = 60, kBeforeAbort = 10;
  testkit::TempDir temp;
  const std::string image = temp.path() + "/queue.ext4", mountPoint = temp.path() + "/mnt";
  const std::string record = temp.path() + "/record", firstRecord = temp.path() + "/first-record";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  if (!Shell("truncate -s 64M " + image) || !Shell("/usr/sbin/mkfs.ext4 -q -F " + image)) {
    GTEST_SKIP() << "cannot make an ext4 image (truncate, mkfs.ext4)";
  }
  const std::string report = queuetest::ReportFromChild([&] {
    const std::string why = PrivateMounts();
    if (!why.empty()) return "skip: " + why;
    if (!Shell("mount -o loop " + image + " " + mountPoint)) return std::string("skip: cannot loop-mount the image");
    const std::string queue = mountPoint + "/queue";
    std::string out;
    {
      mailkit::QueueStore store;
      std::string error, id;
      if (!store.Open(queue, &error)) return "open: " + error;
      for (int i = 0; i < kMessages; ++i) {
        const std::string messageId = "<" + std::to_string(i) + "@test>";
        if (!store.Add(TestEnvelope(), TestRoute(), messageId, "s", TestMail(messageId), kStart + i, &id, &error)) {
          return "add: " + error;
        }
      }
      const int fd = open(firstRecord.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      queuetest::RecordingDeliverer deliverer;
      deliverer.recordFd = fd;
      int accepted = 0;
      const std::string abort = "mount -o remount,abort " + mountPoint;
      deliverer.answer = [&](const mailkit::Envelope&, const std::string&) {
        if (++accepted == kBeforeAbort && !Shell(abort)) _exit(3);
        return queuetest::Accepted();
      };
      mailkit::FlushOptions options;
      options.now = [] { return kStart + 100; };
      const mailkit::FlushReport flushed = mailkit::FlushQueue(store, deliverer, options);
      close(fd);
      out += "first: halted " + std::to_string(flushed.halted) + ", sent " + std::to_string(accepted) + "\n";
    }
    if (!Shell("umount " + mountPoint)) return out + "umount failed";
    Shell("/usr/sbin/e2fsck -fy " + image);  // its exit status says it mended what the abort left
    if (!Shell("mount -o loop " + image + " " + mountPoint)) return out + "the image does not mount again";
    {
      mailkit::QueueStore store;
      std::string error;
      if (!store.Open(queue, &error)) return out + "open again: " + error;
      const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      queuetest::RecordingDeliverer deliverer;
      deliverer.recordFd = fd;
      mailkit::FlushOptions options;
      options.now = [] { return kStart + 200; };
      const mailkit::FlushReport flushed = mailkit::FlushQueue(store, deliverer, options);
      close(fd);
      out += "again: halted " + std::to_string(flushed.halted) + ", errors " +
             std::to_string(flushed.errors.size()) + ", left " + std::to_string(store.List().messages.size()) + "\n";
    }
    Shell("umount " + mountPoint);
    return out;
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "first: halted 1, sent " + std::to_string(kBeforeAbort) + "\nagain: halted 0, errors 0, left 0\n");
  std::map<std::string, int> counts = queuetest::CountRecorded(record);
  const std::map<std::string, int> first = queuetest::CountRecorded(firstRecord);
  EXPECT_EQ(first.size(), static_cast<size_t>(kBeforeAbort));  // nothing sent after the failure
  int twice = 0;
  for (int i = 0; i < kMessages; ++i) {
    const std::string messageId = "<" + std::to_string(i) + "@test>";
    const int sent = counts[messageId] + (first.count(messageId) ? first.at(messageId) : 0);
    EXPECT_GE(sent, 1) << messageId << " lost";
    EXPECT_LE(sent, 2) << messageId;
    twice += sent == 2;
  }
  EXPECT_LE(twice, kBeforeAbort);
}

}  // namespace
