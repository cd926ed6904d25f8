// Catalogue records written by older releases: worker deployments without a public id,
// plugins and assistants without a visibility, the knowledge-graph channel without
// authorization, revision artifacts kept in columns instead of a definition document.
#include <fmt/format.h>

#include "core/snowflake/snowflake.hpp"
#include "infra/db/migrate.hpp"
#include "platform/sql/model.hpp"
#include "types/catalogue.hpp"

namespace malvoss::infra::db {

using platform::fail;
using platform::wrap;

// Adds the column, fills it, then builds the index over it. Each step first looks at what is
// already there, so a call after a partial failure picks up where the last one stopped. A database
// without the table is left as it is.
Status backfill_worker_deployment_public_ids(const Context& ctx, const sql::Db& db) {
  const sql::TableDef& t = types::WorkerDeployment::table().def();
  auto exists = sql::table_exists(ctx, db, t.name);
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  auto has = sql::column_exists(ctx, db, t.name, "public_id");
  if (!has) return fail(has.error());
  if (!*has) {
    if (auto st = sql::add_column(ctx, db, t, "public_id"); !st) {
      return fail(wrap(st.error(), "add worker deployment public_id column"));
    }
  }
  // Both an empty string and null count as missing, as rows have null after the column is added
  // without a value. Deleted deployments are not given an id.
  auto rows = db.query(ctx,
                       "SELECT id FROM tovrin_worker_deployment WHERE deleted_at IS NULL AND "
                       "(public_id = '' OR public_id IS NULL) ORDER BY id");
  if (!rows) return fail(wrap(rows.error(), "list worker deployments missing public_id"));
  for (const auto& row : *rows) {
    auto id = row.get<std::int64_t>(0);
    if (!id) return fail(wrap(id.error(), "list worker deployments missing public_id"));
    // The id is generated here and not in SQL, hence one update per row. A row that has been
    // filled no longer matches the query above.
    const std::string public_id = "wrk_" + core::snowflake::generate_id_base58();
    if (auto r = db.exec(ctx, "UPDATE tovrin_worker_deployment SET public_id = ? WHERE id = ?", {public_id, *id}); !r) {
      return fail(wrap(r.error(), "backfill worker deployment public_id"));
    }
  }
  // Comes after the loop, so the index is built over ids that are already in place.
  auto indexed = sql::index_exists(ctx, db, t.name, "idx_worker_deploy_public_id");
  if (!indexed) return fail(wrap(indexed.error(), "create worker deployment public_id index"));
  if (!*indexed) {
    if (auto st = sql::create_index(ctx, db, t, "idx_worker_deploy_public_id"); !st) {
      return fail(wrap(st.error(), "create worker deployment public_id index"));
    }
  }
  return {};
}

namespace {

// Shared by plugins and assistants. The update has to limit itself to rows whose visibility is
// null, as both callers' statements do; otherwise each run would overwrite values chosen since.
Status backfill_visibility(const Context& ctx, const sql::Db& db, std::string_view table, std::string_view what,
                           std::string_view update) {
  auto exists = sql::table_exists(ctx, db, table);
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  auto has = sql::column_exists(ctx, db, table, "visibility");
  if (!has) return fail(has.error());
  if (!*has) {
    // The column is added without a default, so existing rows hold null and are picked up by the
    // update that follows. The table name goes into the text because a placeholder can't stand for
    // an identifier; the callers pass literals.
    if (auto r = db.exec(ctx, fmt::format("ALTER TABLE {} ADD COLUMN visibility VARCHAR(16)", table)); !r) {
      return fail(wrap(r.error(), fmt::format("add {} visibility column", what)));
    }
  }
  if (auto r = db.exec(ctx, update); !r) return fail(wrap(r.error(), fmt::format("backfill {} visibility", what)));
  return {};
}

}  // namespace

// Only the kind mcp becomes private. Any other kind, and also a null one, falls to the ELSE branch
// and becomes public.
Status backfill_plugin_visibility(const Context& ctx, const sql::Db& db) {
  return backfill_visibility(
      ctx, db, "tovrin_plugin", "plugin",
      "UPDATE tovrin_plugin SET visibility = CASE WHEN kind = 'mcp' THEN 'private' ELSE 'public' END "
      "WHERE visibility IS NULL");
}

Status backfill_digital_assistant_visibility(const Context& ctx, const sql::Db& db) {
  return backfill_visibility(ctx, db, "tovrin_digital_assistant", "digital assistant",
                             "UPDATE tovrin_digital_assistant SET visibility = 'public' WHERE visibility IS NULL");
}

// Matches the channel only while its auth type is still none. After the change it no longer
// matches, so a repeated run does nothing, and finding no row is not an error.
Status backfill_mcp_channel_authorization(const Context& ctx, const sql::Db& db) {
  types::MCPChannelAuthConfigJSON config;
  config.handler = "quelbo";
  auto value = config.db_value();
  if (!value) return fail(value.error());
  // Type and config are set in one statement, so no reader sees the channel as managed with its
  // old config.
  auto n = sql::update<types::MCPChannel>(ctx, db, sql::where("channel = ? AND auth_type = ?", {"quelbo", "none"}),
                                          {sql::set("auth_type", "managed"), sql::set("auth_config", *value)});
  if (!n) return fail(n.error());
  return {};
}

// Moves artifact details from columns into the JSON definition, then replaces numeric upload ids.
// The statements use jsonb functions and casts, so for other dialects it returns success without
// doing anything.
Status migrate_plugin_definitions(const Context& ctx, const sql::Db& db) {
  if (db.dialect() != sql::Dialect::postgres) return {};
  auto has = sql::column_exists(ctx, db, "tovrin_plugin_revision", "artifact_uri");
  if (!has) return fail(has.error());
  // The presence of artifact_uri decides whether the columns still have to be moved; the update
  // below could not even run without it.
  if (*has) {
    // Fills only definitions that are null or {}, so documents already written stay. A plugin of
    // kind mcp gets the schema mcp/v1. The upload is found by its storage URI among those not
    // deleted, and LIMIT 1 keeps the subquery to one row if several share it. Without a match the
    // id is an empty string.
    auto r = db.exec(ctx,
                     "UPDATE tovrin_plugin_revision AS r SET definition = jsonb_build_object("
                     "'schema', p.kind || '/v1', "
                     "'artifact', jsonb_build_object("
                     "'file_upload_id', COALESCE((SELECT f.public_id FROM tovrin_file_upload f "
                     "WHERE f.storage_uri = r.artifact_uri AND f.deleted_at IS NULL LIMIT 1), ''), "
                     "'sha256', r.artifact_sha256, 'size_bytes', r.package_size_bytes, "
                     "'content_type', r.content_type)) "
                     "FROM tovrin_plugin p WHERE p.id = r.plugin_id "
                     "AND (r.definition IS NULL OR r.definition = '{}'::jsonb)");
    if (!r) return fail(wrap(r.error(), "backfill plugin revision definition"));
    if (auto d = db.exec(ctx, "DROP INDEX IF EXISTS ux_plugin_revision_content"); !d) {
      return fail(wrap(d.error(), "drop plugin revision content index"));
    }
    // The columns go only after their values are in the definition, as nothing could be copied
    // from them afterwards.
    for (std::string_view col : {"artifact_uri", "artifact_sha256", "package_size_bytes", "content_type"}) {
      auto present = sql::column_exists(ctx, db, "tovrin_plugin_revision", col);
      if (!present) return fail(wrap(present.error(), fmt::format("drop plugin revision {}", col)));
      // Checked one by one, so a column that is already gone does not stop the others from being
      // dropped.
      if (!*present) continue;
      if (auto st = sql::drop_column(ctx, db, "tovrin_plugin_revision", col); !st) {
        return fail(wrap(st.error(), fmt::format("drop plugin revision {}", col)));
      }
    }
  }

  // Definitions that name their artifact's upload by numeric id get its public id.
  struct Target {
    std::string_view table, label;
  };
  for (const Target& t : {Target{"tovrin_plugin_revision", "plugin revision"}}) {
    // The doubled braces are fmt escapes and reach the database as the path
    // {artifact,file_upload_id}. The digit pattern lets 42 through but not 4.5 or -1. An id
    // without an upload stays as it is, and a replaced one is a string from then on, so the next
    // run passes over it.
    auto r = db.exec(ctx, fmt::format("UPDATE {} AS r SET definition = jsonb_set(r.definition, "
                                      "'{{artifact,file_upload_id}}', to_jsonb(f.public_id)) "
                                      "FROM tovrin_file_upload f "
                                      "WHERE jsonb_typeof(r.definition->'artifact'->'file_upload_id') = 'number' "
                                      "AND (r.definition->'artifact'->>'file_upload_id') ~ '^[0-9]+$' "
                                      "AND f.id = (r.definition->'artifact'->>'file_upload_id')::bigint",
                                      t.table));
    if (!r) return fail(wrap(r.error(), fmt::format("normalize {} file_upload_id", t.label)));
  }
  return {};
}

}  // namespace malvoss::infra::db
