/*
 * Runs the schema migration on a PostgreSQL database requested for each test, and in two tests on
 * a SQLite file as well, then compares the schema and rows with the record definitions. The
 * fixture supplies a fixed clock and gathers log lines and SQL statements; a test migrates first
 * and then queries, mostly through a helper that flattens one column into a string. Repeatability
 * is checked by migrating twice and inspecting the statements of the second run, so the recorder
 * has to be emptied in between. No later backfill hook is set, so steps 12 to 22 are skipped
 * throughout.
 */
#include "infra/db/migrate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "platform/sql/model.hpp"
#include "platform/time/time.hpp"
#include "testing/postgres_server.hpp"
#include "testing/tempdir.hpp"
#include "types/automation.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace malvoss::infra::db {
namespace {

using namespace std::chrono_literals;

// Statement recorder handed to the database through its options; the mutex guards the list between
// write() and take().
struct Statements : sql::StatementLogger {
  std::mutex mu;
  std::vector<sql::StatementLine> lines;
  // Accepts each level, so no statement is filtered out before write() and the second-run check
  // sees them.
  bool enabled(sql::LogLevel) const override { return true; }
  void write(const Context&, const sql::StatementLine& line) override {
    std::lock_guard lk(mu);
    lines.push_back(line);
  }
  // Hands over the recorded lines and leaves an empty list behind, so the next call returns just
  // what was executed since this one.
  std::vector<sql::StatementLine> take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

// The plugin index set and the two project file version indexes, by table.
const std::multimap<std::string, std::string>& raw_indexes() {
  // A multimap because one table can own several of these. The schema test adds them to the
  // indexes of the table definitions and compares whole sets, so an index added to the raw
  // statements must be entered here too.
  static const std::multimap<std::string, std::string> m{
      {"tovrin_plugin", "ux_plugin_org_scope_code"},
      {"tovrin_plugin", "ux_plugin_system_code"},
      {"tovrin_plugin", "ux_plugin_public_id"},
      {"tovrin_plugin", "idx_plugin_org_kind_visibility_status"},
      {"tovrin_plugin_revision", "ux_plugin_revision_number"},
      {"tovrin_plugin_revision", "idx_plugin_revision_source"},
      {"tovrin_project_plugin_binding", "ux_project_plugin_active"},
      {"tovrin_plugin_marketplace_item", "ux_plugin_marketplace_public_id"},
      {"tovrin_plugin_marketplace_item", "ux_plugin_marketplace_source"},
      {"tovrin_plugin_marketplace_item", "ux_plugin_marketplace_plugin"},
      {"tovrin_file_upload", "ux_file_upload_system_artifact_sha"},
      {"tovrin_project_file", "idx_project_file_version"},
      {"tovrin_project_file", "idx_project_file_path_version"},
  };
  return m;
}

// Members are shared by address: the options point at clock_ and the log function captures this,
// so both stay valid only as long as the fixture does.
class MigrationIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = testing::PostgresServer::shared();
    // A fatal assertion in SetUp keeps the test body from running, so no test meets an unopened
    // db_. The text after << is evaluated on failure only, which is why error() may be called
    // there.
    ASSERT_TRUE(pg) << pg.error().message();
    auto url = (*pg)->create_database("migrate");
    ASSERT_TRUE(url) << url.error().message();
    statements_ = std::make_shared<Statements>();
    sql::Options o;
    // Has to be set before the open call, which receives the options; the fixture keeps its own
    // pointer to read the lines back.
    o.logger = statements_;
    o.create_batch_size = 200;
    auto db = sql::open_postgres(ctx_, *url, o);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    options_.clock = &clock_;
    options_.log = [this](sql::LogLevel level, const std::string& line) {
      std::lock_guard lk(mu_);
      log_.push_back({level, line});
    };
  }

  Status migrate() { return run_migrations(ctx_, db_, options_); }

  // The rows of a one-column query joined with "|" (NULL as "NULL").
  std::string value(std::string_view q) {
    auto rows = db_.query(ctx_, q);
    // A failed query becomes ordinary text, so the comparison in the test fails and prints the
    // database's message. No rows at all give an empty string.
    if (!rows) return "error: " + rows.error().message();
    std::string out;
    for (const auto& r : *rows) {
      if (!out.empty()) out += "|";
      auto v = r.get<std::optional<std::string>>(0);
      out += v ? v->value_or("NULL") : "error";
    }
    return out;
  }

