// The official plugin marketplace (tovrin_plugin_marketplace_item), the translated display texts
// of plugins (tovrin_plugin_translation), and an organisation's installed plugins with the
// marketplace origin of their current revisions.
//
// Every function takes the request Context and a handle (the database or a transaction on it),
// begins no transaction of its own and returns the database's errors unchanged. Reads see live
// items only unless a function includes deleted rows; translations are never deleted. Two
// concurrent creations of one item, or upserts of one translation key, leave one row: the
// unique indexes decide, not locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/catalogue.hpp"

namespace malvoss::infra::db {

// One installed plugin of an organisation with the marketplace origin of its current revision.
struct OrganizationPluginMarketplaceState {
  std::uint64_t plugin_id = 0;
  std::string plugin_public_id;
  std::string kind;
  std::string code;
  std::string name;
  std::string description;
  std::int64_t current_revision = 0;
  std::uint64_t revision_id = 0;
  std::optional<std::uint64_t> source_marketplace_item_id;
  std::optional<std::uint64_t> source_plugin_revision_id;
  std::int64_t source_marketplace_version = 0;  // the source revision's number; 0 without one
  std::uint64_t source_plugin_id = 0;           // 0 without a source revision
};

struct PluginMarketplaceListFilter {
  std::string kind{};
  std::string category{};
  std::string keyword{};  // in code, name or description
  std::int64_t limit = 0;  // applied above 0
};

// ---- Marketplace items ----

// An item must point at its live built-in system plugin of the same kind and code; otherwise
// "marketplace source plugin_id is required" (no plugin id) or "marketplace source plugin is
// invalid", and nothing is written. Then inserts unless a unique index (public id, live source,
// live plugin) already holds such an item: true when a row was written.
platform::Result<bool> create_plugin_marketplace_item_if_absent(const platform::Context& ctx,
                                                                const platform::sql::Db& db,
                                                                types::PluginMarketplaceItem& item);
// The same source check, then a whole-record save of the live row (ErrRecordDeleted when the
// item was deleted); a collision is the database's unique-index error.
platform::Status update_plugin_marketplace_item(const platform::Context& ctx, const platform::sql::Db& db,
                                               types::PluginMarketplaceItem& item);
platform::Result<std::optional<types::PluginMarketplaceItem>> get_plugin_marketplace_item_by_source(
    const platform::Context& ctx, const platform::sql::Db& db, std::string_view source_type,
    std::string_view source_ref);
platform::Result<std::optional<types::PluginMarketplaceItem>> get_published_plugin_marketplace_item_by_public_id(
    const platform::Context& ctx, const platform::sql::Db& db, std::string_view public_id);
platform::Result<std::optional<types::PluginMarketplaceItem>> get_published_plugin_marketplace_item_by_identity(
    const platform::Context& ctx, const platform::sql::Db& db, std::string_view kind, std::string_view code);
platform::Result<std::optional<types::PluginMarketplaceItem>>
get_plugin_marketplace_item_by_public_id_including_deleted(const platform::Context& ctx, const platform::sql::Db& db,
                                                           std::string_view public_id);
platform::Result<std::optional<types::PluginMarketplaceItem>> get_plugin_marketplace_item_by_id_including_deleted(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t id);
// Newest published first, then by public id; no statement for no ids.
platform::Result<std::vector<types::PluginMarketplaceItem>> list_plugin_marketplace_items_by_ids_including_deleted(
    const platform::Context& ctx, const platform::sql::Db& db, std::span<const std::uint64_t> ids);
// Live published items under the filter, newest published first, then by public id.
platform::Result<std::vector<types::PluginMarketplaceItem>> list_plugin_marketplace_items(
    const platform::Context& ctx, const platform::sql::Db& db, const PluginMarketplaceListFilter& filter);
// The organisation's active plugins (of `kind` when not empty) that have a live current
// revision, by kind, code and public id.
platform::Result<std::vector<OrganizationPluginMarketplaceState>> list_organization_plugin_marketplace_states(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id, std::string_view kind);

// ---- Translations ----

// Rows of the organisation's source ids in the locale, by source id and revision; no statement
// for no ids.
platform::Result<std::vector<types::PluginTranslation>> list_plugin_translations(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id, std::string_view source_type,
    std::span<const std::uint64_t> source_ids, std::string_view locale);
// A plugin's current published revision (id, plugin_id and revision only) with the metadata half
// of its cache row (id, key columns, source_revision, metadata_source_hash, translated_name,
// translated_description), when the organisation has one for that revision in the locale.
struct CurrentRevisionTranslation {
  types::PluginRevision revision;
  std::optional<types::PluginTranslation> translation;
};
// One statement: the current revisions of the plugin ids (the highest published live revision
// number, as list_current_plugin_revisions_by_plugin_ids) beside their cache rows of
// `source_type`, keyed by plugin id; no statement for no ids.
platform::Result<std::map<std::uint64_t, CurrentRevisionTranslation>> list_current_plugin_revision_translations(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id, std::string_view source_type,
    std::span<const std::uint64_t> plugin_ids, std::string_view locale);
// Inserts the translation, or on its key (org, source type, source id, revision, locale) updates
// only source_revision, metadata_source_hash, translated_name, translated_description and
// updated_at.
platform::Status upsert_plugin_translation_metadata(const platform::Context& ctx, const platform::sql::Db& db,
                                                   types::PluginTranslation& translation);
// The same for source_revision, skill_md_source_hash, translated_skill_md and updated_at.
platform::Status upsert_plugin_translation_document(const platform::Context& ctx, const platform::sql::Db& db,
                                                   types::PluginTranslation& translation);

}  // namespace malvoss::infra::db
