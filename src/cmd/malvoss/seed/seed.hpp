// The server seed: at every server start, after the migration, the database is brought to a
// usable state. Every step looks before it writes, so a second start changes nothing that is
// already there:
//   1. the "oss" account seeds: organisation "default_org", the administrator, their membership,
//      and (at every start) the default teammate bound to worker 1;
//   2. the LLM seeds: the default chat model (into an empty model table) and the system
//      translation model (while its code is free), both from the `llm` section;
//   3. the built-in teammate templates;
//   4. the built-in server Skills, the configured MCP connectors and the built-in worker Skills
//      (each logged and skipped on failure);
//   5. the SQL seed scripts (sql_scripts.hpp).
//
// On PostgreSQL the whole run holds one advisory lock, so two servers starting on one empty
// database seed one after the other and the second creates nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/server.hpp"
#include "llm/manager.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "service/plugin/skill_seed.hpp"
#include "types/catalogue.hpp"

namespace malvoss::adapter::account {
class Edition;
}

namespace malvoss::cmd::seed {

// The administrator's password when MALVOSS_ADMIN_PASSWORD is empty outside production.
inline constexpr std::string_view kDefaultDevAdminPassword = "Malvoss2025";
// The advisory lock the seed run holds on PostgreSQL.
inline constexpr std::int64_t kSeedLockKey = 0x4d616c766f737331;  // "Malvoss1"

// Which form of a model endpoint answers (the registry's connectivity probe); nullopt: no report.
using ConnectivityProbe = std::function<std::optional<llm::ProbeResult>(
    const platform::Context& ctx, std::string_view provider, std::string_view model_name, std::string_view api_key,
    std::string_view base_url, bool prefer_v1)>;

struct Options {
  std::optional<config::LLMConfig> llm_config{};
  // The server passes "deployments/dev/seed", relative to the working directory.
  std::string sql_script_dir{};
  std::vector<config::MCPConnectorConfig> mcp_connectors{};

  // Settings.
  std::string dev_admin_password = std::string(kDefaultDevAdminPassword);
  // Null: the registry's probe through an unguarded chat client (the `llm` section is the
  // operator's, not a tenant's).
  ConnectivityProbe probe{};
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(10);
  // Stamps seed-script attempts and Skill publications; null: the system clock.
  platform::Clock* clock = nullptr;
};

using service::plugin::BuiltinSkillSyncFailure;
using service::plugin::BuiltinSkillSyncReport;

// The whole seed run; any error of the account, LLM, template or SQL steps ends it. Nothing
// without a database; `edition` may be null (no account seeds).
platform::Status run(const platform::Context& ctx, const platform::sql::Db& db,
                     const adapter::account::Edition* edition, const Options& options);

// The account seeds for the "oss" edition, then the LLM seeds. Nothing without a database.
platform::Status seed_core_data(const platform::Context& ctx, const platform::sql::Db& db,
                                const adapter::account::Edition* edition, const Options& options);

// The configured connectors as system connector templates, one process-wide call at a time.
// Channels are grouped trimmed: a channel configured twice syncs neither entry and reports
// "duplicate configured MCP channel" for each. An empty `source_dir` is found by the built-in
// Skill search ("connectors").
platform::Result<BuiltinSkillSyncReport> sync_configured_mcp_connectors(
    const platform::Context& ctx, const platform::sql::Db& db, std::string_view source_dir,
    const std::vector<types::MCPConnectorSpec>& specs, platform::Clock* clock = nullptr);

// The specs of the `mcp_connectors` entries: status "active" and auth type "none" when empty.
std::vector<types::MCPConnectorSpec> configured_mcp_connector_specs(
    const std::vector<config::MCPConnectorConfig>& connectors);

// One warn line per failure, then the "sync complete" counts line; nothing for no report.
void log_builtin_skill_report(const platform::Context& ctx, std::string_view prefix,
                              const BuiltinSkillSyncReport* report);

// A seeded model's masked key: the first 3 bytes, "***" and the last 4 from 8 bytes on, else "***".
std::string mask_seed_api_key(std::string_view key);

}  // namespace malvoss::cmd::seed
