// The command line of alertmail-send: every field of the alert and of the
// delivery, and the program's own switches.
#ifndef ALERTMAIL_TOOLS_SEND_OPTIONS_H
#define ALERTMAIL_TOOLS_SEND_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mailkit/net/upstream.h"

namespace alertmail_send {

struct Options {
  // Delivery.
  std::optional<std::string> server;
  std::optional<uint16_t> port;            // host byte order; absent: the smtp service's port
  std::optional<std::string> from;         // a bare address
  std::vector<std::string> to;             // bare addresses; joined with "," for the library
  std::optional<std::string> subject;      // a %token% template
  // The connection to the real server (through the relay, and the queue's).
  std::optional<mailkit::TlsMode> tls;     // absent: auto
  std::optional<std::string> tlsCa;        // a further CA file to trust
  bool tlsNoVerify = false;                // no certificate check (warned about on every run)
  std::optional<std::string> authUser;     // --user: the login at the server; absent: no AUTH
  std::optional<std::string> passwordFile;     // where the secret for authUser comes from
  std::optional<std::string> passwordCommand;  // (else ALERTMAIL_PASSWORD; see secret.h)
  std::optional<mailkit::AuthMechanism> auth;  // absent: auto
  std::optional<std::string> helo;         // the name in EHLO; absent: DefaultHeloName()
  // The alert.
  uint32_t alertNumber = 0;
  std::optional<int32_t> time;             // absent: now
  std::optional<std::string> computer;
  std::optional<std::string> account;      // the user account the alert concerns
  std::optional<std::string> description;      // given: the body shows it
  std::optional<std::string> descriptionFile;  // read into `description` ("-": standard input)
  // The product and trap (any of these gives the alert a trap record).
  std::optional<std::string> product;
  std::optional<std::string> productOid;
  std::optional<uint16_t> severity;
  std::optional<uint16_t> trapNumber;
  std::vector<std::string> parameters;
  std::optional<std::string> attachment;
  // The program.
  std::optional<std::string> captureDir;
  std::optional<std::string> library;
  std::optional<std::string> config;       // the one configuration file to read (config.h)
  bool noConfig = false;                   // read no configuration file
  // A monitoring system's convention (conventions.h): "monit", "nagios",
  // "zabbix"; empty for none. With one that takes them, the arguments that
  // are no options are its input, not recipients.
  std::string convention;
  std::vector<std::string> arguments;
  // What the user must hear once the run is decided to build an alert
  // (said by ReadAlertInputs): what a convention could not take.
  std::vector<std::string> inputWarnings;
  // The queue: deliver in the background, retry, flush, list.
  std::optional<std::string> queue;        // the queue folder; absent: deliver now, no queue
  bool flush = false;                      // deliver what is due in the queue, then exit
  bool listQueue = false;                  // show the queue, then exit
  std::optional<int> queueConnections;     // at most this many at once; absent: 1
  std::optional<int64_t> queueLifetime;    // seconds a message may wait; absent: 5 days
  std::optional<std::string> log;          // "syslog", "stderr" or a file; absent: see mailkit/log/log.h
  bool now = false;                        // --flush --now: every waiting message, its back-off ignored
  std::optional<std::string> metrics;      // the Prometheus metrics file each flush writes
  // Administration: the ids each command works on, as --list-queue shows
  // them, or "all"; arguments that are no options add to the one given.
  std::vector<std::string> deleteIds;
  std::vector<std::string> holdIds;
  std::vector<std::string> releaseIds;
  std::vector<std::string> retryIds;
  std::vector<std::string> rerouteIds;
  bool json = false;                       // --list-queue --json: one object per message
  // The monitoring-plugin check of the queue and its threshold ranges (as
  // given; the check reads them, so that a bad one is its UNKNOWN).
  bool checkQueue = false;
  std::optional<std::string> warningWaiting;
  std::optional<std::string> criticalWaiting;
  std::optional<std::string> warningFailed;
  std::optional<std::string> criticalFailed;
  std::optional<std::string> warningOldest;
  std::optional<std::string> criticalOldest;
  bool verbose = false;
  bool direct = false;
  bool snmptrapd = false;
  bool dryRun = false;
  bool help = false;
  bool version = false;
};

// One option of the command line: its long name (without the dashes), its
// short name (0: none), whether it takes a value, and what it sets. A new
// option is one row of OptionTable() (and its text in the help and manual).
struct OptionRule {
  const char* name;
  char shortName;
  bool takesValue;
  // false and a reason (without the option's name) for a bad value.
  std::function<bool(Options*, const std::string& value, std::string* reason)> set;
};
const std::vector<OptionRule>& OptionTable();

// Parses argv with getopt_long over OptionTable(); arguments that are no
// option (and all after "--") are recipients, as for sendmail, or the ids of
// the administration command given (--delete ID ID...), or, with a
// convention that takes them (--zabbix), go to options->arguments. false and
// a message naming the first bad argument; *options then holds what the other
// arguments set. Not for two threads at once.
// With `given`, the long names of the options given go there, and "to" when
// there are recipient arguments.
//
// An empty value of an option that stands for a configuration key
// (--server=, --queue "") clears it: the option's default again, whatever a
// file or an earlier option said. A second --attach is refused (the mail
// takes one attachment); -s SUBJECT, as mail(1) is called, is the subject,
// and the description is then read from standard input unless one is given.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error,
                  std::vector<std::string>* given = nullptr);
// Applies one option by its long name (without "--"), as the command line
// would: false and the reason for a bad value (or an unknown name).
bool ApplyOption(const std::string& name, const std::string& value, Options* options, std::string* reason);
// The ids of the first administration command the options give (--delete,
// --hold, --release, --retry, --reroute, in that order); null for none.
const std::vector<std::string>* QueueCommandIds(const Options& options);
std::vector<std::string>* QueueCommandIds(Options* options);
// What only makes sense together (a server or --capture, recipients, a
// readable attachment, ...) is checked by the plan of the run (plan.h).

// The most of a description the program reads from a file or standard input.
inline constexpr size_t kMaxDescriptionBytes = 1u << 20;
// Reads options->descriptionFile (when set; "-" is `standardInput`) into
// options->description: at most kMaxDescriptionBytes (a longer one is cut,
// and says so at its end), its final line break dropped (as a shell's
// command substitution does), a NUL byte written as \x00 (the library takes
// a C string). Warnings for the user go to *warnings. false and a message
// when the file cannot be read.
bool LoadDescription(Options* options, std::FILE* standardInput, std::vector<std::string>* warnings,
                     std::string* error);

// The library writes each trap parameter as a line "   (<index>) <entry>" of
// at most this many bytes and cuts what is longer.
inline constexpr size_t kParameterLineBytes = 1999;
// A warning for every parameter the library will cut.
std::vector<std::string> CutParameterWarnings(const std::vector<std::string>& parameters);

// A span of time as --queue-lifetime takes it: a number of seconds, or
// numbers each with a unit s, m, h, d ("5d", "1d12h", "90m"), from 1 second
// to 3650 days. false for anything else.
bool ParseDuration(const std::string& text, int64_t* seconds);
inline constexpr int kMaxQueueConnections = 32;

// Parsers, also for the trap input.
bool ParseAlertTime(const std::string& text, int32_t* seconds, std::string* error);
bool ParseSeverity(const std::string& text, uint16_t* code);

const char* HelpText();

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_OPTIONS_H
