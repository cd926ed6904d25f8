/*
 * Opens the control-plane database, brings its schema up to date, and runs the node, project index
 * and preference statements. Both open functions build the options, connect, run migrate and only
 * then construct the Store, so no caller gets a store whose tables are not ready. Each operation
 * takes a fresh handle from db(), which shares a mutex with close(), and wraps a database failure
 * with the action that failed. Per-user rows live in the same tables as global ones and differ
 * only by a key prefix: user_key adds it on writes and single reads, and strip_user_key removes it
 * from listings.
 */
#include "controlplane/store/store.hpp"
#include "controlplane/store/internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/sql/model.hpp"
#include "platform/sql/schema.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::store {

namespace sql = platform::sql;
using detail::blank;
using detail::find_one;
using platform::fail;
using platform::go_quote;
using platform::wrap;

namespace {

constexpr const char* kLegacyIndex = "idx_nodes_name";
// migrate drops these tables together with their rows whenever it finds them, so a name that is
// still in use must not be added here.
constexpr const char* kLegacyTables[] = {"invites"};


// The database holds password hashes and session tokens: owner-only. SQLite gives its WAL and
// shared-memory files the mode of the database file, so creating that one 0600 covers all three;
// a file left by an earlier build with wider bits is narrowed.
Status make_private_file(const std::string& path) {
  // The mode argument counts only when this call creates the file; an existing one keeps its bits,
  // which is why they are checked below.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(platform::path_error("open", path, errno));
  struct stat st {};
  Status out;
  // Keeps only the owner's bits, so 0644 becomes 0600. A file that group and others cannot reach
  // is left untouched, without a chmod. Errors are stored rather than returned so that the
  // descriptor is closed on each path.
  if (::fstat(fd, &st) != 0) {
    out = fail(platform::path_error("stat", path, errno));
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    out = fail(platform::path_error("chmod", path, errno));
  }
  ::close(fd);
  return out;
}

// CREATE TABLE with the store's primary key; indexes follow from auto_migrate.
std::string create_table(sql::Dialect d, const StoreTable& t) {
  std::string out = "CREATE TABLE " + sql::quote_ident(d, t.def->name) + " (";
  // The trailing comma is wanted: the PRIMARY KEY clause always follows the last column.
  for (const auto& c : t.def->columns) out += sql::column_definition(d, c) + ",";
  out += "PRIMARY KEY (";
  for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
    if (i) out += ",";
    out += sql::quote_ident(d, t.primary_key[i]);
  }
  return out + "))";
}

// Eight random bytes become 16 hex digits, so a node id is 21 characters long and a device id 23.
// A failure of the random source is returned, never replaced by a weaker id.
Result<std::string> random_hex_id(std::string_view prefix) {
  auto raw = platform::crypto::random_bytes(8);
  if (!raw) return fail(raw.error());
  return std::string(prefix) + platform::hex::encode(*raw);
}

}  // namespace

std::string normalize_email(std::string_view email) { return platform::to_lower(platform::trim_space(email)); }

// User "7" and key "theme" give "u/7/theme". The key may hold slashes, since strip_user_key cuts
// by the length of the prefix, but the scheme tells users apart only while their ids hold none.
std::string user_key(std::string_view user_id, std::string_view key) {
  if (user_id.empty()) return std::string(key);
  return "u/" + std::string(user_id) + "/" + std::string(key);
}

std::optional<std::string> strip_user_key(std::string_view user_id, std::string_view stored_key) {
  if (user_id.empty()) {
    if (stored_key.starts_with("u/")) return std::nullopt;
    return std::string(stored_key);
  }
  // The closing slash belongs to the prefix: for user "7", "u/7/theme" gives "theme", while
  // "u/71/theme" does not match.
  const std::string prefix = "u/" + std::string(user_id) + "/";
  if (!stored_key.starts_with(prefix)) return std::nullopt;
  return std::string(stored_key.substr(prefix.size()));
}

Result<std::string> new_node_id() {
  auto id = random_hex_id("node_");
  if (!id) return fail(wrap(id.error(), "generate node id"));
  return id;
}

Result<std::string> new_device_id() {
  auto id = random_hex_id("device_");
  if (!id) return fail(wrap(id.error(), "generate device id"));
  return id;
}

