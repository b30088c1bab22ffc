// A client of the kit's servers in memory, for tests and fuzz targets that
// choose where its bytes are cut: it has sent given bytes and then ended its
// stream, and each receive gives the next piece of them. What the server
// sends is kept. Never waits.
#ifndef ALERTMAIL_TESTS_MAILKIT_PIECEWISE_STREAM_H
#define ALERTMAIL_TESTS_MAILKIT_PIECEWISE_STREAM_H

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "mailkit/io/io.h"

namespace kit_test {

class PiecewiseStream : public mailkit::Stream {
 public:
  // Receives give the `pieces` in turn, then `otherwise` bytes at a time.
  PiecewiseStream(std::string bytes, std::vector<size_t> pieces, size_t otherwise)
      : bytes_(std::move(bytes)), pieces_(std::move(pieces)), otherwise_(otherwise) {}

  mailkit::IoStatus Receive(char* buffer, size_t capacity, size_t* received, mailkit::Deadline) override {
    const size_t piece = next_ < pieces_.size() ? pieces_[next_++] : otherwise_;
    *received = std::min({capacity, piece, bytes_.size() - at_});
    if (*received == 0) return mailkit::IoStatus::kClosed;
    bytes_.copy(buffer, *received, at_);
    at_ += *received;
    return mailkit::IoStatus::kOk;
  }
  using Stream::SendAll;
  mailkit::IoStatus SendAll(const char* data, size_t length, mailkit::Deadline) override {
    sent.append(data, length);
    return mailkit::IoStatus::kOk;
  }
  mailkit::Socket socket() const override { return mailkit::kNoSocket; }
  void ShutdownSending() override {}
  std::string error() const override { return std::string(); }

  std::string sent;  // what the server sent

 private:
  std::string bytes_;
  std::vector<size_t> pieces_;
  size_t otherwise_;
  size_t next_ = 0;
  size_t at_ = 0;
};

}  // namespace kit_test

#endif  // ALERTMAIL_TESTS_MAILKIT_PIECEWISE_STREAM_H
