// alertmail-send: a host program for the alertmail library. It loads the
// library, builds one alert from its arguments (or from a trap daemon's
// notification), has the library mail it, and says whether it was delivered.
//
// Between the library and the server the program places a loopback relay of
// its own (unless --direct): the library exports only its status, so what the
// conversation showed is the only honest source for why a delivery failed.
// Towards a server the relay also does what the library cannot (its own EHLO
// name, TLS, AUTH) and passes the library's commands on in lockstep.
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "extension_host.h"
#include "exit_status.h"
#include "mailkit/io/io.h"
#include "mailkit/queue/log.h"
#include "mailkit/view/mail_view.h"
#include "mailkit/smtpd/relay.h"
#include "mailkit/smtpd/smtp_sink.h"
#include "mailkit/base/sys.h"
#include "mailkit/base/text.h"
#include "settings/option_sources.h"
#include "inputs/options.h"
#include "output.h"
#include "queue_mode.h"
#include "inputs/trap_input.h"
#include "settings/upstream_settings.h"

namespace alertmail_send {
namespace {

constexpr int kExitDelivered = kExitDeliveredOrQueued;
constexpr int kExitNotDelivered = kExitFailed;
constexpr int kExitInvalid = kExitUsage;
constexpr int kAttempts = 3;

// Detaches and unloads the library when the run ends, on whichever path it
// ends (unloading twice is harmless: the queue lets go of it earlier).
struct UnloadAtEnd {
  LoadedExtension* extension;
  ~UnloadAtEnd() { UnloadExtension(extension); }
};

// The records handed to the library; they point into the Options.
struct AlertRecords {
  TrapRecord trap{};
  AlertRecord alert{};
  std::vector<const char*> parameters;
};

const char* OrNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

bool WantsTrapRecord(const Options& o) {
  return o.product || o.productOid || o.severity || o.trapNumber || !o.parameters.empty() || o.attachment;
}

void BuildRecords(const Options& o, AlertRecords* r) {
  r->alert.trap = nullptr;
  r->alert.alertNumber = o.alertNumber;
  r->alert.time = o.time ? *o.time : static_cast<int32_t>(std::time(nullptr));
  r->alert.computerName = OrNull(o.computer);
  r->alert.userAccount = OrNull(o.account);
  r->alert.message = OrNull(o.description);
  r->alert.hasMessage = o.description ? 1 : 0;
  if (!WantsTrapRecord(o)) return;
  for (const std::string& parameter : o.parameters) r->parameters.push_back(parameter.c_str());
  r->trap.productOid = OrNull(o.productOid);
  r->trap.productName = OrNull(o.product);
  r->trap.trapNumber = o.trapNumber ? *o.trapNumber : 0;
  r->trap.severity = o.severity ? *o.severity : ALERTMAIL_SEVERITY_INFORMATIONAL;
  r->trap.attachmentPath = OrNull(o.attachment);
  r->trap.parameterCount = static_cast<uint16_t>(r->parameters.size());
  r->trap.parameters = r->parameters.empty() ? nullptr : r->parameters.data();
  r->alert.trap = &r->trap;
}

std::string Shown(const char* text) {
  return text == nullptr ? std::string("(null)") : "\"" + mailkit::Printable(text) + "\"";
}

std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

struct Delivery {
  int32_t port = -1;
  std::string server;
  std::optional<std::string> sender;
  std::optional<std::string> subject;
  std::string recipients;
};

void ShowRecords(const AlertRecords& r, const Delivery& d) {
  std::printf("alert record:\n  alertNumber     %" PRIu32 "\n  time            %" PRId32 "\n",
              r.alert.alertNumber, r.alert.time);
  std::printf("  computerName    %s\n  userAccount     %s\n  message         %s\n  hasMessage      %u\n",
              Shown(r.alert.computerName).c_str(), Shown(r.alert.userAccount).c_str(),
              Shown(r.alert.message).c_str(), static_cast<unsigned>(r.alert.hasMessage));
  if (r.alert.trap == nullptr) {
    std::printf("trap record: none\n");
  } else {
    const TrapRecord& t = *r.alert.trap;
    std::printf("trap record:\n  productOid      %s\n  productName     %s\n  trapNumber      %u\n",
                Shown(t.productOid).c_str(), Shown(t.productName).c_str(), static_cast<unsigned>(t.trapNumber));
    std::printf("  severity        %u\n  attachmentPath  %s\n  parameterCount  %u\n",
                static_cast<unsigned>(t.severity), Shown(t.attachmentPath).c_str(),
                static_cast<unsigned>(t.parameterCount));
    for (uint16_t i = 0; i < t.parameterCount; ++i) {
      std::printf("  parameters[%u]   %s\n", static_cast<unsigned>(i), Shown(t.parameters[i]).c_str());
    }
  }
  std::printf("delivery:\n  port            %" PRId32 " (0x%04" PRIx32 ")\n  server          %s\n",
              d.port, static_cast<uint32_t>(d.port) & 0xffffu, Shown(d.server.c_str()).c_str());
  std::printf("  sender          %s\n  subjectTemplate %s\n  recipients      %s\n",
              Shown(OrNull(d.sender)).c_str(), Shown(OrNull(d.subject)).c_str(),
              Shown(d.recipients.c_str()).c_str());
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

// Folds the trap daemon's notification into the options; what the command
// line gave explicitly wins.
bool ApplyTrapInput(Options* o, std::string* error) {
  TrapNotification notification;
  if (!ReadTrapNotification(stdin, &notification, error)) return false;
  TrapAlert trap = MapTrapNotification(notification);
  for (const std::string& warning : trap.warnings) Warn("--snmptrapd: " + warning);
  if (!o->computer) o->computer = trap.computer;
  if (!o->productOid) o->productOid = trap.productOid;
  if (!o->trapNumber) o->trapNumber = trap.trapNumber;
  if (!o->severity) o->severity = ALERTMAIL_SEVERITY_INFORMATIONAL;
  if (trap.parameters.size() + o->parameters.size() > kMaxTrapBindings) {
    *error = "--snmptrapd: more than 65535 parameters with the --param ones";
    return false;
  }
  o->parameters.insert(o->parameters.begin(), trap.parameters.begin(), trap.parameters.end());
  return true;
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
Outcome JudgeDelivery(uint32_t status, const Options& o, const std::vector<mailkit::RelayedConversation>& conversations,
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
  if (o.direct) {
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
          mailkit::DescribeFailure(conversations.back(), o.captureDir ? "the capture sink" : server);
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

// The inputs beyond the command line: the trap daemon's notification and a
// description from a file or standard input. false after complaining.
bool ReadInputs(Options* o) {
  std::string error;
  std::vector<std::string> warnings;
  if ((o->snmptrapd && !ApplyTrapInput(o, &error)) || !LoadDescription(o, stdin, &warnings, &error)) {
    Complain(error);
    return false;
  }
  for (const std::string& warning : warnings) Warn(warning);
  for (const std::string& warning : CutParameterWarnings(o->parameters)) Warn(warning);
  return true;
}

int Run(Options& o) {
  std::string error;
  if (!o.version && !ReadInputs(&o)) return kExitInvalid;
  for (const std::string& warning : UpstreamWarnings(o)) Warn(warning);
  // With a queue the secret is read when the message is delivered, and
  // nothing goes towards the server now: only what can be checked without
  // the secret or the trust store is.
  Secret secret;
  mailkit::UpstreamSettings upstream;
  const bool queued = o.queue && !o.version && !o.dryRun && !o.captureDir;
  if (queued && !CheckUpstreamOptions(o, &error)) {
    Complain(error);
    return kExitInvalid;
  }
  mailkit::ConversationRelay relay;
  const bool lockstep = !queued && !o.version && !o.dryRun && !o.direct && !o.captureDir;
  if (lockstep) {
    const int status = StartTowardsServer(o, &secret, &upstream, &relay);
    if (status != kExitDelivered) return status;
  }
  LoadedExtension extension;
  if (!LoadExtension(o.library ? *o.library : std::string(), &extension, &error)) {
    Complain(error);
    return kExitNotDelivered;
  }
  const UnloadAtEnd unloadAtEnd{&extension};
  // A host registers once before it sends.
  Registration registration = RegisterWithLibrary(extension);
  if (o.version) {
    PrintLine(registration.versionText);
    PrintLine("library: " + extension.path);
    PrintLine("policy OID: " + registration.policyOid);
    return ALERTMAIL_STATUS_SUCCEEDED(registration.status) ? kExitDelivered : kExitNotDelivered;
  }

  AlertRecords records;
  BuildRecords(o, &records);
  Delivery delivery;
  delivery.sender = o.from;
  delivery.subject = o.subject;
  delivery.recipients = Joined(o.to, ",");
  std::string serverHost = o.server ? *o.server : std::string("127.0.0.1");
  uint16_t serverPort = o.port ? *o.port : mailkit::SmtpServicePort();
  delivery.server = serverHost;
  delivery.port = o.port ? PortArgument(*o.port) : -1;
  if (o.dryRun) {
    ShowRecords(records, delivery);
    return kExitDelivered;
  }

  // Where daemons look for what became of the alert (not for a capture,
  // which is for trying things out).
  mailkit::Log log;
  if (!o.captureDir) OpenLog(o, &log);
  if (queued) {
    return QueueAlert(
        o,
        [&](uint16_t port) {
          return extension.sendAlert(&records.alert, PortArgument(port), "127.0.0.1", OrNull(delivery.sender),
                                     OrNull(delivery.subject), delivery.recipients.c_str());
        },
        [&extension] { UnloadExtension(&extension); }, &log);
  }

  mailkit::SmtpSink sink;
  if (o.captureDir) {
    mailkit::SinkOptions sinkOptions;
    sinkOptions.directory = *o.captureDir;
    sinkOptions.onlyThisProcess = true;
    sinkOptions.keepConversations = true;  // the library's attempts, for the result line
    // As long as the library may take; the relay it replaces waited as long.
    sinkOptions.idleTimeoutMs = mailkit::RelayOptions().idleTimeoutMs;
    sinkOptions.sessionTimeoutMs = mailkit::RelayOptions().sessionTimeoutMs;
    if (o.verbose) sinkOptions.notice = sinkOptions.show = ShowLine;
    if (!sink.Start(sinkOptions, &error)) {
      Complain("--capture " + error);
      return kExitInvalid;
    }
    serverPort = sink.port();
    delivery.server = "127.0.0.1";
    delivery.port = PortArgument(serverPort);
  } else if (!o.direct) {
    delivery.server = "127.0.0.1";
    delivery.port = PortArgument(relay.port());
  }

  uint32_t status = extension.sendAlert(&records.alert, delivery.port, delivery.server.c_str(),
                                        OrNull(delivery.sender), OrNull(delivery.subject),
                                        delivery.recipients.c_str());
  relay.Stop();
  sink.Stop();
  if (o.captureDir) ShowCaptured(sink.Messages(), sink.options().maxMessageBytes);

  const std::vector<mailkit::RelayedConversation> conversations =
      o.captureDir ? sink.Conversations() : relay.Conversations();
  mailkit::Route reached;  // for the failure line and the log, as the queue's lines name a server
  reached.server = serverHost;
  reached.port = serverPort;
  const std::string server = mailkit::RouteServer(reached);
  const Outcome outcome = JudgeDelivery(status, o, conversations, server);
  PrintLine(outcome.line);
  std::fflush(stdout);
  if (!o.captureDir) LogDelivery(&log, o, outcome, conversations, server);
  return outcome.exitStatus;
}

}  // namespace
}  // namespace alertmail_send

int main(int argc, char** argv) {
  using namespace alertmail_send;
  mailkit::EnsureStandardStreams();
  Options options;
  std::string error;
  if (!ReadOptions(argc, argv, DefaultConfigLocations(), &options, &error) || !CheckOptions(options, &error)) {
    Complain(error);
    return kExitInvalid;
  }
  if (options.help) {
    std::fputs(HelpText(), stdout);
    return kExitDelivered;
  }
  if (options.flush) return RunFlush(options);
  if (options.listQueue) return RunListQueue(options);
  return Run(options);
}
