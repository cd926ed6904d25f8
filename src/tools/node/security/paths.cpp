/*
 * Keeps file paths inside the workspace and guards protected files against writing. Paths are
 * compared only after links are resolved: canonical_path handles paths whose end does not exist
 * yet, is_inside compares two such paths, and the workspace checks combine them with the real
 * root. The check before a write also creates the missing parent directories, testing the location
 * before and after. is_write_denied is a separate test against an optional write root from the
 * environment and a list of protected files and directories.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "malvoss/workspace_root.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"
#include "tools/node/security/security.hpp"

namespace malvoss::tools::node::security {
namespace {

namespace filepath = platform::filepath;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

// HOME when the process started: the protected paths are built from it, not from later changes.
const std::string kHomeAtStart = [] {
  const char* h = std::getenv("HOME");
  return std::string(h ? h : "");
}();


struct Looked {
  bool exists = false;
  bool is_link = false;
};

// lstat: whether something is there (a final link is not followed). A failure other than
// "does not exist" is an error in the "lstat <path>: <reason>" form.
Result<Looked> look(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return Looked{true, S_ISLNK(st.st_mode)};
  const int err = errno;
  // Only ENOENT counts as missing. A path beneath a regular file, such as /ws/a.txt/b, fails with
  // ENOTDIR and is reported as an error.
  if (err == ENOENT) return Looked{};
  return fail(platform::path_error("lstat", p, err));
}

Status outside_workspace(std::string_view shown) {
  return fail(fmt::format("path is outside workspace: {}", shown));
}

// The inside test against the real root, with the workspace's texts.
Status require_in_workspace(std::string_view root, std::string_view canonical, std::string_view shown) {
  auto inside = is_inside(root, canonical);
  if (!inside) return fail(platform::wrap(inside.error(), "resolve path relative to workspace"));
  if (!*inside) return outside_workspace(shown);
  return {};
}

constexpr const char* kSafeRootEnv = "MALVOSS_WRITE_SAFE_ROOT";

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string safe_write_root_from(const std::string& value) {
  if (value.empty()) return "";
  auto real = filepath::eval_symlinks(filepath::clean(value));
  if (!real) return "";
  return std::move(*real);
}

// The "/" after the prefix is required, so /ws/ab is not under /ws/a. The directory itself does
// not count, which is why is_write_denied compares the safe root for equality as well.
bool has_dir_prefix(std::string_view p, std::string_view dir) {
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

}  // namespace

Result<std::string> workspace_root() { return malvoss::workspace_root::workspace_root(); }

// Link-free, as is_inside compares path texts: a root reached through a link would not match
// canonical paths beneath it.
Result<std::string> real_workspace_root() {
  auto root = workspace_root();
  if (!root) return fail(root.error());
  auto abs = filepath::abs(filepath::clean(*root));
  if (!abs) return fail(platform::wrap(abs.error(), "resolve workspace root"));
  auto real = filepath::eval_symlinks(*abs);
  if (!real) return fail(platform::wrap(real.error(), "resolve workspace root symlinks"));
  return filepath::clean(*real);
}

// Climbs to the nearest part that exists, resolves its links and puts the missing rest back. If
// /ws/link points to /data and nothing else exists, /ws/link/new/a.txt stops at /ws/link and gives
// /data/new/a.txt. This shows where a file would really be created, before it exists.
Result<std::string> canonical_path(std::string_view p) {
  auto abs = filepath::abs(filepath::clean(p));
  if (!abs) return fail(platform::wrap(abs.error(), "resolve path"));
  std::string existing = *abs;
  for (;;) {
    auto seen = look(existing);
    if (!seen) return fail(platform::wrap(seen.error(), "stat path"));
    // look does not follow a final link, so a dangling link counts as existing and goes to
    // eval_symlinks instead of being passed over as a missing name.
    if (seen->exists) break;
    std::string parent = filepath::dir(existing);
    if (parent == existing) return *abs;  // nothing exists up to the root
    existing = std::move(parent);
  }
  auto real = filepath::eval_symlinks(existing);
  if (!real) return fail(platform::wrap(real.error(), "resolve path symlinks"));
  if (existing == *abs) return filepath::clean(*real);
  auto rest = filepath::rel(existing, *abs);
  if (!rest) return fail(platform::wrap(rest.error(), "resolve path suffix"));
  return filepath::join(*real, *rest);
}

Result<bool> is_inside(std::string_view base, std::string_view target) {
  auto rel = filepath::rel(base, target);
  if (!rel) return fail(rel.error());
  const std::string& r = *rel;
  // From /ws, the target /ws2 is "../ws2" and outside, while /ws/..data is "..data" and inside;
  // hence the test for "../" rather than for a leading "..". The base counts as inside itself.
  return !(r == ".." || r.starts_with("../") || filepath::is_abs(r));
}

Result<std::string> resolve_workspace_path(std::string_view p) {
  const std::string_view trimmed = platform::trim_space(p);
  if (trimmed.empty()) return fail("path is required");
  auto root = real_workspace_root();
  if (!root) return fail(platform::wrap(root.error(), "resolve workspace root"));
  std::string cleaned = filepath::clean(trimmed);
  // Relative paths start at the workspace root here; resolve_under_tool_work_dir passes absolute
  // ones, already joined to the work directory.
  if (!filepath::is_abs(cleaned)) cleaned = filepath::join(*root, cleaned);
  auto canonical = canonical_path(cleaned);
  if (!canonical) return fail(platform::wrap(canonical.error(), "resolve path"));
  if (auto s = require_in_workspace(*root, *canonical, trimmed); !s) return fail(s.error());
  return std::move(*canonical);
}

// Gives only the verdict, and its errors show `p` as given rather than the canonical path.
Status path_within_workspace(std::string_view p) {
  auto root = real_workspace_root();
  if (!root) return fail(root.error());
  auto canonical = canonical_path(p);
  if (!canonical) return fail(platform::wrap(canonical.error(), "resolve path"));
  return require_in_workspace(*root, *canonical, p);
}

Result<std::string> nearest_existing_ancestor(std::string_view p) {
  std::string cur = filepath::clean(p);
  for (;;) {
    auto seen = look(cur);
    if (!seen) return fail(platform::wrap(seen.error(), "check parent directory"));
    if (seen->exists) return cur;
    std::string parent = filepath::dir(cur);
    // The parent of the root is the root itself, which ends the climb.
    if (parent == cur) return fail(fmt::format("no existing parent directory for path: {}", p));
    cur = std::move(parent);
  }
}

// Not a pure check: it creates the parent directories, and they stay even if a later step or the
// write itself fails.
Status validate_writable_workspace_path(std::string_view p) {
  auto resolved = resolve_workspace_path(p);
  if (!resolved) return fail(resolved.error());
  const std::string parent = filepath::dir(*resolved);

  auto ancestor = nearest_existing_ancestor(parent);
  if (!ancestor) return fail(ancestor.error());
  auto real_ancestor = filepath::eval_symlinks(*ancestor);
  if (!real_ancestor) return fail(platform::wrap(real_ancestor.error(), "resolve parent directory symlinks"));
  // Must come before mkdir_all, so that no directory is created beneath an ancestor that lies
  // outside the workspace.
  if (auto s = path_within_workspace(*real_ancestor); !s) return s;

  if (auto s = platform::mkdir_all(parent, 0755); !s)
    return fail(platform::wrap(s.error(), "create node file parent directory"));
  // The test above covered only the part that existed then; this one covers the complete parent as
  // it now stands on disk.
  auto real_parent = filepath::eval_symlinks(parent);
  if (!real_parent) return fail(platform::wrap(real_parent.error(), "resolve parent directory symlinks"));
  if (auto s = path_within_workspace(*real_parent); !s) return s;

  auto seen = look(*resolved);
  if (!seen) return fail(platform::wrap(seen.error(), "check node file"));
  // A link at the final name would send the write to its target, so the target has to lie in the
  // workspace too. One whose target cannot be resolved is an error.
  if (seen->exists && seen->is_link) {
    auto target = filepath::eval_symlinks(*resolved);
    if (!target) return fail(platform::wrap(target.error(), "resolve file symlink"));
    return path_within_workspace(*target);
  }
  return {};
}

std::string get_safe_write_root() { return safe_write_root_from(env_or_empty(kSafeRootEnv)); }

WriteDenyList::WriteDenyList(std::string_view home) {
  const std::string h(home);
  auto at_home = [&](auto... parts) { return filepath::join(h, parts...); };
  // Compared whole with the resolved path. The .ssh files also fall under a directory below, but
  // this list is tried first, so ~/.ssh/config is reported as a protected path and
  // ~/.ssh/known_hosts as being in a protected directory.
  exact_ = {"/etc/sudoers",
            "/etc/passwd",
            "/etc/shadow",
            at_home(".ssh", "authorized_keys"),
            at_home(".ssh", "id_rsa"),
            at_home(".ssh", "id_ed25519"),
            at_home(".ssh", "config"),
            at_home(".bashrc"),
            at_home(".zshrc"),
            at_home(".profile"),
            at_home(".bash_profile"),
            at_home(".zprofile"),
            at_home(".netrc"),
            at_home(".pgpass"),
            at_home(".npmrc"),
            at_home(".pypirc")};
  dirs_ = {at_home(".ssh"),    at_home(".aws"),   at_home(".gnupg"),         at_home(".kube"),
           at_home(".docker"), at_home(".azure"), at_home(".config", "gh"), "/etc/sudoers.d",
           "/etc/systemd"};
}

// Built once from kHomeAtStart, so the first call must come after this file's static
// initialisation.
const WriteDenyList& WriteDenyList::at_start() {
  static const WriteDenyList list(kHomeAtStart);
  return list;
}

Status is_write_denied(std::string_view p, const WriteDenyList& deny) {
  auto abs = filepath::abs(filepath::clean(p));
  if (!abs) return fail(platform::wrap(abs.error(), "resolve path"));
  std::string resolved;
  if (auto real = filepath::eval_symlinks(*abs)) {
    resolved = std::move(*real);
  } else if (real.error().is(platform::ErrNotExist)) {
    resolved = *abs;
  } else {
    return fail(platform::wrap(real.error(), "resolve path symlinks"));
  }

  // Read on each call, unlike HOME, so a change takes effect at once. The resolved root is used
  // for comparing and the configured text for the error.
  const std::string safe_value = env_or_empty(kSafeRootEnv);
  if (const std::string safe = safe_write_root_from(safe_value); !safe.empty()) {
    if (resolved != safe && !has_dir_prefix(resolved, safe))
      return fail(fmt::format("write denied: path is outside safe root {}", safe_value));
  }
  // The protected lists apply inside the safe root as well; lying under it does not exempt a path.
  for (const auto& exact : deny.exact_paths()) {
    if (resolved == exact) return fail(fmt::format("write denied: {} is a protected path", p));
  }
  for (const auto& dir : deny.directories()) {
    if (has_dir_prefix(resolved, dir))
      return fail(fmt::format("write denied: path is in protected directory {}", dir));
  }
  return {};
}

}  // namespace malvoss::tools::node::security
