// The two JSON functions every tool uses: its input decoded into a tree, its answer encoded.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::tools {

// The input object; nullopt for no bytes or the JSON null (tools read that as missing input).
// Every number becomes a double. Failure: "decode tool input: <cause>", for malformed text and
// for a value that is not an object.
platform::Result<std::optional<boost::json::object>> decode_input(std::string_view raw);

// Compact JSON with object keys in byte order, <, > and & escaped, invalid UTF-8 as U+FFFD.
// Failure: "marshal tool output: <cause>" (a NaN, say).
platform::Result<std::string> json_string(const boost::json::value& v);

// A decoded input value in its default text form, as Go's fmt.Sprint prints it: strings as
// they are, numbers in the shortest form ("3", "0.5", "1e+21"), "true"/"false", "<nil>" for
// null, lists as "[a b]" and objects as "map[k:v]" with sorted keys.
std::string value_text(const boost::json::value& v);

}  // namespace malvoss::tools
