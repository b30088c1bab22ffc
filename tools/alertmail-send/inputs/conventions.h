// How monitoring systems call a mailer, each mapped onto the alert's own
// fields (computer, severity, description, subject, time, recipients) rather
// than around them:
//   --monit   Monit's exec action: MONIT_EVENT, MONIT_SERVICE,
//             MONIT_DESCRIPTION, MONIT_HOST, MONIT_DATE
//   --nagios  a Nagios 4 or Icinga notification command with environment
//             macros (enable_environment_macros=1): NAGIOS_NOTIFICATIONTYPE,
//             NAGIOS_HOSTNAME, NAGIOS_SERVICEDESC, NAGIOS_SERVICESTATE,
//             NAGIOS_HOSTSTATE, NAGIOS_SERVICEOUTPUT, NAGIOS_HOSTOUTPUT,
//             NAGIOS_CONTACTEMAIL, ...
//   --zabbix  Zabbix's script media type: three arguments, {ALERT.SENDTO},
//             {ALERT.SUBJECT} and {ALERT.MESSAGE}
// (-s SUBJECT, as mail(1) is called, is an option of its own: options.h.)
// A new convention is one row of the table in conventions.cc and one
// function.
#ifndef ALERTMAIL_TOOLS_SEND_CONVENTIONS_H
#define ALERTMAIL_TOOLS_SEND_CONVENTIONS_H

#include <functional>
#include <string>
#include <vector>

#include "inputs/options.h"

namespace alertmail_send {

// Whether the convention of that name takes the arguments that are no
// options as its input (then they are no recipients). false for "" and for
// names that are no convention.
bool ConventionTakesArguments(const std::string& name);

// The environment's value of a variable; null when it is unset.
using VariableLookup = std::function<const char*(const char*)>;

// Applies commandLine.convention (nothing when it is empty) to *options, which
// hold the configuration files' settings: each field of the alert that the
// command line does not give (`given`, the long names ParseOptions lists) is
// set from the convention's input (the environment through `variable`, or
// commandLine.arguments). So a convention wins over the files, and the
// command line wins over it. Values pass the options' own checks (recipients
// the address check), and none is taken as an option's special value (a
// description "-" is that text, not standard input).
//
// What cannot be read but need not stop the alert (a date in another form, a
// state of no known name) becomes a line of options->inputWarnings, and the
// field keeps what it had. false and *error (the program exits with status 2)
// naming every variable that is needed and missing or empty, or a value its
// option refuses; also for a convention beside --snmptrapd, which reads the
// alert from standard input.
bool ApplyConvention(const Options& commandLine, const std::vector<std::string>& given,
                     const VariableLookup& variable, Options* options, std::string* error);

// A date as mail headers and Monit write it (RFC 5322: "Tue, 20 Feb 2024
// 10:11:12 +0100"; the weekday and the seconds may be left out, GMT, UT, UTC
// and Z stand for +0000, and without a zone it is local time) in the form
// ParseAlertTime reads: "2024-02-20T10:11:12+0100". "" for a text in no such
// form (ParseAlertTime then checks the day and the hour themselves).
std::string MailDateAsIso(const std::string& text);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_CONVENTIONS_H