  // Columns, indexes and constraints of the schema, as text.
  std::string catalogue() {
    // Each part is sorted, so two calls on an unchanged schema give identical text. PostgreSQL
    // lists NOT NULL columns among the CHECK constraints under generated names ending in
    // _not_null; those are left out, as is_nullable already covers them.
    return value(
               "SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || "
               "COALESCE(character_maximum_length::text, '') || ' ' || is_nullable || ' ' || "
               "COALESCE(column_default, '') FROM information_schema.columns WHERE table_schema = CURRENT_SCHEMA() "
               "ORDER BY table_name, ordinal_position") +
           "\n" + value("SELECT indexdef FROM pg_indexes WHERE schemaname = CURRENT_SCHEMA() ORDER BY indexname") +
           "\n" +
           value("SELECT table_name || '.' || constraint_name FROM information_schema.table_constraints "
                 "WHERE table_schema = CURRENT_SCHEMA() AND constraint_type IN ('CHECK', 'UNIQUE', 'PRIMARY KEY') "
                 "AND constraint_name NOT LIKE '%_not_null' ORDER BY 1");
  }

  // Looks for the whole line, not a part of it, and ignores the level it was logged at.
  bool logged(std::string_view line) {
    std::lock_guard lk(mu_);
    for (const auto& [level, text] : log_)
      if (text == line) return true;
    return false;
  }

  Context ctx_ = Context::background();
  // 2025-06-01 10:15 in Asia/Shanghai.
  platform::ManualClock clock_{platform::from_unix_seconds(1748744100)};
  std::shared_ptr<Statements> statements_;
  sql::Db db_;
  MigrationOptions options_;
  std::mutex mu_;
  std::vector<std::pair<sql::LogLevel, std::string>> log_;
};

TEST_F(MigrationIntegration, EmptyDatabaseGetsTheDeclaredSchema) {
  auto st = migrate();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(logged("Database migrations completed"));
  // Step 19 would end the run if its hook failed, but an unset hook merely leaves this line and
  // the run goes on.
  EXPECT_TRUE(logged("[migration] skipped task assignee bindings: not available in this build"));

  std::set<std::string> want_tables;
  for (const sql::TableDef* t : model_tables()) want_tables.insert(t->name);
  // The set drops duplicates, so 41 entries also prove that no two definitions share a table name.
  ASSERT_EQ(want_tables.size(), 41u);
  auto tables = value(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() "
      "AND table_type = 'BASE TABLE' ORDER BY 1");
  std::string want;
  // The set iterates in byte order, and the comparison counts on the query returning its names in
  // that same order. An extra table fails it just as a missing one does.
  for (const auto& t : want_tables) want += (want.empty() ? "" : "|") + t;
  EXPECT_EQ(tables, want);

  for (const sql::TableDef* t : model_tables()) {
    auto cols = sql::table_columns(ctx_, db_, t->name);
    ASSERT_TRUE(cols);
    // Fatal on purpose of the loop below, which indexes both lists by position; columns must
    // therefore match in order as well as in name and type.
    ASSERT_EQ(cols->size(), t->columns.size()) << t->name;
    for (std::size_t i = 0; i < cols->size(); ++i) {
      EXPECT_EQ((*cols)[i].name, t->columns[i].name) << t->name;
      EXPECT_FALSE(sql::diff_column(sql::Dialect::postgres, t->columns[i], (*cols)[i]).any())
          << t->name << "." << t->columns[i].name;
    }

    std::set<std::string> want_indexes;
    for (const auto& i : t->indexes) want_indexes.insert(i.name);
    // For a table without raw indexes the range is empty and the loop adds nothing.
    auto [from, to] = raw_indexes().equal_range(t->name);
    for (auto it = from; it != to; ++it) want_indexes.insert(it->second);
    auto found = sql::table_indexes(ctx_, db_, t->name);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::set<std::string>(found->begin(), found->end()), want_indexes) << t->name;

    for (const auto& i : t->indexes) {
      // Reads back the definition PostgreSQL stores: its opening words must agree with the unique
      // flag, and a WHERE part must be there exactly when the definition declares a partial index.
      auto def = value("SELECT indexdef FROM pg_indexes WHERE indexname = '" + i.name + "'");
      EXPECT_EQ(def.starts_with("CREATE UNIQUE INDEX"), i.unique) << def;
      EXPECT_EQ(def.find(" WHERE ") != std::string::npos, !i.where.empty()) << def;
    }
    for (const auto& c : t->checks) {
      auto has = sql::constraint_exists(ctx_, db_, t->name, c.name);
      ASSERT_TRUE(has);
      EXPECT_TRUE(*has) << c.name;
    }
  }
  EXPECT_EQ(value("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_tovrin_organization_code'"), "0");

  // A second run changes nothing; it only re-creates the indexes it drops on purpose.
  const std::string before = catalogue();
  // Discards the statements of the first run and of the catalogue query above, so that what is
  // collected next starts with the second run.
  statements_->take();
  st = migrate();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(catalogue(), before);
  for (const auto& line : statements_->take()) {
    const std::string& s = line.message;
    if (s.starts_with("INSERT") || s.starts_with("UPDATE")) {
      EXPECT_EQ(line.rows, 0) << s;  // the guards find nothing left to do
      continue;
    }
    // Reads are passed over, among them the SELECTs of the catalogue() call just made, which were
    // recorded too.
    if (!s.starts_with("CREATE") && !s.starts_with("ALTER") && !s.starts_with("DROP") && !s.starts_with("COMMENT")) {
      continue;
    }
    // Schema statements may repeat only in the forms that tolerate an existing or absent index; a
    // CREATE TABLE or ALTER TABLE here means a step did not recognise its own earlier work.
    const bool allowed = s.starts_with("DROP INDEX IF EXISTS ") || s.find("INDEX IF NOT EXISTS") != std::string::npos;
    EXPECT_TRUE(allowed) << s;
    // Matches just non-unique indexes whose name is quoted; of these, the one named below is the
    // only one allowed to be created again. Unquoted names and CREATE UNIQUE INDEX do not start
    // this way and pass.
    if (s.starts_with("CREATE INDEX IF NOT EXISTS \"")) {
      EXPECT_NE(s.find("idx_tovrin_project_file_file_public_id"), std::string::npos) << s;
    }
  }
}

