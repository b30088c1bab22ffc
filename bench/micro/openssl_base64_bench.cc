// OpenSSL's base64 encoders in memory, beside the library's (encoding_bench.cc)
// on the same input and the same windows: the peer for base64 in memory.
// EVP_EncodeBlock writes one line without breaks (a little less output than a
// mail's 76-character lines); EVP_EncodeUpdate writes 64-character lines, as
// `openssl base64` does.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "smtp/encoding.h"

namespace {

// At 57 input bytes to a 76-character line this is 233472, a multiple of both 3 and 48, so no full
// window ends inside a base64 group or a 64-character line.
constexpr size_t kWindow = 4096 * alertmail::kBase64LineInput;
constexpr int64_t kLarge = 100 << 20;

// Built on the first call and then shared by both benchmarks; the fixed seed and low-byte-first
// order give the same bytes as the generator in encoding_bench.cc.
const std::string& Input() {
  static const std::string data = [] {
    std::string bytes(static_cast<size_t>(kLarge), '\0');
    std::mt19937_64 random(1);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = random();
      for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(v >> (8 * b));
    }
    return bytes;
  }();
  return data;
}

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void BM_OpenSSL_EncodeBlock_Windowed(benchmark::State& state) {
  const std::string& input = Input();
  // Three bytes become four characters, 311296 for a full window; EVP_EncodeBlock adds a
  // terminating zero, hence the one byte more.
  std::string out(kWindow / 3 * 4 + 1, '\0');
  for (auto _ : state) {
    for (size_t at = 0; at < input.size(); at += kWindow) {
      const size_t n = input.size() - at < kWindow ? input.size() - at : kWindow;
      benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                               Bytes(input) + at, static_cast<int>(n)));
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLarge);
}

void BM_OpenSSL_EncodeUpdate_Windowed(benchmark::State& state) {
  const std::string& input = Input();
  // 48 bytes become 64 characters and a newline, so a full window gives 4864 lines of 65 bytes;
  // the rest is spare room, which also takes the terminating zero.
  std::string out(kWindow / 48 * 65 + 128, '\0');
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  for (auto _ : state) {
    EVP_EncodeInit(ctx.get());
    int written = 0;
    for (size_t at = 0; at < input.size(); at += kWindow) {
      const size_t n = input.size() - at < kWindow ? input.size() - at : kWindow;
      if (EVP_EncodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                           Bytes(input) + at, static_cast<int>(n)) != 1) {
        state.SkipWithError("EVP_EncodeUpdate failed");
        break;
      }
      benchmark::ClobberMemory();
    }
    // Flushes input short of a full line: the last window has 28672 bytes, which is 597 lines and
    // 16 bytes over.
    EVP_EncodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLarge);
}

// The argument only labels the run: the input size comes from kLarge, so the two must stay equal.
BENCHMARK(BM_OpenSSL_EncodeBlock_Windowed)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSSL_EncodeUpdate_Windowed)->Arg(kLarge)->Unit(benchmark::kMicrosecond);

}  // namespace
