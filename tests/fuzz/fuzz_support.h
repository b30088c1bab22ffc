// Shared pieces of the fuzz targets: typed values read out of the fuzzer's
// bytes, the choice of code page, a socket pair whose far end holds given
// bytes, and a reference reader of the lines and replies a server sends.
//
// A target reports a broken property with FUZZ_CHECK, which aborts: under
// libFuzzer that is a crash with its input saved, under the replay driver a
// failed test.
#ifndef ALERTMAIL_TESTS_FUZZ_FUZZ_SUPPORT_H
#define ALERTMAIL_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

namespace fuzz {

// Reads values from the front of the fuzzer's bytes. Once they run out, every
// read gives zero or empty text.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte();
  uint16_t U16();
  uint32_t U32();
  // The bytes up to the next zero byte (which is consumed) or the end.
  std::string Text();
  // Everything not read yet.
  std::string Rest();

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Sets the process's LC_CTYPE to "C", or to the double-byte zh_CN.GBK built
// into the build tree. false when the double-byte locale was asked for and is
// not there (the code page is then "C").
bool UseCodePage(bool doubleByte);

// A connected pair of stream sockets: `near` for the module, `far` for the
// target's side of the conversation. Both are closed with the object.
struct SocketPair {
  SocketPair();
  ~SocketPair();
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int near = -1;
  int far = -1;
};

// Writes as much of `bytes` into the pair's far end as its buffer takes
// without waiting, then ends the far end's sending, so that the module reads
// these bytes and then an orderly close. Returns the bytes written.
std::string FeedAndEnd(const SocketPair& pair, const std::string& bytes);

// What is waiting to be read at `fd` right now.
std::string ReadWaiting(int fd);

// Reads on a thread of its own everything that arrives at `fd` until the
// other end closes or ends its sending, so that the module's sends never wait
// on a full socket buffer (a local socket's buffer fills after a few hundred
// small sends).
class Collector {
 public:
  explicit Collector(int fd);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  // Waits for the end of the stream and returns what came.
  std::string Finish();

 private:
  int fd_;
  std::string received_;
  std::thread thread_;
};

// The body as the session stores it: every line feed made CR LF, every other
// CR and LF dropped. Byte by byte: no byte of a double-byte character is a CR
// or LF.
std::string ReferenceBody(const std::string& text);

// The reference line reader over a stream of bytes that ends in a close: the
// line at *pos without its line feed and with every CR removed. Returns 1 and
// moves *pos past the line feed for a line that fits `capacity` bytes with a
// terminator; 0 when the stream ends before a line feed (*line then holds
// what came, when it fits) or the line does not fit.
int ReferenceLine(const std::string& stream, size_t* pos, size_t capacity, std::string* line);

// The reference reply reader: the code of the reply at *pos, read in lines of
// the session's buffer, or -1. A line counts when its leading digits are
// followed by its end or a blank and its decimal value (read as atoi reads
// it, clamped to int) is not 0; other lines are passed over, at most
// `maxLines` lines in all.
int ReferenceReply(const std::string& stream, size_t* pos, int maxLines);

// The byte length of the character at `p` in the code page in force (at
// least 1, at most `available`); bytes that start no valid character count
// alone.
size_t CharacterLength(const char* p, size_t available);

// The addresses of a recipient list: split at single-byte "," and ";", the
// blanks after a separator dropped; `last` marks the one the list ends with
// (a list that ends in a separator has none).
struct Address {
  std::string text;
  bool last;
};
std::vector<Address> ReferenceAddresses(const std::string& list);

// Whether a recipient list was accepted, the replies at *pos answering its
// commands in turn: every address answered with 250 or 251, and the list
// ended with one. Adds the commands the client sends to *commands.
bool ReferenceRecipients(const std::string& list, const std::string& replies, size_t* pos,
                         std::string* commands);

// A folder of the target's own under /tmp, made on first use and removed with
// what is left in it when the program ends. `prefix` names it
// ("alertmail-fuzz").
const std::string& ScratchFolder(const char* prefix);

}  // namespace fuzz

#endif  // ALERTMAIL_TESTS_FUZZ_FUZZ_SUPPORT_H
