// One member's connection to one MCP channel: an organisation "mcp" plugin created by that
// member, whose revisions are the channel's system connector template filled with the member's
// credential values. Credentials are resolved and the connection tested before any transaction.
#include <fmt/format.h>

#include "adapter/account/edition.hpp"
#include "infra/db/mcp_channel_dao.hpp"
#include "infra/db/plugin_dao.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "service/definition/mcp_connector_binding.hpp"
#include "service/plugin/access.hpp"
#include "service/plugin/managed_credentials.hpp"
#include "service/plugin/mcp_channel.hpp"
#include "service/plugin/service.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace sql = platform::sql;
using platform::fail;
using platform::trim_space;

namespace {

constexpr std::string_view kPurposeConnector = "mcp_connector";
// Used both by the check at the start of the refresh transaction and by the guarded update at its
// end, so either way of losing the race reads the same.
constexpr std::string_view kConcurrentChange = "managed connector changed concurrently; retry the connection";

// Returns the bare unexpected value, which converts to a Status as well as to a Result of whatever
// type the calling function returns.
std::unexpected<Error> invalid(std::string_view message) { return std::unexpected(invalid_mcp_config(message)); }

// The connector's code is derived from both ids, so a zero in either is refused before a lookup or
// an insert can use it.
Status require_identity(std::uint64_t org, std::uint64_t uin) {
  if (org == 0 || uin == 0) return invalid("organization and user identity are required");
  return {};
}

// A channel without a Skill code is "mcp_only" whatever its transport; with a Skill code, the
// transport decides between "skill_only" and "hybrid".
std::string mode_of(const types::MCPChannel& channel) {
  if (channel.skill_code.empty()) return "mcp_only";
  return channel.transport.empty() ? "skill_only" : "hybrid";
}

// Holds just what the channel itself tells. The connection state, plugin id and authorization
// status are left for the callers to fill in per member.
MCPPlatformView base_view(const types::MCPChannel& channel) {
  MCPPlatformView v;
  v.code = channel.channel;
  v.name = channel.name;
  v.description = channel.description;
  v.mode = mode_of(channel);
  v.auth_type = channel.auth_type;
  v.auth_description = channel.auth_config.description;
  for (const auto& f : channel.auth_config.fields) {
    v.auth_fields.push_back({f.key, f.label, f.type, f.required, f.placeholder, f.description});
  }
  return v;
}

// The member's live connector of the channel; a row another member created counts as none.
Result<std::optional<types::Plugin>> find_connector(const Context& ctx, const sql::Db& db, std::uint64_t org,
                                                    std::uint64_t uin, std::string_view channel) {
  auto found = db::get_organization_plugin_by_identity(ctx, db, org, kKindMCP, platform_plugin_code(org, uin, channel));
  if (!found) return fail(found.error());
  if (*found && (*found)->created_by != uin) return std::optional<types::Plugin>{};
  return found;
}

// Every binding of the template names a credential that `values` fills.
Status validate_managed_credential_bindings(const definition::ConnectorDefinition* tmpl,
                                            const std::map<std::string, std::string>& values) {
  if (!tmpl) return invalid("connector template definition is invalid");
  const auto& b = tmpl->auth.bindings;
  // Walks the four places a credential can be put; the pointer list compiles only while the four
  // maps share one type.
  for (const auto* map : {&b.skill_env, &b.mcp_headers, &b.mcp_env, &b.mcp_query}) {
    for (const auto& [key, expression] : *map) {
      auto refs = definition::connector_binding_references(expression);
      if (!refs) return invalid("managed connector binding is invalid");
      for (const auto& name : refs->names) {
        auto it = values.find(name);
        if (it == values.end() || it->second.empty()) {
          return invalid("managed credential provider did not return a required value");
        }
      }
    }
  }
  return {};
}

// The submitted values of a "form" channel, trimmed and checked against its fields.
Result<std::map<std::string, std::string>> validate_channel_auth_values(const types::MCPChannel& channel,
                                                                        const ConnectMCPPlatformRequest* req) {
  std::map<std::string, std::string> values;
  if (req) {
    // Keys are trimmed as well as values, so two keys that differ only in outer spaces fall
    // together and the later one wins.
    for (const auto& [k, v] : req->auth_values) values[std::string(trim_space(k))] = std::string(trim_space(v));
  }
  const auto& fields = channel.auth_config.fields;
  for (const auto& f : fields) {
    auto it = values.find(f.key);
    // A value of spaces only has become empty by now and counts as missing. Required fields are
    // checked before unknown ones, so a misspelt required key is reported as the missing field.
    if (f.required && (it == values.end() || it->second.empty())) return invalid(f.label + " is required");
  }
  for (const auto& [k, v] : values) {
    const bool declared = std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.key == k; });
    if (!declared) return invalid("unknown authorization field");
    if (v.find('\0') != std::string::npos) return invalid("authorization value contains NUL");
  }
  return values;
}

}  // namespace

