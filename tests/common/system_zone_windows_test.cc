// The system's own zone on Windows, without any test seam: the zone the
// system reports and its rules for the alert's year. Wine takes the zone from
// TZ when the process starts; tests/windows/CMakeLists.txt runs these once per
// zone with TZ set (and ALERTMAIL_SYSTEM_ZONE_REQUIRED, so that they cannot
// skip there).
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/env.h"

namespace alertmail {
namespace {

struct Expected {
  const char* tz;
  const char* january;  // 2024-01-15 12:00 UTC
  int januaryHour, januaryMinute;
  const char* july;  // 2024-07-15 12:00 UTC
  int julyHour, julyMinute;
};

// UTC is the case the daylight bias must not touch: the system's zone has a
// daylight bias of -60 minutes but no daylight saving time.
constexpr Expected kZones[] = {
    {"UTC", "+00:00", 12, 0, "+00:00", 12, 0},
    {"Europe/Berlin", "+01:00", 13, 0, "+02:00", 14, 0},
    {"America/St_Johns", "-03:30", 8, 30, "-02:30", 9, 30},
    {"Asia/Kolkata", "+05:30", 17, 30, "+05:30", 17, 30},
};

TEST(SystemZone, GivesTheOffsetInForceAtTheMoment) {
  const char* tz = std::getenv("TZ");
  const Expected* expected = nullptr;
  for (const Expected& zone : kZones) {
    if (tz != nullptr && std::strcmp(tz, zone.tz) == 0) expected = &zone;
  }
  if (expected == nullptr) {
    if (std::getenv("ALERTMAIL_SYSTEM_ZONE_REQUIRED") != nullptr) {
      FAIL() << "TZ=" << (tz != nullptr ? tz : "(unset)") << " is none of the zones checked here";
    }
    GTEST_SKIP() << "run with TZ set to one of the zones checked here";
  }
  const struct {
    std::time_t moment;
    const char* offset;
    int hour, minute, isdst;
  } moments[] = {
      {1705320000, expected->january, expected->januaryHour, expected->januaryMinute, 0},
      {1721044800, expected->july, expected->julyHour, expected->julyMinute,
       std::strcmp(expected->january, expected->july) != 0 ? 1 : 0},
  };
  for (const auto& m : moments) {
    std::tm local{};
    int minutes = 0;
    ASSERT_TRUE(CurrentEnv()->LocalTime(m.moment, &local, &minutes));
    EXPECT_EQ(ZoneOffsetText(minutes), m.offset) << tz;
    EXPECT_EQ(local.tm_hour, m.hour) << tz;
    EXPECT_EQ(local.tm_min, m.minute) << tz;
    EXPECT_EQ(local.tm_isdst, m.isdst) << tz;
  }
}

}  // namespace
}  // namespace alertmail
