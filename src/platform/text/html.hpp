// HTML text escaping and character-reference decoding with the HTML5 rules browsers apply.
#pragma once

#include <string>
#include <string_view>

namespace malvoss::platform {

// Escapes the five characters that matter in text and attribute values:
// & ' < > " become &amp; &#39; &lt; &gt; &#34;.
std::string html_escape(std::string_view s);

// Decodes character references: the full HTML5 named table (names with and without the trailing
// ';', two-code-point references included), decimal "&#NN;" and hexadecimal "&#xHH;". A name
// without ';' that is not in the table decodes its longest legacy prefix ("&notit;" gives
// "¬it;"). Numeric references to 0, surrogates or beyond U+10FFFF give U+FFFD; 0x80-0x9F map
// through Windows-1252. Anything that is not a reference stays as written. Never fails.
std::string html_unescape(std::string_view s);

}  // namespace malvoss::platform