// Must accept the same handlers, in the same order, as `resolve_managed_credentials`, because the
// connect path asks here first and resolves afterwards. The configured service is asked first; the
// API key issuer stands in for a single handler name.
bool PluginServiceImpl::can_resolve_managed_credentials(std::string_view handler) const {
  if (can_resolve(managed_credentials.get(), handler)) return true;
  return trim_space(handler) == "quelbo" && api_key_issuer != nullptr;
}

// Managed channels need a handler that can be resolved here, and OAuth channels the one supported
// handler. Other types, "form" and "none" among them, need nothing from the server's configuration
// and count as connectable.
bool PluginServiceImpl::channel_can_connect(const types::MCPChannel* channel) const {
  if (!channel) return false;
  if (channel->auth_type == "managed") return can_resolve_managed_credentials(channel->auth_config.handler);
  if (channel->auth_type == "oauth") return trim_space(channel->auth_config.handler) == "baidu-netdisk";
  return true;
}

Result<std::map<std::string, std::string>> PluginServiceImpl::resolve_managed_credentials(
    const Context& ctx, std::string_view handler, std::string_view connector_code, std::string_view connector_name,
    std::string_view purpose) const {
  if (can_resolve(managed_credentials.get(), handler)) {
    return managed_credentials->resolve(ctx, handler, connector_code, connector_name, purpose);
  }
  if (trim_space(handler) == "quelbo" && api_key_issuer) {
    // A service with one provider, built for this call alone. It is given the fixed name instead
    // of `handler`, which may still carry outer spaces.
    const ManagedCredentialService issuer_only({{"quelbo", new_api_key_issuer_credential_provider(api_key_issuer)}});
    return issuer_only.resolve(ctx, "quelbo", connector_code, connector_name, purpose);
  }
  return fail("managed credential handler is unavailable");
}

// Lists the active channels together with this member's state on each. For most types a stored
// connector means connected; for OAuth the status in the connector's current revision decides.
Result<ListMCPPlatformsResponse> PluginServiceImpl::list_mcp_platforms(const Context& ctx, std::uint64_t org,
                                                                       std::uint64_t uin) const {
  if (auto st = require_identity(org, uin); !st) return fail(st.error());
  auto channels = db::list_active_mcp_channels(ctx, db);
  if (!channels) return fail(channels.error());
  ListMCPPlatformsResponse out;
  for (const auto& raw : *channels) {
    auto channel = normalize_mcp_channel(&raw, true);
    // A channel that does not normalise is left out and the others are still listed, whereas a
    // database error fails the whole list.
    if (!channel) continue;
    MCPPlatformView view = base_view(*channel);
    view.auto_connect_supported = channel_can_connect(&*channel);
    const bool oauth = channel->auth_type == "oauth";
    // Stands as the answer when there is no connector, no current revision or no OAuth section in
    // the definition.
    if (oauth) view.authorization_status = "disconnected";
    auto connector = find_connector(ctx, db, org, uin, channel->channel);
    if (!connector) return fail(connector.error());
    if (*connector) {
      view.plugin_id = (*connector)->public_id;
      view.connected = !trim_space(view.plugin_id).empty();
      if (oauth) {
        auto rev = db::get_current_plugin_revision(ctx, db, &**connector);
        if (!rev) return fail(rev.error());
        if (*rev) {
          auto d = definition::connector_from_definition((*rev)->definition.text);
          if (!d) return fail(d.error());
          if (*d && (*d)->auth.oauth) view.authorization_status = (*d)->auth.oauth->status;
        }
        // A stored connector with another status, say "disconnected", therefore keeps its
        // `plugin_id` in the view but is shown as not connected.
        view.connected = view.authorization_status == "active";
      }
    }
    out.platforms.push_back(std::move(view));
  }
  return out;
}

