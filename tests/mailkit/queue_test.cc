// The queue's store: what it writes and with which modes, that nothing but
// whole messages ever sits under a final name, that its locks hold across
// processes and die with them, and that a full disk is an error, not a
// queued alert.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include "fixtures/temp_dir.h"
#include "mailkit/queue/flush.h"
#include "mailkit/queue/queue.h"
#include "queue_support.h"

namespace {

using mailkit::LockedMessage;
using mailkit::QueuedMessage;
using mailkit::QueueStore;
using queuetest::Names;
using queuetest::TestEnvelope;
using queuetest::TestMail;
using queuetest::TestRoute;
using Strings = std::vector<std::string>;

ino_t InodeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class QueueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path() + "/queue";
    std::string error;
    ASSERT_TRUE(store_.Open(dir_, &error)) << error;
  }

  std::string Add(const std::string& messageId, const std::string& mail, int64_t now = 1000) {
    std::string id, error;
    EXPECT_TRUE(store_.Add(TestEnvelope(), TestRoute(), messageId, "Disk full", mail, now, &id, &error)) << error;
    return id;
  }

  testkit::TempDir temp_;
  std::string dir_;
  QueueStore store_;
};

TEST_F(QueueStoreTest, AMessageIsStoredWholeAndForItsUserAloneWhateverTheUmask) {
  const mode_t previous = umask(0);
  // NUL bytes, a lone dot, bare line ends and 8-bit text: kept byte for byte.
  const std::string mail = TestMail("<1@test>", std::string("a\0b\r\n.\r\n\n\xe9t\xc3\xa9\r\n", 16));
  const std::string id = Add("<1@test>", mail, 1234);
  umask(previous);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Names(dir_), queuetest::QueueFolder({id, "failed"}));
  EXPECT_EQ(Names(dir_ + "/" + id), (Strings{"control", "message"}));
  EXPECT_EQ(queuetest::ModeOf(dir_), 0700u);
  EXPECT_EQ(queuetest::ModeOf(dir_ + "/failed"), 0700u);
  EXPECT_EQ(queuetest::ModeOf(dir_ + "/" + id), 0700u);
  EXPECT_EQ(queuetest::ModeOf(dir_ + "/" + id + "/message"), 0600u);
  EXPECT_EQ(queuetest::ModeOf(dir_ + "/" + id + "/control"), 0600u);
  EXPECT_EQ(queuetest::ReadFile(dir_ + "/" + id + "/message"), mail);

  const mailkit::QueueListing listing = store_.List();
  ASSERT_EQ(listing.messages.size(), 1u);
  EXPECT_TRUE(listing.problems.empty());
  const QueuedMessage& m = listing.messages[0];
  EXPECT_EQ(m.id, id);
  EXPECT_EQ(m.envelope.sender, "monitor@example.com");
  EXPECT_EQ(m.envelope.recipients, Strings{"ops@example.com"});
  EXPECT_EQ(m.route, TestRoute());
  EXPECT_EQ(m.messageId, "<1@test>");
  EXPECT_EQ(m.subject, "Disk full");
  EXPECT_EQ(m.size, mail.size());
  EXPECT_EQ(m.created, 1234);
  EXPECT_EQ(m.nextTry, 1234);  // due at once
  EXPECT_EQ(m.attempts, 0);
}

// What the queue put on disk and in which order, as the disk calls saw it:
// "sync PATH" and "rename FROM TO", paths relative to the queue folder
// (which is ".").
std::string g_queueFolder;
std::vector<std::string> g_diskCalls;

std::string QueuePath(int dir, const char* name = nullptr) {
  char target[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), target, sizeof target - 1);
  std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  if (name != nullptr) path += std::string("/") + name;
  if (path == g_queueFolder) return ".";
  return path.rfind(g_queueFolder + "/", 0) == 0 ? path.substr(g_queueFolder.size() + 1) : path;
}

std::mutex g_diskCallsMutex;  // Add flushes its two files from two threads
// With g_awaitBothFiles, the flush of a message's file waits (at most 10 s,
// only when the other never comes) until the other file's is under way too;
// g_filesAtOnce counts the flushes that saw the other one under way.
bool g_awaitBothFiles = false;
int g_filesUnderWay = 0;
int g_filesAtOnce = 0;
std::condition_variable g_fileFlushStarted;

bool IsMessageFile(const std::string& call) {
  for (const std::string name : {"/message", "/control"}) {
    if (call.size() > name.size() && call.compare(call.size() - name.size(), name.size(), name) == 0) return true;
  }
  return false;
}

int NotedSync(int fd) {
  const std::string call = "sync " + QueuePath(fd);
  {
    std::unique_lock<std::mutex> lock(g_diskCallsMutex);
    g_diskCalls.push_back(call);
    if (g_awaitBothFiles && IsMessageFile(call)) {
      ++g_filesUnderWay;
      g_fileFlushStarted.notify_all();
      if (g_fileFlushStarted.wait_for(lock, std::chrono::seconds(10), [] { return g_filesUnderWay >= 2; })) {
        ++g_filesAtOnce;
      }
    }
  }
  return fsync(fd);
}

int NotedRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  std::lock_guard<std::mutex> lock(g_diskCallsMutex);
  g_diskCalls.push_back("rename " + QueuePath(fromDir, from) + " " + QueuePath(toDir, to));
  return renameat2(fromDir, from, toDir, to, flags);
}

// Durable before it is queued: the message and its control file flushed
// (both at once), then their folder, then the rename that queues it, then
// the queue folder that holds the new name, all before Add returns. (A kill
// cannot tell: the page cache survives it. The order of the calls can.)
TEST_F(QueueStoreTest, AddFlushesTheFilesAndTheirFolderThenRenamesThenFlushesTheQueue) {
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
  g_queueFolder = real;
  g_diskCalls.clear();
  g_awaitBothFiles = true;
  g_filesUnderWay = g_filesAtOnce = 0;
  const mailkit::QueueDiskCalls noted = {NotedSync, NotedRename};
  mailkit::SetQueueDiskCalls(&noted);
  std::string id, error;
  const bool added = store_.Add(TestEnvelope(), TestRoute(), "<1@test>", "Disk full", TestMail("<1@test>"), 1000,
                                &id, &error);
  mailkit::SetQueueDiskCalls(nullptr);
  g_awaitBothFiles = false;
  ASSERT_TRUE(added) << error;
  EXPECT_EQ(g_filesAtOnce, 2) << "the two files were not flushed at once";
  const std::string folder = ".new-" + id;
  ASSERT_EQ(g_diskCalls.size(), 5u) << ::testing::PrintToString(g_diskCalls);
  // The two files in either order, both before their folder.
  EXPECT_EQ(std::set<std::string>(g_diskCalls.begin(), g_diskCalls.begin() + 2),
            (std::set<std::string>{"sync " + folder + "/message", "sync " + folder + "/control"}));
  EXPECT_EQ(Strings(g_diskCalls.begin() + 2, g_diskCalls.end()),
            (Strings{"sync " + folder, "rename " + folder + " " + id, "sync ."}));
}

TEST_F(QueueStoreTest, AMessageThatCannotBeQueuedLeavesNothing) {
  std::string id, error;
  EXPECT_FALSE(store_.Add(mailkit::Envelope{"m@example.com", {}}, TestRoute(), "<1@test>", "", "x", 1, &id, &error));
  EXPECT_EQ(error, "cannot queue the message in " + dir_ + ": no recipient");
  EXPECT_EQ(Names(dir_), queuetest::QueueFolder({"failed"}));
}

TEST_F(QueueStoreTest, AStateChangeReplacesTheControlFileAndNeverTouchesTheMessage) {
  const std::string mail = TestMail("<1@test>");
  const std::string id = Add("<1@test>", mail);
  const ino_t messageInode = InodeOf(dir_ + "/" + id + "/message");
  const ino_t controlInode = InodeOf(dir_ + "/" + id + "/control");
  LockedMessage locked;
  std::string error;
  ASSERT_EQ(locked.Lock(store_, id, &error), LockedMessage::kLocked) << error;
  QueuedMessage state = locked.message();
  state.attempts = 2;
  state.lastError = "451 4.7.1 Try later\r\nrecipient evil@example.net";
  state.nextTry = 5000;
  ASSERT_TRUE(locked.Update(state, &error)) << error;
  locked.Unlock();

  EXPECT_EQ(InodeOf(dir_ + "/" + id + "/message"), messageInode);
  EXPECT_NE(InodeOf(dir_ + "/" + id + "/control"), controlInode);
  EXPECT_EQ(Names(dir_ + "/" + id), (Strings{"control", "message"}));
  EXPECT_EQ(queuetest::ModeOf(dir_ + "/" + id + "/control"), 0600u);
  EXPECT_EQ(queuetest::ReadFile(dir_ + "/" + id + "/message"), mail);
  const mailkit::QueueListing listing = store_.List();
  ASSERT_EQ(listing.messages.size(), 1u);
  EXPECT_EQ(listing.messages[0].attempts, 2);
  EXPECT_EQ(listing.messages[0].lastError, state.lastError);
  EXPECT_EQ(listing.messages[0].envelope.recipients, Strings{"ops@example.com"});
  EXPECT_EQ(listing.messages[0].nextTry, 5000);
}

TEST_F(QueueStoreTest, AMessageGivenUpKeepsItsBytesAndItsReasonInFailed) {
  const std::string mail = TestMail("<1@test>");
  const std::string id = Add("<1@test>", mail);
  LockedMessage locked;
  std::string error;
  ASSERT_EQ(locked.Lock(store_, id, &error), LockedMessage::kLocked);
  ASSERT_TRUE(locked.MoveToFailed(store_, "the server answered \"550 5.1.1 No such user\" to RCPT TO", &error))
      << error;
  EXPECT_EQ(Names(dir_), queuetest::QueueFolder({"failed"}));
  EXPECT_EQ(Names(dir_ + "/failed/" + id), (Strings{"control", "message", "reason"}));
  EXPECT_EQ(queuetest::ModeOf(dir_ + "/failed/" + id + "/reason"), 0600u);
  EXPECT_EQ(queuetest::ReadFile(dir_ + "/failed/" + id + "/message"), mail);
  EXPECT_TRUE(store_.List().messages.empty());
  const mailkit::QueueListing failed = store_.ListFailed();
  ASSERT_EQ(failed.messages.size(), 1u);
  EXPECT_EQ(failed.messages[0].reason, "the server answered \"550 5.1.1 No such user\" to RCPT TO");
  // Once out of the queue, it cannot be locked as a queued message.
  EXPECT_EQ(locked.Lock(store_, id, &error), LockedMessage::kGone);
}

