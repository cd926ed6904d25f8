// Upgrades from the shapes earlier releases left behind, built by hand.
#include <gtest/gtest.h>

#include <mutex>

#include "infra/db/migrate.hpp"
#include "platform/time/time.hpp"
#include "testing/postgres_server.hpp"

namespace malvoss::infra::db {
namespace {

// Standard columns of every legacy table.
#define STD "id bigserial PRIMARY KEY, created_at timestamptz, updated_at timestamptz, deleted_at timestamptz"

// One script of tables and seed rows, sent to the server in one exec call. STD stands outside the
// raw literals because a macro name inside one stays plain text; the compiler then joins the
// neighbouring literals. Ids written by hand are used again by other tables and by the expected
// values, so they must be changed together. Inserting explicit ids does not move a bigserial
// sequence, so setval puts the department sequence at 100, past the seeded 50 to 53, and the first
// department the migration inserts gets 101.
constexpr const char* kLegacySchema = R"sql(
CREATE TABLE tovrin_llm_call_record ()sql" STD R"sql(, org_id integer NOT NULL, provider varchar(64) NOT NULL,
  model_name varchar(255) NOT NULL, caller_type varchar(64) NOT NULL DEFAULT '', started_at timestamp NOT NULL,
  error_message text, cache_hit_token bigint DEFAULT 0, cache_miss_token bigint DEFAULT 0, caller_ref varchar(64),
  cost numeric);
INSERT INTO tovrin_llm_call_record (org_id, provider, model_name, started_at, error_message, cache_hit_token)
  VALUES (1, 'p', 'm', '2025-01-01 00:00:00', 'boom', 5);

CREATE TABLE tovrin_digital_assistant ()sql" STD R"sql(, code varchar(255) NOT NULL, org_id integer NOT NULL,
  owner_id integer NOT NULL, name varchar(255) NOT NULL, status varchar(50) NOT NULL, config jsonb);
INSERT INTO tovrin_digital_assistant (code, org_id, owner_id, name, status) VALUES ('assistant_a', 1, 1, 'A', 'active');

CREATE TABLE tovrin_file_upload ()sql" STD R"sql(, public_id varchar(255) NOT NULL, org_id integer NOT NULL,
  owner_id integer NOT NULL, original_name varchar(500), filename varchar(500), storage_path varchar(500) NOT NULL);
INSERT INTO tovrin_file_upload (id, public_id, org_id, owner_id, original_name, filename, storage_path) VALUES
  (1, 'file_a', 1, 1, 'report.md', 'x1', 's3://b/a'),
  (2, 'file_b', 1, 1, '', 'pkg.zip', 's3://b/pkg.zip');

CREATE TABLE tovrin_worker_deployment ()sql" STD R"sql(, org_id bigint NOT NULL, digital_assistant_id bigint NOT NULL,
  worker_id bigint NOT NULL, deployment_name varchar(255) NOT NULL, status varchar(50) NOT NULL DEFAULT 'pending');
INSERT INTO tovrin_worker_deployment (org_id, digital_assistant_id, worker_id, deployment_name, deleted_at) VALUES
  (1, 1, 1, 'w1', NULL), (1, 2, 2, 'w2', NULL), (1, 3, 3, 'w3', now());

CREATE TABLE tovrin_plugin ()sql" STD R"sql(, public_id varchar(255) NOT NULL, owner_scope varchar(32) NOT NULL
  DEFAULT 'organization', org_id bigint NOT NULL, code varchar(128) NOT NULL, kind varchar(32) NOT NULL,
  name varchar(255) NOT NULL, created_by bigint NOT NULL, updated_by bigint NOT NULL);
INSERT INTO tovrin_plugin (id, public_id, org_id, code, kind, name, created_by, updated_by) VALUES
  (1, 'plugin_m', 1, 'm', 'mcp', 'M', 1, 1), (2, 'plugin_s', 1, 's', 'skill', 'S', 1, 1);
CREATE UNIQUE INDEX ux_plugin_org_code ON tovrin_plugin (org_id, code);

CREATE TABLE tovrin_plugin_revision ()sql" STD R"sql(, plugin_id bigint NOT NULL, revision integer NOT NULL,
  definition jsonb NOT NULL DEFAULT '{}', published_by_type varchar(32) NOT NULL, published_by_id bigint NOT NULL,
  published_at timestamptz NOT NULL, artifact_uri varchar(1000), artifact_sha256 varchar(64),
  package_size_bytes bigint, content_type varchar(100), source_marketplace_version varchar(32));
INSERT INTO tovrin_plugin_revision (id, plugin_id, revision, definition, published_by_type, published_by_id,
  published_at, artifact_uri, artifact_sha256, package_size_bytes, content_type) VALUES
  (1, 2, 1, '{}', 'user', 1, now(), 's3://b/pkg.zip', 'abc', 10, 'application/zip'),
  (2, 2, 2, '{"schema":"skill/v1","artifact":{"file_upload_id":1}}', 'user', 1, now(), 's3://none', 'def', 1, 'x'),
  (3, 1, 1, '{}', 'user', 1, now(), 's3://none', 'ghi', 2, 'y');

CREATE TABLE tovrin_user ()sql" STD R"sql(, public_id varchar(64) NOT NULL DEFAULT '', name varchar(255),
  github_id bigint, github_login varchar(255), bio text, company text, location text, public_repos int, followers int);

CREATE TABLE tovrin_organization ()sql" STD R"sql(, public_id varchar(64) NOT NULL DEFAULT '', code varchar(255) NOT NULL,
  name varchar(255) NOT NULL, logo varchar(256));
INSERT INTO tovrin_organization (id, public_id, code, name, logo) VALUES
  (1, 'org_1', 'a', 'Acme', 'keep.png'), (2, 'org_2', 'b', 'Beta', NULL), (3, 'org_3', 'g', 'Gamma', NULL);
CREATE TABLE tovrin_organization_profile ()sql" STD R"sql(, org_id bigint, description varchar(256), logo varchar(256),
  address varchar(256), website varchar(256), uin bigint);
INSERT INTO tovrin_organization_profile (org_id, description, logo, website, uin) VALUES
  (1, 'desc', 'other.png', NULL, 9), (2, NULL, NULL, 'b.example', NULL);

CREATE TABLE tovrin_user_org ()sql" STD R"sql(, user_id bigint NOT NULL, org_id bigint NOT NULL, uin bigint);
CREATE INDEX idx_tovrin_user_org_uin ON tovrin_user_org (uin);
INSERT INTO tovrin_user_org (id, user_id, org_id) VALUES (1, 1, 1), (2, 2, 1), (3, 3, 2), (4, 4, 3);

CREATE TABLE tovrin_department ()sql" STD R"sql(, name varchar(100) NOT NULL, parent_id bigint NOT NULL DEFAULT 0,
  parent_ids jsonb, sort bigint NOT NULL DEFAULT 0, org_id bigint NOT NULL DEFAULT 0);
INSERT INTO tovrin_department (id, name, parent_id, sort, org_id, deleted_at) VALUES
  (50, 'Sales', 0, 1000, 1, NULL), (51, 'Old', 0, 1000, 2, now()), (52, 'G1', 0, 1000, 3, NULL),
  (53, 'G2', 0, 10, 3, NULL);
SELECT setval('tovrin_department_id_seq', 100);

CREATE TABLE tovrin_rel_user_org_department ()sql" STD R"sql(, user_org_id bigint, uin bigint NOT NULL DEFAULT 0,
  org_id bigint NOT NULL DEFAULT 0, department_id bigint NOT NULL, is_primary boolean NOT NULL DEFAULT false);
CREATE UNIQUE INDEX uni_member_dept ON tovrin_rel_user_org_department (uin, department_id);
INSERT INTO tovrin_rel_user_org_department (user_org_id, department_id) VALUES (2, 50);

CREATE TABLE tovrin_auth_refresh_token ()sql" STD R"sql(, token_hash varchar(64) NOT NULL, user_id bigint,
  user_org_id bigint, uin bigint NOT NULL DEFAULT 0, expires_at timestamptz NOT NULL);
INSERT INTO tovrin_auth_refresh_token (token_hash, user_id, user_org_id, expires_at) VALUES ('h', 3, 3, now());

CREATE TABLE tovrin_project_file ()sql" STD R"sql(, file_public_id varchar(255) NOT NULL, org_id integer NOT NULL,
  project_id bigint NOT NULL, resource_id bigint NOT NULL DEFAULT 0, resource_type varchar(50) NOT NULL,
  relative_path varchar(1000) NOT NULL DEFAULT '', node_type varchar(16), parent_id bigint, parent_ids jsonb);
CREATE INDEX idx_tovrin_project_file_node_type ON tovrin_project_file (node_type);
CREATE INDEX idx_project_file_version ON tovrin_project_file (project_id);
INSERT INTO tovrin_project_file (id, file_public_id, org_id, project_id, resource_id, resource_type, relative_path,
  created_at) VALUES
  (1, 'file_a', 1, 7, 1, 'user_upload', '', '2025-01-01 00:00:00+00'),
  (2, 'file_a2', 1, 7, 1, 'user_upload', ' ', '2025-01-02 00:00:00+00'),
  (3, 'file_c', 1, 7, 2, 'artifact', 'docs//./drafts/../plan.md', '2025-01-01 00:00:00+00'),
  (4, 'file_d', 1, 7, 99, 'plan', '', '2025-01-01 00:00:00+00'),
  (5, 'file_e', 1, 8, 1, 'user_upload', '', '2025-01-01 00:00:00+00');

CREATE TABLE tovrin_automation ()sql" STD R"sql(, public_id varchar(255) NOT NULL, org_id integer NOT NULL,
  owner_id integer NOT NULL, name varchar(100) NOT NULL, enabled boolean, schedule_mode varchar(16) NOT NULL,
  schedule_spec jsonb NOT NULL DEFAULT '{}', timezone varchar(64) NOT NULL DEFAULT 'Asia/Shanghai',
  assistant_id bigint NOT NULL, next_run_at timestamp);
INSERT INTO tovrin_automation (public_id, org_id, owner_id, name, enabled, schedule_mode, schedule_spec, assistant_id)
  VALUES ('auto_1', 1, 1, 'hourly', true, 'interval',
  '{"form_config":{"mode":"interval","interval":{"interval_seconds":3600,"anchor_at":"09:30"}},
    "spec":{"version":1,"mode":"interval","anchor_at":"09:30","interval_seconds":3600,"timezone":"Asia/Shanghai"}}', 1);

CREATE TABLE tovrin_mcp_channel ()sql" STD R"sql(, channel varchar(64) NOT NULL, name varchar(255) NOT NULL,
  auth_type varchar(32) NOT NULL DEFAULT 'none', auth_config jsonb NOT NULL DEFAULT '{}');
INSERT INTO tovrin_mcp_channel (channel, name) VALUES ('quelbo', 'Q'), ('other', 'O');

CREATE TABLE tovrin_message_resource ()sql" STD R"sql(, resource_public_id varchar(255), resource_code varchar(255),
  message_id bigint NOT NULL, session_id bigint NOT NULL);
CREATE TABLE tovrin_artifact (id bigserial PRIMARY KEY);
CREATE TABLE tovrin_plugin_marketplace_translation (id bigserial PRIMARY KEY);
)sql";

#undef STD

// Gives each test a PostgreSQL database that holds the legacy tables and has not been migrated
// yet; the test body calls run_migrations itself and reads the outcome through value. There is no
// SQLite variant, because the script relies on bigserial, jsonb and setval, which belong to
// PostgreSQL.
class UpgradeIntegration : public ::testing::Test {
 protected:
  // A fatal assertion in here makes GoogleTest skip the test body, so no check runs against a
  // half-built database. The legacy script has to be in place before run_migrations is called, or
  // there would be no old shapes to upgrade.
  void SetUp() override {
    auto pg = testing::PostgresServer::shared();
    ASSERT_TRUE(pg) << pg.error().message();
    // The script uses plain CREATE TABLE, which fails when the table exists, so it needs a
    // database without these tables.
    auto url = (*pg)->create_database("upgrade");
    ASSERT_TRUE(url) << url.error().message();
    // No options are passed, so the manual clock reaches the migration through options_ and not
    // through this handle.
    auto db = sql::open_postgres(ctx_, *url);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(db_.exec(ctx_, kLegacySchema));
    // Only the address is handed over: advancing clock_ later changes the time a following run
    // sees, without touching options_ again. clock_ is declared before options_ and is therefore
    // destroyed after it.
    options_.clock = &clock_;
    // The callback captures the fixture, so it must not be called once the fixture is gone. The
    // level is dropped and only the text is kept.
    options_.log = [this](sql::LogLevel, const std::string& line) {
      // Appends to log_ are serialised, so the callback may be called from more than one thread.
      std::lock_guard lk(mu_);
      log_.push_back(line);
    };
  }

