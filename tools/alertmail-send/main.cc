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
// A run is decided once (plan.h): main() settles the log (run_log.h), makes
// the plan and calls the one function of its mode. A run that fails says why
// on standard error and in the log.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alert.h"
#include "delivery_result.h"
#include "extension_host.h"
#include "exit_status.h"
#include "mailkit/io/descriptor.h"
#include "mailkit/io/io.h"
#include "mailkit/log/log.h"
#include "mailkit/view/mail_view.h"
#include "mailkit/smtpd/relay.h"
#include "mailkit/smtpd/smtp_sink.h"
#include "mailkit/base/sys.h"
#include "settings/option_sources.h"
#include "settings/secret.h"
#include "inputs/options.h"
#include "inputs/message_size.h"
#include "output.h"
#include "plan.h"
#include "queue/queue_commands.h"
#include "queue/queue_mode.h"
#include "run_log.h"
#include "settings/upstream_settings.h"

namespace alertmail_send {
namespace {

constexpr int kExitDelivered = kExitDeliveredOrQueued;
constexpr int kExitNotDelivered = kExitFailed;
constexpr int kExitInvalid = kExitUsage;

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

// Starts the relay in lockstep towards the server. false and *error when it
// cannot.
bool StartRelay(const Options& o, const mailkit::UpstreamSettings* upstream, mailkit::ConversationRelay* relay,
                std::string* error) {
  mailkit::RelayOptions relayOptions;
  relayOptions.onlyThisProcess = true;
  if (o.verbose) relayOptions.show = ShowLine;
  relayOptions.upstream = std::make_shared<const mailkit::UpstreamSettings>(*upstream);
  relayOptions.explain = [upstream](const mailkit::UpstreamFailure& failure) {
    return ExplainUpstreamFailure(failure, *upstream);
  };
  if (!relay->Start(relayOptions, error)) {
    *error = "cannot start the loopback relay: " + *error;
    return false;
  }
  return true;
}

// Towards a server, before the library is loaded: the settings, the secret
// among them (a bad one is an invalid argument), then the relay, whose
// connection to the server is under way while the library loads, then the
// TLS context, made while that connection waits for the server's greeting
// (a CA file that cannot be used is an invalid argument too, a TLS module
// that cannot be loaded a failure of the installation; the connection waits
// for the context before TLS, so nothing was sent). 0, or the exit status
// and *error.
int StartTowardsServer(const Options& o, Secret* secret, mailkit::UpstreamSettings* upstream,
                       mailkit::ConversationRelay* relay, std::string* error) {
  if (!MakeUpstreamSettings(o, secret, upstream, error)) return kExitInvalid;
  if (!StartRelay(o, upstream, relay, error)) return kExitNotDelivered;
  mailkit::TlsError tlsError;
  if (TlsIsCertain(o, *upstream) && !AwaitTlsContext(upstream, &tlsError)) {
    *error = tlsError.text;
    return tlsError.kind == mailkit::TlsFailure::kUnavailable ? kExitNotDelivered : kExitInvalid;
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

  // false and *error when the library cannot be loaded.
  bool Load(const Options& o, std::string* error) {
    if (!LoadExtension(o.library ? *o.library : std::string(), &extension, error)) return false;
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
// false and *error when an input cannot be read (exit status 2).
bool PrepareAlert(Options* o, std::string* error) {
  if (!ReadAlertInputs(o, error)) return false;
  WarnOfUpstream(*o);
  return true;
}

// The port the library is given for --port: -1 for the smtp service's.
int32_t PortOf(const Options& o) { return o.port ? PortArgument(*o.port) : -1; }

// What the program saw of a delivery made now, for its result.
DeliveryFacts FactsOf(uint32_t status, Path path, std::vector<mailkit::RelayedConversation> conversations,
                      std::string server, const Options& o) {
  DeliveryFacts facts;
  facts.status = status;
  facts.path = path;
  facts.conversations = std::move(conversations);
  facts.server = std::move(server);
  facts.recipients = o.to;
  return facts;
}

// The result line of a delivery made now, its log lines, its exit status.
int Conclude(uint32_t status, const Options& o, Path path, std::vector<mailkit::RelayedConversation> conversations,
             mailkit::Log* log) {
  const DeliveryFacts facts = FactsOf(status, path, std::move(conversations), ServerOf(o), o);
  const DeliveryResult result = JudgeDelivery(facts);
  PrintLine(result.line);
  std::fflush(stdout);
  LogDelivery(result, facts, log);
  return result.exitStatus;
}

int RunHelp() {
  std::fputs(HelpText(), stdout);
  return kExitDelivered;
}

int RunVersion(const Options& o, mailkit::Log* log) {
  WarnOfUpstream(o);
  HostedLibrary library;
  std::string error;
  if (!library.Load(o, &error)) return EndRun(log, o, Mode::kVersion, error, kExitNotDelivered);
  PrintLine(library.registration.versionText);
  PrintLine("library: " + library.extension.path);
  PrintLine("policy OID: " + library.registration.policyOid);
  return ALERTMAIL_STATUS_SUCCEEDED(library.registration.status) ? kExitDelivered : kExitNotDelivered;
}

int RunDryRun(Options& o, mailkit::Log* log) {
  std::string error;
  if (!PrepareAlert(&o, &error)) return EndRun(log, o, Mode::kDryRun, error, kExitInvalid);
  HostedLibrary library;
  if (!library.Load(o, &error)) return EndRun(log, o, Mode::kDryRun, error, kExitNotDelivered);
  const Alert alert(o);
  ShowAlert(alert, o.server ? *o.server : std::string("127.0.0.1"), PortOf(o));
  return kExitDelivered;
}

// The mail goes to the program's own sink, which keeps the conversation for
// the transcript and the failure line, and is shown; a capture is for trying
// things out, so only a failure is logged.
int RunCapture(Options& o, mailkit::Log* log) {
  std::string error;
  if (!PrepareAlert(&o, &error)) return EndRun(log, o, Mode::kCapture, error, kExitInvalid);
  HostedLibrary library;
  if (!library.Load(o, &error)) return EndRun(log, o, Mode::kCapture, error, kExitNotDelivered);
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
  if (!sink.Start(sinkOptions, &error)) return EndRun(log, o, Mode::kCapture, "--capture " + error, kExitInvalid);
  const uint32_t status = SendAlert(library.extension, alert, "127.0.0.1", PortArgument(sink.port()));
  sink.Stop();
  ShowCaptured(sink.Messages(), sink.options().maxMessageBytes);
  const DeliveryResult result =
      JudgeDelivery(FactsOf(status, Path::kCapture, sink.Conversations(), "the capture sink", o));
  PrintLine(result.line);
  std::fflush(stdout);
  if (!result.reason.empty()) {
    mailkit::LogEvent event;
    event.event = "--capture failed";
    event.recipients = o.to;
    event.reason = result.reason;
    event.exitStatus = result.exitStatus;
    log->RecordTold(event);
  }
  return result.exitStatus;
}

// With a queue the secret is read again when the message is delivered, and
// nothing goes towards the server now: what the delivery will need and can
// be checked without the server is checked now (CheckQueuedDelivery), so
// that a setting that cannot work is an answer, never "queued".
int RunQueue(Options& o, mailkit::Log* log) {
  std::string error;
  if (!PrepareAlert(&o, &error) || !CheckQueuedDelivery(o, &error)) {
    return EndRun(log, o, Mode::kQueue, error, kExitInvalid);
  }
  HostedLibrary library;
  if (!library.Load(o, &error)) return EndRun(log, o, Mode::kQueue, error, kExitNotDelivered);
  const Alert alert(o);
  return QueueAlert(
      o, [&](uint16_t port) { return SendAlert(library.extension, alert, "127.0.0.1", PortArgument(port)); },
      [&library] { UnloadExtension(&library.extension); }, log);
}

int RunDirect(Options& o, mailkit::Log* log) {
  std::string error;
  if (!PrepareAlert(&o, &error)) return EndRun(log, o, Mode::kDirect, error, kExitInvalid);
  HostedLibrary library;
  if (!library.Load(o, &error)) return EndRun(log, o, Mode::kDirect, error, kExitNotDelivered);
  const Alert alert(o);
  const uint32_t status = SendAlert(library.extension, alert, *o.server, PortOf(o));
  return Conclude(status, o, Path::kDirect, {}, log);
}

// The server's SIZE, once the relay's first connection to it is ready
// (bounded by the relay's own setup limit): an attachment that would take
// the mail past it is left out, and the alert's text says so, so that the
// text still arrives rather than a refusal for the size.
void HonourServerSize(Options* o, mailkit::ConversationRelay* relay, mailkit::Log* log) {
  if (!o->attachment) return;
  mailkit::Descriptor fd;
  struct stat status {};
  if (mailkit::OpenForChecks(*o->attachment, O_RDONLY | O_NONBLOCK, &fd, &status) != mailkit::OpenStep::kOpened ||
      !S_ISREG(status.st_mode)) {
    return;  // the library leaves it out itself
  }
  mailkit::Capabilities server;
  const int setupMs = mailkit::RelayOptions().setupTimeoutMs;
  if (!relay->ServerCapabilities(mailkit::DeadlineIn(setupMs + 1000), &server)) return;
  const std::string note = LeaveOutAttachmentOverLimit(o, static_cast<uint64_t>(status.st_size), server.sizeLimit);
  if (note.empty()) return;
  Warn(note);
  log->Write(mailkit::LogLevel::kWarning, note);
}

// The relay's connection to the server is under way while the library
// loads.
int RunRelay(Options& o, mailkit::Log* log) {
  std::string error;
  if (!PrepareAlert(&o, &error)) return EndRun(log, o, Mode::kRelay, error, kExitInvalid);
  Secret secret;
  mailkit::UpstreamSettings upstream;
  mailkit::ConversationRelay relay;
  const int started = StartTowardsServer(o, &secret, &upstream, &relay, &error);
  if (started != kExitDelivered) return EndRun(log, o, Mode::kRelay, error, started);
  HostedLibrary library;
  if (!library.Load(o, &error)) return EndRun(log, o, Mode::kRelay, error, kExitNotDelivered);
  HonourServerSize(&o, &relay, log);
  const Alert alert(o);
  const uint32_t status = SendAlert(library.extension, alert, "127.0.0.1", PortArgument(relay.port()));
  relay.Stop();
  return Conclude(status, o, Path::kRelay, relay.Conversations(), log);
}

int RunPlan(Plan& plan, mailkit::Log* log) {
  Options& o = plan.options;
  switch (plan.mode) {
    case Mode::kHelp: return RunHelp();
    case Mode::kVersion: return RunVersion(o, log);
    case Mode::kFlush: return RunFlush(o, log);
    case Mode::kListQueue: return RunListQueue(o, log);
    case Mode::kCheckQueue: return RunCheckQueue(o, log);
    case Mode::kDelete:
    case Mode::kHold:
    case Mode::kRelease:
    case Mode::kRetry:
    case Mode::kReroute: return RunQueueCommand(plan.mode, o, log);
    case Mode::kDryRun: return RunDryRun(o, log);
    case Mode::kCapture: return RunCapture(o, log);
    case Mode::kQueue: return RunQueue(o, log);
    case Mode::kDirect: return RunDirect(o, log);
    case Mode::kRelay: return RunRelay(o, log);
  }
  return kExitFailed;  // not reached: every mode has its case
}

}  // namespace
}  // namespace alertmail_send

int main(int argc, char** argv) {
  using namespace alertmail_send;
  mailkit::EnsureStandardStreams();
  // The secret in the environment is in this process's memory from its
  // start on.
  if (getenv(kPasswordVariable) != nullptr) KeepSecretsFromDumps();
  // The options as far as they can be read, then the log they name, then
  // the judgement of everything else: a bad option is logged too.
  Options options;
  std::string error;
  const bool valid = ReadOptions(argc, argv, DefaultConfigLocations(), &options, &error);
  // The command may carry a token ("password-command = helper --token ...").
  if (options.passwordCommand) KeepSecretsFromDumps();
  const Mode asked = ModeAskedFor(options);
  if (valid && asked == Mode::kHelp) return RunHelp();  // nothing is checked, read or written
  mailkit::Log log;
  SettleLog(options, &log);
  Plan plan;
  if (!valid || !MakePlan(options, &plan, &error)) {
    // A plugin's invalid arguments are UNKNOWN.
    if (asked == Mode::kCheckQueue) return EndRun(&log, options, asked, error, CheckRefused(error));
    return EndRun(&log, options, asked, error, kExitInvalid);
  }
  return RunPlan(plan, &log);
}
