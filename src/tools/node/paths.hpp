// The tool work directory of a call and path resolution beneath it. Every path an agent gives
// is confined twice: to the call's work directory (the run's, else the workspace root) and to
// the workspace root, with links resolved at each step.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::tools::node {

// The run's working directory from the call's ToolContext (required inside the workspace,
// canonical), else the workspace root cleaned and absolute. "resolve tool work dir: …".
platform::Result<std::string> tool_work_dir(const platform::Context& ctx);

// `candidate` must lie inside `base`, both canonicalised. Errors: "resolve base path: …",
// "resolve path: …", "resolve path relative to work dir: …", "path is outside work dir:
// <candidate as given>".
platform::Status ensure_inside_base(std::string_view base, std::string_view candidate);

// The trimmed path (relative ones joined to the tool work directory) inside the tool work
// directory and the workspace, canonical. "path is required" for a blank path.
platform::Result<std::string> resolve_under_tool_work_dir(const platform::Context& ctx, std::string_view p);

// A blank request gives the tool work directory; else resolve_under_tool_work_dir.
platform::Result<std::string> resolve_tool_work_dir(const platform::Context& ctx, std::string_view requested);

// For an existing file: resolved, then every link resolved ("resolve path symlinks: …"), and the
// link-free result required inside the tool work directory and the workspace.
platform::Result<std::string> resolve_existing_tool_path(const platform::Context& ctx, std::string_view p);

// The nearest existing ancestor of the parent of `p`, links resolved ("resolve parent directory
// symlinks: …"), must lie inside the tool work directory.
platform::Status ensure_inside_base_for_write(const platform::Context& ctx, std::string_view p);

// The check before writing `p`: resolved under the tool work directory, then the workspace's
// writable check (which creates missing parent directories), then ensure_inside_base_for_write.
// Returns the resolved path.
platform::Result<std::string> validate_writable_tool_path(const platform::Context& ctx, std::string_view p);

}  // namespace malvoss::tools::node