  // Flattens the first column of a result into one string so that a check can compare it with a
  // literal: rows 1, 2 and 3 give "1|2|3". Further columns are ignored. A failed query comes back
  // as text starting with "error: ", so it shows up as a mismatch that carries the database's
  // message. No rows and a single empty string both give an empty result.
  std::string value(std::string_view q) {
    auto rows = db_.query(ctx_, q);
    if (!rows) return "error: " + rows.error().message();
    std::string out;
    for (const auto& r : *rows) {
      if (!out.empty()) out += "|";
      // There are two layers here: the outer one fails when the column cannot be read as text and
      // yields "error"; the inner one is empty for SQL NULL and yields "NULL". A NULL is thus told
      // apart from an empty string.
      auto v = r.get<std::optional<std::string>>(0);
      out += v ? v->value_or("NULL") : "error";
    }
    return out;
  }

  Context ctx_ = Context::background();
  // 2025-06-01 10:15 in Asia/Shanghai.
  platform::ManualClock clock_{platform::from_unix_seconds(1748744100)};
  sql::Db db_;
  // Shared by both runs of the test, so they differ only in the database state and the clock.
  MigrationOptions options_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

// Upgrades once, compares the result, then upgrades again to show that nothing changes. The
// membership rows show how seeds lead to expected values. Member 2 has a link to department 50 by
// user_org_id and must keep it under uin 2. Member 1 has none and gets 50, the department of
// organisation 1. Member 3 belongs to organisation 2, whose only department is deleted, so a new
// root named Beta appears with id 101. Member 4 can go to 52 (sort 1000) or 53 (sort 10) and gets
// 53, the lower sort.
TEST_F(UpgradeIntegration, BringsEveryLegacyShapeToTheCurrentOne) {
  auto st = run_migrations(ctx_, db_, options_);
  // Fatal, because after a failed upgrade the checks below would only report follow-on mismatches.
  ASSERT_TRUE(st) << st.error().message();

  // One row per expectation. The project files show the derivation: files 1 and 2 share project 7
  // and upload 1, and their paths are empty or blank, so both become uploads/report.md, with
  // versions 1 and 2 in order of created_at and file_a as the initial file. File 5 has the same
  // upload in project 8 and starts again at version 1. File 3 has its path normalised:
  // docs//./drafts/../plan.md becomes docs/plan.md. File 4 has neither a path nor a matching
  // upload and becomes plans/file_d.
  struct Check {
    // Printed when the comparison fails, so it should tell the row apart from the others.
    const char* what;
    const char* query;
    // Compared as exact text with what value returns, including the "|" between rows and the
    // spacing PostgreSQL uses when it prints jsonb.
    const char* want;
  } checks[] = {
      // Renames: the call record table takes the new name; its columns keep theirs in that run,
      // get the new ones added and lose the listed legacy ones.
      {"history table", "SELECT count(*) FROM tovrin_llm_history", "1"},
      {"old table gone", "SELECT to_regclass('tovrin_llm_call_record') IS NULL", "true"},
      {"history columns",
       "SELECT string_agg(column_name, ',' ORDER BY column_name) FROM information_schema.columns WHERE table_name = "
       "'tovrin_llm_history' AND column_name IN ('error_message','message','cache_hit_token','cache_hit_tokens',"
       "'caller_ref','cost')",
       "cache_hit_tokens,error_message,message"},
      {"assistant code renamed", "SELECT public_id || ' ' || visibility FROM tovrin_digital_assistant",
       "assistant_a public"},
      {"upload path renamed", "SELECT storage_uri FROM tovrin_file_upload ORDER BY id", "s3://b/a|s3://b/pkg.zip"},
      // Dropped legacy columns, tables and indexes.
      {"legacy columns gone",
       "SELECT count(*) FROM information_schema.columns c JOIN (VALUES ('tovrin_user', 'github_id'), "
       "('tovrin_user', 'followers'), ('tovrin_user_org', 'uin'), ('tovrin_rel_user_org_department', 'user_org_id'), "
       "('tovrin_auth_refresh_token', 'user_id'), ('tovrin_auth_refresh_token', 'user_org_id'), "
       "('tovrin_llm_history', 'caller_ref'), ('tovrin_llm_history', 'cost'), ('tovrin_llm_history', 'cache_hit_token'), "
       "('tovrin_project_file', 'node_type'), ('tovrin_project_file', 'parent_ids'), "
       "('tovrin_digital_assistant', 'config'), ('tovrin_message_resource', 'resource_code'), "
       "('tovrin_plugin_revision', 'source_marketplace_version'), ('tovrin_plugin_revision', 'artifact_uri'), "
       "('tovrin_plugin_revision', 'content_type')) AS v(t, col) ON c.table_name = v.t AND c.column_name = v.col",
       "0"},
      {"legacy tables gone",
       "SELECT count(*) FROM information_schema.tables WHERE table_name IN ('tovrin_artifact', "
       "'tovrin_organization_profile', 'tovrin_plugin_marketplace_translation')",
       "0"},
      {"legacy indexes gone",
       "SELECT count(*) FROM pg_indexes WHERE indexname IN ('idx_tovrin_user_org_uin', "
       "'idx_tovrin_project_file_node_type', 'uni_member_dept', 'ux_plugin_org_code')",
       "0"},
      {"version index rebuilt", "SELECT indexdef LIKE '%initial_file_public_id, version_no)' FROM pg_indexes "
       "WHERE indexname = 'idx_project_file_version'", "true"},
      // Catalogue backfills.
      {"worker ids", "SELECT count(DISTINCT public_id) FROM tovrin_worker_deployment WHERE public_id LIKE 'wrk_%'", "2"},
      {"deleted worker keeps none", "SELECT public_id FROM tovrin_worker_deployment WHERE deleted_at IS NOT NULL", ""},
      {"plugin visibility", "SELECT kind || ':' || visibility FROM tovrin_plugin ORDER BY id", "mcp:private|skill:public"},
      {"definition from columns",
       "SELECT definition::text FROM tovrin_plugin_revision WHERE id = 1",
       R"({"schema": "skill/v1", "artifact": {"sha256": "abc", "size_bytes": 10, "content_type": "application/zip", "file_upload_id": "file_b"}})"},
      {"numeric upload id", "SELECT definition->'artifact'->>'file_upload_id' FROM tovrin_plugin_revision WHERE id = 2",
       "file_a"},
      {"unknown artifact", "SELECT (definition->>'schema') || ' [' || (definition->'artifact'->>'file_upload_id') || ']' "
       "FROM tovrin_plugin_revision WHERE id = 3", "mcp/v1 []"},
      {"quelbo channel", "SELECT channel || ' ' || auth_type || ' ' || auth_config::text FROM tovrin_mcp_channel ORDER BY id",
       R"(quelbo managed {"handler": "quelbo", "bindings": {}}|other none {})"},
      // Memberships and organisations.
      {"member rows",
       "SELECT uin || ':' || org_id || ':' || department_id FROM tovrin_rel_user_org_department ORDER BY uin",
       "1:1:50|2:1:50|3:2:101|4:3:53"},
      {"new roots", "SELECT name || ':' || org_id || ':' || sort || ':' || parent_ids::text FROM tovrin_department "
       "WHERE id > 100", "Beta:2:1000:null"},
      {"refresh token uin", "SELECT uin FROM tovrin_auth_refresh_token", "3"},
      {"profile fields",
       "SELECT coalesce(description, '-') || ' ' || coalesce(logo, '-') || ' ' || coalesce(website, '-') || ' ' || "
       "created_by_uin FROM tovrin_organization ORDER BY id",
       "desc keep.png - 9|- - b.example 0|- - - 0"},
      // Project file versions.
      {"file versions",
       "SELECT id || ' ' || relative_path || ' ' || initial_file_public_id || ' v' || version_no "
       "FROM tovrin_project_file ORDER BY id",
       "1 uploads/report.md file_a v1|2 uploads/report.md file_a v2|3 docs/plan.md file_c v1|"
       "4 plans/file_d file_d v1|5 uploads/report.md file_e v1"},
      // Interval schedule to version 2: anchor 09:30 Shanghai, hourly, now 10:15 there.
      {"schedule v2",
       "SELECT (schedule_spec->'spec'->>'version') || ' ' || (schedule_spec->'spec'->>'origin_at') || ' ' || "
       "(schedule_spec->'spec' ?? 'anchor_at') || ' ' || (schedule_spec->'form_config'->'interval' ?? 'anchor_at') || "
       "' ' || (schedule_spec->'form_config'->'interval'->>'interval_seconds') FROM tovrin_automation",
       "2 2025-06-01T01:30:00Z false false 3600"},
      {"next run", "SELECT next_run_at::text FROM tovrin_automation", "2025-06-01 02:30:00"},
  };
  // Not fatal, so one run reports all mismatches. For the schedule, the anchor 09:30 in Shanghai
  // is 01:30 UTC, which becomes origin_at. Steps of 3600 seconds from there give 02:30 as the
  // first time after the clock's 02:15 UTC, and that is the expected next_run_at.
  for (const auto& c : checks) EXPECT_EQ(value(c.query), c.want) << c.what;

  // Nothing is left to do at the next start.
  const std::string files = value("SELECT updated_at::text FROM tovrin_project_file ORDER BY id");
  // Both texts are read before the clock moves and before the second run, so they hold the state
  // the first run left behind.
  const std::string spec = value("SELECT schedule_spec::text FROM tovrin_automation");
  // With the clock three hours on, a time that the second run took from it would differ from the
  // stored one. Without this step, a repeated rewrite could produce the same values and go
  // unnoticed.
  clock_.advance(std::chrono::hours(3));
  // The same database again, now in the current shape: the old tables and columns are gone, so
  // each step must cope with finding nothing to convert.
  st = run_migrations(ctx_, db_, options_);
  ASSERT_TRUE(st) << st.error().message();
  // Compares the stamps of all five files, so a rewrite that sets updated_at is noticed even if
  // the other columns end up the same.
  EXPECT_EQ(value("SELECT updated_at::text FROM tovrin_project_file ORDER BY id"), files);
  // The converted schedule must not be converted again; its origin_at in particular has to stay at
  // the value of the first run.
  EXPECT_EQ(value("SELECT schedule_spec::text FROM tovrin_automation"), spec);
  // Four seeded departments, the deleted one included, plus the Beta root from the first run. A
  // sixth would mean that the second run created another root.
  EXPECT_EQ(value("SELECT count(*) FROM tovrin_department"), "5");
}

}  // namespace
}  // namespace malvoss::infra::db
