/*
 * Finds the user's home and configuration folders from the environment, and creates and flushes
 * folders with POSIX calls. user_config_dir falls back on user_home_dir, and mkdir_all calls
 * itself for the parent first.
 */
#include "agentd/config/userdirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"

namespace malvoss::agentd::config {

namespace {
// Unset and empty variables both give an empty string, so callers need only one test.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

platform::Result<std::string> user_home_dir() {
  auto home = env("HOME");
  if (home.empty()) return platform::fail("$HOME is not defined");
  return home;
}

platform::Result<std::string> user_config_dir() {
  auto xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && platform::path::is_abs(xdg)) return xdg;
  auto home = user_home_dir();
  if (!home) return platform::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return platform::path::join(*home, ".config");
}

platform::Status mkdir_all(std::string_view dir, mode_t mode) {
  std::string p = platform::path::clean(dir);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return platform::fail(platform::path_error("mkdir", p, ENOTDIR));
  }
  std::string parent = platform::path::dir(p);
  // Stops the walk up at the top of the path: for a missing /a/b/c it goes to /a/b, then /a, and
  // creates them on the way back.
  if (parent != p && parent != "." && parent != "/") {
    if (auto s = mkdir_all(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may create the folder after the stat above.
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return platform::fail(platform::path_error("mkdir", p, errno));
  return {};
}

void sync_dir(std::string_view dir) noexcept {
  std::string p(dir);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace malvoss::agentd::config
