// Installing marketplace Skills: a member's install from the marketplace, a worker's automatic
// install of a missing Skill, and the copy step both use.
#include <fmt/format.h>

#include "infra/db/plugin_dao.hpp"
#include "infra/db/plugin_marketplace_dao.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "service/definition/plugin_definition.hpp"
#include "service/plugin/connector_sync.hpp"
#include "service/plugin/marketplace.hpp"
#include "service/plugin/service.hpp"
#include "service/plugin/skill_publish.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace sql = platform::sql;
using platform::equal_fold;
using platform::fail;
using platform::trim_space;

namespace {

// The organisation's Skill row of the code, deleted rows included, locked: the live row first,
// then the highest id.
Result<std::optional<types::Plugin>> lock_org_skill(const Context& ctx, const sql::Db& tx, std::uint64_t org,
                                                    std::string_view code) {
  // The owner scope is part of the match because a system source plugin can carry the same kind
  // and code.
  sql::Query q = sql::where("owner_scope = ? AND org_id = ? AND kind = ? AND code = ?",
                            {types::kOwnerScopeOrganization, org, kKindSkill, code});
  // Without the deleted rows a removed copy would look absent, and the restore path of the install
  // could not run.
  q.unscoped = true;
  // Two installs of one Skill must not both read the same latest revision and derive the same next
  // number, so the row is asked for with a lock that lasts as long as `tx`.
  q.for_update = true;
  // With a live row 4 and a deleted row 9 this picks 4; with only deleted rows 3 and 9 it picks 9.
  q.order = "CASE WHEN deleted_at IS NULL THEN 0 ELSE 1 END ASC, id DESC";
  return sql::first<types::Plugin>(ctx, tx, q);
}

// The package SHA-256 of a skill definition; none when it names none or cannot be read.
std::optional<std::string> package_sha(std::string_view definition) {
  // An unreadable definition and one without a package both end as none, which sends the caller to
  // the comparison of whole definitions.
  auto artifact = definition::artifact_from_definition(kKindSkill, definition);
  if (!artifact || !*artifact) return std::nullopt;
  return (*artifact)->sha256;
}

}  // namespace

bool same_marketplace_revision(const types::PluginMarketplaceItem* item, const types::PluginRevision* source_revision,
                               const types::PluginRevision& org_revision) {
  // Answering false on a null makes the installer write a new revision instead of skipping one.
  if (!item || !source_revision) return false;
  // A revision the organisation wrote itself has no source revision id, so it fails here even when
  // its package is identical.
  if (org_revision.source_marketplace_item_id != item->id ||
      org_revision.source_plugin_revision_id != source_revision->id) {
    return false;
  }
  const auto a = package_sha(org_revision.definition.text);
  const auto b = package_sha(source_revision->definition.text);
  // Once both hashes exist they decide alone: one that cannot be normalised counts as a difference
  // and does not fall back to the definitions.
  if (a && b) {
    auto na = normalized_plugin_sha256(*a);
    auto nb = normalized_plugin_sha256(*b);
    return na && nb && *na == *nb;
  }
  // Compared as parsed documents: the database may hand a stored definition back re-ordered.
  return same_json(org_revision.definition.text, source_revision->definition.text);
}

Result<platform::KeyedMutex::Guard> lock_skill_auto_install(const Context& ctx, std::uint64_t org,
                                                            std::string_view code) {
  // Created on first use and deliberately kept for the life of the process, so no thread can meet
  // a destroyed mutex during shutdown.
  static auto* locks = new platform::KeyedMutex;
  // Organisation 7 and code "alpha" give "7:alpha". The number cannot contain a colon, so two
  // different pairs cannot share a key.
  return locks->lock(ctx, fmt::format("{}:{}", org, code));
}

