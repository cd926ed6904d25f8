/*
 * Reads and writes versioned project file rows, working out a new row's version number and chain
 * key from the live row it follows. Both versioned writers share one path: trim the relative path,
 * make sure a transaction is open, lock the path, read its latest row, then insert. That order
 * matters, since a read made before the lock could miss a version another writer is about to
 * commit. The listings share one query that picks the highest version of each chain, and the
 * extension group is applied to its rows afterwards in memory.
 */
#include "infra/db/project_file_dao.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using types::ProjectFile;

namespace {

// version_no decides; the other two columns break ties, which can occur because
// create_project_file stores the version number its caller chose.
constexpr std::string_view kLatestOrder = "version_no DESC, created_at DESC, id DESC";

// The resource type is part of the key, so one path can carry separate chains for two types.
// Nothing here trims the path, while the versioned writer stores it trimmed, so pass the trimmed
// form.
Result<std::optional<ProjectFile>> latest_at_path(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                  std::uint64_t project_id, std::string_view resource_type,
                                                  std::string_view relative_path, bool for_update) {
  sql::Query q = sql::where("org_id = ? AND project_id = ? AND resource_type = ? AND relative_path = ?",
                            {org_id, project_id, resource_type, relative_path});
  q.order = kLatestOrder;
  q.for_update = for_update;
  return sql::first<ProjectFile>(ctx, db, q);
}

// Holds writers of one path apart until the transaction ends, also while the path has no row
// to lock yet.
Status lock_path(const Context& ctx, const sql::Db& db, const ProjectFile& f) {
  switch (db.dialect()) {
    case sql::Dialect::postgres: {
      // The PostgreSQL function takes a 64-bit number, so the text key is hashed. Should two keys
      // hash alike, their writers merely wait for each other. No unlock call is needed, as commit
      // or rollback releases the lock.
      const std::string key =
          fmt::format("project_file:{}:{}:{}:{}", f.org_id, f.project_id, f.resource_type, f.relative_path);
      auto res = db.query(ctx, "SELECT pg_advisory_xact_lock(hashtextextended(?, 0))", {key});
      if (!res) return fail(res.error());
      return {};
    }
    // Locks the project's row, which can exist before any file row does. This is coarser than the
    // PostgreSQL lock: writers at different paths of one project also wait for each other.
    case sql::Dialect::mysql: {
      auto res = db.query(ctx, "SELECT id FROM tovrin_project WHERE id = ? FOR UPDATE", {f.project_id});
      if (!res) return fail(res.error());
      return {};
    }
    default:
      // SQLite: the transaction holds the database's write lock from its BEGIN.
      return {};
  }
}

// Needs `db` to be inside a transaction and file.relative_path to be trimmed already; the public
// writer sees to both. Overwrites the version_no and initial_file_public_id the caller may have
// set, but only once the lock and the lookups have succeeded.
Status write_version(const Context& ctx, const sql::Db& db, ProjectFile& file, std::string_view previous_path) {
  if (auto st = lock_path(ctx, db, file); !st) return st;
  auto latest = latest_at_path(ctx, db, file.org_id, file.project_id, file.resource_type, file.relative_path, true);
  if (!latest) return fail(latest.error());
  // A chain at the new path wins over the previous one: with docs/b.md at version 3 and previous
  // path x.md at version 1, the new row becomes version 4 of the docs/b.md chain.
  if (!*latest) {
    const std::string_view prev = platform::trim_space(previous_path);
    // Both sides are trimmed, so they compare directly. An equal path would only repeat the search
    // that has just found nothing.
    if (!prev.empty() && prev != file.relative_path) {
      latest = latest_at_path(ctx, db, file.org_id, file.project_id, file.resource_type, prev, true);
      if (!latest) return fail(latest.error());
    }
  }
  // Values for a new chain, kept when neither lookup found a row.
  file.initial_file_public_id = file.file_public_id;
  file.version_no = 1;
  if (*latest) {
    const ProjectFile& prior = **latest;
    // A prior row without a chain key lends its own file id as the key: after "f-old" at version 3
    // with no key, the new row gets key "f-old" and version 4.
    file.initial_file_public_id =
        prior.initial_file_public_id.empty() ? prior.file_public_id : prior.initial_file_public_id;
    file.version_no = prior.version_no + 1;
  }
  return sql::create(ctx, db, file);
}

struct ExtGroup {
  std::string_view name;
  std::vector<std::string_view> exts;
};

// Extensions are listed lower-case and with their dot, the form project_file_ext returns; an entry
// written otherwise would never match. Each extension stands in one group, so .csv counts as
// "xlsx" and not as "text".
const std::array<ExtGroup, 9>& ext_groups() {
  static const std::array<ExtGroup, 9> groups{{
      {"md", {".md", ".markdown"}},
      {"pdf", {".pdf"}},
      {"docx", {".docx", ".doc"}},
      {"pptx", {".pptx", ".ppt"}},
      {"xlsx", {".xlsx", ".xls", ".csv"}},
      {"html", {".html", ".htm"}},
      {"text", {".txt", ".json", ".yaml", ".yml", ".log"}},
      {"image", {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".svg"}},
      {"video", {".mp4", ".mov", ".avi"}},
  }};
  return groups;
}

// Matches the name exactly, including case, and returns null for an unknown or empty one. The
// pointer stays valid because the table is static.
const ExtGroup* find_group(std::string_view name) {
  for (const auto& g : ext_groups()) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

}  // namespace

// Inserts the row with the path, version and chain key the caller set; it neither trims nor takes
// the path lock.
Status create_project_file(const Context& ctx, const sql::Db& db, ProjectFile& file) {
  return sql::create(ctx, db, file);
}

// `file` is changed in place: the trimmed path is written back even when the call then fails, and
// on success the row carries its version and chain key. Lock, lookup and insert all use the
// trimmed path, so "  docs/a.md " continues the chain at "docs/a.md".
Status create_project_file_version_from_previous_path(const Context& ctx, const sql::Db& db, ProjectFile& file,
                                                      std::string_view previous_path_in) {
  // A caller may pass the row's own path: keep a copy before the path is rewritten below.
  const std::string previous_path(previous_path_in);
  file.relative_path = std::string(platform::trim_space(file.relative_path));
  if (file.relative_path.empty()) return fail("project file relative_path is required");
  if (db.in_transaction()) return write_version(ctx, db, file, previous_path);
  // The locks last only as long as a transaction: without the caller's, take one.
  return db.transaction(ctx, [&](const sql::Db& tx) { return write_version(ctx, tx, file, previous_path); });
}

// An empty previous path switches off the lookup for moved files.
Status create_project_file_version(const Context& ctx, const sql::Db& db, ProjectFile& file) {
  return create_project_file_version_from_previous_path(ctx, db, file, {});
}

Result<std::optional<ProjectFile>> get_project_file_by_file_public_id(const Context& ctx, const sql::Db& db,
                                                                      std::uint64_t org_id,
                                                                      std::string_view file_public_id) {
  return sql::first<ProjectFile>(ctx, db, sql::where("file_public_id = ? AND org_id = ?", {file_public_id, org_id}));
}

Result<std::optional<ProjectFile>> get_project_file_by_project_and_file_public_id(const Context& ctx,
                                                                                  const sql::Db& db,
                                                                                  std::uint64_t org_id,
                                                                                  std::uint64_t project_id,
                                                                                  std::string_view file_public_id) {
  return sql::first<ProjectFile>(
      ctx, db,
      sql::where("org_id = ? AND project_id = ? AND file_public_id = ?", {org_id, project_id, file_public_id}));
}

Result<std::optional<ProjectFile>> get_latest_project_file_by_relative_path(const Context& ctx, const sql::Db& db,
                                                                            std::uint64_t org_id,
                                                                            std::uint64_t project_id,
                                                                            std::string_view resource_type,
                                                                            std::string_view relative_path) {
  return latest_at_path(ctx, db, org_id, project_id, resource_type, relative_path, false);
}

Result<std::optional<ProjectFile>> get_latest_project_file_by_relative_path_for_update(
    const Context& ctx, const sql::Db& db, std::uint64_t org_id, std::uint64_t project_id,
    std::string_view resource_type, std::string_view relative_path) {
  return latest_at_path(ctx, db, org_id, project_id, resource_type, relative_path, true);
}

// Selects by chain key and not by path, so versions written before and after a move come back
// together.
Result<std::vector<ProjectFile>> list_project_file_versions(const Context& ctx, const sql::Db& db,
                                                            std::uint64_t org_id, std::uint64_t project_id,
                                                            std::string_view initial_file_public_id) {
  sql::Query q = sql::where("org_id = ? AND project_id = ? AND initial_file_public_id = ?",
                            {org_id, project_id, initial_file_public_id});
  q.order = kLatestOrder;
  return sql::find<ProjectFile>(ctx, db, q);
}

// The filter applies before the highest version is chosen: if version 1 belongs to task 5 and
// version 2 to task 7, filtering by task 5 lists version 1.
Result<std::vector<ProjectFile>> list_project_files_filtered(const Context& ctx, const sql::Db& db,
                                                             std::uint64_t org_id, std::uint64_t project_id,
                                                             const ProjectFileListFilter& filter) {
  const std::string_view group = platform::trim_space(filter.file_ext);

  // The same base condition inside the grouped table and on the joined rows.
  auto base = [&](std::string_view alias, sql::Args& args) {
    const std::string p = std::string(alias) + ".";
    std::string cond = p + "org_id = ? AND " + p + "project_id = ?";
    args.push_back(org_id);
    args.push_back(project_id);
    if (filter.task_id != 0) {
      cond += " AND " + p + "task_id = ?";
      args.push_back(filter.task_id);
    }
    if (!filter.resource_type.empty()) {
      cond += " AND " + p + "resource_type = ?";
      args.push_back(filter.resource_type);
    } else {
      cond += " AND " + p + "resource_type != ?";
      args.push_back(types::kProjectFilePlan);
    }
    return cond + " AND " + p + "deleted_at IS NULL";
  };
  sql::Args args;
  // Placeholders are filled by position, so these two calls must run in the order their text
  // appears in the statement. Without filters that makes six arguments: organisation, project and
  // the plan type, twice over.
  const std::string inner = base("b", args);
  // The join compares only chain key and version number, so the joined rows need the condition
  // too. If a deleted and a live row both have version 4, the inner maximum is 4 and both join;
  // the outer deleted_at test drops the deleted one.
  const std::string outer = base("f", args);
  const std::string stmt =
      "SELECT " + sql::select_columns(db.dialect(), ProjectFile::table().def(), "f") +
      " FROM tovrin_project_file AS f INNER JOIN (SELECT b.initial_file_public_id, MAX(b.version_no) AS version_no"
      " FROM tovrin_project_file AS b WHERE " + inner + " GROUP BY b.initial_file_public_id) AS latest"
      " ON latest.initial_file_public_id = f.initial_file_public_id AND latest.version_no = f.version_no"
      " WHERE " + outer + " ORDER BY f.created_at DESC, f.id DESC";
  auto rows = db.query(ctx, stmt, args);
  if (!rows) return fail(rows.error());
  std::vector<ProjectFile> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    ProjectFile f;
    if (auto st = sql::read_record(row, f); !st) return fail(st.error());
    // Judges a chain by its latest path alone: a file moved from a.txt to a.pdf is listed under
    // "pdf" and no longer under "text".
    if (!group.empty() && !project_file_matches_ext_group(f.relative_path, group)) continue;
    out.push_back(std::move(f));
  }
  return out;
}

