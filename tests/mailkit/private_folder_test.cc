// Folders for alert files: made private, and refused where others could
// reach or plant files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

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

// ---- a path walked without following links ------------------------------------

// OpenFolderPath's result and error text, the descriptor closed again.
std::pair<mailkit::FolderPath, std::string> Walk(const std::string& path, bool create) {
  std::string error;
  int fd = -1;
  const mailkit::FolderPath result = mailkit::OpenFolderPath(path, create, &fd, &error);
  if (fd >= 0) close(fd);
  return {result, result == mailkit::FolderPath::kOpened ? std::string() : error};
}

// Whoever may change a folder on the way could point the path elsewhere:
// a link in any component, a folder others may write into (unless it is
// sticky, as /tmp, and the folder in it this user's), "..".
TEST(FolderPath, APathIsWalkedWithoutALinkAndOnlyThroughFoldersNobodyElseMayChange) {
  testkit::TempDir temp;
  const std::string base = temp.path();
  for (const char* folder : {"real", "real/q", "open", "open/q", "sticky", "sticky/q"}) {
    ASSERT_EQ(mkdir((base + "/" + folder).c_str(), 0700), 0) << folder;
  }
  ASSERT_EQ(chmod((base + "/open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((base + "/sticky").c_str(), 01777), 0);
  ASSERT_EQ(symlink("real", (base + "/link").c_str()), 0);
  ASSERT_EQ(symlink("q", (base + "/real/qlink").c_str()), 0);
  temp.Write("file", "x");
  using mailkit::FolderPath;
  struct Case {
    std::string path;
    FolderPath result;
    std::string refusal;  // after "PATH: "
  } cases[] = {
      {base + "/real/q", FolderPath::kOpened, ""},
      {base + "//real/./q/", FolderPath::kOpened, ""},
      {base + "/sticky/q", FolderPath::kOpened, ""},
      {base + "/link/q", FolderPath::kRefused,
       base + "/link is a symbolic link, which is not followed (give the real path)"},
      {base + "/real/qlink", FolderPath::kRefused,
       base + "/real/qlink is a symbolic link, which is not followed (give the real path)"},
      {base + "/open/q", FolderPath::kRefused,
       "others may write into " + base + "/open (chmod go-w it, or choose another place)"},
      {base + "/real/../real/q", FolderPath::kRefused, "\"..\" is not taken in the path; give the folder without it"},
      {base + "/file/q", FolderPath::kRefused, base + "/file is not a folder"},
      {base + "/real/missing/q", FolderPath::kMissing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto [result, error] = Walk(c.path, false);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(error, c.result == FolderPath::kRefused ? c.path + ": " + c.refusal
                                                      : c.result == FolderPath::kMissing ? error : "");
  }
  // Looking makes nothing; with `create` the missing folders are made 0700.
  EXPECT_EQ(ModeOf(base + "/real/missing"), 0u);
  const mode_t previous = umask(0);
  EXPECT_EQ(Walk(base + "/real/missing/q", true).first, FolderPath::kOpened);
  umask(previous);
  EXPECT_EQ(ModeOf(base + "/real/missing"), 0700u);
  EXPECT_EQ(ModeOf(base + "/real/missing/q"), 0700u);
  // A relative path starts where the working folder really is.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir((base + "/link").c_str()), 0);
  EXPECT_EQ(Walk("q", false).first, FolderPath::kOpened);
  EXPECT_EQ(Walk("qlink", false).first, FolderPath::kRefused);
  ASSERT_EQ(chdir(here), 0);
}

TEST(FolderPath, AFolderOnThePathThatAnotherUserOwnsIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  testkit::TempDir temp;
  const std::string base = temp.path();
  for (const char* folder : {"theirs", "theirs/q", "sticky", "sticky/theirs", "sticky/theirs/q"}) {
    ASSERT_EQ(mkdir((base + "/" + folder).c_str(), 0700), 0) << folder;
  }
  ASSERT_EQ(chmod((base + "/sticky").c_str(), 01777), 0);
  ASSERT_EQ(chown((base + "/theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((base + "/sticky/theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((base + "/sticky/theirs").c_str(), 0755), 0);
  EXPECT_EQ(Walk(base + "/theirs/q", false).second,
            base + "/theirs/q: " + base + "/theirs is owned by another user (uid 65534), who could replace what lies in it");
  // In a sticky folder only the owner of an entry may replace it: here
  // that is someone else.
  EXPECT_EQ(Walk(base + "/sticky/theirs/q", false).second,
            base + "/sticky/theirs/q: " + base + "/sticky/theirs lies in a folder others may write into and is not "
                   "this user's");
}

}  // namespace
