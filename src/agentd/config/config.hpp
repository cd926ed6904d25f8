// The node agent's configuration: where the control plane is, who this node is, which folders
// it serves, and how to run the local OpenCode service.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::agentd::config {

struct OpenCodeConfig {
  std::string binary{};        // "opencode"
  int port = 0;                // 4096
  std::string service_mode{};  // "shared" or "per-project"
  std::map<std::string, std::string> env{};
};

struct Config {
  std::string control_plane_url{};
  std::string enrollment_token{};  // a deployment secret: masked in logged errors
  std::string node_name{};
  std::string tls_fingerprint{};
  std::string credential_file{};
  std::vector<std::string> workspace_roots{};
  OpenCodeConfig opencode{};
  std::string worktree_root{};
  std::string repo_cache_root{};

  // Fills the defaults of empty values; non-empty values are never changed.
  void apply_defaults();
  // The first problem found, in a fixed order, or none.
  platform::Status validate() const;
};

// The file's YAML decoded, with the defaults applied; not validated. Errors: "read agent config
// <path>: …", "parse agent config <path>: …".
platform::Result<Config> load(std::string_view path);
// YAML text decoded, with the defaults applied; a value of the wrong kind fails with the
// decoder's text.
platform::Result<Config> decode(std::string_view yaml);
// Nothing but the defaults.
Config default_config();

}  // namespace malvoss::agentd::config
