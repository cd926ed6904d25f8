// What the node tools check before they touch the worker's machine: dangerous shell commands,
// the environment of the processes they start, confinement of paths to the workspace root
// (links resolved), and files that may never be written.
//
// Free functions without state of their own apart from tables built once at start: the
// compiled command patterns, and the protected paths built from HOME as it was when the
// process started. Everything else (the workspace root, MALVOSS_WRITE_SAFE_ROOT, the file
// system) is looked at on each call. All comparisons are byte for byte.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/text/regex.hpp"

namespace malvoss::tools::node::security {

// ---- commands -------------------------------------------------------------------------------

struct DangerousPattern {
  platform::Regex regex;  // matched anywhere in the command
  std::string name;       // reported as the pattern key
  std::string severity;   // "high" or "medium"; informational only
};

// The thirty rows, in the order they are tried.
const std::vector<DangerousPattern>& dangerous_patterns();

struct ApprovalResult {
  bool approved = true;
  std::string status = "approved";  // "approved" or "blocked"
  std::string pattern_key;          // the matching row's name
  std::string description;          // "命令存在风险: <name>"
  std::string message;              // "BLOCKED: 命令被阻止 (危险模式: <name>)"
};

// The first row matching the trimmed command blocks it; a blank command is allowed.
ApprovalResult check_dangerous_command(std::string_view command);

// ---- environment ----------------------------------------------------------------------------

// Whether an environment variable, upper-cased, is one of the secret-bearing names no started
// process may see.
bool is_blocked_env_name(std::string_view name);

// "K=V" entries for a child: this process's environment less its MALVOSS_ entries and the
// blocked names (a later entry of a name replaces an earlier one), then `extra` with names
// trimmed (empty and blocked names dropped) replacing inherited values.
std::vector<std::string> sanitized_env(const std::map<std::string, std::string>& extra = {});

// ---- workspace paths ------------------------------------------------------------------------

// The worker's workspace root (MALVOSS_WORKSPACE_ROOT, else the default), read on each call.
platform::Result<std::string> workspace_root();

// The root cleaned, absolute and with its links resolved. Errors: the root's own, "resolve
// workspace root: …", "resolve workspace root symlinks: …".
platform::Result<std::string> real_workspace_root();

// For paths that may not exist yet: the nearest existing ancestor (not following a final link)
// with its links resolved, and the missing rest appended; the cleaned absolute path when
// nothing exists. Errors: "resolve path: …", "stat path: …", "resolve path symlinks: …",
// "resolve path suffix: …".
platform::Result<std::string> canonical_path(std::string_view p);

// The inside test: `target` relative to `base` (both cleaned absolute) neither is nor starts
// with "..", nor is absolute. A name merely starting with ".." is inside. Fails only when no
// relative path exists (the error of filepath::rel, for the caller to wrap).
platform::Result<bool> is_inside(std::string_view base, std::string_view target);

// The trimmed path (relative ones joined to the real root), canonical, required inside the real
// workspace root. Errors: "path is required", "resolve workspace root: …", "resolve path: …",
// "resolve path relative to workspace: …", "path is outside workspace: <trimmed path>".
platform::Result<std::string> resolve_workspace_path(std::string_view p);

// The canonical form of `p` must lie inside the real workspace root (the root's error is
// returned unchanged). Errors as resolve_workspace_path, naming `p` as given.
platform::Status path_within_workspace(std::string_view p);

// The cleaned path itself or its nearest existing ancestor (a final link is not followed).
// Errors: "check parent directory: …", "no existing parent directory for path: <p>".
platform::Result<std::string> nearest_existing_ancestor(std::string_view p);

// The check before a file is created or written: the path resolves inside the workspace, so do
// the nearest existing ancestor of its parent and the parent itself (created with its missing
// levels, mode 0755, between the two checks), and a link at the path must point inside.
// Errors: resolve_workspace_path's, "resolve parent directory symlinks: …", "create node file
// parent directory: …", "check node file: …", "resolve file symlink: …", path_within_workspace's.
platform::Status validate_writable_workspace_path(std::string_view p);

// ---- protected paths ------------------------------------------------------------------------

// MALVOSS_WRITE_SAFE_ROOT (read on each call) cleaned, with its links resolved; "" when unset,
// empty or unresolvable.
std::string get_safe_write_root();

// The protected files and directories, built from one value of HOME (relative entries when HOME
// is empty, which no resolved path equals).
class WriteDenyList {
 public:
  explicit WriteDenyList(std::string_view home);
  // Built once, from HOME as it was when the process started.
  static const WriteDenyList& at_start();

  const std::vector<std::string>& exact_paths() const noexcept { return exact_; }
  const std::vector<std::string>& directories() const noexcept { return dirs_; }

 private:
  std::vector<std::string> exact_;
  std::vector<std::string> dirs_;  // in the order they are checked
};

// Refuses a write outside the safe write root, to a protected path, or beneath a protected
// directory (the first in list order is named). The path is cleaned, made absolute and its
// links resolved (the absolute path when some part does not exist). Errors: "resolve path: …",
// "resolve path symlinks: …", "write denied: path is outside safe root <value as set>",
// "write denied: <p> is a protected path", "write denied: path is in protected directory <dir>".
platform::Status is_write_denied(std::string_view p, const WriteDenyList& deny = WriteDenyList::at_start());

}  // namespace malvoss::tools::node::security
