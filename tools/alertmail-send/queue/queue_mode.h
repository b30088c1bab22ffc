// The queue's side of alertmail-send: with --queue an alert the library
// mailed to the program's own loopback sink is stored in the queue
// (mailkit/queue/queue.h), the caller hears "queued" at once, and a detached child
// delivers it (mailkit/queue/flush.h); --flush delivers what is due, --list-queue
// shows the queue. Every outcome is logged (mailkit/log/log.h).
#ifndef ALERTMAIL_TOOLS_SEND_QUEUE_MODE_H
#define ALERTMAIL_TOOLS_SEND_QUEUE_MODE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exit_status.h"
#include "mailkit/queue/flush.h"
#include "mailkit/log/log.h"
#include "mailkit/queue/queue.h"
#include "inputs/options.h"

namespace alertmail_send {

// Opens the queue a queue command works on: with kLookOnly for one that
// only looks (--list-queue, --check-queue: nothing is made), with kExisting
// for one that changes it (--flush, the administration). A queue nobody has
// used yet is kMissing and no folder is made for it; one that cannot be
// used is kRefused or kFailed, and *error says why ("--queue DIR: ...").
mailkit::QueueOpening OpenExistingQueue(const std::string& path, mailkit::QueueAccess access,
                                        mailkit::QueueStore* store, std::string* error);
// The exit status of a queue that could not be opened: 2 for one that is no
// fit queue (a setting to mend), 1 when the system failed.
int ExitOfOpening(mailkit::QueueOpening opened);

// Where an alert queued with these options goes: the server, the port (the
// smtp service's when none is given), the TLS mode (auto), the HELO name
// (empty when none is given: the flush's own, by default this machine's
// name) and the user. Never the secret. REQUIRES: options.server.
mailkit::Route QueueRoute(const Options& options);

// Delivers an alert through the queue (--queue): `mail` has the library mail
// it to the given port of 127.0.0.1 and returns its status; `unload` lets go
// of the library once that is done. The mail goes to a sink of the
// program's own (only this process's connections) in a scratch folder of the
// queue, is queued with its envelope and route, and "queued" is the result
// line; then a detached child flushes the queue unless a flush is at work
// already. Returns the exit status: 0 queued; 2 a queue folder that cannot
// be used, or arguments the library refused; 75 a message under its name in
// the queue but not known to be on disk; 1 anything else (nothing was
// queued, and the result line says why).
int QueueAlert(const Options& options, const std::function<uint32_t(uint16_t port)>& mail,
               const std::function<void()>& unload, mailkit::Log* log);

// --flush: delivers what is due in the queue (with --now every message that
// waits and is not held) with the settings of the options (and
// configuration) at hand; a result line on standard output, every outcome
// into `log`, and the figures into the --metrics file. Exit status 0, also
// when messages were deferred or given up (the log says which); 1 when the
// queue itself or the metrics file failed; 2 when the queue cannot be used
// (logged).
int RunFlush(const Options& options, mailkit::Log* log);

// --list-queue: the queue as mailq shows one, on standard output (--json:
// one object a line); a queue that cannot be used is logged (exit status 2).
int RunListQueue(const Options& options, mailkit::Log* log);

// The figures of the queue after a flush into the --metrics file, with
// what the flush delivered and gave up added to its counters. true when
// there is no such file to write; false after logging why it failed.
bool WriteFlushMetrics(const Options& options, const mailkit::QueueStore& store, const mailkit::FlushReport& report,
                       mailkit::Log* log);

// The flush of `store` with the options' settings: --queue-connections,
// --queue-lifetime, and the settings towards the server (made at the first
// connection, the secret read then), every outcome into `log`; with
// `transcript` the conversations are shown there. With `first`, those
// messages go first and what else is due is found by the due index (a
// queueing run's delivery; mailkit/queue/flush.h).
mailkit::FlushReport FlushWithOptions(const mailkit::QueueStore& store, const Options& options, mailkit::Log* log,
                                      const std::function<void(const std::string&)>& transcript,
                                      const std::vector<std::string>* first = nullptr);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_QUEUE_MODE_H
