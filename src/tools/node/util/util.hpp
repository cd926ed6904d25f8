// Input and output helpers shared by the node tools (read, write, terminal).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::tools::node::util {

// The member `key` when it is a string, else "" (also for a missing input).
std::string string_value(const boost::json::object* input, std::string_view key);

// A missing member (nullptr) or null gives 0; a double is truncated toward zero (out of range:
// the minimum, as the hardware conversion gives); integers are taken as they are. Anything
// else fails with "invalid integer value".
platform::Result<std::int64_t> int_value(const boost::json::value* v);

// A missing member or null gives false, a boolean itself; anything else "invalid boolean value".
platform::Result<bool> bool_value(const boost::json::value* v);

std::int64_t clamp_int(std::int64_t v, std::int64_t lo, std::int64_t hi);

struct TruncatedOutput {
  std::string text;
  bool truncated = false;
  std::int64_t total_lines = 0;
};

// The trimmed text, or its last `limit` lines (split at "\n") under the header
// "[输出共 N 行，显示最后 M 行]" when it has more. An empty text has 0 lines.
TruncatedOutput truncate_output(std::string_view text, int limit);

// Standard output and error, each trimmed, joined by "\n" when both have text.
std::string combine_output(std::string_view out, std::string_view err);

// Lines of a text to be written: "" has 0; "\r\n" counts as "\n" and one final "\n" ends the
// last line rather than starting another.
std::int64_t count_content_lines(std::string_view content);

}  // namespace malvoss::tools::node::util
