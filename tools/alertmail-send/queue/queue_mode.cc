#include "queue/queue_mode.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "extension_host.h"
#include "mailkit/base/text.h"
#include "mailkit/io/io.h"
#include "mailkit/view/mail_view.h"
#include "mailkit/admin/queue_figures.h"
#include "mailkit/admin/queue_listing.h"
#include "mailkit/smtpd/smtp_sink.h"
#include "mailkit/queue/upstream_delivery.h"
#include "output.h"
#include "run_log.h"
#include "settings/secret.h"
#include "settings/upstream_settings.h"

namespace alertmail_send {

namespace {

constexpr int kExitQueued = kExitDeliveredOrQueued;
// The library makes at most three attempts; a sink that takes more is taking
// something else.
constexpr size_t kSinkMessages = 3;

// The result line, the log's line and the exit status of an alert that was
// not queued.
int NotQueued(mailkit::Log* log, const Options& o, const std::string& reason, int exitStatus) {
  mailkit::LogEvent event;
  event.event = "not queued";
  event.recipients = o.to;
  if (o.server) event.server = mailkit::RouteServer(QueueRoute(o));
  event.reason = reason;
  event.exitStatus = exitStatus;
  log->Record(event);
  PrintLine("not queued: " + reason);
  return exitStatus;
}

// Every descriptor from 3 up is closed.
void CloseInheritedDescriptors() {
  if (close_range(3, ~0U, 0) == 0) return;
  struct rlimit limit;
  const rlim_t most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < most; ++fd) close(static_cast<int>(fd));
}

// In the child: a session of its own, standard input, output and error on
// /dev/null (`devNull`), and no other descriptor of the caller's: a trap
// daemon or a shell waiting for the end of the pipe it gave the program is
// never held by the delivery.
void Detach(int devNull) {
  setsid();
  for (int fd = 0; fd <= 2; ++fd) {
    if (devNull != fd) dup2(devNull, fd);
  }
  // The caller had closed that one itself: it stays, for a password command
  // the delivery may run too.
  if (devNull <= 2) fcntl(devNull, F_SETFD, 0);
  CloseInheritedDescriptors();
}

// Starts the detached child that flushes the queue, unless a flusher is at
// work (it then takes this message too: see mailkit/queue/flush.h). The
// child delivers the run's own messages (`queued`) and what the due index
// says is due, so that it costs as much however many wait. REQUIRES: the
// messages are queued; no other thread runs in this process.
void StartBackgroundFlush(const Options& o, const mailkit::QueueStore& store, const std::vector<std::string>& queued,
                          mailkit::Log* log) {
  {
    mailkit::FlusherLock probe;
    std::string error;
    switch (probe.TryAcquire(store, &error)) {
      case mailkit::FlusherLock::kBusy:
        return;
      case mailkit::FlusherLock::kFailed:
        log->Write(mailkit::LogLevel::kError, "queue " + store.path() + ": " + error);
        return;
      case mailkit::FlusherLock::kAcquired:
        break;  // released again here: the child takes it for itself
    }
  }
  const int devNull = open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (devNull < 0) {
    log->Write(mailkit::LogLevel::kWarning, "cannot open /dev/null (" + mailkit::SystemErrorText(errno) +
                                                "); the queue is delivered by the next flush");
    return;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) {
    const int forkError = errno;
    close(devNull);
    if (pid < 0) {
      log->Write(mailkit::LogLevel::kWarning, "cannot start the delivery (" + mailkit::SystemErrorText(forkError) +
                                                  "); the queue is delivered by the next flush");
    }
    return;
  }
  Detach(devNull);
  // Standard error is gone: a log there goes to syslog instead (and where
  // syslog cannot be reached, to the queue's fall-back file).
  mailkit::LogSetup setup = log->setup();
  if (setup.target == "stderr") setup.target = "syslog";
  mailkit::Log childLog;
  std::string error;
  if (!childLog.Open(setup, &error)) {
    setup.target = "syslog";
    childLog.Open(setup, &error);
  }
  mailkit::QueueStore childStore;
  if (childStore.Open(store.path(), mailkit::QueueAccess::kExisting, &error) != mailkit::QueueOpening::kOpened) {
    childLog.Write(mailkit::LogLevel::kError, "queue " + store.path() + ": " + error);
    _exit(kExitFailed);
  }
  const mailkit::FlushReport report = FlushWithOptions(childStore, o, &childLog, nullptr, &queued);
  // Only when messages left the queue: with the server down, figures that
  // count the queue would cost what it holds, each time; the timer's flush
  // writes them every minute.
  const bool figures = report.delivered + report.failed == 0 || WriteFlushMetrics(o, childStore, report, &childLog);
  _exit(report.errors.empty() && figures ? kExitQueued : kExitFailed);
}

// The log's line of a message that is in the queue; `reason` is empty when
// it is there for sure.
void RecordQueued(mailkit::Log* log, const std::string& messageId, const mailkit::Envelope& envelope,
                  const mailkit::Route& route, const std::string& id, const std::string& reason) {
  mailkit::LogEvent event;
  event.event = "queued";
  event.messageId = messageId;
  event.recipients = envelope.recipients;
  event.server = mailkit::RouteServer(route);
  event.queueId = id;
  event.reason = reason;
  log->Record(event);
}

// Adds each message the sink kept to the queue, with its envelope and the
// options' route, logs it and notes its name in *queued. The exit status: 0
// when every one is queued; 75 when one is under its name in the queue but
// not known to be on disk (it may be delivered, or lost in a crash: the
// result line says so, and never "not queued").
int StoreMessages(const Options& o, const mailkit::QueueStore& store, const std::vector<mailkit::SinkMessage>& messages,
                  std::vector<std::string>* queued, mailkit::Log* log) {
  const mailkit::Route route = QueueRoute(o);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const mailkit::SinkMessage& message : messages) {
    std::string id, error;
    bool uncertain = false;
    const std::string messageId = mailkit::MailHeaderValue(message.data, "Message-ID");
    const mailkit::Envelope envelope{message.mailFrom, message.rcptTo};
    if (!store.Add(envelope, route, messageId, mailkit::MailHeaderValue(message.data, "Subject"), message.data, now,
                   &id, &error, &uncertain)) {
      if (!uncertain) return NotQueued(log, o, error, kExitFailed);
      const std::string why = "not known to be on disk (" + error + ")";
      RecordQueued(log, messageId, envelope, route, id, why);
      PrintLine("queued as " + id + ", but " + why + "; it may be delivered, or lost if the machine stops now");
      return kExitTempFail;
    }
    RecordQueued(log, messageId, envelope, route, id, "");
    queued->push_back(id);
  }
  return kExitQueued;
}

