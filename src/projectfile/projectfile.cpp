/*
 * Turns message uploads into project file rows in two phases: a loop that names, normalizes and
 * fills rows in memory, then one batch insert. Since the loop never touches the database, a bad
 * path returns before anything is stored.
 */
#include "projectfile/projectfile.hpp"

#include <fmt/format.h>

#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"
#include "workspace/workspace.hpp"

namespace malvoss::projectfile {

using platform::fail;

platform::Result<std::vector<types::ProjectFile>> bind_user_uploads_to_project(
    const platform::Context& ctx, const platform::sql::Db& db, std::span<const BindUserUploadParams> params) {
  std::vector<types::ProjectFile> rows;
  if (params.empty()) return rows;
  rows.reserve(params.size());
  for (const auto& p : params) {
    if (p.file_upload == nullptr) continue;
    std::string_view name = platform::trim_space(p.relative_path);
    if (name.empty()) name = platform::trim_space(p.display_name);
    if (name.empty()) name = platform::trim_space(p.file_upload->original_name);
    if (name.empty()) continue;
    // The prefix goes on before normalizing, so ".." is resolved against "uploads/": "../c.png"
    // becomes "c.png" at the root, while "../../b.pdf" climbs out and fails the whole call.
    const std::string path = "uploads/" + std::string(name);
    auto normalized = workspace::normalize_relative_path(path);
    if (!normalized) {
      return fail(platform::wrap(normalized.error(), fmt::format("normalize relative path {}", platform::go_quote(path))));
    }
    types::ProjectFile& row = rows.emplace_back();
    row.file_public_id = p.file_upload->public_id;
    row.initial_file_public_id = p.file_upload->public_id;
    row.version_no = 1;
    row.org_id = p.org_id;
    row.project_id = p.project_id;
    // 0 stands for no task in the stored row.
    row.task_id = p.task_id.value_or(0);
    row.resource_id = p.file_upload->id;
    row.resource_type = std::string(types::kProjectFileUserUpload);
    row.uin = p.uin;
    row.relative_path = std::move(*normalized);
  }
  if (rows.empty()) return fail("no valid project files to create");
  // The insert works on rows in place, so the returned rows carry their assigned ids.
  if (auto n = platform::sql::create_batch(ctx, db, rows); !n) return fail(n.error());
  return rows;
}

}  // namespace malvoss::projectfile
