// The project's files: the flat file tree of latest versions, downloads by path and by file
// public id, and the helpers the version operations share.
#include <utility>

#include <fmt/format.h>

#include "infra/db/file_upload_dao.hpp"
#include "infra/db/project_file_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "service/project/service_impl.hpp"
#include "workspace/workspace.hpp"

namespace malvoss::service::project {

namespace perm = adapter::permission;
namespace db = infra::db;
using platform::fail;
using platform::wrap;

namespace {

// The trailing slash is part of the match, so a path such as "uploads2/a.txt" does not count as
// lying in uploads.
constexpr std::string_view kVisibleFolders[] = {"artifacts/", "uploads/"};
// Compared with the last part of the path, so the name is ignored in whatever folder it lies.
constexpr std::string_view kIgnoredNames[] = {".gitkeep"};

std::string trim(std::string_view s) { return std::string(platform::trim_space(s)); }

}  // namespace

std::string version_label(std::int64_t version_no) { return fmt::format("第 {} 版", version_no); }

// Ignored names are tested first, which refuses "artifacts/.gitkeep" although its folder is
// visible. The text is compared as given, without trimming or cleaning, so a leading blank is
// enough to miss the folder.
bool is_path_allowed(std::string_view p) {
  const std::string last = platform::path::base(p);
  for (std::string_view ignored : kIgnoredNames) {
    if (last == ignored) return false;
  }
  for (std::string_view folder : kVisibleFolders) {
    if (p.starts_with(folder)) return true;
  }
  return false;
}

// Keeps just the object key of the URI; open_project_file_version pairs it with the default
// bucket.
Result<std::string> storage_key_from_filestore_uri(std::string_view uri) {
  auto parsed = storage::parse_uri(uri);
  if (!parsed) return fail(wrap(parsed.error(), "parse storage uri"));
  return std::move(parsed->key);
}

// Gives no node just when the path is blank. An upload that is missing or cannot be read still
// yields a node, with size, type, URI and hash left at their defaults.
std::optional<FileTreeNode> project_file_to_tree_node(const Context& ctx, const platform::sql::Db& dbh,
                                                      const types::ProjectFile& row) {
  const std::string path = trim(row.relative_path);
  if (path.empty()) return std::nullopt;
  std::optional<types::FileUpload> upload;
  if (auto u = db::get_file_upload_by_public_id(ctx, dbh, row.org_id, row.file_public_id); u && *u) upload = **u;

  FileTreeNode n;
  n.name = platform::path::base(path);
  // The name falls back in steps. A path of "." has no usable last part, so the name becomes the
  // path, and as that is still "." the next line takes the upload's original name if there is one.
  if (n.name.empty() || n.name == ".") n.name = path;
  if (n.name == "." && upload) n.name = platform::path::base(upload->original_name);
  n.path = path;
  if (upload) {
    n.size = upload->file_size;
    n.mime_type = upload->mime_type;
    n.storage_uri = upload->storage_uri;
    n.sha256 = upload->sha256;
  }
  n.mod_time = platform::unix_seconds(row.updated_at);
  n.created_at = platform::unix_seconds(row.created_at);
  n.public_id = row.file_public_id;
  // A row without an initial id is treated as the start of its own version chain.
  n.initial_file_public_id = row.initial_file_public_id.empty() ? row.file_public_id : row.initial_file_public_id;
  n.version_no = row.version_no;
  n.version_label = version_label(row.version_no);
  // The row's own number doubles as the count, so version 3 reports a count of 3 without another
  // query. This relies on the row being the latest version.
  n.version_count = row.version_no;
  n.resource_type = row.resource_type;
  return n;
}

// Looks up one upload for each row and keeps the order of the rows.
std::vector<FileTreeNode> build_file_tree_from_project_files(const Context& ctx, const platform::sql::Db& dbh,
                                                             const std::vector<types::ProjectFile>& rows) {
  std::vector<FileTreeNode> out;
  for (const auto& row : rows) {
    if (auto n = project_file_to_tree_node(ctx, dbh, row)) out.push_back(std::move(*n));
  }
  return out;
}

// Takes no caller and checks no rights, so a caller of this function must have done so before. The
// two downloads below do it in different ways, one on the file and one on the project.
Result<ProjectFileDownload> open_project_file_version(const Context& ctx, const platform::sql::Db& dbh,
                                                      std::uint64_t org_id, std::string_view file_public_id) {
  auto upload = db::get_file_upload_by_public_id(ctx, dbh, org_id, file_public_id);
  if (!upload) return fail(wrap(upload.error(), "get file upload"));
  if (!*upload) return fail(ErrFileNotFound);
  auto key = storage_key_from_filestore_uri((*upload)->storage_uri);
  if (!key) return fail(wrap(key.error(), "parse storage path"));
  auto st = infra::filestore::default_storage();
  if (!st) return fail(wrap(platform::Error::make("storage is not initialized"), "read file from storage"));
  auto obj = st->get_object(ctx, infra::filestore::default_bucket(), *key);
  if (!obj) return fail(wrap(obj.error(), "read file from storage"));
  ProjectFileDownload out;
  // The body comes from the store, while type and size are those recorded in the upload row.
  out.body = std::move(obj->body);
  out.mime_type = (*upload)->mime_type;
  out.size = (*upload)->file_size;
  return out;
}

// Three outcomes are kept apart: an error, no value when there is nothing to show, and a list that
// is never empty.
Result<std::optional<std::vector<FileTreeNode>>> ProjectServiceImpl::get_project_file_tree(
    const Context& ctx, std::string_view public_id, const ProjectFileTreeQuery& query) const {
  auto cp = caller_project(ctx, public_id);
  if (!cp) return fail(cp.error());
  const types::Project& p = cp->project;

  db::ProjectFileListFilter filter;
  filter.resource_type = trim(query.resource_type);
  filter.file_ext = trim(query.file_ext);
  // A blank task id means no task filter. Otherwise the task is searched in the caller's org first
  // and then compared with the project, so an unknown task and a task of another project give
  // different errors.
  if (const std::string task_id = trim(query.task_public_id); !task_id.empty()) {
    auto t = db::get_task_by_public_id(ctx, deps_.db, cp->caller.org_id, task_id);
    if (!t) return fail(t.error());
    if (!*t) return fail(ErrTaskNotFound);
    if ((*t)->project_id != p.id) return fail(ErrTaskOfAnotherProject);
    filter.task_id = (*t)->id;
  }
  auto rows = db::list_project_files_filtered(ctx, deps_.db, p.org_id, p.id, filter);
  if (!rows) return fail(wrap(rows.error(), "list project files"));
  // The action depends on the file, so it is worked out row by row. Files the caller may not view
  // drop out without an error.
  const auto kept = deps_.perm->filter_project_files_by_action(
      ctx, cp->pc, *rows, [](const types::ProjectFile& f) { return perm::project_file_view_action(&f); });
  auto nodes = build_file_tree_from_project_files(ctx, deps_.db, kept);
  // Nothing found and nothing visible both end here, and the missing value is encoded as null
  // instead of [].
  if (nodes.empty()) return std::optional<std::vector<FileTreeNode>>{};
  return std::optional<std::vector<FileTreeNode>>(std::move(nodes));
}

Result<ProjectFileDownload> ProjectServiceImpl::download_project_file(const Context& ctx, std::string_view public_id,
                                                                      std::string_view file_path) const {
  // caller_project settles the caller again, but doing it here first lets a missing caller be
  // reported ahead of a blank id or path.
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  if (platform::trim_space(public_id).empty()) return fail(ErrPublicIDRequired);
  if (platform::trim_space(file_path).empty()) return fail(ErrFilePathRequired);
  auto cp = caller_project(ctx, public_id);
  if (!cp) return fail(cp.error());
  const types::Project& p = cp->project;

  // Checked on the path as sent, before it is cleaned.
  if (!is_path_allowed(file_path)) return fail(ErrFileAccessDenied);
  // Resolves dots inside the path, so "artifacts/x/../report.md" is looked up as
  // "artifacts/report.md". A path that climbs out is refused here with the same error as a blank
  // one.
  auto rel = workspace::normalize_relative_path(platform::trim_space(file_path));
  if (!rel) return fail(ErrFilePathRequired);

  std::optional<types::ProjectFile> found;
  // The order decides when several kinds share a path: an upload wins over an artifact, and an
  // artifact over a plan.
  for (std::string_view kind : {types::kProjectFileUserUpload, types::kProjectFileArtifact, types::kProjectFilePlan}) {
    auto f = db::get_latest_project_file_by_relative_path(ctx, deps_.db, p.org_id, p.id, kind, *rel);
    if (!f) return fail(wrap(f.error(), "get latest project file"));
    if (*f) {
      found = std::move(**f);
      break;
    }
  }
  // With no row at the exact path, the last name alone is compared with the names of the uploads.
  // The folder plays no part, so "uploads/nested/7Hq2.png" finds a file stored as
  // "uploads/7Hq2.png", and the first match in list order wins.
  if (!found) {
    const std::string last = platform::path::base(*rel);
    auto rows = db::list_project_files_filtered(ctx, deps_.db, p.org_id, p.id, {});
    if (!rows) return fail(wrap(rows.error(), "list project files"));
    for (auto& row : *rows) {
      auto u = db::get_file_upload_by_public_id(ctx, deps_.db, row.org_id, row.file_public_id);
      if (!u) return fail(wrap(u.error(), "get file upload"));
      if (*u && ((*u)->original_name == last || (*u)->filename == last)) {
        found = std::move(row);
        break;
      }
    }
  }
  if (!found) return fail(ErrFileNotFound);

  // Plans and user uploads share the file action; artifacts have their own.
  const std::string action =
      found->resource_type == types::kProjectFileArtifact ? "artifact:download" : "file:download";
  // The check needs the row, so it comes after the search, and a path that matches nothing is
  // reported as not found before any right on a file is asked for.
  if (auto st = deps_.perm->require_project_file(ctx, cp->pc, &*found, action); !st) return fail(st.error());
  return open_project_file_version(ctx, deps_.db, found->org_id, found->file_public_id);
}

// Needs the view right on the project and no right on the file itself, unlike the download by
// path.
Result<ProjectFileDownload> ProjectServiceImpl::download_project_file_by_public_id(
    const Context& ctx, std::string_view public_id, std::string_view file_public_id) const {
  auto row = project_file_in_viewable_project(ctx, public_id, file_public_id);
  if (!row) return fail(row.error());
  return open_project_file_version(ctx, deps_.db, row->second.org_id, row->second.file_public_id);
}

// Hands back the caller and project along with the row, so an operation on a version need not load
// them again.
Result<std::pair<ProjectServiceImpl::CallerProject, types::ProjectFile>>
ProjectServiceImpl::project_file_in_viewable_project(const Context& ctx, std::string_view public_id,
                                                     std::string_view file_public_id) const {
  auto cp = caller_project(ctx, public_id);
  if (!cp) {
    // A blank project id is a missing project here.
    if (cp.error().same(ErrPublicIDRequired)) return fail(perm::ErrProjectNotFound);
    return fail(cp.error());
  }
  // caller_project does not check this right, so it has to be asked for before the file is looked
  // up.
  if (auto st = deps_.perm->require_project(ctx, cp->pc, &cp->project, {"project:view"}); !st) {
    return fail(st.error());
  }
  // Searches by project and file id together, so a file of another project is not found even if
  // the caller may see both projects.
  auto row = db::get_project_file_by_project_and_file_public_id(ctx, deps_.db, cp->project.org_id, cp->project.id,
                                                                platform::trim_space(file_public_id));
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrFileNotFound);
  return std::pair{std::move(*cp), std::move(**row)};
}

}  // namespace malvoss::service::project
