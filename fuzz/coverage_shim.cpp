// Coverage for libFuzzer from g++: g++ instruments with -fsanitize-coverage=trace-pc, a call to
// __sanitizer_cov_trace_pc() in every basic block, which the engine of clang 14 no longer turns
// into features. This maps each (previous block, block) edge, by the callers' return addresses,
// onto a counter in the engine's extra-counter section, which it reads after every input.
// (trace-cmp calls go to the engine's own hooks, but for the floating-point ones below.) Compiled without coverage, and without the
// sanitizers: it runs in every block.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t kCounters = std::size_t{1} << 18;
thread_local std::uintptr_t previous = 0;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t malvoss_fuzz_counters[kCounters];

__attribute__((no_sanitize_address, no_sanitize_undefined, visibility("default"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc = (pc ^ (pc >> 13)) * 0x9E3779B97F4A7C15ull;
  const std::uintptr_t block = pc >> 40;
  auto& counter = malvoss_fuzz_counters[(block ^ previous) & (kCounters - 1)];
  counter = static_cast<std::uint8_t>(counter + 1 == 0 ? 255 : counter + 1);
  previous = block >> 1;
}
}

// g++'s trace-cmp also reports floating-point comparisons, which the engine does not take.
extern "C" {
__attribute__((visibility("default"))) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((visibility("default"))) void __sanitizer_cov_trace_cmpd(double, double) {}
}
