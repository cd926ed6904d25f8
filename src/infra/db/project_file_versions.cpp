// Version chains of project files: each file gets a normalised relative path, the public id of
// its chain's first version and its number in the chain, then the two version indexes are made.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "infra/db/migrate.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"
#include "types/work.hpp"

namespace malvoss::infra::db {

using platform::fail;
using platform::wrap;

// Elements are kept as a stack: empty ones and "." are dropped, and ".." removes the element
// before it or does nothing at the root. The result therefore has no leading or trailing separator
// and cannot climb above its start. For example "a\b/../c//d" gives "a/c/d", while "", "/" and
// ".." all give "".
std::string normalize_project_file_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The position may equal the size, after a trailing separator or for an empty path. substr
  // accepts that and gives an empty element, which is dropped.
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

namespace {

// The two candidate names of an upload row, with NULL columns already turned into empty strings.
struct Upload {
  std::string original_name;
  std::string filename;
};

// The last element of a name, "/" and "\" both separators, trailing ones ignored.
std::string_view base_name(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Fallback for a file without a stored path. The name is the first non-empty one of the upload's
// original name, its filename and the file's own public id, and only its last element is used. A
// "user_upload" whose original name is "docs\q1.md" gives "uploads/q1.md".
std::string built_path(const types::ProjectFile& f, const std::unordered_map<std::uint64_t, Upload>& uploads) {
  std::string name;
  if (auto it = uploads.find(f.resource_id); it != uploads.end()) {
    name = std::string(platform::trim_space(it->second.original_name));
    if (name.empty()) name = std::string(platform::trim_space(it->second.filename));
  }
  if (name.empty()) name = f.file_public_id;
  std::string_view prefix = "files/";
  if (f.resource_type == "plan") prefix = "plans/";
  if (f.resource_type == "artifact") prefix = "artifacts/";
  if (f.resource_type == "user_upload") prefix = "uploads/";
  return std::string(prefix) + std::string(base_name(name));
}

// One chain while it is being numbered. Both maps of the backfill point to the same object, so the
// counter moves on whichever map found it.
struct Group {
  std::string initial_file_public_id;
  // The last number given out; starting at 0 makes the first file version 1.
  std::int64_t version_no = 0;
};

}  // namespace

// Computes all values in memory from one ordered read and writes only rows that differ, so it can
// run repeatedly. A missing table counts as success and skips the indexes too.
Status backfill_project_file_versions(const Context& ctx, const sql::Db& db) {
  using types::ProjectFile;
  auto exists = sql::table_exists(ctx, db, ProjectFile::table_name());
  if (!exists) return fail(exists.error());
  if (!*exists) return {};

  // The order decides the version numbers, with the id settling equal creation times. Soft-deleted
  // files are read as well, so they keep their place in the chain.
  auto files = sql::find<ProjectFile>(ctx, db, sql::Query{.order = "created_at ASC, id ASC", .unscoped = true});
  if (!files) return fail(wrap(files.error(), "list project files for version backfill"));

  if (!files->empty()) {
    std::unordered_map<std::uint64_t, Upload> uploads;
    auto rows = db.query(ctx, "SELECT id, original_name, filename FROM tovrin_file_upload");
    if (!rows) return fail(wrap(rows.error(), "list file uploads for project file version backfill"));
    for (const auto& r : *rows) {
      std::uint64_t id = 0;
      std::optional<std::string> original, filename;
      if (auto st = r.scan(id, original, filename); !st) {
        return fail(wrap(st.error(), "list file uploads for project file version backfill"));
      }
      uploads[id] = Upload{original.value_or(""), filename.value_or("")};
    }

    // A file already in a chain stays in it, so a chain that moved to another path (a rename)
    // is not split again at every start; files without a chain join the chain last seen at
    // their path, or start one.
    using ChainKey = std::tuple<std::uint64_t, std::uint64_t, std::string>;
    using PathKey = std::tuple<std::uint64_t, std::uint64_t, std::string, std::string>;
    // Finds a chain by its first version's public id, while the map below finds the chain last
    // seen at a path. Both keys carry organisation and project, so equal paths in different
    // projects stay apart.
    std::map<ChainKey, std::shared_ptr<Group>> chains;
    std::map<PathKey, std::shared_ptr<Group>> paths;

    auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
      for (const ProjectFile& f : *files) {
        std::string path(platform::trim_space(f.relative_path));
        if (path.empty()) path = built_path(f, uploads);
        path = normalize_project_file_path(path);

        std::shared_ptr<Group> group;
        PathKey path_key{f.org_id, f.project_id, f.resource_type, path};
        if (!f.initial_file_public_id.empty()) {
          // A new key yields a null pointer, filled on the next line. The count starts at 0
          // whatever version_no the row holds, because the chain is renumbered in creation order.
          auto& chain = chains[ChainKey{f.org_id, f.project_id, f.initial_file_public_id}];
          if (!chain) chain = std::make_shared<Group>(Group{f.initial_file_public_id, 0});
          group = chain;
        } else if (auto it = paths.find(path_key); it != paths.end()) {
          group = it->second;
        } else {
          group = std::make_shared<Group>(Group{f.file_public_id, 0});
          // Registered under its own id too, so that a later file naming this one as its first
          // version shares the counter instead of starting again at 1.
          chains[ChainKey{f.org_id, f.project_id, f.file_public_id}] = group;
        }
        // The latest file at a path decides which chain later files without one will join. Two
        // such files at "files/a.txt" with public ids p1 and p2 become versions 1 and 2 of chain
        // p1.
        paths[path_key] = group;
        const std::int64_t version = ++group->version_no;

        if (f.relative_path == path && f.initial_file_public_id == group->initial_file_public_id &&
            f.version_no == version) {
          continue;  // already current: its updated_at keeps its meaning
        }
        // Unscoped like the read above, so that soft-deleted rows are updated as well.
        auto n = sql::update<ProjectFile>(ctx, tx, sql::Query{.where = "id = ?", .args = {f.id}, .unscoped = true},
                                          {sql::set("relative_path", path),
                                           sql::set("initial_file_public_id", group->initial_file_public_id),
                                           sql::set("version_no", version)});
        if (!n) return fail(wrap(n.error(), fmt::format("backfill project file {} version fields", f.id)));
      }
      return {};
    });
    if (!st) return st;
  }

  // Runs for an empty table too; IF NOT EXISTS lets it be repeated at later starts.
  for (std::string_view stmt :
       {std::string_view("CREATE INDEX IF NOT EXISTS idx_project_file_version ON tovrin_project_file "
                         "(org_id, project_id, initial_file_public_id, version_no)"),
        std::string_view("CREATE INDEX IF NOT EXISTS idx_project_file_path_version ON tovrin_project_file "
                         "(org_id, project_id, resource_type, relative_path, version_no)")}) {
    if (auto r = db.exec(ctx, stmt); !r) return fail(wrap(r.error(), "create project file version index"));
  }
  return {};
}

}  // namespace malvoss::infra::db
