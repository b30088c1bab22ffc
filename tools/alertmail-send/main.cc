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
#include "mailkit/io.h"
#include "mailkit/mail_view.h"
#include "mailkit/relay.h"
#include "mailkit/smtp_sink.h"
#include "mailkit/text.h"
#include "option_sources.h"
#include "options.h"
#include "trap_input.h"
#include "upstream_settings.h"

namespace alertmail_send {
namespace {

constexpr int kExitDelivered = 0;
constexpr int kExitNotDelivered = 1;
constexpr int kExitInvalid = 2;
constexpr int kAttempts = 3;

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

// Every line the program writes of its own goes through Printable: it holds
// arguments, file names and replies from outside.
void ShowLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", mailkit::Printable(line).c_str());
  std::fflush(stderr);
}

void Complain(const std::string& message) { ShowLine("alertmail-send: " + message); }

void Warn(const std::string& message) { ShowLine("alertmail-send: warning: " + message); }

void PrintLine(const std::string& line) { std::printf("%s\n", mailkit::Printable(line).c_str()); }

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

// Prints the result line and gives the exit status. Why a delivery failed is
// taken from what the relay saw of the library's last attempt: the relay
// serves only this process's connections, so each conversation is one of the
// library's attempts, in order.
int ReportOutcome(uint32_t status, const Options& o, const std::vector<mailkit::RelayedConversation>& conversations,
                  const std::string& server) {
  if (ALERTMAIL_STATUS_SUCCEEDED(status)) {
    std::printf("delivered\n");
    return kExitDelivered;
  }
  if (status == EXT_STATUS_INVALID_ARGUMENT) {
    std::printf("not delivered: the library refused the arguments (status 0x%08" PRIx32 ")\n", status);
    return kExitInvalid;
  }
  std::string why;
  if (o.direct) {
    why = "not known (the library reports only its status; run without --direct to see why)";
  } else if (conversations.empty()) {
    why = "the library made no connection";
  } else if (conversations.back().repeatedFailure) {
    // The connection to the server failed for good on an earlier attempt;
    // the relay answered the later ones with that failure.
    why = conversations.back().upstreamFailure;
  } else {
    why = "(attempt " + std::to_string(conversations.size()) + ") " +
          mailkit::DescribeFailure(conversations.back(), o.captureDir ? "the capture sink" : server);
  }
  char statusText[16];
  std::snprintf(statusText, sizeof statusText, "0x%08" PRIx32, status);
  if (status == EXT_STATUS_SEND_FAILED) {
    PrintLine("not delivered after " + std::to_string(kAttempts) + " attempts: status " + statusText +
              "; last error: " + why);
  } else {
    PrintLine(std::string("not delivered: status ") + statusText + "; last error: " + why);
  }
  return kExitNotDelivered;
}

// Starts the relay towards host:port: copying (to the capture sink) or, with
// `upstream`, in lockstep towards the server. false after complaining.
bool StartRelay(const Options& o, const std::string& host, uint16_t port, const mailkit::UpstreamSettings* upstream,
                mailkit::ConversationRelay* relay) {
  mailkit::RelayOptions relayOptions;
  relayOptions.serverHost = host;
  relayOptions.serverPort = port;
  relayOptions.onlyThisProcess = true;
  if (o.verbose) relayOptions.show = ShowLine;
  if (upstream != nullptr) {
    relayOptions.upstream = std::make_shared<const mailkit::UpstreamSettings>(*upstream);
    relayOptions.explain = [upstream](const mailkit::UpstreamFailure& failure) {
      return ExplainUpstreamFailure(failure, *upstream);
    };
  }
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
  if (!StartRelay(o, upstream->host, upstream->port, upstream, relay)) return kExitNotDelivered;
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
  Secret secret;
  mailkit::UpstreamSettings upstream;
  mailkit::ConversationRelay relay;
  const bool lockstep = !o.version && !o.dryRun && !o.direct && !o.captureDir;
  if (lockstep) {
    const int status = StartTowardsServer(o, &secret, &upstream, &relay);
    if (status != kExitDelivered) return status;
  }
  LoadedExtension extension;
  if (!LoadExtension(o.library ? *o.library : std::string(), &extension, &error)) {
    Complain(error);
    return kExitNotDelivered;
  }
  // A host registers once before it sends.
  Registration registration = RegisterWithLibrary(extension);
  if (o.version) {
    PrintLine(registration.versionText);
    PrintLine("library: " + extension.path);
    PrintLine("policy OID: " + registration.policyOid);
    UnloadExtension(&extension);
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
    UnloadExtension(&extension);
    return kExitDelivered;
  }

  mailkit::SmtpSink sink;
  if (o.captureDir) {
    mailkit::SinkOptions sinkOptions;
    sinkOptions.directory = *o.captureDir;
    sinkOptions.onlyThisProcess = true;
    if (o.verbose) sinkOptions.notice = ShowLine;
    if (!sink.Start(sinkOptions, &error)) {
      Complain("--capture " + error);
      UnloadExtension(&extension);
      return kExitInvalid;
    }
    serverPort = sink.port();
    delivery.server = "127.0.0.1";
    delivery.port = PortArgument(serverPort);
  }
  if (o.captureDir && !StartRelay(o, "127.0.0.1", serverPort, nullptr, &relay)) {
    UnloadExtension(&extension);
    return kExitNotDelivered;
  }
  if (!o.direct) {
    delivery.server = "127.0.0.1";
    delivery.port = PortArgument(relay.port());
  }

  uint32_t status = extension.sendAlert(&records.alert, delivery.port, delivery.server.c_str(),
                                        OrNull(delivery.sender), OrNull(delivery.subject),
                                        delivery.recipients.c_str());
  relay.Stop();
  sink.Stop();
  if (o.captureDir) ShowCaptured(sink.Messages(), sink.options().maxMessageBytes);

  int exitCode = ReportOutcome(status, o, relay.Conversations(), serverHost + ":" + std::to_string(serverPort));
  std::fflush(stdout);
  UnloadExtension(&extension);
  return exitCode;
}

}  // namespace
}  // namespace alertmail_send

int main(int argc, char** argv) {
  using namespace alertmail_send;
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
  return Run(options);
}
