// Go strconv number and boolean parsing, with its error texts ("strconv.ParseUint: parsing
// \"x\": invalid syntax"), which flag and configuration errors show to users.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::platform {

// "1", "t", "T", "TRUE", "true", "True" and the matching false spellings.
Result<bool> parse_bool(std::string_view s);
// `base` 0 reads the prefixes 0x, 0o, 0b and a leading 0 (octal), and allows '_' between
// digits; otherwise `base` is 2 to 36 and neither is allowed.
Result<std::int64_t> parse_int(std::string_view s, int base = 0);
Result<std::uint64_t> parse_uint(std::string_view s, int base = 0);

}  // namespace malvoss::platform
