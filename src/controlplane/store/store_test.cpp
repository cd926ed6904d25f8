/*
 * Exercises the store against real databases and pins what callers depend on: schema, key scoping,
 * upserts, accounts, sessions, error texts and file modes. The parameterised suites run one test
 * body per database flavour, and GetParam() picks the expectations that differ. Tests mostly write
 * through store_, move clock_ by a known step, then read back through the store or directly
 * through the sql layer, so timestamps can be compared exactly with kT0. The plain TEST cases near
 * the end open their own stores and need no fixture.
 */
#include "controlplane/store/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "controlplane/store/test_support.hpp"
#include "platform/sql/model.hpp"
#include "platform/sql/schema.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::store {
namespace {

using namespace std::chrono_literals;
using test::Flavour;
using test::kT0;
namespace sql = platform::sql;

// Adds nothing to the fixture; a separate type gives the suite its own name, so each
// INSTANTIATE_TEST_SUITE_P below can choose which flavours run it.
class StoreIntegration : public test::StoreTest {};

// Expected layout of one table. Both lists are compared as whole vectors, so columns must stand in
// table order and indexes in the order std::sort gives, because index_names sorts what it reads.
struct TableShape {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::string> indexes;  // sorted
};

// A schema change has to be mirrored here, with a new column at the same position as in the table.
// An empty index list is an assertion too: that table may have no index beyond the automatic ones
// index_names removes.
const std::vector<TableShape> kShapes = {
    {"nodes",
     {"id", "name", "os", "arch", "agent_version", "capabilities", "workspace_roots", "credential_hash", "claimed_at",
      "last_seen", "created_at", "updated_at"},
     {"idx_nodes_credential_hash", "idx_nodes_name_lookup"}},
    {"node_members", {"node_id", "user_id", "role", "granted_by", "created_at"}, {"idx_node_member_user"}},
    {"devices",
     {"id", "user_id", "name", "platform", "push_token", "last_seen", "created_at", "updated_at"},
     {"idx_devices_push_token", "idx_devices_user_id"}},
    {"project_indices",
     {"project_key", "node_id", "project_id", "canonical", "vcs", "last_seen", "created_at", "updated_at"},
     {}},
    {"project_preferences", {"project_key", "primary_node_id", "alias", "created_at", "updated_at"}, {}},
    {"preferences", {"key", "value", "created_at", "updated_at"}, {}},
    {"users",
     {"id", "email", "display_name", "password_hash", "role", "status", "created_at", "updated_at"},
     {"idx_users_email"}},
    {"user_sessions",
     {"id", "user_id", "token_hash", "user_agent", "expires_at", "last_seen_at", "created_at"},
     {"idx_user_sessions_token_hash", "idx_user_sessions_user_id"}},
    {"node_claims",
     {"id", "pair_key", "code", "node_name", "os", "arch", "agent_version", "status", "claimed_by", "node_id",
      "instance_id", "attempts", "expires_at", "created_at"},
     {"idx_node_claims_code", "idx_node_claims_pair_key"}},
    {"automations",
     {"id", "user_id", "name", "node_id", "directory", "prompt", "interval_seconds", "enabled", "next_run_at",
      "last_run_at", "last_status", "last_error", "last_session_id", "lock_owner", "locked_until", "run_due_at",
      "run_session_id", "created_at", "updated_at"},
     {"idx_automations_enabled", "idx_automations_lock_owner", "idx_automations_next_run_at",
      "idx_automations_node_id", "idx_automations_user_id"}},
};

// Index names without SQLite's automatic primary-key indexes.
std::vector<std::string> index_names(const platform::Context& ctx, const sql::Db& db, const std::string& table) {
  auto names = sql::table_indexes(ctx, db, table);
  EXPECT_TRUE(names) << names.error().message();
  std::vector<std::string> out;
  for (auto& n : *names) {
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    if (n.rfind("sqlite_autoindex_", 0) != 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Must return void because it uses ASSERT. A failed ASSERT leaves only this helper, skipping the
// remaining tables, while the calling test carries on.
void expect_catalogue(const platform::Context& ctx, const sql::Db& db) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.table);
    auto cols = sql::table_columns(ctx, db, shape.table);
    ASSERT_TRUE(cols) << cols.error().message();
    std::vector<std::string> names;
    for (const auto& c : *cols) names.push_back(c.name);
    EXPECT_EQ(names, shape.columns);
    EXPECT_EQ(index_names(ctx, db, shape.table), shape.indexes);
  }
}

TEST_P(StoreIntegration, CatalogueHoldsTheTenTables) {
  const sql::Db db = store_->db();
  expect_catalogue(ctx_, db);
  const bool pg = GetParam() == Flavour::postgres;
  // PostgreSQL is judged by udt_name and SQLite by data_type, both lowercased, so "enabled" reads
  // as "bool" on one and "numeric" on the other. An unknown column yields "?", which fails the
  // comparison with a visible value.
  auto type_of = [&](const std::string& table, const std::string& column) {
    auto cols = sql::table_columns(ctx_, db, table);
    for (const auto& c : *cols) {
      if (c.name == column) return platform::to_lower(pg ? c.udt_name : c.data_type);
    }
    return std::string("?");
  };
  EXPECT_EQ(type_of("automations", "enabled"), pg ? "bool" : "numeric");
  EXPECT_EQ(type_of("automations", "interval_seconds"), pg ? "int8" : "integer");
  EXPECT_EQ(type_of("user_sessions", "expires_at"), pg ? "timestamptz" : "datetime");
  EXPECT_EQ(type_of("nodes", "capabilities"), "text");
  // Composite primary keys hold.
  ProjectIndex a{"p", "n1", "id", "/c", "git", kT0};
  ASSERT_TRUE(sql::create(ctx_, db, a));
  ProjectIndex b{"p", "n2", "id", "/c", "git", kT0};
  // Differs from the first row only in node_id, so its acceptance shows that project_key alone is
  // not the key; the repeat of the first row below must then collide.
  ASSERT_TRUE(sql::create(ctx_, db, b));
  EXPECT_TRUE(sql::is_unique_violation(sql::create(ctx_, db, a).error()));
}

// An in-memory database lives as long as its store, so only files and PostgreSQL reopen.
class StoreReopenIntegration : public test::StoreTest {};

// Plants an old index, an old table and one preference, then opens the database twice. Round 0
// shows the leftovers go and the data stays; round 1 shows that opening an already converted
// database gives the same result.
TEST_P(StoreReopenIntegration, OpenDropsLegacyObjectsAndASecondOpenChangesNothing) {
  sql::Db db = store_->db();
  // This name is absent from kShapes, which lists idx_nodes_name_lookup instead, so
  // expect_catalogue would also notice if it survived.
  ASSERT_TRUE(db.exec(ctx_, "CREATE INDEX idx_nodes_name ON nodes (name)"));
  ASSERT_TRUE(db.exec(ctx_, "CREATE TABLE invites (id text)"));
  ASSERT_TRUE(store_->set_preference(ctx_, "theme", "dark"));
  ASSERT_TRUE(store_->close());
  // Lets go of the test's own handle to the closed database before another store is opened on it.
  db = sql::Db();

  for (int round = 0; round < 2; ++round) {
    auto again = reopen();
    ASSERT_TRUE(again) << again.error().message();
    store_ = *again;
    const sql::Db h = store_->db();
    EXPECT_FALSE(*sql::index_exists(ctx_, h, "nodes", "idx_nodes_name"));
    EXPECT_FALSE(*sql::table_exists(ctx_, h, "invites"));
    expect_catalogue(ctx_, h);
    auto v = store_->get_preference(ctx_, "theme");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, std::optional<std::string>("dark"));
    // Only the first round closes. The store from the second stays open because the journal mode
    // query below still needs it.
    if (round == 0) {
      ASSERT_TRUE(store_->close());
    }
  }
  // Only the file flavour has a directory and a journal mode to inspect.
  if (GetParam() == Flavour::file) {
    struct stat st {};
    ASSERT_EQ(::stat(std::filesystem::path(path_).parent_path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto mode = store_->db().query_row(ctx_, "PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->get<std::string>(0).value(), "wal");
  }
}

// The user ids are picked to catch loose prefix matching: u1 is the start of u10, U1 differs only
// in case, which SQLite's LIKE ignores for ASCII by default, and the underscore in u_1 is a LIKE
// wildcard.
TEST_P(StoreIntegration, PreferencesOfUsersNeverMix) {
  using Map = std::map<std::string, std::string>;
  ASSERT_TRUE(store_->set_preference_for(ctx_, "u1", "theme", "dark"));
  ASSERT_TRUE(store_->set_preference_for(ctx_, "u10", "theme", "light"));
  ASSERT_TRUE(store_->set_preference_for(ctx_, "u_1", "theme", "blue"));
  ASSERT_TRUE(store_->set_preference_for(ctx_, "U1", "theme", "upper"));
  ASSERT_TRUE(store_->set_preference(ctx_, "theme", "global"));
  // A key is stored exactly as given, spaces included; only a key that is blank throughout is
  // refused, as the end of this test shows.
  ASSERT_TRUE(store_->set_preference(ctx_, " spaced ", "kept untrimmed"));

  // Searching by value exposes the raw key. A user's preference shares the table with global ones
  // and is told apart by its prefix: user u1 and key theme become u/u1/theme.
  auto row = sql::first<Preference>(ctx_, store_->db(), sql::where("value = ?", {"dark"}));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->key, "u/u1/theme");

  // User "u" must get nothing even though every per-user key starts with "u/". The empty user
  // means the global scope and must not see any of the four per-user rows.
  const struct {
    std::string user;
    Map want;
  } cases[] = {
      {"u1", {{"theme", "dark"}}},
      {"u10", {{"theme", "light"}}},
      {"u_1", {{"theme", "blue"}}},
      {"U1", {{"theme", "upper"}}},
      {"u", {}},
      {"", {{"theme", "global"}, {" spaced ", "kept untrimmed"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    auto got = store_->list_preferences_for(ctx_, tc.user);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
  // An absent preference is a successful result holding an empty optional, not an error, hence the
  // two separate checks.
  auto other = store_->get_preference_for(ctx_, "u2", "theme");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto mine = store_->get_preference_for(ctx_, "u1", "theme");
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, std::optional<std::string>("dark"));

  // A second set replaces the value and keeps created_at.
  clock_.advance(1h);
  ASSERT_TRUE(store_->set_preference_for(ctx_, "u1", "theme", "solar"));
  auto again = sql::first<Preference>(ctx_, store_->db(), sql::where("key = ?", {"u/u1/theme"}));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->value, "solar");
  EXPECT_EQ((*again)->created_at, kT0);
  EXPECT_EQ((*again)->updated_at, kT0 + 1h);

  auto blank = store_->set_preference_for(ctx_, "u1", " \t", "x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "preference key is required");
}

TEST_P(StoreIntegration, ProjectPreferences) {
  ASSERT_TRUE(store_->set_project_primary_node_for(ctx_, "u1", "proj", "node_a"));
  ASSERT_TRUE(store_->set_project_primary_node_for(ctx_, "u10", "proj", "node_b"));
  ASSERT_TRUE(store_->set_project_primary_node(ctx_, "proj", "node_g"));
  // Alias is kept by an update; created_at too.
  ASSERT_TRUE(store_->db().exec(ctx_, "UPDATE project_preferences SET alias = ? WHERE project_key = ?",
                                {"Mine", "u/u1/proj"}));
  // Moves time on so that a preserved created_at can be told from a refreshed updated_at.
  clock_.advance(1min);
  ASSERT_TRUE(store_->set_project_primary_node_for(ctx_, "u1", "proj", "node_c"));

  auto mine = store_->list_project_preferences_for(ctx_, "u1");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  // Rows come back with the user prefix removed: stored as u/u1/proj, returned as proj.
  EXPECT_EQ((*mine)[0].project_key, "proj");
  EXPECT_EQ((*mine)[0].primary_node_id, "node_c");
  EXPECT_EQ((*mine)[0].alias, "Mine");
  EXPECT_EQ((*mine)[0].created_at, kT0);
  EXPECT_EQ((*mine)[0].updated_at, kT0 + 1min);
  auto global = store_->list_project_preferences(ctx_);
  ASSERT_TRUE(global);
  // Three rows exist for the same project, but the two belonging to u1 and u10 must stay out of
  // the global list.
  ASSERT_EQ(global->size(), 1u);
  EXPECT_EQ((*global)[0].primary_node_id, "node_g");

  // With both arguments blank the project key is reported, which fixes the order of the checks.
  auto both = store_->set_project_primary_node_for(ctx_, "u1", " ", " ");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "project key is required");
  auto node = store_->set_project_primary_node(ctx_, "p", "");
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message(), "node id is required");
}

TEST_P(StoreIntegration, ProjectIndexUpsertAndNodes) {
  // An empty batch is a valid call that succeeds without rows to write.
  ASSERT_TRUE(store_->upsert_project_index(ctx_, {}));
  ASSERT_TRUE(store_->upsert_project_index(
      ctx_, {{"k1", "n1", "p1", "/a", "git", kT0}, {"k2", "n1", "p2", "/b", "", kT0 + 1s}}));
  clock_.advance(1h);
  // Matches the first row on project_key and node_id, so it updates that row. Its last_seen goes
  // from kT0 to kT0 + 2s, passing k2 at kT0 + 1s, which is why k1 is expected first in the
  // listing.
  ASSERT_TRUE(store_->upsert_project_index(ctx_, {{"k1", "n1", "p9", "/z", "hg", kT0 + 2s}}));
  auto rows = store_->list_project_index(ctx_);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const ProjectIndex& first = (*rows)[0];  // most recently seen
  EXPECT_EQ(first.project_key, "k1");
  EXPECT_EQ(first.project_id, "p9");
  EXPECT_EQ(first.canonical, "/z");
  EXPECT_EQ(first.vcs, "hg");
  EXPECT_EQ(first.last_seen, kT0 + 2s);
  // The update leaves created_at at the time of the first insert, while updated_at follows the
  // clock, now one hour on.
  EXPECT_EQ(first.created_at, kT0);
  EXPECT_EQ(first.updated_at, kT0 + 1h);
  EXPECT_EQ((*rows)[1].project_key, "k2");

  // Nodes: listed by name; touching a missing one is an error.
  Node b;
  b.id = "node_b";
  b.name = "beta";
  b.capabilities = {"pty", "fs"};
  Node a;
  a.id = "node_a";
  a.name = "alpha";
  // Beta goes in before alpha, so the order expected below cannot come from insertion order.
  ASSERT_TRUE(sql::create(ctx_, store_->db(), b));
  ASSERT_TRUE(sql::create(ctx_, store_->db(), a));
  clock_.advance(1min);
  // The time passed in becomes last_seen, while updated_at is taken from the clock. The two differ
  // here on purpose: kT0 + 30min against kT0 + 1h + 1min.
  ASSERT_TRUE(store_->touch_node(ctx_, "node_b", kT0 + 30min));
  auto nodes = store_->list_nodes(ctx_);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].name, "alpha");
  EXPECT_EQ((*nodes)[1].capabilities, (std::vector<std::string>{"pty", "fs"}));
  EXPECT_EQ((*nodes)[1].last_seen, kT0 + 30min);
  EXPECT_EQ((*nodes)[1].updated_at, kT0 + 1h + 1min);
  // A node that was never claimed reads back as the zero time.
  EXPECT_EQ((*nodes)[0].claimed_at, platform::kZeroTime);
  auto missing = store_->touch_node(ctx_, "node_x", kT0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "touch node \"node_x\": node not found");
}

// Covers the life of an account: normalising on creation, lookups, duplicates, choosing an
// administrator and changing a password.
TEST_P(StoreIntegration, Accounts) {
  User u;
  u.email = "  Ada@Example.COM ";
  // A blank id counts as none, so the store generates one; the 36 characters checked below are the
  // length of a UUID in its hyphenated text form.
  u.id = "  ";
  u.password_hash = "argon2id$v=19$m=65536,t=3,p=2$c2FsdA$a2V5";
  u.role = "user";
  u.status = "active";
  auto created = store_->create_user(ctx_, u);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->email, "ada@example.com");
  EXPECT_EQ(created->id.size(), 36u);
  EXPECT_EQ(created->created_at, kT0);
  auto found = store_->user_by_email(ctx_, " ADA@example.com");
  ASSERT_TRUE(found && *found);
  // Compares the stored row with the value create_user returned, so what the caller receives must
  // already be normalised and match what a later read gives.
  EXPECT_EQ(**found, *created);
  auto by_id = store_->user_by_id(ctx_, created->id);
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ((*by_id)->email, "ada@example.com");

