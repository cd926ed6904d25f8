// The per-user folders the node agent keeps its files in, and folder creation with a mode.
// (platform/fs has neither yet; they live here until another room needs them.)
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::agentd::config {

// $HOME; fails with "$HOME is not defined" when it is empty.
platform::Result<std::string> user_home_dir();
// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config.
platform::Result<std::string> user_config_dir();
// Creates `dir` and its missing parents with `mode` (umask applies, as with mkdir); existing
// folders are left as they are. Errors read "mkdir <path>: <reason>".
platform::Status mkdir_all(std::string_view dir, mode_t mode);
// Flushes a folder's entries (after a rename into it); errors are ignored.
void sync_dir(std::string_view dir) noexcept;

}  // namespace malvoss::agentd::config
