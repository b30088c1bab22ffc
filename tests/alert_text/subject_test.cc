/*
 * Checks the subject line BuildAlertSubject returns, either the default sentence or a template
 * whose tokens are replaced by the alert's values. The table covers both forms and is run in each
 * test zone, with InZone filling the date and time marks. Values may themselves contain tokens, so
 * the work goes in passes over the text; the later tests pin what happens within one pass and how
 * the bounds on passes and on size end the work. Expected lengths there are computed from
 * kSubjectMaxPasses and kSubjectMaxBytes, so they follow a change of either.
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

// Short product values keep the expected sentences readable; the host name and address stay fixed
// for the cases that use those tokens.
AlertFacts SubjectFacts(uint16_t code, const char* text) {
  AlertFacts facts = alerttest::MakeFacts(code, text, "mail.example.net", "192.0.2.7");
  facts.productName = "P";
  facts.productOid = "1.2.3";
  return facts;
}

// A null `subjectTemplate` and an empty one both select the default sentence, so both occur in the
// table.
struct SubjectCase {
  const char* what;
  const char* subjectTemplate;
  AlertRecord alert;
  AlertFacts facts;
  std::string expected;  // "{date}" and "{time}": the zone's local time
};

// The order in which a pass handles tokens shows in the results. %date% comes after %description%,
// so a date token brought in by the description is expanded in the same pass. %severity% comes
// before it: "[%description%]" first becomes "[%severity%]" and only the next pass gives
// "[warning]".
std::vector<SubjectCase> SubjectCases() {
  auto alert = [](const char* computer, const char* user, const char* message,
                  int32_t time = kWinter) {
    // hasMessage is 0 throughout, yet cases expect the description in the result: unlike the body,
    // the subject does not consult the flag.
    return MakeAlert(nullptr, 17, time, computer, user, message, 0);
  };
  const AlertRecord plain = alert("H", "jdoe", "Disk full");
  return {
      // The default sentence.
      {"warning", nullptr, plain, SubjectFacts(2, "warning"),
       "17: P reports a warning alert on H"},
      {"informational takes an", nullptr, plain, SubjectFacts(1, "informational"),
       "17: P reports an informational alert on H"},
      {"error takes an", nullptr, plain, SubjectFacts(3, "error"),
       "17: P reports an error alert on H"},
      {"fatal error", nullptr, plain, SubjectFacts(4, "fatal error"),
       "17: P reports a fatal error alert on H"},
      {"code 0: the article goes by the code", nullptr, plain, SubjectFacts(0, "informational"),
       "17: P reports a informational alert on H"},
      {"code 7: the article goes by the code", nullptr, plain, SubjectFacts(7, "informational"),
       "17: P reports a informational alert on H"},
      {"security alert: no noun, two blanks before on", nullptr, plain,
       SubjectFacts(5, "security alert"), "17: P reports a security alert  on H"},
      {"security alert without computer ends in a blank", nullptr, alert("", "u", "d"),
       SubjectFacts(5, "security alert"), "17: P reports a security alert "},
      {"null computer name: no on", nullptr, alert(nullptr, nullptr, nullptr),
       SubjectFacts(2, "warning"), "17: P reports a warning alert"},
      {"an empty template selects the sentence", "", plain, SubjectFacts(2, "warning"),
       "17: P reports a warning alert on H"},
      {"the alert number is unsigned", nullptr,
       MakeAlert(nullptr, 4294967295u, kWinter, "H", "u", "d", 0), SubjectFacts(2, "warning"),
       "4294967295: P reports a warning alert on H"},
      // Templates.
      {"tokens match whatever their case; no on suffix", "%SEVERITY% on %Host_DNS%", plain,
       SubjectFacts(2, "warning"), "warning on mail.example.net"},
      {"all ten tokens (description whatever hasMessage says)",
       "%severity%|%host_dns%|%host_ip%|%user%|%product_name%|%product_oid%|"
       "%description%|%date%|%time%|%alert_number%",
       plain, SubjectFacts(3, "error"),
       "error|mail.example.net|192.0.2.7|jdoe|P|1.2.3|Disk full|{date}|{time}|17"},
      {"summer time", "%Date% %TIME%", alert("H", "u", "d", kSummer), SubjectFacts(2, "warning"),
       "{date} {time}"},
      {"the same token twice", "%user% and %User%", plain, SubjectFacts(2, "warning"),
       "jdoe and jdoe"},
      {"no tokens: unchanged", "Disk 100% full, %foo% %Bar% % %", plain,
       SubjectFacts(2, "warning"), "Disk 100% full, %foo% %Bar% % %"},
      {"a lone % before a token", "50%%user%", plain, SubjectFacts(2, "warning"), "50%jdoe"},
      {"a lower-case token inside a value is expanded", "[%description%]",
       alert("H", "u", "seen at %date% by %user%"), SubjectFacts(2, "warning"),
       "[seen at {date} by u]"},
      {"a token with capitals inside a value stays", "%description%",
       alert("H", "u", "at %DATE%"), SubjectFacts(2, "warning"), "at %DATE%"},
      {"a value's token that comes earlier in the order waits for the next pass",
       "[%description%]", alert("H", "u", "%severity%"), SubjectFacts(2, "warning"),
       "[warning]"},
      {"inserted capitals are not lower-cased later", "%user%/%severity%",
       alert("H", "%SEVERITY%", "d"), SubjectFacts(2, "warning"), "%SEVERITY%/warning"},
      {"null user and description give empty values", "<%user%><%description%>",
       alert("H", nullptr, nullptr), SubjectFacts(2, "warning"), "<><>"},
      {"empty host identity", "(%host_dns%)(%host_ip%)", plain,
       alerttest::MakeFacts(2, "warning", "", ""), "()()"},
  };
}

// Texts without marks pass through InZone unchanged, so the default sentence is also shown to be
// the same in every zone.
TEST(BuildAlertSubject, CaseTableInEveryZone) {
  for (const auto& zone : alerttest::kZones) {
    testkit::ScopedTimeZone tz(zone.tz);
    for (const auto& c : SubjectCases()) {
      EXPECT_EQ(BuildAlertSubject(c.alert, c.facts, c.subjectTemplate),
                InZone(c.expected, zone, c.alert.time))
          << zone.tz << ": " << c.what;
    }
  }
}

// Both tokens are replaced by nothing rather than left standing, and the failed conversion does
// not keep %user% from being expanded.
TEST(BuildAlertSubject, AnUnconvertibleTimeGivesEmptyDateAndTime) {
  alerttest::UnconvertibleTimeEnv env;
  testkit::ScopedEnv scoped(&env);
  AlertRecord alert = MakeAlert(nullptr, 17, kWinter, "H", "u", "d", 0);
  EXPECT_EQ(BuildAlertSubject(alert, SubjectFacts(2, "warning"), "[%date%|%time%] %user%"),
            "[|] u");
}

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The text always holds one more token and stops growing after the first pass, so the size bound
// cannot end the work; only the pass bound can.
TEST(BuildAlertSubject, ASelfReproducingValueStopsAfterThePassBound) {
  testkit::ScopedTimeZone tz("UTC");
  AlertRecord alert = MakeAlert(nullptr, 17, kWinter, "H", "u", "%description%", 0);
  // Every pass replaces the token by itself; the other tokens still expand.
  EXPECT_EQ(BuildAlertSubject(alert, SubjectFacts(2, "warning"), "%description% at %time%"),
            "%description% at 23:45:00+00:00");
}

// A pass replaces one occurrence of a token, so the count grows by one each time: 2 after the
// first pass, 3 after the second. Replacing all of them would double it instead. The expected
// count relies on kSubjectMaxPasses tokens of 13 bytes staying below kSubjectMaxBytes, or the size
// bound would act first.
TEST(BuildAlertSubject, AValueThatDoublesItsTokenStopsAfterThePassBound) {
  AlertRecord alert = MakeAlert(nullptr, 17, kWinter, "H", "u", "%description%%description%", 0);
  // Each pass adds one token: the template's one and one per pass.
  EXPECT_TRUE(SameText(BuildAlertSubject(alert, SubjectFacts(2, "warning"), "%description%"),
                       Repeat("%description%", kSubjectMaxPasses + 1)));
}

// Each pass adds 4096 + 13 = 4109 bytes to the 13 of the template, so the text has 13 + 4109 * k
// bytes after k passes. The loop finds the smallest k that reaches the bound. It starts at 1
// because the first pass runs in any case.
TEST(BuildAlertSubject, AFastGrowingValueStopsAtTheSizeBound) {
  const std::string token = "%description%";
  const std::string padding(4096, 'x');
  const std::string value = token + padding + token;
  AlertRecord alert = MakeAlert(nullptr, 17, kWinter, "H", "u", value.c_str(), 0);
  // After k passes the text is the token and k times (padding, token). No
  // pass starts once the text has reached the bound, long before the pass
  // bound would stop it.
  size_t passes = 1;
  while (token.size() + passes * (padding.size() + token.size()) < kSubjectMaxBytes) ++passes;
  // Guards the premise of the test: if the constants changed so that the pass bound came first,
  // the expected text below would be wrong.
  ASSERT_LT(passes, static_cast<size_t>(kSubjectMaxPasses));
  std::string subject = BuildAlertSubject(alert, SubjectFacts(2, "warning"), token.c_str());
  EXPECT_TRUE(SameText(subject, token + Repeat(padding + token, passes)));
}

TEST(BuildAlertSubject, HugeValuesAreInsertedWhole) {
  testkit::ScopedTimeZone tz("UTC");
  const std::string mib(1 << 20, 'm');
  // The date token inside the value is expanded in the same pass.
  const std::string description = mib + "%date%";
  AlertRecord alert = MakeAlert(nullptr, 17, kWinter, "H", mib.c_str(), description.c_str(), 0);
  EXPECT_TRUE(
      SameText(BuildAlertSubject(alert, SubjectFacts(2, "warning"), "%Description% %TIME%"),
               mib + "2024-01-15 23:45:00+00:00"));
  // The default sentence uses neither the user nor the description, so their size leaves no trace
  // in it.
  EXPECT_EQ(BuildAlertSubject(alert, SubjectFacts(2, "warning"), nullptr),
            "17: P reports a warning alert on H");

  // A huge value full of its own token is inserted once.
  const std::string tokens = Repeat("%description%", (1 << 20) / 13);
  // The record keeps only the pointer, so `tokens` must outlive the call. It holds 80659 tokens,
  // 1048567 bytes; a second pass would replace one of them by the whole value again and nearly
  // double the text.
  alert.message = tokens.c_str();
  EXPECT_TRUE(
      SameText(BuildAlertSubject(alert, SubjectFacts(2, "warning"), "%description%"), tokens));
}

TEST(BuildAlertSubject, ATemplatePastTheSizeBoundGetsOnePass) {
  AlertRecord alert = MakeAlert(nullptr, 17, kWinter, "H", "jdoe", "%severity%", 0);
  // The filler alone reaches the bound, so the size is tested only before a further pass, never
  // before the first. It contains no percent sign and cannot form a token with what follows.
  const std::string filler(kSubjectMaxBytes, '-');
  // Each token once; the second %user% and the token the description brings
  // would need a second pass.
  std::string subject = BuildAlertSubject(alert, SubjectFacts(2, "warning"),
                                          (filler + "%user% %USER% %description%").c_str());
  // %severity% stays because its turn in the pass was over before the description brought it in.
  EXPECT_TRUE(SameText(subject, filler + "jdoe %USER% %severity%"));
}

}  // namespace
}  // namespace alertmail
