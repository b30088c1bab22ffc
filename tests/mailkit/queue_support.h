// Helpers of the queue tests: a deliverer that records what it was given and
// answers as told, messages with a Message-ID to tell them apart, child
// processes, and what a folder holds.
#ifndef ALERTMAIL_TESTS_MAILKIT_QUEUE_SUPPORT_H
#define ALERTMAIL_TESTS_MAILKIT_QUEUE_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mailkit/queue/deliverer.h"
#include "mailkit/queue/queue.h"

namespace queuetest {

using mailkit::DeliveryOutcome;
using mailkit::Envelope;
using mailkit::Route;
using mailkit::SmtpStep;

inline Route TestRoute(const std::string& server = "mail.example.com") {
  Route route;
  route.server = server;
  route.port = 587;
  route.tls = "starttls";
  route.helo = "host.example.com";
  route.user = "alerts@example.com";
  return route;
}

inline Envelope TestEnvelope(std::vector<std::string> recipients = {"ops@example.com"}) {
  return Envelope{"monitor@example.com", std::move(recipients)};
}

// A mail the way the sink stores it, told apart by its Message-ID.
inline std::string TestMail(const std::string& messageId, const std::string& body = "Disk full.\r\n") {
  return "Message-ID: " + messageId + "\r\nSubject: alert " + messageId + "\r\n\r\n" + body;
}

// The Message-ID of a TestMail.
inline std::string MessageIdOf(const std::string& mail) {
  const size_t start = mail.find("Message-ID: ") + 12;
  return mail.substr(start, mail.find("\r\n", start) - start);
}

inline DeliveryOutcome Accepted() {
  DeliveryOutcome outcome;
  outcome.accepted = true;
  outcome.step = SmtpStep::kMessage;
  outcome.replyCode = 250;
  outcome.detail = "250 2.0.0 Ok: queued";
  return outcome;
}

inline DeliveryOutcome Refused(SmtpStep step, int code, const std::string& detail) {
  DeliveryOutcome outcome;
  outcome.step = step;
  outcome.replyCode = code;
  outcome.detail = detail;
  return outcome;
}

inline DeliveryOutcome NoConnection(const std::string& detail = "connection refused") {
  DeliveryOutcome outcome;
  outcome.step = SmtpStep::kConnect;
  outcome.detail = detail;
  outcome.connectionUsable = false;
  return outcome;
}

// Counts kept in memory shared with forked children.
struct SharedCounters {
  std::atomic<int> open{0};      // connections open now
  std::atomic<int> mostOpen{0};  // the most at once
  std::atomic<int> opened{0};    // connections opened in all
};

inline SharedCounters* NewSharedCounters() {
  void* memory = mmap(nullptr, sizeof(SharedCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : new (memory) SharedCounters();
}

// A deliverer that answers as `answer` says and records what was accepted:
// in memory, and (when `recordFd` >= 0) as one line per accepted message
// ("<Message-ID> <recipients>") appended to a file shared with other
// processes.
class RecordingDeliverer : public mailkit::Deliverer {
 public:
  using Answer = std::function<DeliveryOutcome(const Envelope&, const std::string& mail)>;
  using OpenAnswer = std::function<bool(const Route&, DeliveryOutcome*)>;

  struct Delivery {
    Route route;
    Envelope envelope;
    std::string mail;
  };

  RecordingDeliverer() : counters_(&ownCounters_) {}

  Answer answer = [](const Envelope&, const std::string&) { return Accepted(); };
  OpenAnswer openAnswer = [](const Route&, DeliveryOutcome*) { return true; };
  int recordFd = -1;
  std::chrono::milliseconds sendTime{0};
  void ShareCounters(SharedCounters* counters) { counters_ = counters; }

  std::unique_ptr<mailkit::DeliverySession> Open(const Route& route, DeliveryOutcome* failure) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      opens_.push_back(route);
    }
    if (!openAnswer(route, failure)) return nullptr;
    const int now = ++counters_->open;
    ++counters_->opened;
    int most = counters_->mostOpen.load();
    while (now > most && !counters_->mostOpen.compare_exchange_weak(most, now)) {
    }
    return std::make_unique<Session>(this, route);
  }

  std::vector<Delivery> Deliveries() const {  // what was accepted, in order
    std::lock_guard<std::mutex> guard(mutex_);
    return accepted_;
  }
  std::vector<std::string> Attempts() const {  // Message-IDs in the order they were sent
    std::lock_guard<std::mutex> guard(mutex_);
    return attempts_;
  }
  std::vector<Route> Opens() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return opens_;
  }
  const SharedCounters& counters() const { return *counters_; }

