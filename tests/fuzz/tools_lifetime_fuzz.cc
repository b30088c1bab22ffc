// The span of time --queue-lifetime (and the configuration's queue-lifetime)
// takes, over any text: it accepts exactly what an independent reading of
// its grammar accepts (a number of seconds alone, or numbers each with a
// unit s, m, h or d; every number of digits only, at most 20 of them), with
// the same value, and only spans from 1 second to 3650 days.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "inputs/options.h"

namespace {

constexpr int64_t kMost = 3650LL * 86400;

// The number of digits at text[*at...], at most 20 of them; false when
// there are none, more, or it is past kMost.
bool ReferenceNumber(const std::string& text, size_t* at, int64_t* value) {
  const size_t start = *at;
  *value = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    if (*value <= kMost) *value = *value * 10 + (text[*at] - '0');
    ++*at;
  }
  return *at > start && *at - start <= 20 && *value <= kMost;
}

int64_t UnitOf(char c) {
  switch (c) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    default: return 0;
  }
}

// The span the text stands for, or -1 for none.
int64_t ReferenceDuration(const std::string& text) {
  size_t at = 0;
  int64_t number = 0;
  if (ReferenceNumber(text, &at, &number) && at == text.size()) return number >= 1 ? number : -1;
  at = 0;
  int64_t total = 0;
  while (at < text.size()) {
    if (!ReferenceNumber(text, &at, &number) || at == text.size()) return -1;
    const int64_t unit = UnitOf(text[at++]);
    if (unit == 0) return -1;
    total += number * unit;
    if (total > kMost) return -1;
  }
  return total >= 1 ? total : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int64_t seconds = -1;
  const bool parsed = alertmail_send::ParseDuration(text, &seconds);
  const int64_t expected = ReferenceDuration(text);
  FUZZ_CHECK(parsed == (expected >= 1));
  if (parsed) {
    FUZZ_CHECK(seconds == expected);
    FUZZ_CHECK(seconds >= 1 && seconds <= kMost);
  }
  return 0;
}
