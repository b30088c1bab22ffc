// The queue administered and watched from the command line: --delete,
// --hold, --release, --retry and --reroute change messages of the queue
// (mailkit/admin/queue_admin.h), as postsuper does a mail queue's;
// --check-queue shows its figures as a monitoring plugin does
// (mailkit/admin/queue_figures.h).
#ifndef ALERTMAIL_TOOLS_SEND_QUEUE_COMMANDS_H
#define ALERTMAIL_TOOLS_SEND_QUEUE_COMMANDS_H

#include <string>

#include "inputs/options.h"
#include "mailkit/log/log.h"
#include "plan.h"

namespace alertmail_send {

// --check-queue: one line on standard output in the monitoring-plugin
// format, and its status as the exit status: 0 OK, 1 WARNING, 2 CRITICAL,
// 3 UNKNOWN (a queue that cannot be read, a bad threshold range). The
// thresholds are the --warning-* and --critical-* options, else
// mailkit::DefaultQueueThresholds(); a queue never used has no message. An
// UNKNOWN is logged to `log` too.
int RunCheckQueue(const Options& options, mailkit::Log* log);

// The UNKNOWN line of a check refused (for its arguments, say) on standard
// output; returns 3.
int CheckRefused(const std::string& error);

// --delete, --hold, --release, --retry, --reroute (the mode says which) on
// the ids the options give, or all. A line per message on standard output
// ("held 1767225600.123456.812.0"), what could not be done on standard
// error and in `log` (one line), each change logged there too. Exit status 0
// when everything asked was
// done (or was so already); 2 when an id is unknown or in the wrong state
// (nothing is then changed at all) or the queue cannot be used; 1 when a
// message was busy (another process holds it: a delivery in progress), went
// meanwhile, or its change could not be written. --reroute sends the
// messages the way these options (and the configuration) say: server,
// port, TLS mode, HELO name, user. REQUIRES: the mode is one of those five.
int RunQueueCommand(Mode mode, const Options& options, mailkit::Log* log);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_QUEUE_COMMANDS_H
