// Presigned Skill packages for a run: which Skills the acting member may download, a worker's
// missing Skills installed from the marketplace, connector Skills, and every stored package
// checked against its revision before it is presigned. A Skill that cannot be served is left
// out with a warning; only the request checks and the first reads fail the call.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "adapter/permission/policy.hpp"
#include "core/logs/logs.hpp"
#include "infra/db/file_upload_dao.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/plugin_marketplace_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/text/text.hpp"
#include "service/definition/plugin_definition.hpp"
#include "service/plugin/access.hpp"
#include "service/plugin/service.hpp"
#include "service/plugin/skill_download.hpp"
#include "types/caller.hpp"
#include "service/plugin/skill_publish.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace sql = platform::sql;
using platform::equal_fold;
using platform::fail;
using platform::trim_space;

namespace {

// Lifetime given to every link presigned here, for organisation, marketplace and connector
// packages alike; 3600 seconds is one hour.
constexpr std::chrono::seconds kDownloadURLLifetime{3600};

// Scope and organisation number must both mark the row as system-owned, and the code is compared
// exactly. Marketplace Skills and connector templates share this test and differ in the kind and
// origin they pass.
bool is_system(const types::Plugin& p, std::string_view kind, std::string_view origin, std::string_view code) {
  return p.owner_scope == types::kOwnerScopeSystem && p.org_id == 0 && p.kind == kind && p.origin == origin &&
         p.code == code;
}

// The upload's state, digest and size against the artifact.
Status check_upload(const types::FileUpload& u, const definition::ArtifactDefinition& artifact,
                    std::string_view expected_sha) {
  // The status is compared without regard to case, unlike the purpose below.
  if (!equal_fold(u.status, kStatusActive)) return fail("Skill artifact is not active");
  // A "skill_package" upload counts only when an organisation owns it, so a system upload reached
  // through marketplace_upload must have the purpose "artifact".
  const bool purpose_ok = u.purpose == "artifact" ||
                          (u.purpose == "skill_package" && u.owner_scope == types::kOwnerScopeOrganization);
  if (!purpose_ok) return fail("Skill artifact purpose is invalid");
  // Only the upload's digest is normalised here, so expected_sha must arrive normalised already,
  // as row_artifact returns it. A stored digest that can't be normalised is reported as a mismatch
  // too.
  auto sha = normalized_plugin_sha256(u.sha256);
  if (!sha || *sha != expected_sha) return fail("Skill artifact SHA-256 does not match definition");
  // A definition size of zero or less means no size was recorded and the check is skipped. With
  // 2048 in the definition, an upload of 2047 bytes fails; with 0, a file of whatever length
  // passes.
  if (artifact.size_bytes > 0 && artifact.size_bytes != u.file_size) {
    return fail("Skill artifact size does not match definition");
  }
  return {};
}

// The system upload a marketplace copy's package lives in, through its lineage.
Result<types::FileUpload> marketplace_upload(const Context& ctx, const sql::Db& handle,
                                             const db::CurrentSkillArtifact& row,
                                             const definition::ArtifactDefinition& artifact,
                                             std::string_view expected_sha) {
  // Both links are needed to trace the copy back. A Skill without them has no other place to look,
  // as the caller has already found no upload of the organisation's own.
  if (!row.source_marketplace_item_id || !row.source_plugin_revision_id) {
    return fail("organization Skill artifact not found");
  }
  // Deleted items are included, so that a copy already installed still resolves after its
  // marketplace item is removed.
  auto item = db::get_plugin_marketplace_item_by_id_including_deleted(ctx, handle, *row.source_marketplace_item_id);
  if (!item) return fail(item.error());
  auto source_rev = db::get_plugin_revision_by_id(ctx, handle, *row.source_plugin_revision_id);
  if (!source_rev) return fail(source_rev.error());
  // The item and the source revision are read separately and must agree: an item of plugin 7 with
  // a revision of plugin 9 is refused, and so is plugin id 0. The item must also be a Skill
  // carrying exactly the code of the installed row.
  if (!*item || !*source_rev || (*item)->plugin_id == 0 || (*item)->plugin_id != (*source_rev)->plugin_id ||
      !equal_fold((*item)->kind, kKindSkill) || (*item)->code != row.code) {
    return fail("marketplace Skill lineage is invalid");
  }
  // The source plugin belongs to the system and not to the organisation, so the read is unscoped
  // and is_system has to confirm the owner afterwards.
  auto source_plugin = db::get_plugin_by_id(ctx, handle, db::unscoped, (*source_rev)->plugin_id);
  if (!source_plugin) return fail(source_plugin.error());
  if (!*source_plugin || !is_system(**source_plugin, (*item)->kind, kOriginBuiltin, (*item)->code)) {
    return fail("marketplace Skill source plugin is invalid");
  }
  // Two failures are folded together here: a definition that does not parse, and one that parses
  // but holds no artifact.
  auto source_artifact = definition::artifact_from_definition(kKindSkill, (*source_rev)->definition.text);
  if (!source_artifact || !*source_artifact) return fail("marketplace Skill source artifact is invalid");
  auto source_sha = normalized_plugin_sha256((*source_artifact)->sha256);
  // The installed revision must name the same upload and the same digest as its source revision.
  // This has to hold before the next read, which finds system uploads by public id alone and takes
  // no organisation.
  if ((*source_artifact)->file_upload_id != artifact.file_upload_id || !source_sha || *source_sha != expected_sha) {
    return fail("marketplace Skill source artifact does not match installed revision");
  }
  auto upload = db::get_system_file_upload_by_public_id(ctx, handle, artifact.file_upload_id);
  if (!upload) return fail(upload.error());
  if (!*upload) return fail("marketplace Skill artifact not found");
  return std::move(**upload);
}

// The checked, presigned package of one artifact row. `org_upload` is the organisation's own
// upload of the artifact's id when the caller already read it (null: look it up).
Result<std::string> resolve_artifact_url(const Context& ctx, const sql::Db& handle, std::uint64_t org,
                                         const definition::ArtifactDefinition& artifact, std::string_view expected_sha,
                                         const db::CurrentSkillArtifact& row,
                                         const Result<std::optional<types::FileUpload>>* org_upload) {
  // Starts as a successful but empty result. It is declared at function level because org_upload
  // may point at it until the upload has been picked.
  Result<std::optional<types::FileUpload>> looked_up = std::optional<types::FileUpload>{};
  if (!org_upload) {
    looked_up = db::get_file_upload_by_public_id(ctx, handle, org, artifact.file_upload_id);
    org_upload = &looked_up;
  }
  // A failed read is not the same as finding nothing: an error ends the attempt, and only a
  // successful empty answer goes on to the marketplace lineage.
  if (!*org_upload) return fail(org_upload->error());
  types::FileUpload upload;
  if (**org_upload) {
    // Copied and not moved, since the caller's result is reached through a pointer to const.
    upload = ***org_upload;
  } else {
    auto found = marketplace_upload(ctx, handle, row, artifact, expected_sha);
    if (!found) return fail(found.error());
    upload = std::move(*found);
  }
  // Uploads from both sources pass the same check, and nothing is presigned before it succeeds.
  if (auto st = check_upload(upload, artifact, expected_sha); !st) return fail(st.error());
  return infra::filestore::presign_download_for_file_upload(ctx, upload, kDownloadURLLifetime);
}

// The artifact of a row and its normalised SHA-256; the problem as a warning text otherwise.
struct RowArtifact {
  // As the definition gives it; its own sha256 may still be in another spelling, so comparisons
  // use the sha field beside it.
  definition::ArtifactDefinition artifact;
  std::string sha;
};

struct RowProblem {
  // Selects the wording of the warning in resolve_skill_download_urls, where a value other than
  // "invalid" or "missing" is logged as a digest problem.
  std::string kind;  // "invalid", "missing", "sha"
  std::string detail;
};

// The tests run from the outside in: a definition that does not parse is "invalid", one without an
// artifact is "missing" and has no detail, and a bad digest is "sha". No database is read, so the
// main call can run it twice on the same row, once to collect upload ids and once to serve.
std::variant<RowArtifact, RowProblem> row_artifact(const db::CurrentSkillArtifact& row) {
  auto artifact = definition::artifact_from_definition(kKindSkill, row.definition.text);
  if (!artifact) return RowProblem{"invalid", artifact.error().message()};
  if (!*artifact) return RowProblem{"missing", {}};
  auto sha = normalized_plugin_sha256((*artifact)->sha256);
  if (!sha) return RowProblem{"sha", sha.error().message()};
  return RowArtifact{std::move(**artifact), std::move(*sha)};
}

}  // namespace

