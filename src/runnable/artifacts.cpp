// Declared artifacts and published plans: the file the worker already uploaded becomes an
// upload record, the next version of the project file at its path, and a permission resource
// under the project, in one transaction. The artifact id (the plan's file id) is the public id of
// both records, so an event seen twice stores one file.
#include "core/logs/logs.hpp"
#include "infra/db/project_file_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"
#include "runnable/projectors.hpp"
#include "types/accounts.hpp"
#include "workspace/workspace.hpp"

namespace malvoss::runnable {

namespace msg = messaging;
namespace db = infra::db;
namespace logs = core::logs;
namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Turns a value made only of blanks into an empty string, so the empty checks and fallbacks below
// treat it like a missing one. The result is a copy of its own, independent of the payload.
std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// The last element as the path package gives it: "." for an empty name.
std::string last_element(std::string_view name) { return platform::filepath::base(name); }

// Everything in which an artifact and a plan differ is settled here before the transaction opens,
// so store_file can treat both alike. Its paths are expected to be normalized already.
struct FileRecord {
  std::string public_id;
  std::string storage_uri;
  std::string filename;
  std::string original_name;
  std::string mime_type;
  std::int64_t file_size = 0;
  std::string sha256;
  std::string purpose;        // upload purpose and project file resource type
  // Can differ from `purpose`: a plan has the purpose "plan" but is registered for permissions as
  // kResourceTypeFile.
  std::string resource_type;  // permission resource type
  std::string relative_path;
  // Empty when the file was not moved. Plans leave it empty.
  std::string previous_path;
  // Also selects texts in store_file, which compares it with "plan" and treats any other value as
  // an artifact.
  std::string what;           // "artifact" or "plan" in error texts
};

// The three records in one transaction (a savepoint on a transaction handle).
Result<types::ProjectFile> store_file(const Context& ctx, const sql::Db& handle, const types::Session& s,
                                      const FileRecord& f) {
  // Declared outside the lambda so the filled record can be returned once the transaction has
  // succeeded. After a failure it is dropped and only the error goes back.
  types::ProjectFile file;
  const std::string resource_sync = f.what == "plan" ? "sync plan file resource" : "sync artifact resource";
  // Every database call inside has to use `tx`; one made through `handle` would fall outside the
  // transaction. Failures are returned as a Status so that the transaction sees them, each
  // prefixed with the step that failed.
  auto st = handle.transaction(ctx, [&](const sql::Db& tx) -> Status {
    infra::filestore::RecordUploadParams p;
    p.storage_uri = f.storage_uri;
    p.filename = f.filename;
    p.original_name = f.original_name;
    p.mime_type = f.mime_type;
    p.owner_scope = "organization";
    // Organisation and owner come from the session, not from the route. Both callers have already
    // checked that the session's organisation equals the route's.
    p.org_id = s.org_id;
    p.owner_id = s.uin;
    p.file_size = f.file_size;
    p.sha256 = f.sha256;
    p.purpose = f.purpose;
    p.public_id = f.public_id;
    auto upload = infra::filestore::record_upload(ctx, tx, p);
    if (!upload) return fail(platform::wrap(upload.error(), "record " + f.what + " upload"));
    file.file_public_id = f.public_id;
    file.org_id = s.org_id;
    // Both callers refuse a session whose project or task is missing or zero, so the fallback to 0
    // here and in the next line is not reached through them.
    file.project_id = s.project_id.value_or(0);
    file.task_id = s.task_id.value_or(0);
    file.uin = s.uin;
    // The project file points at the upload by its row id, which is why the upload has to be
    // recorded first.
    file.resource_id = upload->id;
    file.resource_type = f.purpose;
    file.relative_path = f.relative_path;
    // Picks the version number from the files already at the path, or from the chain at
    // previous_path when the new path has none. It also has to give `file` its id, which the
    // permission resource below refers to.
    if (auto c = db::create_project_file_version_from_previous_path(ctx, tx, file, f.previous_path); !c) {
      return fail(platform::wrap(c.error(), "create " + f.what + " project file"));
    }
    auto project = db::get_resource_by_biz_id(ctx, tx, s.org_id, types::kResourceTypeProject, file.project_id);
    if (!project) return fail(platform::wrap(project.error(), "get project resource for " + f.what));
    // A missing project resource is not a failure, unlike a lookup that fails. Returning success
    // here keeps the upload and the project file, and the file simply gets no permission resource.
    if (!*project) {
      if (f.what == "plan") {
        logs::warn_contextf(ctx, "project resource not found, skip plan file resource sync, project_id={}",
                            file.project_id);
      } else {
        logs::warn_contextf(ctx, "project resource not found, skip artifact resource sync, project_id={}",
                            file.project_id);
      }
      return {};
    }
    types::Resource r;
    r.org_id = s.org_id;
    r.uin = s.uin;
    r.type = f.resource_type;
    // The resource refers to its object by type and biz_id, just as the project's resource was
    // looked up above, so it can only be built once the project file has its id.
    r.biz_id = file.id;
    r.parent_resource_id = (*project)->id;
    // The path has one entry, the project's resource, which is also the direct parent.
    r.parent_resource_path_ids.push_back((*project)->id);
    if (auto c = db::create_resource(ctx, tx, r); !c) return fail(platform::wrap(c.error(), resource_sync));
    return {};
  });
  if (!st) return fail(st.error());
  return file;
}

}  // namespace

