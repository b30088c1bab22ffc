#include "mailkit/line_reader.h"

namespace mailkit {

namespace {
constexpr int kWaitSliceMs = 100;  // how often a wait looks at the stop flag
}

LineReader::Result LineReader::Read(size_t limit, std::string* line) {
  line->clear();
  bool overlong = false;
  int waited = 0;
  for (;;) {
    size_t feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      size_t length = feed + 1;
      if (!overlong && line->size() + length <= limit) {
        line->append(buffer_, 0, length);
      } else {
        overlong = true;
        line->clear();
      }
      buffer_.erase(0, length);
      return overlong ? kTooLong : kLine;
    }
    // No line end yet: keep what fits, drop the rest of an overlong line.
    if (!overlong && line->size() + buffer_.size() <= limit) {
      line->append(buffer_);
    } else {
      overlong = true;
      line->clear();
    }
    buffer_.clear();
    if (stopping_) return kStopped;
    int ready = WaitReadable(socket_, kWaitSliceMs);
    if (ready < 0) return kClosed;
    if (ready == 0) {
      waited += kWaitSliceMs;
      if (waited >= idleTimeoutMs_) return kTimeout;
      continue;
    }
    char chunk[4096];
    long count = Receive(socket_, chunk, sizeof chunk);
    if (count <= 0) return kClosed;
    buffer_.append(chunk, static_cast<size_t>(count));
    waited = 0;
  }
}

}  // namespace mailkit
