// Snapshots of a repository's working tree as git tree objects (through a temporary index, so
// the repository's own index, HEAD and branches stay as they are), and the diff of two
// snapshots appended to the turn's manifest for what the agent changed without declaring.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "workspace/artifacts.hpp"
#include "workspace/workspace.hpp"

namespace malvoss::workspace {

struct DiffOptions {
  // Bound of the diff-tree command on top of the context.
  platform::Duration diff_timeout = std::chrono::seconds(15);
};

// The id of a tree holding every file of the working tree that git does not ignore, as it is
// now; "" for a blank directory or one without ".git". Runs git rev-parse HEAD, read-tree
// (HEAD, or --empty without a commit), add --all and write-tree with GIT_INDEX_FILE at a
// temporary "tovrin-git-index-*.tmp" in the system temp dir, removed on every way out.
// Failures: "create temp git index: …", "git read-tree --empty: …: <output>", "git read-tree
// HEAD: …", "git add --all for pre-run tree: …", "git write-tree for pre-run snapshot: …".
platform::Result<std::string> capture_pre_run_tree(const platform::Context& ctx, std::string_view repo_dir);
// The same operation, after the run.
platform::Result<std::string> capture_post_run_tree(const platform::Context& ctx, std::string_view repo_dir);
// capture_pre_run_tree, or "" with a warning on failure.
std::string capture_pre_run_tree_safe(const platform::Context& ctx, std::string_view repo_dir);

// The files added, copied, modified, renamed or changed in type between two trees, in git's
// order: final entries with source "diff" (a rename's old path as previous_path). Runtime and
// attendance paths give no entry. No entries for a blank or equal id or a directory without
// ".git". Failure: "git diff-tree <before>..<after>: …: <output>".
platform::Result<std::vector<ManifestArtifact>> diff_artifacts(const platform::Context& ctx, std::string_view repo_dir,
                                                               std::string_view before, std::string_view after,
                                                               const DiffOptions& options = {});

// After the run: snapshots the tree again and appends the diff since `tree_before` to the
// manifest; where the manifest already declares final files, only renames of those. Snapshot
// and diff failures are warnings (nothing appended); a bad manifest line or declared path, and
// write failures, are errors ("open manifest for git diff fallback: …", "marshal diff manifest
// entry: …", "append diff manifest entry: …").
platform::Status git_diff_reconcile(const platform::Context& ctx, const TaskWorkspace* ws, std::string_view tree_before,
                                    const DiffOptions& options = {});

}  // namespace malvoss::workspace