TEST_F(MigrationIntegration, RecordConstraintsHold) {
  ASSERT_TRUE(migrate());
  // The cases run in order on one database: each "first" row is what the following case collides
  // with. The second session and occurrence carry a new public_id (s2, e2), so the expected
  // constraint is hit and not one on the public id.
  struct Case {
    const char* what;
    const char* stmt;
    const char* violated;  // "" when the statement must pass
  } cases[] = {
      {"system upload of an organisation",
       "INSERT INTO tovrin_file_upload (public_id, owner_scope, org_id, owner_id, storage_uri) "
       "VALUES ('f1', 'system', 3, 0, 'file:///x')",
       "chk_file_upload_owner_scope"},
      {"public mcp plugin",
       "INSERT INTO tovrin_plugin (public_id, owner_scope, org_id, code, kind, name, visibility, created_by, "
       "updated_by) VALUES ('p1', 'organization', 1, 'c', 'mcp', 'n', 'public', 1, 1)",
       "chk_plugin_mcp_private"},
      {"system plugin with an organisation",
       "INSERT INTO tovrin_plugin (public_id, owner_scope, org_id, code, kind, name, created_by, updated_by) "
       "VALUES ('p2', 'system', 5, 'c', 'skill', 'n', 1, 1)",
       "chk_plugin_owner_scope"},
      {"first session of a task", "INSERT INTO tovrin_session (public_id, type, task_id, project_id) VALUES "
       "('s1', 'task', 1, 2)", ""},
      {"second session of a task", "INSERT INTO tovrin_session (public_id, type, task_id, project_id) VALUES "
       "('s2', 'task', 1, 2)", "uni_session_project_task"},
      {"first occurrence", "INSERT INTO tovrin_automation_execution (public_id, automation_id, org_id, owner_id, "
       "trigger_type, occurrence_key, scheduled_at, name_snapshot, assistant_id_snapshot) VALUES "
       "('e1', 1, 1, 1, 'scheduled', 'k', now(), 'n', 1)", ""},
      {"same occurrence", "INSERT INTO tovrin_automation_execution (public_id, automation_id, org_id, owner_id, "
       "trigger_type, occurrence_key, scheduled_at, name_snapshot, assistant_id_snapshot) VALUES "
       "('e2', 1, 1, 1, 'scheduled', 'k', now(), 'n', 1)", "ux_auto_exec_occurrence"},
      {"first receipt", "INSERT INTO tovrin_projection_receipt (consumer, event_id, session_id, event_type) "
       "VALUES ('c', 'e', 's', 't')", ""},
      {"same receipt", "INSERT INTO tovrin_projection_receipt (consumer, event_id, session_id, event_type) "
       "VALUES ('c', 'e', 's', 't')", "ux_projection_receipt"},
  };
  for (const auto& c : cases) {
    auto r = db_.exec(ctx_, c.stmt);
    if (std::string_view(c.violated).empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    // Comparing the constraint name, not just the failure, rules out a statement refused for
    // another reason, such as a missing column.
    EXPECT_EQ(r.error().as<sql::DbError>()->constraint, c.violated) << c.what;
  }

  // Empty lists and maps as the column types write them.
  types::SessionMessage m;
  m.session_id = 1;
  m.role = "assistant";
  m.usage.input_tokens = 10;
  m.usage.output_tokens = 5;
  // Does not match 10 + 5. The total is expected as 15 both in the stored JSON and in the record
  // read back, so the value set here must not survive the write.
  m.usage.total_tokens = 99;
  ASSERT_TRUE(sql::create(ctx_, db_, m));
  types::PluginMarketplaceItem item;
  item.public_id = "mi";
  item.plugin_id = 1;
  item.kind = "skill";
  item.code = "c";
  item.name = "n";
  item.source_type = "s";
  item.source_ref = "r";
  item.published_at = clock_.now();
  ASSERT_TRUE(sql::create(ctx_, db_, item));
  ASSERT_TRUE(db_.exec(ctx_, "INSERT INTO tovrin_mcp_channel (channel, name, headers) VALUES ('c', 'n', '{\"A\":\"b\"}')"));
  // In SQL, NULL joined to text gives NULL, hence a coalesce around each column. The three
  // untouched lists are stored as NULL, whereas the untouched tags below are stored as an empty
  // JSON array.
  EXPECT_EQ(value("SELECT coalesce(chunks::text, 'NULL') || coalesce(artifacts::text, 'NULL') || "
                  "coalesce(attachments::text, 'NULL') || ' ' || (usage->>'total_tokens') FROM tovrin_session_message"),
            "NULLNULLNULL 15");
  EXPECT_EQ(value("SELECT tags::text FROM tovrin_plugin_marketplace_item"), "[]");
  // Two checks: the first for a failed query, the second for no row found. The NULL lists must
  // come back as empty ones.
  auto back = sql::first<types::SessionMessage>(ctx_, db_);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->chunks.empty());
  EXPECT_EQ((*back)->usage.total_tokens, 15);
}