namespace {

// The live connection test for an "http" server of an instantiated definition; 0 when none.
Result<std::int64_t> test_http_definition(const PluginServiceImpl& svc, const Context& ctx,
                                          std::string_view definition) {
  auto server = definition::mcp_from_definition(definition);
  if (!server) return fail(server.error());
  if (!*server || (*server)->transport != definition::kMCPTransportHTTP) return std::int64_t{0};
  TestMCPPluginRequest probe{(*server)->transport, (*server)->url, (*server)->bearer_token, (*server)->headers};
  auto tested = svc.test_mcp_plugin(ctx, &probe);
  if (!tested) return fail(tested.error());
  return tested->tool_count;
}

}  // namespace

// Connects the member to a channel, or returns the connector that is already there. An existing
// one is changed only when it is managed and its stored values no longer fit the template. A new
// one is instantiated, tested and then written in one transaction. `req` matters only for a new
// "form" connector and may be null.
Result<ConnectMCPPlatformResponse> PluginServiceImpl::connect_mcp_platform(const Context& ctx, std::uint64_t org,
                                                                           std::uint64_t uin,
                                                                           std::string_view platform_code,
                                                                           const ConnectMCPPlatformRequest* req) const {
  if (auto st = require_identity(org, uin); !st) return fail(st.error());
  const std::string code = platform::to_lower(trim_space(platform_code));
  auto channel = get_supported_mcp_channel(ctx, code);
  if (!channel) return fail(channel.error());
  if (!*channel) return invalid("MCP platform is not configured or active");
  // Refers into `channel`, which therefore has to outlive the uses of `ch` below.
  const types::MCPChannel& ch = **channel;
  if (ch.auth_type == "oauth") return invalid("OAuth connector must use the OAuth authorization endpoint");
  const std::string connector_code = platform_plugin_code(org, uin, ch.channel);

  // Looks the identity up directly instead of through `find_connector`, so that a row made by
  // another member ends in "not found" here and does not lead on to an insert under a code already
  // taken.
  auto existing = db::get_organization_plugin_by_identity(ctx, db, org, kKindMCP, connector_code);
  if (!existing) return fail(existing.error());
  if (*existing) {
    types::Plugin connector = **existing;
    if (connector.created_by != uin) return fail(ErrPluginNotFound);
    // Stays 0 unless a refresh runs its test, so a reply for an unchanged connector says nothing
    // about how many tools it offers.
    std::int64_t tools = 0;
    if (ch.auth_type == "managed") {
      // Refresh only when the stored values no longer cover the template.
      if (!can_resolve_managed_credentials(ch.auth_config.handler)) {
        return invalid("managed credential handler is not configured");
      }
      auto tmpl = load_system_connector_template(ctx, ch);
      if (!tmpl) return fail(tmpl.error());
      auto current = db::get_current_plugin_revision(ctx, db, &connector);
      if (!current) return fail(current.error());
      if (!*current) return invalid("connected managed connector has no current revision");
      auto stored = definition::connector_from_definition((*current)->definition.text);
      if (!stored || !*stored) return invalid("connected managed connector definition is invalid");
      // Coverage asks only whether the current template's bindings can be filled. If the template
      // starts to name a credential that was not stored, the connector is refreshed; if it changes
      // in some other way, the stored revision stays in use.
      const bool covered = (*stored)->auth.type == "managed" &&
                           validate_managed_credential_bindings(&tmpl->definition, (*stored)->auth.values);
      if (!covered) {
        auto values = resolve_managed_credentials(ctx, ch.auth_config.handler, ch.channel, ch.name, kPurposeConnector);
        if (!values) return fail(platform::wrap(values.error(), "resolve managed connector credentials"));
        if (auto st = validate_managed_credential_bindings(&tmpl->definition, *values); !st) return fail(st.error());
        auto definition = instantiate_system_connector_definition(&tmpl->definition, &*values);
        if (!definition) return fail(definition.error());
        // The network call is made before the transaction opens, so no transaction is held during
        // it, and a server that fails the test leaves the old revision current.
        auto tested = test_http_definition(*this, ctx, *definition);
        if (!tested) return fail(tested.error());
        tools = *tested;
        // The revision seen before the slow steps is the token for the race check: the transaction
        // goes through only if the connector is still at it. The next number is one higher, so 4
        // gives 5, while a connector with no revision yet (0) gives 1.
        const std::int64_t read_revision = connector.current_revision;
        const std::int64_t next = read_revision > 0 ? read_revision + 1 : 1;
        auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
          auto again = db::get_plugin_by_id(ctx, tx, db::unscoped, connector.id);
          if (!again) return fail(again.error());
          if (!*again || (*again)->deleted_at || (*again)->current_revision != read_revision)
            return fail(std::string(kConcurrentChange));
          types::PluginRevision revision;
          revision.plugin_id = connector.id;
          // Records which template revision the definition was filled from, separately from the
          // connector's own revision number.
          revision.source_plugin_revision_id = tmpl->revision.id;
          revision.revision = next;
          revision.status = std::string(kRevisionPublished);
          revision.definition.text = *definition;
          revision.published_by_type = std::string(kPublishedByUser);
          revision.published_by_id = uin;
          revision.published_at = now_clock().now();
          if (auto s = db::create_plugin_revision(ctx, tx, revision); !s) return s;
          // The condition on `current_revision` closes the gap between the check above and this
          // write. If another refresh got in between, no row matches, the call fails, and the
          // revision just inserted goes with the transaction.
          auto updated = tx.exec(ctx,
                                 "UPDATE tovrin_plugin SET current_revision = ?, updated_by = ?, updated_at = ? "
                                 "WHERE id = ? AND current_revision = ? AND deleted_at IS NULL",
                                 {next, uin, now_clock().now(), connector.id, read_revision});
          if (!updated) return fail(updated.error());
          if (updated->rows_affected != 1) return fail(std::string(kConcurrentChange));
          return {};
        });
        if (!st) return fail(st.error());
        // Brings the local copy in line with the committed row, as the reply is built from it
        // without another read.
        connector.current_revision = next;
        connector.updated_by = uin;
      }
    }
    MCPPlatformView view = base_view(ch);
    view.plugin_id = connector.public_id;
    view.connected = true;
    view.auto_connect_supported = channel_can_connect(&ch);
    return ConnectMCPPlatformResponse{std::move(view), plugin_view(connector), tools};
  }

  // The three branches differ in where the credentials come from, but each leaves a filled
  // definition and the id of the template revision behind it, so testing and storing are common to
  // them.
  InstantiatedConnector inst;
  if (ch.auth_type == "form") {
    auto values = validate_channel_auth_values(ch, req);
    if (!values) return fail(values.error());
    auto made = instantiate_system_connector_template(ctx, ch, &*values);
    if (!made) return fail(made.error());
    inst = std::move(*made);
  } else if (ch.auth_type == "none") {
    auto made = instantiate_system_connector_template(ctx, ch, nullptr);
    if (!made) return fail(made.error());
    inst = std::move(*made);
  } else if (ch.auth_type == "managed") {
    if (!can_resolve_managed_credentials(ch.auth_config.handler)) {
      return invalid("managed credential handler is not configured");
    }
    auto tmpl = load_system_connector_template(ctx, ch);
    if (!tmpl) return fail(tmpl.error());
    auto values = resolve_managed_credentials(ctx, ch.auth_config.handler, ch.channel, ch.name, kPurposeConnector);
    if (!values) return fail(platform::wrap(values.error(), "resolve managed connector credentials"));
    // A provider may succeed and still lack a value the template needs; that is caught here,
    // before the definition is built.
    if (auto st = validate_managed_credential_bindings(&tmpl->definition, *values); !st) return fail(st.error());
    auto definition = instantiate_system_connector_definition(&tmpl->definition, &*values);
    if (!definition) return fail(definition.error());
    inst = InstantiatedConnector{std::move(*definition), tmpl->revision.id};
  } else {
    // OAuth was turned away near the top, so what arrives here is a type this function does not
    // know.
    return invalid("unsupported connector authorization type");
  }

  // Tested before the plugin exists, so a wrong credential that makes the server refuse leaves no
  // half-made connector behind.
  auto tools = test_http_definition(*this, ctx, inst.definition);
  if (!tools) return fail(tools.error());

  types::Plugin plugin =
      new_org_mcp_plugin("plugin_" + platform::crypto::uuid_v4(), org, connector_code, ch.name, ch.description, uin);
  // The order matters: the revision needs `plugin.id` from the first insert, and the plugin can
  // point at revision 1 only once that is stored. The owner binding comes last, and if it fails
  // nothing of the connector remains.
  auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    if (auto s = db::create_plugin(ctx, tx, plugin); !s) return s;
    types::PluginRevision revision;
    revision.plugin_id = plugin.id;
    revision.source_plugin_revision_id = inst.template_revision_id;
    revision.revision = 1;
    revision.status = std::string(kRevisionPublished);
    revision.definition.text = inst.definition;
    revision.published_by_type = std::string(kPublishedByUser);
    revision.published_by_id = uin;
    revision.published_at = now_clock().now();
    if (auto s = db::create_plugin_revision(ctx, tx, revision); !s) return s;
    if (auto s = db::set_plugin_current_revision(ctx, tx, db::unscoped, plugin.id, 1, uin); !s) return s;
    return PluginAccessManager(tx).ensure_plugin_resource_owner(ctx, org, plugin.id, uin);
  });
  MCPPlatformView view = base_view(ch);
  view.connected = true;
  view.auto_connect_supported = true;
  if (!st) {
    // A concurrent first connect of the same member may have won the identity.
    auto winner = find_connector(ctx, db, org, uin, ch.channel);
    if (winner && *winner) {
      view.plugin_id = (*winner)->public_id;
      return ConnectMCPPlatformResponse{std::move(view), plugin_view(**winner), *tools};
    }
    return fail(st.error());
  }
  // The current revision was set in the database only; without this line the reply would show the
  // plugin as it was before its revision was published.
  plugin.current_revision = 1;
  view.plugin_id = plugin.public_id;
  return ConnectMCPPlatformResponse{std::move(view), plugin_view(plugin), *tools};
}

