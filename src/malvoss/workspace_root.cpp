/*
 * Finds the workspace directory and builds the paths beneath it. The root comes from the kRootEnv
 * variable or, when that is blank, from a default for the platform, and is made absolute and
 * cleaned. Everything about the machine is asked of Host, so path rules follow host.os and not the
 * system the code was built for. state_db_path builds on ensure_state_dir, which builds on
 * join_workspace and workspace_root. Of these, only ensure_state_dir touches the disk, and errors
 * travel up as results.
 */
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
  // The views point into `elems`, which outlives the call that reads them.
  std::vector<std::string_view> views(elems.begin(), elems.end());
  return platform::filepath::join_elems(views);
}

using platform::errno_text;
using platform::filepath::clean;
using platform::path_error;

// lstat looks at the entry itself, so a symbolic link to a directory does not count as one here.
bool is_dir_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its missing parents, like `mkdir -p` with the given mode.
platform::Status mkdir_all(const std::string& path, mode_t mode) {
  struct stat st {};
  // stat follows links, so an existing link to a directory is accepted. A directory that is
  // already there keeps its permissions; `mode` applies only to new ones.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return platform::fail(path_error("mkdir", path, ENOTDIR));
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  // For "/a/b/", `i` drops the last slash and becomes 4, and `j` stops at 3, so the parent made
  // first is "/a". For "/a", `j` is 1 and the recursion ends before the root directory.
  if (j > 1) {
    if (auto st2 = mkdir_all(path.substr(0, j - 1), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved at once, because the lstat in the check below may overwrite it.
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
  // An unset variable and an empty one both read as "", which also avoids building a string from a
  // null pointer.
  h.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  // The lambda holds its own copy of getenv, so it keeps working after `h` has been copied or
  // moved.
  h.user_cache_dir = [getenv = h.getenv]() -> Result<std::string> {
    std::string dir = getenv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored and the search goes on with HOME.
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

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Length of the volume that starts a Windows path: "C:" or "\\server\share"; 0 for none.
std::size_t windows_volume_length(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) return 2;
  // For "\\server\share\x" the server ends at index 8 and the share at 14, so the volume is 14
  // characters long. Without a share name the path has no volume and the result is 0.
  if (p.size() >= 5 && is_separator(p[0]) && is_separator(p[1]) && !is_separator(p[2])) {
    std::size_t server_end = p.find_first_of("\\/", 2);
    if (server_end == std::string_view::npos || server_end + 1 >= p.size() || is_separator(p[server_end + 1])) return 0;
    std::size_t share_end = p.find_first_of("\\/", server_end + 1);
    return share_end == std::string_view::npos ? p.size() : share_end;
  }
  return 0;
}

// Windows' rule: a volume followed by a separator ("C:\\x", "\\\\server\\share\\x").
bool windows_absolute(std::string_view p) {
  // "C:\x" qualifies, since a separator follows the volume. "C:x" does not, nor does
  // "\\server\share" with nothing after it.
  const std::size_t v = windows_volume_length(p);
  return v > 0 && v < p.size() && is_separator(p[v]);
}

// Lexical clean with Windows separators, the volume kept as written.
std::string windows_clean(std::string_view p) {
  // The volume is split off first so that cleaning cannot merge the two leading separators of a
  // server path. For "C:/a/../b" the rest "/a/../b" is cleaned to "/b", giving "C:\b".
  const std::size_t v = windows_volume_length(p);
  std::string rest(p.substr(v));
  for (char& c : rest) c = c == '\\' ? '/' : c;
  rest = clean(rest);
  for (char& c : rest) c = c == '/' ? '\\' : c;
  std::string vol(p.substr(0, v));
  for (char& c : vol) c = c == '/' ? '\\' : c;
  return vol + rest;
}

}  // namespace

Result<std::string> default_workspace_root(const Host& host) {
  if (host.os != "windows") return std::string("/workspace");
  std::string base = trim_space(host.getenv("LOCALAPPDATA"));
  // A value of white space alone was trimmed to nothing and counts as unset, so the user cache
  // directory is tried next.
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
  const bool windows = host.os == "windows";
  // `root` cannot be empty here, because a blank variable was replaced by the default, so front()
  // is valid.
  if (windows ? windows_absolute(root) : root.front() == '/') return windows ? windows_clean(root) : clean(root);
  auto wd = host.getwd();
  if (!wd) return platform::fail(platform::wrap(wd.error(), std::string("resolve ") + kRootEnv));
  // A relative root is resolved against the working directory at the time of the call, so the
  // result can change if the process moves.
  return windows ? windows_clean(*wd + "\\" + root) : clean(*wd + "/" + root);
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
  // Mode 0700 keeps newly created directories to their owner. This includes missing parents, the
  // workspace root among them.
  if (auto st = mkdir_all(*dir, 0700); !st) {
    return platform::fail(platform::wrap(st.error(), "create state dir " + *dir));
  }
  return dir;
}

// The directory exists once this succeeds, but the database file itself is not created here.
Result<std::string> state_db_path(const Host& host) {
  auto dir = ensure_state_dir(host);
  if (!dir) return dir;
  return join({*dir, kStateDbName});
}

}  // namespace malvoss::workspace_root
