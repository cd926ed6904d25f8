/*
 * Lays out and prepares the directories a task's turn works in, and holds the path checks that
 * keep work inside a project's repository. Preparation computes the paths from the request, gets
 * the repository ready by pull, clone or init, and only then creates the turn directories inside
 * it. Path checks come in two layers: a comparison of the path text, then one with symlinks
 * resolved. Git commands share one wrapper that hides URL passwords in their output, and most
 * failures are wrapped with the step that failed.
 */
#include "workspace/workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/logs/logs.hpp"
#include "malvoss/workspace_root.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/http/url.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "workspace/workspace_internal.hpp"

namespace malvoss::workspace {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
namespace filepath = platform::filepath;

// Written only where a repository has no .gitignore. It lists .tovrin/tasks/ and not all of
// .tovrin/, so project memory can be committed. The last two patterns must keep their order: the
// later match wins in git, so !.env.example brings back a file that .env.* excludes.
const std::string_view kDefaultGitignore =
    "# Tovrin runtime\n"
    ".tovrin/tasks/\n"
    "\n"
    "# User uploads (served from object storage, not committed)\n"
    "uploads/\n"
    "\n"
    "# Dependency directories\n"
    "node_modules/\n"
    "vendor/\n"
    "dist/\n"
    "build/\n"
    "target/\n"
    ".cache/\n"
    "tmp/\n"
    "temp/\n"
    "logs/\n"
    "\n"
    "# OS/editor noise\n"
    ".DS_Store\n"
    "Thumbs.db\n"
    "*.swp\n"
    "*.swo\n"
    "\n"
    "# Runtime logs\n"
    "*.log\n"
    "\n"
    "# Environment/secrets\n"
    ".env\n"
    ".env.*\n"
    "!.env.example\n";

namespace {

constexpr std::string_view kTaskStateIgnore = ".tovrin/tasks/";

Error wrapf(const Error& cause, std::string_view context) { return platform::wrap(cause, context); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

namespace detail {

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares path text only and expects both paths in absolute form. From root /w/repo, /w/repo/a
// gives "a" and passes, while /w/repo2 gives "../repo2" and is refused, where a plain prefix test
// would let it through.
Status ensure_inside(std::string_view root, std::string_view candidate) {
  auto rel = filepath::rel(root, candidate);
  if (!rel) return fail(wrapf(rel.error(), "compare paths"));
  if (*rel == ".") return {};
  if (starts_with(*rel, "..") || filepath::is_abs(*rel)) return fail("path escapes project workspace");
  return {};
}

// Resolves the part of a path that exists and puts the missing names back on it, so a file yet to
// be created can be checked. If /w/link points to /data and holds no "new", /w/link/new/f comes
// back as /data/new/f. Errors other than not-exist end the climb.
Result<std::string> resolve_symlinks_up_to_existing(std::string_view p) {
  auto real = filepath::eval_symlinks(p);
  if (real) return real;
  if (!platform::is(real.error(), platform::ErrNotExist)) return fail(real.error());
  const std::string parent = filepath::dir(p);
  // The filesystem root is its own parent; without this test the recursion would not end there.
  if (parent == p) return std::string(p);
  auto real_parent = resolve_symlinks_up_to_existing(parent);
  if (!real_parent) return fail(real_parent.error());
  return filepath::join(*real_parent, filepath::base(p));
}

// Both sides are resolved, because a root that itself lies behind a link would not match its own
// resolved children. The root must exist; the candidate need not.
Status ensure_no_symlink_escape(std::string_view root, std::string_view candidate) {
  auto real_root = filepath::eval_symlinks(root);
  if (!real_root) return fail(wrapf(real_root.error(), "resolve root symlinks"));
  auto real_path = resolve_symlinks_up_to_existing(candidate);
  if (!real_path) return fail(wrapf(real_path.error(), "resolve path symlinks"));
  auto abs_root = filepath::abs(*real_root);
  if (!abs_root) return fail(wrapf(abs_root.error(), "resolve real root"));
  auto abs_path = filepath::abs(*real_path);
  if (!abs_path) return fail(wrapf(abs_path.error(), "resolve real path"));
  return ensure_inside(*abs_root, *abs_path);
}

// Reduces an id to a single path component, or to "" when it cannot be one: "/abc/" gives "abc",
// while "a/b", "." and ".." give "". resolve_task_workspace refuses the empty result, so an id
// cannot add levels to a path.
std::string clean_path_id(std::string_view v) {
  v = platform::trim_space(v);
  while (!v.empty() && (v.front() == '/' || v.front() == '\\')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '/' || v.back() == '\\')) v.remove_suffix(1);
  if (v == "." || v == ".." || v.find_first_of("/\\") != std::string_view::npos) return "";
  return std::string(v);
}

// A blank request means the repository itself. A relative one is cleaned before it is judged, so
// "a/../.git" is seen as ".git" and refused. The comparison is by text, as the directory may not
// exist yet; prepare_task_workspace checks again with symlinks resolved.
Result<std::string> resolve_work_dir(std::string_view repo_dir, std::string_view requested) {
  requested = platform::trim_space(requested);
  if (requested.empty()) return filepath::abs(repo_dir);
  auto abs_repo = filepath::abs(repo_dir);
  if (!abs_repo) return fail(wrapf(abs_repo.error(), "resolve repo dir"));
  std::string candidate;
  if (filepath::is_abs(requested)) {
    candidate = std::string(requested);
  } else {
    const std::string cleaned = filepath::clean(requested);
    if (cleaned == ".") {
      candidate = *abs_repo;
    } else if (starts_with(cleaned, "..")) {
      return fail("runtime work_dir escapes project workspace");
    } else if (is_runtime_path(cleaned)) {
      return fail("runtime work_dir cannot point to runtime paths");
    } else {
      candidate = filepath::join(*abs_repo, cleaned);
    }
  }
  auto abs_candidate = filepath::abs(candidate);
  if (!abs_candidate) return fail(wrapf(abs_candidate.error(), "resolve runtime work_dir"));
  if (auto st = ensure_inside(*abs_repo, *abs_candidate); !st) return fail(wrapf(st.error(), "invalid runtime work_dir"));
  return abs_candidate;
}

platform::CombinedOutput git(const platform::Context& ctx, std::vector<std::string> args, std::string_view dir,
                             std::optional<std::vector<std::string>> env) {
  args.insert(args.begin(), "git");
  auto r = platform::run_combined(ctx, args, dir, std::move(env));
  // Git can echo a remote URL with its password, and this output goes into error messages. The
  // search for "://" skips the rewriting where there is no URL.
  if (r.output.find("://") != std::string::npos) r.output = platform::url::redact_url_passwords(r.output);
  return r;
}

// The fallback text covers a failed result whose status holds no error. The cause is attached as
// well as printed, so it is not reduced to message text.
Error git_error(std::string_view what, const platform::CombinedOutput& r) {
  const Error cause = r.status ? Error::make("git failed") : r.status.error();
  return Error::with_causes(fmt::format("{}: {}: {}", what, cause.message(), platform::trim_space(r.output)), {cause});
}

}  // namespace detail

// Matches whole components: ".git" and ".git/x" count, ".gitignore" does not. Memory is tested
// first because the .tovrin test would otherwise claim it.
bool is_runtime_path(std::string_view rel) {
  const std::string p = filepath::clean(rel);
  auto under = [&](std::string_view dir) { return p == dir || starts_with(p, std::string(dir) + "/"); };
  if (under(".tovrin/memory")) return false;
  return under(".git") || under(".tovrin");
}

// The ids are checked first because they become directory names. For org 7, project p, task t and
// request r, the manifest is projects/7/p/repo/.tovrin/tasks/t/turns/r/artifacts.jsonl under the
// workspace root. Turn state thus lies inside the repository and has to be kept out of git.
Result<TaskWorkspace> resolve_task_workspace(const TaskWorkspaceRequest& req) {
  if (req.org_id == 0) return fail("workspace org_id is required");
  const std::string project = detail::clean_path_id(req.project_id);
  if (project.empty()) return fail("workspace project_id is required");
  const std::string task = detail::clean_path_id(req.task_id);
  if (task.empty()) return fail("workspace task_id is required");
  const std::string request = detail::clean_path_id(req.request_id);
  if (request.empty()) return fail("workspace request_id is required");
  auto root = workspace_root::workspace_root();
  if (!root) return fail(root.error());

  TaskWorkspace ws;
  ws.workspace_root = *root;
  ws.project_root = filepath::join(*root, "projects", std::to_string(req.org_id), project);
  ws.repo_dir = filepath::join(ws.project_root, "repo");
  ws.task_dir = filepath::join(ws.repo_dir, ".tovrin", "tasks", task);
  ws.turn_dir = filepath::join(ws.task_dir, "turns", request);
  auto work_dir = detail::resolve_work_dir(ws.repo_dir, req.requested_work_dir);
  if (!work_dir) return fail(work_dir.error());
  ws.effective_work_dir = std::move(*work_dir);
  ws.turn_tmp_dir = filepath::join(ws.turn_dir, "tmp");
  ws.turn_log_dir = filepath::join(ws.turn_dir, "logs");
  ws.artifact_manifest_path = filepath::join(ws.turn_dir, "artifacts.jsonl");
  ws.clone_url = req.clone_url;
  return ws;
}

namespace {

Status remove_all(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(platform::path_error("unlinkat", path, ec.value()));
  return {};
}

// True when the directory can be listed and holds at least one entry.
bool listable_and_not_empty(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// Moves the repository directory aside so that nothing in it is lost, and says where.
Status set_repo_aside(const platform::Context& ctx, const TaskWorkspace& ws, platform::Clock& clock) {
  const std::string stamp = platform::format_time(clock.now(), "20060102T150405Z");
  std::string aside = filepath::join(ws.project_root, "repo.orphaned-" + stamp);
  struct stat st {};
  // Looks for a free name: if the stamped one is taken, it tries the suffixes -2, -3 and so on.
  // lstat also sees a dangling link, which stat would report as missing.
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n) {
    aside = filepath::join(ws.project_root, fmt::format("repo.orphaned-{}-{}", stamp, n));
  }
  if (::rename(ws.repo_dir.c_str(), aside.c_str()) != 0) {
    return fail(platform::link_error("rename", ws.repo_dir, aside, errno));
  }
  core::logs::warn_contextf(ctx, "workspace: {} was replaced; its previous tree is kept at {}", ws.repo_dir, aside);
  return {};
}

// Used for pull and clone only; the local git commands run without these variables.
std::optional<std::vector<std::string>> remote_env(const TaskWorkspaceRequest& req) {
  if (req.remote_env.empty()) return std::nullopt;
  return platform::environment_with(req.remote_env);
}

bool has_remote(const platform::Context& ctx, const std::string& repo, const std::string& name) {
  return detail::git(ctx, {"remote", "get-url", name}, repo).ok();
}

// Pulls, clones or initialises, or keeps a local repository that has neither an origin nor a clone
// URL. Content without a .git directory is moved aside first, and so is a repository without
// origin when a URL is given, because clone needs a missing or empty target.
Status ensure_git_repo(const platform::Context& ctx, const TaskWorkspace& ws, const TaskWorkspaceRequest& req,
                       platform::Clock& clock) {
  if (auto st = platform::mkdir_all(ws.repo_dir, 0755); !st) return fail(wrapf(st.error(), "create repo dir"));
  const std::string dot_git = filepath::join(ws.repo_dir, ".git");
  if (listable_and_not_empty(ws.repo_dir) && !detail::is_dir(dot_git)) {
    if (auto st = set_repo_aside(ctx, ws, clock); !st) return fail(wrapf(st.error(), "remove non-git repo dir"));
  }
  const std::string_view url = platform::trim_space(req.clone_url);
  if (detail::is_dir(dot_git)) {
    if (has_remote(ctx, ws.repo_dir, "origin")) {
      auto r = detail::git(ctx, {"pull", "origin", "main"}, ws.repo_dir, remote_env(req));
      if (!r.ok()) return fail(detail::git_error("git pull", r));
      return {};
    }
    if (url.empty()) return {};
    if (auto st = set_repo_aside(ctx, ws, clock); !st) return fail(wrapf(st.error(), "remove broken repo"));
  }
  if (!url.empty()) {
    if (auto st = platform::mkdir_all(filepath::dir(ws.repo_dir), 0755); !st) {
      return fail(wrapf(st.error(), "create parent dir"));
    }
    auto r = detail::git(ctx, {"clone", req.clone_url, ws.repo_dir}, {}, remote_env(req));
    if (!r.ok()) {
      (void)remove_all(ws.repo_dir);
      // The result of the removal above is dropped, so the error returned is the clone's own.
      return fail(detail::git_error("git clone", r));
    }
    return {};
  }
  // Init creates the directory if it is missing, as it is after a move aside.
  auto r = detail::git(ctx, {"init", ws.repo_dir});
  if (!r.ok()) return fail(detail::git_error("git init", r));
  return {};
}

// An existing .gitignore stays as it is. A stat error other than ENOENT stops here, since the open
// below truncates and might empty a file that does exist.
Status ensure_gitignore(const std::string& repo) {
  const std::string path = filepath::join(repo, ".gitignore");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail(wrapf(platform::path_error("stat", path, errno), "stat gitignore"));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(wrapf(platform::path_error("open", path, errno), "write default gitignore"));
  platform::File f(fd, path);
  if (auto w = f.write_all(kDefaultGitignore); !w) return fail(wrapf(w.error(), "write default gitignore"));
  if (auto c = f.close(); !c) return fail(wrapf(c.error(), "write default gitignore"));
  return {};
}

// Keeps the runs' own state out of git also where the repository's .gitignore (which stays as
// it is) does not list it: otherwise snapshots would take it in and collection would refuse it.
Status ensure_task_state_excluded(const std::string& repo) {
  // Git reads info/exclude for this clone only and does not commit it. ensure_git_repo must have
  // run: without a repository, mkdir_all would create a .git directory that holds none.
  const std::string info = filepath::join(repo, ".git", "info");
  if (auto st = platform::mkdir_all(info, 0755); !st) return fail(wrapf(st.error(), "write git exclude"));
  const std::string path = filepath::join(info, "exclude");
  std::string have;
  if (auto text = platform::read_file(path, 4 << 20)) {
    have = std::move(*text);
  } else if (!platform::is(text.error(), platform::ErrNotExist)) {
    return fail(wrapf(text.error(), "write git exclude"));
  }
  // Looks for the pattern as a whole trimmed line, so repeated preparation adds it once. The last
  // line may lack a newline; its end is then the end of the text.
  for (std::size_t at = 0; at < have.size();) {
    std::size_t end = have.find('\n', at);
    if (end == std::string::npos) end = have.size();
    if (platform::trim_space(std::string_view(have).substr(at, end - at)) == kTaskStateIgnore) return {};
    at = end + 1;
  }
  // Without this newline, a file ending in "*.o" would end in "*.o.tovrin/tasks/", which spoils
  // both patterns.
  std::string line = (!have.empty() && have.back() != '\n') ? "\n" : "";
  line += std::string(kTaskStateIgnore) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(wrapf(platform::path_error("open", path, errno), "write git exclude"));
  platform::File f(fd, path);
  if (auto w = f.write_all(line); !w) return fail(wrapf(w.error(), "write git exclude"));
  if (auto c = f.close(); !c) return fail(wrapf(c.error(), "write git exclude"));
  return {};
}

}  // namespace

// The order of steps matters. The repository comes first, because the turn directories lie inside
// it and would make it a non-empty directory without .git, which is moved aside. The exclude entry
// comes before the turn's state is written.
Result<TaskWorkspace> prepare_task_workspace(const platform::Context& ctx, const TaskWorkspaceRequest& req,
                                             const PrepareOptions& options) {
  auto ws = resolve_task_workspace(req);
  if (!ws) return ws;
  platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
  if (auto st = ensure_git_repo(ctx, *ws, req, clock); !st) return fail(st.error());
  if (auto st = ensure_task_state_excluded(ws->repo_dir); !st) return fail(st.error());
  if (auto st = platform::mkdir_all(ws->turn_dir, 0755); !st) return fail(wrapf(st.error(), "create turn dir"));
  if (auto st = platform::mkdir_all(ws->turn_tmp_dir, 0755); !st) return fail(wrapf(st.error(), "create turn tmp dir"));
  if (auto st = platform::mkdir_all(ws->turn_log_dir, 0755); !st) return fail(wrapf(st.error(), "create turn log dir"));
  // Opened without O_TRUNC, so preparing the same request again keeps the lines already in its
  // manifest.
  const int fd = ::open(ws->artifact_manifest_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return fail(wrapf(platform::path_error("open", ws->artifact_manifest_path, errno), "create artifact manifest"));
  }
  ::close(fd);
  // Runs after the pull or clone, so a .gitignore that came with the repository wins over the
  // default.
  if (auto st = ensure_gitignore(ws->repo_dir); !st) return fail(st.error());
  if (auto st = platform::mkdir_all(ws->effective_work_dir, 0755); !st) {
    return fail(wrapf(st.error(), "create effective work dir"));
  }
  // resolve_work_dir compared text only; a link inside the repository can still lead out of it,
  // and this check follows links.
  if (auto st = detail::ensure_no_symlink_escape(ws->repo_dir, ws->effective_work_dir); !st) {
    return fail(wrapf(st.error(), "invalid runtime work_dir"));
  }
  return ws;
}

Result<std::string> prepare_temp_workspace() {
  auto dir = workspace_root::join_workspace({"temp"});
  if (!dir) return dir;
  if (auto st = platform::mkdir_all(*dir, 0755); !st) return fail(wrapf(st.error(), "create workspace temp dir"));
  return dir;
}

// Looks at the text only: "a/../b" becomes "b", while "../x" and a path that cleans to "." are
// refused. The file need not exist.
Result<std::string> normalize_relative_path(std::string_view p) {
  p = platform::trim_space(p);
  if (p.empty()) return fail("relative path is required");
  if (filepath::is_abs(p)) return fail("relative path must not be absolute");
  std::string cleaned = filepath::clean(p);
  if (cleaned == "." || cleaned == ".." || starts_with(cleaned, "../")) return fail("relative path escapes repository");
  return cleaned;
}

// The text checks use the cleaned form, so "a/../../x" is refused as "../x". The symlink check
// comes last and needs root to exist, though the child may be missing.
Result<std::string> safe_join(std::string_view root, std::string_view child) {
  auto abs_root = filepath::abs(root);
  if (!abs_root) return fail(wrapf(abs_root.error(), "resolve root"));
  child = platform::trim_space(child);
  if (child.empty()) return fail("path is required");
  if (filepath::is_abs(child)) return fail("absolute paths are not allowed");
  const std::string cleaned = filepath::clean(child);
  if (cleaned == "." || cleaned == "/" || starts_with(cleaned, "..")) return fail("path escapes output directory");
  if (is_runtime_path(cleaned)) return fail("runtime paths are not valid artifacts");
  auto joined = filepath::abs(filepath::join(*abs_root, cleaned));
  if (!joined) return fail(wrapf(joined.error(), "resolve path"));
  if (auto st = detail::ensure_inside(*abs_root, *joined); !st) return fail(st.error());
  if (auto st = detail::ensure_no_symlink_escape(*abs_root, *joined); !st) return fail(st.error());
  return joined;
}

// safe_join applies the checks, then the path is made relative again, so "docs/../a.md" and "a.md"
// give the same key.
Result<std::string> TaskWorkspace::storage_key(std::string_view rel) const {
  auto joined = safe_join(repo_dir, rel);
  if (!joined) return joined;
  auto key = filepath::rel(repo_dir, *joined);
  if (!key) return fail(wrapf(key.error(), "build storage key"));
  return key;
}

// The worker id is only checked for zero and does not enter the path.
Result<std::string> worker_mounted_workspace_path(std::uint64_t org_id, std::uint64_t worker_id) {
  if (org_id == 0) return fail("org_id is required");
  if (worker_id == 0) return fail("worker_id is required");
  auto root = workspace_root::workspace_root();
  if (!root) return root;
  return filepath::abs(*root);
}

// Builds the same projects/org/project/repo layout as resolve_task_workspace, so the two must
// change together.
Result<std::string> project_repo_path(std::uint64_t org_id, std::uint64_t worker_id, std::string_view public_id) {
  auto root = worker_mounted_workspace_path(org_id, worker_id);
  if (!root) return fail(wrapf(root.error(), "resolve worker workspace"));
  if (platform::trim_space(public_id).empty()) return fail("public_id is required");
  return filepath::join(*root, "projects", std::to_string(org_id), public_id, "repo");
}

// Lies under .tovrin/memory, the part of .tovrin that is_runtime_path lets through, so a change to
// it can become an artifact.
std::string project_memory_path(std::string_view repo_dir) {
  return filepath::join(repo_dir, ".tovrin", "memory", "project_memory.md");
}

// Climbs to the nearest directory that holds .tovrin, starting with dir itself: from /w/repo/src
// with /w/repo/.tovrin, the second test succeeds. The search fails once a path is its own parent.
Result<std::string> find_repo_root(std::string_view dir) {
  std::string cur = filepath::clean(dir);
  for (;;) {
    if (detail::is_dir(filepath::join(cur, ".tovrin"))) return cur;
    std::string parent = filepath::dir(cur);
    if (parent == cur) return fail(fmt::format("repo root not found from {}", dir));
    cur = std::move(parent);
  }
}

}  // namespace malvoss::workspace