// The set both drops repeats and sorts. For example " b ", "a", "" and "b" give "a", "b", while
// "B" and "b" stay two codes because the comparison respects case.
std::vector<std::string> unique_skill_codes(const std::vector<std::string>& codes) {
  std::set<std::string, std::less<>> seen;
  for (const auto& c : codes) {
    auto t = trim_space(c);
    if (!t.empty()) seen.emplace(t);
  }
  return {seen.begin(), seen.end()};
}

// Sorts the Skills in two rounds: those bound to the project or public are allowed at once, and
// the rest are gathered so their roles can be read in a single query. A code with no organisation
// Skill is simply absent from the answer; only a failed read is an error.
Result<std::set<std::string, std::less<>>> downloadable_skill_codes(const Context& ctx, const sql::Db& handle,
                                                                    std::uint64_t org, std::uint64_t actor,
                                                                    const types::Project* project,
                                                                    std::span<const std::string> codes) {
  std::set<std::string, std::less<>> out;
  auto plugins = db::list_organization_plugins_by_identities(ctx, handle, org, kKindSkill, codes);
  if (!plugins) return fail(plugins.error());
  // The first row of each code, as a single look-up would take it.
  std::vector<const types::Plugin*> candidates;
  std::set<std::string, std::less<>> taken;
  for (const auto& p : *plugins) {
    // These pointers lead into the plugins result, which must stay alive and unchanged until the
    // last loop is done.
    if (taken.insert(p.code).second) candidates.push_back(&p);
  }
  // Stays empty without a project, so that only visibility and roles can then allow a Skill.
  std::set<std::uint64_t> bound;
  if (project) {
    auto in_project = db::list_project_plugins(ctx, handle, org, project->id, kKindSkill);
    if (!in_project) return fail(in_project.error());
    for (const auto& p : *in_project) bound.insert(p.id);
  }
  std::vector<std::uint64_t> need_role;
  for (const auto* p : candidates) {
    if (bound.contains(p->id) || p->visibility == kVisibilityPublic) {
      out.insert(p->code);
    } else if (actor != 0) {
      // With actor 0 there is nobody to look up roles for, so a Skill that is neither bound nor
      // public is left out.
      need_role.push_back(p->id);
    }
  }
  if (need_role.empty()) return out;
  auto roles = db::list_plugin_viewer_roles(ctx, handle, org, actor, need_role);
  if (!roles) return fail(roles.error());
  for (const auto* p : candidates) {
    auto it = roles->find(p->id);
    // A missing entry or an empty role list denies without asking the policy.
    if (it != roles->end() && !it->second.empty() &&
        adapter::permission::system_policy_allows(types::kResourceTypePlugin, it->second, kActionUse)) {
      out.insert(p->code);
    }
  }
  return out;
}