// ---- opening and closing ----

Store::Store(sql::Db db, platform::Clock* clock) : db_(std::move(db)), clock_(clock) {}

// Static because it runs before a Store exists; the caller chooses the handle, a plain one for
// SQLite and a transaction for PostgreSQL. Creating and dropping both look first, so running it on
// every open is harmless, and a table made before a failure is simply found the next time.
Status Store::migrate(const Context& ctx, const sql::Db& db) {
  if (!db.is_open()) return fail("migrate control plane: nil database");
  for (const auto& t : store_tables()) {
    auto exists = sql::table_exists(ctx, db, t.def->name);
    if (!exists) return fail(wrap(exists.error(), "auto migrate control plane tables"));
    if (!*exists) {
      if (auto r = db.exec(ctx, create_table(db.dialect(), t)); !r) {
        return fail(wrap(r.error(), "auto migrate control plane tables"));
      }
    }
    // Runs for a table just created as well, because create_table makes the columns and the
    // primary key but no other index.
    if (auto st = sql::auto_migrate(ctx, db, *t.def); !st) {
      return fail(wrap(st.error(), "auto migrate control plane tables"));
    }
  }
  auto legacy = sql::index_exists(ctx, db, "nodes", kLegacyIndex);
  if (!legacy) return fail(wrap(legacy.error(), fmt::format("drop legacy index {}", go_quote(kLegacyIndex))));
  if (*legacy) {
    if (auto r = db.exec(ctx, "DROP INDEX " + sql::quote_ident(db.dialect(), kLegacyIndex)); !r) {
      return fail(wrap(r.error(), fmt::format("drop legacy index {}", go_quote(kLegacyIndex))));
    }
  }
  for (const char* table : kLegacyTables) {
    auto exists = sql::table_exists(ctx, db, table);
    if (!exists) return fail(wrap(exists.error(), fmt::format("drop legacy table {}", go_quote(table))));
    if (!*exists) continue;
    if (auto st = sql::drop_table(ctx, db, table); !st) {
      return fail(wrap(st.error(), fmt::format("drop legacy table {}", go_quote(table))));
    }
  }
  return {};
}

Result<std::shared_ptr<Store>> Store::open(std::string_view path, StoreOptions options) {
  if (blank(path)) return fail("store path is required");
  // The in-memory name must skip this block, or a real file called ":memory:" would be created.
  if (path != ":memory:") {
    if (auto st = platform::mkdir_all(platform::filepath::dir(path), 0700); !st) {
      return fail(wrap(st.error(), fmt::format("create store directory for {}", go_quote(path))));
    }
    // Has to come before open_sqlite: if SQLite created the file itself, the process umask would
    // decide who can read it.
    if (auto st = make_private_file(std::string(path)); !st) {
      return fail(wrap(st.error(), fmt::format("create store file {}", go_quote(path))));
    }
  }
  platform::Clock* clock = options.clock ? options.clock : &platform::system_clock();
  sql::Options o;
  // An in-memory SQLite database belongs to its connection: a second one would see an empty
  // database, and closing the only one would lose the data, hence one open and one idle. For a
  // file, it makes the store's statements take turns.
  o.max_open = 1;
  o.max_idle = 1;
  o.busy_timeout = std::chrono::milliseconds(5000);
  o.clock = clock;
  o.logger = std::make_shared<SqlLog>(SqlLogLevel::warn, options.log_sink, std::chrono::milliseconds(200),
                                      options.log_debug);
  const Context ctx = Context::background();
  auto db = sql::open_sqlite(ctx, path, o);
  if (!db) return fail(wrap(db.error(), fmt::format("open sqlite {}", go_quote(path))));
  if (auto st = migrate(ctx, *db); !st) return fail(wrap(st.error(), "migrate nodes table"));
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Store>(new Store(std::move(*db), clock));
}

