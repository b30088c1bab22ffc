#include "inputs/conventions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include "alertmail/extension.h"
#include "inputs/addresses.h"
#include "mailkit/base/text.h"

namespace alertmail_send {

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// "A", "A and B", "A, B and C".
std::string Listed(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return out;
}

// What a convention reads (variables, or arguments under names of their
// own), what it found missing, and the fields it sets: only those the
// command line does not give.
class Reader {
 public:
  Reader(const char* convention, const std::vector<std::string>& given, VariableLookup lookup, Options* options)
      : convention_(convention), given_(given), lookup_(std::move(lookup)), options_(options) {}

  // The value; "" when it is unset.
  std::string Optional(const char* name) const {
    const char* value = lookup_(name);
    return value == nullptr ? std::string() : std::string(value);
  }
  // The value; a missing or empty one is noted (Complete() then fails).
  std::string Needed(const char* name) {
    std::string value = Optional(name);
    if (value.empty()) missing_.push_back(name);
    return value;
  }
  // Needed, unless the command line gives the field it is for.
  std::string NeededFor(const char* field, const char* name) { return Gives(field) ? Optional(name) : Needed(name); }
  // false and *error when something needed is missing: `hint` says where it comes from.
  bool Complete(const char* hint, std::string* error) const {
    if (missing_.empty()) return true;
    *error = Prefix() + Listed(missing_) + (missing_.size() == 1 ? " is" : " are") + " missing or empty (" + hint +
             ")";
    return false;
  }
  bool Gives(const std::string& field) const {
    for (const std::string& name : given_) {
      if (name == field || (field == "subject" && name == "mail-subject") ||
          (field == "description" && name == "description-file")) {
        return true;
      }
    }
    return false;
  }

  void SetComputer(const std::string& computer) {
    if (!Gives("computer")) options_->computer = computer;
  }
  void SetSeverity(uint16_t code) {
    if (!Gives("severity")) options_->severity = code;
  }
  void SetSubject(const std::string& subject) {
    if (!Gives("subject")) options_->subject = subject;
  }
  // Set as it is: a description "-" is that text.
  void SetDescription(const std::string& description) {
    if (Gives("description")) return;
    options_->description = description;
    options_->descriptionFile.reset();
  }
  // The recipients in place of the configured ones. false and *error when one
  // is no address.
  bool SetRecipients(const std::string& list, const char* name, std::string* error) {
    if (Gives("to")) return true;
    std::vector<std::string> recipients;
    std::string reason;
    if (!AddRecipients(list, &recipients, &reason)) {
      *error = Prefix() + name + ": " + reason;
      return false;
    }
    options_->to = recipients;
    return true;
  }
  // `isoTime` as --time reads it; `original` is the variable's text, for the warning.
  void SetTime(const std::string& isoTime, const char* name, const std::string& original) {
    if (Gives("time")) return;
    int32_t seconds = 0;
    std::string reason;
    if (!isoTime.empty() && ParseAlertTime(isoTime, &seconds, &reason)) {
      options_->time = seconds;
      return;
    }
    Warn(std::string(name) + ": " + Quoted(original) + " is no time this program reads; the alert has the time " +
         "it is sent");
  }
  void Warn(const std::string& text) { options_->inputWarnings.push_back(Prefix() + text); }
  std::string Prefix() const { return std::string("--") + convention_ + ": "; }