// Works in three stages: find or create the Skill row, stop early if nothing needs copying, then
// append a revision with its content and make it current. An error returned midway leaves earlier
// writes in `tx`, so the caller has to roll back.
Result<MarketplaceInstall> install_marketplace_skill_into_org(
    const Context& ctx, const sql::Db& tx, std::uint64_t org, std::string_view publisher_type,
    std::uint64_t publisher_id, const types::PluginMarketplaceItem& item, const types::PluginRevision& source_revision,
    const types::PluginRevisionContent& source_content, bool overwrite, platform::Clock& clock) {
  auto row = lock_org_skill(ctx, tx, org, item.code);
  if (!row) return fail(row.error());
  bool created = false;
  bool restored = false;
  types::Plugin plugin;
  if (!*row) {
    plugin.public_id = "plugin_" + platform::crypto::uuid_v4();
    plugin.owner_scope = std::string(types::kOwnerScopeOrganization);
    plugin.org_id = org;
    plugin.code = item.code;
    plugin.kind = std::string(kKindSkill);
    plugin.name = item.name;
    plugin.description = item.description;
    // Applies to a newly created row only; an existing Skill keeps the visibility it has.
    plugin.visibility = std::string(kVisibilityPublic);
    plugin.status = std::string(kStatusActive);
    plugin.origin = std::string(kOriginMarketplace);
    plugin.created_by = publisher_id;
    plugin.updated_by = publisher_id;
    auto inserted = db::create_plugin_if_absent(ctx, tx, plugin);
    if (!inserted) return fail(inserted.error());
    if (*inserted) {
      created = true;
    } else {
      // Another request created the Skill meanwhile: continue with its row.
      auto again = lock_org_skill(ctx, tx, org, item.code);
      if (!again) return fail(platform::wrap(again.error(), "reload concurrently created marketplace Skill plugin"));
      // The insert was refused, yet no matching row can be read: there is nothing to continue
      // with.
      if (!*again) return fail(platform::wrap(ErrPluginNotFound, "reload concurrently created marketplace Skill plugin"));
      row = std::move(again);
    }
  }
  // Reached with a row found at the start or with the one a concurrent request created; the draft
  // built above is then dropped together with its public id.
  if (!created) {
    plugin = **row;
    if (!equal_fold(plugin.kind, kKindSkill)) return fail("plugin kind cannot change");
    // A deleted row passes this check, so even an install without `overwrite` brings a deleted
    // copy back.
    if (!plugin.deleted_at && !overwrite) return MarketplaceInstall{std::move(plugin), std::string(kInstallAlreadyPresent)};
    if (plugin.deleted_at) {
      if (auto st = db::restore_plugin(ctx, tx, db::unscoped, plugin.id, publisher_id); !st) return fail(st.error());
      restored = true;
    }
    // Also turns an organisation's own Skill of this code into one of marketplace origin. Access
    // settings are not passed, and the refresh happens even if the revision turns out to be
    // current.
    if (auto st = db::refresh_plugin(ctx, tx, db::unscoped, plugin.id, item.name, item.description,
                                     kOriginMarketplace, publisher_id);
        !st) {
      return fail(st.error());
    }
  }

  auto revisions = db::list_plugin_revisions(ctx, tx, org, plugin.public_id);
  if (!revisions) return fail(revisions.error());
  // The list is taken as newest first: its front is both the revision compared here and the base
  // of the next number. A restored copy skips the comparison and gets a new revision.
  if (!created && !restored && !revisions->empty() &&
      same_marketplace_revision(&item, &source_revision, revisions->front())) {
    // `plugin` was read before the refresh, so the row is fetched again for the answer.
    auto current = db::get_plugin_by_id(ctx, tx, db::unscoped, plugin.id);
    if (!current) return fail(current.error());
    return MarketplaceInstall{current->value_or(plugin), std::string(kInstallAlreadyCurrent)};
  }
  const std::int64_t number = revisions->empty() ? 1 : revisions->front().revision + 1;

  types::PluginRevision rev;
  rev.plugin_id = plugin.id;
  rev.revision = number;
  rev.status = std::string(kRevisionPublished);
  // The definition is taken over unchanged, so the copy keeps naming the package upload of the
  // source.
  rev.definition = source_revision.definition;
  // These two ids are what same_marketplace_revision checks on the next install; without them each
  // repeat would add another revision.
  rev.source_marketplace_item_id = item.id;
  rev.source_plugin_revision_id = source_revision.id;
  rev.published_by_type = std::string(publisher_type);
  rev.published_by_id = publisher_id;
  rev.published_at = clock.now();
  if (auto st = db::create_plugin_revision(ctx, tx, rev); !st) return fail(st.error());
  types::PluginRevisionContent content;
  // Needs the id of the stored revision, so the revision has to be created first.
  content.plugin_revision_id = rev.id;
  content.schema = source_content.schema;
  content.artifact_sha256 = source_content.artifact_sha256;
  content.entrypoint_path = source_content.entrypoint_path;
  content.entrypoint_content = source_content.entrypoint_content;
  content.file_index = source_content.file_index;
  if (auto st = db::create_plugin_revision_content(ctx, tx, content); !st) return fail(st.error());
  // Moved last, once the revision and its content both exist.
  if (auto st = db::set_plugin_current_revision(ctx, tx, db::unscoped, plugin.id, static_cast<std::uint64_t>(number),
                                                publisher_id);
      !st) {
    return fail(st.error());
  }
  auto stored = db::get_plugin_by_id(ctx, tx, db::unscoped, plugin.id);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(ErrPluginNotFound);
  return MarketplaceInstall{std::move(**stored), std::string(created ? kInstallInstalled : kInstallUpdated)};
}