// Has the library (`mail`) mail the alert to a sink of the program's own,
// which keeps it in memory (nothing of it is on disk before the queue's own
// files), lets go of the library (`unload`), and queues what the sink took.
// The exit status: 0 when the alert is queued.
int MailIntoQueue(const Options& o, const mailkit::QueueStore& store, const std::function<uint32_t(uint16_t)>& mail,
                  const std::function<void()>& unload, std::vector<std::string>* queued, mailkit::Log* log) {
  std::string error;
  mailkit::SmtpSink sink;
  mailkit::SinkOptions sinkOptions;
  sinkOptions.inMemory = true;
  sinkOptions.onlyThisProcess = true;
  // The library makes one connection at a time.
  sinkOptions.serveOnAcceptor = true;
  sinkOptions.maxMessages = kSinkMessages;
  if (o.verbose) sinkOptions.notice = ShowLine;
  if (!sink.Start(sinkOptions, &error)) {
    unload();
    return NotQueued(log, o, error, kExitFailed);
  }
  const uint32_t status = mail(sink.port());
  // Every thread of the sink ends here: the child is forked from a process
  // with one thread.
  sink.Stop();
  unload();
  const std::vector<mailkit::SinkMessage> messages = sink.Messages();
  if (status == EXT_STATUS_INVALID_ARGUMENT) {
    return NotQueued(log, o, "the library refused the arguments (status " + StatusText(status) + ")", kExitUsage);
  }
  if (!ALERTMAIL_STATUS_SUCCEEDED(status) || messages.empty()) {
    // The sink takes whatever the library sends within its limits.
    const std::string hint = status == EXT_STATUS_SEND_FAILED
                                 ? "; the program's sink refuses a message over " +
                                       std::to_string(sinkOptions.maxMessageBytes >> 20) + " MiB"
                                 : "";
    return NotQueued(log, o,
                     "the library did not hand the mail to the program's own sink (status " + StatusText(status) +
                         ")" + hint,
                     kExitFailed);
  }
  return StoreMessages(o, store, messages, queued, log);
}

}  // namespace

