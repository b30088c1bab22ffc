// One conversation of the tools' capture sink with a client whose bytes come
// from the fuzzer: commands, messages, pipelining, lines of any length. The
// sink serves one end of a socket pair that holds the bytes and then an
// orderly close; its replies are collected from the other end. The first
// byte picks the caps.
//
// Properties:
// - every reply line is a code, a blank or hyphen, printable text and CR LF,
//   within the command line limit, and the conversation ends;
// - what is stored is exactly what the "Stored as" replies name: one file
//   each, mode 0600, none over the message cap, all together within the
//   run's; no temporary file is left behind;
// - each stored message is what a reference reader of the client's bytes
//   reads as a message from one of their line starts.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "mailkit/io/io.h"
#include "mailkit/smtpd/smtp_sink.h"

namespace {

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  DIR* d = opendir(folder.c_str());
  FUZZ_CHECK(d != nullptr);
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

// The reference reader of a message in the client's bytes from `at` on:
// lines up to the one that is a lone dot at a line start (the start, or after
// CR LF), a leading dot of a line at a line start dropped. false when no end
// line comes or a line is over the limit (such a message is never stored).
bool ReferenceMessage(const std::string& bytes, size_t at, std::string* message) {
  message->clear();
  bool atLineStart = true;
  while (at < bytes.size()) {
    const size_t feed = bytes.find('\n', at);
    if (feed == std::string::npos || feed + 1 - at > mailkit::kMaxTextLine) return false;
    const std::string line = bytes.substr(at, feed + 1 - at);
    at = feed + 1;
    if (atLineStart && line == ".\r\n") return true;
    message->append(line, atLineStart && line[0] == '.' ? 1 : 0, std::string::npos);
    atLineStart = line.size() >= 2 && line[line.size() - 2] == '\r';
  }
  return false;
}

// Whether a message read from some line start of the client's bytes is `content`.
bool SentAsMessage(const std::string& bytes, const std::string& content) {
  std::string message;
  for (size_t at = 0; at < bytes.size(); at = bytes.find('\n', at) + 1) {
    if (ReferenceMessage(bytes, at, &message) && message == content) return true;
    if (bytes.find('\n', at) == std::string::npos) break;
  }
  return false;
}

void CheckReplyLine(const std::string& line) {
  FUZZ_CHECK(line.size() >= 6 && line.size() <= mailkit::kMaxCommandLine);
  FUZZ_CHECK(line.compare(line.size() - 2, 2, "\r\n") == 0);
  for (size_t i = 0; i < 3; ++i) FUZZ_CHECK(line[i] >= '0' && line[i] <= '9');
  FUZZ_CHECK(line[3] == ' ' || line[3] == '-');
  for (size_t i = 0; i + 2 < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t caps = input.Byte();
  mailkit::SinkOptions options;
  options.directory = fuzz::ScratchFolder("alertmail-sink-fuzz");
  options.maxMessageBytes = (caps & 1) ? 64 : 4096;
  options.maxTotalBytes = (caps & 2) ? 100 : 1u << 20;
  options.maxMessages = 1 + (caps >> 2 & 3);
  options.maxRecipients = 1 + (caps >> 4 & 3);
  options.idleTimeoutMs = 5000;
  options.sessionTimeoutMs = 10000;
  const std::string client = input.Rest();

  std::set<std::string> stored;
  std::string replies;
  {
    mailkit::SmtpSink sink;
    std::string error;
    FUZZ_CHECK(sink.Open(options, &error));
    fuzz::SocketPair pair;
    fuzz::Collector collector(pair.far);
    const std::string fed = fuzz::FeedAndEnd(pair, client);
    {
      mailkit::PlainStream stream(pair.near);
      pair.near = -1;  // the stream owns it now
      sink.Serve(stream);
    }
    replies = collector.Finish();

    uint64_t total = 0;
    for (const mailkit::SinkMessage& m : sink.Messages()) {
      const std::string name = m.path.substr(m.path.rfind('/') + 1);
      stored.insert(name);
      std::string content;
      bool cut = false;
      FUZZ_CHECK(mailkit::ReadStoredMessage(m.path, options.maxMessageBytes + 1, &content, &cut));
      FUZZ_CHECK(!cut && content.size() == m.size && m.size <= options.maxMessageBytes);
      FUZZ_CHECK(SentAsMessage(fed, content));
      struct stat info;
      FUZZ_CHECK(stat(m.path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600);
      total += m.size;
    }
    FUZZ_CHECK(total <= options.maxTotalBytes);
    FUZZ_CHECK(stored.size() <= options.maxMessages);
  }

  std::set<std::string> named;
  size_t at = 0;
  while (at < replies.size()) {
    const size_t end = replies.find('\n', at);
    FUZZ_CHECK(end != std::string::npos);
    const std::string line = replies.substr(at, end + 1 - at);
    CheckReplyLine(line);
    const std::string stored_as = "250 2.0.0 Stored as ";
    if (line.compare(0, stored_as.size(), stored_as) == 0) {
      named.insert(line.substr(stored_as.size(), line.size() - stored_as.size() - 2));
    }
    at = end + 1;
  }
  FUZZ_CHECK(named == stored);
  FUZZ_CHECK(Names(options.directory) == stored);  // nothing else: no temporary file left
  for (const std::string& name : stored) FUZZ_CHECK(std::remove((options.directory + "/" + name).c_str()) == 0);
  return 0;
}