// There are three outcomes to tell apart: an error, success with an empty optional when nothing
// was stored, and success with a file, either newly stored or found from an earlier event. A
// caller has to look at both the Result and the optional.
Result<std::optional<types::ProjectFile>> DeclaredArtifactPersister::persist_declared_artifact(
    const Context& ctx, const msg::RouteContext& route, const msg::ArtifactPayload& artifact) const {
  // Comes before the validation, so without an open database even a payload lacking its ids
  // succeeds with nothing stored.
  if (!db_.is_open()) return std::optional<types::ProjectFile>{};
  const std::string artifact_id = trimmed(artifact.artifact_id);
  if (artifact_id.empty()) return fail("artifact_id is required");
  if (route.org_id == 0) return fail("org_id is required");
  if (route.worker_id == 0) return fail("worker_id is required");
  const std::string session_id = trimmed(route.session_id);
  if (session_id.empty()) return fail("session_id is required");
  const std::string storage_uri = trimmed(artifact.storage_uri);
  // Without a storage URI there is nothing for the records to point to, so this is a skip and not
  // an error. The id checks above still apply to such a payload.
  if (storage_uri.empty()) {
    logs::info_contextf(ctx,
                        "persist declared artifact: storage_uri is empty, skipping persistence artifact_id={} "
                        "session_id={}",
                        artifact_id, session_id);
    return std::optional<types::ProjectFile>{};
  }
  // Looked up before the session, so a repeated event returns the stored file without the session
  // being read or checked again. The search is limited to the route's organisation.
  auto existing = db::get_project_file_by_file_public_id(ctx, db_, route.org_id, artifact_id);
  if (!existing) return fail(existing.error());
  if (*existing) {
    logs::info_contextf(ctx, "persist declared artifact: already exists (project_file), artifact_id={} session_id={}",
                        artifact_id, session_id);
    return std::move(*existing);
  }
  // The lookup is not limited to an organisation, so a session of another one is found and gets
  // its own message below instead of "not found".
  auto found = db::get_session_by_public_id(ctx, db_, db::unscoped, session_id);
  if (!found) return fail(platform::wrap(found.error(), "find session " + session_id));
  if (!*found) {
    logs::warn_contextf(ctx, "persist declared artifact: session not found, artifact_id={} session_id={}", artifact_id,
                        session_id);
    return fail("session " + session_id + " not found");
  }
  // A reference into `found`, which therefore has to stay alive and unmoved until store_file has
  // returned.
  const types::Session& s = **found;
  if (s.org_id != route.org_id) {
    logs::warn_contextf(ctx, "persist declared artifact: org mismatch, artifact_id={} session_org={} route_org={}",
                        artifact_id, s.org_id, route.org_id);
    return fail(fmt::format("session {} does not belong to org {}", session_id, route.org_id));
  }
  // A missing project and a project of 0 count as the same, and so do the task values below.
  // store_file depends on both being set.
  if (s.project_id.value_or(0) == 0) {
    logs::warn_contextf(ctx, "persist declared artifact: session has no project_id, artifact_id={} session_id={}",
                        artifact_id, session_id);
    return fail("session project_id is required for artifact persistence");
  }
  if (s.task_id.value_or(0) == 0) {
    logs::warn_contextf(ctx, "persist declared artifact: session has no task_id, artifact_id={} session_id={}",
                        artifact_id, session_id);
    return fail("session task_id is required for artifact persistence");
  }
  FileRecord f;
  f.public_id = artifact_id;
  f.storage_uri = storage_uri;
  f.filename = trimmed(artifact.filename);
  // Names fall back in a chain: filename to title, original name to filename, path to the last
  // element of the original name. With only the title "notes/summary.txt", both names become
  // "notes/summary.txt" and the path becomes "summary.txt".
  if (f.filename.empty()) f.filename = artifact.title;
  f.original_name = trimmed(artifact.original_name);
  if (f.original_name.empty()) f.original_name = f.filename;
  f.mime_type = trimmed(artifact.mime_type);
  f.file_size = artifact.file_size;
  f.sha256 = artifact.sha256;
  f.purpose = "artifact";
  f.resource_type = std::string(types::kResourceTypeArtifact);
  f.what = "artifact";
  std::string path = trimmed(artifact.relative_path);
  // If all the names are empty too, the last element is ".", which the normalization below
  // refuses, so a file without any name is not stored.
  if (path.empty()) path = last_element(f.original_name);
  // Refuses absolute paths such as "/etc/x.md" and paths that lead out of the project such as
  // "../x.md". The normalized form is what gets stored, and versions are chained by it.
  auto normalized = workspace::normalize_relative_path(path);
  if (!normalized) return fail(platform::wrap(normalized.error(), "normalize artifact relative path"));
  f.relative_path = std::move(*normalized);
  // A blank value means the file was not moved. A given one gets the same normalization as the new
  // path, since it has to match a path stored in that form.
  if (std::string prev = trimmed(artifact.previous_relative_path); !prev.empty()) {
    auto p = workspace::normalize_relative_path(prev);
    if (!p) return fail(platform::wrap(p.error(), "normalize artifact previous relative path"));
    f.previous_path = std::move(*p);
  }
  // All validation is done by now, so the transaction is opened only for a complete record.
  auto file = store_file(ctx, db_, s, f);
  if (!file) {
    logs::warn_contextf(ctx, "persist declared artifact: transaction failed, artifact_id={} err={}", artifact_id,
                        file.error().message());
    return fail(file.error());
  }
  logs::info_contextf(ctx, "persist declared artifact: success, artifact_id={} session_id={}", artifact_id, session_id);
  return std::optional<types::ProjectFile>(std::move(*file));
}