  User dup;
  dup.email = "ADA@example.com";
  auto again = store_->create_user(ctx_, dup);
  ASSERT_FALSE(again);
  // The address differs in case from the stored one and still collides, and the message quotes the
  // normalised form, not the input.
  EXPECT_EQ(again.error().message(), "create user \"ada@example.com\": email already registered");
  dup.email = " ";
  EXPECT_EQ(store_->create_user(ctx_, dup).error().message(), "user email is required");
  auto none = store_->user_by_email(ctx_, "nobody@example.com");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*store_->user_by_id(ctx_, "missing"));
  // Neither the duplicate nor the blank address left a row behind.
  EXPECT_EQ(*store_->count_users(ctx_), 1);

  // The earliest active administrator.
  auto admin = [&](std::string email, std::string status) {
    User a;
    a.email = std::move(email);
    a.role = "admin";
    a.status = std::move(status);
    auto r = store_->create_user(ctx_, a);
    EXPECT_TRUE(r);
    // Spaces the accounts one second apart, so that their creation times decide which is earliest.
    clock_.advance(1s);
    return r ? r->id : "";
  };
  // The only account so far has the role "user", so the answer is an empty optional and not an
  // error.
  EXPECT_FALSE(*store_->first_admin_user(ctx_));
  // Created before the others, this administrator would win on age alone; being disabled, it has
  // to be passed over.
  admin("disabled@x", "disabled");
  const std::string first = admin("first@x", "active");
  admin("second@x", "active");
  auto fa = store_->first_admin_user(ctx_);
  ASSERT_TRUE(fa && *fa);
  EXPECT_EQ((*fa)->id, first);

  clock_.advance(1h);
  ASSERT_TRUE(store_->update_user_password(ctx_, created->id, "argon2id$new"));
  auto updated = store_->user_by_id(ctx_, created->id);
  EXPECT_EQ((*updated)->password_hash, "argon2id$new");
  EXPECT_EQ((*updated)->updated_at, clock_.now());
  auto gone = store_->update_user_password(ctx_, "missing", "h");
  ASSERT_FALSE(gone);
  // Checks the error's identity as well as the failure, so callers can tell an unknown user from a
  // database error without reading the text.
  EXPECT_TRUE(gone.error().same(ErrUserNotFound));
  EXPECT_EQ(store_->update_user_password(ctx_, created->id, " ").error().message(),
            "user id and password hash are required");
}

