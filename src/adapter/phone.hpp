// Mainland mobile numbers as the accounts store them: eleven digits, "1", then 3 to 9, then nine
// more.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::adapter {

// Trims the number, drops one leading "+86" and then one leading "86", and checks what is
// left. The caller chooses the errors: `empty` for a blank number, `bad_format` for anything
// that is not a mainland mobile number afterwards.
platform::Result<std::string> normalize_mobile_phone(std::string_view phone, const platform::Error& empty,
                                                     const platform::Error& bad_format);

}  // namespace malvoss::adapter