// Follows the same steps as for an artifact but returns only a Status: stored, already present and
// skipped all look like success to the caller, and only the log tells them apart.
Status DeclaredArtifactPersister::persist_published_plan(const Context& ctx, const msg::RouteContext& route,
                                                         const msg::PlanPublishedPayload* plan) const {
  if (!db_.is_open()) return {};
  // Reached only with an open database; without one, a null plan counts as success.
  if (plan == nullptr) return fail("plan published payload is nil");
  const std::string file_id = trimmed(plan->file_id);
  if (file_id.empty()) return fail("file_id is required");
  if (route.org_id == 0) return fail("org_id is required");
  if (route.worker_id == 0) return fail("worker_id is required");
  const std::string session_id = trimmed(route.session_id);
  if (session_id.empty()) return fail("session_id is required");
  const std::string storage_uri = trimmed(plan->storage_uri);
  if (storage_uri.empty()) {
    logs::info_contextf(ctx, "persist published plan: storage_uri is empty, skipping file_id={} session_id={}", file_id,
                        session_id);
    return {};
  }
  auto existing = db::get_project_file_by_file_public_id(ctx, db_, route.org_id, file_id);
  if (!existing) return fail(existing.error());
  if (*existing) {
    logs::info_contextf(ctx, "persist published plan: already exists, file_id={} session_id={}", file_id, session_id);
    return {};
  }
  // The same session rules as for an artifact, but here a refusal is only returned and not logged.
  auto found = db::get_session_by_public_id(ctx, db_, db::unscoped, session_id);
  if (!found) return fail(platform::wrap(found.error(), "find session " + session_id));
  if (!*found) return fail("session " + session_id + " not found");
  const types::Session& s = **found;
  if (s.org_id != route.org_id) return fail(fmt::format("session {} does not belong to org {}", session_id, route.org_id));
  if (s.project_id.value_or(0) == 0) return fail("session project_id is required");
  if (s.task_id.value_or(0) == 0) return fail("session task_id is required");
  FileRecord f;
  f.public_id = file_id;
  f.storage_uri = storage_uri;
  f.filename = trimmed(plan->filename);
  // Plans without a filename all get this name and therefore the same path, so within a project
  // the second one becomes version 2 of plan.md.
  if (f.filename.empty()) f.filename = "plan.md";
  f.original_name = trimmed(plan->original_name);
  if (f.original_name.empty()) f.original_name = f.filename;
  f.mime_type = trimmed(plan->mime_type);
  // Only plans have a default type; an artifact sent without one is recorded with an empty type.
  if (f.mime_type.empty()) f.mime_type = "text/markdown";
  f.file_size = plan->file_size;
  f.sha256 = plan->sha256;
  f.purpose = "plan";
  f.resource_type = std::string(types::kResourceTypeFile);
  f.what = "plan";
  // The path is the last element of the filename, not of the original name, so "docs/a.md" is
  // stored as "a.md" and directories are dropped.
  auto normalized = workspace::normalize_relative_path(last_element(f.filename));
  if (!normalized) return fail(platform::wrap(normalized.error(), "normalize plan relative path"));
  f.relative_path = std::move(*normalized);
  auto file = store_file(ctx, db_, s, f);
  if (!file) {
    logs::warn_contextf(ctx, "persist published plan: transaction failed, file_id={} err={}", file_id,
                        file.error().message());
    return fail(file.error());
  }
  logs::info_contextf(ctx, "persist published plan: success, file_id={} session_id={}", file_id, session_id);
  return {};
}

}  // namespace malvoss::runnable