Result<std::shared_ptr<Store>> Store::open_postgres(std::string_view url, bool debug, StoreOptions options) {
  if (blank(url)) return fail("database url is required");
  platform::Clock* clock = options.clock ? options.clock : &platform::system_clock();
  sql::Options o;
  o.max_open = 20;
  o.max_idle = 5;
  o.max_lifetime = std::chrono::hours(1);
  o.clock = clock;
  o.logger = std::make_shared<SqlLog>(debug ? SqlLogLevel::info : SqlLogLevel::silent, options.log_sink,
                                      std::chrono::milliseconds(200), options.log_debug);
  const Context ctx = Context::background();
  auto db = sql::open_postgres(ctx, url, o);
  if (!db) return fail(wrap(db.error(), "open postgres"));
  // Instances starting together on one database take turns: the lock ends with the transaction,
  // and the next one finds the tables made.
  auto migrated = db->transaction(ctx, [&](const sql::Db& tx) -> Status {
    // Must be the first statement of the transaction, and the number must be the same in every
    // instance; with different numbers they would not wait for each other.
    if (auto r = tx.exec(ctx, "SELECT pg_advisory_xact_lock(7305813215562105395)"); !r) {
      return fail(wrap(r.error(), "lock schema"));
    }
    // Uses tx, not *db: the schema changes have to run in the transaction that holds the lock, and
    // a failure then rolls them back together.
    return migrate(ctx, tx);
  });
  if (!migrated) return fail(wrap(migrated.error(), "migrate postgres tables"));
  return std::shared_ptr<Store>(new Store(std::move(*db), clock));
}

Status Store::close() {
  // The mutex covers closed_ and the swap of db_, so a concurrent db() gets either the open handle
  // or the empty one.
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  // Statements already running keep the pool until they end; new ones find no database.
  db_ = sql::Db();
  return {};
}

// Returns a copy, so the mutex is held only for the copying and not while a statement runs. Code
// that keeps the copy also keeps the pool alive past close().
sql::Db Store::db() const {
  std::lock_guard lk(mu_);
  return db_;
}

TimePoint Store::now() const { return std::chrono::floor<std::chrono::microseconds>(clock_->now()); }

// ---- nodes ----

Result<std::vector<Node>> Store::list_nodes(const Context& ctx) {
  sql::Query q;
  q.order = "name ASC";
  auto rows = sql::find<Node>(ctx, db(), q);
  if (!rows) return fail(wrap(rows.error(), "list nodes"));
  return rows;
}

Status Store::touch_node(const Context& ctx, std::string_view id, TimePoint at) {
  auto n = sql::update<Node>(ctx, db(), sql::where("id = ?", {id}), {sql::set("last_seen", at)});
  if (!n) return fail(wrap(n.error(), fmt::format("touch node {}", go_quote(id))));
  // An update that matches no row is no database error, so the count is what reveals an unknown
  // id.
  if (*n == 0) return fail(fmt::format("touch node {}: node not found", go_quote(id)));
  return {};
}

// ---- project index ----

Status Store::upsert_project_index(const Context& ctx, std::vector<ProjectIndex> rows) {
  if (rows.empty()) return {};
  // Read once, so that all rows of the batch carry the same updated_at, whatever the caller had
  // put there.
  const TimePoint now = this->now();
  for (auto& r : rows) r.updated_at = now;
  sql::OnConflict oc;
  // The pair needs a unique index or primary key for the conflict clause to be accepted. Pairs
  // within one call should be distinct, as PostgreSQL refuses to update the same row twice in one
  // statement.
  oc.columns = {"project_key", "node_id"};
  oc.do_update = true;
  oc.update_columns = {"project_id", "canonical", "vcs", "last_seen", "updated_at"};
  auto n = sql::create_batch(ctx, db(), rows, oc);
  if (!n) return fail(wrap(n.error(), "upsert project index"));
  return {};
}

Result<std::vector<ProjectIndex>> Store::list_project_index(const Context& ctx) {
  sql::Query q;
  q.order = "last_seen DESC";
  auto rows = sql::find<ProjectIndex>(ctx, db(), q);
  if (!rows) return fail(wrap(rows.error(), "list project index"));
  return rows;
}

// ---- per-user listings ----

namespace {

// LIKE narrows the rows; strip_user_key decides, so "_" or "%" in an id never reaches
// another user's rows.
sql::Query user_rows(std::string_view key_column, std::string_view user_id) {
  if (user_id.empty()) return sql::where(std::string(key_column) + " NOT LIKE ?", {"u/%"});
  // For user "a_b" the pattern "u/a_b/%" also matches "u/axb/theme", and SQLite's LIKE ignores
  // ASCII case as well. Callers must therefore pass each row through strip_user_key.
  return sql::where(std::string(key_column) + " LIKE ?", {"u/" + std::string(user_id) + "/%"});
}

}  // namespace

