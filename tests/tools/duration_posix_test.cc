// The span of time --queue-lifetime takes: seconds, or numbers with units.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "inputs/options.h"

namespace alertmail_send {
namespace {

// The parts are added up: "1h30m15s" is 3600 + 1800 + 15 = 5415. The limits count as valid, so
// 3650d is accepted and 3651d is not. The row of twenty nines does not fit 64 bits and must be
// refused, not wrapped into some number within the range.
TEST(ParseDuration, SecondsOrNumbersWithUnitsWithinOneSecondAndTenYears) {
  const struct {
    const char* text;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {"5d", true, 5 * 86400},
      {"1d12h", true, 36 * 3600},
      {"90m", true, 5400},
      {"45s", true, 45},
      {"3600", true, 3600},
      {"1h30m15s", true, 5415},
      {"3650d", true, 3650LL * 86400},
      {"3651d", false, 0},
      {"0", false, 0},
      {"0d", false, 0},
      {"", false, 0},
      {"d", false, 0},
      {"5", true, 5},
      {"5x", false, 0},
      {"5 d", false, 0},
      {"-1d", false, 0},
      {"1.5d", false, 0},
      {"5D", false, 0},
      {"1d5", false, 0},  // a number without a unit only alone
      {"99999999999999999999s", false, 0},
  };
  for (const auto& c : cases) {
    // No valid span is negative, so a success without a stored value shows up.
    int64_t seconds = -1;
    EXPECT_EQ(ParseDuration(c.text, &seconds), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace alertmail_send
