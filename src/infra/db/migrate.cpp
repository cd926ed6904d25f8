/*
 * Brings an existing database to the schema of the current models in 32 numbered steps.
 * run_migrations renames old columns and tables, prepares data, syncs the model tables, builds the
 * plugin indexes, runs the hooks supplied by later layers, and drops the remains of the old layout
 * near the end. The constant lists say what to rename or drop, and the helpers check what the
 * database holds, or use IF EXISTS, so a repeated run passes over finished work. A step either
 * returns its error, which ends the run, or leaves the run to go on.
 */
#include "infra/db/migrate.hpp"

#include <fmt/format.h>

#include <array>

#include "core/dbtools/init_model.hpp"
#include "platform/sql/model.hpp"
#include "types/accounts.hpp"
#include "types/automation.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace malvoss::infra::db {

using platform::fail;
using platform::wrap;

namespace {

using sql::LogLevel;

// An entry takes effect only while the table has the old column and lacks the new one, so it can
// stay listed after a database has been converted.
struct Rename {
  std::string_view table, from, to;
};
// The array sizes in these lists are written out, so a new entry means raising the number. Too
// many entries do not compile, while too few compile and leave empty names at the end.
constexpr std::array<Rename, 5> kRenamesToApply{{
    {"tovrin_digital_assistant", "code", "public_id"},
    {"tovrin_file_upload", "storage_path", "storage_uri"},
    {"tovrin_llm_history", "error_message", "message"},
    {"tovrin_llm_history", "cache_hit_token", "cache_hit_tokens"},
    {"tovrin_llm_history", "cache_miss_token", "cache_miss_tokens"},
}};

struct TableRename {
  std::string_view from, to;
};
// A table is renamed only when the old name exists and the new one does not.
constexpr std::array<TableRename, 1> kTablesToRename{{{"tovrin_llm_call_record", "tovrin_llm_history"}}};

// These are dropped by name on every run, whatever table they belong to, so a current index must
// not reuse one of the names.
constexpr std::array<std::string_view, 8> kLegacyIndexes{
    "idx_tovrin_user_org_uin",     "idx_user_org_uin",      "idx_tovrin_project_file_node_type",
    "idx_tovrin_project_file_parent_id", "idx_tovrin_project_file_file_public_id", "idx_project_file_version",
    "idx_project_file_path_version",     "idx_llm_model_org_default"};

struct LegacyColumn {
  std::string_view table, column;
};
// Dropping a column loses its data, so step 29 comes after the backfills that might still read
// one. cache_hit_token and cache_miss_token are also in the rename list: with only the old column
// present, the rename moves it and nothing is left to drop; with both present, the rename is
// skipped and the old column is dropped here.
constexpr std::array<LegacyColumn, 31> kLegacyColumns{{
    {"tovrin_digital_assistant", "config"},
    {"tovrin_message_resource", "resource_public_id"},
    {"tovrin_message_resource", "resource_code"},
    {"tovrin_rel_user_org_department", "user_org_id"},
    {"tovrin_auth_refresh_token", "user_id"},
    {"tovrin_auth_refresh_token", "user_org_id"},
    {"tovrin_llm_history", "caller_ref"},
    {"tovrin_llm_history", "cost"},
    {"tovrin_llm_history", "code"},
    {"tovrin_llm_history", "out_token"},
    {"tovrin_llm_history", "cache_hit_token"},
    {"tovrin_llm_history", "cache_miss_token"},
    {"tovrin_llm_history", "model_config_id"},
    {"tovrin_project_file", "node_type"},
    {"tovrin_project_file", "parent_id"},
    {"tovrin_project_file", "parent_ids"},
    {"tovrin_user_org", "uin"},
    {"tovrin_user", "github_id"},
    {"tovrin_user", "github_login"},
    {"tovrin_user", "bio"},
    {"tovrin_user", "company"},
    {"tovrin_user", "location"},
    {"tovrin_user", "public_repos"},
    {"tovrin_user", "followers"},
    {"tovrin_plugin_revision", "source_marketplace_version"},
    {"tovrin_plugin_revision_content", "org_id"},
    {"tovrin_plugin_revision_content", "kind"},
    {"tovrin_plugin_revision_content", "code"},
    {"tovrin_plugin_revision_content", "version"},
    {"tovrin_plugin_marketplace_item", "version"},
    {"tovrin_plugin_marketplace_item", "definition"},
}};

// Dropped with their rows at step 31, after the backfill of step 30 has run.
constexpr std::array<std::string_view, 3> kLegacyTables{"tovrin_artifact", "tovrin_organization_profile",
                                                        "tovrin_plugin_marketplace_translation"};

// The plugin index set, created in this order.
constexpr std::array<std::string_view, 12> kPluginIndexes{
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_plugin_org_scope_code ON tovrin_plugin (org_id, kind, code) "
    "WHERE owner_scope = 'organization' AND deleted_at IS NULL",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_plugin_system_code ON tovrin_plugin (kind, code) "
    "WHERE owner_scope = 'system' AND deleted_at IS NULL",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_plugin_public_id ON tovrin_plugin (public_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_plugin_revision_number ON tovrin_plugin_revision (plugin_id, revision)",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_plugin_revision_content_revision ON tovrin_plugin_revision_content "
    "(plugin_revision_id)",
    "CREATE INDEX IF NOT EXISTS idx_plugin_revision_source ON tovrin_plugin_revision (source_plugin_revision_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_project_plugin_active ON tovrin_project_plugin_binding (project_id, "
    "plugin_id) WHERE deleted_at IS NULL",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_plugin_marketplace_public_id ON tovrin_plugin_marketplace_item (public_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_plugin_marketplace_source ON tovrin_plugin_marketplace_item (source_type, "
    "source_ref) WHERE deleted_at IS NULL",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_plugin_marketplace_plugin ON tovrin_plugin_marketplace_item (plugin_id) "
    "WHERE plugin_id > 0 AND deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_plugin_org_kind_visibility_status ON tovrin_plugin (org_id, kind, visibility, "
    "status) WHERE deleted_at IS NULL",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_file_upload_system_artifact_sha ON tovrin_file_upload (sha256) "
    "WHERE owner_scope = 'system' AND purpose = 'artifact' AND deleted_at IS NULL",
};

// Wraps the optional log function so that callers need not test for an empty one. It keeps a
// reference, not a copy, so the function must outlive the wrapper; in run_migrations it belongs to
// the options, which last for the whole call.
class Log {
 public:
  explicit Log(const LogFn& fn) : fn_(fn) {}
  void operator()(LogLevel level, const std::string& line) const {
    if (fn_) fn_(level, line);
  }

 private:
  const LogFn& fn_;
};

Status rename_legacy_columns(const Context& ctx, const sql::Db& db, const Log& log) {
  for (const auto& r : kRenamesToApply) {
    auto cols = sql::table_columns(ctx, db, r.table);
    if (!cols) return fail(cols.error());
    bool has_old = false, has_new = false;
    for (const auto& c : *cols) {
      has_old = has_old || c.name == r.from;
      has_new = has_new || c.name == r.to;
    }
    // Takes in three cases: already renamed, never had the old column, or has both. For example,
    // tovrin_file_upload with storage_path alone is renamed; on the next run storage_uri is found
    // and the entry is passed over. With both present, renaming would collide with the existing
    // column.
    if (!has_old || has_new) continue;
    log(LogLevel::info, fmt::format("[migration] renaming column {}.{} -> {}", r.table, r.from, r.to));
    if (auto st = sql::rename_column(ctx, db, r.table, r.from, r.to); !st) {
      log(LogLevel::error, fmt::format("[migration] failed to rename column {}.{} -> {}: {}", r.table, r.from, r.to,
                                       st.error().message()));
      // Returning here leaves the later entries untouched; a new run skips those already renamed
      // and resumes at the one that failed.
      return st;
    }
    log(LogLevel::info, fmt::format("[migration] renamed column {}.{} -> {}", r.table, r.from, r.to));
  }
  return {};
}

Status rename_legacy_tables(const Context& ctx, const sql::Db& db, const Log& log) {
  for (const auto& r : kTablesToRename) {
    auto old_exists = sql::table_exists(ctx, db, r.from);
    if (!old_exists) return fail(old_exists.error());
    auto new_exists = sql::table_exists(ctx, db, r.to);
    if (!new_exists) return fail(new_exists.error());
    // When both tables exist the old one is left as it is: its rows are neither merged into the
    // new table nor deleted.
    if (!*old_exists || *new_exists) continue;
    log(LogLevel::info, fmt::format("[migration] renaming table {} -> {}", r.from, r.to));
    if (auto st = sql::rename_table(ctx, db, r.from, r.to); !st) {
      log(LogLevel::error,
          fmt::format("[migration] failed to rename table {} -> {}: {}", r.from, r.to, st.error().message()));
      return st;
    }
    log(LogLevel::info, fmt::format("[migration] renamed table {} -> {}", r.from, r.to));
  }
  return {};
}

// Returns nothing because a leftover index does not stop the migration: a failed drop is logged as
// a warning and the loop goes on with the next name.
void drop_legacy_indexes(const Context& ctx, const sql::Db& db, const Log& log) {
  for (auto name : kLegacyIndexes) {
    if (auto r = db.exec(ctx, fmt::format("DROP INDEX IF EXISTS {}", name)); !r) {
      log(LogLevel::warn, fmt::format("[migration] drop legacy index {}: {}", name, r.error().message()));
    }
  }
}

// Unlike the drops of step 4, a failure here ends the run, so the steps after it can count on the
// unique indexes being in place. Existing rows that break one of the unique rules make the CREATE
// fail and surface here.
Status create_plugin_indexes(const Context& ctx, const sql::Db& db) {
  if (auto r = db.exec(ctx, "DROP INDEX IF EXISTS ux_plugin_org_code"); !r) {
    return fail(wrap(r.error(), "drop legacy plugin organization code index"));
  }
  if (auto r = db.exec(ctx, "DROP INDEX IF EXISTS ux_plugin_revision_content_identity"); !r) {
    return fail(wrap(r.error(), "drop legacy plugin revision content index"));
  }
  // IF NOT EXISTS compares names only, so editing a statement in the list does not rebuild an
  // index that already exists; a changed definition needs a new name or a drop beforehand, like
  // the two above. The indexes limited to deleted_at IS NULL let a deleted row's key be used
  // again, while those on public_id cover deleted rows too.
  for (auto stmt : kPluginIndexes) {
    if (auto r = db.exec(ctx, stmt); !r) return fail(wrap(r.error(), "create plugin index"));
  }
  return {};
}

// Runs a hook of a later layer, or says that this build has none.
Status later_step(const Context& ctx, const sql::Db& db, const Backfill& hook, std::string_view name, bool stops,
                  const Log& log) {
  // An empty std::function means that nobody installed this hook. That counts as success, even for
  // a step whose failure would stop the run.
  if (!hook) {
    log(LogLevel::info, fmt::format("[migration] skipped {}: not available in this build", name));
    return {};
  }
  auto st = hook(ctx, db);
  // Success is returned as it is, and so is a failure when stops is set. Other failures become a
  // warning and the caller sees success: a failed "project resources" is logged and the next step
  // runs, while a failed "task assignee bindings" ends the migration.
  if (st || stops) return st;
  log(LogLevel::warn, fmt::format("[migration] {}: {}", name, st.error().message()));
  return {};
}

Status drop_legacy_columns(const Context& ctx, const sql::Db& db, const Log& log) {
  for (const auto& c : kLegacyColumns) {
    // The check makes a repeated run quiet and avoids dropping a column that is not there.
    auto has = sql::column_exists(ctx, db, c.table, c.column);
    if (!has) return fail(has.error());
    if (!*has) continue;
    log(LogLevel::info, fmt::format("[migration] dropping legacy column {}.{}", c.table, c.column));
    if (auto st = sql::drop_column(ctx, db, c.table, c.column); !st) {
      log(LogLevel::error,
          fmt::format("[migration] failed to drop column {}.{}: {}", c.table, c.column, st.error().message()));
      return st;
    }
    log(LogLevel::info, fmt::format("[migration] dropped legacy column {}.{}", c.table, c.column));
  }
  return {};
}

// Checks and drops one table at a time; the first error ends the loop, and tables dropped before
// it are skipped on the next run.
Status drop_legacy_tables(const Context& ctx, const sql::Db& db, const Log& log) {
  for (auto t : kLegacyTables) {
    auto has = sql::table_exists(ctx, db, t);
    if (!has) return fail(has.error());
    if (!*has) continue;
    log(LogLevel::info, fmt::format("[migration] dropping legacy table {}", t));
    if (auto st = sql::drop_table(ctx, db, t); !st) {
      log(LogLevel::error, fmt::format("[migration] failed to drop table {}: {}", t, st.error().message()));
      return st;
    }
    log(LogLevel::info, fmt::format("[migration] dropped legacy table {}", t));
  }
  return {};
}

}  // namespace

// Returns a view of a function-local static array, so the span stays valid after the call. A new
// model has to be added here, with the size raised, to be part of the sync of step 7; a size
// larger than the list would leave null pointers at the end.
std::span<const sql::TableDef* const> model_tables() {
  using namespace types;
  static const std::array<const sql::TableDef*, 41> tables{
      &User::table().def(),
      &Organization::table().def(),
      &UserOrg::table().def(),
      &AuthRefreshToken::table().def(),
      &AuthLoginAttempt::table().def(),
      &AuthPhoneVerificationCode::table().def(),
      &Event::table().def(),
      &DigitalAssistant::table().def(),
      &DigitalAssistantPromptBlock::table().def(),
      &DigitalAssistantMemory::table().def(),
      &AssistantPromptTrace::table().def(),
      &AITeammateTemplate::table().def(),
      &WorkerDeployment::table().def(),
      &Session::table().def(),
      &SessionMessage::table().def(),
      &ReliableTask::table().def(),
      &ProjectionReceipt::table().def(),
      &LLMModel::table().def(),
      &LLMHistory::table().def(),
      &Project::table().def(),
      &ProjectMember::table().def(),
      &ProjectActivity::table().def(),
      &Resource::table().def(),
      &ResourceBinding::table().def(),
      &Task::table().def(),
      &WorkbenchRecentContext::table().def(),
      &FileUpload::table().def(),
      &ProjectFile::table().def(),
      &Plugin::table().def(),
      &PluginRevision::table().def(),
      &PluginRevisionContent::table().def(),
      &ProjectPluginBinding::table().def(),
      &PluginMarketplaceItem::table().def(),
      &PluginTranslation::table().def(),
      &MCPChannel::table().def(),
      &MessageResource::table().def(),
      &Department::table().def(),
      &MemberDepartment::table().def(),
      &SeedRecord::table().def(),
      &Automation::table().def(),
      &AutomationExecution::table().def(),
  };
  return tables;
}

// Opens no transaction of its own: unless the caller's handle is one, the steps finished before an
// error stay applied, and the next run starts again from step 1. The order is part of the logic,
// so a new step needs a place where the columns and tables it reads exist already and have not
// been dropped yet.
Status run_migrations(const Context& ctx, const sql::Db& db, const MigrationOptions& options) {
  const Log log(options.log);
  // A caller can supply a clock to fix the times passed to steps 8, 27 and 28; otherwise the
  // system clock is used.
  const platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
  const LaterBackfills& later = options.later;

  // Renames come before the model sync of step 7. If a new column or table were created first,
  // both names would exist, the rename would be skipped and the data would stay under the old
  // name.
  if (auto st = rename_legacy_columns(ctx, db, log); !st) return st;              // 1
  if (auto st = rename_legacy_tables(ctx, db, log); !st) return st;               // 2
  if (auto st = backfill_worker_deployment_public_ids(ctx, db); !st) return st;   // 3
  drop_legacy_indexes(ctx, db, log);                                              // 4
  if (auto st = backfill_plugin_visibility(ctx, db); !st) return st;              // 5
  if (auto st = backfill_digital_assistant_visibility(ctx, db); !st) return st;   // 6
  if (auto st = core::dbtools::init_model(ctx, db, model_tables(), options.log); !st) return st;  // 7
  if (auto st = backfill_automation_interval_schedule_v2_at(ctx, db, clock.now()); !st) return st;  // 8
  if (auto st = backfill_mcp_channel_authorization(ctx, db); !st) return st;      // 9
  if (auto st = migrate_plugin_definitions(ctx, db); !st) return st;              // 10
  // The plugin indexes come after the sync and after step 10, so they are built on the migrated
  // plugin rows.
  if (auto st = create_plugin_indexes(ctx, db); !st) return st;                   // 11

  // Holds the hook by reference, which works because the options outlive the loop. stops says
  // whether a failure ends the run; only step 19 sets it.
  struct Later {
    const Backfill& hook;
    std::string_view name;
    bool stops;
  };
  const Later steps[] = {
      {later.system_llm_models_for_orgs, "system LLM models for organizations", false},                      // 12
      {later.system_llm_models_for_assistant_orgs, "system LLM models for assistant organizations", false},  // 13
      {later.llm_model_purpose, "LLM model purpose", false},                                                 // 14
      {later.llm_model_class_defaults, "LLM model class defaults", false},                                   // 15
      {later.project_resources, "project resources", false},                                                 // 16
      {later.project_resource_report, "project resource report", false},                                     // 17
      {later.task_resources, "task resources", false},                                                       // 18
      {later.task_assignee_bindings, "task assignee bindings", true},                                        // 19
      {later.file_resources, "file resources", false},                                                       // 20
      {later.plugin_resources, "plugin resources", false},                                                   // 21
      {later.assistant_resources, "digital assistant resources", false},                                     // 22
  };
  // Runs the hooks in table order. An error reaches this check only from a hook marked stops,
  // because later_step turns the others into warnings.
  for (const auto& s : steps) {
    if (auto st = later_step(ctx, db, s.hook, s.name, s.stops, log); !st) return st;
  }

  if (auto st = backfill_project_file_versions(ctx, db); !st) return st;  // 23
  if (auto r = db.exec(ctx, "DROP INDEX IF EXISTS uni_member_dept"); !r) return fail(r.error());  // 24
  // Steps 25 to 28 and step 30 hand back no status that is checked here; they receive the log
  // function instead, and the run goes on whatever their outcome.
  backfill_uin_from_user_org_id(ctx, db, options.log);                                       // 25
  backfill_member_department_org_id(ctx, db, options.log);                                   // 26
  backfill_default_departments(ctx, db, clock.now(), options.log);                           // 27
  backfill_member_default_departments(ctx, db, clock.now(), options.log);                    // 28
  if (auto st = drop_legacy_columns(ctx, db, log); !st) return st;                           // 29
  backfill_organization_profile_fields(ctx, db, options.log);                                // 30
  if (auto st = drop_legacy_tables(ctx, db, log); !st) return st;                            // 31
  // Also reached when hooks were skipped or only warned, so this line alone does not show that
  // every step did its work.
  log(LogLevel::info, "Database migrations completed");                                      // 32
  return {};
}

}  // namespace malvoss::infra::db
