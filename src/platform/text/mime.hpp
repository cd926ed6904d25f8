// Content types: sniffing with exactly Go's DetectContentType signature table (a subset of the
// WHATWG one: no Sun audio, for instance) and a fixed extension table. Both are fixed in code so that answers never depend on the machine.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::platform {

// At most this many leading bytes take part in sniffing.
inline constexpr std::size_t kSniffLen = 512;

// The content type of `data` by its leading bytes (only the first kSniffLen are considered).
// Always answers a valid type: "application/octet-stream" when nothing matches, and
// "text/plain; charset=utf-8" for empty or text-like data.
std::string detect_content_type(std::string_view data);

// The content type registered for a file extension, given with its leading dot (".html").
// Matched case-insensitively; nullopt for an unknown extension. Text types carry
// "; charset=utf-8".
std::optional<std::string> type_by_extension(std::string_view ext);

// A media type and its parameters, as parsed by parse_media_type.
struct MediaType {
  std::string type;                           // lower-cased, trimmed: "text/html"
  std::map<std::string, std::string> params;  // keys lower-cased; RFC 2231 pieces joined
};

// A Content-Type or Content-Disposition value with Go's mime.ParseMediaType rules: the part
// before the first ";" must be a token or token/token; parameters are token=token or
// token="quoted", RFC 2231 continuations ("name*0", "name*1*") and charset-encoded values
// (utf-8 or us-ascii) are joined and decoded, a trailing ";" is allowed, equal duplicates are
// allowed. Errors: "mime: no media type", "mime: expected slash after first token",
// "mime: expected token after slash", "mime: unexpected content after media subtype",
// ErrInvalidMediaParameter (its payload is the media type, which was valid),
// "mime: duplicate parameter name".
Result<MediaType> parse_media_type(std::string_view v);

inline const Error ErrInvalidMediaParameter = Error::make("mime: invalid media parameter");

}  // namespace malvoss::platform
