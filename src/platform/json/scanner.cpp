/*
 * Checks JSON syntax by running a fresh Scanner over the text for each call.
 */
#include "platform/json/json.hpp"

#include "platform/json/scanner.hpp"

namespace malvoss::platform::json {

Result<std::size_t> scan(std::string_view text, const DecodeOptions& opts) {
  return detail::Scanner(text, opts.first_value_only).run();
}

}  // namespace malvoss::platform::json