 private:
  const char* convention_;
  const std::vector<std::string>& given_;
  VariableLookup lookup_;
  Options* options_;
  std::vector<std::string> missing_;
};

// ---- Monit -----------------------------------------------------------------

// The events Monit names when a check is well again (its manual's table of
// event types, the success column), and its start and stop: informational.
// Every other event is a failure: an error.
const char* const kMonitWellAgain[] = {
    "Action done", "Checksum succeeded", "Download bytes ok",
    "Upload bytes ok", "Connection succeeded", "Content succeeded",
    "Data access succeeded", "Execution succeeded", "Filesystem flags succeeded",
    "GID succeeded", "Ping succeeded", "Monit instance changed",
    "Monit instance changed not", "Type succeeded", "Link up",
    "Exists", "Download packets ok", "Upload packets ok",
    "Permission succeeded", "PID succeeded", "PPID succeeded",
    "Resource limit succeeded", "Saturation ok", "Size succeeded",
    "Speed ok", "Status succeeded", "Timeout recovery",
    "Timestamp succeeded", "UID succeeded", "Uptime succeeded",
};

uint16_t MonitSeverity(const std::string& event) {
  for (const char* wellAgain : kMonitWellAgain) {
    if (mailkit::Upper(event) == mailkit::Upper(wellAgain)) return ALERTMAIL_SEVERITY_INFORMATIONAL;
  }
  return ALERTMAIL_SEVERITY_ERROR;
}

bool FromMonit(Reader& r, const std::vector<std::string>&, std::string* error) {
  const std::string event = r.Needed("MONIT_EVENT");
  const std::string service = r.Needed("MONIT_SERVICE");
  const std::string host = r.NeededFor("computer", "MONIT_HOST");
  const std::string description = r.NeededFor("description", "MONIT_DESCRIPTION");
  if (!r.Complete("Monit sets them for an exec action", error)) return false;
  r.SetComputer(host);
  r.SetSeverity(MonitSeverity(event));
  r.SetDescription(description);
  // Monit's own subject, so that the filters of its mails keep working.
  r.SetSubject("monit alert -- " + event + " " + service);
  const std::string date = r.Optional("MONIT_DATE");
  if (!date.empty()) r.SetTime(MailDateAsIso(date), "MONIT_DATE", date);
  return true;
}

// ---- Nagios 4 and Icinga -----------------------------------------------------

// A host or service state as a severity: false for a name of no known state.
bool NagiosStateSeverity(const std::string& state, uint16_t* code) {
  static const struct {
    const char* state;
    uint16_t code;
  } kStates[] = {
      {"CRITICAL", ALERTMAIL_SEVERITY_ERROR},   {"DOWN", ALERTMAIL_SEVERITY_ERROR},
      {"WARNING", ALERTMAIL_SEVERITY_WARNING},  {"UNKNOWN", ALERTMAIL_SEVERITY_WARNING},
      // A host behind one that is down: that one's DOWN is the error.
      {"UNREACHABLE", ALERTMAIL_SEVERITY_WARNING},
      {"OK", ALERTMAIL_SEVERITY_INFORMATIONAL}, {"UP", ALERTMAIL_SEVERITY_INFORMATIONAL},
  };
  for (const auto& entry : kStates) {
    if (mailkit::Upper(state) == entry.state) {
      *code = entry.code;
      return true;
    }
  }
  return false;
}

void SetNagiosSeverity(Reader& r, const std::string& type, const std::string& state, const char* stateName) {
  uint16_t code = ALERTMAIL_SEVERITY_INFORMATIONAL;
  if (mailkit::Upper(type) != "RECOVERY" && !NagiosStateSeverity(state, &code)) {
    code = ALERTMAIL_SEVERITY_WARNING;
    if (!r.Gives("severity")) r.Warn(std::string(stateName) + ": no known state " + Quoted(state) + "; the alert is a warning");
  }
  r.SetSeverity(code);
}

// Nagios keeps a check's further output lines on one line: each line break
// written \n, each backslash \\.
std::string WithLineBreaks(const std::string& escaped) {
  std::string text;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size() && (escaped[i + 1] == 'n' || escaped[i + 1] == '\\')) {
      text += escaped[++i] == 'n' ? '\n' : '\\';
    } else {
      text += escaped[i];
    }
  }
  return text;
}

// The check's output, its further lines, and the comment of an
// acknowledgement or a custom notification.
std::string NagiosText(const Reader& r, const std::string& output, bool service) {
  std::string text = output;
  const std::string more = r.Optional(service ? "NAGIOS_LONGSERVICEOUTPUT" : "NAGIOS_LONGHOSTOUTPUT");
  if (!more.empty()) text += "\n" + WithLineBreaks(more);
  const std::string comment = r.Optional("NAGIOS_NOTIFICATIONCOMMENT");
  if (!comment.empty()) {
    const std::string author = r.Optional("NAGIOS_NOTIFICATIONAUTHOR");
    text += "\nComment" + (author.empty() ? std::string() : " by " + author) + ": " + comment;
  }
  return text;
}

bool FromNagios(Reader& r, const std::vector<std::string>&, std::string* error) {
  // A service notification names its service; a host notification does not.
  const std::string service = r.Optional("NAGIOS_SERVICEDESC");
  const bool isService = !service.empty();
  const char* stateName = isService ? "NAGIOS_SERVICESTATE" : "NAGIOS_HOSTSTATE";
  const std::string type = r.Needed("NAGIOS_NOTIFICATIONTYPE");
  const std::string host = r.Needed("NAGIOS_HOSTNAME");
  const std::string state = r.Needed(stateName);
  const std::string output = r.NeededFor("description", isService ? "NAGIOS_SERVICEOUTPUT" : "NAGIOS_HOSTOUTPUT");
  const std::string contacts = r.NeededFor("to", "NAGIOS_CONTACTEMAIL");
  if (!r.Complete("Nagios passes them with enable_environment_macros=1 in nagios.cfg", error)) return false;
  r.SetComputer(host);
  SetNagiosSeverity(r, type, state, stateName);
  r.SetDescription(NagiosText(r, output, isService));
  // The subjects of Nagios's sample notification commands.
  r.SetSubject(isService ? "** " + type + " Service Alert: " + host + "/" + service + " is " + state + " **"
                         : "** " + type + " Host Alert: " + host + " is " + state + " **");
  const std::string when = r.Optional("NAGIOS_TIMET");
  if (!when.empty()) r.SetTime(when, "NAGIOS_TIMET", when);
  return r.SetRecipients(contacts, "NAGIOS_CONTACTEMAIL", error);
}

