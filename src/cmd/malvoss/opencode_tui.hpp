// `malvoss opencode`: the OpenCode terminal UI attached to the service this user's node agent
// published, so the TUI and the control plane see the same sessions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/servicefile/servicefile.hpp"
#include "cmd/malvoss/environment.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::cmd {

struct OpenCodeTUIOptions {
  std::string binary;
  std::string directory;
  std::string session_id;
  bool cont = false;
};

// Zero or less: the default.
struct ServiceReadiness {
  platform::Duration timeout = std::chrono::seconds(5);
  platform::Duration poll = std::chrono::milliseconds(250);
  platform::Duration request = std::chrono::seconds(2);
  platform::Clock* clock = nullptr;  // nullptr: the system clock
};

struct OpenCodeTUIDeps {
  std::function<platform::Result<agentd::servicefile::Info>()> read_service;
  std::function<platform::Status(const platform::Context&, const agentd::servicefile::Info&)> wait_ready;
  std::function<platform::Result<std::string>(std::string_view)> look_path;
  std::function<platform::Status(const platform::Context&, const std::string& path, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env)>
      run;
  std::vector<std::string> environ;  // the process environment, "NAME=value"
  static OpenCodeTUIDeps process();
};

platform::Status run_open_code_tui_with(const platform::Context& ctx, const OpenCodeTUIOptions& opts,
                                        const OpenCodeTUIDeps& deps);
platform::Status run_open_code_tui(const platform::Context& ctx, const OpenCodeTUIOptions& opts);
// Until GET /api/info answers with the published password; a refusal ends the wait at once.
platform::Status wait_service_ready(const platform::Context& ctx, const agentd::servicefile::Info& info,
                                    ServiceReadiness settings = {});
// Runs the program on this terminal (in the foreground) and waits for it.
platform::Status run_open_code_exec(const platform::Context& ctx, const std::string& path,
                                    const std::vector<std::string>& args, const std::vector<std::string>& env);
// $MALVOSS_OPENCODE_BIN trimmed, else "opencode".
std::string open_code_binary_from_env(const Environment& env);
// The `opencode.binary` of the node agent's configuration as local mode and `agent` read it by
// default (the unified file's agent section, else the agent file); "" when there is none.
std::string configured_open_code_binary(const Environment& env);
// The program the node agent would run for `binary`: a path as given, $MALVOSS_OPENCODE_BIN,
// the folders OpenCode is installed into (run.sh's among them), then PATH.
platform::Result<std::string> locate_open_code(std::string_view binary);

}  // namespace malvoss::cmd
