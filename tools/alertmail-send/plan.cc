#include "plan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "mailkit/io/descriptor.h"

namespace alertmail_send {

namespace {

// The checks a mode may make, in the order they are made: of two faults the
// first one's message is the one shown.
enum Check : uint32_t {
  kOneQueueCommand = 1u << 0,    // no other queue command (a row with this check) asked for too
  kQueueFolder = 1u << 1,        // --queue given
  kDirectNotQueued = 1u << 2,    // not --direct with --queue
  kCaptureAlone = 1u << 3,       // --capture without --server or --port, with a folder name
  kServer = 1u << 4,             // --server given (an empty one clears it)
  kRecipients = 1u << 5,         // a recipient given
  kDirectPlain = 1u << 6,        // --direct without what only the relay honours
  kDirectUnseen = 1u << 7,       // not --verbose with --direct
  kStandardInputOnce = 1u << 8,  // not --description - (or -s) with --snmptrapd
  kAttachment = 1u << 9,         // --attach names a readable file
  kOwnFlags = 1u << 10,          // --now only with --flush, --json only with --list-queue
  kIdsOrAll = 1u << 11,          // the command's ids, or all, not both
  kRouteServer = 1u << 12,       // --server given (the new way of --reroute)
};

// What every run that builds an alert checks; then whether it needs a
// recipient (any mail that goes out) and a server (any that goes towards one).
constexpr uint32_t kAlertChecks =
    kOwnFlags | kDirectNotQueued | kCaptureAlone | kDirectPlain | kDirectUnseen | kStandardInputOnce | kAttachment;
// What every queue command checks, and what one administering messages does.
constexpr uint32_t kQueueChecks = kOneQueueCommand | kOwnFlags | kQueueFolder;
constexpr uint32_t kAdminChecks = kQueueChecks | kIdsOrAll;
constexpr uint32_t kMailChecks = kAlertChecks | kRecipients;
constexpr uint32_t kServerChecks = kMailChecks | kServer;

// Whether the options give the field (a flag set, an optional present).
template <auto field>
bool Given(const Options& o) {
  return static_cast<bool>(o.*field);
}

// Whether the options give the list field any value.
template <auto field>
bool Listed(const Options& o) {
  return !(o.*field).empty();
}

bool Always(const Options&) { return true; }

struct ModeRow {
  Mode mode;
  const char* option;             // what asks for it; "" for none
  bool (*asked)(const Options&);  // whether these options ask for it
  uint32_t checks;                // the Checks it makes
};

// One row per mode, in the order they are tried.
const ModeRow kModes[] = {
    {Mode::kHelp, "--help", Given<&Options::help>, 0},
    {Mode::kVersion, "--version", Given<&Options::version>, 0},
    // No alert is sent: what the configuration says of one does not matter.
    {Mode::kFlush, "--flush", Given<&Options::flush>, kQueueChecks},
    {Mode::kListQueue, "--list-queue", Given<&Options::listQueue>, kQueueChecks},
    {Mode::kCheckQueue, "--check-queue", Given<&Options::checkQueue>, kQueueChecks},
    {Mode::kDelete, "--delete", Listed<&Options::deleteIds>, kAdminChecks},
    {Mode::kHold, "--hold", Listed<&Options::holdIds>, kAdminChecks},
    {Mode::kRelease, "--release", Listed<&Options::releaseIds>, kAdminChecks},
    {Mode::kRetry, "--retry", Listed<&Options::retryIds>, kAdminChecks},
    // The new way of the messages is the options' (and configuration's).
    {Mode::kReroute, "--reroute", Listed<&Options::rerouteIds>, kAdminChecks | kRouteServer},
    {Mode::kDryRun, "--dry-run", Given<&Options::dryRun>, kAlertChecks},
    {Mode::kCapture, "--capture", Given<&Options::captureDir>, kMailChecks},
    {Mode::kQueue, "--queue", Given<&Options::queue>, kServerChecks},
    {Mode::kDirect, "--direct", Given<&Options::direct>, kServerChecks},
    {Mode::kRelay, "", Always, kServerChecks},
};

const ModeRow& RowOf(const Options& o) {
  for (const ModeRow& row : kModes) {
    if (row.asked(o)) return row;
  }
  return kModes[sizeof kModes / sizeof kModes[0] - 1];
}

std::string OneQueueCommand(const Options& o, const ModeRow& mode) {
  for (const ModeRow& other : kModes) {
    if (&other == &mode || (other.checks & kOneQueueCommand) == 0 || !other.asked(o)) continue;
    return std::string(mode.option) + " and " + other.option + " exclude each other: run one, then the other";
  }
  return "";
}

// A flag that belongs to one mode, given without it.
std::string OwnFlags(const Options& o, const ModeRow& mode) {
  if (o.now && mode.mode != Mode::kFlush) return "--now goes with --flush: alertmail-send --flush --now";
  if (o.json && mode.mode != Mode::kListQueue) return "--json goes with --list-queue: alertmail-send --list-queue --json";
  return "";
}

std::string IdsOrAll(const Options& o, const ModeRow& mode) {
  const std::vector<std::string>* ids = QueueCommandIds(o);
  if (ids == nullptr || ids->size() < 2) return "";
  for (const std::string& id : *ids) {
    if (id == "all") return std::string(mode.option) + ": give the ids (as --list-queue shows them) or all, not both";
  }
  return "";
}

std::string RouteServer(const Options& o, const ModeRow&) {
  if (o.server) return "";
  return "--reroute needs the new way: give --server HOST (and --port, --tls, --helo, --user as it needs), or "
         "\"server = HOST\" in the configuration";
}

std::string QueueFolder(const Options& o, const ModeRow& mode) {
  if (o.queue) return "";
  return std::string(mode.option) + " needs the queue: give --queue DIR, or \"queue = DIR\" in the configuration";
}

std::string DirectNotQueued(const Options& o, const ModeRow&) {
  if (!o.queue || !o.direct) return "";
  return "--direct and --queue (on the command line or in a configuration file) exclude each other: a queued "
         "alert is delivered later by the program, not by the library";
}

std::string CaptureAlone(const Options& o, const ModeRow&) {
  if (!o.captureDir) return "";
  if (o.server) {
    return "--capture and --server exclude each other: --capture delivers to the program's own sink (to leave "
           "a configured server aside, give --server= or --no-config)";
  }
  if (o.port) return "--port goes with --server; --capture picks a free port of its own";
  if (o.captureDir->empty()) return "--capture: the folder name is empty";
  return "";
}

std::string Server(const Options& o, const ModeRow&) {
  if (o.server) return "";
  return "no server: give --server HOST, or --capture DIR to see the mail without one";
}

std::string Recipients(const Options& o, const ModeRow&) {
  return o.to.empty() ? "no recipients: give --to ADDRESS" : "";
}

bool TlsOtherThanNone(const Options& o) { return o.tls && *o.tls != mailkit::TlsMode::kNone; }

// The library speaks plain SMTP and knows no login: with --direct none of
// these would be used, and a mail meant to go encrypted or authenticated
// would go out plain.
const struct {
  const char* option;
  bool (*given)(const Options&);
} kRelayOnly[] = {
    {"--user", Given<&Options::authUser>},
    {"--tls", TlsOtherThanNone},
    {"--tls-ca", Given<&Options::tlsCa>},
    {"--tls-no-verify", Given<&Options::tlsNoVerify>},
    {"--auth", Given<&Options::auth>},
    {"--helo", Given<&Options::helo>},
};

std::string DirectPlain(const Options& o, const ModeRow&) {
  if (!o.direct) return "";
  for (const auto& relayOnly : kRelayOnly) {
    if (!relayOnly.given(o)) continue;
    return std::string("--direct and ") + relayOnly.option +
           " (on the command line or in a configuration file) exclude each other: with --direct the library "
           "speaks plain SMTP to the server itself, with its own HELO name, without TLS or a login";
  }
  return "";
}

std::string DirectUnseen(const Options& o, const ModeRow&) {
  if (!o.verbose || !o.direct) return "";
  return "--verbose and --direct exclude each other: the conversation is seen through the relay";
}

std::string StandardInputOnce(const Options& o, const ModeRow&) {
  if (!o.snmptrapd || o.descriptionFile != std::string("-")) return "";
  return "--description - (or -s, which reads the description there; --subject sets the subject alone) and "
         "--snmptrapd both read standard input: give the description with --description TEXT or "
         "--description-file FILE";
}

std::string Attachment(const Options& o, const ModeRow&) {
  if (!o.attachment) return "";
  // Opened without waiting, so that a FIFO put in its place cannot hold
  // the program; the library opens it again for itself.
  mailkit::Descriptor fd;
  struct stat status {};
  const mailkit::OpenStep opened = mailkit::OpenForChecks(*o.attachment, O_RDONLY | O_NONBLOCK, &fd, &status);
  if (opened == mailkit::OpenStep::kCannotOpen) {
    return "--attach " + *o.attachment + ": cannot be read: " + std::strerror(errno);
  }
  if (opened == mailkit::OpenStep::kNoStatus || !S_ISREG(status.st_mode)) {
    return "--attach " + *o.attachment + ": not a readable file";
  }
  return "";
}

// Each check, in the order of the Check values.
const struct {
  Check check;
  std::string (*refusal)(const Options&, const ModeRow&);  // "" when the options pass
} kChecks[] = {
    {kOneQueueCommand, OneQueueCommand},
    {kOwnFlags, OwnFlags},
    {kIdsOrAll, IdsOrAll},
    {kQueueFolder, QueueFolder},
    {kRouteServer, RouteServer},
    {kDirectNotQueued, DirectNotQueued},
    {kCaptureAlone, CaptureAlone},
    {kServer, Server},
    {kRecipients, Recipients},
    {kDirectPlain, DirectPlain},
    {kDirectUnseen, DirectUnseen},
    {kStandardInputOnce, StandardInputOnce},
    {kAttachment, Attachment},
};

}  // namespace

Mode ModeAskedFor(const Options& options) { return RowOf(options).mode; }

const char* ModeOption(Mode mode) {
  for (const ModeRow& row : kModes) {
    if (row.mode == mode) return row.option;
  }
  return "";
}

bool MakePlan(const Options& options, Plan* plan, std::string* error) {
  const ModeRow& row = RowOf(options);
  for (const auto& check : kChecks) {
    if ((row.checks & check.check) == 0) continue;
    const std::string refusal = check.refusal(options, row);
    if (!refusal.empty()) {
      *error = refusal;
      return false;
    }
  }
  plan->mode = row.mode;
  plan->options = options;
  return true;
}

}  // namespace alertmail_send
