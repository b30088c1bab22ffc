#include "smtp/encoding.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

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
  std::FILE* file;
  ~FileCloser() {
    if (file != nullptr) std::fclose(file);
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

int Base64Encode(const void* data, uint32_t length, char* out, size_t capacity,
                 size_t* outLength) {
  if (data == nullptr || out == nullptr || outLength == nullptr) return -1;
  const size_t required = Base64EncodedCapacity(length);
  if (required == 0 || capacity < required) return -1;

  const unsigned char* in = static_cast<const unsigned char*>(data);
  const unsigned char* const end = in + length;
  char* o = out;
  // Whole lines first: 57 bytes give 76 characters and CR LF.
  while (static_cast<size_t>(end - in) >= kGroupsPerLine * 3) {
    for (size_t g = 0; g < kGroupsPerLine; ++g, in += 3) o = EncodeGroup(in, o);
    *o++ = '\r';
    *o++ = '\n';
  }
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
  if (path == nullptr) {
    output->Clear();
    return -1;
  }
  // Only a regular file has a size: directories, devices and pipes fail
  // here, so that nothing waits on a pipe or reads a device without end.
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(path), error);
  if (error || size > maxSize || size >= SIZE_MAX || !output->Reserve(static_cast<size_t>(size))) {
    output->Clear();
    return -1;
  }

  FileCloser file{std::fopen(path, "rb")};
  if (file.file == nullptr) {
    output->Clear();
    return -1;
  }
  const size_t got = std::fread(output->data(), 1, static_cast<size_t>(size), file.file);
  // A read error would leave a truncated file that looks whole.
  if (std::ferror(file.file)) {
    output->Clear();
    return -1;
  }
  output->SetSize(got);
  return 0;
}

}  // namespace alertmail
