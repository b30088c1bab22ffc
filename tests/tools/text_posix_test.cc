// The one escaping for the terminal: control characters of every kind and
// broken byte sequences never pass; printable text passes unchanged.
#include "mailkit/base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
// glibc's newlocale never frees its copy of LOCPATH, which these tests set to
// find the locales of the build tree (a plain C program shows the same).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:__argz_add_sep\n";
}
#endif

namespace mailkit {
namespace {

// The terminal as the user's locale says, before and after each test.
class PrintableTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetTerminalLocale("C.UTF-8")); }
  void TearDown() override { SetTerminalLocale(""); }
};

TEST_F(PrintableTest, ControlsAndBrokenSequencesAreEscapedOnAUtf8Terminal) {
  const struct {
    std::string given;
    std::string shown;
  } cases[] = {
      {"plain text, tab\there", "plain text, tab\there"},
      {"Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xe6\x97\xa5\xf0\x9f\x93\xa7",
       "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xe6\x97\xa5\xf0\x9f\x93\xa7"},
      {"title \x1b]0;PWNED\x07 end", "title \\x1b]0;PWNED\\x07 end"},
      {std::string("nul \0 byte", 10), "nul \\x00 byte"},
      {"line\r\nfeed", "line\\x0d\\x0afeed"},
      {"del \x7f", "del \\x7f"},
      // C1 controls: a raw byte (CSI to an 8-bit terminal), and encoded in UTF-8.
      {"csi \x9b" "31m", "csi \\x9b31m"},
      {"nel \xc2\x85 csi \xc2\x9b" "2J", "nel \\xc2\\x85 csi \\xc2\\x9b2J"},
      {"\xc2\xa0 no-break space stays", "\xc2\xa0 no-break space stays"},
      // Bytes that are no UTF-8 character, each on its own.
      {"latin-1 gr\xf6\xdf" "e", "latin-1 gr\\xf6\\xdfe"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"over-long \xc0\xaf and \xe0\x80\xaf", "over-long \\xc0\\xaf and \\xe0\\x80\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xf4\\x90\\x80\\x80"},
      {"stray \x80 continuation", "stray \\x80 continuation"},
      // Characters that reorder or break what is shown: a server's reply
      // "250 ok \u202e...gnp.exe" must not pass for another text.
      {"250 ok \xe2\x80\xae" "exe.gnp", "250 ok \\xe2\\x80\\xaeexe.gnp"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\xe2\\x80\\xa8" "b\\xe2\\x80\\xa9" "c"},
      {"\xef\xbb\xbf" "bom \xe2\x81\xa6" "isolate \xd8\x9c" "mark",
       "\\xef\\xbb\\xbf" "bom \\xe2\\x81\\xa6" "isolate \\xd8\\x9c" "mark"},
      {"\xe2\x80\x8e" "lrm \xe2\x80\x8f" "rlm", "\\xe2\\x80\\x8e" "lrm \\xe2\\x80\\x8f" "rlm"},
      // Their neighbours are text.
      {"\xe2\x80\x94 dash \xe2\x80\xaf nnbsp \xe2\x81\xa0 joiner",
       "\xe2\x80\x94 dash \xe2\x80\xaf nnbsp \xe2\x81\xa0 joiner"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Printable(c.given), c.shown) << c.given;
    EXPECT_EQ(Printable(Printable(c.given)), Printable(c.given)) << "escaping twice changes nothing";
  }
  EXPECT_EQ(Printable("one\r\ntwo\nthree\r", true), "one\ntwo\nthree\\x0d");
}

TEST_F(PrintableTest, OnADoubleByteTerminalItsCharactersPassAndC1IsEscaped) {
  setenv("LOCPATH", ALERTMAIL_TEST_LOCPATH, 0);  // the test locales of the build tree
  if (!SetTerminalLocale("zh_CN.GBK")) GTEST_SKIP() << "no zh_CN.GBK locale in LOCPATH";
  EXPECT_EQ(TerminalCodeSet(), "GBK");
  // "日本" in GBK: lead bytes 0x81-0xFE, trail bytes partly below 0x80.
  EXPECT_EQ(Printable("\xc8\xd5\xb1\xbe \x81\x40 ok"), "\xc8\xd5\xb1\xbe \x81\x40 ok");
  EXPECT_EQ(Printable("esc \x1b[2J and a lone lead \xc8"), "esc \\x1b[2J and a lone lead \\xc8");
  EXPECT_EQ(Printable("\xff is no GBK character"), "\\xff is no GBK character");
}

TEST(Utf8SequenceTest, ShortestFormsOfScalarValuesOnly) {
  const struct {
    std::string bytes;
    size_t length;
    uint32_t codePoint;
  } cases[] = {
      {"A", 1, 0x41},           {"\xc2\x80", 2, 0x80},        {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800}, {"\xef\xbf\xbd", 3, 0xfffd},  {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xc1\xbf", 0, 0},       {"\xe0\x9f\xbf", 0, 0},       {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0}, {"\xf5\x80\x80\x80", 0, 0},   {"\xc3", 0, 0},
      {"\xc3(", 0, 0},          {"\xbf", 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t codePoint = 0;
    EXPECT_EQ(Utf8Sequence(c.bytes, 0, &codePoint), c.length) << c.bytes;
    if (c.length != 0) {
      EXPECT_EQ(codePoint, c.codePoint) << c.bytes;
    }
  }
}

TEST(ParseUnsignedTest, DigitsUpToTheLimitAndNothingElse) {
  const struct {
    const char* text;
    uint64_t max;
    bool parses;
    uint64_t value;
  } cases[] = {
      {"0", 1, true, 0},         {"1", 1, true, 1},          {"2", 1, false, 0},   {"9", 5, false, 0},
      {"65535", 65535, true, 65535}, {"65536", 65535, false, 0}, {"65539", 65535, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX}, {"18446744073709551616", UINT64_MAX, false, 0},
      {"", 10, false, 0},        {"+1", 10, false, 0},       {"1 ", 10, false, 0}, {"-0", 10, false, 0},
  };
  for (const auto& c : cases) {
    uint64_t value = 12345;
    EXPECT_EQ(ParseUnsigned(c.text, c.max, &value), c.parses) << c.text << " up to " << c.max;
    if (c.parses) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace mailkit
