/*
 * Stores and reads marketplace items and plugin translations through the sql model layer, and
 * answers two listings with hand-written joins. Both item writers pass through validate_source
 * before they touch the item table, as separate statements on the handle they were given. The
 * single-item getters share first_item, whose flag decides whether soft-deleted rows count. The
 * two translation upserts share one conflict key and differ in the columns they overwrite, so the
 * metadata half and the document half of a row can be written independently.
 */
#include "infra/db/plugin_marketplace_dao.hpp"

#include "infra/db/dao_support.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/save.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using detail::Where;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using types::PluginMarketplaceItem;
using types::PluginTranslation;

namespace {

// Serves both as an item status and as a plugin revision status, so a change here shifts the item
// queries and the current-revision query together.
constexpr std::string_view kPublished = "published";

// The item must point at its live built-in system plugin of the same kind and code.
Status validate_source(const Context& ctx, const sql::Db& db, const PluginMarketplaceItem& item) {
  if (item.plugin_id == 0) return fail("marketplace source plugin_id is required");
  // A failed query keeps its own error; a plugin that does not exist comes back as an empty
  // optional and is refused below.
  auto plugin = get_plugin_by_id(ctx, db, unscoped, item.plugin_id);
  if (!plugin) return fail(plugin.error());
  const auto& p = *plugin;
  // The empty optional has to be tested first, since the other terms dereference it. An item of
  // kind "skill" and code "reader" that points at the system plugin "writer" is refused although
  // that plugin exists.
  if (!p || p->owner_scope != types::kOwnerScopeSystem || p->org_id != 0 || p->origin != "builtin" ||
      p->kind != item.kind || p->code != item.code) {
    return fail("marketplace source plugin is invalid");
  }
  return {};
}

Result<std::optional<PluginMarketplaceItem>> first_item(const Context& ctx, const sql::Db& db, sql::Query q,
                                                        bool including_deleted = false) {
  // Here unscoped lifts the soft-delete filter. It is assigned in both cases, so the flag wins
  // over whatever the query carried.
  q.unscoped = including_deleted;
  return sql::first<PluginMarketplaceItem>(ctx, db, q);
}

// `columns` matters only when the key already exists: the fields outside it then keep their stored
// values.
Status upsert_translation(const Context& ctx, const sql::Db& db, PluginTranslation& t,
                          std::vector<std::string> columns) {
  sql::OnConflict oc;
  // PostgreSQL and SQLite accept a conflict target only when a unique index covers exactly these
  // columns, so the list and the index have to change together.
  oc.columns = {"org_id", "source_type", "source_id", "plugin_revision_id", "locale"};
  oc.do_update = true;
  oc.update_columns = std::move(columns);
  // A reused record must not carry an id into the insert, and the update time is this write's.
  t.id = 0;
  t.updated_at = platform::kZeroTime;
  auto n = sql::create(ctx, db, t, oc);
  if (!n) return fail(n.error());
  return {};
}

}  // namespace

// ---- Marketplace items ----

Result<bool> create_plugin_marketplace_item_if_absent(const Context& ctx, const sql::Db& db,
                                                      PluginMarketplaceItem& item) {
  if (auto st = validate_source(ctx, db, item); !st) return fail(st.error());
  // The default OnConflict names no columns and asks for no update, so a collision on any unique
  // index skips the insert. That gives 0 rows and the answer false, not an error.
  auto n = sql::create(ctx, db, item, sql::OnConflict{});
  if (!n) return fail(n.error());
  return *n > 0;
}

Status update_plugin_marketplace_item(const Context& ctx, const sql::Db& db, PluginMarketplaceItem& item) {
  // Checked again on update because the whole record is saved, and its plugin_id, kind or code may
  // have changed since the insert.
  if (auto st = validate_source(ctx, db, item); !st) return st;
  return save_live(ctx, db, item);
}

