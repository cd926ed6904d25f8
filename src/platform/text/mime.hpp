// Content types: sniffing with exactly Go's DetectContentType signature table (a subset of the
// WHATWG one: no Sun audio, for instance) and a fixed extension table. Both are fixed in code so that answers never depend on the machine.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace malvoss::platform