// Each reference is followed from the organisation's connector to its source revision and system
// plugin, and the two embedded Skills are compared before the upload is read. Failed reads are
// treated like failed checks, so one bad reference never stops the others.
std::vector<SkillDownloadURL> resolve_connector_skill_downloads(const Context& ctx, const sql::Db& handle,
                                                                std::uint64_t org,
                                                                const std::vector<ConnectorSkillRef>& refs) {
  std::vector<SkillDownloadURL> out;
  std::set<std::string, std::less<>> served;
  for (const auto& ref : refs) {
    const auto id = trim_space(ref.plugin_id);
    if (id.empty() || ref.revision <= 0) continue;
    auto plugin = db::get_plugin_by_public_id(ctx, handle, org, id);
    if (!plugin || !*plugin) continue;
    const auto& p = **plugin;
    // The reference must name the connector's current revision: one asking for revision 3 is
    // skipped once the connector is at 4.
    if (p.owner_scope != types::kOwnerScopeOrganization || p.kind != kKindMCP || p.status != kStatusActive ||
        p.current_revision != ref.revision) {
      continue;
    }
    auto rev = db::get_plugin_revision_by_number(ctx, handle, p.id, ref.revision);
    if (!rev || !*rev || !(*rev)->source_plugin_revision_id) continue;
    auto connector = definition::connector_from_definition((*rev)->definition.text);
    if (!connector || !*connector || !(*connector)->skill || !(*connector)->skill->artifact) continue;
    const auto& skill = *(*connector)->skill;
    // Tested before the source reads to save them when the code has been served already.
    if (served.contains(skill.code)) continue;
    auto source_rev = db::get_plugin_revision_by_id(ctx, handle, *(*rev)->source_plugin_revision_id);
    if (!source_rev || !*source_rev) continue;
    auto source_plugin = db::get_plugin_by_id(ctx, handle, db::unscoped, (*source_rev)->plugin_id);
    // The connector's channel must equal the code of the system plugin it came from.
    if (!source_plugin || !*source_plugin ||
        !is_system(**source_plugin, kKindMCP, kOriginBuiltinConnector, (*connector)->channel)) {
      continue;
    }
    auto source_connector = definition::connector_from_definition((*source_rev)->definition.text);
    if (!source_connector || !*source_connector || !(*source_connector)->skill ||
        !(*source_connector)->skill->artifact) {
      continue;
    }
    const auto& artifact = *skill.artifact;
    const auto& source_artifact = *(*source_connector)->skill->artifact;
    // The embedded Skill must keep the code and upload id of its template, because the upload is
    // later fetched from the system's files by that id.
    if ((*source_connector)->skill->code != skill.code || source_artifact.file_upload_id != artifact.file_upload_id) {
      continue;
    }
    // Both digests are normalised before the comparison, so that two spellings of the same value
    // still match.
    auto sha = normalized_plugin_sha256(artifact.sha256);
    auto source_sha = normalized_plugin_sha256(source_artifact.sha256);
    if (!sha || !source_sha || *sha != *source_sha) continue;
    auto upload = db::get_system_file_upload_by_public_id(ctx, handle, artifact.file_upload_id);
    if (!upload || !*upload) continue;
    const auto& u = **upload;
    auto upload_sha = normalized_plugin_sha256(u.sha256);
    // Stricter than check_upload about the purpose: only "artifact" is accepted here. A size of
    // zero or less in the definition again means that size is not compared.
    if (!equal_fold(u.status, kStatusActive) || u.purpose != "artifact" || !upload_sha || *upload_sha != *sha ||
        (artifact.size_bytes > 0 && artifact.size_bytes != u.file_size)) {
      continue;
    }
    auto url = infra::filestore::presign_download_for_file_upload(ctx, u, kDownloadURLLifetime);
    if (!url) continue;
    // Marked only after presigning succeeded, so a later reference with the same code still gets
    // its turn when an earlier one failed.
    served.insert(skill.code);
    // The revision sent is the one written in the embedded Skill, not the connector's plugin
    // revision.
    out.push_back({skill.code, skill.revision, *sha, std::move(*url)});
  }
  return out;
}