// ---- Zabbix ----------------------------------------------------------------

// The script parameters of the media type, in the order it passes them.
const char* const kZabbixArguments[] = {"{ALERT.SENDTO}", "{ALERT.SUBJECT}", "{ALERT.MESSAGE}"};

bool FromZabbix(Reader& r, const std::vector<std::string>& arguments, std::string* error) {
  if (arguments.size() != 3) {
    *error = r.Prefix() + "takes three arguments, {ALERT.SENDTO} {ALERT.SUBJECT} {ALERT.MESSAGE} (the media "
             "type's script parameters, in this order); " + std::to_string(arguments.size()) + " given";
    return false;
  }
  const std::string sendTo = r.NeededFor("to", kZabbixArguments[0]);
  const std::string subject = r.NeededFor("subject", kZabbixArguments[1]);
  const std::string message = r.NeededFor("description", kZabbixArguments[2]);
  if (!r.Complete("the media type's script parameters, in this order", error)) return false;
  r.SetSubject(subject);
  r.SetDescription(message);
  return r.SetRecipients(sendTo, kZabbixArguments[0], error);
}

struct ConventionRow {
  const char* name;
  // The names its arguments are read under; null: it reads the environment.
  const char* const* argumentNames;
  size_t argumentCount;
  bool (*apply)(Reader& r, const std::vector<std::string>& arguments, std::string* error);
};

const ConventionRow kConventions[] = {
    {"monit", nullptr, 0, FromMonit},
    {"nagios", nullptr, 0, FromNagios},
    {"zabbix", kZabbixArguments, 3, FromZabbix},
};

const ConventionRow* FindConvention(const std::string& name) {
  for (const ConventionRow& row : kConventions) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

bool AllDigits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// 1 to 12 for an English month name as mail dates abbreviate it; 0 for another text.
int MonthNumber(const std::string& name) {
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), mailkit::Upper(name));
  return month == std::end(kMonths) ? 0 : static_cast<int>(month - std::begin(kMonths)) + 1;
}

// A mail date's zone as ParseAlertTime reads it: "+0100" as it is, GMT, UT,
// UTC and Z as "Z"; "" for an obsolete name such as EST, which says too
// little (is it summer time?).
std::string IsoZone(const std::string& zone) {
  const std::string name = mailkit::Upper(zone);
  if (name == "GMT" || name == "UT" || name == "UTC" || name == "Z") return "Z";
  return zone[0] == '+' || zone[0] == '-' ? zone : std::string();
}

}  // namespace

bool ConventionTakesArguments(const std::string& name) {
  const ConventionRow* row = FindConvention(name);
  return row != nullptr && row->argumentNames != nullptr;
}

bool ApplyConvention(const Options& commandLine, const std::vector<std::string>& given,
                     const VariableLookup& variable, Options* options, std::string* error) {
  const ConventionRow* row = FindConvention(commandLine.convention);
  if (row == nullptr) return true;
  if (commandLine.snmptrapd) {
    *error = "--" + commandLine.convention + " and --snmptrapd exclude each other: each reads the alert from "
             "an input of its own";
    return false;
  }
  VariableLookup lookup = variable;
  if (row->argumentNames != nullptr) {
    const std::vector<std::string>& arguments = commandLine.arguments;
    lookup = [row, &arguments](const char* name) -> const char* {
      for (size_t i = 0; i < row->argumentCount && i < arguments.size(); ++i) {
        if (std::strcmp(name, row->argumentNames[i]) == 0) return arguments[i].c_str();
      }
      return nullptr;
    };
  }
  Reader reader(row->name, given, lookup, options);
  return row->apply(reader, commandLine.arguments, error);
}

std::string MailDateAsIso(const std::string& text) {
  std::istringstream words(text);
  std::vector<std::string> parts;
  for (std::string word; words >> word;) parts.push_back(word);
  if (!parts.empty() && parts[0].back() == ',') parts.erase(parts.begin());  // the weekday
  if (parts.size() < 4 || parts.size() > 5) return "";
  const std::string& day = parts[0];
  const std::string& year = parts[2];
  const int month = MonthNumber(parts[1]);
  const std::string zone = parts.size() == 5 ? IsoZone(parts[4]) : std::string();
  if (day.empty() || day.size() > 2 || !AllDigits(day) || year.size() != 4 || !AllDigits(year) || month == 0 ||
      (parts.size() == 5 && zone.empty())) {
    return "";
  }
  char date[16];
  std::snprintf(date, sizeof date, "%s-%02d-%02d", year.c_str(), month, std::stoi(day));
  return std::string(date) + "T" + parts[3] + zone;
}

}  // namespace alertmail_send
