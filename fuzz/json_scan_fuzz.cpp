// The JSON scanner, strict and first-value modes.
#include "fuzz/fuzz_input.hpp"
#include "platform/json/json.hpp"

using namespace malvoss::platform;

// Scans the input twice, with default options and with first_value_only set, so both modes see the
// same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = malvoss::fuzz::text(data, size);
  (void)json::scan(in);
  json::DecodeOptions first;
  first.first_value_only = true;
  (void)json::scan(in, first);
  return 0;
}