// Follows a session through creation, expiry, renewal and deletion, then checks how far each bulk
// delete reaches.
TEST_P(StoreIntegration, Sessions) {
  auto s = store_->create_session(ctx_, "u1", "hash-1", "curl/8", 1h);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id.size(), 36u);
  EXPECT_EQ(s->expires_at, kT0 + 1h);
  EXPECT_EQ(s->last_seen_at, kT0);
  auto found = store_->session_by_token_hash(ctx_, "hash-1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, *s);
  // A blank hash is an ordinary miss here, whereas create_session refuses an empty one with an
  // error.
  EXPECT_FALSE(*store_->session_by_token_hash(ctx_, "  "));

  // Valid while the expiry is later than now: at the expiry itself it is gone.
  clock_.set(kT0 + 1h - 1us);
  // One microsecond is the finest step a PostgreSQL timestamp keeps, so this is the last instant
  // before expiry that each flavour can represent.
  EXPECT_TRUE(*store_->session_by_token_hash(ctx_, "hash-1"));
  clock_.set(kT0 + 1h);
  EXPECT_FALSE(*store_->session_by_token_hash(ctx_, "hash-1"));
  // A zero lifetime is accepted, but expires_at then equals now, so the session is never found.
  auto zero = store_->create_session(ctx_, "u1", "hash-0", "", 0s);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(*store_->session_by_token_hash(ctx_, "hash-0"));

  // The clock stands at kT0 + 1h, when the session has already expired. Its row still exists,
  // though, so touch_session can extend it and lookups find it again. The arguments are the new
  // expiry, then the last seen time.
  ASSERT_TRUE(store_->touch_session(ctx_, s->id, kT0 + 2h, kT0 + 1h));
  auto renewed = store_->session_by_token_hash(ctx_, "hash-1");
  ASSERT_TRUE(renewed && *renewed);
  EXPECT_EQ((*renewed)->expires_at, kT0 + 2h);
  EXPECT_EQ((*renewed)->last_seen_at, kT0 + 1h);

  EXPECT_EQ(store_->create_session(ctx_, " ", "h", "", 1h).error().message(), "session user id is required");
  EXPECT_EQ(store_->create_session(ctx_, "u1", "", "", 1h).error().message(), "session token hash is required");
  EXPECT_EQ(store_->touch_session(ctx_, "", kT0, kT0).error().message(), "session id is required");

  ASSERT_TRUE(store_->delete_session(ctx_, s->id));
  ASSERT_TRUE(store_->delete_session(ctx_, s->id));  // already gone: fine
  // Unlike deletion, touching a session that is gone is an error, so a caller cannot believe it
  // renewed something.
  auto touched = store_->touch_session(ctx_, s->id, kT0 + 3h, kT0);
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error().message(), "touch session \"" + s->id + "\": session not found");
  // The message wraps the session id around the cause, and platform::is must still recognise the
  // cause inside it.
  EXPECT_TRUE(platform::is(touched.error(), ErrSessionNotFound));

  // Other sessions of an account.
  auto keep = store_->create_session(ctx_, "u2", "k", "", 24h);
  ASSERT_TRUE(store_->create_session(ctx_, "u2", "o1", "", 24h));
  ASSERT_TRUE(store_->create_session(ctx_, "u3", "x", "", 24h));
  ASSERT_TRUE(store_->delete_other_user_sessions(ctx_, "u2", keep->id));
  EXPECT_TRUE(*store_->session_by_token_hash(ctx_, "k"));
  EXPECT_FALSE(*store_->session_by_token_hash(ctx_, "o1"));
  // A blank id to keep spares nothing: every session of u2 goes, including the one kept a moment
  // ago. The session of u3 shows that the delete stays within one user.
  ASSERT_TRUE(store_->delete_other_user_sessions(ctx_, "u2", " "));
  EXPECT_FALSE(*store_->session_by_token_hash(ctx_, "k"));
  EXPECT_TRUE(*store_->session_by_token_hash(ctx_, "x"));
  ASSERT_TRUE(store_->delete_user_sessions(ctx_, "u3"));
  EXPECT_FALSE(*store_->session_by_token_hash(ctx_, "x"));
  EXPECT_EQ(store_->delete_user_sessions(ctx_, "").error().message(), "session user id is required");
}

