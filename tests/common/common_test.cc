#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/text.h"
#include "fixtures/environment.h"

namespace alertmail {
namespace {

TEST(ErrorRecorder, StoresTheDecimalCodeAndReturnsIt) {
  EXPECT_EQ(RecordError("TCP_GetLine - recv", 10060), 10060);
  EXPECT_EQ(GetLastErrorText(), "10060");
  EXPECT_EQ(RecordError("CSmtp::_check_timeout", -2147483647 - 1), INT_MIN);
  EXPECT_EQ(GetLastErrorText(), "-2147483648");
  RecordError("_send_parsed_address - malloc", 0);
  EXPECT_EQ(GetLastErrorText(), "0");
}

TEST(ErrorRecorder, ConcurrentRecordsNeverTearTheText) {
  // Each writer records its own code over and over; a reader must only ever
  // see one of the codes whole. One record first, so that a read before the
  // writers have started does not see the empty text of a fresh process.
  RecordError("writer", 1);
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 20000; ++i) RecordError("writer", w == 0 ? 1 : 1000000000 + w);
    });
  }
  int torn = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = GetLastErrorText();
    bool whole = text == "1" || (text.size() == 10 && text.compare(0, 9, "100000000") == 0);
    if (!whole) ++torn;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(torn, 0);
}

TEST(ZoneOffsetText, WritesSignHoursAndMinutes) {
  const struct {
    int minutes;
    const char* text;
  } cases[] = {
      {0, "+00:00"},    {60, "+01:00"},   {120, "+02:00"},   {330, "+05:30"},
      {345, "+05:45"},  {-30, "-00:30"},  {-210, "-03:30"},  {-600, "-10:00"},
      {840, "+14:00"},  {-1, "-00:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(ZoneOffsetText(c.minutes), c.text) << c.minutes;
}

// The offset in force at a given moment, as the platform reports it.
std::string OffsetAt(const char* tz, std::time_t moment) {
  testkit::ScopedTimeZone zone(tz);
  std::tm local{};
  int minutes = 0;
  if (!CurrentEnv()->LocalTime(moment, &local, &minutes)) return "unconvertible";
  return ZoneOffsetText(minutes);
}

TEST(ZoneOffsetText, UsesTheOffsetInForceAtTheMoment) {
  const std::time_t january = 1705320000;  // 2024-01-15 12:00 UTC
  const std::time_t july = 1721044800;     // 2024-07-15 12:00 UTC
  const struct {
    const char* tz;
    std::time_t moment;
    const char* text;
  } cases[] = {
      {"UTC", january, "+00:00"},
      {"Europe/Berlin", january, "+01:00"},
      {"Europe/Berlin", july, "+02:00"},
      {"Asia/Kolkata", january, "+05:30"},
      {"America/St_Johns", january, "-03:30"},
      {"America/St_Johns", july, "-02:30"},
      {"America/New_York", january, "-05:00"},
      {"<-0030>0:30", july, "-00:30"},  // half an hour behind UTC keeps its sign
  };
  for (const auto& c : cases) EXPECT_EQ(OffsetAt(c.tz, c.moment), c.text) << c.tz;
}

TEST(ParseDecimal, MatchesAtoiWhereverTheValueFitsAndNeverOverflows) {
  const char* fitting[] = {"0", "220", "  250 ok", "-12", "+7", "354-more", "", "abc",
                           "2147483647", "-2147483648", "\t\n 42", "007"};
  for (const char* text : fitting) EXPECT_EQ(ParseDecimal(text), std::atoi(text)) << text;
  EXPECT_EQ(ParseDecimal("99999999999999999999999"), INT_MAX);
  EXPECT_EQ(ParseDecimal("2147483648"), INT_MAX);
  EXPECT_EQ(ParseDecimal("-2147483649"), INT_MIN);
  EXPECT_EQ(ParseDecimal(nullptr), 0);
}

TEST(MultibyteText, SingleByteSearchesStepOverWholeCharacters) {
  testkit::ScopedCtypeLocale gbk("zh_CN.GBK");
  ASSERT_TRUE(gbk.ok()) << "the zh_CN.GBK test locale is built with the tests (LOCPATH)";
  // 0x81 0x40 is one GBK character whose trail byte is '@'; 0xB0 0xA1 is
  // another; "a,b" around them.
  const std::string text = "\x81@x\xB0\xA1,b";
  const char* begin = text.data();
  const char* end = begin + text.size();
  EXPECT_EQ(FindSingleByte(begin, end, '@'), end);
  EXPECT_EQ(FindSingleByte(begin, end, ','), begin + 5);
  EXPECT_EQ(FindAnySingleByte(begin, end, ";,"), begin + 5);
  EXPECT_EQ(CharLen(begin, end), 2u);
  EXPECT_EQ(CharLen(begin + 2, end), 1u);
  // A lead byte at the very end is one byte, never a read past the end.
  const std::string cut = "ab\x81";
  EXPECT_EQ(CharLen(cut.data() + 2, cut.data() + 3), 1u);

  // Lower-casing leaves the trail byte 'A' of 0x81 0x41 alone.
  std::string mixed = "\x81" "AB\x81" "Ac";
  CurrentEnv()->LowerCaseInPlace(&mixed[0], mixed.size());
  EXPECT_EQ(mixed, "\x81" "Ab\x81" "Ac");
}

TEST(MultibyteText, TheCLocaleStepsByBytes) {
  testkit::ScopedCtypeLocale c("C");
  const std::string text = "\x81@";
  EXPECT_EQ(FindSingleByte(text.data(), text.data() + 2, '@'), text.data() + 1);
  std::string upper = "ABC\xC4";
  CurrentEnv()->LowerCaseInPlace(&upper[0], upper.size());
  EXPECT_EQ(upper, "abc\xC4");
}

}  // namespace
}  // namespace alertmail
