#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/environment.h"
#include "fixtures/system.h"
#include "smtp/encoding.h"
#include "smtp_support.h"

namespace alertmail {
namespace {

using smtptest::DecodeBase64;
using smtptest::TempDir;

std::string Encode(const std::string& input) {
  ByteBuffer out;
  EXPECT_EQ(Base64EncodeString(input, &out), 0);
  return std::string(out.view());
}

TEST(Boundary, IsThePrefixAndTwentyEightLetters) {
  const std::regex form("Boundary-=_[A-Za-z]{28}");
  std::set<std::string> seen;
  std::set<char> letters;
  for (int i = 0; i < 2000; ++i) {
    const std::string b = MakeBoundary();
    ASSERT_EQ(b.size(), kBoundaryLength);
    ASSERT_TRUE(std::regex_match(b, form)) << b;
    seen.insert(b);
    letters.insert(b.begin() + 11, b.end());
  }
  // Drawn, not fixed: boundaries differ and every letter turns up.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(letters.size(), 52u);
}

// Under a clock that stands still, as for threads that start within one
// millisecond: each thread still draws a sequence of its own, also one that
// starts after another has ended (its state may lie at the same address).
TEST(Boundary, ThreadsDrawTheirOwnSequences) {
  struct StoppedClock : EnvWrapper {
    StoppedClock() : EnvWrapper(Env::Default()) {}
    int64_t MonotonicMilliseconds() override { return 86400000; }
    std::time_t Now() override { return 1798092177; }
  } clock;
  testkit::ScopedEnv scoped(&clock);
  std::string first[2];
  std::thread a([&] { first[0] = MakeBoundary(); });
  std::thread b([&] { first[1] = MakeBoundary(); });
  a.join();
  b.join();
  EXPECT_NE(first[0], first[1]);
  std::set<std::string> firsts(std::begin(first), std::end(first));
  for (int i = 0; i < 4; ++i) {
    std::string drawn;
    std::thread one([&drawn] { drawn = MakeBoundary(); });
    one.join();
    EXPECT_TRUE(firsts.insert(drawn).second) << drawn;
  }
}

TEST(Base64, EncodesTheTableCases) {
  std::string line;  // 57 bytes of "a" make one whole line
  for (int g = 0; g < 19; ++g) line += "YWFh";
  const struct {
    std::string input;
    std::string encoded;
  } cases[] = {
      {"", "\r\n"},
      {"abc", "YWJj\r\n"},
      {"\xff", "/w==\r\n"},
      {"\xff\xfe", "//4=\r\n"},
      {std::string("\0\0\0\0", 4), "AAAAAA==\r\n"},
      {"Man is", "TWFuIGlz\r\n"},
      {std::string(56, 'a'), line.substr(0, 72) + "YWE=\r\n"},
      // A whole line, and the tail's CR LF after it: an empty line.
      {std::string(57, 'a'), line + "\r\n\r\n"},
      {std::string(58, 'a'), line + "\r\nYQ==\r\n"},
      {std::string(59, 'a'), line + "\r\nYWE=\r\n"},
      {std::string(114, 'a'), line + "\r\n" + line + "\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.input), c.encoded) << c.input.size();
  size_t written = 99;
  char out[8];
  ASSERT_EQ(Base64Encode("", 0, out, sizeof out, &written), 0);
  EXPECT_EQ(written, 2u);
}

// The layout every encoded text must have, checked independently of the
// encoder: lines of 76 characters but the last, CR LF after each, an empty
// line after a positive multiple of 57 bytes, CR LF alone for no input.
void ExpectLayout(const std::string& text, size_t length) {
  ASSERT_GE(text.size(), 2u);
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  const size_t chars = (length + 2) / 3 * 4;
  const bool extraEmptyLine = length == 0 || length % 57 == 0;
  const size_t contentLines = (chars + 75) / 76;
  ASSERT_EQ(lines.size(), contentLines + (extraEmptyLine ? 1 : 0)) << length;
  for (size_t i = 0; i < contentLines; ++i) {
    const size_t expected = i + 1 < contentLines ? 76 : chars - 76 * (contentLines - 1);
    ASSERT_EQ(lines[i].size(), expected) << "line " << i << " of " << length;
    ASSERT_EQ(lines[i].find_first_of("\r\n"), std::string::npos);
  }
  if (extraEmptyLine) {
    ASSERT_TRUE(lines.back().empty());
  }
}

TEST(Base64, RandomInputsDecodeBackWithTheLineLayout) {
  std::mt19937 random(20240611);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
  std::uniform_int_distribution<size_t> big(601, 200000);
  for (int i = 0; i < 300; ++i) lengths.push_back(big(random));
  for (size_t length : lengths) {
    std::string input(length, '\0');
    for (char& c : input) c = static_cast<char>(random() & 0xff);
    const std::string text = Encode(input);
    ExpectLayout(text, length);
    std::string decoded;
    ASSERT_TRUE(DecodeBase64(text, &decoded)) << length;
    ASSERT_EQ(decoded, input) << length;
    if (HasFatalFailure()) return;
  }
}

TEST(Base64, CapacityIsCheckedBeforeAnythingIsWritten) {
  // 57 bytes take 76 + 2 + 2 characters and the zero: exactly the 81 bytes
  // the requirement e + 2e/76 + 3 gives.
  const std::string input(57, 'x');
  ASSERT_EQ(Base64EncodedCapacity(57), 81u);
  char out[128];
  size_t written = 12345;
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(Base64Encode(input.data(), 57, out, 80, &written), -1);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(written, 12345u);
  ASSERT_EQ(Base64Encode(input.data(), 57, out, 81, &written), 0);
  EXPECT_EQ(written, 80u);
  EXPECT_EQ(out[80], '\0');
  EXPECT_EQ(out[81], '#');

  EXPECT_EQ(Base64Encode(nullptr, 3, out, sizeof out, &written), -1);
  EXPECT_EQ(Base64Encode("abc", 3, nullptr, sizeof out, &written), -1);
  EXPECT_EQ(Base64Encode("abc", 3, out, sizeof out, nullptr), -1);
}

TEST(Base64, SizesOfTheLargestInputsDoNotWrapAround) {
  // In 32-bit arithmetic the requirement for 2^32 - 1 bytes wraps to a few
  // bytes, and a small buffer would pass the check.
  const uint64_t largest = UINT32_MAX;
  const uint64_t e = (largest + 2) / 3 * 4;
  if (sizeof(size_t) > 4) {
    EXPECT_EQ(Base64EncodedCapacity(largest), e + 2 * e / 76 + 3);
  } else {
    EXPECT_EQ(Base64EncodedCapacity(largest), 0u);
  }
  char out[64];
  size_t written = 0;
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(Base64Encode(out, UINT32_MAX, out, sizeof out, &written), -1);
  EXPECT_EQ(out[0], '#');
}

TEST(Base64, InputBeyondTheEncodersLengthFailsWithoutBeingRead) {
  if (sizeof(size_t) <= 4) GTEST_SKIP() << "no input that long on this platform";
  // 4 GiB and one byte of address space that cannot be read: touching it
  // would end the test.
  const size_t length = static_cast<size_t>(UINT32_MAX) + 1;
  testkit::UnreadableBlock block(length);
  ASSERT_NE(block.data(), nullptr);
  ByteBuffer out;
  ASSERT_TRUE(out.Reserve(8));
  EXPECT_EQ(Base64EncodeString(std::string_view(block.data(), length), &out), -1);
  EXPECT_TRUE(out.empty());
}

TEST(ReadFile, ReadsWholeFilesAndFailsCleanly) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string binary("a\0b\0\0c\xff\r\n", 9);
  for (int i = 0; i < 5000; ++i) binary.push_back(static_cast<char>(i * 31));
  const std::string withZeros = dir.Write("zeros.bin", binary);
  const std::string empty = dir.Write("empty.txt", "");
  const testkit::IdlePipe pipe(dir.path());
  ASSERT_FALSE(pipe.path().empty());
  const std::string fifo = pipe.path();

  const struct {
    std::string path;
    int result;
    std::string content;
  } cases[] = {
      {withZeros, 0, binary},
      {empty, 0, ""},
      {dir.path() + "/missing.txt", -1, ""},
      {dir.path(), -1, ""},  // a folder has no size to read
      {fifo, -1, ""},        // nor has a pipe: nothing waits for a writer
      {testkit::DevicePath(), -1, ""},  // nor a device, which may read without end
  };
  for (const auto& c : cases) {
    ByteBuffer out;
    ASSERT_TRUE(out.Reserve(4));
    out.SetSize(3);  // something that must go
    EXPECT_EQ(ReadFileToString(c.path.c_str(), &out), c.result) << c.path;
    EXPECT_EQ(std::string(out.view()), c.content) << c.path;
  }
  ByteBuffer out;
  EXPECT_EQ(ReadFileToString(nullptr, &out), -1);
}

// The file shrinks after it was opened and its size taken: the bytes up to
// its new end, as a whole read.
TEST(ReadFile, AFileThatShrinksGivesTheBytesUpToItsEnd) {
  struct ShrinksOnOpen : EnvWrapper {
    ShrinksOnOpen() : EnvWrapper(Env::Default()) {}
    file_t OpenRegularFile(const char* path, uint64_t* size) override {
      const file_t file = EnvWrapper::OpenRegularFile(path, size);
      std::error_code error;
      std::filesystem::resize_file(path, 4, error);
      resized = !error;
      return file;
    }
    bool resized = false;
  } env;
  TempDir dir;
  const std::string path = dir.Write("log.txt", "0123456789");
  ByteBuffer out;
  {
    testkit::ScopedEnv scoped(&env);
    EXPECT_EQ(ReadFileToString(path.c_str(), &out), 0);
  }
  ASSERT_TRUE(env.resized) << "the file could not be cut while it was open";
  EXPECT_EQ(std::string(out.view()), "0123");
}

TEST(ReadFile, AFileLargerThanTheLimitIsNotRead) {
  TempDir dir;
  const std::string ten = dir.Write("ten.bin", "0123456789");
  ByteBuffer out;
  EXPECT_EQ(ReadFileToString(ten.c_str(), &out, 9), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ReadFileToString(ten.c_str(), &out, 10), 0);
  EXPECT_EQ(std::string(out.view()), "0123456789");

  // A sparse file just past what the encoder takes: refused before a byte of
  // its four gigabytes is read (reading it would take seconds and the memory).
  const std::string huge = dir.path() + "/huge.bin";
  {
    std::ofstream file(huge, std::ios::binary);
  }
  std::filesystem::resize_file(huge, kBase64MaxInput + 1);
  EXPECT_EQ(ReadFileToString(huge.c_str(), &out, kBase64MaxInput), -1);
  EXPECT_TRUE(out.empty());
}

// The peak resident memory of reading and encoding an attachment of N bytes
// stays near N plus its encoded size: no further whole copy is made.
TEST(AttachmentMemory, PeakIsTheFileAndItsEncodingOnly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own memory hides the figure";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizer's own memory hides the figure";
#endif
#endif
  auto statusKb = [](const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1L;
  };
  TempDir dir;
  const size_t n = 48u << 20;
  std::string path;
  {
    std::string content(n, '\0');
    std::mt19937 random(7);
    for (char& c : content) c = static_cast<char>(random());
    path = dir.Write("big.bin", content);
  }
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const long before = statusKb("VmRSS:");
  const long peakBefore = statusKb("VmHWM:");
  ASSERT_GT(before, 0);
  ASSERT_LE(peakBefore, before + 1024) << "the peak could not be reset";
  {
    ByteBuffer content;
    ByteBuffer encoded;
    ASSERT_EQ(ReadFileToString(path.c_str(), &content), 0);
    ASSERT_EQ(content.size(), n);
    ASSERT_EQ(Base64EncodeString(content.view(), &encoded), 0);
    ASSERT_GT(encoded.size(), n * 4 / 3);
    const long peak = statusKb("VmHWM:");
    const long expectedKb = static_cast<long>((n + encoded.size()) / 1024);
    EXPECT_LE(peak - before, expectedKb + 8 * 1024)
        << "peak grew by " << (peak - before) << " kB for " << expectedKb << " kB of data";
  }
}

}  // namespace
}  // namespace alertmail