mailkit::QueueOpening OpenExistingQueue(const std::string& path, mailkit::QueueAccess access,
                                        mailkit::QueueStore* store, std::string* error) {
  const mailkit::QueueOpening opened = store->Open(path, access, error);
  *error = "--queue " + *error;
  return opened;
}

int ExitOfOpening(mailkit::QueueOpening opened) {
  return opened == mailkit::QueueOpening::kRefused ? kExitUsage : kExitFailed;
}

mailkit::Route QueueRoute(const Options& o) {
  mailkit::Route route;
  route.server = o.server ? *o.server : std::string();
  route.port = o.port ? *o.port : mailkit::SmtpServicePort();
  route.tls = mailkit::TlsModeName(o.tls ? *o.tls : mailkit::TlsMode::kAuto);
  route.helo = o.helo ? *o.helo : std::string();
  route.user = o.authUser ? *o.authUser : std::string();
  return route;
}

int QueueAlert(const Options& o, const std::function<uint32_t(uint16_t port)>& mail,
               const std::function<void()>& unload, mailkit::Log* log) {
  std::string error;
  mailkit::QueueStore store;
  const mailkit::QueueOpening opened = store.Open(*o.queue, mailkit::QueueAccess::kCreate, &error);
  if (opened != mailkit::QueueOpening::kOpened) {
    unload();
    return NotQueued(log, o, "--queue " + error, ExitOfOpening(opened));
  }
  std::vector<std::string> queued;
  const int stored = MailIntoQueue(o, store, mail, unload, &queued, log);
  if (stored != kExitQueued) return stored;
  PrintLine("queued");
  std::fflush(stdout);
  StartBackgroundFlush(o, store, queued, log);
  return kExitQueued;
}

mailkit::FlushReport FlushWithOptions(const mailkit::QueueStore& store, const Options& o, mailkit::Log* log,
                                      const std::function<void(const std::string&)>& transcript,
                                      const std::vector<std::string>* first) {
  Secret secret;  // outlives the deliverer, whose settings point at it
  mailkit::UpstreamDeliverer deliverer([&](mailkit::UpstreamSettings* base, std::string* error) {
    Options shared = o;
    // Each route names its own server; MakeUpstreamSettings wants one.
    if (!shared.server) shared.server = std::string("localhost");
    if (!MakeUpstreamSettings(shared, &secret, base, error)) return false;
    // The secret is for the server the options name, and none named is
    // none: no route gets it then.
    if (!o.server) base->host.clear();
    for (const std::string& warning : UpstreamWarnings(o)) log->Write(mailkit::LogLevel::kWarning, warning);
    base->transcript = transcript;
    return true;
  });
  mailkit::FlushOptions options;
  options.connections = o.queueConnections ? *o.queueConnections : 1;
  if (o.queueLifetime) options.lifetimeSeconds = *o.queueLifetime;
  options.ignoreBackOff = o.now;
  options.log = log;
  if (first != nullptr) {
    options.first = *first;
    options.byIndex = true;
  } else {
    // --flush (the timer's too) ends with its last delivery; the next one
    // deletes what this one took out of the queue, after its own.
    options.deleteDelivered = false;
  }
  return mailkit::FlushQueue(store, deliverer, options);
}

