// Where a path's file name begins, as Windows writes paths.
#include <string>

#include <gtest/gtest.h>

#include "fixtures/environment.h"
#include "platform/path.h"

namespace alertmail {
namespace {

std::string NameOf(const std::string& path) {
  return path.substr(FileNameOffset(path.data(), path.size()));
}

TEST(FileNameOffset, BackslashSlashAndTheDriveSeparate) {
  testkit::ScopedCtypeLocale single("C");
  ASSERT_TRUE(single.ok());
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {"C:\\Program Files\\Agent\\report.txt", "report.txt"},
      {"C:report.txt", "report.txt"},
      {"d:/logs/state dump.bin", "state dump.bin"},
      {"logs\\sub/x.log", "x.log"},
      {"\\\\server\\share\\f.log", "f.log"},
      {"report.txt", "report.txt"},
      {"C:\\", ""},
      {"", ""},
      {"1:x", "1:x"},  // no drive letter
  };
  for (const auto& c : cases) EXPECT_EQ(NameOf(c.path), c.name) << c.path;
}

TEST(FileNameOffset, ATrailByteThatLooksLikeABackslashSeparatesNothing) {
  // 0x81 0x5C is one GBK character; in a single-byte code page the 0x5C is
  // a backslash.
  const std::string path = "C:\\logs\\\x81\\.txt";
  {
    testkit::ScopedCtypeLocale gbk("zh_CN.GBK");
    ASSERT_TRUE(gbk.ok());
    EXPECT_EQ(NameOf(path), "\x81\\.txt");
  }
  testkit::ScopedCtypeLocale single("C");
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(NameOf(path), ".txt");
}

}  // namespace
}  // namespace alertmail
