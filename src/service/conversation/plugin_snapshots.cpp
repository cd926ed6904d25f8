// The plugins a run carries: the project's enabled plugins at their current revisions, MCP ones
// withheld from projects with more than one human member, OAuth connectors refreshed first and
// left out when not usable.
#include <map>
#include <string>

#include "core/logs/logs.hpp"
#include "infra/db/plugin_dao.hpp"
#include "platform/text/text.hpp"
#include "service/conversation/run_command_parts.hpp"
#include "service/definition/plugin_definition.hpp"
#include "service/plugin/connector_oauth.hpp"

namespace malvoss::service::conversation {

namespace db = infra::db;

namespace {

constexpr std::string_view kKindMCP = "mcp";

// Ignores case, so "MCP" and "mcp" are withheld and refreshed alike.
bool is_mcp(std::string_view kind) { return platform::equal_fold(kind, kKindMCP); }

// The OAuth section of a definition that decodes as a connector with one.
std::optional<definition::ConnectorOAuthDefinition> oauth_section(std::string_view raw) {
  // A decoding error, a definition that is no connector and a connector without OAuth all give
  // nullopt. Callers treat such a plugin as one without OAuth; a broken definition is reported
  // later by the validation.
  auto decoded = definition::connector_from_definition(raw);
  if (!decoded || !*decoded || !(*decoded)->auth.oauth) return std::nullopt;
  return std::move((*decoded)->auth.oauth);
}

}  // namespace

// Decides in favour of withholding: a failed lookup or a missing project gives true, so an error
// never exposes MCP plugins to a shared project. Only project id 0 gives false at once, as there
// are no project plugins then.
bool should_disable_project_mcp(const MessagePoster&, const Context& ctx, std::uint64_t, ProjectLookups& lookups) {
  const std::uint64_t project_id = lookups.project_id();
  if (project_id == 0) return false;
  const auto& resource = lookups.resource();
  if (!resource) {
    core::logs::warn_contextf(
        ctx, "get project resource for MCP collaboration policy failed; MCP disabled: project_id={} error={}",
        project_id, resource.error().message());
    return true;
  }
  if (!*resource) {
    core::logs::warn_contextf(ctx, "project resource for MCP collaboration policy not found; MCP disabled: project_id={}",
                              project_id);
    return true;
  }
  // The live bindings already read for the project context: the human members are those with a uin.
  const auto& bindings = lookups.bindings();
  if (!bindings) {
    core::logs::warn_contextf(
        ctx, "count project human members for MCP collaboration policy failed; MCP disabled: project_id={} error={}",
        project_id, bindings.error().message());
    return true;
  }
  // Bindings without a uin, or with 0, are not people and are skipped. An owner with two teammates
  // counts 1 and keeps MCP; one more human makes 2 and disables it.
  std::int64_t humans = 0;
  for (const auto& b : *bindings)
    if (b.uin && *b.uin != 0) ++humans;
  return humans > 1;
}

// Reads the rows, refreshes OAuth connectors, reads again if that changed something, then filters
// and converts. A failed read or an invalid definition fails the whole call, while an unusable
// connector is only left out.
Result<std::vector<messaging::PluginSnapshot>> resolve_project_plugin_snapshots(const MessagePoster& p,
                                                                                const Context& ctx,
                                                                                std::uint64_t org_id,
                                                                                std::uint64_t project_id,
                                                                                bool disable_mcp) {
  std::vector<messaging::PluginSnapshot> out;
  if (project_id == 0) return out;
  // Kept as one function so that the second read applies the same MCP filter. As the filter runs
  // before the refresh, withheld connectors are not refreshed either.
  auto read = [&]() -> Result<std::vector<db::PluginExecutionSnapshot>> {
    auto rows = db::list_project_plugin_snapshots(ctx, p.db, org_id, project_id);
    if (!rows) return rows;
    if (disable_mcp) std::erase_if(*rows, [](const auto& r) { return is_mcp(r.kind); });
    return rows;
  };
  auto rows = read();
  if (!rows) return platform::fail(rows.error());

  // Refresh outcome per plugin public id; only connectors with an OAuth section are refreshed.
  std::map<std::string, bool, std::less<>> usable;
  if (p.token_refresher) {
    bool changed = false;
    for (const auto& r : *rows) {
      if (!is_mcp(r.kind) || !oauth_section(r.definition.text)) continue;
      auto got = p.token_refresher->refresh_mcp_platform_oauth(ctx, p.db, org_id, r.plugin_public_id);
      // Recorded even when the refresh reports an error, since a connector may still be usable
      // then; the error is only logged.
      usable[r.plugin_public_id] = got.usable;
      changed = changed || got.changed;
      if (got.error)
        core::logs::warn_contextf(ctx, "OAuth connector refresh failed; usable={} plugin_id={} code={} error={}",
                                  got.usable, r.plugin_public_id, r.code, got.error->message());
    }
    // The rows in hand predate the refresh and would carry outdated definitions. The reload waits
    // until the loop is over because the loop iterates over these same rows.
    if (changed) {
      rows = read();
      if (!rows) return platform::fail(rows.error());
    }
  }

  out.reserve(rows->size());
  for (auto& r : *rows) {
    if (auto oauth = oauth_section(r.definition.text)) {
      auto it = usable.find(r.plugin_public_id);
      // The status must be "active", and a recorded refresh must not have said unusable. A
      // connector missing from the map, for instance when there is no refresher, is judged by its
      // status alone.
      if (oauth->status != "active" || (it != usable.end() && !it->second)) {
        core::logs::warn_contextf(ctx, "skip unavailable OAuth connector snapshot: plugin_id={} code={} status={}",
                                  r.plugin_public_id, r.code, oauth->status);
        continue;
      }
    }
    // Must stay ahead of the moves below, because both the check and its error message read fields
    // that are moved out there.
    if (auto st = definition::validate_plugin_definition(r.kind, r.definition.text); !st)
      return platform::fail(platform::wrap(st.error(), "plugin " + r.plugin_public_id + " revision " +
                                                          std::to_string(r.revision)));
    messaging::PluginSnapshot s;
    s.plugin_id = std::move(r.plugin_public_id);
    s.code = std::move(r.code);
    s.kind = std::move(r.kind);
    s.revision = r.revision;
    s.definition = std::move(r.definition);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace malvoss::service::conversation