// Columns whose default is not the zero value: a record left as constructed stores the
// default, and false or 0 set on purpose is stored too.
TEST_F(MigrationIntegration, ZeroValuesStayStorableUnderNonZeroDefaults) {
  ASSERT_TRUE(migrate());
  struct Case {
    const char* what;
    std::function<Status(bool zero)> insert;
    const char* query;
    const char* want;  // default row | zero row
  };
  // Builds the insert function of a case from a prepared record and a setter. Each call works on a
  // fresh copy, so changes made for the zero row never reach the prepared record.
  auto make = [this](auto rec, auto set_zero) {
    return [this, rec, set_zero](bool zero) mutable -> Status {
      auto r = rec;
      if (zero) set_zero(r);
      return sql::create(ctx_, db_, r);
    };
  };
  types::DigitalAssistantPromptBlock block;
  block.block_type = block.title = block.content = "x";
  types::DigitalAssistantMemory memory;
  memory.memory_type = memory.content = "x";
  types::AITeammateTemplate tmpl;
  tmpl.name = tmpl.system_prompt = tmpl.category = "x";
  types::ProjectPluginBinding binding;
  types::LLMModel model;
  model.code = model.name = model.provider = model.model_name = "x";
  types::Automation automation;
  automation.name = automation.schedule_mode = "x";
  // Captured by reference in a setter below, so it must outlive the cases; the first zero row of
  // the template gets the code "t1".
  int n = 0;
  // Some setters also change a second field, such as code from "x" to "y" or project_id to 2, so
  // that the two rows differ there and do not meet under a unique index. max_tokens is left alone
  // and reads 4096 in both rows.
  std::vector<Case> cases{
      {"prompt block enabled", make(block, [](auto& r) { r.enabled = false; }),
       "SELECT enabled::text FROM tovrin_digital_assistant_prompt_block ORDER BY id", "true|false"},
      {"memory enabled and confidence", make(memory, [](auto& r) { r.enabled = false, r.confidence = 0; }),
       "SELECT enabled || ' ' || confidence FROM tovrin_digital_assistant_memory ORDER BY id", "true 0.8|false 0"},
      {"template is_system", make(tmpl, [&n](auto& r) { r.is_system = false, r.code = "t" + std::to_string(++n); }),
       "SELECT is_system::text FROM tovrin_ai_teammate_template ORDER BY id", "true|false"},
      {"binding enabled", make(binding, [](auto& r) { r.enabled = false, r.project_id = 2; }),
       "SELECT enabled::text FROM tovrin_project_plugin_binding ORDER BY id", "true|false"},
      {"model base url and temperature",
       make(model, [](auto& r) { r.base_url_has_v1 = false, r.temperature = 0, r.code = "y"; }),
       "SELECT base_url_has_v1 || ' ' || temperature || ' ' || max_tokens FROM tovrin_llm_model ORDER BY id",
       "true 0.700 4096|false 0.000 4096"},
      {"automation enabled", make(automation, [](auto& r) { r.set_enabled(false), r.public_id = "a2"; }),
       "SELECT enabled::text FROM tovrin_automation ORDER BY id", "true|false"},
  };
  for (auto& c : cases) {
    // The default row goes in first and the zero row second, which with ORDER BY id yields
    // "default|zero". The expected text has exactly two entries, so the migration must leave these
    // tables empty.
    for (bool zero : {false, true}) {
      auto st = c.insert(zero);
      ASSERT_TRUE(st) << c.what << ": " << st.error().message();
    }
    EXPECT_EQ(value(c.query), c.want) << c.what;
  }
}