// Status is not part of the condition, so a live item that is not published is found too, unlike
// in the two getters that follow.
Result<std::optional<PluginMarketplaceItem>> get_plugin_marketplace_item_by_source(const Context& ctx,
                                                                                  const sql::Db& db,
                                                                                  std::string_view source_type,
                                                                                  std::string_view source_ref) {
  return first_item(ctx, db, sql::where("source_type = ? AND source_ref = ?", {source_type, source_ref}));
}

Result<std::optional<PluginMarketplaceItem>> get_published_plugin_marketplace_item_by_public_id(
    const Context& ctx, const sql::Db& db, std::string_view public_id) {
  return first_item(ctx, db, sql::where("public_id = ? AND status = ?", {public_id, kPublished}));
}

// Kind and code are compared as given, without the trimming that list_plugin_marketplace_items
// applies to its filter.
Result<std::optional<PluginMarketplaceItem>> get_published_plugin_marketplace_item_by_identity(
    const Context& ctx, const sql::Db& db, std::string_view kind, std::string_view code) {
  return first_item(ctx, db, sql::where("kind = ? AND code = ? AND status = ?", {kind, code, kPublished}));
}

// No status condition is added either, so the item is found whatever its status.
Result<std::optional<PluginMarketplaceItem>> get_plugin_marketplace_item_by_public_id_including_deleted(
    const Context& ctx, const sql::Db& db, std::string_view public_id) {
  return first_item(ctx, db, sql::where("public_id = ?", {public_id}), true);
}

Result<std::optional<PluginMarketplaceItem>> get_plugin_marketplace_item_by_id_including_deleted(
    const Context& ctx, const sql::Db& db, std::uint64_t id) {
  return first_item(ctx, db, sql::where("id = ?", {id}), true);
}

Result<std::vector<PluginMarketplaceItem>> list_plugin_marketplace_items_by_ids_including_deleted(
    const Context& ctx, const sql::Db& db, std::span<const std::uint64_t> ids) {
  if (ids.empty()) return std::vector<PluginMarketplaceItem>();
  // The result follows the order clause, not the order of `ids`. An id without a row is simply
  // absent and a repeated id yields one row, so callers must match by id and not by position.
  sql::Query q = sql::where("id IN (?)", {sql::list_of(ids)});
  q.unscoped = true;
  // The two ids break ties between equal publish times, which keeps the order the same from call
  // to call.
  q.order = "published_at DESC, public_id ASC, id ASC";
  return sql::find<PluginMarketplaceItem>(ctx, db, q);
}

Result<std::vector<PluginMarketplaceItem>> list_plugin_marketplace_items(const Context& ctx, const sql::Db& db,
                                                                         const PluginMarketplaceListFilter& filter) {
  Where w;
  w.add("status = ?", {kPublished});
  // Trimming makes " docs " match "docs" and turns a filter of blanks into no filter at all.
  if (auto kind = platform::trim_space(filter.kind); !kind.empty()) w.add("kind = ?", {kind});
  if (auto category = platform::trim_space(filter.category); !category.empty()) w.add("category = ?", {category});
  if (auto keyword = platform::trim_space(filter.keyword); !keyword.empty()) {
    const std::string p = detail::contains(keyword);
    // Added as one condition that has to stay grouped: AND binds tighter than OR, so without
    // grouping the status filter would cover only the match on code.
    w.add("code LIKE ? OR name LIKE ? OR description LIKE ?", {p, p, p});
  }
  sql::Query q = w.query();
  q.order = "published_at DESC, public_id ASC, id ASC";
  // A negative limit becomes 0, which means no limit; 5 stays 5.
  q.limit = std::max<std::int64_t>(filter.limit, 0);
  return sql::find<PluginMarketplaceItem>(ctx, db, q);
}

