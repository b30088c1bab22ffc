// The encoding helpers of the MIME writer: the multipart boundary, the
// line-broken base64 encoder, and the reader that loads an attachment whole.
// None of them touches the network; none records errors.
//
// Memory: an attachment of N bytes is held once as read (N bytes) and once
// encoded (about 4N/3 plus CR LF per 76 characters). The file is read straight
// into its buffer and encoded straight into the output; no other whole copy
// is made. Buffers that grow with outside input come from malloc, so that a
// file or an encoding too large for memory is a failure result, never an
// exception.
//
// Thread safety: every function may be called from several threads at once.
#ifndef ALERTMAIL_SMTP_ENCODING_H
#define ALERTMAIL_SMTP_ENCODING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace alertmail {

inline constexpr size_t kBoundaryLength = 39;
inline constexpr size_t kBase64LineLength = 76;

// Bytes held in memory from malloc. Not copied; frees its memory when it goes.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { Clear(); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Drops the content and makes room for `capacity` bytes (uninitialised)
  // plus one zero byte after them, keeping the memory it has when that is
  // enough; the size becomes 0. false when memory is short, the buffer is
  // then empty.
  bool Reserve(size_t capacity);
  // Makes room for `more` bytes after the content, keeping it; the size stays.
  // The room grows by at least half its size at a time, so that appending
  // piece by piece costs linear time. false when memory is short (the
  // content is then kept as it was).
  bool Grow(size_t more);
  // Appends `length` bytes to the content. false when memory is short (the
  // content is then kept as it was).
  bool Append(const char* bytes, size_t length);
  // The first `size` bytes of the room are the content; size <= capacity().
  // A zero byte is written after them.
  void SetSize(size_t size);
  // Releases the memory.
  void Clear();

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return std::string_view(data_ == nullptr ? "" : data_, size_); }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A multipart boundary of 39 characters: "Boundary-=_" and 28 letters A-Z,
// a-z drawn from the module's own generator (the host's rand() sequence is
// left alone). A base64 line never starts with "--", so the boundary cannot
// occur inside an encoded part.
std::string MakeBoundary();

// The capacity Base64Encode requires for `length` input bytes: with
// e = ((length + 2) / 3) * 4, e + (2 * e) / 76 + 3 bytes (the last one for the
// terminating zero). 0 when that does not fit into size_t.
size_t Base64EncodedCapacity(uint64_t length);

// Encodes `length` bytes into lines of 76 characters, each ended by CR LF.
// The text always ends with CR LF; after a positive multiple of 57 bytes the
// last full line is followed by an empty line, and no input gives CR LF alone.
// `out` receives the text and a terminating zero; *outLength the number of
// characters without the zero. 0 on success; -1, nothing written, when a
// pointer is null or `capacity` is below Base64EncodedCapacity(length).
int Base64Encode(const void* data, uint32_t length, char* out, size_t capacity,
                 size_t* outLength);

// Bytes of input in one line of 76 characters.
inline constexpr size_t kBase64LineInput = kBase64LineLength / 4 * 3;

// Encodes `length` bytes, a whole number of lines of kBase64LineInput (57)
// bytes, into those lines: 76 characters and CR LF each, with neither the
// closing CR LF of Base64Encode nor a terminating zero. `out` has room for
// length / 57 * 78 characters; returns that count. With it a large input is
// encoded a window at a time into one small buffer: every window but the
// last a multiple of 57 bytes, encoded with Base64EncodeLines, and the last
// with Base64Encode, give together exactly the text Base64Encode gives for
// the whole input.
size_t Base64EncodeLines(const void* data, size_t length, char* out);

// The longest input the encoder takes.
inline constexpr uint64_t kBase64MaxInput = UINT32_MAX;

// Encodes `input` (any bytes) into `output`. 0 on success; -1 with `output`
// empty when the input is longer than the encoder takes (kBase64MaxInput) or
// memory is short.
int Base64EncodeString(std::string_view input, ByteBuffer* output);

// Reads a regular file whole, in binary mode, into `output`: at most as many
// bytes as its size when it was opened. The file is opened once, without
// waiting (Env::OpenRegularFile), and its type and size are taken from what
// was opened. 0 on success (a file that has shrunk in between gives the bytes
// up to its end). -1 with `output` empty when the path names no regular file
// (missing, a folder, a device or a pipe, also one put there just before),
// the file cannot be opened or read, memory is short, or the file is larger
// than `maxSize` (then nothing is read).
int ReadFileToString(const char* path, ByteBuffer* output, uint64_t maxSize = UINT64_MAX);

}  // namespace alertmail

#endif  // ALERTMAIL_SMTP_ENCODING_H
