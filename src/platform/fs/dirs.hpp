// Directory creation and removal with Go's os.MkdirAll and os.RemoveAll behaviour.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::platform {

// Creates `path` and its missing parents with `mode` (less the umask). An existing directory
// (or a link to one) is fine; an existing non-directory fails with "mkdir <path>: not a
// directory". Errors are path_error texts.
Status mkdir_all(std::string_view path, mode_t mode);

// The user's home directory: $HOME, else the password database's entry for the effective user;
// "$HOME is not defined" when neither names one.
Result<std::string> user_home_dir();

// Removes `path` and everything below it; links are removed, never followed. A missing path is
// success. Error: "unlinkat <path>: <reason>".
Status remove_all(std::string_view path);

}  // namespace malvoss::platform
