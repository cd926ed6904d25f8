// The task workspace: where a project's repository and a task's turn directories lie under the
// workspace root, their preparation with git before a run, and the rules for
// repository-relative paths that every subsystem applies.
//
// Layout (every path absolute):
//   <root>/projects/<org>/<project>/repo                       the repository (RepoDir)
//   <repo>/.tovrin/tasks/<task>/turns/<request>/                one turn: tmp/, logs/, artifacts.jsonl
//   <root>/temp                                                 scratch space of runs without a project
// Repository-relative paths are kept in slash form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::workspace {

struct TaskWorkspaceRequest {
  std::uint64_t org_id = 0;  // 0 is refused
  std::string project_id{};    // each of these three is one path element
  std::string task_id{};
  std::string request_id{};
  // Empty (the repository), relative to the repository (slash form), or absolute.
  std::string requested_work_dir{};
  // Where to clone the repository from; empty for a repository that lives only here.
  std::string clone_url{};
  // "K=V" entries added to this process's environment for the git commands that reach the
  // remote (clone, pull): the remote's credential. Never logged.
  std::vector<std::string> remote_env{};
};

struct TaskWorkspace {
  std::string workspace_root;
  std::string project_root;  // <root>/projects/<org>/<project>
  std::string repo_dir;      // <project_root>/repo
  std::string task_dir;      // <repo>/.tovrin/tasks/<task>
  std::string turn_dir;      // <task_dir>/turns/<request>
  std::string turn_tmp_dir;  // <turn_dir>/tmp
  std::string turn_log_dir;  // <turn_dir>/logs
  std::string artifact_manifest_path;  // <turn_dir>/artifacts.jsonl
  std::string effective_work_dir;      // the run's working directory, inside the repository
  std::string clone_url;               // the request's, unchanged

  // The slash-form path of a repository-relative file relative to repo_dir (safe_join's rules).
  // Failures: safe_join's, "build storage key: <cause>".
  platform::Result<std::string> storage_key(std::string_view rel) const;
};

struct PrepareOptions {
  // Names the tree set aside when a repository is replaced; nullptr is the system clock.
  platform::Clock* clock = nullptr;
};

// The workspace of a request, from the workspace root; touches nothing on disk. Failures:
// "workspace org_id is required", "workspace project_id is required" (likewise task_id,
// request_id), the workspace root's error, the work directory's ("runtime work_dir escapes
// project workspace", "runtime work_dir cannot point to runtime paths", "invalid runtime
// work_dir: <cause>", ...).
platform::Result<TaskWorkspace> resolve_task_workspace(const TaskWorkspaceRequest& req);

// Resolves, then prepares the disk: the repository (pull "main" from "origin", clone, or init),
// the turn directories, an empty manifest (an existing one keeps its lines), the default
// ".gitignore" when there is none, ".tovrin/tasks/" in the repository's .git/info/exclude, and
// the work directory. A repository directory that must be replaced (files without ".git", or a
// repository without "origin" when a clone URL is given) is renamed aside to
// "repo.orphaned-<UTC time>" in the project root, with a warning, never deleted. Every git
// command runs "git" from PATH, without a shell, killed when `ctx` ends; URL passwords in
// git's output are masked. The first failure ends it; nothing is undone.
platform::Result<TaskWorkspace> prepare_task_workspace(const platform::Context& ctx, const TaskWorkspaceRequest& req,
                                                       const PrepareOptions& options = {});

// <root>/temp, created (0755). Failure: "create workspace temp dir: <cause>".
platform::Result<std::string> prepare_temp_workspace();

// The cleaned slash-form relative path. Failures: "relative path is required", "relative path
// must not be absolute", "relative path escapes repository" ("." and anything above the start).
platform::Result<std::string> normalize_relative_path(std::string_view p);

// The absolute path of `child` (relative, slash form) inside `root`; the child need not exist.
// Refused: empty ("path is required"), absolute ("absolute paths are not allowed"), a cleaned
// path that is "." or begins with ".." ("path escapes output directory"), runtime paths
// ("runtime paths are not valid artifacts"), and a path whose existing part leads outside the
// root through a symbolic link ("path escapes project workspace").
platform::Result<std::string> safe_join(std::string_view root, std::string_view child);

// The workspace root as another machine sees a worker's (both ids must be non-zero).
platform::Result<std::string> worker_mounted_workspace_path(std::uint64_t org_id, std::uint64_t worker_id);
// <root>/projects/<org>/<public id>/repo. Failures: "resolve worker workspace: <cause>",
// "public_id is required".
platform::Result<std::string> project_repo_path(std::uint64_t org_id, std::uint64_t worker_id,
                                                std::string_view public_id);
// <repo>/.tovrin/memory/project_memory.md.
std::string project_memory_path(std::string_view repo_dir);
// The nearest directory at or above `dir` holding a ".tovrin" directory. Failure:
// "repo root not found from <dir>".
platform::Result<std::string> find_repo_root(std::string_view dir);

// ".git", ".tovrin" and what lies under them (cleaned, leading elements only), except
// ".tovrin/memory" and below.
bool is_runtime_path(std::string_view rel);

// The ".gitignore" written into a repository that has none.
extern const std::string_view kDefaultGitignore;

}  // namespace malvoss::workspace