// An empty resource type lists everything except plans.
Result<std::vector<ProjectFile>> list_project_files(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                    std::uint64_t project_id, std::string_view resource_type) {
  ProjectFileListFilter filter;
  filter.resource_type = std::string(resource_type);
  return list_project_files_filtered(ctx, db, org_id, project_id, filter);
}

// Task id 0 lifts the task condition instead of looking for rows with task 0.
Result<std::vector<ProjectFile>> list_project_files_by_task(const Context& ctx, const sql::Db& db,
                                                            std::uint64_t org_id, std::uint64_t project_id,
                                                            std::uint64_t task_id, std::string_view resource_type) {
  ProjectFileListFilter filter;
  filter.resource_type = std::string(resource_type);
  filter.task_id = task_id;
  return list_project_files_filtered(ctx, db, org_id, project_id, filter);
}

// False for a blank or unknown name, which project_file_matches_ext_group would accept as matching
// every path; use this to tell the two situations apart.
bool valid_project_file_ext_filter(std::string_view group) {
  return find_group(platform::trim_space(group)) != nullptr;
}

// Scans from the end, so the first dot met is the last one: "x.tar.gz" gives ".gz". A separator
// met first means the dot belongs to a directory, so "notes.d/README" gives nothing. The loop
// tests the index before lowering it, so an empty path never enters and the unsigned index cannot
// wrap inside the body.
std::string project_file_ext(std::string_view path) {
  path = platform::trim_space(path);
  for (std::size_t i = path.size(); i-- > 0;) {
    const char c = path[i];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return platform::to_lower(path.substr(i));
  }
  return {};
}

bool project_file_matches_ext_group(std::string_view path, std::string_view group) {
  const ExtGroup* g = find_group(platform::trim_space(group));
  if (!g) return true;
  // A path without an extension yields an empty string, which no group lists, so it matches no
  // known group.
  const std::string ext = project_file_ext(path);
  for (auto e : g->exts) {
    if (e == ext) return true;
  }
  return false;
}

}  // namespace malvoss::infra::db
