// Go time.Duration text forms: "1h0m0s", "1.5s", "10ms", "0s"; parsing of "1h30m", "-1.5s".
#pragma once

#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace malvoss::platform {

// Duration.String: hours, minutes and seconds with a trimmed fraction for a second and more;
// "ns", "µs" (U+00B5), "ms" with a trimmed fraction below a second; "0s" for zero.
std::string format_duration(Duration d);

// time.ParseDuration: a sign, then one or more decimal numbers (fraction allowed) each followed
// by a unit of ns, us, µs (U+00B5 or U+03BC), ms, s, m or h; "0" alone is zero. Errors carry
// Go's texts, e.g. `time: unknown unit "d" in duration "1d"`.
Result<Duration> parse_duration(std::string_view s);

namespace detail {
// The time package's own quoting for error texts: like %q for printable ASCII, but every byte
// of a control or non-ASCII character is written as \xNN.
std::string time_quote(std::string_view s);
}  // namespace detail

}  // namespace malvoss::platform
