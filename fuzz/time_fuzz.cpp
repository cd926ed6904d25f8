// Durations and times: Go durations, RFC 3339, Go layouts (the input may carry its own layout
// before a NUL), and the write-back of what parsed.
#include "fuzz/fuzz_input.hpp"
#include "platform/time/duration.hpp"
#include "platform/time/time.hpp"

using namespace malvoss::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = malvoss::fuzz::text(data, size);
  if (auto d = parse_duration(in)) (void)format_duration(*d);
  if (auto t = parse_rfc3339(in)) (void)format_time(*t, kRFC3339Nano);
  for (std::string_view layout : std::initializer_list<std::string_view>{kRFC3339, std::string_view("Mon, 02 Jan 2006 15:04:05 MST"), "2006-01-02 15:04:05.999999999 -0700 MST", "Jan _2 15:04:05.000"}) {
    (void)parse_time(layout, in);
  }
  auto parts = malvoss::fuzz::fields(in);
  if (parts.size() >= 2) {
    if (auto t = parse_time(parts[0], parts[1])) (void)format_time(*t, parts[0]);
    (void)parse_civil_time(parts[0], parts[1]);
  }
  return 0;
}