// The joined read answers what session_by_token_hash and user_by_id answered together.
TEST_P(StoreIntegration, SessionWithItsAccount) {
  auto account = [&](std::string email, std::string role, std::string status) {
    User u;
    u.email = std::move(email);
    u.role = std::move(role);
    u.status = std::move(status);
    auto made = store_->create_user(ctx_, u);
    EXPECT_TRUE(made) << made.error().message();
    return made->id;
  };
  const std::string admin = account("a@example.com", "admin", "active");
  // A disabled account is still returned with its status, so refusing it is left to whoever calls
  // the lookup.
  const std::string off = account("d@example.com", "user", "disabled");
  auto live = store_->create_session(ctx_, admin, "live", "", 1h);
  ASSERT_TRUE(live);
  ASSERT_TRUE(store_->create_session(ctx_, off, "off", "", 1h));
  // A session can be created for a user that does not exist; the joined read then finds no account
  // and reports a miss.
  ASSERT_TRUE(store_->create_session(ctx_, "no-such-user", "orphan", "", 1h));
  // Lives one second and the clock advances by exactly that, so it expires at the very moment of
  // the lookups.
  ASSERT_TRUE(store_->create_session(ctx_, admin, "short", "", 1s));
  clock_.advance(1s);

  const struct {
    std::string hash;
    bool found;
    std::string role, status;
  } cases[] = {
      {"live", true, "admin", "active"}, {"off", true, "user", "disabled"},
      {"orphan", false, "", ""},         {"short", false, "", ""},  // expired at now
      {"nothing", false, "", ""},        {" ", false, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.hash);
    auto got = store_->session_account_by_token_hash(ctx_, tc.hash);
    ASSERT_TRUE(got) << got.error().message();
    // Has to be an ASSERT, since the lines after it dereference the optional whenever a row is
    // expected.
    ASSERT_EQ(got->has_value(), tc.found);
    if (!tc.found) continue;
    EXPECT_EQ((*got)->role, tc.role);
    EXPECT_EQ((*got)->status, tc.status);
  }
  EXPECT_EQ((*store_->session_account_by_token_hash(ctx_, "live"))->session, *live);

  // Nothing outlives a logout.
  ASSERT_TRUE(store_->delete_session(ctx_, live->id));
  EXPECT_FALSE(*store_->session_account_by_token_hash(ctx_, "live"));
}

