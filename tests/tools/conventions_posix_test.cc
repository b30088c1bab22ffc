// How the monitoring systems' conventions become the alert's fields: Monit's
// and Nagios's environment, Zabbix's three arguments; what the command line
// gives wins, and what is missing is named.
#include "inputs/conventions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace alertmail_send {
namespace {

using Environment = std::map<std::string, std::string>;

// The fields a convention sets, shown in one line; "error: ..." when it fails.
std::string Applied(const std::string& convention, const Environment& environment,
                    const std::vector<std::string>& arguments = {}, const std::vector<std::string>& given = {},
                    Options options = Options()) {
  // Two sets of options are in play. commandLine says which convention was asked for and holds its
  // arguments, while options receives the fields and may already have values. given names the
  // options that the command line has set, which the convention must leave alone.
  Options commandLine;
  commandLine.convention = convention;
  commandLine.arguments = arguments;
  std::string error;
  // Takes the place of getenv, with its way of returning null for an unset name, so the tests need
  // not change the environment of the process. The pointers stay valid because the map outlives
  // the call.
  const VariableLookup lookup = [&environment](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  };
  if (!ApplyConvention(commandLine, given, lookup, &options, &error)) return "error: " + error;
  // An unset field is shown as "-". Showing all fields in one line lets a single comparison also
  // prove that a convention left the others untouched.
  std::string shown = "computer=" + options.computer.value_or("-") +
                      " severity=" + (options.severity ? std::to_string(*options.severity) : "-") +
                      " time=" + (options.time ? std::to_string(*options.time) : "-") + " to=";
  for (const std::string& to : options.to) shown += to + ",";
  shown += " subject=" + options.subject.value_or("-") + " description=" + options.description.value_or("-");
  // Nothing is added when there are no warnings, so a comparison of the whole line fails on an
  // unexpected one.
  for (const std::string& warning : options.inputWarnings) shown += " warning=" + warning;
  return shown;
}

// A complete event that the tests vary by one value at a time. 14:00 at +0100 is 13:00 UTC on that
// day, which is the 1798203600 expected below.
const Environment kMonit = {{"MONIT_EVENT", "Does not exist"},
                            {"MONIT_SERVICE", "nginx"},
                            {"MONIT_DESCRIPTION", "process is not running"},
                            {"MONIT_HOST", "web01"},
                            {"MONIT_DATE", "Fri, 25 Dec 2026 14:00:00 +0100"}};

// Works on a copy, so the shared constants stay as they are. An existing value is replaced and a
// new name added.
Environment With(Environment environment, const std::string& name, const std::string& value) {
  environment[name] = value;
  return environment;
}

Environment Without(Environment environment, const std::string& name) {
  environment.erase(name);
  return environment;
}

TEST(ConventionsTest, MonitsEventBecomesTheAlert) {
  // The subject is put together from the event and the service, the description is passed on as it
  // is, and no recipient is set, as Monit's variables name none here.
  EXPECT_EQ(Applied("monit", kMonit),
            "computer=web01 severity=3 time=1798203600 to= subject=monit alert -- Does not exist nginx "
            "description=process is not running");
  // The success column of Monit's event table, and its start and stop, are no failures.
  for (const char* event : {"Exists", "Status succeeded", "Connection succeeded", "Timeout recovery",
                            "Monit instance changed", "resource limit succeeded"}) {
    // The blanks around the needle keep it from matching a longer number such as 13 or 10.
    EXPECT_NE(Applied("monit", With(kMonit, "MONIT_EVENT", event)).find(" severity=1 "), std::string::npos) << event;
  }
  // One word of the event does not settle the severity: "Checksum changed" is a failure, but
  // "Monit instance changed" is not, and "Timeout" is one, but "Timeout recovery" is not.
  for (const char* event : {"Status failed", "Timeout", "Checksum changed", "Resource limit matched"}) {
    EXPECT_NE(Applied("monit", With(kMonit, "MONIT_EVENT", event)).find(" severity=3 "), std::string::npos) << event;
  }
  // A value is taken as text: "-" is no standard input, a line break stays in the description.
  EXPECT_NE(Applied("monit", With(kMonit, "MONIT_DESCRIPTION", "-")).find(" description=-"), std::string::npos);
  // A date in another form leaves the time to the moment of sending, and says so.
  EXPECT_EQ(Applied("monit", With(kMonit, "MONIT_DATE", "yesterday")),
            "computer=web01 severity=3 time=- to= subject=monit alert -- Does not exist nginx "
            "description=process is not running warning=--monit: MONIT_DATE: \"yesterday\" is no time this "
            "program reads; the alert has the time it is sent");
  // The date is the one Monit variable whose absence is no error here; a missing service, for one,
  // refuses the event.
  EXPECT_NE(Applied("monit", Without(kMonit, "MONIT_DATE")).find(" time=- "), std::string::npos);
}

// Holds the state and output of the host as well as those of the service. The host's are good and
// the service's are critical, so a mix-up would show in the severity, the subject and the
// description.
const Environment kNagiosService = {{"NAGIOS_NOTIFICATIONTYPE", "PROBLEM"},
                                    {"NAGIOS_HOSTNAME", "db01"},
                                    {"NAGIOS_SERVICEDESC", "Disk /var"},
                                    {"NAGIOS_SERVICESTATE", "CRITICAL"},
                                    {"NAGIOS_SERVICEOUTPUT", "DISK CRITICAL - /var 97% used"},
                                    {"NAGIOS_CONTACTEMAIL", "Ops <ops@example.com>"},
                                    {"NAGIOS_TIMET", "1798203600"},
                                    // A host notification's values: the service's are the ones read.
                                    {"NAGIOS_HOSTSTATE", "UP"},
                                    {"NAGIOS_HOSTOUTPUT", "PING OK"}};

// Has no service variables, which makes it a host notification, and no NAGIOS_TIMET, so the time
// stays unset without a warning.
const Environment kNagiosHost = {{"NAGIOS_NOTIFICATIONTYPE", "PROBLEM"},
                                 {"NAGIOS_HOSTNAME", "db01"},
                                 {"NAGIOS_HOSTSTATE", "DOWN"},
                                 {"NAGIOS_HOSTOUTPUT", "PING CRITICAL - Packet loss = 100%"},
                                 {"NAGIOS_CONTACTEMAIL", "ops@example.com"}};

TEST(ConventionsTest, NagiosServiceAndHostNotificationsBecomeTheAlert) {
  // The contact is written with a name and comes out bare, so it goes through the same reduction
  // as a recipient on the command line.
  EXPECT_EQ(Applied("nagios", kNagiosService),
            "computer=db01 severity=3 time=1798203600 to=ops@example.com, subject=** PROBLEM Service Alert: "
            "db01/Disk /var is CRITICAL ** description=DISK CRITICAL - /var 97% used");
  EXPECT_EQ(Applied("nagios", kNagiosHost),
            "computer=db01 severity=3 time=- to=ops@example.com, subject=** PROBLEM Host Alert: db01 is DOWN ** "
            "description=PING CRITICAL - Packet loss = 100%");
  // Further output lines and a comment follow the output.
  Environment acknowledged = With(kNagiosService, "NAGIOS_NOTIFICATIONTYPE", "ACKNOWLEDGEMENT");
  // Nagios writes the further lines' breaks as \n, a backslash as \\.
  acknowledged["NAGIOS_LONGSERVICEOUTPUT"] = "/var/log 80 GB\\n/var/lib 17 GB in C:\\\\Data\\x";
  // The long output above is, without the C++ escapes, "/var/log 80 GB\n/var/lib 17 GB in
  // C:\\Data\x". The "\n" becomes a line break and "\\" one backslash, while "\x" is no known
  // escape and keeps both characters. Decoding in one pass matters: a second one would take the
  // backslash just made for the start of another escape.
  acknowledged["NAGIOS_NOTIFICATIONCOMMENT"] = "on it";
  acknowledged["NAGIOS_NOTIFICATIONAUTHOR"] = "jane";
  // The order is output, further lines, comment, each beginning on a new line.
  EXPECT_NE(Applied("nagios", acknowledged)
                .find("description=DISK CRITICAL - /var 97% used\n/var/log 80 GB\n/var/lib 17 GB in C:\\Data\\x\n"
                      "Comment by jane: on it"),
            std::string::npos);
}

// The state sets the severity in these rows, not the type of the notification: OK gives 1 for
// FLAPPINGSTART just as for RECOVERY, and WARNING gives 2 for an acknowledgement as for a problem.
TEST(ConventionsTest, NagiosStatesBecomeSeverities) {
  const struct {
    const char* type;
    const char* state;
    const char* severity;
  } services[] = {
      {"PROBLEM", "CRITICAL", "3"}, {"PROBLEM", "WARNING", "2"},  {"PROBLEM", "UNKNOWN", "2"},
      {"RECOVERY", "OK", "1"},      {"FLAPPINGSTART", "OK", "1"}, {"ACKNOWLEDGEMENT", "WARNING", "2"},
  };
  for (const auto& c : services) {
    Environment environment = With(kNagiosService, "NAGIOS_SERVICESTATE", c.state);
    environment["NAGIOS_NOTIFICATIONTYPE"] = c.type;
    EXPECT_NE(Applied("nagios", environment).find(std::string(" severity=") + c.severity + " "), std::string::npos)
        << c.type << " " << c.state;
  }
  // A host that cannot be reached gets 2 and not 3, as its own state is not known.
  for (const auto& [state, severity] : std::map<std::string, std::string>{
           {"DOWN", "3"}, {"UNREACHABLE", "2"}, {"UP", "1"}}) {
    EXPECT_NE(Applied("nagios", With(kNagiosHost, "NAGIOS_HOSTSTATE", state)).find(" severity=" + severity + " "),
              std::string::npos)
        << state;
  }
  // A state of no known name is a warning, and says so; a given severity needs none.
  const Environment pending = With(kNagiosService, "NAGIOS_SERVICESTATE", "PENDING");
  // An unknown state does not refuse the notification: the alert goes on with severity 2 and a
  // warning that quotes the state.
  EXPECT_NE(Applied("nagios", pending).find(" severity=2 "), std::string::npos);
  EXPECT_NE(Applied("nagios", pending).find("warning=--nagios: NAGIOS_SERVICESTATE: no known state \"PENDING\""),
            std::string::npos);
  Options severe;
  // None of the states above gives 4, so this value can only come from the caller.
  severe.severity = 4;
  // The value and its name in given belong together; the name is what stops the convention from
  // reading the state, and so no warning arises.
  EXPECT_EQ(Applied("nagios", pending, {}, {"severity"}, severe).find("warning="), std::string::npos);
}

TEST(ConventionsTest, ZabbixsThreeArgumentsBecomeTheAlert) {
  // The first argument may be a list and is split like any other recipients. Zabbix's arguments
  // carry no computer, severity or time, so these three stay unset.
  EXPECT_EQ(Applied("zabbix", {}, {"ops@example.com, noc@example.com", "Problem: Disk full on db01", "Free: 2%"}),
            "computer=- severity=- time=- to=ops@example.com,noc@example.com, subject=Problem: Disk full on db01 "
            "description=Free: 2%");
  // A wrong number of arguments is reported by its count, since it is unclear then which one is
  // absent. With three arguments the empty ones can be named, as in the next check.
  EXPECT_EQ(Applied("zabbix", {}, {"ops@example.com", "Problem"}),
            "error: --zabbix: takes three arguments, {ALERT.SENDTO} {ALERT.SUBJECT} {ALERT.MESSAGE} (the media "
            "type's script parameters, in this order); 2 given");
  EXPECT_EQ(Applied("zabbix", {}, {"", "Problem", ""}),
            "error: --zabbix: {ALERT.SENDTO} and {ALERT.MESSAGE} are missing or empty (the media type's script "
            "parameters, in this order)");
}

TEST(ConventionsTest, WhatTheCommandLineGivesWinsAndIsNotNeeded) {
  Options fromCommandLine;
  fromCommandLine.to = {"oncall@example.com"};
  fromCommandLine.computer = "db01.example.com";
  fromCommandLine.subject = "%severity%: %description%";
  fromCommandLine.severity = 4;
  // Without NAGIOS_CONTACTEMAIL this would be refused, but "to" is in given, so the variable is
  // not needed. The time and the description are not in given and still come from Nagios. The
  // placeholders in the subject pass through unchanged, and given calls that field "mail-subject".
  EXPECT_EQ(Applied("nagios", Without(kNagiosService, "NAGIOS_CONTACTEMAIL"), {},
                    {"to", "computer", "mail-subject", "severity"}, fromCommandLine),
            "computer=db01.example.com severity=4 time=1798203600 to=oncall@example.com, "
            "subject=%severity%: %description% description=DISK CRITICAL - /var 97% used");
  // A configured recipient (in the options before the convention) is replaced.
  Options configured;
  configured.to = {"configured@example.com"};
  // The recipient is set but "to" is not in given, so it is replaced and not added to. What counts
  // is whether the command line gave the option, not whether the field has a value.
  EXPECT_NE(Applied("nagios", kNagiosService, {}, {}, configured).find(" to=ops@example.com, "), std::string::npos);
  // The empty first argument is accepted because "to" is given, but it must still be there to make
  // up the three.
  EXPECT_NE(Applied("zabbix", {}, {"", "Problem", "text"}, {"to"}).find(" subject=Problem "), std::string::npos);
}

// An empty variable counts as missing, and all missing ones are named in one message, so a user
// can mend the setup in one go. With no Nagios variables at all the message asks for those of a
// host notification. A value that is present still passes the check of its option, and the message
// then names the variable it came from.
TEST(ConventionsTest, WhatIsMissingIsNamedAndBadValuesAreRefused) {
  const struct {
    const char* convention;
    Environment environment;
    const char* error;
  } cases[] = {
      {"monit", {}, "--monit: MONIT_EVENT, MONIT_SERVICE, MONIT_HOST and MONIT_DESCRIPTION are missing or empty "
                    "(Monit sets them for an exec action)"},
      {"monit", With(kMonit, "MONIT_SERVICE", ""), "--monit: MONIT_SERVICE is missing or empty"},
      {"nagios", {}, "--nagios: NAGIOS_NOTIFICATIONTYPE, NAGIOS_HOSTNAME, NAGIOS_HOSTSTATE, NAGIOS_HOSTOUTPUT and "
                     "NAGIOS_CONTACTEMAIL are missing or empty (Nagios passes them with "
                     "enable_environment_macros=1 in nagios.cfg)"},
      {"nagios", Without(kNagiosService, "NAGIOS_SERVICEOUTPUT"), "--nagios: NAGIOS_SERVICEOUTPUT is missing"},
      // A value from outside passes the option's own check.
      {"nagios", With(kNagiosService, "NAGIOS_CONTACTEMAIL", "ops@example.com\r\nRCPT TO:<x@y>"),
       "--nagios: NAGIOS_CONTACTEMAIL: \"ops@example.com\r\nRCPT TO:<x@y>\" is not an e-mail address: it holds a "
       "control character"},
  };
  for (const auto& c : cases) {
    const std::string applied = Applied(c.convention, c.environment);
    // 7 is the length of "error: ". Just the beginning is compared, so rows may leave out the hint
    // at the end of a message.
    EXPECT_EQ(applied.compare(0, 7 + std::string(c.error).size(), std::string("error: ") + c.error), 0) << applied;
  }
  Options trap;
  trap.snmptrapd = true;
  Options commandLine = trap;
  commandLine.convention = "monit";
  Options options;
  std::string error;
  // The lookup answers every name with "x", so nothing can be missing and the refusal must come
  // from the conflict. That conflict is read from commandLine, as options is still empty.
  EXPECT_FALSE(ApplyConvention(commandLine, {}, [](const char*) { return "x"; }, &options, &error));
  EXPECT_EQ(error, "--monit and --snmptrapd exclude each other: each reads the alert from an input of its own");
}

// The weekday is optional, the month's case does not matter and a single-digit day gets a zero in
// front. Seconds that are not given are not made up: "14:00 -0530" stays without them. GMT and UT
// become Z, and a date without a zone keeps none, which means local time to the parser of ISO
// dates.
TEST(ConventionsTest, MailDatesInTheFormsMonitAndMailHeadersWrite) {
  const struct {
    const char* date;
    const char* iso;
  } cases[] = {
      {"Fri, 25 Dec 2026 14:00:00 +0100", "2026-12-25T14:00:00+0100"},
      {"25 dec 2026 14:00 -0530", "2026-12-25T14:00-0530"},
      {"Fri, 5 Dec 2026 14:00:00 GMT", "2026-12-05T14:00:00Z"},
      {"Fri, 05 Dec 2026 14:00:00 UT", "2026-12-05T14:00:00Z"},
      {"Fri, 05 Dec 2026 14:00:00", "2026-12-05T14:00:00"},  // local time
      {"Fri, 05 Dec 2026 14:00:00 EST", ""},                 // an obsolete zone name says too little
      {"Fri, 05 Dezember 2026 14:00:00", ""},
      {"2026-12-05 14:00", ""},
      {"", ""},
  };
  // An empty result means that the text is no mail date. That holds for "2026-12-05 14:00" too:
  // this function does not pass on what is already in ISO form.
  for (const auto& c : cases) EXPECT_EQ(MailDateAsIso(c.date), c.iso) << c.date;
}

}  // namespace
}  // namespace alertmail_send