Result<std::vector<OrganizationPluginMarketplaceState>> list_organization_plugin_marketplace_states(
    const Context& ctx, const sql::Db& db, std::uint64_t org_id, std::string_view kind) {
  // Columns are matched to the scan below by position, so both lists change together. The inner
  // join drops a plugin whose current revision has no live row. The source revision's deleted_at
  // test sits in the ON clause: in WHERE it would drop the whole plugin once its source was
  // deleted, while here the plugin stays, with version 0 and source plugin 0.
  std::string q =
      "SELECT p.id, p.public_id, p.kind, p.code, p.name, p.description, p.current_revision, current_revision.id,"
      " current_revision.source_marketplace_item_id, current_revision.source_plugin_revision_id,"
      " COALESCE(source_revision.revision, 0), COALESCE(source_revision.plugin_id, 0)"
      " FROM tovrin_plugin p"
      " JOIN tovrin_plugin_revision current_revision ON current_revision.plugin_id = p.id"
      " AND current_revision.revision = p.current_revision AND current_revision.deleted_at IS NULL"
      " LEFT JOIN tovrin_plugin_revision source_revision"
      " ON source_revision.id = current_revision.source_plugin_revision_id AND source_revision.deleted_at IS NULL"
      " WHERE p.owner_scope = ? AND p.org_id = ? AND p.status = ? AND p.deleted_at IS NULL";
  // Arguments follow the order of the placeholders; the optional kind is appended last, just as
  // its clause is.
  sql::Args args = {types::kOwnerScopeOrganization, org_id, "active"};
  if (auto k = platform::trim_space(kind); !k.empty()) {
    q += " AND p.kind = ?";
    args.emplace_back(k);
  }
  q += " ORDER BY p.kind ASC, p.code ASC, p.public_id ASC";
  auto rows = db.query(ctx, q, args);
  if (!rows) return fail(rows.error());
  std::vector<OrganizationPluginMarketplaceState> out(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto& s = out[i];
    // Read through an optional so that a NULL description ends up as an empty string.
    std::optional<std::string> description;
    if (auto st = (*rows)[i].scan(s.plugin_id, s.plugin_public_id, s.kind, s.code, s.name, description,
                                  s.current_revision, s.revision_id, s.source_marketplace_item_id,
                                  s.source_plugin_revision_id, s.source_marketplace_version, s.source_plugin_id);
        !st) {
      return fail(st.error());
    }
    s.description = description.value_or("");
  }
  return out;
}

// ---- Translations ----

Result<std::vector<PluginTranslation>> list_plugin_translations(const Context& ctx, const sql::Db& db,
                                                                std::uint64_t org_id, std::string_view source_type,
                                                                std::span<const std::uint64_t> source_ids,
                                                                std::string_view locale) {
  if (source_ids.empty()) return std::vector<PluginTranslation>();
  // Not limited to current revisions: a plugin translated at two revisions gives two rows, kept
  // next to each other by the order.
  sql::Query q = sql::where("org_id = ? AND source_type = ? AND source_id IN (?) AND locale = ?",
                            {org_id, source_type, sql::list_of(source_ids), locale});
  q.order = "source_id ASC, plugin_revision_id ASC, id ASC";
  return sql::find<PluginTranslation>(ctx, db, q);
}

