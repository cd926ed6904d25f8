// Skill packages as the server receives them: validation, then every entry read through the
// checked streams (the part extraction relies on), bounded so one input stays small.
#include <array>

#include "fuzz/fuzz_input.hpp"
#include "skill/archive/archive.hpp"
#include "skill/archive/zip_reader.hpp"

using namespace malvoss;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  (void)skill::archive::validate(in);
  auto zr = skill::archive::ZipReader::open(in);
  if (!zr) return 0;
  std::array<char, 4096> buf{};
  std::size_t budget = 1 << 20;
  for (std::size_t i = 0; i < zr->entries().size() && i < 64; ++i) {
    (void)skill::archive::is_macos_junk_path(zr->entries()[i].name);
    auto s = zr->open_entry(i);
    if (!s) continue;
    for (;;) {
      auto n = s->read(buf);
      if (!n || *n == 0 || *n > budget) break;
      budget -= *n;
    }
  }
  return 0;
}
