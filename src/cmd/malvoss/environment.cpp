/*
 * Answers questions about the process's surroundings through replaceable functions, so the same
 * path rules can run against made-up variables. The folder methods read variables through get,
 * which treats unset and empty alike, and report a missing folder as an error. They follow the os
 * field, not the platform of the build. process() supplies functions backed by the C library and
 * leaves os at its default.
 */
#include "cmd/malvoss/environment.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs/paths.hpp"

namespace malvoss::cmd {

std::string Environment::get(std::string_view name) const {
  if (!lookup) return {};
  return lookup(name).value_or("");
}

platform::Result<std::string> Environment::home_dir() const {
  const bool windows = os == "windows";
  std::string home = get(windows ? "USERPROFILE" : "HOME");
  if (home.empty()) return platform::fail(windows ? "%userprofile% is not defined" : "$HOME is not defined");
  return home;
}

platform::Result<std::string> Environment::user_config_dir() const {
  if (os == "windows") {
    std::string dir = get("AppData");
    if (dir.empty()) return platform::fail("%AppData% is not defined");
    return dir;
  }
  if (os == "darwin") {
    std::string home = get("HOME");
    if (home.empty()) return platform::fail("$HOME is not defined");
    return join({home, "Library/Application Support"});
  }
  std::string dir = get("XDG_CONFIG_HOME");
  if (dir.empty()) {
    std::string home = get("HOME");
    if (home.empty()) return platform::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return join({home, ".config"});
  }
  // A relative value would tie the folder to the working directory, so it is refused rather than
  // replaced by ~/.config.
  if (!platform::path::is_abs(dir)) return platform::fail("path in $XDG_CONFIG_HOME is relative");
  return dir;
}

std::string Environment::join(std::initializer_list<std::string_view> elems) const {
  if (os != "windows") return platform::path::join_elems({elems.begin(), elems.size()});
  std::string out;
  for (std::string_view e : elems) {
    // Skipping empty elements avoids doubled separators: "C:\", "" and "x" give C:\x.
    if (e.empty()) continue;
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += e;
  }
  return out;
}

Environment Environment::process() {
  Environment env;
  env.lookup = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminating NUL, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.set = [](std::string_view name, std::string_view value) -> platform::Status {
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0)
      return platform::fail("setenv " + std::string(name) + ": " + std::strerror(errno));
    return {};
  };
  env.exists = [](const std::string& path) {
    struct stat st {};
    // A stat failure of whatever kind counts as absent, so a dangling link gives false.
    return ::stat(path.c_str(), &st) == 0;
  };
  return env;
}

}  // namespace malvoss::cmd
