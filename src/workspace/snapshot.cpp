/*
 * Records a git working tree as a tree object and turns the difference between two such trees into
 * manifest entries. Both capture functions share one routine that stages files into a throwaway
 * index and returns the tree id. The caller takes an id before the run and hands it to the
 * reconcile step afterwards, which captures again, lists the changed files and appends those it
 * keeps as JSON lines. An empty id stands for no snapshot and yields no entries.
 */
#include "workspace/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/logs/logs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"
#include "workspace/workspace_internal.hpp"

namespace malvoss::workspace {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
namespace filepath = platform::filepath;

namespace {

constexpr std::size_t kAppendBuffer = 4096;

// Only ENOENT counts as absent. On another stat error the answer is true, so the git commands that
// follow run and report the problem. A .git file, as in a linked worktree, counts as present too.
bool has_dot_git(std::string_view repo) {
  struct stat st {};
  const std::string p = filepath::join(repo, ".git");
  return !(::stat(p.c_str(), &st) != 0 && errno == ENOENT);
}

// Removes the temporary index, and the lock git leaves when it is killed mid-write.
struct IndexFile {
  std::string path;
  ~IndexFile() {
    ::unlink(path.c_str());
    ::unlink((path + ".lock").c_str());
  }
};

Result<std::string> capture_tree(const platform::Context& ctx, std::string_view repo_dir) {
  const std::string repo(platform::trim_space(repo_dir));
  if (repo.empty() || !has_dot_git(repo)) return std::string();

  auto tmp = platform::create_temp("", "tovrin-git-index-*.tmp");
  if (!tmp) return fail(platform::wrap(tmp.error(), "create temp git index"));
  IndexFile index{tmp->path()};
  // Git replaces an index by renaming its lock file over it, so only the name matters from here
  // on, not this handle.
  if (auto st = tmp->close(); !st) return fail(platform::wrap(st.error(), "create temp git index"));
  const std::vector<std::string> extra = {"GIT_INDEX_FILE=" + index.path};
  const auto env = platform::environment_with(extra);

  // Uses the background context because a failure here is read as "no commit yet", and a cancelled
  // ctx would look the same. The cancellation still shows in the next command, which gets ctx.
  const bool has_head = detail::git(platform::Context::background(), {"rev-parse", "HEAD"}, repo).ok();
  if (has_head) {
    // Starting from HEAD keeps tracked files that match an ignore pattern in the snapshot; add
    // --all on an empty index would leave them out.
    auto r = detail::git(ctx, {"read-tree", "HEAD"}, repo, env);
    if (!r.ok()) return fail(detail::git_error("git read-tree HEAD", r));
  } else {
    auto r = detail::git(ctx, {"read-tree", "--empty"}, repo, env);
    if (!r.ok()) return fail(detail::git_error("git read-tree --empty", r));
  }
  if (auto r = detail::git(ctx, {"add", "--all"}, repo, env); !r.ok()) {
    return fail(detail::git_error("git add --all for pre-run tree", r));
  }
  // Equal content gives an equal tree id, which lets diff_artifacts take identical ids as no
  // change. Git ends the id with a newline, hence the trim.
  auto r = detail::git(ctx, {"write-tree"}, repo, env);
  if (!r.ok()) return fail(detail::git_error("git write-tree for pre-run snapshot", r));
  return std::string(platform::trim_space(r.output));
}

}  // namespace

namespace detail {

// Splits the text at each NUL, then walks the pieces by status. "M\0a.txt\0" gives M, a.txt and an
// empty last piece, which the blank check skips.
std::vector<ManifestArtifact> diff_entries(std::string_view name_status) {
  std::vector<ManifestArtifact> entries;
  std::vector<std::string_view> pieces;
  for (std::string_view rest = name_status;;) {
    const std::size_t nul = rest.find('\0');
    pieces.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  if (pieces.size() < 2) return entries;

  for (std::size_t i = 0; i < pieces.size();) {
    const std::string_view status = pieces[i];
    if (platform::trim_space(status).empty()) {
      ++i;
      continue;
    }
    ManifestArtifact e;
    const char kind = status.front();
    // A rename or copy has two paths after its status, so R087, old.md, new.md takes three pieces
    // where other kinds take two. Only a rename records the old path.
    if (kind == 'R' || kind == 'C') {
      if (i + 2 >= pieces.size()) break;
      if (kind == 'R') e.previous_path = std::string(pieces[i + 1]);
      e.path = std::string(pieces[i + 2]);
      i += 3;
    } else {
      if (i + 1 >= pieces.size()) break;
      e.path = std::string(pieces[i + 1]);
      i += 2;
    }
    // The runs' own state never counts as something the agent made.
    if (e.path.empty() || is_attendance_internal_path(e.path) || is_runtime_path(e.path)) continue;
    e.is_final = true;
    e.source = "diff";
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace detail

Result<std::string> capture_pre_run_tree(const platform::Context& ctx, std::string_view repo_dir) {
  return capture_tree(ctx, repo_dir);
}

Result<std::string> capture_post_run_tree(const platform::Context& ctx, std::string_view repo_dir) {
  return capture_tree(ctx, repo_dir);
}

std::string capture_pre_run_tree_safe(const platform::Context& ctx, std::string_view repo_dir) {
  auto tree = capture_pre_run_tree(ctx, repo_dir);
  if (tree) return std::move(*tree);
  core::logs::warn_contextf(ctx, "capture pre-run tree failed (continuing): {}", tree.error().message());
  // The empty id makes git_diff_reconcile return at once, so a failed snapshot loses only the
  // diff.
  return "";
}

Result<std::vector<ManifestArtifact>> diff_artifacts(const platform::Context& ctx, std::string_view repo_dir,
                                                     std::string_view before, std::string_view after,
                                                     const DiffOptions& options) {
  std::vector<ManifestArtifact> entries;
  before = platform::trim_space(before);
  after = platform::trim_space(after);
  if (before.empty() || after.empty() || before == after) return entries;
  if (!has_dot_git(repo_dir)) return entries;

  auto [bounded, cancel] = platform::with_timeout(ctx, options.diff_timeout);
  auto r = detail::git(bounded,
                       {"diff-tree", "-r", "--find-renames", "--diff-filter=ACMRT", "--name-status", "-z",
                        std::string(before), std::string(after)},
                       repo_dir);
  cancel();
  if (!r.ok()) return fail(detail::git_error(fmt::format("git diff-tree {}..{}", before, after), r));

  return detail::diff_entries(r.output);
}

Status git_diff_reconcile(const platform::Context& ctx, const TaskWorkspace* ws, std::string_view tree_before,
                          const DiffOptions& options) {
  if (ws == nullptr || ws->repo_dir.empty() || ws->artifact_manifest_path.empty() ||
      platform::trim_space(tree_before).empty()) {
    return {};
  }
  // Read before any git command, so a bad declaration is an error even where the snapshot would
  // fail with just a warning.
  auto declared = manifest_final_paths(ws->artifact_manifest_path, ws->repo_dir);
  if (!declared) return fail(declared.error());
  auto after = capture_post_run_tree(ctx, ws->repo_dir);
  if (!after) {
    core::logs::warn_contextf(ctx, "git diff reconcile: capture post-run tree failed, skipping diff fallback: {}",
                        after.error().message());
    return {};
  }
  if (after->empty()) return {};
  auto entries = diff_artifacts(ctx, ws->repo_dir, tree_before, *after, options);
  if (!entries) {
    core::logs::warn_contextf(ctx, "git diff reconcile: diff-tree failed, skipping diff fallback: {}",
                        entries.error().message());
    return {};
  }
  if (entries->empty()) return {};
  if (!declared->empty()) {
    // Keeps an entry only when it is a rename to a declared path. With final/report.md declared,
    // its move from drafts/report.md stays and supplies the old path, while an edited other.md is
    // dropped.
    std::erase_if(*entries, [&](const ManifestArtifact& e) {
      return e.previous_path.empty() || !declared->contains(e.path);
    });
    if (entries->empty()) return {};
  }

  const std::string& path = ws->artifact_manifest_path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(platform::wrap(platform::path_error("open", path, errno), "open manifest for git diff fallback"));
  platform::File f(fd, path);
  std::string buf;
  // The buffer is flushed once it reaches 4096 bytes, so it holds at most 4095 when an entry is
  // added. With 8192 reserved, an entry of 4096 bytes and its newline still fit without
  // reallocation.
  buf.reserve(kAppendBuffer * 2);
  for (const auto& e : *entries) {
    if (auto st = json::encode_to(buf, e); !st) return fail(platform::wrap(st.error(), "marshal diff manifest entry"));
    buf += '\n';
    if (buf.size() >= kAppendBuffer) {
      if (auto st = f.write_all(buf); !st) return fail(platform::wrap(st.error(), "append diff manifest entry"));
      buf.clear();
    }
  }
  if (!buf.empty()) {
    if (auto st = f.write_all(buf); !st) return fail(st.error());
  }
  // The close result is returned because a write error may show only at that point.
  return f.close();
}

}  // namespace malvoss::workspace
