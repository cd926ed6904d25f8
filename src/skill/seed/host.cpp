/*
 * Supplies the real process's environment and program path to the skill code, and reads the home
 * directory through that same interface.
 */
#include "skill/seed/host.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/fs/files.hpp"

namespace malvoss::skill::seed {

Host current_host() {
  Host h;
  h.workspace = workspace_root::current_host();
  h.executable = []() -> platform::Result<std::string> {
    char buf[PATH_MAX];
    // readlink writes no terminator; the returned count sets the string's length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return platform::fail(platform::path_error("readlink", "/proc/self/exe", errno));
    return std::string(buf, static_cast<std::size_t>(n));
  };
  return h;
}

platform::Result<std::string> user_home_dir(const Host& host) {
  // A missing getenv callback is treated like an unset variable.
  std::string home = host.workspace.getenv ? host.workspace.getenv("HOME") : std::string();
  if (home.empty()) return platform::fail("$HOME is not defined");
  return home;
}

}  // namespace malvoss::skill::seed
