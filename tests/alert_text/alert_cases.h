// Shared pieces of the alert text tests: records built from plain values,
// the time zones every case table runs under with the local times each shows
// for the two test moments, and an Env whose clock cannot convert times.
#ifndef ALERTMAIL_TESTS_ALERT_TEXT_ALERT_CASES_H
#define ALERTMAIL_TESTS_ALERT_TEXT_ALERT_CASES_H

#include <cstdint>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "alert_text/alert_facts.h"
#include "alertmail/extension.h"
#include "platform/env.h"

namespace alerttest {

// 2024-01-15 23:45:00 UTC: a different calendar day east and west of UTC.
constexpr int32_t kWinter = 1705362300;
// 2024-07-15 01:10:00 UTC: daylight saving time in force where there is one.
constexpr int32_t kSummer = 1721005800;

// A zone and what it shows for the two moments.
struct Zone {
  const char* tz;
  const char* winterDate;
  const char* winterTime;  // with the offset in force
  const char* summerDate;
  const char* summerTime;
};

inline constexpr Zone kZones[] = {
    {"UTC", "2024-01-15", "23:45:00+00:00", "2024-07-15", "01:10:00+00:00"},
    {"Europe/Berlin", "2024-01-16", "00:45:00+01:00", "2024-07-15", "03:10:00+02:00"},
    // Half an hour off the hour, west of UTC, with daylight saving time.
    {"America/St_Johns", "2024-01-15", "20:15:00-03:30", "2024-07-14", "22:40:00-02:30"},
};

// Replaces "{date}" and "{time}" in an expected text by what `zone` shows at
// `moment` (one of the two test moments).
inline std::string InZone(std::string text, const Zone& zone, int32_t moment) {
  const bool winter = moment == kWinter;
  const std::string date = winter ? zone.winterDate : zone.summerDate;
  const std::string time = winter ? zone.winterTime : zone.summerTime;
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{date}", date},
                                    std::pair<std::string, std::string>{"{time}", time}}) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
      at += value.size();
    }
  }
  return text;
}

// Equality of two long texts, reported by their sizes and the first byte
// where they differ rather than by their whole contents.
inline ::testing::AssertionResult SameText(const std::string& actual,
                                           const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  auto around = [at](const std::string& text) {
    size_t from = at < 20 ? 0 : at - 20;
    return "\"" + text.substr(from, 60) + "\"";
  };
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << ": " << around(actual) << " instead of " << around(expected);
}

inline TrapRecord MakeTrap(uint16_t trapNumber, uint16_t parameterCount,
                           const char* const* parameters) {
  TrapRecord trap{};
  trap.productOid = "1.3.6.1.4.1.32473.11.4";
  trap.productName = "Disk Watch";
  trap.trapNumber = trapNumber;
  trap.severity = 2;
  trap.parameterCount = parameterCount;
  trap.parameters = parameters;
  return trap;
}

inline AlertRecord MakeAlert(const TrapRecord* trap, uint32_t alertNumber, int32_t time,
                             const char* computerName, const char* userAccount,
                             const char* message, uint16_t hasMessage) {
  AlertRecord alert{};
  alert.trap = trap;
  alert.alertNumber = alertNumber;
  alert.time = time;
  alert.computerName = computerName;
  alert.userAccount = userAccount;
  alert.message = message;
  alert.hasMessage = hasMessage;
  return alert;
}

inline alertmail::AlertFacts MakeFacts(uint16_t severityCode, const char* severityText,
                                       const char* hostDns, const char* hostIp) {
  alertmail::AlertFacts facts;
  facts.productName = "Disk Watch";
  facts.productOid = "1.3.6.1.4.1.32473.11.4";
  facts.severityCode = severityCode;
  facts.severityText = severityText;
  facts.hostDns = hostDns;
  facts.hostIp = hostIp;
  return facts;
}

// A platform that cannot convert any moment to local time.
class UnconvertibleTimeEnv : public alertmail::EnvWrapper {
 public:
  UnconvertibleTimeEnv() : alertmail::EnvWrapper(alertmail::Env::Default()) {}
  bool LocalTime(std::time_t, std::tm*, int*) override { return false; }
};

}  // namespace alerttest

#endif  // ALERTMAIL_TESTS_ALERT_TEXT_ALERT_CASES_H
