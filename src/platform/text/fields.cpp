/*
 * Splits text at Unicode white space, one decoded rune at a time; the views returned point into
 * the caller's text, which must outlive them.
 */
#include "platform/text/fields.hpp"

#include "platform/text/text.hpp"

namespace malvoss::platform {

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means no field is open.
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune r = decode_rune(s.substr(i));
    const bool space = is_space(r.rune);  // an invalid byte decodes as U+FFFD, not space
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    // Steps at least one byte, so a zero width cannot stall the loop.
    i += r.width == 0 ? 1 : r.width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace malvoss::platform
