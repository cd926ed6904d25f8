/*
 * Turns one configured connector spec into a stored system template. The spec is normalized into a
 * channel and its skill folder is packaged before the transaction opens, so a bad configuration is
 * refused without a write. Inside the transaction the channel row is upserted, the plugin row is
 * locked or created, and the newly encoded definition is compared with the current revision's. A
 * creation, a restore, a missing revision or a difference leads to a new revision. The revision
 * row must exist before its content row is written and before the plugin's current revision moves
 * to it.
 */
#include "service/plugin/connector_sync.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <mutex>

#include "infra/db/mcp_channel_dao.hpp"
#include "infra/db/plugin_dao.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "service/plugin/contract.hpp"
#include "service/plugin/mcp_channel.hpp"
#include "service/plugin/skill_seed.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace sql = platform::sql;
using platform::fail;
using platform::go_quote;

namespace {

// Keeps syncs apart within this process only; another process can still insert the same template,
// which is why sync_template_tx handles a lost insert.
std::mutex system_connector_template_sync_mu;

constexpr std::string_view kOAuthHandler = "baidu-netdisk";

// The skill code is tested first, so a channel with neither skill nor transport also comes out as
// "mcp_only". Skill "maps-guide" with transport "http" gives "hybrid", and the same skill without
// a transport gives "skill_only".
std::string connector_mode(const types::MCPChannel& channel) {
  if (channel.skill_code.empty()) return "mcp_only";
  return channel.transport.empty() ? "skill_only" : "hybrid";
}

// Must run in the caller's transaction: each early error return relies on the rollback to undo the
// rows already written. A null `pkg` means the channel has no skill.
Result<std::string> sync_template_tx(const Context& ctx, const sql::Db& tx, const types::MCPChannel& channel,
                                     const PreparedSkillPackage* pkg, platform::Clock& clock) {
  std::optional<definition::ConnectorSkillDefinition> skill;
  if (pkg) {
    // Stored before the comparison because the artifact's public id is part of the definition
    // being compared.
    auto stored = store_system_skill_artifact(ctx, tx, channel.skill_code, pkg->archive, pkg->sha256);
    if (!stored) return fail(stored.error());
    // Revision 0 is provisional: the skill carries the number of the plugin revision it belongs
    // to, which is known only after the plugin row is locked.
    skill = definition::ConnectorSkillDefinition{
        channel.skill_code, 0,
        definition::ArtifactDefinition{stored->public_id, pkg->sha256, stored->file_size, "application/zip"}};
  }
  std::string definition = connector_template_definition(channel, skill ? &*skill : nullptr);

  const std::string scope(types::kOwnerScopeSystem);
  // The lookup has to return soft-deleted and archived rows too, since they are restored below
  // instead of being created again.
  auto found = db::lock_plugin_identity(ctx, tx, scope, 0, kKindMCP, channel.channel);
  if (!found) return fail(found.error());
  bool created = false;
  bool restored = false;
  types::Plugin plugin;
  if (!*found) {
    plugin.public_id = "plugin_" + platform::crypto::uuid_v4();
    plugin.owner_scope = scope;
    plugin.org_id = 0;
    plugin.code = channel.channel;
    plugin.kind = std::string(kKindMCP);
    plugin.name = channel.name;
    plugin.description = channel.description;
    plugin.visibility = std::string(kVisibilityPrivate);
    plugin.status = std::string(kStatusActive);
    plugin.origin = std::string(kOriginBuiltinConnector);
    auto inserted = db::create_plugin_if_absent(ctx, tx, plugin);
    if (!inserted) return fail(inserted.error());
    if (*inserted) {
      created = true;
    } else {
      // The insert lost to another writer between the lookup and now, so the winner's row is
      // loaded and treated as an existing template.
      auto again = db::lock_plugin_identity(ctx, tx, scope, 0, kKindMCP, channel.channel);
      if (!again) return fail(platform::wrap(again.error(), "reload concurrently created connector template"));
      if (!*again) return fail(platform::wrap(sql::ErrNoRows, "reload concurrently created connector template"));
      found = std::move(again);
    }
  }
  // `found` holds a row here: either the first lookup hit or the reload after a lost insert filled
  // it.
  if (!created) {
    plugin = **found;
    // Only rows of this origin may be overwritten; a system plugin from elsewhere that uses the
    // same code stops the sync.
    if (plugin.origin != kOriginBuiltinConnector) {
      return fail(fmt::format("connector channel {} conflicts with system plugin origin {}", go_quote(channel.channel),
                              go_quote(plugin.origin)));
    }
    if (plugin.deleted_at || plugin.status == kStatusArchived) {
      if (auto s = db::restore_plugin(ctx, tx, db::unscoped, plugin.id, 0); !s) return fail(s.error());
      plugin.deleted_at.reset();
      restored = true;
    }
    // Name and description live on the plugin row and not in the definition, so they are refreshed
    // even when the result is "unchanged".
    if (auto s = db::refresh_plugin(ctx, tx, db::unscoped, plugin.id, channel.name, channel.description,
                                    kOriginBuiltinConnector, 0);
        !s) {
      return fail(s.error());
    }
    plugin.status = std::string(kStatusActive);
  }

  auto current = db::get_current_plugin_revision(ctx, tx, &plugin);
  if (!current) return fail(current.error());
  // Compare under the current number, because the skill's revision is part of the text. With
  // revision 1 stored and nothing changed, encoding 1 matches; encoding 2 would differ and add a
  // revision at every sync.
  if (skill && *current) {
    skill->revision = static_cast<std::int64_t>((*current)->revision);
    definition = connector_template_definition(channel, &*skill);
  }
  if (!created && !restored && *current && same_json((*current)->definition.text, definition)) return "unchanged";

  // Current revision 1 gives 2; no current revision, or one numbered 0, gives 1.
  const std::uint64_t next = *current && (*current)->revision > 0 ? (*current)->revision + 1 : 1;
  if (skill) {
    skill->revision = static_cast<std::int64_t>(next);
    definition = connector_template_definition(channel, &*skill);
  }
  // Checked after the last encoding, so the text that passes is exactly the text stored.
  if (auto st = definition::validate_plugin_definition(kKindMCP, definition); !st) return fail(st.error());

  types::PluginRevision revision;
  revision.plugin_id = plugin.id;
  revision.revision = next;
  revision.status = std::string(kRevisionPublished);
  revision.definition.text = definition;
  revision.published_by_type = std::string(kPublishedBySystem);
  revision.published_by_id = 0;
  revision.published_at = clock.now();
  if (auto s = db::create_plugin_revision(ctx, tx, revision); !s) return fail(s.error());
  if (pkg) {
    types::PluginRevisionContent content;
    content.plugin_revision_id = revision.id;
    content.schema = std::string(kSkillContentSchema);
    content.artifact_sha256 = pkg->content.artifact_sha256;
    content.entrypoint_path = std::string(kSkillEntrypoint);
    content.entrypoint_content = pkg->content.entrypoint_content;
    content.file_index = pkg->content.file_index;
    if (auto s = db::create_plugin_revision_content(ctx, tx, content); !s) return fail(s.error());
  }
  if (auto s = db::set_plugin_current_revision(ctx, tx, db::unscoped, plugin.id, next, 0); !s) return fail(s.error());
  if (created) return "created";
  if (restored) return "restored";
  return "updated";
}

}  // namespace

