// alertmail-sink: the capture sink of alertmail-send as a program of its own,
// for tests and for trying a mail client without a mail server. It listens on
// 127.0.0.1 at a free port, prints "listening on 127.0.0.1:PORT", stores every
// accepted message in DIR and prints "stored PATH" for it. It stops when its
// standard input ends (or after --count messages).
//
// Unlike the sink inside alertmail-send, it cannot tell its clients from
// other local programs, so it serves every local connection; its caps bound
// what they can take.
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mailkit/base/command_line.h"
#include "mailkit/view/mail_view.h"
#include "mailkit/smtpd/smtp_sink.h"
#include "mailkit/base/sys.h"
#include "mailkit/base/text.h"

namespace {

// Shared with the standard input reader, which may outlive main() when the
// count ends the sink first; so it is never destroyed.
struct StopState {
  std::mutex mutex;
  std::condition_variable done;
  long stored = 0;
  bool finished = false;
};

const char kUsage[] =
    "Usage: alertmail-sink --dir DIR [--count N] [--show] [--idle-timeout SECONDS]\n"
    "                      [--session-timeout SECONDS] [--max-message-bytes N]\n"
    "                      [--max-messages N] [--max-total-bytes N]\n"
    "                      [--max-connections N] [--max-connections-total N]\n"
    "Receives mail on 127.0.0.1 at a free port and stores each message in DIR\n"
    "(files 0600; a missing DIR is made 0700; a DIR others may write, or owned by\n"
    "another user, is refused). Stops when standard input ends, or after N messages.\n"
    "Any local program may connect: the caps below bound what one run takes.\n"
    "  --dir DIR                  where messages are stored\n"
    "  --count N                  stop after N messages, 1-1000000\n"
    "  --show                     show each stored message decoded\n"
    "  --idle-timeout SECONDS     a command line must arrive within this, 1-3600 (default 120)\n"
    "  --session-timeout SECONDS  a whole conversation, 1-86400 (default 600)\n"
    "  --max-message-bytes N      refuse larger messages (552), 1-1073741824 (default 32 MiB)\n"
    "  --max-messages N           messages stored in all, 1-1000000 (default 100)\n"
    "  --max-total-bytes N        bytes stored in all, 1-68719476736 (default 256 MiB)\n"
    "  --max-connections N        connections at once, 1-1000 (default 8)\n"
    "  --max-connections-total N  connections in all, 1-1000000 (default 1000)\n"
    "  -h, --help                 show this help\n";

void Complain(const std::string& message) {
  std::fprintf(stderr, "alertmail-sink: %s\n", mailkit::Printable(message).c_str());
}

// A setter for a number from `min` to `max`.
std::function<bool(const std::string&, std::string*)> Number(uint64_t min, uint64_t max,
                                                              std::function<void(uint64_t)> set) {
  return [min, max, set](const std::string& value, std::string* reason) {
    uint64_t parsed = 0;
    if (!mailkit::ParseUnsigned(value, max, &parsed) || parsed < min) {
      *reason = "\"" + value + "\" is not a number from " + std::to_string(min) + " to " + std::to_string(max);
      return false;
    }
    set(parsed);
    return true;
  };
}

// What one run was asked for.
struct SinkRun {
  mailkit::SinkOptions options;
  long count = 0;
  bool show = false;
  bool help = false;
};

std::vector<mailkit::CommandLineOption> OptionTable(SinkRun* run) {
  mailkit::SinkOptions& options = run->options;
  return {
      {"dir", 0, true,
       [&options](const std::string& value, std::string* reason) {
         if (value.empty()) *reason = "the folder name is empty";
         options.directory = value;
         return !value.empty();
       }},
      {"count", 0, true, Number(1, 1000000, [run](uint64_t n) { run->count = static_cast<long>(n); })},
      {"max-message-bytes", 0, true,
       Number(1, 1u << 30, [&options](uint64_t n) { options.maxMessageBytes = static_cast<size_t>(n); })},
      {"idle-timeout", 0, true,
       Number(1, 3600, [&options](uint64_t n) { options.idleTimeoutMs = static_cast<int>(n) * 1000; })},
      {"session-timeout", 0, true,
       Number(1, 86400, [&options](uint64_t n) { options.sessionTimeoutMs = static_cast<int>(n) * 1000; })},
      {"max-messages", 0, true,
       Number(1, 1000000, [&options](uint64_t n) { options.maxMessages = static_cast<size_t>(n); })},
      {"max-total-bytes", 0, true, Number(1, 1ull << 36, [&options](uint64_t n) { options.maxTotalBytes = n; })},
      {"max-connections", 0, true,
       Number(1, 1000, [&options](uint64_t n) { options.maxConnections = static_cast<size_t>(n); })},
      {"max-connections-total", 0, true,
       Number(1, 1000000, [&options](uint64_t n) { options.maxConnectionsInAll = static_cast<size_t>(n); })},
      {"show", 0, false, [run](const std::string&, std::string*) { return run->show = true; }},
      {"help", 'h', false, [run](const std::string&, std::string*) { return run->help = true; }},
  };
}

// Reads the command line into *run: -1 to go on, else the exit status after
// the help or a complaint.
int ReadCommandLine(int argc, char** argv, SinkRun* run) {
  std::string error;
  if (!mailkit::ParseCommandLine(argc, argv, OptionTable(run), nullptr, &error)) {
    Complain(error);
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (run->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (run->options.directory.empty()) {
    Complain("--dir is required");
    std::fputs(kUsage, stderr);
    return 2;
  }
  return -1;
}

// Prints "stored PATH" (and the mail, with --show) for each message, and
// ends the run once the count is reached.
void ReportEachMessage(SinkRun* run, StopState* state) {
  const size_t shownLimit = run->options.maxMessageBytes;
  run->options.onMessage = [count = run->count, show = run->show, shownLimit,
                            state](const mailkit::SinkMessage& message) {
    std::lock_guard<std::mutex> lock(state->mutex);
    std::printf("stored %s\n", mailkit::Printable(message.path).c_str());
    std::string data;
    bool cut = false;
    if (show && mailkit::ReadStoredMessage(message.path, shownLimit, &data, &cut)) {
      std::fputs(mailkit::RenderMail(data).c_str(), stdout);
    }
    std::fflush(stdout);
    if (count > 0 && ++state->stored >= count) {
      state->finished = true;
      state->done.notify_all();
    }
  };
}

// Waits until standard input ends or the count is reached; the reader is
// left behind when the count ends the run first.
void WaitForTheEnd(StopState* state) {
  std::thread([state] {
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    state->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mutex);
  state->done.wait(lock, [state] { return state->finished; });
}

}  // namespace

int main(int argc, char** argv) {
  mailkit::EnsureStandardStreams();
  SinkRun run;
  const int status = ReadCommandLine(argc, argv, &run);
  if (status >= 0) return status;
  static StopState* const state = new StopState;
  ReportEachMessage(&run, state);
  mailkit::SmtpSink sink;
  std::string error;
  // A folder refused is a bad argument; a listener that cannot start, a failure.
  if (!sink.Open(run.options, &error)) {
    Complain(error);
    return 2;
  }
  if (!sink.Listen(&error)) {
    Complain(error);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(sink.port()));
  std::fflush(stdout);
  WaitForTheEnd(state);
  sink.Stop();
  return 0;
}
