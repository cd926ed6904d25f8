/*
 * Runs the seed steps in a fixed order under one lock and turns the configured MCP connectors into
 * system templates. Errors from the core, template and script steps end the run, while a failed
 * Skill or connector sync is logged and the next step follows. Connectors pass through two stages:
 * their configuration is copied into specs, then the specs are grouped by trimmed channel and
 * synced one by one into a report, which is logged afterwards. The lock object is a local of
 * `run`, so it covers every step and is released on each return path.
 */
#include "cmd/malvoss/seed/seed.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "adapter/account/edition.hpp"
#include "cmd/malvoss/seed/sql_scripts.hpp"
#include "cmd/malvoss/seed/steps.hpp"
#include "core/logs/logs.hpp"
#include "service/plugin/connector_sync.hpp"
#include "service/teammate/template.hpp"
#include "skill/seed/sync.hpp"
#include "platform/text/text.hpp"

namespace malvoss::cmd::seed {

namespace sql = platform::sql;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Serialises connector syncs among the threads of this process only; separate servers are kept
// apart by the advisory lock taken in `run`.
std::mutex& connector_sync_mutex() {
  static std::mutex m;
  return m;
}

// The configuration and catalogue structs are separate types, so a new kind of binding reaches the
// specs only if it is copied here.
types::MCPChannelAuthBindings make_mcp_auth_bindings(const config::MCPConnectorBindingsConfig& b) {
  types::MCPChannelAuthBindings out;
  out.skill_env = b.skill_env;
  out.mcp_headers = b.mcp_headers;
  out.mcp_env = b.mcp_env;
  out.mcp_query = b.mcp_query;
  return out;
}

// One filled field is enough: scopes without any key already count as an OAuth configuration.
bool oauth_given(const config::MCPConnectorOAuthConfig& o) {
  return !o.app_key.empty() || !o.secret_key.empty() || !o.redirect_uri.empty() || !o.scopes.empty();
}

// Holds the seed lock from construction to destruction: a transaction on one pinned connection
// that took the advisory lock, so the lock can never outlive the run on a pooled connection.
class SeedLock {
 public:
  Status take(const Context& ctx, const sql::Db& db) {
    // Other dialects have no such lock; `tx_` stays empty and the destructor has nothing to do.
    if (db.dialect() != sql::Dialect::postgres) return {};
    auto tx = db.begin(ctx);
    if (!tx) return fail(platform::wrap(tx.error(), "seed: take the seed lock"));
    // The transaction-scoped form of the lock has no unlock call: PostgreSQL frees it when the
    // transaction ends. The call blocks while another server holds the key.
    if (auto r = tx->db().exec(ctx, "SELECT pg_advisory_xact_lock(?)", {kSeedLockKey}); !r) {
      return fail(platform::wrap(r.error(), "seed: take the seed lock"));
    }
    // Stored only once the lock is held, so a filled `tx_` means "locked".
    tx_.emplace(std::move(*tx));
    return {};
  }
  // A rollback loses nothing: this transaction only took the lock, and the seed steps write
  // through the `db` handle, not through it.
  ~SeedLock() {
    if (tx_) (void)tx_->rollback();
  }

 private:
  std::optional<sql::Tx> tx_;
};

}  // namespace