bool WriteFlushMetrics(const Options& o, const mailkit::QueueStore& store, const mailkit::FlushReport& report,
                       mailkit::Log* log) {
  if (!o.metrics) return true;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const mailkit::QueueFigures figures = mailkit::CountQueue(store.List(), store.ListFailed(), now);
  const mailkit::QueueTotals added{static_cast<uint64_t>(report.delivered), static_cast<uint64_t>(report.failed)};
  std::string error;
  if (mailkit::WriteQueueMetrics(*o.metrics, figures, added, store.path(), &error)) return true;
  log->Write(mailkit::LogLevel::kError, "--metrics " + error);
  return false;
}

int RunFlush(const Options& o, mailkit::Log* log) {
  const std::string& path = *o.queue;
  mailkit::QueueStore store;
  std::string error;
  const mailkit::QueueOpening opened = OpenExistingQueue(path, mailkit::QueueAccess::kExisting, &store, &error);
  if (opened == mailkit::QueueOpening::kMissing) {
    PrintLine("nothing queued in " + path);
    return kExitQueued;
  }
  if (opened != mailkit::QueueOpening::kOpened) return EndRun(log, o, Mode::kFlush, error, ExitOfOpening(opened));
  // One summary line here, not a line on standard error per message: the
  // log has every message's.
  log->EchoFailures(false);
  const mailkit::FlushReport report =
      FlushWithOptions(store, o, log, o.verbose ? std::function<void(const std::string&)>(ShowLine) : nullptr);
  log->EchoFailures(true);
  if (!report.flushed && report.errors.empty()) {
    PrintLine("another flush is at work on " + path + "; what is due is left to it");
    return kExitQueued;
  }
  std::string line = "flushed " + path + ": " + std::to_string(report.delivered) + " delivered, " +
                     std::to_string(report.deferred) + " deferred, " + std::to_string(report.failed) + " given up";
  if (report.busy > 0) line += ", " + std::to_string(report.busy) + " held by another process";
  if (report.held > 0) line += ", " + std::to_string(report.held) + " held (never sent until --release)";
  if (report.deferred > 0) line += "; the last deferred: " + mailkit::Printable(report.lastDeferral);
  if (!report.errors.empty()) {
    line += "; " + std::to_string(report.errors.size()) + " faults of the queue (see the log)";
    if (report.halted) line += ", the flush stopped at the first: " + mailkit::Printable(report.errors.front());
  }
  PrintLine(line);
  const bool figures = WriteFlushMetrics(o, store, report, log);
  return report.errors.empty() && figures ? kExitQueued : kExitFailed;
}

int RunListQueue(const Options& o, mailkit::Log* log) {
  mailkit::QueueStore store;
  std::string error;
  const mailkit::QueueOpening opened = OpenExistingQueue(*o.queue, mailkit::QueueAccess::kLookOnly, &store, &error);
  if (opened != mailkit::QueueOpening::kOpened && opened != mailkit::QueueOpening::kMissing) {
    return EndRun(log, o, Mode::kListQueue, error, ExitOfOpening(opened));
  }
  // A queue never used lists as an empty one. A listing cut short (a full
  // disk under a redirection) is no listing.
  if (!mailkit::WriteQueueListing(store, static_cast<int64_t>(std::time(nullptr)), o.json, stdout) ||
      std::fflush(stdout) != 0) {
    return EndRun(log, o, Mode::kListQueue, "cannot write the listing: " + mailkit::SystemErrorText(errno), kExitFailed);
  }
  return kExitQueued;
}

}  // namespace alertmail_send