// An unparsable stored definition therefore counts as different and is followed by a new revision.
bool same_json(std::string_view a, std::string_view b) {
  auto x = platform::json::parse(a);
  auto y = platform::json::parse(b);
  return x && y && *x == *y;  // object equality ignores member order
}

// Copies only the auth type and bindings from the channel's auth settings; the form fields and the
// OAuth application settings stay in the channel row.
std::string connector_template_definition(const types::MCPChannel& channel,
                                          const definition::ConnectorSkillDefinition* skill) {
  definition::ConnectorDefinition d;
  d.schema = std::string(definition::kSchemaConnectorV1);
  d.channel = channel.channel;
  d.mode = connector_mode(channel);
  d.auth.type = channel.auth_type;
  d.auth.bindings = channel.auth_config.bindings;
  if (channel.auth_type == "oauth") {
    d.auth.oauth.emplace();
    d.auth.oauth->status = "pending";
  }
  if (skill) d.skill = *skill;
  if (!channel.transport.empty()) {
    definition::MCPDefinition mcp;
    mcp.schema = std::string(definition::kSchemaMCPV1);
    mcp.transport = channel.transport;
    // Name and provider take the channel code, not the display name, so renaming a connector does
    // not change its definition.
    mcp.name = channel.channel;
    mcp.provider = channel.channel;
    mcp.url = channel.url;
    mcp.headers.insert(channel.headers.begin(), channel.headers.end());
    d.mcp = std::move(mcp);
  }
  auto encoded = json::encode(d);  // plain values only: encoding cannot fail
  return encoded ? *encoded : std::string();
}

