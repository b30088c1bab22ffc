#include "smtp/encoding.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"

namespace alertmail {
namespace {

constexpr char kBoundaryPrefix[] = "Boundary-=_";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupsPerLine = kBase64LineLength / 4;  // 19 groups of 3 bytes: 57 bytes a line

// The two alphabet characters of every 12-bit value, so that one group of
// three bytes takes two look-ups instead of four shifts and masks.
struct PairTable {
  char pairs[4096][2];
};

constexpr PairTable MakePairTable() {
  PairTable table{};
  for (int v = 0; v < 4096; ++v) {
    table.pairs[v][0] = kAlphabet[v >> 6];
    table.pairs[v][1] = kAlphabet[v & 0x3f];
  }
  return table;
}

constexpr PairTable kPairs = MakePairTable();

inline char* EncodeGroup(const unsigned char* in, char* out) {
  const uint32_t v = (static_cast<uint32_t>(in[0]) << 16) | (static_cast<uint32_t>(in[1]) << 8) | in[2];
  std::memcpy(out, kPairs.pairs[v >> 12], 2);
  std::memcpy(out + 2, kPairs.pairs[v & 0xfff], 2);
  return out + 4;
}

// Two groups (six bytes) from one eight-byte read, as one eight-character
// write: fewer loads and stores than two single groups. The two bytes after
// the groups are read and not used, so this serves for the first 18 of the 19
// groups of a line; the read then never reaches beyond the line's 57 bytes.
inline char* EncodeTwoGroups(const unsigned char* in, char* out) {
  const uint64_t v = (static_cast<uint64_t>(in[0]) << 56) | (static_cast<uint64_t>(in[1]) << 48) |
                     (static_cast<uint64_t>(in[2]) << 40) | (static_cast<uint64_t>(in[3]) << 32) |
                     (static_cast<uint64_t>(in[4]) << 24) | (static_cast<uint64_t>(in[5]) << 16) |
                     (static_cast<uint64_t>(in[6]) << 8) | static_cast<uint64_t>(in[7]);
  char chars[8];
  std::memcpy(chars, kPairs.pairs[v >> 52], 2);
  std::memcpy(chars + 2, kPairs.pairs[(v >> 40) & 0xfff], 2);
  std::memcpy(chars + 4, kPairs.pairs[(v >> 28) & 0xfff], 2);
  std::memcpy(chars + 6, kPairs.pairs[(v >> 16) & 0xfff], 2);
  std::memcpy(out, chars, 8);
  return out + 8;
}

// The boundary generator: one per thread, so that concurrent sessions need
// no lock, seeded once from the clock and a process-wide count of seeds so
// that threads and runs draw different boundaries. (The address of the
// thread's state is no help: a thread started after another ended may get
// the same one, within the same millisecond.)
thread_local uint64_t t_boundaryState = 0;
std::atomic<uint64_t> g_boundarySeeds{0};

uint32_t NextBoundaryDraw() {
  if (t_boundaryState == 0) {
    const uint64_t seed = g_boundarySeeds.fetch_add(1, std::memory_order_relaxed) + 1;
    t_boundaryState = static_cast<uint64_t>(CurrentEnv()->MonotonicMilliseconds()) ^
                      (static_cast<uint64_t>(CurrentEnv()->Now()) << 20) ^
                      (seed * 0xd1b54a32d192ed03ULL);
    if (t_boundaryState == 0) t_boundaryState = seed;
  }
  // splitmix64
  uint64_t z = (t_boundaryState += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

// Closes a file on every path out of the reader.
struct FileCloser {
  Env* env;
  file_t file;
  ~FileCloser() {
    if (file != kInvalidFile) env->CloseFile(file);
  }
};

}  // namespace

bool ByteBuffer::Reserve(size_t capacity) {
  // Room that is there already serves again: its pages are in memory, and
  // touching fresh pages costs more than encoding into them.
  if (data_ != nullptr && capacity <= capacity_) {
    SetSize(0);
    return true;
  }
  Clear();
  if (capacity == SIZE_MAX) return false;
  data_ = static_cast<char*>(std::malloc(capacity + 1));
  if (data_ == nullptr) return false;
  capacity_ = capacity;
  data_[0] = '\0';
  return true;
}

bool ByteBuffer::Grow(size_t more) {
  if (more <= capacity_ - size_) return true;
  if (more > SIZE_MAX - 1 - size_) return false;
  size_t capacity = capacity_ + capacity_ / 2;
  if (capacity < size_ + more || capacity == SIZE_MAX) capacity = size_ + more;
  char* data = static_cast<char*>(std::realloc(data_, capacity + 1));
  if (data == nullptr) return false;
  data_ = data;
  capacity_ = capacity;
  data_[size_] = '\0';
  return true;
}

bool ByteBuffer::Append(const char* bytes, size_t length) {
  if (!Grow(length)) return false;
  if (length > 0) std::memcpy(data_ + size_, bytes, length);
  SetSize(size_ + length);
  return true;
}

void ByteBuffer::SetSize(size_t size) {
  if (data_ == nullptr) return;
  size_ = size <= capacity_ ? size : capacity_;
  data_[size_] = '\0';
}

void ByteBuffer::Clear() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

std::string MakeBoundary() {
  std::string boundary = kBoundaryPrefix;
  while (boundary.size() < kBoundaryLength) {
    const uint32_t r = NextBoundaryDraw() % 52;
    boundary.push_back(static_cast<char>(r < 26 ? 'A' + r : 'a' + (r - 26)));
  }
  return boundary;
}

size_t Base64EncodedCapacity(uint64_t length) {
  // In 64 bits: a 32-bit length gives at most about 5.7e9 characters.
  if (length > UINT32_MAX) return 0;
  const uint64_t e = ((length + 2) / 3) * 4;
  const uint64_t required = e + (2 * e) / kBase64LineLength + 3;
  if (required > SIZE_MAX) return 0;
  return static_cast<size_t>(required);
}

size_t Base64EncodeLines(const void* data, size_t length, char* out) {
  const unsigned char* in = static_cast<const unsigned char*>(data);
  char* o = out;
  static_assert(kGroupsPerLine == 2 * 9 + 1, "a line is nine pairs of groups and one group");
  for (size_t lines = length / kBase64LineInput; lines > 0; --lines) {
    for (int pair = 0; pair < 9; ++pair, in += 6) o = EncodeTwoGroups(in, o);
    o = EncodeGroup(in, o);
    in += 3;
    *o++ = '\r';
    *o++ = '\n';
  }
  return static_cast<size_t>(o - out);
}

int Base64Encode(const void* data, uint32_t length, char* out, size_t capacity,
                 size_t* outLength) {
  if (data == nullptr || out == nullptr || outLength == nullptr) return -1;
  const size_t required = Base64EncodedCapacity(length);
  if (required == 0 || capacity < required) return -1;

  const size_t whole = length / kBase64LineInput * kBase64LineInput;
  // Whole lines first: 57 bytes give 76 characters and CR LF.
  char* o = out + Base64EncodeLines(data, whole, out);
  const unsigned char* in = static_cast<const unsigned char*>(data) + whole;
  const unsigned char* const end = static_cast<const unsigned char*>(data) + length;
  // The groups of the last, shorter line; they never fill it.
  while (end - in >= 3) {
    o = EncodeGroup(in, o);
    in += 3;
  }
  switch (end - in) {
    case 1: {
      const uint32_t v = static_cast<uint32_t>(in[0]) << 4;
      std::memcpy(o, kPairs.pairs[v], 2);
      o[2] = '=';
      o[3] = '=';
      o += 4;
      break;
    }
    case 2: {
      const uint32_t v = (static_cast<uint32_t>(in[0]) << 10) | (static_cast<uint32_t>(in[1]) << 2);
      std::memcpy(o, kPairs.pairs[v >> 6], 2);
      o[2] = kAlphabet[v & 0x3f];
      o[3] = '=';
      o += 4;
      break;
    }
    default:
      break;
  }
  // Every text ends with CR LF, also after a line that was just ended.
  *o++ = '\r';
  *o++ = '\n';
  *o = '\0';
  *outLength = static_cast<size_t>(o - out);
  return 0;
}

int Base64EncodeString(std::string_view input, ByteBuffer* output) {
  if (output == nullptr) return -1;
  const size_t capacity = input.size() > kBase64MaxInput ? 0 : Base64EncodedCapacity(input.size());
  // The room holds the terminating zero itself.
  if (capacity == 0 || !output->Reserve(capacity - 1)) {
    output->Clear();
    return -1;
  }
  size_t written = 0;
  const char* data = input.data() != nullptr ? input.data() : "";
  if (Base64Encode(data, static_cast<uint32_t>(input.size()), output->data(), capacity, &written) != 0) {
    output->Clear();
    return -1;
  }
  output->SetSize(written);
  return 0;
}

int ReadFileToString(const char* path, ByteBuffer* output, uint64_t maxSize) {
  if (output == nullptr) return -1;
  // Opened once, and the type and size checked on what was opened: a path
  // switched to a FIFO or a device after a look at it cannot make the read
  // wait for a writer or go on without end.
  Env* env = CurrentEnv();
  uint64_t size = 0;
  const FileCloser file{env, path != nullptr ? env->OpenRegularFile(path, &size) : kInvalidFile};
  if (file.file == kInvalidFile || size > maxSize || size >= SIZE_MAX ||
      !output->Reserve(static_cast<size_t>(size))) {
    output->Clear();
    return -1;
  }
  size_t got = 0;
  while (got < size) {
    const long n = env->ReadFromFile(file.file, output->data() + got, static_cast<size_t>(size) - got);
    // A read error would leave a truncated file that looks whole.
    if (n < 0) {
      output->Clear();
      return -1;
    }
    if (n == 0) break;  // the file has shrunk since its size was taken
    got += static_cast<size_t>(n);
  }
  output->SetSize(got);
  return 0;
}

}  // namespace alertmail
