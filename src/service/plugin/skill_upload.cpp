// Adding a Skill from an uploaded zip or SKILL.md: standardised, stored unless the upload already
// is the standard package, and published as the next revision of the Skill of that name.
#include <fmt/format.h>

#include "infra/db/file_upload_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "service/definition/plugin_definition.hpp"
#include "service/plugin/service.hpp"
#include "service/plugin/skill_package.hpp"
#include "skill/cache/cache.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace filestore = infra::filestore;
using platform::fail;

namespace {

// Read from an upload; the archive checks refuse anything longer.
constexpr std::size_t kMaxUploadRead = 100'000'000;
// Three places must agree on this value: the definition's content type, the MIME type of a stored
// package, and the reuse check, which compares an upload's MIME type with it exactly.
constexpr std::string_view kZipMime = "application/zip";
// The purpose given to packages stored here; an upload with any other purpose is stored again
// rather than reused.
constexpr std::string_view kPurposeArtifact = "artifact";

// Reading stops without an error once limit bytes are held, so a longer body comes back cut to its
// first limit bytes. A read error drops what was read so far.
Result<std::string> read_at_most(storage::Reader& body, std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    // The span shrinks to what is left, so out cannot pass the limit: with a limit of 100,000, a
    // full first read takes 65,536 bytes and the next asks for 34,464.
    auto n = body.read(std::span<char>(buf, std::min(sizeof buf, limit - out.size())));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

// Leaves permission untouched; owned_plugin_view fills it in.
PluginView plugin_view(const types::Plugin& p) {
  PluginView v;
  v.public_id = p.public_id;
  v.code = p.code;
  v.kind = p.kind;
  v.name = p.name;
  v.description = p.description;
  v.visibility = p.visibility;
  v.status = p.status;
  v.origin = p.origin;
  v.current_revision = p.current_revision;
  return v;
}

// The role is set, not looked up, so this suits a caller already known to own the plugin.
PluginView owned_plugin_view(const types::Plugin& p) {
  PluginView v = plugin_view(p);
  v.permission = PluginPermission{std::string(kRoleOwner)};
  return v;
}

// Builds the row in memory and saves nothing. The caller chooses the public id, and uin becomes
// both creator and last updater.
types::Plugin new_org_mcp_plugin(std::string public_id, std::uint64_t org, std::string code, std::string name,
                                 std::string description, std::uint64_t uin) {
  types::Plugin plugin;
  plugin.public_id = std::move(public_id);
  plugin.owner_scope = std::string(types::kOwnerScopeOrganization);
  plugin.org_id = org;
  plugin.code = std::move(code);
  plugin.kind = std::string(kKindMCP);
  plugin.name = std::move(name);
  plugin.description = std::move(description);
  plugin.visibility = std::string(kVisibilityPrivate);
  plugin.status = std::string(kStatusActive);
  plugin.origin = std::string(kOriginOrg);
  plugin.created_by = uin;
  plugin.updated_by = uin;
  return plugin;
}

// Keeps the text of err as the message and adds ErrInvalidSkillPackage as a second cause, so
// callers can test for the sentinel while the original error stays attached.
Error invalid_skill_package(const Error& err) {
  return Error::with_causes(err.message(), {err, ErrInvalidSkillPackage});
}

// The JSON ties a revision to its archive by upload id, digest and size, so the three arguments
// must describe the same stored file.
Result<std::string> skill_package_definition(std::string_view file_upload_id, std::string_view sha256,
                                             std::int64_t size_bytes) {
  definition::SkillDefinition d;
  d.schema = std::string(definition::kSchemaSkillV1);
  d.artifact = definition::ArtifactDefinition{std::string(file_upload_id), std::string(sha256), size_bytes,
                                              std::string(kZipMime)};
  return json::encode(d);
}

Result<SkillPublishResult> PluginServiceImpl::publish_skill_revision(const Context& ctx, std::uint64_t org,
                                                                     std::uint64_t uin, std::string_view code,
                                                                     std::string_view name,
                                                                     std::string_view description,
                                                                     std::string_view definition,
                                                                     const SkillRevisionContentDraft& content) const {
  SkillPublishRequest req;
  req.owner_scope = std::string(types::kOwnerScopeOrganization);
  req.org_id = org;
  req.actor_id = uin;
  req.origin = std::string(kOriginOrg);
  req.actor_type = std::string(kPublishedByUser);
  req.code = std::string(code);
  req.name = std::string(name);
  req.description = std::string(description);
  req.definition = std::string(definition);
  // The request only borrows the draft, so content has to stay alive until the publish below
  // returns.
  req.content = &content;
  return publish_skill_revision_with_scope(ctx, db, req, now_clock());
}

// Failures come in two kinds. What the caller got wrong is marked with ErrInvalidSkillPackage,
// while database, storage and packaging failures keep their own error without that mark. A new
// check has to pick the right side, because the mark can be tested by callers.
Result<AddSkillPluginResponse> PluginServiceImpl::add_skill_plugin(const Context& ctx, std::uint64_t org,
                                                                   std::uint64_t uin,
                                                                   const AddSkillPluginRequest* req) const {
  auto mistake = [](std::string message) { return fail(invalid_skill_package(Error::make(std::move(message)))); };
  if (!req) return mistake("add skill request is required");
  const auto mode = platform::trim_space(req->mode);
  const std::string upload_id(platform::trim_space(req->file_upload_id));
  const std::string link(platform::trim_space(req->github_url));
  if (mode != "file" && mode != "github") return mistake("mode must be file or github");
  // This mode leaves before any upload is looked up; an empty link is passed on for the import to
  // refuse.
  if (mode == "github") {
    if (!upload_id.empty()) return mistake("github mode requires github_url only");
    return import_skill_plugin_from_github(ctx, org, uin, link);
  }
  if (!link.empty()) return mistake("file mode requires file_upload_id only");
  if (upload_id.empty()) return mistake("file_upload_id is required");

  // A failed query is passed on as it is, but a query that finds no row is the caller's mistake.
  auto upload = db::get_file_upload_by_public_id(ctx, db, org, upload_id);
  if (!upload) return fail(upload.error());
  if (!*upload) return mistake("file not found");
  auto opened = filestore::open_file_by_public_id(ctx, db, org, upload_id);
  if (!opened) return fail(platform::wrap(opened.error(), "open skill package"));
  // The body is closed before this result is examined, so a failed read closes it too.
  auto bytes = read_at_most(*opened->body, kMaxUploadRead);
  (void)opened->body->close();
  if (!bytes) return fail(platform::wrap(bytes.error(), "read skill package"));

  // The extension of the uploaded name alone picks the branch, in any case: My-Skill.ZIP is an
  // archive and Notes.MD a document. The recorded MIME type is not consulted.
  const std::string lower = platform::to_lower((*upload)->original_name);
  std::string package;
  if (lower.ends_with(".zip")) {
    package = std::move(*bytes);
  } else if (lower.ends_with(".md")) {
    // Checked before packaging so that the message speaks of SKILL.md, not of an archive the
    // caller never sent.
    if (auto st = validate_skill_md_from_bytes(*bytes); !st) {
      return fail(invalid_skill_package(platform::wrap(st.error(), "validate SKILL.md")));
    }
    // The empty map means no files beside the document. The result then takes the same path as an
    // uploaded zip.
    auto zip = skill::cache::generate_skill_zip(*bytes, {});
    if (!zip) return fail(platform::wrap(zip.error(), "package SKILL.md"));
    package = std::move(*zip);
  } else {
    return mistake("skill package must be a .zip archive or a SKILL.md file");
  }

  auto prepared = prepare_skill_package(package);
  if (!prepared) return fail(invalid_skill_package(platform::wrap(prepared.error(), "prepare Skill package")));
  // A reference into prepared, which therefore must not be moved from before the publish below.
  const std::string& code = prepared->manifest.name;
  const auto package_size = static_cast<std::int64_t>(prepared->archive.size());

  types::FileUpload stored = **upload;
  auto recorded_sha = normalized_plugin_sha256(stored.sha256);
  // Every condition has to hold, and a recorded digest that cannot be normalised simply means no
  // reuse. Digest and size are compared with the standardised archive, so an upload that
  // standardising changes is stored anew.
  const bool reuse = stored.purpose == kPurposeArtifact && stored.mime_type == kZipMime && recorded_sha &&
                     *recorded_sha == prepared->sha256 && stored.file_size == package_size;
  if (!reuse) {
    filestore::UploadParams p;
    p.data = prepared->archive;
    p.filename = "skill-" + platform::crypto::uuid_v4() + ".zip";
    // The .zip ending lets the stored package be added again by its own id, through the archive
    // branch above.
    p.original_name = code + ".zip";
    p.mime_type = std::string(kZipMime);
    p.owner_scope = std::string(types::kOwnerScopeOrganization);
    p.org_id = org;
    p.owner_id = uin;
    p.object_key = fmt::format("plugins/{}/skills/{}.zip", org, platform::crypto::uuid_v4());
    p.purpose = std::string(kPurposeArtifact);
    auto up = filestore::upload(ctx, db, p);
    if (!up) return fail(platform::wrap(up.error(), "store normalized skill package"));
    stored = std::move(*up);
  }
  // By now stored is either the reused upload or the new one, so the definition names the right
  // file in both cases.
  auto definition = skill_package_definition(stored.public_id, prepared->sha256, stored.file_size);
  if (!definition) return fail(definition.error());
  // The manifest name is passed twice, as the plugin's code and as its name.
  auto published = publish_skill_revision(ctx, org, uin, code, code, prepared->manifest.description, *definition,
                                          prepared->content);
  if (!published) return fail(published.error());
  return AddSkillPluginResponse{published->operation, owned_plugin_view(published->plugin)};
}

}  // namespace malvoss::service::plugin
