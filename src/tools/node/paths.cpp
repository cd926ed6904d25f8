/*
 * Turns the path an agent gives into an absolute path confined to the call's work directory and to
 * the workspace root. Each resolver starts from tool_work_dir, checks the candidate against it
 * with ensure_inside_base, and leaves the workspace check to the security functions. Reading and
 * writing then part: an existing file has its links resolved and is checked again, while a new
 * file is checked through its parent directory. No state is kept, so the work directory is worked
 * out afresh from the context at each step.
 */
#include "tools/node/paths.hpp"

#include <fmt/format.h>

#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"
#include "tools/node/security/security.hpp"
#include "tools/tool.hpp"

namespace malvoss::tools::node {

namespace filepath = platform::filepath;
using platform::fail;
using platform::Result;
using platform::Status;

Result<std::string> tool_work_dir(const platform::Context& ctx) {
  // A context without a tool context, or with a blank work_dir, falls through to the workspace
  // root below.
  if (auto tc = tool_context_from(ctx)) {
    const std::string_view wd = platform::trim_space(tc->work_dir);
    if (!wd.empty()) {
      auto abs = filepath::abs(filepath::clean(wd));
      if (!abs) return fail(platform::wrap(abs.error(), "resolve tool work dir"));
      if (auto s = security::path_within_workspace(*abs); !s) return fail(s.error());
      return security::canonical_path(*abs);
    }
  }
  auto root = security::workspace_root();
  if (!root) return fail(root.error());
  return filepath::abs(filepath::clean(*root));
}

Status ensure_inside_base(std::string_view base, std::string_view candidate) {
  auto cbase = security::canonical_path(base);
  if (!cbase) return fail(platform::wrap(cbase.error(), "resolve base path"));
  auto cpath = security::canonical_path(candidate);
  if (!cpath) return fail(platform::wrap(cpath.error(), "resolve path"));
  auto inside = security::is_inside(*cbase, *cpath);
  if (!inside) return fail(platform::wrap(inside.error(), "resolve path relative to work dir"));
  if (!*inside) return fail(fmt::format("path is outside work dir: {}", candidate));
  return {};
}

Result<std::string> resolve_under_tool_work_dir(const platform::Context& ctx, std::string_view p) {
  const std::string_view trimmed = platform::trim_space(p);
  if (trimmed.empty()) return fail("path is required");
  auto base = tool_work_dir(ctx);
  if (!base) return fail(base.error());
  std::string cleaned = filepath::clean(trimmed);
  // With the work directory /ws/run1, "../run2/a.txt" becomes /ws/run2/a.txt, which the base check
  // refuses even though it lies in the workspace.
  if (!filepath::is_abs(cleaned)) cleaned = filepath::join(*base, cleaned);
  auto abs = filepath::abs(cleaned);
  if (!abs) return fail(platform::wrap(abs.error(), "resolve path"));
  if (auto s = ensure_inside_base(*base, *abs); !s) return fail(s.error());
  return security::resolve_workspace_path(*abs);
}

Result<std::string> resolve_tool_work_dir(const platform::Context& ctx, std::string_view requested) {
  if (platform::trim_space(requested).empty()) return tool_work_dir(ctx);
  return resolve_under_tool_work_dir(ctx, requested);
}

Result<std::string> resolve_existing_tool_path(const platform::Context& ctx, std::string_view p) {
  auto resolved = resolve_under_tool_work_dir(ctx, p);
  if (!resolved) return resolved;
  // Needs the file to exist, so NodeFileReadTool::execute calls stat first and gives its own
  // answer for a missing one.
  auto real = filepath::eval_symlinks(*resolved);
  if (!real) return fail(platform::wrap(real.error(), "resolve path symlinks"));
  auto base = tool_work_dir(ctx);
  if (!base) return fail(base.error());
  if (auto s = ensure_inside_base(*base, *real); !s) return fail(s.error());
  if (auto s = security::path_within_workspace(*real); !s) return fail(s.error());
  return std::move(*real);
}

Status ensure_inside_base_for_write(const platform::Context& ctx, std::string_view p) {
  // Starts at the parent because the file itself may not exist yet.
  auto ancestor = security::nearest_existing_ancestor(filepath::dir(p));
  if (!ancestor) return fail(ancestor.error());
  auto real = filepath::eval_symlinks(*ancestor);
  if (!real) return fail(platform::wrap(real.error(), "resolve parent directory symlinks"));
  auto base = tool_work_dir(ctx);
  if (!base) return fail(base.error());
  return ensure_inside_base(*base, *real);
}

Result<std::string> validate_writable_tool_path(const platform::Context& ctx, std::string_view p) {
  auto resolved = resolve_under_tool_work_dir(ctx, p);
  if (!resolved) return resolved;
  // Runs before the base check below: once it has created the missing directories, the nearest
  // existing ancestor is the real parent rather than some directory higher up. Paths outside the
  // work directory were already refused above, before anything is created.
  if (auto s = security::validate_writable_workspace_path(*resolved); !s) return fail(s.error());
  if (auto s = ensure_inside_base_for_write(ctx, *resolved); !s) return fail(s.error());
  return resolved;
}

}  // namespace malvoss::tools::node
