/*
 * Turns a run's options into a log setup, opens the log with it, and closes a failed run with one
 * message and one record. SettleLog gets its setup from LogSetupOf; EndRun later writes to that
 * same log, choosing the event's wording and fields by mode.
 */
#include "run_log.h"

#include <cstdlib>

#include "mailkit/io/io.h"
#include "mailkit/net/route.h"
#include "output.h"

namespace alertmail_send {

namespace {

// What a failed run of `mode` is logged as.
std::string FailureEvent(Mode mode) {
  switch (mode) {
    case Mode::kQueue:
      return "not queued";
    case Mode::kDirect:
    case Mode::kRelay:
      return "not delivered";
    default:
      return std::string(ModeOption(mode)) + " failed";
  }
}

bool MailsAnAlert(Mode mode) {
  return mode == Mode::kCapture || mode == Mode::kQueue || mode == Mode::kDirect || mode == Mode::kRelay;
}

}  // namespace

mailkit::LogSetup LogSetupOf(const Options& o) {
  mailkit::LogSetup setup;
  if (o.log) setup.target = *o.log;
  const char* socket = secure_getenv(kTestSyslogSocketVariable);
  if (socket != nullptr && socket[0] != '\0') setup.syslogSocket = socket;
  // A queue of /var/q gives /var/q/.log; without a queue no fallback file is set here.
  if (o.queue) setup.fallbackFile = *o.queue + "/" + kQueueLogName;
  return setup;
}

void SettleLog(const Options& o, mailkit::Log* log) {
  mailkit::LogSetup setup = LogSetupOf(o);
  std::string error;
  const bool opened = log->Open(setup, &error);
  if (!opened) {
    // Only the target changes: socket and fallback file still hold for the second attempt. Its own
    // error is dropped, so `error` keeps the first reason for the warning below.
    setup.target = "syslog";
    std::string unused;
    log->Open(setup, &unused);
  }
  log->EchoFailures(true);
  if (!opened) log->Write(mailkit::LogLevel::kWarning, error + "; logging to syslog instead");
}

std::string ServerOf(const Options& o) {
  mailkit::Route reached;
  reached.server = *o.server;
  reached.port = o.port ? *o.port : mailkit::SmtpServicePort();
  return mailkit::RouteServer(reached);
}

int EndRun(mailkit::Log* log, const Options& o, Mode mode, const std::string& reason, int exitStatus) {
  Complain(reason);
  mailkit::LogEvent event;
  event.event = FailureEvent(mode);
  if (MailsAnAlert(mode)) event.recipients = o.to;
  // Capture records recipients but no server. Testing o.server first keeps ServerOf from
  // dereferencing an empty optional.
  if (MailsAnAlert(mode) && mode != Mode::kCapture && o.server && !o.server->empty()) event.server = ServerOf(o);
  event.reason = reason;
  event.exitStatus = exitStatus;
  log->RecordTold(event);
  return exitStatus;
}

}  // namespace alertmail_send