TEST_F(QueueStoreTest, OnlyNamesOfQueuedMessagesCanBeLocked) {
  const std::string id = Add("<1@test>", TestMail("<1@test>"));
  LockedMessage locked;
  std::string error;
  for (const char* name : {"", "../queue", ".flush.lock", "failed", "1/../../x", "999.1.2.3"}) {
    EXPECT_EQ(locked.Lock(store_, name, &error), LockedMessage::kGone) << name;
  }
  ASSERT_EQ(locked.Lock(store_, id, &error), LockedMessage::kLocked);
  ASSERT_TRUE(locked.Remove(&error)) << error;
  EXPECT_EQ(Names(dir_), queuetest::QueueFolder({"failed"}));
  EXPECT_EQ(locked.Lock(store_, id, &error), LockedMessage::kGone);
}

TEST_F(QueueStoreTest, ADamagedControlFileIsShownAsSuchAndStillLocks) {
  const std::string id = Add("<1@test>", TestMail("<1@test>"));
  std::ofstream(dir_ + "/" + id + "/control", std::ios::trunc) << "alertmail-queue 1\ncreated 12\n";
  const mailkit::QueueListing listing = store_.List();
  EXPECT_TRUE(listing.messages.empty());
  ASSERT_EQ(listing.problems.size(), 1u);
  EXPECT_EQ(listing.problems[0].name, id);
  EXPECT_EQ(listing.problems[0].text, id + ": its control file is damaged: cut short (no end line)");
  LockedMessage locked;
  std::string error;
  ASSERT_EQ(locked.Lock(store_, id, &error), LockedMessage::kLocked);
  EXPECT_EQ(locked.readError(), "its control file is damaged: cut short (no end line)");
}

