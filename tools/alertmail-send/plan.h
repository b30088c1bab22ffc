// How one run of alertmail-send is decided: the options (the command line
// over the configuration files) ask for one mode, and that mode's row of a
// table says what it refuses and requires. main() then calls the mode's
// function and nothing else decides between modes.
//
// The modes, in the order the table tries them: the first one the options
// ask for is the run's, and what later rows stand for is ignored unless the
// mode's checks refuse it.
//   help        --help (nothing is checked or read)
//   version     --version (nothing is checked; no configuration is read)
//   flush       --flush: deliver what is due in the queue (--now: all that waits)
//   list-queue  --list-queue: show the queue (--json: for scripts)
//   check-queue --check-queue: the queue's figures as a monitoring plugin
//   delete, hold, release, retry, reroute
//               --delete ID...|all and the like: administer the queue
//   dry run     --dry-run: show the records the library would get
//   capture     --capture DIR: mail to the program's own sink and show it
//   queue       --queue DIR: queue the alert, deliver it in the background
//   direct      --direct: the library speaks to the server itself
//   relay       (the default) through the loopback relay towards --server
// A new mode is one row of the table in plan.cc, one value here and one
// function in main.cc (the compiler asks for its case in the dispatch).
#ifndef ALERTMAIL_TOOLS_SEND_PLAN_H
#define ALERTMAIL_TOOLS_SEND_PLAN_H

#include <string>

#include "inputs/options.h"

namespace alertmail_send {

enum class Mode {
  kHelp,
  kVersion,
  kFlush,
  kListQueue,
  kCheckQueue,
  kDelete,
  kHold,
  kRelease,
  kRetry,
  kReroute,
  kDryRun,
  kCapture,
  kQueue,
  kDirect,
  kRelay
};

struct Plan {
  Mode mode = Mode::kRelay;
  Options options;  // what the mode's function runs with (it reads the inputs into them)
};

// Decides the run for these options: the mode and its checks. The checks are
// made in one order for every mode (queue commands that exclude each other,
// --now or --json without their command, ids mixed with "all", the queue
// folder, the new server of --reroute, --direct with --queue, --capture
// with --server or --port or an empty name, the server, the recipients, what
// --direct cannot honour, --verbose with --direct, standard input read
// twice, the attachment), so that of two faults the same one is named
// whichever mode it is. false and the message of the first failing check
// (the program exits with status 2). Opens the attachment (without waiting
// on a FIFO) to see that it is a readable file.
bool MakePlan(const Options& options, Plan* plan, std::string* error);

// The mode these options ask for, whether or not its checks would pass: for
// a run that fails before its plan is made, to say what failed.
Mode ModeAskedFor(const Options& options);
// What asks for the mode: "--flush", "--queue", ...; "" for the relay.
const char* ModeOption(Mode mode);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_PLAN_H
