// What the built-in skill sync and the legacy link cleanup depend on outside the process's own
// code: the environment and working directory (through the workspace root's Host), the path of
// the running program and the clock. Tests pass their own.
#pragma once

#include <functional>
#include <string>

#include "malvoss/workspace_root.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace malvoss::skill::seed {

struct Host {
  workspace_root::Host workspace;                          // getenv, getwd, the workspace root
  std::function<platform::Result<std::string>()> executable;  // the running program's path
  platform::Clock* clock = nullptr;                        // nullptr: the system clock
};

// The running process: its environment, working directory, "/proc/self/exe", the system clock.
Host current_host();

// $HOME, or "$HOME is not defined".
platform::Result<std::string> user_home_dir(const Host& host);

}  // namespace malvoss::skill::seed