Result<std::vector<ProjectPreference>> Store::list_project_preferences_for(const Context& ctx,
                                                                          std::string_view user_id) {
  auto rows = sql::find<ProjectPreference>(ctx, db(), user_rows("project_key", user_id));
  if (!rows) return fail(wrap(rows.error(), "list project preferences"));
  std::vector<ProjectPreference> out;
  for (auto& r : *rows) {
    auto key = strip_user_key(user_id, r.project_key);
    if (!key) continue;
    // The caller gets the bare key, the same form set_project_primary_node_for accepts, so a
    // listed row can be written back without doubling the prefix.
    r.project_key = std::move(*key);
    out.push_back(std::move(r));
  }
  return out;
}

Status Store::set_project_primary_node_for(const Context& ctx, std::string_view user_id, std::string_view project_key,
                                           std::string_view node_id) {
  // Tested before the prefix goes on: for user "7", user_key would turn an empty key into "u/7/",
  // which no longer looks blank.
  if (blank(project_key)) return fail("project key is required");
  if (blank(node_id)) return fail("node id is required");
  ProjectPreference row;
  row.project_key = user_key(user_id, project_key);
  row.primary_node_id = std::string(node_id);
  sql::OnConflict oc;
  oc.columns = {"project_key"};
  oc.do_update = true;
  // A conflict replaces just these columns; anything else in the stored row stays as it was.
  oc.update_columns = {"primary_node_id", "updated_at"};
  if (auto n = sql::create(ctx, db(), row, oc); !n) {
    return fail(wrap(n.error(), fmt::format("set primary node for {}", go_quote(project_key))));
  }
  return {};
}

// ---- preferences ----

Result<std::optional<std::string>> Store::get_preference_for(const Context& ctx, std::string_view user_id,
                                                             std::string_view key) {
  // Compares the full stored key for equality, so wildcards in an id or key have no effect here,
  // unlike in the listings.
  auto row = find_one<Preference>(ctx, db(), sql::where("key = ?", {user_key(user_id, key)}));
  if (!row) return fail(wrap(row.error(), fmt::format("get preference {}", go_quote(key))));
  // A missing row gives nullopt, while a stored empty string comes back as a value; callers can
  // tell the two apart.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*row)->value);
}

Status Store::set_preference_for(const Context& ctx, std::string_view user_id, std::string_view key,
                                 std::string_view value) {
  // Only the key is checked. An empty value is stored as it is and does not delete the entry.
  if (blank(key)) return fail("preference key is required");
  Preference row;
  row.key = user_key(user_id, key);
  row.value = std::string(value);
  sql::OnConflict oc;
  oc.columns = {"key"};
  oc.do_update = true;
  oc.update_columns = {"value", "updated_at"};
  if (auto n = sql::create(ctx, db(), row, oc); !n) {
    return fail(wrap(n.error(), fmt::format("set preference {}", go_quote(key))));
  }
  return {};
}

Result<std::map<std::string, std::string>> Store::list_preferences_for(const Context& ctx, std::string_view user_id) {
  auto rows = sql::find<Preference>(ctx, db(), user_rows("key", user_id));
  if (!rows) return fail(wrap(rows.error(), "list preferences"));
  std::map<std::string, std::string> out;
  for (auto& r : *rows) {
    // Rows that the LIKE pattern let through but that belong to another user give nullopt and are
    // left out.
    if (auto key = strip_user_key(user_id, r.key)) out[std::move(*key)] = std::move(r.value);
  }
  return out;
}

TouchSessionFn touch_session_fn(std::shared_ptr<Store> store) {
  // The callback owns a share of the store, so the object outlives every copy of the callback. It
  // does not hold the database open: after close() a call finds the empty handle.
  return [store = std::move(store)](const Context& ctx, std::string_view id, TimePoint expires_at,
                                    TimePoint last_seen) { return store->touch_session(ctx, id, expires_at, last_seen); };
}

}  // namespace malvoss::controlplane::store
