// The log of one run of alertmail-send, settled before anything else is
// judged: from --log, else the configuration's `log`, else the default
// (mailkit/log/log.h). So every run that ends without delivering or
// queueing its alert leaves one line there saying why, an invalid argument
// (exit status 2, naming the option or the file and line) included, also
// where standard error goes nowhere (under a trap daemon). A configuration
// file that cannot be read names no log: its failure goes to --log, else the
// default log.
//
// Where syslog cannot be reached, the log falls back to standard error and,
// with a queue, to the file .log in the queue folder (see mailkit::LogSetup).
#ifndef ALERTMAIL_TOOLS_SEND_RUN_LOG_H
#define ALERTMAIL_TOOLS_SEND_RUN_LOG_H

#include <string>

#include "inputs/options.h"
#include "mailkit/log/log.h"
#include "plan.h"

namespace alertmail_send {

// For tests only: the path of the syslog socket in place of /dev/log, so
// that a test can catch the lines on a socket of its own, or run as in a
// container without a logger (a path where none is). It moves only where
// lines go that the same user could send elsewhere with --log; it is not
// read in a set-user-ID or set-group-ID process.
inline constexpr const char* kTestSyslogSocketVariable = "ALERTMAIL_TEST_SYSLOG_SOCKET";
// The queue's log while syslog cannot be reached: DIR/.log.
inline constexpr const char* kQueueLogName = ".log";

// Where the options send the log: their --log (or `log`), the syslog socket
// (kTestSyslogSocketVariable, else /dev/log), the queue's fall-back file.
mailkit::LogSetup LogSetupOf(const Options& options);

// Opens the log the options name, with failures echoed on standard error. A
// log file that cannot be opened is no reason to lose an alert: syslog takes
// its place, and its first line says why.
void SettleLog(const Options& options, mailkit::Log* log);

// The server as the failure line and the log name it: --server, at --port or
// the smtp service's, as the queue's lines name a route's. REQUIRES:
// options.server.
std::string ServerOf(const Options& options);

// Ends a run that failed before its alert was delivered or queued: the
// reason on standard error ("alertmail-send: " and the reason), and one line
// in the log ("not queued", "not delivered", else "--flush failed" and the
// like for `mode`, with the recipients and the server where the mode mails
// an alert, the reason and the exit status). Returns `exitStatus`.
int EndRun(mailkit::Log* log, const Options& options, Mode mode, const std::string& reason, int exitStatus);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_RUN_LOG_H
