// Server-sent event streams, cut into pieces of every size.
#include "fuzz/fuzz_input.hpp"
#include "platform/http/sse_reader.hpp"

using namespace malvoss;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::text(data, size);
  const auto sel = fuzz::selector(in);
  std::size_t events = 0;
  platform::SseReader reader(
      [&](const platform::SseEvent& e) {
        events += e.data.size() + e.type.size() + e.id.size();
        return sel % 7 != 0 || events < 64;  // sometimes the consumer stops early
      },
      platform::LineLimits{.initial = 16, .max = 1024});
  for (auto piece : fuzz::chunks(in, sel)) {
    if (!reader.feed(piece)) break;
  }
  reader.finish();
  (void)reader.parser().retry_ms();
  return 0;
}