TEST_F(MigrationIntegration, SqliteTakesTheSameRun) {
  auto dir = testing::TempDir::create("migrate");
  ASSERT_TRUE(dir);
  auto lite = sql::open_sqlite(ctx_, (*dir / "server.db").string());
  ASSERT_TRUE(lite);
  // The second pass meets the schema the first one left and must succeed on it too.
  for (int run = 0; run < 2; ++run) {
    auto st = run_migrations(ctx_, *lite, options_);
    ASSERT_TRUE(st) << st.error().message();
  }
  // SQLite creates sqlite_sequence itself for AUTOINCREMENT keys, so it is excluded; what remains
  // must equal the number of record tables.
  auto n = lite->query_row(ctx_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> "
                                  "'sqlite_sequence'");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n->get<std::int64_t>(0), 41);
}

// Tables written before refresh tokens had a kind gain the column; their tokens name no kind.
TEST_F(MigrationIntegration, RefreshTokensGainTheirKind) {
  auto dir = testing::TempDir::create("migrate_kind");
  ASSERT_TRUE(dir);
  auto lite = sql::open_sqlite(ctx_, (*dir / "server.db").string());
  ASSERT_TRUE(lite);
  // Both dialects take the same path: migrate, remove the column to get the older table shape,
  // insert a token, migrate again.
  for (sql::Db* db : {&db_, &*lite}) {
    SCOPED_TRACE(sql::dialect_name(db->dialect()));
    ASSERT_TRUE(run_migrations(ctx_, *db, options_));
    ASSERT_TRUE(db->exec(ctx_, "ALTER TABLE tovrin_auth_refresh_token DROP COLUMN kind"));
    ASSERT_TRUE(db->exec(ctx_,
                         "INSERT INTO tovrin_auth_refresh_token (token_hash, uin, login_way, expires_at, created_at, "
                         "updated_at) VALUES ('h-old', 7, 1, '2030-01-01 00:00:00', '2025-01-01 00:00:00', "
                         "'2025-01-01 00:00:00')"));
    // This run finds the table present but one column short, with a row already in it, so the
    // column has to be added without rebuilding the data.
    auto st = run_migrations(ctx_, *db, options_);
    ASSERT_TRUE(st) << st.error().message();
    auto has = sql::column_exists(ctx_, *db, "tovrin_auth_refresh_token", "kind");
    // The first operand tells whether the lookup worked, the second whether the column exists.
    ASSERT_TRUE(has && *has);
    auto row = db->query_row(ctx_, "SELECT kind FROM tovrin_auth_refresh_token WHERE token_hash = 'h-old'");
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(*row->get<std::string>(0), "");
  }
}

}  // namespace
}  // namespace malvoss::infra::db
