// Where a path's file name begins, as POSIX writes paths.
#include <string>

#include <gtest/gtest.h>

#include "platform/path.h"

namespace alertmail {
namespace {

TEST(FileNameOffset, OnlySlashSeparatesFolders) {
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {"/var/tmp/report.txt", "report.txt"},
      {"report.txt", "report.txt"},
      {"dir/", ""},
      {"/", ""},
      {"", ""},
      // Ordinary characters of a name here.
      {"C:\\logs\\a.txt", "C:\\logs\\a.txt"},
      {"dir/C:x\\y.bin", "C:x\\y.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.path.substr(FileNameOffset(c.path.data(), c.path.size())), c.name) << c.path;
  }
}

}  // namespace
}  // namespace alertmail
