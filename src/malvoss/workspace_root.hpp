// The workspace root: the one directory under which agent workspaces, skills, memory files and
// the worker's state live. These functions are the only place that decides where it is.
//
// The room is src/malvoss/ but the namespace is malvoss::workspace_root: a namespace
// malvoss::malvoss would capture every `malvoss::` qualification written inside namespace malvoss.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::workspace_root {

inline constexpr const char* kRootEnv = "MALVOSS_WORKSPACE_ROOT";
inline constexpr const char* kStateDirName = ".tovrin";
inline constexpr const char* kStateDbName = "tovrin.db";

// What the root depends on outside the process's own code; tests pass their own.
struct Host {
  std::string os;                                            // "linux", "windows", "darwin", …
  std::function<std::string(const std::string&)> getenv;     // "" when unset
  std::function<platform::Result<std::string>()> user_cache_dir;
  std::function<platform::Result<std::string>()> getwd;
};

// The running system: its environment, cache folder and working directory.
Host current_host();

// "/workspace" on every system but Windows; on Windows LOCALAPPDATA (else the user cache
// folder) joined with "Tovrin" and "workspace". Errors: "resolve Windows local application
// data: <cause>", "Windows local application data is empty".
platform::Result<std::string> default_workspace_root(const Host& host);

// MALVOSS_WORKSPACE_ROOT trimmed, else the default, made absolute and cleaned (on Windows a
// drive or share path is absolute, and the result uses backslashes). The default's
// errors come back unchanged; a failure to make it absolute is "resolve MALVOSS_WORKSPACE_ROOT: …".
// Creates nothing.
platform::Result<std::string> workspace_root(const Host& host = current_host());

// The root joined with `elems` and cleaned (no elements: the root itself). Creates nothing.
platform::Result<std::string> join_workspace(const std::vector<std::string>& elems,
                                             const Host& host = current_host());

// Creates <root>/.tovrin with missing parents, mode 0700, and returns its path. An existing
// directory is accepted unchanged. Failure: "create state dir <path>: <cause>".
platform::Result<std::string> ensure_state_dir(const Host& host = current_host());

// The worker's state database, <root>/.tovrin/tovrin.db, after ensure_state_dir (whose errors
// come back unchanged). The file itself is left to whoever opens it.
platform::Result<std::string> state_db_path(const Host& host = current_host());

}  // namespace malvoss::workspace_root
