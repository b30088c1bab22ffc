// The alert one run hands the library: its inputs beyond the command line
// (a trap daemon's notification, a description from a file or standard
// input), the records built from the options, and the call that sends it.
#ifndef ALERTMAIL_TOOLS_SEND_ALERT_H
#define ALERTMAIL_TOOLS_SEND_ALERT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alertmail/extension.h"
#include "extension_host.h"
#include "inputs/options.h"

namespace alertmail_send {

// Reads what the options name beyond the command line into them: the trap
// daemon's notification on standard input (--snmptrapd; what the command
// line gave explicitly wins) and the description from --description-file.
// Warns of what the library will cut, of what a convention could not take
// (options->inputWarnings), of text waiting on standard input that nothing
// reads (told without reading or waiting), and of an address whose local
// part is not ASCII. false and *error when an input cannot be read (exit 2).
bool ReadAlertInputs(Options* options, std::string* error);

// The records and the arguments of one call of the library. They point into
// the Options they were built from, which must outlive them unchanged; the
// Alert itself is neither copied nor moved (the records point into it).
struct Alert {
  explicit Alert(const Options& options);
  Alert(const Alert&) = delete;
  Alert& operator=(const Alert&) = delete;

  TrapRecord trap{};
  AlertRecord record{};
  std::vector<const char*> parameters;
  std::optional<std::string> sender;
  std::optional<std::string> subject;
  std::string recipients;  // joined with ","
};

// Has the library mail the alert to server:port (the port as the library
// takes it, PortArgument or -1); its status.
uint32_t SendAlert(const LoadedExtension& library, const Alert& alert, const std::string& server, int32_t port);

// --dry-run: the records and the arguments as the library would get them,
// on standard output.
void ShowAlert(const Alert& alert, const std::string& server, int32_t port);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_ALERT_H
