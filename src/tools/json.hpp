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

}  // namespace malvoss::tools
