// Local time as the platform converts it: the wall-clock fields and the
// offset in force at the moment, under the zone's rules for that year.
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "common/text.h"
#include "fixtures/environment.h"
#include "platform/env.h"

namespace alertmail {
namespace {

TEST(LocalTime, FollowsTheZoneRulesOfTheMoment) {
  const struct {
    const char* tz;
    std::time_t moment;
    int year, month, day, hour, minute, second, weekday, yearDay, isdst;
    const char* offset;
  } cases[] = {
      // The second before and the second of both changes in 2024.
      {"Europe/Berlin", 1711846799, 2024, 3, 31, 1, 59, 59, 0, 90, 0, "+01:00"},
      {"Europe/Berlin", 1711846800, 2024, 3, 31, 3, 0, 0, 0, 90, 1, "+02:00"},
      {"Europe/Berlin", 1729990799, 2024, 10, 27, 2, 59, 59, 0, 300, 1, "+02:00"},
      {"Europe/Berlin", 1729990800, 2024, 10, 27, 2, 0, 0, 0, 300, 0, "+01:00"},
      // Daylight saving time began later in 2006 than it does now.
      {"America/New_York", 1142856000, 2006, 3, 20, 7, 0, 0, 1, 78, 0, "-05:00"},
      {"America/New_York", 1710936000, 2024, 3, 20, 8, 0, 0, 3, 79, 1, "-04:00"},
      // Before 1970: the alert's time is a signed count.
      {"America/New_York", -14182940, 1969, 7, 20, 16, 17, 40, 0, 200, 1, "-04:00"},
      // Half and quarter hours, and a southern summer.
      {"Australia/Adelaide", 1705320000, 2024, 1, 15, 22, 30, 0, 1, 14, 1, "+10:30"},
      {"Asia/Kathmandu", 1705320000, 2024, 1, 15, 17, 45, 0, 1, 14, 0, "+05:45"},
  };
  for (const auto& c : cases) {
    testkit::ScopedTimeZone zone(c.tz);
    std::tm local{};
    int minutes = 0;
    ASSERT_TRUE(CurrentEnv()->LocalTime(c.moment, &local, &minutes)) << c.tz << " " << c.moment;
    const std::string at = std::string(c.tz) + " " + std::to_string(c.moment);
    EXPECT_EQ(local.tm_year + 1900, c.year) << at;
    EXPECT_EQ(local.tm_mon + 1, c.month) << at;
    EXPECT_EQ(local.tm_mday, c.day) << at;
    EXPECT_EQ(local.tm_hour, c.hour) << at;
    EXPECT_EQ(local.tm_min, c.minute) << at;
    EXPECT_EQ(local.tm_sec, c.second) << at;
    EXPECT_EQ(local.tm_wday, c.weekday) << at;
    EXPECT_EQ(local.tm_yday, c.yearDay) << at;
    EXPECT_EQ(local.tm_isdst, c.isdst) << at;
    EXPECT_EQ(ZoneOffsetText(minutes), c.offset) << at;
  }
}

}  // namespace
}  // namespace alertmail
