// The alert's time as --time and the trap input take it: seconds since
// 1970, or an ISO-8601 date with a time and a zone or none (local time).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fixtures/environment.h"
#include "inputs/options.h"

namespace alertmail_send {
namespace {

// The value has to fit 32 signed bits, so the last second accepted is 2147483647, or
// 2038-01-19T03:14:07Z, and the row one second later is refused. Two rows expect -1, a real time
// that is also what mktime returns on failure: the parser cannot take that value alone as an
// error.
TEST(ParseAlertTime, SecondsOrAnIsoDateWithinWhatTheAlertHolds) {
  // Rows without a zone depend on the local one, so it is fixed here. Berlin is one hour ahead of
  // UTC in winter: local midnight on 2025-01-01 is 1735689600 - 3600 = 1735686000. In summer it is
  // two hours ahead, so 02:00 on July 1 is midnight UTC.
  const testkit::ScopedTimeZone zone("Europe/Berlin");
  const struct {
    const char* text;
    bool ok;
    int32_t seconds;
  } cases[] = {
      {"1735689600", true, 1735689600},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"2025-01-01", true, 1735686000},            // local midnight, winter
      {"2025-07-01 02:00:00", true, 1751328000},   // local, summer
      {"2025-01-01T00:00Z", true, 1735689600},
      {"2025-01-01t00:00:00z", true, 1735689600},
      {"2025-01-01T05:30:00+05:30", true, 1735689600},
      {"2024-12-31T20:30-0330", true, 1735689600},
      {"2024-02-29T12:00Z", true, 1709208000},
      {"1969-12-31T23:59:59Z", true, -1},
      {"1970-01-01T00:59:59", true, -1},           // -1 from local time too
      {"2023-02-29", false, 0},
      {"2025-13-01", false, 0},
      {"2025-00-10", false, 0},
      {"2025-1-01", false, 0},
      {"2025-01-01T", false, 0},
      {"2025-01-01T10", false, 0},
      {"2025-01-01T10:00:", false, 0},
      {"2025-01-01T24:00Z", false, 0},
      {"2025-01-01T10:60Z", false, 0},
      {"2025-01-01T10:00:60Z", false, 0},
      {"2025-01-01T10:00+24:00", false, 0},
      {"2025-01-01T10:00+05:60", false, 0},
      {"2025-01-01T10:00+5", false, 0},
      {"2025-01-01T10:00Zx", false, 0},
      {"2025-01-01T10:00+05:30x", false, 0},
      {"2025-01-01T10:00 UTC", false, 0},
      {"2038-01-19T03:14:08Z", false, 0},
      {"1901-12-13T20:45:52Z", true, INT32_MIN},
      {"", false, 0},
      {"-", false, 0},
  };
  for (const auto& c : cases) {
    // No row expects 7, so a parse that reports success without storing a value is noticed.
    int32_t seconds = 7;
    std::string error;
    EXPECT_EQ(ParseAlertTime(c.text, &seconds, &error), c.ok) << c.text << ": " << error;
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    } else {
      // The text is quoted even when it is empty, where the message must hold a bare pair of
      // quotes.
      EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace alertmail_send
