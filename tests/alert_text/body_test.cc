/*
 * Checks the exact text BuildAlertBody returns, down to blanks and CR LF pairs. One table gives
 * whole bodies with marks for date and time; it is run once per test zone, and InZone fills the
 * marks with what that zone shows at the alert's moment. Separate tests cover a time that cannot
 * be converted, the cut of long trap parameters under two character sets, and megabyte-sized
 * texts. Alert records hold bare pointers to their trap and strings, so whatever they point to has
 * to outlive the call that builds the body.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alert_cases.h"
#include "alert_text/alert_text.h"
#include "fixtures/environment.h"

namespace alertmail {
namespace {

using namespace alerttest;

// The lines every case of the table shares after the host line.
const char kAccountLines[] =
    "Computer name: WS-042\r\n"
    "User account: CORP\\jdoe\r\n"
    "Product: Disk Watch (OID: 1.3.6.1.4.1.32473.11.4)\r\n";

// The null in the middle shows that an entry's printed number is its index in the array, not a
// running count: the body lists (0) sda1 and then (2) 97% used.
const char* const kGappedParameters[] = {"sda1", nullptr, "97% used"};
const char* const kNullParameters[] = {nullptr, nullptr};
// These records live at namespace scope because the alerts in the table store their addresses and
// are used after BodyCases has returned.
const TrapRecord kGappedTrap = MakeTrap(4711, 3, kGappedParameters);
// Count 0 with a filled array: the count must end the list, since reading by pointer alone would
// show sda1.
const TrapRecord kEmptyTrap = MakeTrap(12, 0, kGappedParameters);
// The opposite mismatch: a count of 5 with no array behind it, so reading even entry 0 would go
// through a null pointer.
const TrapRecord kNullArrayTrap = MakeTrap(13, 5, nullptr);
const TrapRecord kNullEntriesTrap = MakeTrap(14, 2, kNullParameters);
// 65535 is the largest uint16_t; passed through a signed 16-bit value it would print as -1. The
// count of 1 keeps the list to sda1.
const TrapRecord kWideNumberTrap = MakeTrap(65535, 1, kGappedParameters);

struct BodyCase {
  const char* what;
  AlertRecord alert;
  AlertFacts facts;
  std::string expected;  // "{date}" and "{time}": the zone's local time
};

// Builds the table afresh for each zone. The alerts point only at string literals and the
// namespace-scope traps, so they stay valid after the return. Many cases keep `message` set while
// hasMessage is 0, which proves that the flag and not the pointer selects the description. The
// percent signs in `message` are expected back unchanged: the body does not expand tokens as the
// subject does.
std::vector<BodyCase> BodyCases() {
  const char* computer = "WS-042";
  const char* user = "CORP\\jdoe";
  const char* message = "Disk C: 97% full, %user% at %date%";
  return {
      {"description, host name and address",
       MakeAlert(nullptr, 1, kWinter, computer, user, message, 1),
       MakeFacts(2, "warning", "mail.example.net", "192.0.2.7"),
       std::string("Date: {date}  {time}\r\nHost: mail.example.net (192.0.2.7)\r\n") +
           kAccountLines +
           "Severity: warning (2)\r\n"
           "Message: Disk C: 97% full, %user% at %date%\r\n\r\n"},
      {"no host name nor address: the computer name alone; no description nor trap",
       MakeAlert(nullptr, 2, kSummer, computer, user, message, 0),
       MakeFacts(1, "informational", "", ""),
       std::string("Date: {date}  {time}\r\nHost: WS-042\r\n") + kAccountLines +
           "Severity: informational (1)\r\n"
           "<Alert body is empty>\r\n"},
      {"host name without address: no parenthesis",
       MakeAlert(nullptr, 3, kSummer, computer, user, "", 1),
       MakeFacts(3, "error", "mail.example.net", ""),
       std::string("Date: {date}  {time}\r\nHost: mail.example.net\r\n") + kAccountLines +
           "Severity: error (3)\r\n"
           "Message: \r\n\r\n"},
      {"address without host name: the computer name and the address",
       MakeAlert(nullptr, 4, kWinter, computer, user, message, 0),
       MakeFacts(4, "fatal error", "", "192.0.2.7"),
       std::string("Date: {date}  {time}\r\nHost: WS-042 (192.0.2.7)\r\n") + kAccountLines +
           "Severity: fatal error (4)\r\n"
           "<Alert body is empty>\r\n"},
      {"the description wins over the trap record",
       MakeAlert(&kGappedTrap, 5, kWinter, computer, user, "line one\r\nline two", 1),
       MakeFacts(5, "security alert", "mail.example.net", "192.0.2.7"),
       std::string("Date: {date}  {time}\r\nHost: mail.example.net (192.0.2.7)\r\n") +
           kAccountLines +
           "Severity: security alert (5)\r\n"
           "Message: line one\r\nline two\r\n\r\n"},
      {"a flag with only its high byte set still shows the description",
       MakeAlert(&kGappedTrap, 6, kSummer, computer, user, "high byte", 0x100),
       MakeFacts(2, "warning", "", ""),
       std::string("Date: {date}  {time}\r\nHost: WS-042\r\n") + kAccountLines +
           "Severity: warning (2)\r\n"
           "Message: high byte\r\n\r\n"},
      {"trap parameters: a null entry leaves a gap, an empty line ends them",
       MakeAlert(&kGappedTrap, 7, kSummer, computer, user, message, 0),
       MakeFacts(7, "informational", "mail.example.net", "192.0.2.7"),
       std::string("Date: {date}  {time}\r\nHost: mail.example.net (192.0.2.7)\r\n") +
           kAccountLines +
           "Severity: informational (7)\r\n"
           "TrapNumber: 4711\r\n"
           "Parameters:    (0) sda1\r\n"
           "   (2) 97% used\r\n"
           "\r\n"},
      {"a trap without parameters ends with the parameters label",
       MakeAlert(&kEmptyTrap, 8, kWinter, computer, user, message, 0),
       MakeFacts(0, "informational", "mail.example.net", ""),
       std::string("Date: {date}  {time}\r\nHost: mail.example.net\r\n") + kAccountLines +
           "Severity: informational (0)\r\n"
           "TrapNumber: 12\r\n"
           "Parameters: \r\n"},
      {"a null parameter array counts as none, whatever the count",
       MakeAlert(&kNullArrayTrap, 9, kWinter, computer, user, message, 0),
       MakeFacts(2, "warning", "", ""),
       std::string("Date: {date}  {time}\r\nHost: WS-042\r\n") + kAccountLines +
           "Severity: warning (2)\r\n"
           "TrapNumber: 13\r\n"
           "Parameters: \r\n"},
      {"only null entries: no parameter line",
       MakeAlert(&kNullEntriesTrap, 10, kWinter, computer, user, message, 0),
       MakeFacts(2, "warning", "", ""),
       std::string("Date: {date}  {time}\r\nHost: WS-042\r\n") + kAccountLines +
           "Severity: warning (2)\r\n"
           "TrapNumber: 14\r\n"
           "Parameters: \r\n"},
      {"the largest trap number and severity code are shown unsigned",
       MakeAlert(&kWideNumberTrap, 11, kSummer, computer, user, message, 0),
       MakeFacts(65535, "informational", "", ""),
       std::string("Date: {date}  {time}\r\nHost: WS-042\r\n") + kAccountLines +
           "Severity: informational (65535)\r\n"
           "TrapNumber: 65535\r\n"
           "Parameters:    (0) sda1\r\n"
           "\r\n"},
      {"null computer name, user account and description read as empty text",
       MakeAlert(nullptr, 12, kWinter, nullptr, nullptr, nullptr, 1),
       MakeFacts(2, "warning", "", ""),
       "Date: {date}  {time}\r\n"
       "Host: \r\n"
       "Computer name: \r\n"
       "User account: \r\n"
       "Product: Disk Watch (OID: 1.3.6.1.4.1.32473.11.4)\r\n"
       "Severity: warning (2)\r\n"
       "Message: \r\n\r\n"},
  };
}

// A case's time must be kWinter or kSummer, because InZone treats whatever is not kWinter as
// summer. For example, the first case under America/St_Johns expects "Date: 2024-01-15
// 20:15:00-03:30".
TEST(BuildAlertBody, CaseTableInEveryZone) {
  for (const auto& zone : alerttest::kZones) {
    testkit::ScopedTimeZone tz(zone.tz);
    for (const auto& c : BodyCases()) {
      EXPECT_EQ(BuildAlertBody(c.alert, c.facts), InZone(c.expected, zone, c.alert.time))
          << zone.tz << ": " << c.what;
    }
  }
}

// With no local time the two blanks between date and time vanish as well, leaving only the blank
// that belongs to the label. Were "Host:" missing, find would give npos and the whole body would
// be compared, so the test would still fail.
TEST(BuildAlertBody, AnUnconvertibleTimeGivesAnEmptyDateWithoutOffset) {
  alerttest::UnconvertibleTimeEnv env;
  // `env` is declared first and so destroyed last, which keeps the pointer valid for as long as
  // `scoped` exists.
  testkit::ScopedEnv scoped(&env);
  AlertRecord alert = MakeAlert(nullptr, 1, kWinter, "WS-042", "CORP\\jdoe", "x", 1);
  std::string body = BuildAlertBody(alert, MakeFacts(2, "warning", "", ""));
  EXPECT_EQ(body.substr(0, body.find("Host:")), "Date: \r\n");
}

// One parameter line for `entry` as the body shows it, without its CR LF.
std::string ParameterLine(const char* entry) {
  const char* const parameters[] = {entry};
  TrapRecord trap = MakeTrap(1, 1, parameters);
  // hasMessage is 0 so that the body takes the trap branch; with a description the parameters
  // would not appear.
  AlertRecord alert = MakeAlert(&trap, 1, kWinter, "WS-042", "u", nullptr, 0);
  std::string body = BuildAlertBody(alert, MakeFacts(2, "warning", "", ""));
  const std::string label = "Parameters: ";
  // The label ends in one blank and the entry brings three of its own, so "Parameters:    (0)
  // sda1" yields "   (0) sda1". The result stops at the first CR LF after the label, so an entry
  // that contains one would come back shortened.
  size_t start = body.find(label);
  if (start == std::string::npos) return "<no parameters label>";
  start += label.size();
  return body.substr(start, body.find("\r\n", start) - start);
}

TEST(BuildAlertBody, ALongParameterIsCutAtAWholeDoubleByteCharacter) {
  testkit::ScopedCtypeLocale gbk("zh_CN.GBK");
  ASSERT_TRUE(gbk.ok()) << "the zh_CN.GBK test locale was not built";
  const std::string prefix = "   (0) ";  // 7 bytes; 1992 bytes of entry fit
  const std::string wide = "\xD6\xD0";   // one double-byte character
  const std::string tail = wide + wide + "end";

  // The character would take bytes 1999 and 2000: it is left out whole.
  std::string straddling = std::string(1991, 'a') + tail;
  EXPECT_EQ(ParameterLine(straddling.c_str()), prefix + std::string(1991, 'a'));

  // The character ends exactly at the last byte that fits: it stays.
  std::string fitting = std::string(1990, 'a') + tail;
  EXPECT_EQ(ParameterLine(fitting.c_str()), prefix + std::string(1990, 'a') + wide);

  // Double-byte characters whose trail bytes look like ASCII letters, after
  // one single byte so that the limit falls inside a character.
  std::string letters = "a";
  while (letters.size() < 3000) letters += "\x81\x41";
  // After the prefix and "a", 8 of the 1999 bytes are used and 1991 remain. That holds 995 pairs
  // (1990 bytes); the last byte is left unused because it would split the next pair.
  std::string line = ParameterLine(letters.c_str());
  EXPECT_EQ(line.size(), 1998u);  // 7 + "a" + 995 whole characters
  EXPECT_EQ(line, prefix + letters.substr(0, 1 + 2 * 995));
}

// The counterpart of the GBK test: here 1991 letters leave room for one more byte, so 0xD6 is kept
// without the 0xD0 that follows it. The cut therefore depends on the locale in force, not on the
// bytes alone.
TEST(BuildAlertBody, ALongParameterIsCutToTheWorkingBufferInASingleByteLocale) {
  testkit::ScopedCtypeLocale c("C");
  ASSERT_TRUE(c.ok());
  // In the C locale every byte is a character: the line takes 1999 bytes.
  std::string entry = std::string(1991, 'a') + "\xD6\xD0\xD6\xD0";
  EXPECT_EQ(ParameterLine(entry.c_str()), "   (0) " + std::string(1991, 'a') + "\xD6");
  // 7 + 1992 is exactly 1999, so an entry of this length must lose nothing.
  std::string exact(1992, 'b');
  EXPECT_EQ(ParameterLine(exact.c_str()), "   (0) " + exact);
}

TEST(BuildAlertBody, HugeTextsAreShownWholeAndHugeParametersCut) {
  testkit::ScopedTimeZone tz("UTC");
  const std::string mib(1 << 20, 'm');
  // The token at the very end shows both that the last bytes survive and that they are not
  // expanded.
  const std::string description = mib + "%description%";
  // The entries point into `mib`, which has to stay unchanged until both bodies are built.
  const char* const parameters[] = {mib.c_str(), "small"};
  TrapRecord trap = MakeTrap(9, 2, parameters);

  AlertRecord withMessage =
      MakeAlert(&trap, 1, kWinter, mib.c_str(), mib.c_str(), description.c_str(), 1);
  std::string body = BuildAlertBody(withMessage, MakeFacts(2, "warning", "", ""));
  EXPECT_TRUE(SameText(body, "Date: 2024-01-15  23:45:00+00:00\r\nHost: " + mib +
                                 "\r\nComputer name: " + mib + "\r\nUser account: " + mib +
                                 "\r\nProduct: Disk Watch (OID: 1.3.6.1.4.1.32473.11.4)\r\n"
                                 "Severity: warning (2)\r\nMessage: " + description +
                                 "\r\n\r\n"));

  AlertRecord withTrap = MakeAlert(&trap, 1, kWinter, "WS-042", "u", nullptr, 0);
  body = BuildAlertBody(withTrap, MakeFacts(2, "warning", "", ""));
  // Entry 0 loses all but 1992 of its 1048576 bytes, yet entry 1 follows whole: the limit applies
  // to each line, not to the list.
  const std::string ending = "TrapNumber: 9\r\nParameters:    (0) " + std::string(1992, 'm') +
                             "\r\n   (1) small\r\n\r\n";
  // A shorter body would make the subtraction below wrap around and substr throw, so the test
  // stops here first.
  ASSERT_GE(body.size(), ending.size());
  EXPECT_TRUE(SameText(body.substr(body.size() - ending.size()), ending));
}

}  // namespace
}  // namespace alertmail
