// The local half of the node file endpoints: query numbers, upload names and the save into
// the Downloads folder of the machine that runs the control plane.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::controlplane::api::files {

// A base-10 64-bit integer (optional sign), or nullopt.
std::optional<std::int64_t> parse_int64(std::string_view s);

// The last element of a browser-given file name with "\" read as "/", or "" when it is ".",
// ".." or a bare separator; the seven characters Windows refuses and control characters become
// "_".
std::string safe_file_name(std::string_view raw);

// The upload's file name (last element, "\" read as "/"), or nullopt when unusable (control
// characters included).
std::optional<std::string> upload_name(std::string_view raw);
// The upload's folder relative to the directory ("uploads" when empty), or nullopt (control
// characters included).
std::optional<std::string> upload_subdir(std::string_view raw);

// $HOME/Downloads, created with 0755 when missing.
platform::Result<std::string> downloads_dir();

// Creates `dir`/`name` exclusively (never through a link), or the first free "stem (n).ext"
// for n = 1 … 999, and writes `data` into it. Returns the path written. Error texts are the
// answers' messages; `too_many` tells the name-exhausted case from a write failure.
struct SaveError {
  bool too_many = false;
  std::string message;
};
std::optional<SaveError> save_unique(const std::string& dir, const std::string& name, std::string_view data,
                                     std::string& written_path);

}  // namespace malvoss::controlplane::api::files
