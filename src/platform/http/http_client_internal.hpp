// What the blocking and the asynchronous client share: the checks of a request and the texts of
// its errors, so that both fail the same way on the same input.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::platform::http::detail {

bool iequal(std::string_view a, std::string_view b);
// An HTTP token (method, header name).
bool valid_token(std::string_view s);
// No control characters but horizontal tab.
bool valid_field_value(std::string_view v);
// "Post" for "POST", the verb of Go's URL errors.
std::string op_name(std::string_view method);
// A URL that did not parse: `parse "<url>": <reason>`, the password masked and the query cut.
Error parse_error(std::string_view raw, const Error& err);

}  // namespace malvoss::platform::http::detail
