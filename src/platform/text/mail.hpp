// Mail address syntax.
#pragma once

#include <string_view>

namespace malvoss::platform {

// True when the whole text is one bare address (addr-spec): a dot-atom or a quoted-string local
// part, "@", and a dot-atom domain. No display name, angle brackets, comments or surrounding
// white space. Bytes of multi-byte UTF-8 count as atom text.
bool is_bare_mail_address(std::string_view text);

}  // namespace malvoss::platform