// Closing again must succeed, and a call on a closed store must come back as an error carrying the
// operation's prefix. Only the prefix is compared, as the rest of the text is not pinned.
TEST_P(StoreIntegration, CloseTwiceAndOperationsAfterwards) {
  ASSERT_TRUE(store_->close());
  ASSERT_TRUE(store_->close());
  auto n = store_->count_users(ctx_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message().rfind("count users: ", 0), 0u);
  store_.reset();
}

INSTANTIATE_TEST_SUITE_P(Flavours, StoreIntegration,
                         ::testing::Values(Flavour::file, Flavour::memory, Flavour::postgres), test::flavour_name);
INSTANTIATE_TEST_SUITE_P(Flavours, StoreReopenIntegration, ::testing::Values(Flavour::file, Flavour::postgres),
                         test::flavour_name);

// ---- PostgreSQL only ----

class StorePostgresIntegration : public test::StoreTest {};

// Two threads register the same address at once. Exactly one may succeed, so a round in which both
// fail is an error too. Five rounds with fresh addresses give the race several chances to show.
TEST_P(StorePostgresIntegration, ConcurrentRegistrationLeavesOneRow) {
  for (int round = 0; round < 5; ++round) {
    const std::string email = "race" + std::to_string(round) + "@example.com";
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // Threads only count successes; the expectations run after the joins. Capturing by reference
      // is sound because both threads are joined before email and ok go out of scope.
      threads.emplace_back([&] {
        User u;
        u.email = email;
        if (store_->create_user(ctx_, u)) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    // Counts rows directly, so a duplicate that create_user had wrongly reported as refused would
    // still be noticed.
    EXPECT_EQ(*sql::count<User>(ctx_, store_->db(), sql::where("email = ?", {email})), 1);
  }
}

// Reopens the store with debug on, runs statements that carry a password hash, a token hash and an
// email address, then searches the captured log for those values.
TEST_P(StorePostgresIntegration, StatementLogNeverShowsSecrets) {
  ASSERT_TRUE(store_->close());
  auto s = reopen(/*debug=*/true);
  ASSERT_TRUE(s) << s.error().message();
  store_ = *s;
  const std::string hash = "argon2id$v=19$m=65536,t=3,p=2$U0VDUkVUU0FMVA$S0VZS0VZS0VZ";
  const std::string token_hash = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  User u;
  u.email = "log@example.com";
  u.password_hash = hash;
  auto created = store_->create_user(ctx_, u);
  ASSERT_TRUE(created);
  ASSERT_TRUE(store_->update_user_password(ctx_, created->id, hash + "2"));
  auto sess = store_->create_session(ctx_, created->id, token_hash, "agent", 1h);
  ASSERT_TRUE(sess);
  ASSERT_TRUE(*store_->session_by_token_hash(ctx_, token_hash));
  EXPECT_FALSE(*store_->session_by_token_hash(ctx_, token_hash + "x"));  // a miss is logged too
  ASSERT_TRUE(store_->delete_other_user_sessions(ctx_, created->id, sess->id));

  const std::string text = log();
  // Proves that statements were logged, with placeholders in place of values. Without this check
  // an empty log would pass the search for secrets below.
  EXPECT_NE(text.find("token_hash = ?"), std::string::npos) << text;
  EXPECT_NE(text.find("sql: no rows in result set"), std::string::npos);
  // Besides the whole values, one inner piece of the password hash is searched for, so a shortened
  // or split value in the log is caught as well.
  for (const std::string& secret : {hash, token_hash, std::string("U0VDUkVUU0FMVA"), created->email}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

INSTANTIATE_TEST_SUITE_P(Flavours, StorePostgresIntegration, ::testing::Values(Flavour::postgres),
                         test::flavour_name);

// For strip_user_key, nullopt means the stored key belongs to someone else, while an empty string
// means it belongs to the user and nothing follows the prefix. The slash after the user must
// match, so x does not own u/xy/k, and the underscore in u_1 is literal, so it does not own
// u/u11/k. Only the prefix goes: u/x/k/j gives k/j.
TEST(StoreKeys, StripUserKeyAndIds) {
  const struct {
    std::string user, stored;
    std::optional<std::string> want;
  } cases[] = {
      {"", "u/x/k", std::nullopt}, {"x", "u/x/", ""},           {"x", "theme", std::nullopt},
      {"x", "u/x/k/j", "k/j"},     {"x", "u/xy/k", std::nullopt}, {"", "theme", "theme"},
      {"u_1", "u/u11/k", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user + " " + tc.stored);
    EXPECT_EQ(strip_user_key(tc.user, tc.stored), tc.want);
  }
  auto node = new_node_id();
  auto device = new_device_id();
  ASSERT_TRUE(node && device);
  // The 21 characters are the five of "node_" plus 16 hexadecimal digits; the device id has the
  // same 16 after its seven-character prefix, making 23.
  EXPECT_EQ(node->size(), 21u);
  EXPECT_EQ(device->size(), 23u);
  EXPECT_EQ(node->rfind("node_", 0), 0u);
  // The search starts at index 5, just past the prefix, whose letters n, o and the underscore are
  // not hexadecimal.
  EXPECT_EQ(node->find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(device->rfind("device_", 0), 0u);
  EXPECT_NE(*new_node_id(), *node);
}

TEST(StoreOpen, Refusals) {
  auto blank = Store::open("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "store path is required");
  EXPECT_EQ(Store::open_postgres(" ", false).error().message(), "database url is required");
  auto dir = testing::TempDir::create("cpstore");
  ASSERT_TRUE(dir);
  // Puts a regular file where a parent directory is needed, so creating the directory must fail.
  // Unlike removed permissions, this also stops a process running as root.
  std::ofstream(dir->path() / "file") << "x";
  auto bad = Store::open((dir->path() / "file" / "cp.db").string());
  ASSERT_FALSE(bad);
  // Compares the message only up to "mkdir ", leaving the reason that follows open.
  EXPECT_EQ(bad.error().message().rfind("create store directory for \"" + (dir->path() / "file/cp.db").string() +
                                            "\": mkdir ",
                                        0),
            0u)
      << bad.error().message();
  // Two in-memory stores never share rows.
  auto a = Store::open(":memory:");
  auto b = Store::open(":memory:");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->set_preference(platform::Context::background(), "k", "v"));
  EXPECT_FALSE(*(*b)->get_preference(platform::Context::background(), "k"));
}

TEST(StoreOpen, DatabaseFilesAreOwnerOnly) {
  auto dir = testing::TempDir::create("cpstore");
  ASSERT_TRUE(dir);
  // Returns 0 when stat fails, so a missing file can never pass for one with mode 0600.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
  };
  const auto fresh = dir->path() / "fresh.db";
  auto a = Store::open(fresh.string());
  ASSERT_TRUE(a) << a.error().message();
  // The write brings the WAL file into being, and the store stays open while its mode is read,
  // because SQLite normally removes that file when the last connection closes.
  ASSERT_TRUE((*a)->set_preference(platform::Context::background(), "k", "v"));
  EXPECT_EQ(mode(fresh), 0600u);
  EXPECT_EQ(mode(fresh.string() + "-wal"), 0600u) << "the WAL file takes the database file's mode";
  // A database left world-readable by an earlier build is narrowed when opened.
  const auto old = dir->path() / "old.db";
  std::ofstream(old).close();
  // Sets the mode explicitly, as the one given at creation depends on the process umask.
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
  ASSERT_TRUE(Store::open(old.string()));
  EXPECT_EQ(mode(old), 0600u);
}

// Four stores open the same empty PostgreSQL database at the same moment, so each may find the
// schema absent or half built by another. All of them must open and then accept a write.
TEST(StoreOpenIntegration, InstancesStartingTogetherOnAnEmptyDatabase) {
  auto pg = testing::PostgresServer::shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto url = (*pg)->create_database("cpstore_together");
  ASSERT_TRUE(url) << url.error().message();
  constexpr int kInstances = 4;
  // Sized in advance and filled with an error. Each thread assigns only its own slot, so no lock
  // is needed, and a slot that was never written shows up as "not run".
  std::vector<platform::Result<std::shared_ptr<Store>>> opened(kInstances, platform::fail("not run"));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    threads.emplace_back([&, i] {
      // Acts as a starting gate: every thread announces itself, then spins until all four have
      // arrived, so that the opens overlap instead of running in the order the threads were
      // created.
      ready.fetch_add(1);
      while (ready.load() < kInstances) std::this_thread::yield();
      opened[i] = Store::open_postgres(*url, false);
    });
  }
  // The results may be read only after all joins, which also make the threads' writes visible
  // here.
  for (auto& t : threads) t.join();
  for (auto& o : opened) {
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_TRUE((*o)->set_preference(platform::Context::background(), "k", "v"));
    (void)(*o)->close();
  }
}

}  // namespace
}  // namespace malvoss::controlplane::store
