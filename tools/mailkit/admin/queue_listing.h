// The queue as `mailq` shows a mail queue: a table with a line per message
// for a person, or one JSON object per message for scripts.
#ifndef ALERTMAIL_TOOLS_MAILKIT_QUEUE_LISTING_H
#define ALERTMAIL_TOOLS_MAILKIT_QUEUE_LISTING_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "mailkit/queue/queue.h"

namespace mailkit {

// A span of time as the listing shows it: "45s", "12m", "3h", "2d" (cut
// down, never rounded up; a negative span is "0s").
std::string ShortDuration(int64_t seconds);

// The queued messages of `queued` whose lock another process holds now (a
// delivery in progress, an administration command at work), by id. Read
// from the kernel's table of locks (/proc/locks), so that looking takes no
// lock and never makes a flusher pass a message over; empty where that table
// cannot be read.
std::set<std::string> MessagesInProgress(const QueueStore& store, const QueueListing& queued);

// The listing for a terminal, lines ending in "\n": a header, then a line
// per queued message, oldest first, then one per message in failed/, in
// columns under the header:
//   ID                       AGE  TRIES  STATE        ROUTE                          RECIPIENTS       SUBJECT
//   1767225600.123456.812.0   3h      4  in 16m       mail.example.com:587 starttls  ops@example.com  Disk full
//     last error: the server answered "451 4.7.1 Try later" to RCPT TO
//   1767225000.000001.77.3    4d      9  failed       mail.example.com:25 auto       noc@example.com  Fan
//     given up: the server answered "550 5.1.1 No such user" to RCPT TO
// STATE is "now" or "in 16m" (the next try), "held", "in progress" (ids in
// `inProgress`) or "failed"; ROUTE the server, the TLS mode and "as USER"
// for a login. The subject's RFC 2047 encoded-words are decoded. A line per
// entry that cannot be read ("! " and why) and a count follow. "The queue is
// empty." when there is nothing at all. Every value from outside is escaped
// (EscapeUntrusted); widths count characters, not bytes. `now` is Unix
// time.
std::string FormatQueueListing(const QueueListing& queued, const QueueListing& failed, int64_t now,
                               const std::set<std::string>& inProgress = {});

// The listing for scripts: one JSON object a line, queued messages first,
// then failed ones, then entries that cannot be read:
//   {"id":"...","state":"waiting","in_progress":false,"created":1767225600,"age":10800,"size":2048,
//    "attempts":4,"last_attempt":1767235200,"next_try":1767236160,"last_error":"...","reason":"",
//    "sender":"...","recipients":["..."],"message_id":"<...>","subject":"Disk full",
//    "route":{"server":"...","port":587,"tls":"starttls","helo":"","user":""}}
// "state" is "waiting", "held" or "failed"; an entry that cannot be read is
// {"id":"...","state":"unreadable","where":"queue"|"failed","problem":"..."}.
// Times are Unix time (0: none), the subject decoded. The output is ASCII:
// every character past it and every control is written as a \u escape, and
// bytes that are no UTF-8 as \ufffd, so that it is valid JSON and safe on any
// terminal. Nothing at all for an empty queue.
std::string FormatQueueJson(const QueueListing& queued, const QueueListing& failed, int64_t now,
                            const std::set<std::string>& inProgress = {});

// The listing of `store` (FormatQueueListing's table, made safe for the
// terminal with Printable, or with `json` FormatQueueJson's lines) written
// to `out`. Each message is read once (QueueStore::Visit), and of it only
// its line is kept (the table's columns are as wide as its widest value,
// and the lines are in order of age only once all are read), so that the
// memory grows with the lines shown, never with what the messages hold.
// Messages in progress as MessagesInProgress finds them, the lock table read
// before the messages. false when writing to `out` failed (errno).
bool WriteQueueListing(const QueueStore& store, int64_t now, bool json, std::FILE* out);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_QUEUE_LISTING_H
