// Project file versions: the version list of one file, and the restore of an older artifact
// version, first in the worker's repository (over its file command lane), then as a new version
// in the server's records.
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "api/auth/identity.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/file_upload_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/project_file_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "infra/mq/bus.hpp"
#include "messaging/commands.hpp"
#include "messaging/subjects.hpp"
#include "platform/fs/paths.hpp"
#include "platform/json/json.hpp"
#include "platform/text/mime.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "service/deployment/resolution.hpp"
#include "service/file/file.hpp"
#include "service/project/service_impl.hpp"
#include "workspace/workspace.hpp"

namespace malvoss::service::project {

namespace perm = adapter::permission;
namespace db = infra::db;
namespace filestore = infra::filestore;
using platform::fail;
using platform::wrap;

namespace {
// The link is signed before the command goes out, so these ten minutes have to cover the wait for
// the worker as well as its download. A deps_.restore_timeout longer than this would let a command
// still be valid when its link has expired.
constexpr auto kRestoreDownloadLifetime = std::chrono::minutes(10);
// The .invalid top-level domain is reserved and never resolves, so a commit author address built
// on it cannot reach a real mailbox.
constexpr std::string_view kAuthorDomain = "malvoss.invalid";
}  // namespace

// An empty result means the name has no extension or the extension is unknown. The caller picks
// the fallback, as the restore below does with application/octet-stream.
std::string mime_type_by_ext(std::string_view name) {
  const std::string ext = file::file_name_extension(name);
  if (ext.empty()) return {};
  return platform::type_by_extension(ext).value_or("");
}

// Finds the version chain that the given file belongs to, then joins each version row with its
// upload record. One query per version fetches the upload, so cost grows with the length of the
// chain. A database error on a single upload fails the whole list.
Result<ProjectFileVersionList> ProjectServiceImpl::get_project_file_versions(const Context& ctx,
                                                                            std::string_view public_id,
                                                                            std::string_view file_public_id) const {
  auto found = project_file_in_viewable_project(ctx, public_id, file_public_id);
  if (!found) return fail(found.error());
  const auto& [cp, row] = *found;
  // A chain is named by the public id of its first file. That first file may carry an empty
  // initial id, in which case its own id is the chain's name, so asking with the first or a later
  // version gives the same list.
  const std::string chain = row.initial_file_public_id.empty() ? row.file_public_id : row.initial_file_public_id;
  auto versions = db::list_project_file_versions(ctx, deps_.db, cp.project.org_id, cp.project.id, chain);
  if (!versions) return fail(wrap(versions.error(), "list project file versions"));

  ProjectFileVersionList out;
  out.initial_file_public_id = chain;
  for (const auto& v : *versions) {
    auto u = db::get_file_upload_by_public_id(ctx, deps_.db, v.org_id, v.file_public_id);
    if (!u) return fail(wrap(u.error(), "get file upload"));
    // A version whose upload record is gone is left out without an error, so the list can be
    // shorter than the chain.
    if (!*u) continue;
    // The first version that still has an upload becomes the current one. This depends on the
    // order in which list_project_file_versions returns rows: if the first row is skipped above,
    // the second takes its place.
    if (out.current_file_public_id.empty()) out.current_file_public_id = v.file_public_id;
    ProjectFileVersion item;
    item.public_id = v.file_public_id;
    item.initial_file_public_id = chain;
    item.relative_path = v.relative_path;
    item.name = platform::path::base(v.relative_path);
    item.version_no = v.version_no;
    item.version_label = version_label(v.version_no);
    item.size = (*u)->file_size;
    item.mime_type = (*u)->mime_type;
    item.created_at = platform::unix_seconds(v.created_at);
    item.storage_uri = (*u)->storage_uri;
    item.sha256 = (*u)->sha256;
    out.items.push_back(std::move(item));
  }
  return out;
}

// Sends one restore command to the worker on its file lane and blocks until the reply or the
// timeout. An error here means the command could not be built, sent, answered or decoded. A worker
// that answers but could not restore the file comes back as a normal result with success unset,
// which the caller has to check.
Result<messaging::ProjectFileRestoreResult> ProjectServiceImpl::request_project_file_restore(
    const Context& ctx, std::uint64_t org_id, std::uint64_t worker_id, std::string_view project_public_id,
    std::string_view relative_path, std::string_view branch, std::string_view download_url,
    const types::Caller& caller) const {
  auto subject = messaging::worker_command_subject(org_id, worker_id, messaging::kLaneFile);
  if (!subject) return fail(wrap(subject.error(), "build project file command topic"));

  messaging::ProjectFileRestoreCommandPayload payload;
  payload.project_public_id = std::string(project_public_id);
  payload.relative_path = std::string(relative_path);
  payload.branch = std::string(branch);
  payload.download_url = std::string(download_url);
  payload.author_name = fmt::format("tovrin-user-{}", caller.uin);
  payload.author_email = fmt::format("user-{}.org-{}@{}", caller.uin, caller.org_id, kAuthorDomain);
  // The worker refuses the command once this reply wait is over, so a late restore never lands.
  payload.not_after = platform::format_rfc3339_nano(now() + deps_.restore_timeout);

  messaging::RouteContext route;
  route.org_id = org_id;
  route.worker_id = worker_id;
  // A fresh id goes into every command, so two restores of the same file are told apart.
  auto env = messaging::new_project_file_restore_command(
      "project-file-restore-" + core::snowflake::generate_id_base58(), route, payload, *clock_);
  if (!env) return fail(env.error());
  // Carries the request id of the incoming call into the envelope, so that server and worker
  // activity can be matched. Without a trace the field is left as it was built.
  if (const auto id = api::auth::from_context(ctx); id.trace) env->trace.req_id = id.trace->request_id;

  // This wait uses the same restore_timeout as not_after above. Changing one without the other
  // would let the worker act after the server stopped listening, or refuse while it still waits.
  auto [wait_ctx, cancel] = platform::with_timeout(ctx, deps_.restore_timeout);
  auto reply = deps_.publisher->request(wait_ctx, *subject, *env);
  // Releases the timeout as soon as the request returns, before the reply is looked at, so that
  // the error paths below do not have to.
  cancel();
  if (!reply) return fail(wrap(reply.error(), "request worker project file restore"));
  auto result = platform::json::decode<messaging::ProjectFileRestoreResult>(reply->data);
  if (!result) return fail(wrap(result.error(), "decode worker project file restore result"));
  return std::move(*result);
}

// Checks the target, has the worker write the old content into its repository, then copies the
// stored bytes into a new upload and records it as the newest step of the path's history. The old
// version's row is read but not changed. The worker goes first, so a refusal there leaves the
// server's records untouched.
Result<FileTreeNode> ProjectServiceImpl::restore_project_file_version(const Context& ctx, std::string_view public_id,
                                                                     std::string_view file_public_id) const {
  auto found = project_file_in_viewable_project(ctx, public_id, file_public_id);
  if (!found) return fail(found.error());
  const auto& [cp, target] = *found;
  const types::Project& p = cp.project;

  // File rows of other resource types are refused before the worker or the store is contacted.
  if (target.resource_type != types::kProjectFileArtifact) return fail(ErrOnlyArtifactRestore);
  auto rel = workspace::normalize_relative_path(target.relative_path);
  // A path that cannot be normalised is reported as denied access, so the caller does not learn
  // what was wrong with it. From here on the normalised rel is used, not the stored path.
  if (!rel) return fail(ErrFileAccessDenied);
  if (auto st = deps_.perm->require_project_file(ctx, cp.pc, &target, "artifact:download"); !st) {
    return fail(st.error());
  }
  auto worker = deployment::resolve_project_worker_id(ctx, deps_.db, p.org_id, p.id, deps_.inferrer.get());
  if (!worker) return fail(wrap(worker.error(), "resolve project worker"));
  auto presigned = filestore::presign_download_by_public_id(ctx, deps_.db, target.org_id, target.file_public_id,
                                                            kRestoreDownloadLifetime);
  if (!presigned) return fail(wrap(presigned.error(), "presign project file version download"));
  // request_project_file_restore dereferences the publisher without a test of its own, so this
  // check has to come before the call.
  if (!deps_.publisher) return fail(ErrCommandPublisherUnavailable);

  auto result = request_project_file_restore(ctx, p.org_id, *worker, p.public_id, *rel, p.gitea_default_branch,
                                             presigned->url, cp.caller);
  if (!result) return fail(result.error());
  // The transport worked but the worker reported a failure. Its own text is trimmed and passed on
  // to the caller.
  if (!result->success) {
    return fail(fmt::format("worker restore project file failed: {}", platform::trim_space(result->error)));
  }

  // The worker's commit stands from here on; a failure below only leaves the server's records
  // without the new version.
  auto opened = filestore::open_file_by_public_id(ctx, deps_.db, target.org_id, target.file_public_id);
  if (!opened) return fail(wrap(opened.error(), "open restored project file version"));
  auto data = storage::read_all(*opened->body, std::numeric_limits<std::size_t>::max());
  if (!data) return fail(wrap(data.error(), "read restored project file version"));
  if (auto st = opened->body->close(); !st) return fail(wrap(st.error(), "close restored project file version"));

  const std::string name = platform::path::base(*rel);
  // The type is chosen in three steps: the one stored with the old upload, then a guess from the
  // extension, then the generic binary type. A stored type of blanks counts as missing because it
  // is trimmed first.
  std::string mime(platform::trim_space(opened->file.mime_type));
  if (mime.empty()) mime = mime_type_by_ext(name);
  if (mime.empty()) mime = "application/octet-stream";
  // The generated id gives the restored copy its own object key, so it does not overwrite the
  // object of the version it came from.
  const std::string key = fmt::format("projects/{}/{}/artifacts/{}{}", cp.caller.org_id, p.public_id,
                                      core::snowflake::generate_id_base58(), file::file_name_extension(name));

  // Declared outside the transaction because the tree node is built from it after the commit.
  types::ProjectFile row;
  // Upload record, version row, resource and project timestamp are written through the same tx, so
  // a failure in one of them undoes the database changes of the others.
  auto st = deps_.db.transaction(ctx, [&](const platform::sql::Db& tx) -> platform::Status {
    filestore::UploadParams up;
    up.data = std::move(*data);
    up.filename = name;
    up.original_name = opened->file.original_name;
    up.mime_type = mime;
    up.owner_scope = std::string(types::kOwnerScopeOrganization);
    up.org_id = cp.caller.org_id;
    up.owner_id = cp.caller.uin;
    up.object_key = key;
    up.purpose = "artifact";
    auto stored = filestore::upload(ctx, tx, up);
    if (!stored) return fail(wrap(stored.error(), "upload restored project file"));

    // The row points at the new upload but takes its project, task and resource type from the
    // restored version. The user recorded is the one who asked for the restore.
    row.file_public_id = stored->public_id;
    row.org_id = target.org_id;
    row.project_id = target.project_id;
    row.task_id = target.task_id;
    row.resource_type = target.resource_type;
    row.resource_id = stored->id;
    row.uin = cp.caller.uin;
    row.relative_path = *rel;
    // The path is passed as the previous path too, since a restore does not rename the file. The
    // call has to come before the resource is created, which reads row.id.
    if (auto s = db::create_project_file_version_from_previous_path(ctx, tx, row, *rel); !s) {
      return fail(wrap(s.error(), "create restored project file version"));
    }

    auto project_resource = db::get_resource_by_biz_id(ctx, tx, p.org_id, types::kResourceTypeProject, p.id);
    if (!project_resource) return fail(wrap(project_resource.error(), "get project resource for restored file"));
    // A project without a resource record gets no resource for the restored file, and the restore
    // still succeeds.
    if (*project_resource) {
      types::Resource r;
      r.org_id = p.org_id;
      r.uin = cp.caller.uin;
      r.type = std::string(row.resource_type == types::kProjectFileArtifact ? types::kResourceTypeArtifact
                                                                             : types::kResourceTypeFile);
      r.biz_id = row.id;
      r.parent_resource_id = (*project_resource)->id;
      r.parent_resource_path_ids = {(*project_resource)->id};
      if (auto s = db::create_resource(ctx, tx, r); !s) return fail(wrap(s.error(), "sync restored project file resource"));
    }
    if (auto s = db::touch_project_updated_at(ctx, tx, db::unscoped, p.id, now()); !s) {
      return fail(wrap(s.error(), "touch project updated_at"));
    }
    return {};
  });
  if (!st) return fail(st.error());

  auto node = project_file_to_tree_node(ctx, deps_.db, row);
  if (!node) return fail(ErrFileNotFound);
  return std::move(*node);
}

}  // namespace malvoss::service::project
