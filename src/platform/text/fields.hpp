// Go's strings.Fields.
#pragma once

#include <string_view>
#include <vector>

namespace malvoss::platform {

// The runs of `s` between Unicode white space (unicode.IsSpace), none for a blank text. Invalid
// bytes are not space.
std::vector<std::string_view> fields(std::string_view s);

}  // namespace malvoss::platform
