// Launch aids of the node agent: the workspace guide seeded into every workspace root and the
// Python runtime shipped beside the executable, put on the OpenCode service's PATH.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::cmd::agent_run {

// The built-in "AGENTS.md".
std::string_view workspace_guide();
// Writes the guide into `root` unless something already exists at "<root>/AGENTS.md".
platform::Status seed_workspace_agents(std::string_view root);

// The first of "<exe dir>/python/bin" and "<exe dir>/resources/python/bin" holding a "python3"
// that is not a folder; empty when there is none or the executable's folder is unknown.
std::string bundled_python_dir(std::string_view exe_dir);
// The folder of the running executable; empty when unknown.
std::string executable_dir();
// With a runtime folder, PATH becomes "<folder>:" + the map's PATH (else the process's).
std::map<std::string, std::string> with_bundled_python(std::map<std::string, std::string> env,
                                                       std::string_view python_dir,
                                                       std::string_view process_path);

}  // namespace malvoss::cmd::agent_run
