// alertmail-send: a host program for the alertmail library. It loads the
// library, builds one alert from its arguments (or from a trap daemon's
// notification), has the library mail it, and says whether it was delivered.
//
// Between the library and the server the program places a loopback relay of
// its own (unless --direct): the library exports only its status, so what the
// conversation showed is the only honest source for why a delivery failed.
// Towards a server the relay also does what the library cannot (its own EHLO
// name, TLS, AUTH) and passes the library's commands on in lockstep.
//
// A run is decided once (plan.h): main() makes the plan and calls the one
// function of its mode.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "alert.h"
#include "extension_host.h"
#include "exit_status.h"
#include "mailkit/io/io.h"
#include "mailkit/queue/log.h"
#include "mailkit/view/mail_view.h"
#include "mailkit/smtpd/relay.h"
#include "mailkit/smtpd/smtp_sink.h"
#include "mailkit/base/sys.h"
#include "settings/option_sources.h"
#include "inputs/options.h"
#include "output.h"
#include "plan.h"
#include "queue_commands.h"
#include "queue_mode.h"
#include "settings/upstream_settings.h"

namespace alertmail_send {
namespace {

constexpr int kExitDelivered = kExitDeliveredOrQueued;
constexpr int kExitNotDelivered = kExitFailed;
constexpr int kExitInvalid = kExitUsage;
constexpr int kAttempts = 3;

std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// Each stored mail, read back from its file (at most `limit` bytes of it).
void ShowCaptured(const std::vector<mailkit::SinkMessage>& messages, size_t limit) {
  if (messages.empty()) {
    std::printf("(no mail reached the capture sink)\n");
    return;
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    const mailkit::SinkMessage& m = messages[i];
    std::vector<std::string> recipients;
    for (const std::string& r : m.rcptTo) recipients.push_back("<" + r + ">");
    PrintLine("=== mail " + std::to_string(i + 1) + " of " + std::to_string(messages.size()) + ": " + m.path +
              " (" + std::to_string(m.size) + " bytes)");
    PrintLine("envelope: from <" + m.mailFrom + "> to " + Joined(recipients, ", "));
    std::printf("\n");
    std::string data;
    bool cut = false;
    if (!mailkit::ReadStoredMessage(m.path, limit, &data, &cut)) std::printf("(the file cannot be read)\n");
    std::fputs(mailkit::RenderMail(data).c_str(), stdout);
    std::printf("\n");
  }
}

// What became of a delivery made without a queue.
struct Outcome {
  int exitStatus = kExitDelivered;
  std::string line;    // the result line
  std::string reason;  // why it failed, for the log; "" when it did not
};

// The exit status of a failed delivery from the library's last attempt: a
// 5xx it got is permanent (1); no connection, a time-out, a 4xx is
// temporary (75), so that the caller may try again. An opening of the
// relay's that failed for good (a certificate that is not trusted, no
// STARTTLS where it is required) is answered with that failure on the later
// attempts: trying again cannot mend it (1).
int ExitStatusOfLastAttempt(const mailkit::RelayedConversation& last) {
  if (last.repeatedFailure) return kExitFailed;
  mailkit::DeliveryOutcome outcome;
  outcome.replyCode = last.failedCode;
  return ExitStatusWithoutQueue(outcome);
}

// The result line and the exit status. Why a delivery failed is taken from
// what the relay saw of the library's last attempt: the relay serves only
// this process's connections, so each conversation is one of the library's
// attempts, in order.
// `server` names the server in the failure line; with `direct` the library
// spoke to it itself, so no conversation tells why.
Outcome JudgeDelivery(uint32_t status, bool direct, const std::vector<mailkit::RelayedConversation>& conversations,
                      const std::string& server) {
  Outcome outcome;
  if (ALERTMAIL_STATUS_SUCCEEDED(status)) {
    outcome.line = "delivered";
    return outcome;
  }
  const std::string statusText = StatusText(status);
  if (status == EXT_STATUS_INVALID_ARGUMENT) {
    outcome.exitStatus = kExitInvalid;
    outcome.reason = "the library refused the arguments (status " + statusText + ")";
    outcome.line = "not delivered: " + outcome.reason;
    return outcome;
  }
  outcome.exitStatus = kExitNotDelivered;
  std::string why;
  if (direct) {
    why = "not known (the library reports only its status; run without --direct to see why)";
    // Nothing tells a refusal from a server that was down: try again.
    if (status == EXT_STATUS_SEND_FAILED) outcome.exitStatus = kExitTempFail;
  } else if (conversations.empty()) {
    why = "the library made no connection";
  } else if (conversations.back().repeatedFailure) {
    // The connection to the server failed for good on an earlier attempt;
    // the relay answered the later ones with that failure.
    why = conversations.back().upstreamFailure;
    outcome.exitStatus = ExitStatusOfLastAttempt(conversations.back());
  } else {
    why = "(attempt " + std::to_string(conversations.size()) + ") " +
          mailkit::DescribeFailure(conversations.back(), server);
    outcome.exitStatus = ExitStatusOfLastAttempt(conversations.back());
  }
  outcome.reason = why;
  if (status == EXT_STATUS_SEND_FAILED) {
    outcome.line = "not delivered after " + std::to_string(kAttempts) + " attempts: status " + statusText +
                   "; last error: " + why;
  } else {
    outcome.line = "not delivered: status " + statusText + "; last error: " + why;
  }
  return outcome;
}

// The log's line for a delivery made without a queue: one per alert, with
// the Message-ID the relay saw go by.
void LogDelivery(mailkit::Log* log, const Options& o, const Outcome& outcome,
                 const std::vector<mailkit::RelayedConversation>& conversations, const std::string& server) {
  mailkit::LogEvent event;
  event.event = outcome.reason.empty() ? "delivered" : "not delivered";
  for (const mailkit::RelayedConversation& c : conversations) {
    if (!c.messageId.empty()) event.messageId = c.messageId;
  }
  event.recipients = o.to;
  event.server = server;
  event.reason = outcome.reason;
  log->Record(event);
}

// Starts the relay in lockstep towards the server. false after complaining.
bool StartRelay(const Options& o, const mailkit::UpstreamSettings* upstream, mailkit::ConversationRelay* relay) {
  mailkit::RelayOptions relayOptions;
  relayOptions.onlyThisProcess = true;
  if (o.verbose) relayOptions.show = ShowLine;
  relayOptions.upstream = std::make_shared<const mailkit::UpstreamSettings>(*upstream);
  relayOptions.explain = [upstream](const mailkit::UpstreamFailure& failure) {
    return ExplainUpstreamFailure(failure, *upstream);
  };
  std::string error;
  if (!relay->Start(relayOptions, &error)) {
    Complain("cannot start the loopback relay: " + error);
    return false;
  }
  return true;
}

// Towards a server, before the library is loaded: the settings, the secret
// among them (a bad one is an invalid argument), then the relay, whose
// connection to the server is under way while the library loads, then the
// TLS context, made while that connection waits for the server's greeting
// (a CA file that cannot be used is an invalid argument too; the connection
// waits for the context before TLS, so nothing was sent). 0, or the exit
// status after complaining.
int StartTowardsServer(const Options& o, Secret* secret, mailkit::UpstreamSettings* upstream,
                       mailkit::ConversationRelay* relay) {
  std::string error;
  if (!MakeUpstreamSettings(o, secret, upstream, &error)) {
    Complain(error);
    return kExitInvalid;
  }
  if (!StartRelay(o, upstream, relay)) return kExitNotDelivered;
  if (TlsIsCertain(o, *upstream) && !AwaitTlsContext(upstream, &error)) {
    Complain(error);
    return kExitInvalid;
  }
  return kExitDelivered;
}

// The library, loaded and registered with as a host does once before it
// sends; detached and unloaded when this goes, on whichever path the run
// ends (unloading twice is harmless: the queue lets go of it earlier).
struct HostedLibrary {
  HostedLibrary() = default;
  HostedLibrary(const HostedLibrary&) = delete;
  HostedLibrary& operator=(const HostedLibrary&) = delete;
  ~HostedLibrary() { UnloadExtension(&extension); }

