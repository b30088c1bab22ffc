// Folders for alert files: made private, and refused where others could
// reach or plant files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fixtures/temp_dir.h"
#include "mailkit/io/private_folder.h"

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Opens the folder and closes the descriptor again; the error text, empty
// when the folder was accepted.
std::string Refusal(const std::string& path) {
  std::string error;
  const int fd = mailkit::OpenPrivateFolder(path, &error);
  if (fd >= 0) close(fd);
  return fd >= 0 ? std::string() : error;
}

TEST(PrivateFolder, MissingFoldersAreMadeForTheUserAlone) {
  testkit::TempDir temp;
  const mode_t previous = umask(022);
  const std::string path = temp.path() + "/a/b/mail";
  EXPECT_EQ(Refusal(path), "");
  umask(previous);
  EXPECT_EQ(ModeOf(path), 0700u);
  EXPECT_EQ(ModeOf(temp.path() + "/a"), 0700u);
}

TEST(PrivateFolder, FoldersOthersCouldWriteOrThatAreNoFoldersAreRefused) {
  testkit::TempDir temp;
  struct Case {
    const char* name;
    mode_t mode;
    const char* refusal;  // the end of the error text; empty: accepted
  } cases[] = {
      {"own-0755", 0755, ""},
      {"own-0700", 0700, ""},
      {"sticky-1777", 01777, ""},
      {"open-0777", 0777, ": others may write into the folder (chmod go-w it, or choose another)"},
      {"group-0770", 0770, ": others may write into the folder (chmod go-w it, or choose another)"},
  };
  for (const Case& c : cases) {
    const std::string path = temp.path() + "/" + c.name;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(Refusal(path), *c.refusal ? path + c.refusal : "") << c.name;
  }
  const std::string file = temp.Write("plain-file", "x");
  EXPECT_EQ(Refusal(file), file + ": not a folder");
  EXPECT_EQ(Refusal(""), "the folder name is empty");
}

TEST(PrivateFolder, AFolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  testkit::TempDir temp;
  const std::string path = temp.path() + "/theirs";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Refusal(path), path + ": owned by another user (uid 65534)");
}

TEST(PrivateFolder, AFolderTheUserCannotWriteIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  testkit::TempDir temp;
  const std::string path = temp.path() + "/read-only";
  ASSERT_EQ(mkdir(path.c_str(), 0500), 0);
  EXPECT_EQ(Refusal(path).rfind(path + ": cannot write into the folder", 0), 0u);
  chmod(path.c_str(), 0700);
}

TEST(PrivateFolder, FilesAreMadeNewForTheUserAloneAndNeverThroughANameThatIsTaken) {
  testkit::TempDir temp;
  std::string error;
  const int folder = mailkit::OpenPrivateFolder(temp.path() + "/mail", &error);
  ASSERT_GE(folder, 0) << error;
  const mode_t previous = umask(022);
  const int fd = mailkit::CreatePrivateFile(folder, "one");
  umask(previous);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "x", 1), 1);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  EXPECT_EQ(ModeOf(temp.path() + "/mail/one"), 0600u);
  // A file that is there, and a link planted at the name, stay untouched.
  const std::string target = temp.Write("target", "kept");
  ASSERT_EQ(symlink(target.c_str(), (temp.path() + "/mail/link").c_str()), 0);
  for (const char* taken : {"one", "link"}) {
    errno = 0;
    EXPECT_EQ(mailkit::CreatePrivateFile(folder, taken), -1) << taken;
    EXPECT_EQ(errno, EEXIST) << taken;
  }
  struct stat info;
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 4);
  close(folder);
}

}  // namespace
