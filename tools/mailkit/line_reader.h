// Reading CR LF (or LF) terminated lines from a socket with a bound on the
// line length and on the wait for each line, for the SMTP sink.
#ifndef ALERTMAIL_TOOLS_MAILKIT_LINE_READER_H
#define ALERTMAIL_TOOLS_MAILKIT_LINE_READER_H

#include <atomic>
#include <cstddef>
#include <string>

#include "mailkit/sys.h"

namespace mailkit {

class LineReader {
 public:
  enum Result { kLine, kTooLong, kClosed, kTimeout, kStopped };

  // `stopping` is polled while waiting, so another thread can end the wait.
  LineReader(Socket s, const std::atomic<bool>& stopping, int idleTimeoutMs)
      : socket_(s), stopping_(stopping), idleTimeoutMs_(idleTimeoutMs) {}

  // Reads one line with its line feed (and the CR before it, if any) into
  // *line. A line of more than `limit` bytes is consumed up to its line feed
  // and dropped: kTooLong. kClosed when the peer ends the stream before a
  // line feed, kTimeout when no line completes within the idle time-out.
  Result Read(size_t limit, std::string* line);

 private:
  Socket socket_;
  const std::atomic<bool>& stopping_;
  int idleTimeoutMs_;
  std::string buffer_;
};

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_LINE_READER_H