// Serves in three steps: the organisation's current Skills, then for a worker the codes that had
// no row, then its connector Skills. The first step batches its reads, while the later two work
// one code or reference at a time.
Result<ResolveSkillDownloadURLsResponse> PluginServiceImpl::resolve_skill_download_urls(
    const Context& ctx, std::uint64_t org, std::string_view caller_kind, std::uint64_t caller_id,
    const ResolveSkillDownloadURLsRequest* req) const {
  if (!req) return fail("skill download URL request is required");
  const auto codes = unique_skill_codes(req->skill_codes);
  // Counted after trimming and merging, so 101 copies of one code count as one. The connector
  // references below are counted as sent, repeats included.
  if (codes.size() > kMaxSkillDownloadCodes) {
    return fail(fmt::format("at most {} skill_codes are allowed", kMaxSkillDownloadCodes));
  }
  if (req->connector_skills.size() > kMaxSkillDownloadCodes) {
    return fail(fmt::format("at most {} connector_skills are allowed", kMaxSkillDownloadCodes));
  }
  auto artifacts = db::list_current_skill_artifacts(ctx, db, org, codes);
  if (!artifacts) return fail(artifacts.error());

  const bool worker = caller_kind == types::kCallerKindWorker;
  // A user always acts as themselves and the actor_uin in the request is ignored; for other
  // callers it names the member whose rights are checked.
  const std::uint64_t actor = caller_kind == types::kCallerKindUser ? caller_id : req->actor_uin;
  const std::string project_id(trim_space(req->project_id));
  std::optional<types::Project> project;
  // Only a worker's project is read. For other callers the project id appears in the warnings but
  // opens no project-bound Skills.
  if (worker && !project_id.empty()) {
    auto found = db::get_project_by_public_id(ctx, db, org, project_id);
    if (!found) return fail(found.error());
    project = std::move(*found);
  }
  auto allowed = downloadable_skill_codes(ctx, db, org, actor, project ? &*project : nullptr, codes);
  if (!allowed) return fail(allowed.error());

  // The organisation's own uploads of every package, in one read.
  std::vector<std::string> upload_ids;
  for (const auto& row : *artifacts) {
    if (!allowed->contains(row.code)) continue;
    auto a = row_artifact(row);
    // Rows with a problem are passed over quietly here, since the loop further down meets them
    // again and logs the reason.
    if (auto* ok = std::get_if<RowArtifact>(&a)) upload_ids.push_back(ok->artifact.file_upload_id);
  }
  std::map<std::string, types::FileUpload, std::less<>> org_uploads;
  // Kept and not returned: a failed batch read becomes a warning on each affected Skill, and the
  // rest of the call goes on.
  std::optional<Error> uploads_error;
  if (!upload_ids.empty()) {
    auto uploads = db::get_file_uploads_by_public_ids(ctx, db, org, upload_ids);
    if (uploads) {
      for (auto& u : *uploads) org_uploads.emplace(u.public_id, std::move(u));
    } else {
      uploads_error = uploads.error();
    }
  }

  ResolveSkillDownloadURLsResponse out;
  std::set<std::string, std::less<>> present;
  for (const auto& row : *artifacts) {
    // Recorded before the checks, so a Skill that is denied or broken still counts as present and
    // is not auto-installed below.
    present.insert(row.code);
    if (!allowed->contains(row.code)) {
      core::logs::warn_contextf(ctx,
                                "skip Skill download URL: permission denied code={} caller_kind={} actor_uin={} "
                                "project_id={}",
                                row.code, caller_kind, actor, project_id);
      continue;
    }
    auto a = row_artifact(row);
    if (auto* problem = std::get_if<RowProblem>(&a)) {
      if (problem->kind == "invalid") {
        core::logs::warn_contextf(ctx, "skip Skill download URL: invalid artifact definition code={} error={}",
                                  row.code, problem->detail);
      } else if (problem->kind == "missing") {
        core::logs::warn_contextf(ctx, "skip Skill download URL: missing artifact definition code={}", row.code);
      } else {
        core::logs::warn_contextf(ctx, "skip Skill download URL: invalid artifact SHA-256 code={} error={}", row.code,
                                  problem->detail);
      }
      continue;
    }
    const auto& ok = std::get<RowArtifact>(a);
    // Left empty, this tells resolve_artifact_url that the organisation has no such upload, which
    // sends it to the marketplace lineage without a second read. A batch failure is passed on as
    // an error so it isn't mistaken for that case.
    Result<std::optional<types::FileUpload>> org_upload = std::optional<types::FileUpload>{};
    if (uploads_error) {
      org_upload = fail(*uploads_error);
    } else if (auto it = org_uploads.find(ok.artifact.file_upload_id); it != org_uploads.end()) {
      org_upload = std::optional<types::FileUpload>(it->second);
    }
    auto url = resolve_artifact_url(ctx, db, org, ok.artifact, ok.sha, row, &org_upload);
    if (!url) {
      core::logs::warn_contextf(ctx, "skip Skill download URL: artifact unavailable code={} error={}", row.code,
                                url.error().message());
      continue;
    }
    out.skills.push_back({row.code, row.revision, ok.sha, std::move(*url)});
  }

  // Installing needs a worker with a non-zero id. Connector Skills sit inside the same condition,
  // so for other callers the references are counted against the limit but not resolved.
  if (worker && caller_id != 0) {
    for (const auto& code : codes) {
      if (present.contains(code)) continue;
      if (auto st = try_auto_install_skill(ctx, org, code, caller_id); !st) {
        core::logs::warn_contextf(ctx, "auto-install skill {} failed: {}", platform::go_quote(code),
                                  st.error().message());
        continue;
      }
      // The rows read at the start predate the installation, so this one code is read again.
      const std::string one[] = {code};
      auto rows = db::list_current_skill_artifacts(ctx, db, org, one);
      if (!rows) {
        core::logs::warn_contextf(ctx, "resolve auto-installed skill {} artifact failed: {}", platform::go_quote(code),
                                  rows.error().message());
        continue;
      }
      if (rows->empty()) continue;
      const auto& row = rows->front();
      auto a = row_artifact(row);
      const auto* ok = std::get_if<RowArtifact>(&a);
      if (!ok) continue;
      // The null makes the function look up the organisation's upload itself, because the batch
      // read above did not cover this code.
      auto url = resolve_artifact_url(ctx, db, org, ok->artifact, ok->sha, row, nullptr);
      if (!url) {
        core::logs::warn_contextf(ctx, "resolve auto-installed skill {} download URL failed: {}",
                                  platform::go_quote(code), url.error().message());
        continue;
      }
      out.skills.push_back({row.code, row.revision, ok->sha, std::move(*url)});
    }
    auto connectors = resolve_connector_skill_downloads(ctx, db, org, req->connector_skills);
    std::move(connectors.begin(), connectors.end(), std::back_inserter(out.skills));
  }
  // Later steps append out of order: "a" and "c" from the first step and an installed "b" become
  // "a", "b", "c". Being stable, the sort keeps an organisation Skill ahead of a connector Skill
  // with the same code.
  std::stable_sort(out.skills.begin(), out.skills.end(),
                   [](const SkillDownloadURL& a, const SkillDownloadURL& b) { return a.code < b.code; });
  return out;
}

}  // namespace malvoss::service::plugin