Result<types::MCPChannel> normalize_system_connector_spec(const types::MCPConnectorSpec& spec) {
  if (spec.status != "active" && spec.status != "inactive") {
    return fail(fmt::format("configured MCP channel {} status must be active or inactive", go_quote(spec.channel)));
  }
  types::MCPChannel channel;
  channel.channel = spec.channel;
  channel.name = spec.name;
  channel.description = spec.description;
  channel.status = spec.status;
  channel.skill_code = spec.skill_code;
  channel.transport = spec.transport;
  channel.url = spec.url;
  channel.headers = spec.headers;
  channel.auth_type = spec.auth_type;
  // Assigns only the base part that the spec shares with the channel's auth settings; members the
  // derived type adds keep their defaults.
  static_cast<types::MCPChannelAuthConfig&>(channel.auth_config) = spec.auth_config;
  auto normalized = normalize_mcp_channel(&channel, spec.status == "active");
  if (!normalized) return fail(fmt::format("configured MCP channel {} is invalid", go_quote(spec.channel)));
  if (normalized->auth_type == "oauth" && normalized->auth_config.handler != kOAuthHandler) {
    return fail(fmt::format("oauth authorization only supports handler {}", go_quote(kOAuthHandler)));
  }
  return std::move(*normalized);
}

Result<std::optional<PreparedSkillPackage>> prepare_builtin_connector_skill(std::string_view skills_dir,
                                                                           const types::MCPChannel& channel) {
  if (channel.skill_code.empty()) return std::optional<PreparedSkillPackage>{};
  auto pkg = package_builtin_skill_directory((std::filesystem::path(skills_dir) / channel.skill_code).string());
  if (!pkg) return fail(pkg.error());
  // The skill code is also what the definition records, so folder, manifest and definition must
  // agree on one name.
  if (pkg->manifest.name != channel.skill_code) {
    return fail(fmt::format("SKILL.md name {} must match directory {}", go_quote(pkg->manifest.name),
                            go_quote(channel.skill_code)));
  }
  return std::optional<PreparedSkillPackage>{std::move(*pkg)};
}

Result<std::string> sync_system_connector_template(const Context& ctx, const sql::Db& db, std::string_view skills_dir,
                                                   const types::MCPConnectorSpec& spec, platform::Clock* clock) {
  std::lock_guard lock(system_connector_template_sync_mu);
  if (!db.is_open()) return fail("database is required");
  auto channel = normalize_system_connector_spec(spec);
  if (!channel) return fail(channel.error());
  auto pkg = prepare_builtin_connector_skill(skills_dir, *channel);
  if (!pkg) return fail(pkg.error());
  platform::Clock& clk = clock ? *clock : platform::system_clock();
  std::string operation;
  auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    // The upsert works on a copy, so the template below is built from the channel exactly as
    // normalized.
    types::MCPChannel row = *channel;
    if (auto s = db::upsert_mcp_channel(ctx, tx, row); !s) return fail(platform::wrap(s.error(), "upsert system MCP channel"));
    auto op = sync_template_tx(ctx, tx, *channel, *pkg ? &**pkg : nullptr, clk);
    if (!op) return fail(op.error());
    operation = std::move(*op);
    return {};
  });
  if (!st) return fail(st.error());
  return operation;
}

}  // namespace malvoss::service::plugin
