// Line scanning: the pull scanner over reads of every size, and the push splitter.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_input.hpp"
#include "platform/text/line_scanner.hpp"

using namespace malvoss;

// Uses the first byte to choose line limits and piece sizes, then runs the remaining bytes through
// the pull scanner and the push splitter under the same limits.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::text(data, size);
  const auto sel = fuzz::selector(in);
  // With sel 200, initial is 1 + 8 = 9 and max is 64 + 800 = 864; initial never exceeds 32, so it
  // stays below max.
  const platform::LineLimits limits{.initial = 1 + sel % 32u, .max = 64 + sel * 4u};

  std::string_view rest = in;
  const std::size_t step = 1 + sel % 13;
  platform::LineScanner scanner(
      [&](std::span<char> buf) -> platform::Result<std::size_t> {
        // Gives 0 once rest is empty, which marks the end of the input.
        const std::size_t n = std::min({buf.size(), rest.size(), step});
        std::memcpy(buf.data(), rest.data(), n);
        rest.remove_prefix(n);
        return n;
      },
      limits);
  std::size_t total = 0;
  while (scanner.scan()) total += scanner.line().size();
  (void)scanner.err();

  platform::LineSplitter splitter(limits);
  auto on_line = [&](std::string_view line) {
    total += line.size();
    return true;
  };
  for (auto piece : fuzz::chunks(in, sel)) {
    if (!splitter.feed(piece, on_line)) break;
  }
  splitter.finish(on_line);
  return total == SIZE_MAX;
}