Result<InstallOfficialPluginResponse> PluginServiceImpl::install_official_plugin(const Context& ctx,
                                                                                 std::uint64_t org, std::uint64_t uin,
                                                                                 std::string_view item_public_id) const {
  const std::string id(trim_space(item_public_id));
  if (id.empty()) return fail(ErrPluginNotFound);
  InstallOfficialPluginResponse out;
  auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto item = db::get_published_plugin_marketplace_item_by_public_id(ctx, tx, id);
    if (!item) return fail(item.error());
    if (!*item || !equal_fold((*item)->kind, kKindSkill)) return fail(ErrPluginNotFound);
    // Asking for the content makes a missing content row an error here, so `src->content` can be
    // dereferenced below.
    auto src = load_marketplace_source(ctx, tx, &**item, true);
    if (!src) return fail(platform::wrap(src.error(), "load official Skill source"));
    // `overwrite` is true, so the same call serves as first install and as update.
    auto installed = install_marketplace_skill_into_org(ctx, tx, org, kPublishedByUser, uin, **item, src->revision,
                                                        *src->content, true, now_clock());
    if (!installed) return fail(installed.error());
    out.operation = installed->operation;
    out.plugin = plugin_view(installed->plugin);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Status PluginServiceImpl::try_auto_install_skill(const Context& ctx, std::uint64_t org, std::string_view code,
                                                 std::uint64_t worker_id) const {
  if (worker_id == 0) return fail("worker identity is required");
  // Taken before the lookup and held until the transaction has ended: a second worker waits, then
  // finds the finished copy and returns.
  auto guard = lock_skill_auto_install(ctx, org, code);
  if (!guard) return fail(guard.error());
  auto existing = db::get_organization_plugin_by_identity(ctx, db, org, kKindSkill, code);
  if (!existing) return fail(existing.error());
  if (*existing) return {};
  auto release = load_published_marketplace_release_by_identity(ctx, db, kKindSkill, code);
  if (!release) return fail(release.error());
  if (!*release) return fail(fmt::format("skill {} not found in marketplace", platform::go_quote(code)));
  return db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    // Loaded again inside the transaction, because the release came without content and its source
    // may have moved on since.
    auto src = load_marketplace_source(ctx, tx, &(*release)->item, true);
    if (!src) {
      return fail(platform::wrap(src.error(), fmt::format("load marketplace source for {}", platform::go_quote(code))));
    }
    // A member's install does not take the lock above. If one got in between, `overwrite` false
    // leaves its copy alone.
    auto installed = install_marketplace_skill_into_org(ctx, tx, org, kPublishedByWorker, worker_id, (*release)->item,
                                                        src->revision, *src->content, false, now_clock());
    if (!installed) return fail(installed.error());
    return {};
  });
}

}  // namespace malvoss::service::plugin