TEST(QueueControl, ValuesFromOutsideNeverBecomeLinesOfTheirOwn) {
  QueuedMessage m;
  m.envelope = {"", {"ops@example.com", "100%@example.com"}};
  m.route = TestRoute("mail example %41");
  m.messageId = "<1@test>";
  m.subject = "x\r\nrecipient evil@example.net\r\nend\r\n\x1b[2J\x7f";
  m.lastError = "421 bye\n";
  m.size = 12;
  m.created = 1700000000;
  m.attempts = 3;
  m.nextTry = 1700000060;
  const std::string text = mailkit::FormatControl(m);
  EXPECT_EQ(text.find("\nrecipient evil"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);  // version, 16 fields (2 recipients), end
  QueuedMessage back;
  std::string error;
  ASSERT_TRUE(mailkit::ParseControl(text, &back, &error)) << error;
  EXPECT_EQ(back.envelope.sender, "");
  EXPECT_EQ(back.envelope.recipients, m.envelope.recipients);
  EXPECT_EQ(back.route, m.route);
  EXPECT_EQ(back.subject, m.subject);
  EXPECT_EQ(back.lastError, m.lastError);
  EXPECT_EQ(back.size, 12u);
  EXPECT_EQ(back.created, 1700000000);
  EXPECT_EQ(back.attempts, 3);
  EXPECT_EQ(back.nextTry, 1700000060);
}

TEST(QueueControl, OnlyAWholeWellFormedFileIsRead) {
  QueuedMessage m;
  m.envelope = TestEnvelope();
  m.route = TestRoute();
  const std::string good = mailkit::FormatControl(m);
  const auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    std::string text;
    const char* error;  // "" accepted
  } cases[] = {
      {good, ""},
      {replaced("end\n", "later-key value\nend\n"), ""},  // a newer version's key
      {good.substr(0, good.size() - 4), "cut short (no end line)"},
      {good.substr(0, good.size() - 1), "line 17: cut short"},
      {good + "x\n", "line 18: text after the end"},
      {"", "cut short (no end line)"},
      {replaced("alertmail-queue 1", "alertmail-queue 2"), "not a queue control file of this version"},
      {replaced("port 587", "port 0"), "line 8: bad port"},
      {replaced("port 587", "port 65536"), "line 8: bad port"},
      {replaced("port 587", "port -1"), "line 8: bad port"},
      {replaced("attempts 0", "attempts 1e3"), "line 13: bad attempts"},
      {replaced("created 0", "created 99999999999999999999"), "line 2: bad created"},
      {replaced("subject ", "subject %G1"), "line 6: bad escape in subject"},
      {replaced("subject ", "subject %4"), "line 6: bad escape in subject"},
      {replaced("subject ", "subject \t"), "line 6: bad escape in subject"},
      {replaced("recipient ops@example.com", "recipient "), "line 4: bad recipient"},
      {replaced("recipient ops@example.com\n", ""), "no recipient"},
      {replaced("server mail.example.com\n", ""), "no server"},
      {replaced("helo host.example.com", "helo a\nhelo b"), "line 11: helo twice"},
      {replaced("tls starttls", "tls"), "line 9: no key and value"},
  };
  for (const Case& c : cases) {
    QueuedMessage parsed;
    std::string error;
    EXPECT_EQ(mailkit::ParseControl(c.text, &parsed, &error), *c.error == '\0') << c.error;
    if (*c.error != '\0') {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(QueueControl, TheHeldMarkIsALineOfItsOwnOnlyWhenSet) {
  QueuedMessage m;
  m.envelope = TestEnvelope();
  m.route = TestRoute();
  const std::string waiting = mailkit::FormatControl(m);
  EXPECT_EQ(waiting.find("\nheld "), std::string::npos) << "a file of before for a message never held";
  m.held = true;
  const std::string held = mailkit::FormatControl(m);
  EXPECT_NE(held.find("\nheld 1\nend\n"), std::string::npos) << held;
  const auto withHeld = [&waiting](const std::string& value) {
    return waiting.substr(0, waiting.size() - 4) + "held " + value + "\nend\n";
  };
  struct Case {
    std::string text;
    bool parses, held;
  } cases[] = {
      {waiting, true, false}, {held, true, true},       {withHeld("0"), true, false},
      {withHeld("2"), false, false}, {withHeld("yes"), false, false}, {withHeld(""), false, false},
  };
  for (const Case& c : cases) {
    QueuedMessage parsed;
    parsed.held = !c.held;  // what was there before is not kept
    std::string error;
    ASSERT_EQ(mailkit::ParseControl(c.text, &parsed, &error), c.parses) << c.text;
    if (c.parses) {
      EXPECT_EQ(parsed.held, c.held) << c.text;
    } else {
      EXPECT_EQ(error, "line 17: bad held");
    }
  }
}

TEST(QueueStoreOpen, AQueueOthersCouldWriteIsRefused) {
  testkit::TempDir temp;
  struct Case {
    const char* name;
    mode_t mode;
    const char* refusal;  // the end of the error; "" accepted
  } cases[] = {
      {"own-0700", 0700, ""},
      {"own-0755", 0755, ""},
      // Others could plant a message that the flush would send with this
      // user's credentials.
      {"sticky-1777", 01777,
       ": others may write into the folder; a queue must be writable by its user alone (chmod go-w it, or "
       "choose another)"},
      {"open-0777", 0777, ": others may write into the folder (chmod go-w it, or choose another)"},
  };
  for (const Case& c : cases) {
    const std::string path = temp.path() + "/" + c.name;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    QueueStore store;
    std::string error;
    EXPECT_EQ(store.Open(path, &error), *c.refusal == '\0') << c.name;
    EXPECT_EQ(error, *c.refusal ? path + c.refusal : "") << c.name;
  }
  // The same holds for failed/.
  const std::string path = temp.path() + "/own-0700";
  ASSERT_EQ(chmod((path + "/failed").c_str(), 0777), 0);
  QueueStore store;
  std::string error;
  EXPECT_FALSE(store.Open(path, &error));
  EXPECT_EQ(error.rfind(path + "/failed: others may write", 0), 0u) << error;
}

// A folder is a queue when it says so (its mark), or is empty, or holds
// only what a queue holds (a queue made before the mark existed); anything
// else is refused before a byte of it is touched, for whoever swapped a
// path, or mistyped one, must not see its folders moved to failed/.
TEST(QueueStoreOpen, OnlyAQueueIsOpenedAsOne) {
  testkit::TempDir temp;
  const std::string base = temp.path();
  const auto makeFolders = [](const std::string& root, const Strings& folders) {
    for (const std::string& folder : folders) ASSERT_EQ(mkdir((root + "/" + folder).c_str(), 0700), 0) << folder;
  };
  // A queue of the program before the mark.
  makeFolders(base, {"old", "old/failed", "old/1700000000.000001.42.0", "old/.new-1700000000.000002.42.1",
                     "old/.gone-1700000000.000003.42.2", "old/.sink-Ab3dEf", "old/failed/1700000000.000004.42.3-1"});
  temp.Write("old/.flush.lock", "");
  temp.Write("old/.log", "");
  // What a swapped path may lead to: folders whose names a message could have.
  makeFolders(base, {"modules", "modules/6.1.0-18-amd64"});
  makeFolders(base, {"empty", "marked-by-link"});
  temp.Write("marked-by-link/x", "");
  ASSERT_EQ(symlink("x", (base + "/marked-by-link/.alertmail-queue").c_str()), 0);
  using mailkit::QueueAccess;
  using mailkit::QueueOpening;
  struct Case {
    const char* folder;
    QueueAccess access;
    QueueOpening result;
    std::string refusal;  // after "BASE/FOLDER"
    Strings after;        // what the folder holds then
  } cases[] = {
      {"old", QueueAccess::kLookOnly, QueueOpening::kOpened, "",
       {".flush.lock", ".gone-1700000000.000003.42.2", ".log", ".new-1700000000.000002.42.1", ".sink-Ab3dEf",
        "1700000000.000001.42.0", "failed"}},
      {"old", QueueAccess::kExisting, QueueOpening::kOpened, "",
       {".alertmail-queue", ".due", ".flush.lock", ".gone-1700000000.000003.42.2", ".log",
        ".new-1700000000.000002.42.1", ".sink-Ab3dEf", "1700000000.000001.42.0", "failed"}},
      {"modules", QueueAccess::kCreate, QueueOpening::kRefused,
       ": not a queue: it holds \"6.1.0-18-amd64\", which no queue holds, and no queue's mark (give --queue a "
       "folder of its own, new or empty)",
       {"6.1.0-18-amd64"}},
      {"empty", QueueAccess::kLookOnly, QueueOpening::kOpened, "", {}},
      {"empty", QueueAccess::kExisting, QueueOpening::kOpened, "", {".alertmail-queue", ".due", "failed"}},
      {"missing", QueueAccess::kLookOnly, QueueOpening::kMissing, ": there is no queue there", {}},
      {"missing", QueueAccess::kExisting, QueueOpening::kMissing, ": there is no queue there", {}},
      {"marked-by-link", QueueAccess::kCreate, QueueOpening::kRefused,
       "/.alertmail-queue: not the queue's mark (no file of this user's alone)", {".alertmail-queue", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + std::to_string(static_cast<int>(c.access)));
    const std::string path = base + "/" + c.folder;
    QueueStore store;
    std::string error;
    EXPECT_EQ(store.Open(path, c.access, &error), c.result);
    EXPECT_EQ(error, c.result != QueueOpening::kOpened ? path + c.refusal : "");
    EXPECT_EQ(Names(path), c.after);
  }
}

// A burst of runs on a queue that does not exist yet: each finds the folder
// empty or marked, or meets the mark that another one is making, and
// every one opens it (none may take that mark for something no queue holds
// and turn its alert away).
TEST(QueueStoreOpen, RunsThatMakeOneQueueAtOnceAllOpenIt) {
  constexpr int kRounds = 40, kRuns = 6;
  testkit::TempDir temp;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = temp.path() + "/queue" + std::to_string(round);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<pid_t> children;
    for (int run = 0; run < kRuns; ++run) {
      const pid_t pid = fork();
      if (pid == 0) {
        char go;
        close(ready[1]);
        if (read(ready[0], &go, 1) != 0) _exit(3);  // all start when the pipe closes
        QueueStore store;
        std::string error;
        if (store.Open(path, mailkit::QueueAccess::kCreate, &error) == mailkit::QueueOpening::kOpened) _exit(0);
        std::fprintf(stderr, "%s\n", error.c_str());
        _exit(1);
      }
      children.push_back(pid);
    }
    close(ready[0]);
    close(ready[1]);
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      refused += WEXITSTATUS(status) != 0;
    }
  }
  EXPECT_EQ(refused, 0);
}

// Creating a file in a message folder, or changing one there, is how
// another user would make root's flush send her message, or stall it: a
// message is read and sent only when its folder and files are this user's
// alone, and otherwise set aside as unsafe (not read: a FIFO holds nobody).
TEST_F(QueueStoreTest, AMessageNotOfThisUserAloneIsNeverReadOnlySetAside) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> tamper;
    const char* unsafe;  // readError(), after "unsafe: "
    bool atLock;         // found by Lock (else by ReadData)
  } cases[] = {
      {"a folder others may write", [](const std::string& f) { chmod(f.c_str(), 0777); },
       "its folder's mode is 0777, not 0700 (others may write into it)", true},
      {"a folder others may read", [](const std::string& f) { chmod(f.c_str(), 0755); },
       "its folder's mode is 0755, not 0700", true},
      {"a FIFO as control",
       [](const std::string& f) { unlink((f + "/control").c_str()), mkfifo((f + "/control").c_str(), 0600); },
       "its control file is a FIFO", true},
      {"a link as control",
       [](const std::string& f) {
         rename((f + "/control").c_str(), (f + "/elsewhere").c_str());
         symlink("elsewhere", (f + "/control").c_str());
       },
       "its control file is a symbolic link", true},
      {"a control file of two names", [](const std::string& f) { link((f + "/control").c_str(), (f + "/x").c_str()); },
       "its control file has 2 names (a hard link)", true},
      {"a FIFO as state", [](const std::string& f) { mkfifo((f + "/state").c_str(), 0600); },
       "its state file is a FIFO", true},
      {"a FIFO as message",
       [](const std::string& f) { unlink((f + "/message").c_str()), mkfifo((f + "/message").c_str(), 0600); },
       "its message file is a FIFO", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Add("<1@test>", TestMail("<1@test>"));
    const std::string folder = dir_ + "/" + id;
    c.tamper(folder);
    // In a child with an alarm: a read that waited on a FIFO would hold it.
    const std::string report = queuetest::ReportFromChild([this, &id] {
      alarm(20);
      LockedMessage locked;
      std::string error, data;
      if (locked.Lock(store_, id, &error) != LockedMessage::kLocked) return "lock: " + error;
      const bool read = locked.ReadData(&data, &error);
      const std::string listed = store_.List().problems.empty() ? "" : store_.List().problems[0].text;
      return locked.readError() + "|" + (locked.unsafe() ? "unsafe" : "safe") + "|" + (read ? "read" : error) + "|" +
             listed;
    });
    const std::string unsafe = std::string("unsafe: ") + c.unsafe;
    EXPECT_EQ(report, c.atLock ? unsafe + "|unsafe|" + unsafe + "|" + id + ": " + unsafe
                               : "|safe|" + unsafe + "|");
    // Set aside: in failed/ with its reason, and nothing of it sent.
    queuetest::RecordingDeliverer deliverer;
    const int status = queuetest::RunChild([&] {
      alarm(20);
      const mailkit::FlushReport flushed = mailkit::FlushQueue(store_, deliverer, mailkit::FlushOptions());
      return flushed.failed == 1 && flushed.errors.empty() && deliverer.Attempts().empty() ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(store_.List().messages.empty() && store_.List().problems.empty());
    EXPECT_EQ(queuetest::ReadFile(dir_ + "/failed/" + id + "/reason"), unsafe + "\n");
  }
}

TEST_F(QueueStoreTest, AFolderOfAnotherUserIsSetAsideWithoutAWordWrittenIntoIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a message folder away";
  const std::string id = Add("<1@test>", TestMail("<1@test>"));
  const std::string other = Add("<2@test>", TestMail("<2@test>"));
  ASSERT_EQ(chown((dir_ + "/" + id).c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((dir_ + "/" + other + "/control").c_str(), 65534, 65534), 0);
  queuetest::RecordingDeliverer deliverer;
  const mailkit::FlushReport report = mailkit::FlushQueue(store_, deliverer, mailkit::FlushOptions());
  EXPECT_EQ(report.failed, 2);
  EXPECT_TRUE(deliverer.Attempts().empty());
  const mailkit::QueueListing failed = store_.ListFailed();
  ASSERT_EQ(failed.problems.size(), 2u);  // unsafe there too: listed as such, not read
  EXPECT_EQ(queuetest::ReadFile(dir_ + "/failed/" + other + "/reason"),
            "unsafe: its control file is another user's (uid 65534)\n");
  EXPECT_EQ(Names(dir_ + "/failed/" + id), (Strings{"control", "message"}));  // no reason written into theirs
}

// A deferral costs no flush to disk: its state is written in place, into a
// file of its own, and read back only when it is whole (its checksum) and
// newer than the control file; whatever a crash leaves of it, the message
// is as its control file says, an earlier state.
TEST_F(QueueStoreTest, APostponedStateIsWrittenInPlaceWithoutADiskFlushAndATornOneIsNeverRead) {
  const std::string id = Add("<1@test>", TestMail("<1@test>"));
  const std::string folder = dir_ + "/" + id;
  const std::string control = queuetest::ReadFile(folder + "/control");
  const auto lockedState = [this, &id] {
    LockedMessage locked;
    std::string error;
    EXPECT_EQ(locked.Lock(store_, id, &error), LockedMessage::kLocked) << error;
    EXPECT_EQ(locked.readError(), "");
    return locked.message();
  };
  const auto postpone = [this, &id](int attempts, const std::string& lastError) {
    LockedMessage locked;
    std::string error;
    EXPECT_EQ(locked.Lock(store_, id, &error), LockedMessage::kLocked);
    QueuedMessage state = locked.message();
    state.attempts = attempts;
    state.lastError = lastError;
    state.nextTry = 1000 + 60 * attempts;
    EXPECT_TRUE(locked.Postpone(state, &error)) << error;
  };
  g_diskCalls.clear();
  const mailkit::QueueDiskCalls noted = {NotedSync, NotedRename};
  mailkit::SetQueueDiskCalls(&noted);
  postpone(1, std::string(3000, 'x'));
  mailkit::SetQueueDiskCalls(nullptr);
  EXPECT_EQ(g_diskCalls, Strings{});
  EXPECT_EQ(queuetest::ReadFile(folder + "/control"), control);
  EXPECT_EQ(queuetest::ModeOf(folder + "/state"), 0600u);
  postpone(2, "451 4.7.1 Try later");  // shorter than the one before
  EXPECT_EQ(lockedState().attempts, 2);
  EXPECT_EQ(lockedState().lastError, "451 4.7.1 Try later");
  EXPECT_EQ(store_.List().messages.at(0).nextTry, 1120);

  const std::string state = queuetest::ReadFile(folder + "/state");
  std::string flipped = state;
  flipped[flipped.find("attempts 2") + 9] = '7';
  for (const std::string& torn : {std::string(), state.substr(0, state.size() / 2), flipped,
                                  std::string(state.size(), '\0')}) {
    std::ofstream(folder + "/state", std::ios::trunc | std::ios::binary) << torn;
    const QueuedMessage m = lockedState();
    EXPECT_EQ(m.attempts, 0);  // the control file's
    EXPECT_EQ(m.nextTry, 1000);
  }
  // A lasting change (a new control file) is newer than a state before it.
  std::ofstream(folder + "/state", std::ios::trunc | std::ios::binary) << state;
  {
    LockedMessage locked;
    std::string error;
    ASSERT_EQ(locked.Lock(store_, id, &error), LockedMessage::kLocked);
    QueuedMessage held = locked.message();
    held.held = true;
    ASSERT_TRUE(locked.Update(held, &error)) << error;
  }
  EXPECT_TRUE(lockedState().held);
  EXPECT_EQ(lockedState().attempts, 2);
  postpone(3, "later");
  EXPECT_EQ(lockedState().attempts, 3);
  EXPECT_TRUE(lockedState().held);
}

// The index follows every change of a message, and says what is due at a
// time by reading the minutes up to it.
TEST_F(QueueStoreTest, TheDueIndexFollowsEveryChangeOfAMessage) {
  const std::string id = Add("<1@test>", TestMail("<1@test>"), 1000);
  const std::string kept = Add("<2@test>", TestMail("<2@test>"), 3000);
  const mailkit::DueIndex& index = store_.index();
  const auto entries = [this] { return queuetest::IndexEntries(dir_); };
  const auto due = [&index](int64_t now) {
    Strings ids;
    for (const mailkit::DueIndex::Entry& entry : index.Due(now)) ids.push_back(entry.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(entries(), (Strings{"16/1000-" + id, "50/3000-" + kept}));
  EXPECT_EQ(due(999), Strings{});
  EXPECT_EQ(due(1000), Strings{id});
  EXPECT_EQ(due(3000), (Strings{id, kept}));
  const auto change = [this, &id](const std::function<void(QueuedMessage*)>& edit, bool lasting) {
    LockedMessage locked;
    std::string error;
    ASSERT_EQ(locked.Lock(store_, id, &error), LockedMessage::kLocked);
    QueuedMessage state = locked.message();
    edit(&state);
    ASSERT_TRUE(lasting ? locked.Update(state, &error) : locked.Postpone(state, &error)) << error;
  };
  change([](QueuedMessage* m) { m->nextTry = 1090; }, false);
  EXPECT_EQ(entries(), (Strings{"18/1090-" + id, "50/3000-" + kept}));
  EXPECT_EQ(due(1089), Strings{});  // the minute was read, the entry not yet due
  change([](QueuedMessage* m) { m->held = true; }, true);
  EXPECT_EQ(entries(), Strings{"50/3000-" + kept});
  EXPECT_EQ(due(3000), Strings{kept});
  change([](QueuedMessage* m) { m->held = false; }, true);
  EXPECT_EQ(entries(), (Strings{"18/1090-" + id, "50/3000-" + kept}));
  // A clock set back: a next try further ahead than any back-off is due.
  EXPECT_EQ(due(0), Strings{});
  EXPECT_EQ(due(3000 - mailkit::kMaxBackOffSeconds - 1), Strings{kept});
  LockedMessage locked;
  std::string error;
  ASSERT_EQ(locked.Lock(store_, id, &error), LockedMessage::kLocked);
  ASSERT_TRUE(locked.Remove(&error)) << error;
  ASSERT_EQ(locked.Lock(store_, kept, &error), LockedMessage::kLocked);
  ASSERT_TRUE(locked.MoveToFailed(store_, "refused", &error)) << error;
  EXPECT_EQ(due(3000), Strings{});
  EXPECT_EQ(entries(), Strings{});  // and the minutes found empty went with them
}

TEST_F(QueueStoreTest, LeftoversOfKilledRunsAreRemovedUnlessALiveRunHoldsThem) {
  ASSERT_EQ(mkdir((dir_ + "/.new-1.2.3.4").c_str(), 0700), 0);
  std::ofstream(dir_ + "/.new-1.2.3.4/message") << "half a mess";
  ASSERT_EQ(mkdir((dir_ + "/.gone-5.6.7.8").c_str(), 0700), 0);
  std::ofstream(dir_ + "/.gone-5.6.7.8/control") << "alertmail-queue 1\n";
  ASSERT_EQ(mkdir((dir_ + "/.new-9.9.9.9").c_str(), 0700), 0);
  const std::string held = dir_ + "/.new-9.9.9.9";
  const pid_t holder = queuetest::HoldInChild([&held] {
    const int fd = open(held.c_str(), O_RDONLY | O_DIRECTORY);
    return fd >= 0 && flock(fd, LOCK_EX) == 0;
  });
  ASSERT_GT(holder, 0);
  const std::string id = Add("<1@test>", TestMail("<1@test>"));
  std::vector<std::string> problems;
  EXPECT_EQ(store_.RemoveLeftovers(&problems), 2);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(Names(dir_), queuetest::QueueFolder({".new-9.9.9.9", id, "failed"}));
  queuetest::KillChild(holder);  // its lock dies with it
  EXPECT_EQ(store_.RemoveLeftovers(&problems), 1);
  EXPECT_EQ(Names(dir_), queuetest::QueueFolder({id, "failed"}));
}

// Earlier versions had the sink write the mail into DIR/.sink-<random>
// before queueing it: such a folder, whatever it holds, is a leftover the
// next full flush removes, unless a live run holds it.
TEST_F(QueueStoreTest, AScratchFolderOfAnEarlierVersionGoesWithWhatItHoldsOnceNoRunHoldsIt) {
  const std::string path = dir_ + "/.sink-Ab3dEf";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  std::ofstream(path + "/.alert.part") << "half a mail";
  std::ofstream(path + "/alert-1.eml") << "a mail";
  const pid_t holder = queuetest::HoldInChild([&path] {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    return fd >= 0 && flock(fd, LOCK_EX) == 0;
  });
  ASSERT_GT(holder, 0);
  std::vector<std::string> problems;
  EXPECT_EQ(store_.RemoveLeftovers(&problems), 0);  // held: in use
  EXPECT_EQ(Names(path), (Strings{".alert.part", "alert-1.eml"}));
  EXPECT_TRUE(store_.List().messages.empty() && store_.List().problems.empty());  // no queued message
  queuetest::KillChild(holder);
  EXPECT_EQ(store_.RemoveLeftovers(&problems), 1);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(Names(dir_), queuetest::QueueFolder({"failed"}));
}

TEST_F(QueueStoreTest, TheLocksHoldAcrossProcessesAndDieWithTheirHolder) {
  const std::string id = Add("<1@test>", TestMail("<1@test>"));
  const auto lockIn = [this, &id] {
    return queuetest::RunChild([this, &id] {
      LockedMessage m;
      std::string error;
      return static_cast<int>(m.Lock(store_, id, &error));
    });
  };
  const auto flushLockIn = [this] {
    return queuetest::RunChild([this] {
      mailkit::FlusherLock lock;
      std::string error;
      return static_cast<int>(lock.TryAcquire(store_, &error));
    });
  };
  {
    LockedMessage m;
    std::string error;
    ASSERT_EQ(m.Lock(store_, id, &error), LockedMessage::kLocked);
    EXPECT_EQ(lockIn(), LockedMessage::kBusy);
  }
  EXPECT_EQ(lockIn(), LockedMessage::kLocked);
  {
    mailkit::FlusherLock lock;
    std::string error;
    ASSERT_EQ(lock.TryAcquire(store_, &error), mailkit::FlusherLock::kAcquired) << error;
    EXPECT_EQ(flushLockIn(), mailkit::FlusherLock::kBusy);
  }
  EXPECT_EQ(flushLockIn(), mailkit::FlusherLock::kAcquired);
  EXPECT_EQ(queuetest::ModeOf(dir_ + "/.flush.lock"), 0600u);

  // A holder killed with SIGKILL leaves no stale lock behind.
  const pid_t holder = queuetest::HoldInChild([this, &id] {
    static LockedMessage m;
    static mailkit::FlusherLock lock;
    std::string error;
    return m.Lock(store_, id, &error) == LockedMessage::kLocked &&
           lock.TryAcquire(store_, &error) == mailkit::FlusherLock::kAcquired;
  });
  ASSERT_GT(holder, 0);
  EXPECT_EQ(lockIn(), LockedMessage::kBusy);
  EXPECT_EQ(flushLockIn(), mailkit::FlusherLock::kBusy);
  queuetest::KillChild(holder);
  EXPECT_EQ(lockIn(), LockedMessage::kLocked);
  EXPECT_EQ(flushLockIn(), mailkit::FlusherLock::kAcquired);
}

TEST(QueueStoreDisk, AFullDiskIsAClearErrorAndNeverAQueuedMessage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  testkit::TempDir temp;
  const std::string mountPoint = temp.path() + "/small";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  // A mount namespace of its own: the tmpfs goes with the child.
  const std::string report = queuetest::ReportFromChild([&mountPoint] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return std::string("skip: cannot mount a tmpfs: ") + strerror(errno);
    }
    const std::string dir = mountPoint + "/queue";
    QueueStore store;
    std::string id, error;
    if (!store.Open(dir, &error)) return "open: " + error;
    std::string out;
    const bool big = store.Add(TestEnvelope(), TestRoute(), "<1@test>", "s",
                               TestMail("<1@test>", std::string(256 * 1024, 'x')), 1, &id, &error);
    out += "big: " + (big ? std::string("queued") : error) + "\n";
    out += "names:";
    for (const std::string& name : Names(dir)) out += " " + name;
    out += "\nlisted: " + std::to_string(store.List().messages.size()) + "\n";
    const bool small = store.Add(TestEnvelope(), TestRoute(), "<2@test>", "s", TestMail("<2@test>"), 1, &id, &error);
    return out + "small: " + (small ? std::string("queued") : error) + "\n";
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  const std::string dir = mountPoint + "/queue";
  EXPECT_EQ(report,
            "big: cannot queue the message in " + dir + ": writing the message: No space left on device\n"
            "names: .alertmail-queue .due failed\n"
            "listed: 0\n"
            "small: queued\n");
}

}  // namespace
