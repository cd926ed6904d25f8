// Project files (tovrin_project_file): versioned records of the files users upload and runs
// produce, and the extension groups their listings filter by.
//
// Every function takes the organisation and project the files belong to; none begins a
// transaction of its own except the version writer when it is handed no transaction (below).
// Only live rows are read. The versions of one file form a chain sharing the file public id of
// its first version (initial_file_public_id), numbered by version_no.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/work.hpp"

namespace malvoss::infra::db {

struct ProjectFileListFilter {
  std::string resource_type{};  // empty: every type except "plan"
  std::uint64_t task_id = 0;  // 0: any task
  std::string file_ext{};       // an extension group; empty (after trimming): no extension filter
};

platform::Status create_project_file(const platform::Context& ctx, const platform::sql::Db& db,
                                     types::ProjectFile& file);

// Inserts `file` as the next version at its (trimmed) relative path, or -- when no live file is
// at that path -- as the next version of the chain at `previous_path` (a moved file), or else as
// version 1 of a new chain keyed by its own file public id. Fails with "project file
// relative_path is required" for a blank path, before any statement.
//
// Writers at one path run one after the other: the latest version is read FOR UPDATE, and a
// per-path transaction lock (PostgreSQL advisory lock; MySQL: the project row; SQLite: the
// write lock of the transaction) also covers the first version, so two writers never both
// insert version 1. Called without a transaction, it runs in one of its own.
platform::Status create_project_file_version_from_previous_path(const platform::Context& ctx,
                                                                const platform::sql::Db& db,
                                                                types::ProjectFile& file,
                                                                std::string_view previous_path);
platform::Status create_project_file_version(const platform::Context& ctx, const platform::sql::Db& db,
                                             types::ProjectFile& file);

// Lowest id first; nothing is no error.
platform::Result<std::optional<types::ProjectFile>> get_project_file_by_file_public_id(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id, std::string_view file_public_id);
platform::Result<std::optional<types::ProjectFile>> get_project_file_by_project_and_file_public_id(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id, std::uint64_t project_id,
    std::string_view file_public_id);

// The latest version at a path: highest version_no, then newest, then highest id.
platform::Result<std::optional<types::ProjectFile>> get_latest_project_file_by_relative_path(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id, std::uint64_t project_id,
    std::string_view resource_type, std::string_view relative_path);
// The same, locking the row until the surrounding transaction ends.
platform::Result<std::optional<types::ProjectFile>> get_latest_project_file_by_relative_path_for_update(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id, std::uint64_t project_id,
    std::string_view resource_type, std::string_view relative_path);

// Every version of a chain, newest version first.
platform::Result<std::vector<types::ProjectFile>> list_project_file_versions(const platform::Context& ctx,
                                                                             const platform::sql::Db& db,
                                                                             std::uint64_t org_id,
                                                                             std::uint64_t project_id,
                                                                             std::string_view initial_file_public_id);

// The latest version of each chain among the rows the filter selects, newest first, then those
// whose path falls in the filter's extension group.
platform::Result<std::vector<types::ProjectFile>> list_project_files_filtered(const platform::Context& ctx,
                                                                              const platform::sql::Db& db,
                                                                              std::uint64_t org_id,
                                                                              std::uint64_t project_id,
                                                                              const ProjectFileListFilter& filter);
platform::Result<std::vector<types::ProjectFile>> list_project_files(const platform::Context& ctx,
                                                                     const platform::sql::Db& db,
                                                                     std::uint64_t org_id, std::uint64_t project_id,
                                                                     std::string_view resource_type);
platform::Result<std::vector<types::ProjectFile>> list_project_files_by_task(const platform::Context& ctx,
                                                                             const platform::sql::Db& db,
                                                                             std::uint64_t org_id,
                                                                             std::uint64_t project_id,
                                                                             std::uint64_t task_id,
                                                                             std::string_view resource_type);

// Whether the trimmed text names an extension group: "md", "pdf", "docx", "pptx", "xlsx",
// "html", "text", "image", "video".
bool valid_project_file_ext_filter(std::string_view group);
// The extension of a path (trimmed): from the last dot after the last "/" or "\" to the end,
// lower-cased; empty when there is none.
std::string project_file_ext(std::string_view path);
// Whether the path's extension belongs to the group; a group name that is not one of the nine
// matches every path.
bool project_file_matches_ext_group(std::string_view path, std::string_view group);

}  // namespace malvoss::infra::db
