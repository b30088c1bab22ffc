// The queue as `mailq` shows a mail queue: one line per message.
#ifndef ALERTMAIL_TOOLS_MAILKIT_QUEUE_LISTING_H
#define ALERTMAIL_TOOLS_MAILKIT_QUEUE_LISTING_H

#include <cstdint>
#include <string>

#include "mailkit/queue/queue.h"

namespace mailkit {

// A span of time as the listing shows it: "45s", "12m", "3h", "2d" (cut
// down, never rounded up; a negative span is "0s").
std::string ShortDuration(int64_t seconds);

// The listing for a terminal, lines ending in "\n": a header, then one line
// per queued message, oldest first, then one per message in failed/:
//   ID                        AGE  TRIES  NEXT TRY  RECIPIENTS  SUBJECT  LAST ERROR
//   1767225600.123456.812.0    3h      4  in 16m    ops@example.com  "Disk full"  451 4.7.1 Try later
//   1767225000.000001.77.3     4d      9  failed    noc@example.com  "Fan"  550 5.1.1 No such user
// (for a failed message the last column is why it was given up), then a line
// per entry that cannot be read ("! " and why), and a count. "The queue is empty." when
// there is nothing at all. Every value from outside is escaped
// (EscapeUntrusted), the subject in quotes. `now` is Unix time.
std::string FormatQueueListing(const QueueListing& queued, const QueueListing& failed, int64_t now);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_QUEUE_LISTING_H
