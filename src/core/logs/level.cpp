/*
 * Maps levels to names and back through one table, whose order must follow the enum's values.
 */
#include "core/logs/level.hpp"

#include <array>
#include <string>

#include "platform/text/text.hpp"

namespace malvoss::core::logs {

namespace {
constexpr std::array<std::string_view, 7> kNames = {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"};
}  // namespace

std::string_view level_name(Level level) noexcept {
  // Debug is -1, so adding one makes it index 0 and Fatal (5) index 6.
  auto i = static_cast<int>(level) + 1;
  if (i < 0 || i >= static_cast<int>(kNames.size())) return "LEVEL";
  return kNames[static_cast<size_t>(i)];
}

platform::Result<Level> parse_level(std::string_view text) {
  if (text.empty()) return Level::Info;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (platform::equal_fold(text, kNames[i]) && text.size() == kNames[i].size()) {
      // Undoes level_name's shift: "warn" matches index 2, giving 1, Level::Warn.
      return static_cast<Level>(static_cast<int>(i) - 1);
    }
  }
  return platform::fail("unrecognized level: " + platform::go_quote(text));
}

}  // namespace malvoss::core::logs
