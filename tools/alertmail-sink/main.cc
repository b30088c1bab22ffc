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
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "mailkit/mail_view.h"
#include "mailkit/smtp_sink.h"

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
    "Any local program may connect: the caps (defaults: 100 messages, 268435456\n"
    "bytes, 8 connections at once, 1000 in all, a line within 120 s, a session\n"
    "within 600 s) bound what one run takes.\n";

}  // namespace

int main(int argc, char** argv) {
  mailkit::SinkOptions options;
  long count = 0;
  bool show = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    bool hasValue = i + 1 < argc;
    if (argument == "--dir" && hasValue) {
      options.directory = argv[++i];
    } else if (argument == "--count" && hasValue) {
      count = std::strtol(argv[++i], nullptr, 10);
    } else if (argument == "--max-message-bytes" && hasValue) {
      options.maxMessageBytes = static_cast<size_t>(std::strtoull(argv[++i], nullptr, 10));
    } else if (argument == "--idle-timeout" && hasValue) {
      options.idleTimeoutMs = static_cast<int>(std::strtol(argv[++i], nullptr, 10) * 1000);
    } else if (argument == "--session-timeout" && hasValue) {
      options.sessionTimeoutMs = static_cast<int>(std::strtol(argv[++i], nullptr, 10) * 1000);
    } else if (argument == "--max-messages" && hasValue) {
      options.maxMessages = static_cast<size_t>(std::strtoull(argv[++i], nullptr, 10));
    } else if (argument == "--max-total-bytes" && hasValue) {
      options.maxTotalBytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (argument == "--max-connections" && hasValue) {
      options.maxConnections = static_cast<size_t>(std::strtoull(argv[++i], nullptr, 10));
    } else if (argument == "--max-connections-total" && hasValue) {
      options.maxConnectionsInAll = static_cast<size_t>(std::strtoull(argv[++i], nullptr, 10));
    } else if (argument == "--show") {
      show = true;
    } else if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "alertmail-sink: bad argument %s\n%s", argument.c_str(), kUsage);
      return 2;
    }
  }
  if (options.directory.empty() || options.idleTimeoutMs <= 0) {
    std::fprintf(stderr, "alertmail-sink: --dir is required\n%s", kUsage);
    return 2;
  }

  static StopState* const state = new StopState;
  const size_t shownLimit = options.maxMessageBytes;
  options.onMessage = [count, show, shownLimit](const mailkit::SinkMessage& message) {
    std::lock_guard<std::mutex> lock(state->mutex);
    std::printf("stored %s\n", message.path.c_str());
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
  mailkit::SmtpSink sink;
  std::string error;
  // A folder refused is a bad argument; a listener that cannot start, a failure.
  if (!sink.Open(options, &error)) {
    std::fprintf(stderr, "alertmail-sink: %s\n", error.c_str());
    return 2;
  }
  if (!sink.Listen(&error)) {
    std::fprintf(stderr, "alertmail-sink: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(sink.port()));
  std::fflush(stdout);

  // Standard input ending stops the sink; the reader is left behind when
  // the count ends it first.
  std::thread([] {
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    state->done.notify_all();
  }).detach();
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->done.wait(lock, [] { return state->finished; });
  }
  sink.Stop();
  return 0;
}