 private:
  class Session : public mailkit::DeliverySession {
   public:
    Session(RecordingDeliverer* owner, Route route) : owner_(owner), route_(std::move(route)) {}
    ~Session() override { --owner_->counters_->open; }
    DeliveryOutcome Send(const Envelope& envelope, const std::string& mail) override {
      if (owner_->sendTime.count() > 0) std::this_thread::sleep_for(owner_->sendTime);
      const DeliveryOutcome outcome = owner_->answer(envelope, mail);
      owner_->Note(route_, envelope, mail, outcome);
      return outcome;
    }

   private:
    RecordingDeliverer* owner_;
    Route route_;
  };

  void Note(const Route& route, const Envelope& envelope, const std::string& mail, const DeliveryOutcome& outcome) {
    std::lock_guard<std::mutex> guard(mutex_);
    attempts_.push_back(MessageIdOf(mail));
    if (!outcome.accepted) return;
    accepted_.push_back({route, envelope, mail});
    if (recordFd >= 0) {
      std::string line = MessageIdOf(mail);
      for (const std::string& r : envelope.recipients) line += " " + r;
      line += "\n";
      if (write(recordFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) abort();
    }
  }

  mutable std::mutex mutex_;
  std::vector<Delivery> accepted_;
  std::vector<std::string> attempts_;
  std::vector<Route> opens_;
  SharedCounters ownCounters_;
  SharedCounters* counters_;
};

// The names in a folder (without . and ..), sorted.
inline std::vector<std::string> Names(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a queue folder holds, sorted: `names` (its messages, failed/, what
// a test put there) and the queue's own files: its mark and its due index,
// made with it, and the flusher lock once a flush has run.
inline std::vector<std::string> QueueFolder(std::vector<std::string> names, bool flushed = false) {
  names.push_back(".alertmail-queue");
  names.push_back(".due");
  if (flushed) names.push_back(".flush.lock");
  std::sort(names.begin(), names.end());
  return names;
}

// The due index's entries, "<minute>/<due>-<id>", sorted; its completeness
// mark is "complete".
inline std::vector<std::string> IndexEntries(const std::string& queue) {
  std::vector<std::string> entries;
  for (const std::string& name : Names(queue + "/.due")) {
    if (name == "complete") {
      entries.push_back(name);
      continue;
    }
    for (const std::string& entry : Names(queue + "/.due/" + name)) entries.push_back(name + "/" + entry);
  }
  return entries;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// How often each line's first word (a Message-ID) appears in the record.
inline std::map<std::string, int> CountRecorded(const std::string& path) {
  std::map<std::string, int> counts;
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) ++counts[line.substr(0, line.find(' '))];
  return counts;
}

// Runs `body` in a child process; its result is the child's exit status
// (-1 when it did not exit; the signal is in *signal).
inline int RunChild(const std::function<int()>& body, int* signal = nullptr) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (signal != nullptr) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything `fd` yields until its end.
inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Runs `body` in a child process and returns the text it returned, once the
// child has ended.
inline std::string ReportFromChild(const std::function<std::string()>& body) {
  int report[2];
  if (pipe(report) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    const std::string text = body();
    _exit(write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(report[1]);
  const std::string text = ReadAll(report[0]);
  close(report[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return text;
}

// A child that runs `take` (which takes a lock and keeps it) and then waits
// to be killed. Returns its process id once `take` succeeded, else -1.
inline pid_t HoldInChild(const std::function<bool()>& take) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const char answer = take() ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char answer = 0;
  const bool ok = pid > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
  close(ready[0]);
  if (!ok && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return ok ? pid : -1;
}

inline void KillChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace queuetest

#endif  // ALERTMAIL_TESTS_MAILKIT_QUEUE_SUPPORT_H
