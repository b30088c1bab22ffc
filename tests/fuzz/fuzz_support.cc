/*
 * Turns the fuzzer's bytes into typed values, plays the far end of a socket pair, and computes
 * separately what the client should send and report. The reference functions nest: recipients ask
 * for replies, replies ask for lines, and each consumed line moves the caller's one stream
 * position, so calls must follow the order of the conversation. Splitting into characters depends
 * on the locale chosen last through UseCodePage.
 */
#include "fuzz/fuzz_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <cwchar>

namespace fuzz {

// Past the end this yields 0 without moving, so input of any length can fill every field.
uint8_t Input::Byte() { return at_ < size_ ? data_[at_++] : 0; }

uint16_t Input::U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }

uint32_t Input::U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }

// The result never holds a zero byte, so c_str() shows it whole. Bytes "ab", 0, "cd" give "ab",
// then "cd", then empty texts.
std::string Input::Text() {
  const size_t start = at_;
  while (at_ < size_ && data_[at_] != 0) ++at_;
  std::string text(reinterpret_cast<const char*>(data_ + start), at_ - start);
  if (at_ < size_) ++at_;  // the zero byte
  return text;
}

std::string Input::Rest() {
  std::string rest(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
  at_ = size_;
  return rest;
}

bool UseCodePage(bool doubleByte) {
  // Runs once, ahead of the first setlocale, which needs the path to find the double-byte locale.
  static const bool pathSet = setenv("LOCPATH", FUZZ_LOCPATH, 1) == 0;
  (void)pathSet;
  // Switching costs more than most inputs: only switch when the choice changes.
  static int current = -1;  // 0: "C", 1: the double-byte locale
  const int wanted = doubleByte ? 1 : 0;
  if (current == wanted) return true;
  if (doubleByte && std::setlocale(LC_CTYPE, "zh_CN.GBK") != nullptr) {
    current = 1;
    return true;
  }
  std::setlocale(LC_CTYPE, "C");
  current = 0;
  // False means the double-byte locale could not be set and "C" is in force instead; a later
  // request tries again.
  return !doubleByte;
}

SocketPair::SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  near = fds[0];
  far = fds[1];
}

SocketPair::~SocketPair() {
  close(near);
  close(far);
}

std::string FeedAndEnd(const SocketPair& pair, const std::string& bytes) {
  // Without waiting, by the flag of each send: a collector may be reading
  // the same end with waits meanwhile.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(pair.far, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // A full buffer ends the feeding too; the caller must model only the returned prefix.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Closes only the sending direction: the reader gets the queued bytes, then end of stream, while
  // this end can still receive.
  shutdown(pair.far, SHUT_WR);
  return bytes.substr(0, done);
}

std::string ReadWaiting(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

Collector::Collector(int fd) : fd_(fd) {
  thread_ = std::thread([this] {
    char buffer[65536];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
    }
  });
}

// Blocks until the stream ends, so the near end must be closed or shut down first, and the
// descriptor must outlive this object.
Collector::~Collector() {
  if (thread_.joinable()) thread_.join();
}

std::string Collector::Finish() {
  // The join also makes the thread's writes to received_ visible here.
  if (thread_.joinable()) thread_.join();
  return received_;
}

std::string ReferenceBody(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\r\n";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

// Returns 1 and steps past the line feed, or 0 with the position unmoved. Capacity includes a
// terminating zero: 8196 admits 8195 bytes, carriage returns not counted.
int ReferenceLine(const std::string& stream, size_t* pos, size_t capacity, std::string* line) {
  line->clear();
  const size_t lineFeed = stream.find('\n', *pos);
  const size_t end = lineFeed == std::string::npos ? stream.size() : lineFeed;
  for (size_t i = *pos; i < end; ++i) {
    if (stream[i] != '\r') line->push_back(stream[i]);
  }
  if (line->size() + 1 > capacity) return 0;
  if (lineFeed == std::string::npos) return 0;
  *pos = lineFeed + 1;
  return 1;
}

namespace {

// atoi's reading of a text, clamped to int.
int ReferenceDecimal(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Beyond this the value is clamped whatever digits follow.
  constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Clamping at each digit keeps the next multiplication within long long. The limit is one past
    // INT_MAX, the magnitude of INT_MIN.
    if (value > kLimit) value = kLimit;
  }
  if (negative) return value == kLimit ? INT_MIN : static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

constexpr size_t kSessionLineBuffer = 8196;
constexpr int kSessionMaxReplyLines = 1000;

}  // namespace

size_t CharacterLength(const char* p, size_t available) {
  std::mbstate_t state;
  std::memset(&state, 0, sizeof state);
  const size_t n = std::mbrlen(p, available, &state);
  // Invalid and incomplete sequences come back as huge values, a zero byte as 0; all count as one
  // byte, so scanning loops always advance.
  return n == 0 || n > available ? 1 : n;
}

std::vector<Address> ReferenceAddresses(const std::string& list) {
  std::vector<Address> addresses;
  size_t start = 0;
  while (start < list.size()) {
    size_t at = start;
    while (at < list.size() && list[at] != ',' && list[at] != ';') {
      at += CharacterLength(list.data() + at, list.size() - at);
    }
    // Only an address running to the end of the list is last: "a,,b" gives "a", "" and a last "b",
    // while "a;" gives "a" with none marked last.
    const bool last = at >= list.size();
    addresses.push_back({list.substr(start, (last ? list.size() : at) - start), last});
    if (last) break;
    start = at + 1;
    while (start < list.size() && list[start] == ' ') ++start;
  }
  return addresses;
}

bool ReferenceRecipients(const std::string& list, const std::string& replies, size_t* pos,
                         std::string* commands) {
  for (const Address& address : ReferenceAddresses(list)) {
    *commands += "rcpt to:<" + address.text + ">\r\n";
    const int code = ReferenceReply(replies, pos, kSessionMaxReplyLines);
    if (code != 250 && code != 251) return false;
    if (address.last) return true;
  }
  // Reached for an empty list or one ending in a separator, even if every address was accepted.
  return false;
}

int ReferenceReply(const std::string& stream, size_t* pos, int maxLines) {
  for (int lines = 0; lines < maxLines; ++lines) {
    std::string line;
    if (!ReferenceLine(stream, pos, kSessionLineBuffer, &line)) return -1;
    // The reader sees the line as a zero-terminated text.
    const char* text = line.c_str();
    const char* p = text;
    while (*p >= '0' && *p <= '9') ++p;
    // "250-more" is passed over, "250 ok" is read as 250. Skipped lines still count towards
    // maxLines.
    if (*p != '\0' && *p != ' ') continue;
    const int code = ReferenceDecimal(text);
    if (code != 0) return code;
  }
  return -1;
}

// The first call creates the folder; later calls return the same one, whatever their prefix.
const std::string& ScratchFolder(const char* prefix) {
  // Never destroyed, so that the clean-up at exit still finds the name.
  static const std::string* const folder = [prefix] {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    const char* made = mkdtemp(pattern.data());
    FUZZ_CHECK(made != nullptr);
    const std::string* name = new std::string(made);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    });
    return name;
  }();
  return *folder;
}

}  // namespace fuzz