// Tests the connector as it is stored, with the credentials in its current revision, and writes
// nothing. Another member's connector counts as not connected.
Result<TestMCPPluginResponse> PluginServiceImpl::test_mcp_platform(const Context& ctx, std::uint64_t org,
                                                                   std::uint64_t uin,
                                                                   std::string_view platform_code) const {
  if (auto st = require_identity(org, uin); !st) return fail(st.error());
  auto channel = get_supported_mcp_channel(ctx, platform::to_lower(trim_space(platform_code)));
  if (!channel) return fail(channel.error());
  if (!*channel) return invalid("MCP platform is not configured or active");
  auto connector = find_connector(ctx, db, org, uin, (*channel)->channel);
  if (!connector) return fail(connector.error());
  if (!*connector) return invalid("MCP platform is not connected");
  auto rev = db::get_current_plugin_revision(ctx, db, &**connector);
  if (!rev) return fail(rev.error());
  if (!*rev) return invalid("MCP platform has no published revision");
  auto server = definition::mcp_from_definition((*rev)->definition.text);
  if (!server) return fail(server.error());
  // A definition may lack a server or have one without a URL, and then there is nothing to call.
  // Unlike the test made while connecting, this is an error and not a count of 0, because the test
  // is all the user asked for.
  if (!*server || trim_space((*server)->url).empty()) {
    return invalid("MCP platform does not expose a testable MCP service");
  }
  TestMCPPluginRequest probe{(*server)->transport, (*server)->url, (*server)->bearer_token, (*server)->headers};
  return test_mcp_plugin(ctx, &probe);
}

}  // namespace malvoss::service::plugin
