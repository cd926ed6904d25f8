// What the workspace room's sources share: containment checks and the git runner.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/process/process.hpp"
#include "workspace/artifacts.hpp"

namespace malvoss::workspace::detail {

// The lexical relative path from root to candidate must not climb out. Failures: "compare
// paths: <cause>", "path escapes project workspace".
platform::Status ensure_inside(std::string_view root, std::string_view candidate);
// ensure_inside of the real locations: the root's links resolved (it must exist), the
// candidate's as far as it exists.
platform::Status ensure_no_symlink_escape(std::string_view root, std::string_view candidate);
// Every link of `p` resolved as far as it exists; missing trailing elements stay as written.
platform::Result<std::string> resolve_symlinks_up_to_existing(std::string_view p);

// The value trimmed of white space and of leading and trailing "/" and "\"; "" when that is
// ".", ".." or still holds a separator.
std::string clean_path_id(std::string_view v);
// The run's working directory inside the repository.
platform::Result<std::string> resolve_work_dir(std::string_view repo_dir, std::string_view requested);

// Runs "git" with `args` in `dir` (empty: ours) with `env` (nullopt: ours). URL passwords in
// the output are masked.
platform::CombinedOutput git(const platform::Context& ctx, std::vector<std::string> args, std::string_view dir = {},
                             std::optional<std::vector<std::string>> env = std::nullopt);
// "<what>: <failure>: <output trimmed>", wrapping the failure.
platform::Error git_error(std::string_view what, const platform::CombinedOutput& r);

// The entries of `git diff-tree --name-status -z` output: NUL-separated status and path pieces
// (two paths after an R or C status), blank pieces skipped, a cut entry ending the walk.
std::vector<ManifestArtifact> diff_entries(std::string_view name_status);

// "os.Stat" of a path: true when it exists and is a directory.
bool is_dir(const std::string& path);

}  // namespace malvoss::workspace::detail
