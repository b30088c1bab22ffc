/*
 * Turns command-line words into an Options through a table of setters, closures that each check
 * one value and then write it to the Options they are given. ParseOptions hands the table to
 * mailkit's command-line parser and afterwards decides what the operands mean; ApplyOption runs
 * the same setters for a single name and value. A setter that refuses a value returns false and
 * explains itself in the reason. Setters do not open the description's file: they only note its
 * name, and LoadDescription reads it in a later step. CutParameterWarnings changes nothing and
 * only reports which parameters are too long for a line of the mail.
 */
#include "inputs/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "inputs/addresses.h"
#include "inputs/conventions.h"
#include "inputs/domain_names.h"
#include "mailkit/base/command_line.h"
#include "mailkit/base/text.h"

namespace alertmail_send {

namespace {

using mailkit::HasControl;
using mailkit::ParseUnsigned;
using Setter = std::function<bool(Options*, const std::string& value, std::string* reason)>;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The pointer to member lets one function serve each text field. An empty value is accepted and
// stored, so the field then counts as given; rows that should treat empty as not given wrap this
// in OrCleared.
Setter Text(std::optional<std::string> Options::*field) {
  return [field](Options* o, const std::string& value, std::string*) {
    o->*field = value;
    return true;
  };
}

// Texts that the library puts into SMTP commands must stay on one line.
Setter CommandText(std::optional<std::string> Options::*field, const char* what) {
  // The closure keeps the pointer `what`, not a copy of the text, and lives as long as the static
  // option table. Pass a string literal, as the table's rows do.
  return [field, what](Options* o, const std::string& value, std::string* reason) {
    if (HasControl(value)) {
      *reason = std::string(what) + " holds a control character (a line break, a tab, ...)";
      return false;
    }
    o->*field = value;
    return true;
  };
}

// A name, path or command: not empty, and on one line (it goes into SMTP
// commands, or names a file or a command).
Setter NonEmpty(std::optional<std::string> Options::*field, const char* what) {
  // The check for control characters and the store are CommandText's; this setter only adds the
  // refusal of an empty value in front.
  const Setter oneLine = CommandText(field, what);
  return [oneLine, what](Options* o, const std::string& value, std::string* reason) {
    if (value.empty()) {
      *reason = std::string(what) + " is empty";
      return false;
    }
    return oneLine(o, value, reason);
  };
}

// The value is ignored and the field can only become true, so repeating a flag changes nothing and
// no later option takes it back.
Setter Flag(bool Options::*field) {
  return [field](Options* o, const std::string&, std::string*) {
    o->*field = true;
    return true;
  };
}

// What a field holds: the T of an optional<T>.
template <typename Field>
struct ValueOf {
  using type = Field;
};
// Lets a parser be written for the plain type: for a field of optional<int64_t>, ParseDuration
// gets an int64_t*, and the assignment in the setter wraps the result.
template <typename T>
struct ValueOf<std::optional<T>> {
  using type = T;
};

// A value that `parse` turns into the field's: `parse` says why it cannot.
template <typename Field>
Setter Checked(Field Options::*field,
               bool (*parse)(const std::string&, typename ValueOf<Field>::type*, std::string* reason)) {
  return [field, parse](Options* o, const std::string& value, std::string* reason) {
    // Parsed into a local first, so a refused value leaves the field as an earlier option set it.
    typename ValueOf<Field>::type parsed{};
    if (!parse(value, &parsed, reason)) return false;
    o->*field = parsed;
    return true;
  };
}

// A value that `parse` turns into the field's; when it cannot, the reason is
// the value quoted between `before` and `after`.
template <typename Field>
Setter Parsed(Field Options::*field, bool (*parse)(const std::string&, typename ValueOf<Field>::type*),
              const char* before, const char* after) {
  return [field, parse, before, after](Options* o, const std::string& value, std::string* reason) {
    typename ValueOf<Field>::type parsed{};
    if (!parse(value, &parsed)) {
      *reason = before + Quoted(value) + after;
      return false;
    }
    o->*field = parsed;
    return true;
  };
}

// ParseUnsigned enforces the upper end, the comparison the lower one: for a range from 1 to 65535,
// "0" parses and is then refused. *parsed may already be written when this returns false, so
// callers use it only on true.
bool NumberIn(const std::string& value, uint64_t min, uint64_t max, uint64_t* parsed, std::string* reason) {
  if (!ParseUnsigned(value, max, parsed) || *parsed < min) {
    *reason = Quoted(value) + " is not a number from " + std::to_string(min) + " to " + std::to_string(max);
    return false;
  }
  return true;
}

template <typename Field>
Setter Number(Field Options::*field, uint64_t min, uint64_t max) {
  return [field, min, max](Options* o, const std::string& value, std::string* reason) {
    uint64_t parsed = 0;
    if (!NumberIn(value, min, max, &parsed, reason)) return false;
    // The cast loses nothing as long as the row's max fits the field's type; a row with a larger
    // max would store a truncated number.
    o->*field = static_cast<typename ValueOf<Field>::type>(parsed);
    return true;
  };
}

// The description as text, or read from a file or standard input ("-");
// the last of --description and --description-file wins.
Setter Description(bool fromFile) {
  return [fromFile](Options* o, const std::string& value, std::string* reason) {
    if (fromFile && value.empty()) {
      *reason = "the file name is empty";
      return false;
    }
    // Both fields are cleared before one is set, so at most one of them holds a value after this
    // setter, and the later option replaces the earlier one whichever form it had.
    o->description.reset();
    o->descriptionFile.reset();
    // "-" is kept as a file name for either option; LoadDescription takes it to mean standard
    // input. A description that is just a hyphen therefore cannot be given as text.
    if (fromFile || value == "-") {
      o->descriptionFile = value;
    } else {
      o->description = value;
    }
    return true;
  };
}

// The parsers of Checked and Parsed for the values that are kept as given.
bool ParseSender(const std::string& value, std::string* sender, std::string* reason) {
  // A reason from CheckSender is passed on as it stands, while one from WithDomainAsALabels gets
  // the quoted value put in front here. The sender that is stored is the one WithDomainAsALabels
  // writes.
  if (!CheckSender(value, reason)) return false;
  if (WithDomainAsALabels(value, sender, reason)) return true;
  *reason = Quoted(value) + ": " + *reason;
  return false;
}

bool ParseHelo(const std::string& value, std::string* helo) {
  if (!mailkit::IsValidHeloName(value)) return false;
  *helo = value;
  return true;
}

// Fills the same list as the operands that ParseOptions takes for recipients.
bool AddTo(Options* o, const std::string& value, std::string* reason) { return AddRecipients(value, &o->to, reason); }

// An empty value clears the field: the option's default again, over what a
// configuration file or an earlier option gave (as msmtp takes an empty
// argument).
template <typename T>
Setter OrCleared(std::optional<T> Options::*field, Setter set) {
  // The empty value is caught before `set` runs, so an empty --port unsets the port instead of
  // failing the range check, and NonEmpty's own refusal is not reached through this wrapper.
  return [field, set](Options* o, const std::string& value, std::string* reason) {
    if (!value.empty()) return set(o, value, reason);
    (o->*field).reset();
    return true;
  };
}

// The mail takes one attachment: a second one is no silent choice.
bool AttachOnce(Options* o, const std::string& value, std::string* reason) {
  // The test is whether the field holds a value, not whether that value has text, so an empty
  // first name counts as given too.
  if (o->attachment) {
    *reason = "given twice (" + Quoted(*o->attachment) + " and " + Quoted(value) + "); the mail takes one attachment";
    return false;
  }
  o->attachment = value;
  return true;
}

// -s SUBJECT, as mail(1) is called: the text is on standard input, unless
// a description is given (before or after).
bool MailSubject(Options* o, const std::string& value, std::string*) {
  o->subject = value;
  // Works in either order with --description. If -s comes first, it notes "-" and Description
  // later clears that; if the description came first, the test here leaves it alone.
  if (!o->description && !o->descriptionFile) o->descriptionFile = "-";
  return true;
}

// --monit, --nagios, --zabbix: one convention a run.
Setter Convention(const char* name) {
  return [name](Options* o, const std::string&, std::string* reason) {
    // Naming the same convention twice is accepted; only a different one is refused.
    if (!o->convention.empty() && o->convention != name) {
      *reason = "--" + o->convention + " is given too; a run follows one convention";
      return false;
    }
    o->convention = name;
    return true;
  };
}

// An id of the queue (or "all") for an administration command: on one line.
Setter QueueIds(std::vector<std::string> Options::*field) {
  // Each use appends, so an option can be repeated to name several ids. "all" gets no special
  // treatment here and is stored like an id.
  return [field](Options* o, const std::string& value, std::string* reason) {
    if (value.empty() || HasControl(value)) {
      *reason = "give a queue id as --list-queue shows it, or all";
      return false;
    }
    (o->*field).push_back(value);
    return true;
  };
}

bool AddParameter(Options* o, const std::string& value, std::string* reason) {
  // Tested before the push, so a refused parameter leaves the list as it was. The position in this
  // list is the number CutParameterWarnings reports.
  if (o->parameters.size() >= 65535) {
    *reason = "more than 65535 parameters";
    return false;
  }
  o->parameters.push_back(value);
  return true;
}

}  // namespace

const std::vector<OptionRule>& OptionTable() {
  // Built once, at the first call, and never changed afterwards, so references to its rows stay
  // valid for the rest of the run; ParseOptions relies on that. A row holds the long name, the
  // short letter or 0, whether a value follows, and the setter. The letter s has a row of its own,
  // mail-subject, because it also turns to standard input for the text, which --subject does not.
  static const std::vector<OptionRule> rules = {
      {"server", 0, true, OrCleared(&Options::server, CommandText(&Options::server, "the server name"))},
      {"port", 0, true, OrCleared(&Options::port, Number(&Options::port, 1, 65535))},
      {"from", 0, true, OrCleared(&Options::from, Checked(&Options::from, ParseSender))},
      {"to", 0, true, AddTo},
      {"subject", 0, true, OrCleared(&Options::subject, Text(&Options::subject))},
      {"mail-subject", 's', true, MailSubject},
      {"tls", 0, true,
       OrCleared(&Options::tls, Parsed(&Options::tls, mailkit::ParseTlsMode, "unknown TLS mode ",
                                       " (give auto, starttls, implicit or none)"))},
      {"tls-ca", 0, true, OrCleared(&Options::tlsCa, NonEmpty(&Options::tlsCa, "the file name"))},
      {"tls-no-verify", 0, false, Flag(&Options::tlsNoVerify)},
      {"user", 0, true, OrCleared(&Options::authUser, NonEmpty(&Options::authUser, "the user name"))},
      {"password-file", 0, true, OrCleared(&Options::passwordFile, NonEmpty(&Options::passwordFile, "the file name"))},
      {"password-command", 0, true,
       OrCleared(&Options::passwordCommand, NonEmpty(&Options::passwordCommand, "the command"))},
      {"auth", 0, true,
       OrCleared(&Options::auth, Parsed(&Options::auth, mailkit::ParseAuthMechanism, "unknown mechanism ",
                                        " (give auto, plain, login or xoauth2)"))},
      {"helo", 0, true,
       OrCleared(&Options::helo,
                 Parsed(&Options::helo, ParseHelo, "",
                        " is no host name (letters, digits, hyphens and dots: mail.example.com) nor an address "
                        "literal ([192.0.2.1])"))},
      {"alert-number", 0, true, Number(&Options::alertNumber, 0, 0xffffffffu)},
      {"time", 0, true, Checked(&Options::time, ParseAlertTime)},
      {"computer", 0, true, Text(&Options::computer)},
      {"account", 0, true, Text(&Options::account)},
      {"description", 0, true, Description(false)},
      {"description-file", 0, true, Description(true)},
      {"product", 0, true, OrCleared(&Options::product, Text(&Options::product))},
      {"product-oid", 0, true, Text(&Options::productOid)},
      {"severity", 0, true,
       OrCleared(&Options::severity, Parsed(&Options::severity, ParseSeverity, "unknown severity ",
                                            " (give 0-65535 or informational, warning, error, fatal-error, "
                                            "security)"))},
      {"trap", 0, true, Number(&Options::trapNumber, 0, 65535)},
      {"param", 0, true, AddParameter},
      {"attach", 0, true, AttachOnce},
      {"snmptrapd", 0, false, Flag(&Options::snmptrapd)},
      {"monit", 0, false, Convention("monit")},
      {"nagios", 0, false, Convention("nagios")},
      {"zabbix", 0, false, Convention("zabbix")},
      {"capture", 0, true, Text(&Options::captureDir)},
      {"verbose", 'v', false, Flag(&Options::verbose)},
      {"direct", 0, false, Flag(&Options::direct)},
      {"dry-run", 0, false, Flag(&Options::dryRun)},
      {"library", 0, true, Text(&Options::library)},
      {"config", 0, true, NonEmpty(&Options::config, "the file name")},
      {"no-config", 0, false, Flag(&Options::noConfig)},
      {"queue", 0, true, OrCleared(&Options::queue, NonEmpty(&Options::queue, "the folder name"))},
      {"flush", 0, false, Flag(&Options::flush)},
      {"list-queue", 0, false, Flag(&Options::listQueue)},
      {"queue-connections", 0, true,
       OrCleared(&Options::queueConnections, Number(&Options::queueConnections, 1, kMaxQueueConnections))},
      {"queue-lifetime", 0, true,
       OrCleared(&Options::queueLifetime,
                 Parsed(&Options::queueLifetime, ParseDuration, "",
                        " is no span of time from 1s to 3650d (give seconds, or a number with s, m, h or d: 5d, "
                        "1d12h, 90m)"))},
      {"log", 0, true, OrCleared(&Options::log, NonEmpty(&Options::log, "the log target"))},
      {"now", 0, false, Flag(&Options::now)},
      {"metrics", 0, true, OrCleared(&Options::metrics, NonEmpty(&Options::metrics, "the file name"))},
      {"delete", 0, true, QueueIds(&Options::deleteIds)},
      {"hold", 0, true, QueueIds(&Options::holdIds)},
      {"release", 0, true, QueueIds(&Options::releaseIds)},
      {"retry", 0, true, QueueIds(&Options::retryIds)},
      {"reroute", 0, true, QueueIds(&Options::rerouteIds)},
      {"json", 0, false, Flag(&Options::json)},
      {"check-queue", 0, false, Flag(&Options::checkQueue)},
      {"warning-waiting", 0, true, NonEmpty(&Options::warningWaiting, "the range")},
      {"critical-waiting", 0, true, NonEmpty(&Options::criticalWaiting, "the range")},
      {"warning-failed", 0, true, NonEmpty(&Options::warningFailed, "the range")},
      {"critical-failed", 0, true, NonEmpty(&Options::criticalFailed, "the range")},
      {"warning-oldest", 0, true, NonEmpty(&Options::warningOldest, "the range")},
      {"critical-oldest", 0, true, NonEmpty(&Options::criticalOldest, "the range")},
      {"version", 'V', false, Flag(&Options::version)},
      {"help", 'h', false, Flag(&Options::help)},
  };
  return rules;
}

namespace {

// Century years are leap years only when 400 divides them: 2000 is one, 1900 is not.
bool IsLeapYear(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(long year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long DaysFromCivil(long year, int month, int day) {
  // Counts years from March, so that a leap day is the last day of its year and shifts no month
  // after it. January and February thus belong to the year before.
  year -= month <= 2;
  // Rounds down for negative years too, where plain division would round towards zero. January of
  // year 0 has become year -1 here and gives (-1 - 399) / 400 = -1, which keeps yearOfEra between
  // 0 and 399.
  long era = (year >= 0 ? year : year - 399) / 400;
  long yearOfEra = year - era * 400;
  // Days since 1 March: with March as month 0, (153 * m + 2) / 5 is the number of days before
  // month m, so April gives 155 / 5 = 31.
  long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself: era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080; 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

// Reads exactly `count` digits at *p.
bool Digits(const char** p, int count, int* value) {
  *value = 0;
  // The NUL that ends the text is no digit, so a short text fails here before anything behind it
  // is read. *p moves only when all digits were there.
  for (int i = 0; i < count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>((*p)[i]))) return false;
    *value = *value * 10 + ((*p)[i] - '0');
  }
  *p += count;
  return true;
}

// A date and time of the calendar, as --time writes one.
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "YYYY-MM-DD" at *p, a day the calendar has.
bool ParseDate(const char** p, CivilTime* t) {
  // The order of the tests matters: each runs only if the one before it matched, so parsing stops
  // at the NUL of a text that ends early. After a failure *p may stand anywhere in the date, and
  // the caller must give up.
  if (!Digits(p, 4, &t->year) || *(*p)++ != '-' || !Digits(p, 2, &t->month) || *(*p)++ != '-' ||
      !Digits(p, 2, &t->day)) {
    return false;
  }
  // The month is tested before DaysInMonth is called, because that function uses it as an index
  // into its table.
  return t->month >= 1 && t->month <= 12 && t->day >= 1 && t->day <= DaysInMonth(t->year, t->month);
}

// "Thh:mm" or "Thh:mm:ss" at *p (the T may be a t or a blank), when the
// text goes on with one.
bool ParseClock(const char** p, CivilTime* t) {
  // Without a clock the time stays at midnight and *p does not move, so what follows the date is
  // left to the caller: "2025-01-01Z" is midnight UTC.
  if (**p != 'T' && **p != 't' && **p != ' ') return true;
  ++*p;
  if (!Digits(p, 2, &t->hour) || *(*p)++ != ':' || !Digits(p, 2, &t->minute)) return false;
  if (**p == ':') {
    ++*p;
    if (!Digits(p, 2, &t->second)) return false;
  }
  // Refuses 24:00 and a leap second's :60.
  return t->hour <= 23 && t->minute <= 59 && t->second <= 59;
}

// The zone that ends the text: "Z", or an offset "+hh:mm", "-hhmm".
bool ParseZone(const char* p, int* offsetMinutes) {
  *offsetMinutes = 0;
  if (*p == 'Z' || *p == 'z') return p[1] == '\0';
  if (*p != '+' && *p != '-') return false;
  const int sign = *p++ == '-' ? -1 : 1;
  int hours = 0, minutes = 0;
  if (!Digits(&p, 2, &hours)) return false;
  // The colon is optional: "+05:30" and "+0530" both give 330 minutes.
  if (*p == ':') ++p;
  if (!Digits(&p, 2, &minutes) || hours > 23 || minutes > 59) return false;
  *offsetMinutes = sign * (hours * 60 + minutes);
  return *p == '\0';
}

// A time without a zone is local time, as the clock on the wall shows it.
bool LocalSeconds(const CivilTime& t, long long* seconds) {
  std::tm local{};
  // A std::tm counts years from 1900 and months from 0.
  local.tm_year = t.year - 1900;
  local.tm_mon = t.month - 1;
  local.tm_mday = t.day;
  local.tm_hour = t.hour;
  local.tm_min = t.minute;
  local.tm_sec = t.second;
  // A negative value asks mktime to work out whether daylight saving time is in force at that
  // moment; 0 would read a summer time as standard time.
  local.tm_isdst = -1;
  // -1 is also a moment of its own (1969-12-31T23:59:59Z): mktime tells a
  // failure by leaving the weekday unset.
  local.tm_wday = -1;
  const std::time_t moment = std::mktime(&local);
  if (local.tm_wday < 0) return false;
  *seconds = static_cast<long long>(moment);
  return true;
}

bool ParseIsoTime(const std::string& text, long long* seconds) {
  const char* p = text.c_str();
  CivilTime t;
  if (!ParseDate(&p, &t) || !ParseClock(&p, &t)) return false;
  // Nothing after the date or the clock means no zone was given. Text that is left over must be a
  // complete zone, or the whole value is refused.
  if (*p == '\0') return LocalSeconds(t, seconds);
  // With a zone, the fields are counted as if they were UTC and the offset is then taken off:
  // 09:30 at +01:00 is 08:30 UTC. The machine's own time zone plays no part.
  int offsetMinutes = 0;
  if (!ParseZone(p, &offsetMinutes)) return false;
  *seconds = DaysFromCivil(t.year, t.month, t.day) * 86400LL + t.hour * 3600LL + t.minute * 60LL + t.second -
             offsetMinutes * 60LL;
  return true;
}

}  // namespace

// Takes either a bare number of seconds or pairs of number and unit that are added up: "1d12h" is
// 86400 + 43200 = 129600. Units may come in any order and may repeat. The result must lie between
// 1 second and 3650 days; *seconds can be written even when that fails, so use it only on true.
bool ParseDuration(const std::string& text, int64_t* seconds) {
  constexpr int64_t kMost = 3650LL * 86400;
  uint64_t number = 0;
  if (ParseUnsigned(text, kMost, &number)) {
    *seconds = static_cast<int64_t>(number);
    return number >= 1;
  }
  int64_t total = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t digits = text.find_first_not_of("0123456789", at);
    // The first test catches a unit without a number, as in "h", the second a number without a
    // unit at the end, as in "1h30".
    if (digits == at || digits == std::string::npos) return false;
    if (!ParseUnsigned(text.substr(at, digits - at), kMost, &number)) return false;
    int64_t unit = 0;
    switch (text[digits]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: return false;
    }
    total += static_cast<int64_t>(number) * unit;
    // Tested in each round, which also rules out overflow: a number is at most 315360000 and a
    // unit at most 86400, so one product is about 2.7e13 and the total before it no more than
    // kMost.
    if (total > kMost) return false;
    at = digits + 1;
  }
  *seconds = total;
  return total >= 1;
}

bool ParseSeverity(const std::string& text, uint16_t* code) {
  uint64_t number = 0;
  if (ParseUnsigned(text, 65535, &number)) {
    *code = static_cast<uint16_t>(number);
    return true;
  }
  // Case, blanks and underscores are evened out before the comparison, so "Fatal Error" and
  // "fatal_error" both find "fatal-error".
  std::string name;
  for (char c : text) {
    name.push_back(c == ' ' || c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  static const struct {
    const char* name;
    uint16_t code;
  } names[] = {{"informational", 1}, {"info", 1},  {"warning", 2},        {"error", 3},
               {"fatal-error", 4},   {"fatal", 4}, {"security-alert", 5}, {"security", 5}};
  for (const auto& entry : names) {
    if (name == entry.name) {
      *code = entry.code;
      return true;
    }
  }
  return false;
}

bool ParseAlertTime(const std::string& text, int32_t* seconds, std::string* error) {
  long long value = 0;
  // True for digits with at most one minus sign in front. A lone "-" would pass the search, as
  // nothing follows the sign, and needs the test of its own.
  bool numeric = !text.empty() && text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) ==
                                      std::string::npos && text != "-";
  if (numeric) {
    uint64_t magnitude = 0;
    bool negative = text[0] == '-';
    // The bound is 2^31 and not one less, so that -2147483648, the lowest value that fits, can be
    // read. A number beyond it is replaced by 2^32, which the range check below refuses; the user
    // then hears that the time is out of range, not that it is malformed.
    if (!ParseUnsigned(negative ? text.substr(1) : text, 1ull << 31, &magnitude)) magnitude = 1ull << 32;
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  } else if (!ParseIsoTime(text, &value)) {
    *error = "\"" + text + "\" is neither seconds since 1970 nor an ISO-8601 date and time "
             "such as 2025-01-01T09:30:00Z";
    return false;
  }
  // Covers both forms, since a date with a four-digit year can also lie far outside 32 bits.
  if (value < INT32_MIN || value > INT32_MAX) {
    *error = "\"" + text + "\" lies outside what the alert can hold "
             "(1901-12-13T20:45:52Z to 2038-01-19T03:14:07Z)";
    return false;
  }
  *seconds = static_cast<int32_t>(value);
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error, std::vector<std::string>* given) {
  std::vector<mailkit::CommandLineOption> rows;
  for (const OptionRule& rule : OptionTable()) {
    rows.push_back({rule.name, rule.shortName, rule.takesValue,
                    [&rule, options, given](const std::string& value, std::string* reason) {
                      // Noted before the setter runs, so `given` also names options whose value
                      // was refused, and names a repeated option as often as it came.
                      if (given != nullptr) given->push_back(rule.name);
                      return rule.set(options, value, reason);
                    }});
  }
  std::vector<std::string> operands;
  // A failure does not end the function: the operands are still sorted below, and the result is
  // returned at the end of whichever branch applies.
  bool valid = mailkit::ParseCommandLine(argc, argv, rows, &operands, error);
  // What the operands mean depends on the options, so this can be decided only after parsing.
  // Behind a queue command they are further ids: in "--delete A B" the option takes A, and B joins
  // the same list here.
  if (std::vector<std::string>* ids = QueueCommandIds(options)) {
    ids->insert(ids->end(), operands.begin(), operands.end());
    return valid;
  }
  if (ConventionTakesArguments(options->convention)) {
    options->arguments = operands;
    return valid;
  }
  // Recipients given as operands are recorded as if --to had been used.
  if (given != nullptr && !operands.empty()) given->push_back("to");
  for (const std::string& operand : operands) {
    std::string reason;
    // AddRecipients stands first in the condition so that it runs for each operand, even after a
    // failure; `valid` only makes sure that the first error message is the one that stays.
    if (!AddRecipients(operand, &options->to, &reason) && valid) {
      *error = "recipient " + reason + " (arguments that are no options are recipients)";
      valid = false;
    }
  }
  return valid;
}

// Returns the first list that is not empty, in the order delete, hold, release, retry, reroute, or
// null when no queue command was given. The pointer leads into `o` and lives no longer than it
// does.
const std::vector<std::string>* QueueCommandIds(const Options& o) {
  for (const std::vector<std::string>* ids : {&o.deleteIds, &o.holdIds, &o.releaseIds, &o.retryIds, &o.rerouteIds}) {
    if (!ids->empty()) return ids;
  }
  return nullptr;
}

std::vector<std::string>* QueueCommandIds(Options* o) {
  // Casting const away is allowed here because the list belongs to *o, which the caller passed as
  // changeable.
  return const_cast<std::vector<std::string>*>(QueueCommandIds(static_cast<const Options&>(*o)));
}

// Compares with the long names only, without dashes; a short letter is not found. Flags and
// conventions ignore the value.
bool ApplyOption(const std::string& name, const std::string& value, Options* options, std::string* reason) {
  for (const OptionRule& rule : OptionTable()) {
    if (name == rule.name) return rule.set(options, value, reason);
  }
  *reason = "no such option";
  return false;
}

namespace {

// Reads at most `limit` bytes and one more, to tell whether there was more.
bool ReadBounded(std::FILE* file, size_t limit, std::string* text) {
  char chunk[8192];
  while (text->size() <= limit) {
    // Never asks for more than is missing up to limit + 1, and the loop's condition keeps that
    // subtraction from going below 1. `text` should come in empty, since what it already holds
    // counts towards the limit.
    size_t count = std::fread(chunk, 1, std::min(sizeof chunk, limit + 1 - text->size()), file);
    if (count == 0) break;
    text->append(chunk, count);
  }
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
  return !std::ferror(file);
}

// A text read one byte past kMaxDescriptionBytes is cut to the bound, between
// two UTF-8 characters when it is UTF-8, and says so at its end.
void CutLongDescription(std::string* text, const std::string& source, std::vector<std::string>* warnings) {
  if (text->size() <= kMaxDescriptionBytes) return;
  size_t cut = kMaxDescriptionBytes;
  // The byte at `cut` is the first one dropped. While it is a continuation byte (10xxxxxx) the cut
  // would split a character, so it moves back to that character's first byte; three steps are
  // enough, as a UTF-8 character has at most four bytes. The limit also means that text in another
  // encoding loses no more than three extra bytes.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xc0u) == 0x80; ++i) --cut;
  text->resize(cut);
  *text += "\n[cut: the description was longer than " + std::to_string(kMaxDescriptionBytes) + " bytes]";
  warnings->push_back("the description from " + source + " is longer than " + std::to_string(kMaxDescriptionBytes) +
                      " bytes; the mail holds its first " + std::to_string(cut));
}

// The text with each NUL byte written as \x00: the library takes a C string.
std::string WithNulBytesWritten(const std::string& text, const std::string& source,
                                std::vector<std::string>* warnings) {
  std::string written;
  size_t nulBytes = 0;
  for (char c : text) {
    if (c == '\0') {
      written += "\\x00";
      ++nulBytes;
    } else {
      written += c;
    }
  }
  if (nulBytes > 0) {
    warnings->push_back("the description from " + source + " holds " + std::to_string(nulBytes) + " NUL byte" +
                        (nulBytes == 1 ? "" : "s") + ", written as \\x00");
  }
  return written;
}

}  // namespace

bool LoadDescription(Options* o, std::FILE* standardInput, std::vector<std::string>* warnings,
                     std::string* error) {
  // Nothing to do when the description was given as text or not at all. As a successful load
  // clears descriptionFile, a second call ends here as well.
  if (!o->descriptionFile) return true;
  // A reference into the field itself, so descriptionFile may be reset only after the last use of
  // `path`.
  const std::string& path = *o->descriptionFile;
  bool fromStandardInput = path == "-";
  std::string source = fromStandardInput ? std::string("standard input") : path;
  std::FILE* file = fromStandardInput ? standardInput : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "--description-file " + path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  std::string text;
  bool read = ReadBounded(file, kMaxDescriptionBytes, &text);
  // Saved before fclose, which may change errno.
  int readError = errno;
  // Standard input belongs to the caller and stays open.
  if (!fromStandardInput) std::fclose(file);
  if (!read) {
    *error = "the description from " + source + " cannot be read: " + std::strerror(readError);
    return false;
  }
  // Has to see the text as it was read: the extra byte from ReadBounded is the only sign that
  // there was more, and trimming line ends first could remove it.
  CutLongDescription(&text, source, warnings);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Comes after the cut, so kMaxDescriptionBytes bounds the bytes read; each NUL then grows from
  // one byte to four.
  const std::string description = WithNulBytesWritten(text, source, warnings);
  o->description = description;
  o->descriptionFile.reset();
  return true;
}

std::vector<std::string> CutParameterWarnings(const std::vector<std::string>& parameters) {
  std::vector<std::string> warnings;
  for (size_t i = 0; i < parameters.size(); ++i) {
    // The line's lead-in takes part of its room and grows with the number: 7 bytes for parameter
    // 0, 8 for parameter 10. Only its length is used here.
    size_t prefix = std::string("   (" + std::to_string(i) + ") ").size();
    // A line that fills the bound exactly still fits and gets no warning.
    if (prefix + parameters[i].size() <= kParameterLineBytes) continue;
    warnings.push_back("parameter " + std::to_string(i) + " is " + std::to_string(parameters[i].size()) +
                       " bytes long; the mail shows at most its first " +
                       std::to_string(kParameterLineBytes - prefix) + " (the library cuts a parameter line at " +
                       std::to_string(kParameterLineBytes) + " bytes): " + Quoted(parameters[i].substr(0, 40) + "..."));
  }
  return warnings;
}

}  // namespace alertmail_send
