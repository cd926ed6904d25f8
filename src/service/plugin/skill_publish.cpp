/*
 * Turns a Skill package into a numbered revision of a plugin. build_skill_revision_content reads
 * the archive into a draft of digest, entrypoint text and file list; the caller passes that draft
 * with a definition to publish_skill_revision_with_scope, which demands the same digest from both.
 * Publishing checks the request first, then in one transaction locks or creates the plugin,
 * settles ownership or permission, and either reports the current revision as unchanged or writes
 * the revision, its content and the plugin's pointer to it, in that order.
 */
#include "service/plugin/skill_publish.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "infra/db/plugin_dao.hpp"
#include "platform/fs/paths.hpp"
#include "platform/sql/errors.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "service/definition/plugin_definition.hpp"
#include "service/plugin/access.hpp"
#include "service/plugin/contract.hpp"
#include "service/plugin/skill_package.hpp"
#include "skill/archive/archive.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace sql = platform::sql;
using platform::fail;

// Length is checked after trimming, so spaces around 64 digits do no harm, and lower-casing first
// lets the loop test just 0-9 and a-f. A value of 63 digits fails on length, one of 64 with a g in
// it on content.
Result<std::string> normalized_plugin_sha256(std::string_view value) {
  std::string out = platform::to_lower(platform::trim_space(value));
  if (out.size() != 64) return fail(fmt::format("sha256 must be a {}-character hexadecimal value", 64));
  for (char c : out) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail("sha256 must be hexadecimal");
  }
  return out;
}

namespace {

std::optional<std::string> artifact_sha(std::string_view definition) {
  auto a = definition::artifact_from_definition(kKindSkill, definition);
  if (!a || !*a) return std::nullopt;
  auto sha = normalized_plugin_sha256((*a)->sha256);
  if (!sha) return std::nullopt;
  return *sha;
}

}  // namespace

// A missing revision or an unusable digest on either side counts as different, which makes
// publishing write a new revision instead of reporting unchanged.
bool same_skill_artifact(const types::PluginRevision* revision, std::string_view definition) {
  if (!revision) return false;
  auto current = artifact_sha(revision->definition.text);
  auto next = artifact_sha(definition);
  return current && next && *current == *next;
}

// Reads the files in archive order and sorts the list at the end. The digest argument is
// normalised but not computed here, so the caller must pass the digest of these same bytes.
Result<SkillRevisionContentDraft> build_skill_revision_content(std::string_view archive, std::string_view sha256) {
  if (auto st = skill::archive::validate(archive); !st) return fail(st.error());
  auto sha = normalized_plugin_sha256(sha256);
  if (!sha) return fail(sha.error());
  auto reader = skill::archive::ZipReader::open(archive);
  if (!reader) return fail(platform::wrap(reader.error(), "open skill package"));
  SkillRevisionContentDraft out;
  out.artifact_sha256 = *sha;
  std::set<std::string, std::less<>> seen;
  const auto& entries = reader->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind == skill::archive::EntryKind::Directory) continue;
    std::string key = platform::path::clean(entries[i].name);
    if (!platform::valid_utf8(key)) return fail("skill package entry path is not valid UTF-8");
    // Names are compared after cleaning, so two entries spelled differently that clean to one path
    // are refused as duplicates.
    if (!seen.insert(key).second) {
      return fail(fmt::format("skill package contains duplicate entry {}", platform::go_quote(key)));
    }
    auto data = read_skill_archive_file(*reader, i);
    if (!data) return fail(data.error());
    out.file_index.push_back(
        types::PluginRevisionFile{key, static_cast<std::int64_t>(data->size()), platform::crypto::sha256_hex(*data)});
    // The whole path is matched without regard to case, so skill.md at the root qualifies and
    // docs/SKILL.md does not. Size and digest are taken above because the move below may empty
    // data.
    if (platform::to_lower(key) == "skill.md") {
      if (!platform::valid_utf8(*data)) return fail("SKILL.md must be valid UTF-8");
      out.entrypoint_content = std::move(*data);
    }
  }
  if (out.entrypoint_content.empty()) return fail("skill package does not contain root SKILL.md");
  std::sort(out.file_index.begin(), out.file_index.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  for (std::size_t i = 0; i + 1 < out.file_index.size(); ++i) {
    const auto& here = out.file_index[i].path;
    const auto& next = out.file_index[i + 1].path;
    if (next.size() > here.size() && next.compare(0, here.size(), here) == 0 && next[here.size()] == '/') {
      return fail(fmt::format("skill package entry {} conflicts with file {}", platform::go_quote(next),
                              platform::go_quote(here)));
    }
  }
  return out;
}