  // false after complaining.
  bool Load(const Options& o) {
    std::string error;
    if (!LoadExtension(o.library ? *o.library : std::string(), &extension, &error)) {
      Complain(error);
      return false;
    }
    registration = RegisterWithLibrary(extension);
    return true;
  }

  LoadedExtension extension;
  Registration registration;
};

void WarnOfUpstream(const Options& o) {
  for (const std::string& warning : UpstreamWarnings(o)) Warn(warning);
}

// The inputs of an alert, and what every run with these options must hear.
// false after complaining.
bool PrepareAlert(Options* o) {
  if (!ReadAlertInputs(o)) return false;
  WarnOfUpstream(*o);
  return true;
}

// The server as the failure line and the log name it: --server, at --port or
// the smtp service's, as the queue's lines name a route's. REQUIRES:
// o.server (the modes that reach a server require it).
std::string ServerOf(const Options& o) {
  mailkit::Route reached;
  reached.server = *o.server;
  reached.port = o.port ? *o.port : mailkit::SmtpServicePort();
  return mailkit::RouteServer(reached);
}

// The port the library is given for --port: -1 for the smtp service's.
int32_t PortOf(const Options& o) { return o.port ? PortArgument(*o.port) : -1; }

// The result line of a delivery made now, its log line, its exit status.
int Conclude(uint32_t status, const Options& o, const std::vector<mailkit::RelayedConversation>& conversations,
             mailkit::Log* log) {
  const std::string server = ServerOf(o);
  const Outcome outcome = JudgeDelivery(status, o.direct, conversations, server);
  PrintLine(outcome.line);
  std::fflush(stdout);
  LogDelivery(log, o, outcome, conversations, server);
  return outcome.exitStatus;
}

int RunHelp() {
  std::fputs(HelpText(), stdout);
  return kExitDelivered;
}

int RunVersion(const Options& o) {
  WarnOfUpstream(o);
  HostedLibrary library;
  if (!library.Load(o)) return kExitNotDelivered;
  PrintLine(library.registration.versionText);
  PrintLine("library: " + library.extension.path);
  PrintLine("policy OID: " + library.registration.policyOid);
  return ALERTMAIL_STATUS_SUCCEEDED(library.registration.status) ? kExitDelivered : kExitNotDelivered;
}

int RunDryRun(Options& o) {
  if (!PrepareAlert(&o)) return kExitInvalid;
  HostedLibrary library;
  if (!library.Load(o)) return kExitNotDelivered;
  const Alert alert(o);
  ShowAlert(alert, o.server ? *o.server : std::string("127.0.0.1"), PortOf(o));
  return kExitDelivered;
}

// The mail goes to the program's own sink, which keeps the conversation for
// the transcript and the failure line, and is shown; it is not logged (a
// capture is for trying things out).
int RunCapture(Options& o) {
  if (!PrepareAlert(&o)) return kExitInvalid;
  HostedLibrary library;
  if (!library.Load(o)) return kExitNotDelivered;
  const Alert alert(o);
  mailkit::SmtpSink sink;
  mailkit::SinkOptions sinkOptions;
  sinkOptions.directory = *o.captureDir;
  sinkOptions.onlyThisProcess = true;
  sinkOptions.keepConversations = true;  // the library's attempts, for the result line
  // A line and a conversation bounded as through the relay (the library's
  // own limits end its attempts sooner).
  sinkOptions.idleTimeoutMs = mailkit::RelayOptions().idleTimeoutMs;
  sinkOptions.sessionTimeoutMs = mailkit::RelayOptions().sessionTimeoutMs;
  if (o.verbose) sinkOptions.notice = sinkOptions.show = ShowLine;
  std::string error;
  if (!sink.Start(sinkOptions, &error)) {
    Complain("--capture " + error);
    return kExitInvalid;
  }
  const uint32_t status = SendAlert(library.extension, alert, "127.0.0.1", PortArgument(sink.port()));
  sink.Stop();
  ShowCaptured(sink.Messages(), sink.options().maxMessageBytes);
  const Outcome outcome = JudgeDelivery(status, o.direct, sink.Conversations(), "the capture sink");
  PrintLine(outcome.line);
  std::fflush(stdout);
  return outcome.exitStatus;
}

// With a queue the secret is read when the message is delivered, and
// nothing goes towards the server now: only what can be checked without
// the secret or the trust store is.
int RunQueue(Options& o) {
  if (!PrepareAlert(&o)) return kExitInvalid;
  std::string error;
  if (!CheckUpstreamOptions(o, &error)) {
    Complain(error);
    return kExitInvalid;
  }
  HostedLibrary library;
  if (!library.Load(o)) return kExitNotDelivered;
  const Alert alert(o);
  mailkit::Log log;
  OpenLog(o, &log);
  return QueueAlert(
      o, [&](uint16_t port) { return SendAlert(library.extension, alert, "127.0.0.1", PortArgument(port)); },
      [&library] { UnloadExtension(&library.extension); }, &log);
}

int RunDirect(Options& o) {
  if (!PrepareAlert(&o)) return kExitInvalid;
  HostedLibrary library;
  if (!library.Load(o)) return kExitNotDelivered;
  const Alert alert(o);
  mailkit::Log log;
  OpenLog(o, &log);
  const uint32_t status = SendAlert(library.extension, alert, *o.server, PortOf(o));
  return Conclude(status, o, {}, &log);
}

// The relay's connection to the server is under way while the library
// loads.
int RunRelay(Options& o) {
  if (!PrepareAlert(&o)) return kExitInvalid;
  Secret secret;
  mailkit::UpstreamSettings upstream;
  mailkit::ConversationRelay relay;
  const int started = StartTowardsServer(o, &secret, &upstream, &relay);
  if (started != kExitDelivered) return started;
  HostedLibrary library;
  if (!library.Load(o)) return kExitNotDelivered;
  const Alert alert(o);
  mailkit::Log log;
  OpenLog(o, &log);
  const uint32_t status = SendAlert(library.extension, alert, "127.0.0.1", PortArgument(relay.port()));
  relay.Stop();
  return Conclude(status, o, relay.Conversations(), &log);
}

int RunPlan(Plan& plan) {
  Options& o = plan.options;
  switch (plan.mode) {
    case Mode::kHelp: return RunHelp();
    case Mode::kVersion: return RunVersion(o);
    case Mode::kFlush: return RunFlush(o);
    case Mode::kListQueue: return RunListQueue(o);
    case Mode::kCheckQueue: return RunCheckQueue(o);
    case Mode::kDelete:
    case Mode::kHold:
    case Mode::kRelease:
    case Mode::kRetry:
    case Mode::kReroute: return RunQueueCommand(plan.mode, o);
    case Mode::kDryRun: return RunDryRun(o);
    case Mode::kCapture: return RunCapture(o);
    case Mode::kQueue: return RunQueue(o);
    case Mode::kDirect: return RunDirect(o);
    case Mode::kRelay: return RunRelay(o);
  }
  return kExitFailed;  // not reached: every mode has its case
}

}  // namespace
}  // namespace alertmail_send

int main(int argc, char** argv) {
  using namespace alertmail_send;
  mailkit::EnsureStandardStreams();
  Options options;
  Plan plan;
  std::string error;
  if (!ReadOptions(argc, argv, DefaultConfigLocations(), &options, &error) || !MakePlan(options, &plan, &error)) {
    if (AsksForQueueCheck(argc, argv)) return CheckRefused(error);  // a plugin's invalid arguments are UNKNOWN
    Complain(error);
    return kExitInvalid;
  }
  return RunPlan(plan);
}
