// The node credential file: the opaque token the control plane issued to this node, one line,
// readable by its owner only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::agentd::credential {

// "node.credential" beside the configuration file, else in the user configuration folder's
// "Malvoss", else in the working directory; made absolute when possible.
std::string default_path(std::string_view config_path);

// The trimmed credential; nullopt for a blank path, a missing file or blank content.
platform::Result<std::optional<std::string>> load(std::string_view path);

// Replaces the file atomically (folder 0700, file 0600, flushed to disk with its folder).
platform::Status save(std::string_view path, std::string_view credential);

}  // namespace malvoss::agentd::credential
