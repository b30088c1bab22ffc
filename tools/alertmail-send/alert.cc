/*
 * Gathers the inputs of one alert, builds the library's records from them and either sends or
 * prints the result. ReadAlertInputs has to run before an Alert is built: it may fill the options
 * from standard input, and the records then point at the strings inside those options. SendAlert
 * and ShowAlert take the same finished Alert, so a dry run shows the values a real call passes.
 * Unset texts travel as null pointers, which keeps them apart from empty ones.
 */
#include "alert.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "inputs/domain_names.h"
#include "inputs/trap_input.h"
#include "mailkit/base/text.h"
#include "output.h"

namespace alertmail_send {

namespace {

// The pointer borrows the optional's own buffer, so it dies with that string or its next change; a
// set but empty text gives "", not null.
const char* OrNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// Presence counts, not value: a severity or trap number of 0 given explicitly still calls for the
// record.
bool WantsTrapRecord(const Options& o) {
  return o.product || o.productOid || o.severity || o.trapNumber || !o.parameters.empty() || o.attachment;
}

std::string Shown(const char* text) {
  return text == nullptr ? std::string("(null)") : "\"" + mailkit::Printable(text) + "\"";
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
  // With the severity set by now in either case, WantsTrapRecord holds after any notification,
  // even one without parameters.
  if (!o->severity) o->severity = ALERTMAIL_SEVERITY_INFORMATIONAL;
  // Checked before the merge because parameterCount has 16 bits: 65536 entries would be cast to 0.
  if (trap.parameters.size() + o->parameters.size() > kMaxTrapBindings) {
    *error = "--snmptrapd: more than 65535 parameters with the --param ones";
    return false;
  }
  // The notification's parameters go first and keep their positions: with two of them, the first
  // --param entry lands at index 2.
  o->parameters.insert(o->parameters.begin(), trap.parameters.begin(), trap.parameters.end());
  return true;
}

void ShowTrapRecord(const TrapRecord* t) {
  if (t == nullptr) {
    std::printf("trap record: none\n");
    return;
  }
  std::printf("trap record:\n  productOid      %s\n  productName     %s\n  trapNumber      %u\n",
              Shown(t->productOid).c_str(), Shown(t->productName).c_str(), static_cast<unsigned>(t->trapNumber));
  std::printf("  severity        %u\n  attachmentPath  %s\n  parameterCount  %u\n",
              static_cast<unsigned>(t->severity), Shown(t->attachmentPath).c_str(),
              static_cast<unsigned>(t->parameterCount));
  for (uint16_t i = 0; i < t->parameterCount; ++i) {
    std::printf("  parameters[%u]   %s\n", static_cast<unsigned>(i), Shown(t->parameters[i]).c_str());
  }
}

// Whether standard input holds text that no one reads: bytes ready on a
// pipe, a socket or a file, asked without reading or waiting. A terminal and
// /dev/null (character devices) hold none, nor does a pipe that is empty or
// whose writer has not written yet.
bool TextIsWaiting(int fd) {
  struct stat status {};
  // A descriptor that cannot be examined, such as a closed one, counts as holding nothing.
  if (fstat(fd, &status) != 0 || S_ISCHR(status.st_mode)) return false;
  int ready = 0;
  return ioctl(fd, FIONREAD, &ready) == 0 && ready > 0;
}

// What the user must hear of the inputs before the alert goes out: what a
// convention could not take, text piped in that is not read, addresses a
// server may refuse.
void WarnOfInputs(const Options& o) {
  for (const std::string& warning : o.inputWarnings) Warn(warning);
  const bool readsStandardInput = o.snmptrapd || o.descriptionFile == std::string("-");
  if (!readsStandardInput && TextIsWaiting(STDIN_FILENO)) {
    Warn("standard input holds text that is not read: give --description - to mail it as the description "
         "(or -s SUBJECT, as mail is called)");
  }
  std::vector<std::string> addresses = o.to;
  if (o.from) addresses.push_back(*o.from);
  for (const std::string& address : addresses) {
    if (!HasNonAsciiLocalPart(address)) continue;
    Warn("the local part of " + address + " is not ASCII: it goes as it is, in the envelope and in To, and a "
         "server that takes no UTF-8 addresses refuses it (the library does not ask for SMTPUTF8)");
  }
}

}  // namespace

bool ReadAlertInputs(Options* o, std::string* error) {
  // Comes first so that these warnings appear even when reading an input below fails or blocks.
  WarnOfInputs(*o);
  std::vector<std::string> warnings;
  if ((o->snmptrapd && !ApplyTrapInput(o, error)) || !LoadDescription(o, stdin, &warnings, error)) return false;
  for (const std::string& warning : warnings) Warn(warning);
  // Checked after the merge, so the notification's parameters are covered along with the --param
  // ones.
  for (const std::string& warning : CutParameterWarnings(o->parameters)) Warn(warning);
  return true;
}

Alert::Alert(const Options& o) : sender(o.from), subject(o.subject) {
  for (const std::string& address : o.to) recipients += (recipients.empty() ? "" : ",") + address;
  record.trap = nullptr;
  record.alertNumber = o.alertNumber;
  record.time = o.time ? *o.time : static_cast<int32_t>(std::time(nullptr));
  record.computerName = OrNull(o.computer);
  record.userAccount = OrNull(o.account);
  record.message = OrNull(o.description);
  // A description that is set but empty still counts as a message: the flag is 1 and the text "";
  // without one they are 0 and null.
  record.hasMessage = o.description ? 1 : 0;
  if (!WantsTrapRecord(o)) return;
  for (const std::string& parameter : o.parameters) parameters.push_back(parameter.c_str());
  trap.productOid = OrNull(o.productOid);
  trap.productName = OrNull(o.product);
  trap.trapNumber = o.trapNumber ? *o.trapNumber : 0;
  trap.severity = o.severity ? *o.severity : ALERTMAIL_SEVERITY_INFORMATIONAL;
  trap.attachmentPath = OrNull(o.attachment);
  trap.parameterCount = static_cast<uint16_t>(parameters.size());
  // Taken only after the last push_back, since growth could move the array and leave this pointer
  // dangling.
  trap.parameters = parameters.empty() ? nullptr : parameters.data();
  record.trap = &trap;
}

uint32_t SendAlert(const LoadedExtension& library, const Alert& alert, const std::string& server, int32_t port) {
  // The function type is variadic after the record, so the compiler checks neither number, order
  // nor types of what follows; the port must stay an int32_t and the texts plain char pointers.
  return library.sendAlert(&alert.record, port, server.c_str(), OrNull(alert.sender), OrNull(alert.subject),
                           alert.recipients.c_str());
}

void ShowAlert(const Alert& alert, const std::string& server, int32_t port) {
  const AlertRecord& r = alert.record;
  std::printf("alert record:\n  alertNumber     %" PRIu32 "\n  time            %" PRId32 "\n", r.alertNumber,
              r.time);
  std::printf("  computerName    %s\n  userAccount     %s\n  message         %s\n  hasMessage      %u\n",
              Shown(r.computerName).c_str(), Shown(r.userAccount).c_str(), Shown(r.message).c_str(),
              static_cast<unsigned>(r.hasMessage));
  ShowTrapRecord(r.trap);
  // The hexadecimal form keeps the low 16 bits, so a port of -1 prints as -1 (0xffff).
  std::printf("delivery:\n  port            %" PRId32 " (0x%04" PRIx32 ")\n  server          %s\n", port,
              static_cast<uint32_t>(port) & 0xffffu, Shown(server.c_str()).c_str());
  std::printf("  sender          %s\n  subjectTemplate %s\n  recipients      %s\n",
              Shown(OrNull(alert.sender)).c_str(), Shown(OrNull(alert.subject)).c_str(),
              Shown(alert.recipients.c_str()).c_str());
}

}  // namespace alertmail_send
