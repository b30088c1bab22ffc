// Base64 throughput, in bytes of input per second.
//
// Several ways to use the encoder, because they cost very different amounts
// for a large input:
// - Base64Encode into room that has been written before: the encoder alone.
// - Window by window into one buffer of about 320 kB, as the attachment path
//   does (it sends each window before encoding the next). coreutils' base64
//   works the same way, through one small buffer it reuses.
// - Base64EncodeString into a ByteBuffer that is kept between calls: the room
//   is reused, so this is the encoder plus the bookkeeping of the call.
// - Base64EncodeString into a new ByteBuffer every time: the output (about 4/3
//   of the input) is fresh memory, and the kernel's first touch of every page
//   costs more than encoding into it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "smtp/encoding.h"

namespace {

using alertmail::Base64EncodedCapacity;
using alertmail::Base64Encode;
using alertmail::Base64EncodeString;
using alertmail::ByteBuffer;

// Random bytes, written once so that every page of the input is in memory.
const std::string& Input(size_t size) {
  static std::string data;
  if (data.size() < size) {
    data.resize(size);
    std::mt19937_64 random(1);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t v = random();
      for (int b = 0; b < 8; ++b) data[i + b] = static_cast<char>(v >> (8 * b));
    }
  }
  return data;
}

void BM_Base64Encode(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string& input = Input(size);
  const size_t capacity = Base64EncodedCapacity(size);
  std::string out(capacity, '\0');  // written once: the room is touched
  size_t written = 0;
  for (auto _ : state) {
    if (Base64Encode(input.data(), static_cast<uint32_t>(size), out.data(), capacity, &written) != 0) {
      state.SkipWithError("encoder failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["out_bytes"] = static_cast<double>(written);
}

// The attachment path: the input a window at a time into one buffer, every
// window but the last a whole number of lines.
void BM_Base64Encode_Windowed(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string& input = Input(size);
  constexpr size_t kWindow = 4096 * alertmail::kBase64LineInput;
  const size_t capacity = Base64EncodedCapacity(kWindow);
  std::string window(capacity, '\0');
  for (auto _ : state) {
    const char* next = input.data();
    size_t left = size;
    for (; left > kWindow; left -= kWindow, next += kWindow) {
      benchmark::DoNotOptimize(alertmail::Base64EncodeLines(next, kWindow, window.data()));
      benchmark::ClobberMemory();
    }
    size_t written = 0;
    if (Base64Encode(next, static_cast<uint32_t>(left), window.data(), capacity, &written) != 0) {
      state.SkipWithError("encoder failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Base64EncodeString_ReusedBuffer(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string_view input(Input(size).data(), size);
  ByteBuffer out;
  if (Base64EncodeString(input, &out) != 0) state.SkipWithError("encoder failed");
  for (auto _ : state) {
    if (Base64EncodeString(input, &out) != 0) {
      state.SkipWithError("encoder failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Base64EncodeString_FreshBuffer(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string_view input(Input(size).data(), size);
  for (auto _ : state) {
    ByteBuffer out;
    if (Base64EncodeString(input, &out) != 0) {
      state.SkipWithError("encoder failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// A body of about 1 kB, a window of the attachment path, and a large file.
constexpr int64_t kBody = 1 << 10;
constexpr int64_t kWindow = 1 << 20;
constexpr int64_t kLarge = 100 << 20;

BENCHMARK(BM_Base64Encode)->Arg(kBody)->Arg(kWindow)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Encode_Windowed)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64EncodeString_ReusedBuffer)
    ->Arg(kBody)
    ->Arg(kWindow)
    ->Arg(kLarge)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64EncodeString_FreshBuffer)
    ->Arg(kBody)
    ->Arg(kWindow)
    ->Arg(kLarge)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
