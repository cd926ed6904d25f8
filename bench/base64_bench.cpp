// Base64 decoding speed (platform/text/encoding): terminal output (32 KiB and 1 KiB as the agent
// sends it, standard alphabet), a URL-safe token, and a line-wrapped body (the general path).
// Bytes per second of input.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/text/encoding.hpp"

namespace {

namespace base64 = malvoss::platform::base64;

std::string sample(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

void run(benchmark::State& state, const base64::Encoding& enc, const std::string& text) {
  auto out = std::make_unique_for_overwrite<char[]>(base64::Encoding::decode_room(text.size()));
  for (auto _ : state) {
    auto n = enc.decode_to(text, out.get());
    if (!n) return state.SkipWithError(n.error().message().c_str());
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Decode_Std(benchmark::State& state) {
  run(state, base64::Std, base64::Std.encode(sample(static_cast<std::size_t>(state.range(0)))));
}

void BM_Decode_RawUrl(benchmark::State& state) {
  run(state, base64::RawUrl, base64::RawUrl.encode(sample(static_cast<std::size_t>(state.range(0)))));
}

// MIME-style lines of 76 symbols: every line break takes the quantum-by-quantum way.
void BM_Decode_Wrapped(benchmark::State& state) {
  const std::string flat = base64::Std.encode(sample(static_cast<std::size_t>(state.range(0))));
  std::string text;
  for (std::size_t i = 0; i < flat.size(); i += 76) text.append(flat, i, 76).append("\r\n");
  run(state, base64::Std, text);
}

BENCHMARK(BM_Decode_Std)->Arg(32)->Arg(1024)->Arg(32768);
BENCHMARK(BM_Decode_RawUrl)->Arg(32)->Arg(32768);
BENCHMARK(BM_Decode_Wrapped)->Arg(32768);

}  // namespace
