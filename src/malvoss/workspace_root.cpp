#include "malvoss/workspace_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"

namespace malvoss::workspace_root {
namespace {

using platform::Result;

std::string trim_space(std::string_view s) { return std::string(platform::trim_space(s)); }

std::string join(const std::vector<std::string>& elems) {
  std::vector<std::string_view> views(elems.begin(), elems.end());
  return platform::filepath::join_elems(views);
}

using platform::errno_text;
using platform::filepath::clean;
using platform::path_error;

bool is_dir_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its missing parents, like `mkdir -p` with the given mode.
platform::Status mkdir_all(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return platform::fail(path_error("mkdir", path, ENOTDIR));
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto st2 = mkdir_all(path.substr(0, j - 1), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (is_dir_no_follow(path)) return {};  // "foo/." or a racing creator
    return platform::fail(path_error("mkdir", path, err));
  }
  return {};
}

}  // namespace

Host current_host() {
  Host h;
#ifdef _WIN32
  h.os = "windows";
#else
  h.os = "linux";
#endif
  h.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  h.user_cache_dir = [getenv = h.getenv]() -> Result<std::string> {
    std::string dir = getenv("XDG_CACHE_HOME");
    if (!dir.empty() && dir.front() == '/') return dir;
    std::string home = getenv("HOME");
    if (home.empty()) return platform::fail("neither $XDG_CACHE_HOME nor $HOME are defined");
    return home + "/.cache";
  };
  h.getwd = []() -> Result<std::string> {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return platform::fail("getwd: " + errno_text(errno));
    }
    return std::string(buf);
  };
  return h;
}

Result<std::string> default_workspace_root(const Host& host) {
  if (host.os != "windows") return std::string("/workspace");
  std::string base = trim_space(host.getenv("LOCALAPPDATA"));
  if (base.empty()) {
    auto dir = host.user_cache_dir();
    if (!dir) return platform::fail(platform::wrap(dir.error(), "resolve Windows local application data"));
    base = trim_space(*dir);
  }
  if (base.empty()) return platform::fail("Windows local application data is empty");
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  return base + "\\Tovrin\\workspace";
}

Result<std::string> workspace_root(const Host& host) {
  std::string root = trim_space(host.getenv(kRootEnv));
  if (root.empty()) {
    auto def = default_workspace_root(host);
    if (!def) return def;
    root = *def;
  }
  if (root.front() == '/') return clean(root);
  auto wd = host.getwd();
  if (!wd) return platform::fail(platform::wrap(wd.error(), std::string("resolve ") + kRootEnv));
  return clean(*wd + "/" + root);
}

Result<std::string> join_workspace(const std::vector<std::string>& elems, const Host& host) {
  auto root = workspace_root(host);
  if (!root) return root;
  std::vector<std::string> all{*root};
  all.insert(all.end(), elems.begin(), elems.end());
  return join(all);
}

Result<std::string> ensure_state_dir(const Host& host) {
  auto dir = join_workspace({kStateDirName}, host);
  if (!dir) return dir;
  if (auto st = mkdir_all(*dir, 0700); !st) {
    return platform::fail(platform::wrap(st.error(), "create state dir " + *dir));
  }
  return dir;
}

}  // namespace malvoss::workspace_root