std::vector<types::MCPConnectorSpec> configured_mcp_connector_specs(
    const std::vector<config::MCPConnectorConfig>& connectors) {
  std::vector<types::MCPConnectorSpec> out;
  out.reserve(connectors.size());
  for (const auto& c : connectors) {
    types::MCPConnectorSpec s;
    s.channel = c.channel;
    s.name = c.name;
    s.description = c.description;
    s.skill_code = c.skill_code;
    s.transport = c.transport;
    s.url = c.url;
    // Defaults are filled in here, so the sync sees an explicit status and auth type.
    s.status = c.status.empty() ? std::string("active") : c.status;
    for (const auto& [k, v] : c.headers) s.headers.emplace(k, v);
    s.auth_type = c.auth.type.empty() ? std::string("none") : c.auth.type;
    s.auth_config.description = c.auth.description;
    for (const auto& f : c.auth.fields) {
      // Positional initialisation: the order must match the members of the target struct.
      s.auth_config.fields.push_back({f.key, f.label, f.type, f.required, f.placeholder, f.description});
    }
    s.auth_config.bindings = make_mcp_auth_bindings(c.bindings);
    s.auth_config.handler = c.auth.handler;
    // Left unset when nothing was given, so readers can tell "no OAuth" from an OAuth block with
    // blank fields.
    if (oauth_given(c.auth.oauth)) {
      s.auth_config.oauth = types::MCPChannelOAuthConfig{c.auth.oauth.app_key, c.auth.oauth.secret_key,
                                                         c.auth.oauth.redirect_uri, c.auth.oauth.scopes};
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<BuiltinSkillSyncReport> sync_configured_mcp_connectors(const Context& ctx, const sql::Db& db,
                                                              std::string_view source_dir,
                                                              const std::vector<types::MCPConnectorSpec>& specs,
                                                              platform::Clock* clock) {
  std::lock_guard lock(connector_sync_mutex());
  // Checked before the empty list, so a closed database is an error even with nothing to sync. The
  // empty list in turn returns before the source folder is looked for, so a server without
  // connectors needs no such folder.
  if (!db.is_open()) return fail("database is required");
  BuiltinSkillSyncReport report;
  if (specs.empty()) return report;
  auto dir = skill::seed::resolve_builtin_skills_source(source_dir, "connectors");
  if (!dir) return fail(dir.error());

  // Holds pointers into `specs`, which outlives the map. Being ordered, it makes the sync follow
  // the channel codes, not the order of the configuration.
  std::map<std::string, std::vector<const types::MCPConnectorSpec*>> by_code;
  for (const auto& s : specs) by_code[std::string(platform::trim_space(s.channel))].push_back(&s);
  for (const auto& [code, group] : by_code) {
    // Neither entry is preferred, as nothing tells which one is meant. Two entries for "maps" add
    // two failures and leave `scanned` as it was.
    if (group.size() > 1) {
      for (std::size_t i = 0; i < group.size(); ++i) {
        report.failures.push_back({code, Error::make("duplicate configured MCP channel")});
      }
      continue;
    }
    ++report.scanned;
    // The outcome goes into the report either way, so one failing connector does not keep the
    // others from syncing.
    auto op = service::plugin::sync_system_connector_template(ctx, db, *dir, *group.front(), clock);
    report.count(code, op);
  }
  return report;
}

void log_builtin_skill_report(const Context& ctx, std::string_view prefix, const BuiltinSkillSyncReport* report) {
  if (report == nullptr) return;
  for (const auto& f : report->failures) {
    core::logs::warn_contextf(ctx, "{} {} sync failed: {}", prefix, f.code, f.err.message());
  }
  core::logs::info_contextf(ctx,
                            "{} sync complete: scanned={} created={} updated={} unchanged={} restored={} failed={}",
                            prefix, report->scanned, report->created, report->updated, report->unchanged,
                            report->restored, report->failures.size());
}

Status seed_core_data(const Context& ctx, const sql::Db& db, const adapter::account::Edition* edition,
                      const Options& options) {
  if (!db.is_open()) return {};
  // Only the account seeds depend on the edition; the LLM seeds below run for all of them, and
  // after the accounts.
  if (edition != nullptr && edition->edition() == "oss") {
    if (auto st = detail::seed_account(ctx, db, options); !st) return st;
  }
  return detail::seed_llm(ctx, db, options);
}

Status run(const Context& ctx, const sql::Db& db, const adapter::account::Edition* edition, const Options& options) {
  if (!db.is_open()) return {};
  // Declared ahead of the steps so that it is destroyed after them; taking it later would let two
  // servers run the first steps side by side.
  SeedLock lock;
  if (auto st = lock.take(ctx, db); !st) return st;

  if (edition == nullptr) core::logs::warn_contextf(ctx, "seed: edition is nil, will skip OSS account seeds");
  if (auto st = seed_core_data(ctx, db, edition, options); !st) return st;
  if (auto st = service::teammate::seed_ai_teammate_templates(ctx, db, ""); !st) return st;

  auto server_skills = service::plugin::sync_builtin_server_skill_marketplace(ctx, db, "", options.clock);
  if (!server_skills) {
    core::logs::warn_contextf(ctx, "seed: built-in server skill sync skipped: {}", server_skills.error().message());
  } else {
    log_builtin_skill_report(ctx, "seed: built-in server skill", &*server_skills);
  }

  auto connectors =
      sync_configured_mcp_connectors(ctx, db, "", configured_mcp_connector_specs(options.mcp_connectors), options.clock);
  if (!connectors) {
    core::logs::warn_contextf(ctx, "seed: configured connector sync skipped: {}", connectors.error().message());
  } else {
    log_builtin_skill_report(ctx, "seed: configured connector", &*connectors);
  }

  auto worker_skills = service::plugin::sync_builtin_worker_skills(ctx, db, "", options.clock);
  if (!worker_skills) {
    core::logs::warn_contextf(ctx, "seed: built-in worker skill sync skipped: {}", worker_skills.error().message());
  } else {
    log_builtin_skill_report(ctx, "seed: built-in worker skill", &*worker_skills);
  }

  // The scripts come last, so they can build on the rows seeded above, and their status is the
  // status of the whole run.
  return run_sql_scripts(ctx, db, options.sql_script_dir, options.clock);
}

}  // namespace malvoss::cmd::seed