Result<std::map<std::uint64_t, CurrentRevisionTranslation>> list_current_plugin_revision_translations(
    const Context& ctx, const sql::Db& db, std::uint64_t org_id, std::string_view source_type,
    std::span<const std::uint64_t> plugin_ids, std::string_view locale) {
  std::map<std::uint64_t, CurrentRevisionTranslation> out;
  if (plugin_ids.empty()) return out;
  // Only the columns a listing's metadata overlay reads: no definition, no SKILL.md. Rows are
  // read as they come and written in place: no row set, no record built to be moved.
  const std::string type(source_type), loc(locale);
  std::int64_t number = 0;
  // Shared by all rows, so this relies on scan resetting it for a NULL; otherwise a revision
  // without a translation would take on the previous row's id.
  std::optional<std::uint64_t> tid;
  // SQLite: the unary "+" keeps the live-row term off the deleted_at index, which SQLite would
  // otherwise take and walk through every live revision of every organisation.
  static constexpr std::string_view kSelect =
      "SELECT r.id, r.plugin_id, r.revision, t.id, t.source_revision, t.metadata_source_hash, t.translated_name,"
      " t.translated_description"
      " FROM tovrin_plugin_revision r"
      " LEFT JOIN tovrin_plugin_translation t ON t.org_id = ? AND t.source_type = ? AND t.source_id = r.plugin_id"
      " AND t.plugin_revision_id = r.id AND t.locale = ?"
      " WHERE r.plugin_id IN (?) AND r.status = ? AND ";
  // Both texts select the same rows, because SQLite's unary plus leaves the value unchanged.
  static const std::string kSqlite = std::string(kSelect) + "+r.deleted_at IS NULL";
  static const std::string kOthers = std::string(kSelect) + "r.deleted_at IS NULL";
  // The first three arguments belong to the join's ON clause. Tested in WHERE, those conditions
  // would drop the revisions that have no translation.
  auto st = db.query_each(
      ctx, db.dialect() == sql::Dialect::sqlite ? kSqlite : kOthers,
      {org_id, source_type, locale, sql::list_of(plugin_ids), kPublished}, [&](const sql::Row& row) -> Status {
        std::uint64_t rid = 0, pid = 0;
        // Reads only the first four columns; the rest are read by index once the row is known to
        // be kept.
        if (auto st = row.scan(rid, pid, number, tid); !st) return st;
        // Unordered: the highest number wins (numbers are unique per plugin).
        auto [it, fresh] = out.try_emplace(pid);
        // If revision 1 arrives first it is stored and then overwritten by 2; if 2 arrives first,
        // 1 is skipped here.
        if (!fresh && it->second.revision.revision >= number) return {};
        types::PluginRevision& r = it->second.revision;
        r.id = rid;
        r.plugin_id = pid;
        r.revision = number;
        // The newer revision has no translation, so one left by an older revision must go, or the
        // plugin would show text that belongs to a superseded revision.
        if (!tid) {
          it->second.translation.reset();
          return {};
        }
        PluginTranslation& t = it->second.translation.emplace();
        t.id = *tid;
        // The key columns are not selected: the join has already fixed them to the arguments and
        // to this row's ids.
        t.org_id = org_id;
        t.source_type = type;
        t.source_id = pid;
        t.plugin_revision_id = rid;
        t.locale = loc;
        // The cache columns are NOT NULL: a NULL here is a missing row, read as empty.
        std::optional<std::int64_t> source_revision;
        if (auto st = row.read(4, source_revision); !st) return st;
        t.source_revision = source_revision.value_or(0);
        // Zero-based positions in the select list, so reordering kSelect means changing them too.
        // A skipped NULL leaves the empty string of the freshly made record.
        for (auto [i, field] : {std::pair<std::size_t, std::string*>{5, &t.metadata_source_hash},
                                {6, &t.translated_name},
                                {7, &t.translated_description}}) {
          if (row.is_null(i)) continue;
          if (auto st = row.read(i, *field); !st) return st;
        }
        return {};
      });
  if (!st) return fail(st.error());
  return out;
}

Status upsert_plugin_translation_metadata(const Context& ctx, const sql::Db& db, PluginTranslation& translation) {
  return upsert_translation(
      ctx, db, translation,
      {"source_revision", "metadata_source_hash", "translated_name", "translated_description", "updated_at"});
}

// Both upserts write source_revision, so it tells the revision of the last write to either half;
// the two hash columns are kept separately.
Status upsert_plugin_translation_document(const Context& ctx, const sql::Db& db, PluginTranslation& translation) {
  return upsert_translation(ctx, db, translation,
                            {"source_revision", "skill_md_source_hash", "translated_skill_md", "updated_at"});
}

}  // namespace malvoss::infra::db