Result<SkillPublishResult> publish_skill_revision_with_scope(const Context& ctx, const sql::Db& handle,
                                                             const SkillPublishRequest& req, platform::Clock& clock) {
  if (!handle.is_open()) return fail("database is required");
  const std::string scope = req.owner_scope.empty() ? std::string(types::kOwnerScopeOrganization) : req.owner_scope;
  const bool system = scope == types::kOwnerScopeSystem;
  // Two pairings pass: system with org_id 0, and organization with a non-zero org_id. So system
  // with org 7, organization with org 0 and any other scope text are refused.
  if (!((system && req.org_id == 0) || (scope == types::kOwnerScopeOrganization && req.org_id != 0))) {
    return fail(fmt::format("invalid Skill owner scope {} for org_id {}", platform::go_quote(scope), req.org_id));
  }
  if (system && req.actor_id != 0) return fail("system Skill actor_id must be zero");
  if (!system && req.actor_id == 0) return fail("organization Skill actor_id is required");
  const std::string actor_type =
      !req.actor_type.empty() ? req.actor_type : std::string(system ? kPublishedBySystem : kPublishedByUser);
  const std::string origin = !req.origin.empty() ? req.origin : std::string(system ? kOriginBuiltin : kOriginOrg);
  if (auto st = definition::validate_plugin_definition(kKindSkill, req.definition); !st) return fail(st.error());
  if (!req.content) return fail("skill revision content is required");
  auto artifact = definition::artifact_from_definition(kKindSkill, req.definition);
  if (!artifact || !*artifact) return fail("skill artifact is required");
  auto sha = normalized_plugin_sha256((*artifact)->sha256);
  if (!sha) return fail(sha.error());
  // The definition's digest was normalised just above, but the draft's is compared as it stands,
  // so it must already be trimmed and lower-case, as build_skill_revision_content leaves it.
  if (*sha != req.content->artifact_sha256) return fail("skill content artifact SHA-256 does not match definition");
  const std::string code(platform::trim_space(req.code));
  const std::string name(platform::trim_space(req.name));
  if (code.empty() || name.empty()) return fail("code and name are required");

  SkillPublishResult out;
  auto st = handle.transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto found = db::lock_plugin_identity(ctx, tx, scope, req.org_id, kKindSkill, code);
    if (!found) return fail(found.error());
    bool created = false;
    bool restored = false;
    types::Plugin plugin;
    if (!*found) {
      plugin.public_id = "plugin_" + platform::crypto::uuid_v4();
      plugin.owner_scope = scope;
      plugin.org_id = req.org_id;
      plugin.code = code;
      plugin.kind = std::string(kKindSkill);
      plugin.name = name;
      plugin.description = req.description;
      plugin.visibility = std::string(kVisibilityPrivate);
      plugin.status = std::string(kStatusActive);
      plugin.origin = origin;
      plugin.created_by = req.actor_id;
      plugin.updated_by = req.actor_id;
      auto inserted = db::create_plugin_if_absent(ctx, tx, plugin);
      if (!inserted) return fail(inserted.error());
      if (*inserted) {
        created = true;
      } else {
        // A concurrent publisher created the identity first: continue as an update of its row.
        auto again = db::lock_plugin_identity(ctx, tx, scope, req.org_id, kKindSkill, code);
        if (!again) return fail(platform::wrap(again.error(), "reload concurrently created Skill plugin"));
        if (!*again) return fail(platform::wrap(sql::ErrNoRows, "reload concurrently created Skill plugin"));
        // The update branch below reads the row through found, so the second lookup must replace
        // the empty first one.
        found = std::move(again);
      }
    }
    if (!created) {
      plugin = **found;
      if (plugin.kind != kKindSkill) return fail("plugin kind cannot change");
      if (plugin.deleted_at) {
        if (auto s = db::restore_plugin(ctx, tx, db::unscoped, plugin.id, req.actor_id); !s) return s;
        plugin.deleted_at.reset();
        restored = true;
      }
      // Name, description and origin are refreshed before permission is checked and before the
      // digests are compared. A later refusal returns an error from the transaction body, which
      // rolls this write back; an unchanged package returns success, so the refresh stays.
      if (auto s = db::refresh_plugin(ctx, tx, db::unscoped, plugin.id, name, req.description, origin, req.actor_id);
          !s) {
        return s;
      }
      // The local copy is brought in line by hand, since it goes to the permission check and back
      // to the caller without a reread.
      plugin.name = name;
      plugin.description = req.description;
      plugin.status = std::string(kStatusActive);
      plugin.origin = origin;
      plugin.updated_by = req.actor_id;
    }
    if (!system) {
      PluginAccessManager access(tx);
      // Whoever creates or restores the plugin is made its owner, so no permission is asked for; a
      // live plugin needs the update right instead. System Skills skip both, as their actor is 0.
      if (created || restored) {
        if (auto s = access.ensure_plugin_resource_owner(ctx, req.org_id, plugin.id, req.actor_id); !s) return s;
      } else if (auto s = access.require_update_permission(ctx, req.org_id, req.actor_id, plugin); !s) {
        return s;
      }
    }
    // Two revisions are read for two purposes: the latest gives the next number, and the current
    // one is what the package is compared with. Were the latest 5 and the current 3, the new
    // revision would be 6, so no number is reused.
    auto latest = db::get_latest_plugin_revision(ctx, tx, db::unscoped, plugin.id);
    if (!latest) return fail(latest.error());
    auto current = db::get_current_plugin_revision(ctx, tx, &plugin);
    if (!current) return fail(current.error());
    if (!restored && *current && same_skill_artifact(&**current, req.definition)) {
      out.plugin = plugin;
      out.revision = **current;
      out.operation = "unchanged";
      return {};
    }
    types::PluginRevision revision;
    revision.plugin_id = plugin.id;
    revision.revision = *latest ? (*latest)->revision + 1 : 1;
    revision.status = std::string(kRevisionPublished);
    revision.definition.text = req.definition;
    revision.published_by_type = actor_type;
    revision.published_by_id = req.actor_id;
    revision.published_at = clock.now();
    // This insert must come first, since it fills revision.id, which the content row refers to.
    // The plugin is pointed at the new number last, once both rows exist.
    if (auto s = db::create_plugin_revision(ctx, tx, revision); !s) return s;
    types::PluginRevisionContent content;
    content.plugin_revision_id = revision.id;
    content.schema = std::string(kSkillContentSchema);
    content.artifact_sha256 = req.content->artifact_sha256;
    content.entrypoint_path = std::string(kSkillEntrypoint);
    content.entrypoint_content = req.content->entrypoint_content;
    content.file_index = req.content->file_index;
    if (auto s = db::create_plugin_revision_content(ctx, tx, content); !s) return s;
    if (auto s = db::set_plugin_current_revision(ctx, tx, db::unscoped, plugin.id, revision.revision, req.actor_id);
        !s) {
      return s;
    }
    plugin.current_revision = revision.revision;
    out.plugin = plugin;
    out.revision = revision;
    // A restored plugin and the loser of a creation race are both reported as updated, since
    // neither inserted the row.
    out.operation = created ? "created" : "updated";
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace malvoss::service::plugin
