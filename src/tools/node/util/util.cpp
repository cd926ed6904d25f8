/*
 * Turns loosely typed JSON members into C++ values and shapes program output and file text for the
 * answers of tools. The readers take pointers that may be null, so the result of if_contains can
 * be passed straight in. No function here keeps state. The text functions work on views of the
 * caller's buffer and copy only into the string they return.
 */
#include "tools/node/util/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/text/text.hpp"

namespace malvoss::tools::node::util {

std::string string_value(const boost::json::object* input, std::string_view key) {
  if (!input) return "";
  const auto* v = input->if_contains(key);
  if (!v || !v->is_string()) return "";
  return std::string(v->get_string());
}

platform::Result<std::int64_t> int_value(const boost::json::value* v) {
  if (!v || v->is_null()) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) {
    // The test below is written so that NaN fails it as well, because casting NaN or an
    // out-of-range double to an integer is undefined in C++. Within range, -2.7 becomes -2.
    const double d = std::trunc(v->get_double());
    // 2^63 itself is out of range; x86 conversion yields the minimum for anything out of range.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
      return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return platform::fail("invalid integer value");
}

platform::Result<bool> bool_value(const boost::json::value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_bool()) return v->get_bool();
  return platform::fail("invalid boolean value");
}

std::int64_t clamp_int(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

TruncatedOutput truncate_output(std::string_view text, int limit) {
  const std::string_view trimmed = platform::trim_space(text);
  if (trimmed.empty()) return {};
  std::vector<std::string_view> lines;
  // Each pass adds one line and the last pass finds no "\n", so n newlines give n + 1 lines, blank
  // inner lines included.
  for (std::size_t start = 0;;) {
    const std::size_t nl = trimmed.find('\n', start);
    lines.push_back(trimmed.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const auto total = static_cast<std::int64_t>(lines.size());
  // A limit of 0 or less means no limit. Past this point total exceeds limit, so the unsigned
  // subtraction below can't wrap.
  if (limit <= 0 || total <= limit) return {std::string(trimmed), false, total};
  std::string out = fmt::format("[输出共 {} 行，显示最后 {} 行]\n", total, limit);
  for (std::size_t i = lines.size() - static_cast<std::size_t>(limit); i < lines.size(); ++i) {
    out.append(lines[i]);
    if (i + 1 < lines.size()) out.push_back('\n');
  }
  return {std::move(out), true, total};
}

std::string combine_output(std::string_view out, std::string_view err) {
  out = platform::trim_space(out);
  err = platform::trim_space(err);
  if (!out.empty() && !err.empty()) {
    std::string both;
    both.reserve(out.size() + 1 + err.size());
    both.append(out).push_back('\n');
    both.append(err);
    return both;
  }
  return std::string(out.empty() ? err : out);
}

std::int64_t count_content_lines(std::string_view content) {
  // An empty text has to leave here, since back() needs at least one character.
  if (content.empty()) return 0;
  // Folding "\r\n" into "\n" changes no count of "\n"; only the final one is special.
  if (content == "\n" || content == "\r\n") return 1;
  auto newlines = static_cast<std::int64_t>(std::count(content.begin(), content.end(), '\n'));
  // "a\nb\n" has 2 newlines, goes down to 1 and gives 2 lines; "a\nb" keeps its 1 and also gives
  // 2.
  if (content.back() == '\n') --newlines;
  return newlines + 1;
}

}  // namespace malvoss::tools::node::util
