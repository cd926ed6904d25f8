/*
 * Registers, revises and probes custom MCP server plugins for an organisation. Adding and updating
 * both pass the caller's input through one check, which normalises it, applies the rules of the
 * chosen transport and encodes the definition text that a new revision stores. Each of the two
 * does its database reads and writes in a single transaction, so a refusal at any step leaves no
 * half-written plugin or revision. The probe stores nothing: it connects to the described HTTP or
 * SSE server, goes through start, initialize and one tool listing in that order, and reports the
 * first step that failed.
 */
#include "service/plugin/mcp_plugin.hpp"

#include <algorithm>

#include "infra/db/plugin_dao.hpp"
#include "platform/http/outbound_guard.hpp"
#include "platform/mcp/client.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "service/definition/plugin_definition.hpp"
#include "service/plugin/access.hpp"
#include "service/plugin/mcp_channel.hpp"
#include "service/plugin/service.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace sql = platform::sql;
namespace mcp = platform::mcp;
using platform::trim_space;

namespace {

std::unexpected<Error> invalid(std::string_view message) { return std::unexpected(invalid_mcp_config(message)); }

std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }
std::string trimmed_lower(std::string_view s) { return platform::to_lower(trim_space(s)); }

// A line break inside a header value would end that header early, so callers refuse the token when
// this is true. They pass trimmed text, so only a break in the middle matters: " tok\n" passes as
// "tok", "a\nb" does not.
bool has_cr_lf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Arguments, environment, and headers stay exactly as given, because blanks there may carry
// meaning. Code, transport and provider are also lowercased, so " Tracker " and "tracker" become
// the same code before the slug, reserved-name and uniqueness checks see them.
MCPPluginConfig normalized(const MCPPluginConfig& in) {
  MCPPluginConfig out = in;
  out.code = trimmed_lower(in.code);
  out.name = trimmed(in.name);
  out.description = trimmed(in.description);
  out.transport = trimmed_lower(in.transport);
  // A blank transport means HTTP; this has to run after trimming so that "  " counts as blank too.
  if (out.transport.empty()) out.transport = std::string(definition::kMCPTransportHTTP);
  out.url = trimmed(in.url);
  out.bearer_token = trimmed(in.bearer_token);
  out.command = trimmed(in.command);
  out.provider = trimmed_lower(in.provider);
  return out;
}

// A UUID is 36 characters with four hyphens, so the result is "mcp-" plus 32 hex digits: 36
// characters, inside the slug limit of 64.
std::string default_mcp_code() {
  std::string id = platform::crypto::uuid_v4();
  std::erase(id, '-');
  return "mcp-" + id;
}

// Built once, on first use, and then shared by every call; the language makes that first
// initialisation thread-safe. If creation fails, the null is kept for the life of the process, and
// the caller has to check for it.
const std::shared_ptr<const platform::http::OutboundGuard>& default_outbound_guard() {
  static const std::shared_ptr<const platform::http::OutboundGuard> guard = [] {
    auto g = platform::http::OutboundGuard::create({});
    return g ? *g : nullptr;
  }();
  return guard;
}

// Zero stands for a missing id. Both ids end up in stored rows and in the creator filter of
// updates, so they are checked before the database is touched.
Status require_identity(std::uint64_t org, std::uint64_t uin) {
  if (org == 0 || uin == 0) return invalid("organization and user identity are required");
  return {};
}

}  // namespace

// The comparison is exact, so the code must already be lowercased: "TOVRIN" is caught only because
// normalisation runs first.
bool is_reserved_mcp_name(std::string_view code) { return code == "tovrin"; }

bool is_plugin_identity_conflict(const Error& err) { return sql::is_unique_violation(err); }

// Expects a normalised config, since a command of blanks would not count as empty here. Embedded
// NULs are refused because process arguments and environment entries are NUL-terminated strings,
// and anything after one would be cut off. Empty arguments and empty environment values are
// accepted.
Result<MCPPluginConfig> validate_mcp_stdio_config(const MCPPluginConfig& config) {
  if (config.command.empty() || has_nul(config.command))
    return invalid("stdio command is required and cannot contain NUL");
  for (const auto& arg : config.args)
    if (has_nul(arg)) return invalid("stdio argument cannot contain NUL");
  for (const auto& [name, value] : config.env) {
    if (!env_name_pattern().full_match(name)) return invalid("stdio environment variable name is invalid");
    if (has_nul(value)) return invalid("stdio environment variable value cannot contain NUL");
  }
  return config;
}

// Checks run from cheap to costly and stop at the first failure, so a caller sees one message at a
// time. The returned config is the normalised copy, which add and update use for the plugin row so
// that it agrees with the definition.
Result<ValidatedMCPConfig> validate_mcp_plugin_config(const MCPPluginConfig& input) {
  MCPPluginConfig cfg = normalized(input);
  if (!mcp_code_pattern().full_match(cfg.code)) return invalid("code must be a lowercase slug of at most 64 characters");
  if (is_reserved_mcp_name(cfg.code)) return invalid("MCP code is reserved");
  if (cfg.name.empty()) return invalid("name is required");
  // The limit counts bytes, not characters: 85 three-byte characters make 255 bytes and fit, one
  // more byte does not.
  if (cfg.name.size() > 255) return invalid("name is too long");

  definition::MCPDefinition def;
  def.schema = std::string(definition::kSchemaMCPV1);
  def.transport = cfg.transport;
  def.name = cfg.code;
  def.provider = cfg.provider;
  // Only the fields of the chosen transport are copied into the definition. A command sent with an
  // HTTP config, or a URL sent with stdio, is dropped from the stored text without an error.
  if (cfg.transport == definition::kMCPTransportHTTP || cfg.transport == definition::kMCPTransportSSE) {
    if (has_cr_lf(cfg.bearer_token)) return invalid("Bearer token contains invalid characters");
    if (auto st = validate_mcp_connection(cfg.url, cfg.headers); !st) return std::unexpected(st.error());
    def.url = cfg.url;
    def.bearer_token = cfg.bearer_token;
    def.headers = cfg.headers;
  } else if (cfg.transport == definition::kMCPTransportStdio) {
    auto stdio = validate_mcp_stdio_config(cfg);
    if (!stdio) return std::unexpected(stdio.error());
    def.command = stdio->command;
    def.args = stdio->args;
    def.env = stdio->env;
  } else {
    return invalid("transport must be http, sse, or stdio");
  }

  auto encoded = json::encode(def);  // std::map members are written in key order
  if (!encoded) return invalid("unable to encode MCP definition");
  // The size is measured on the encoded JSON, so key names, quotes and escapes count towards the
  // 65536 bytes; exactly 65536 passes.
  if (encoded->size() > kMaxMCPDefinitionBytes) return invalid("MCP definition is too large");
  // The finished text goes through the general plugin definition check as well, so this path
  // cannot store something that check would refuse.
  if (!definition::validate_plugin_definition(kKindMCP, *encoded)) return invalid("invalid MCP definition");
  return ValidatedMCPConfig{std::move(*encoded), std::move(cfg)};
}

// The new plugin, its first published revision and the creator's owner role are committed together
// or not at all.
Result<PluginView> PluginServiceImpl::add_mcp_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                     const AddMCPPluginRequest* req) const {
  if (auto st = require_identity(org, uin); !st) return std::unexpected(st.error());
  if (!req) return invalid("request is required");
  MCPPluginConfig input = *req;
  if (trim_space(input.code).empty()) input.code = default_mcp_code();
  // The provider is not the caller's to choose; whatever was sent is discarded before validation.
  input.provider.clear();
  auto valid = validate_mcp_plugin_config(input);
  if (!valid) return std::unexpected(valid.error());
  const MCPPluginConfig& cfg = valid->config;

  // Declared outside the transaction so that the row filled in there can still be turned into a
  // view after the commit.
  types::Plugin plugin;
  auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    // This lookup gives the common duplicate a clear message, but two concurrent adds can both
    // find nothing. The unique constraint decides between them, which is why the insert below
    // translates its violation to the same message.
    auto existing = db::get_organization_plugin_by_identity(ctx, tx, org, kKindMCP, cfg.code);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return invalid("MCP code already exists");

    plugin = new_org_mcp_plugin("plugin_" + platform::crypto::uuid_v4(), org, cfg.code, cfg.name, cfg.description, uin);
    plugin.current_revision = 1;
    if (auto created = db::create_plugin(ctx, tx, plugin); !created) {
      if (is_plugin_identity_conflict(created.error())) return invalid("MCP code already exists");
      return created;
    }

    types::PluginRevision rev;
    rev.plugin_id = plugin.id;
    rev.revision = 1;
    rev.status = std::string(kRevisionPublished);
    rev.definition.text = valid->definition;
    rev.published_by_type = std::string(kPublishedByUser);
    rev.published_by_id = uin;
    rev.published_at = now_clock().now();
    if (auto s = db::create_plugin_revision(ctx, tx, rev); !s) return s;
    if (auto s = db::set_plugin_current_revision(ctx, tx, db::unscoped, plugin.id, 1, uin); !s) return s;
    // Granting ownership on the same transaction keeps a plugin from existing without an owner if
    // this step fails.
    return PluginAccessManager(tx).ensure_plugin_resource_owner(ctx, org, plugin.id, uin);
  });
  // A uniqueness violation may also come out of a later step or the commit itself, so it is
  // translated here once more.
  if (!st) {
    if (is_plugin_identity_conflict(st.error())) return invalid("MCP code already exists");
    return std::unexpected(st.error());
  }
  return plugin_view(plugin);
}

// Every accepted edit appends a revision and moves the plugin's pointer to it; the earlier
// revisions are not rewritten. Another member's plugin yields the same not-found error as a
// missing one.
Result<PluginView> PluginServiceImpl::update_mcp_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                        std::string_view plugin_public_id,
                                                        const UpdateMCPPluginRequest* req) const {
  if (auto st = require_identity(org, uin); !st) return std::unexpected(st.error());
  const std::string public_id = trimmed(plugin_public_id);
  if (public_id.empty()) return invalid("plugin_id is required");
  if (!req) return invalid("request is required");

  types::Plugin plugin;
  auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    // Only the creator may revise it; the row stays locked until the commit.
    sql::Query q = sql::where("owner_scope = ? AND org_id = ? AND public_id = ? AND created_by = ?",
                              {types::kOwnerScopeOrganization, org, public_id, uin});
    q.for_update = true;
    auto found = sql::first<types::Plugin>(ctx, tx, q);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(ErrPluginNotFound);
    plugin = **found;
    if (plugin.kind != kKindMCP) return invalid("plugin kind must be mcp");
    if (plugin.status != kStatusActive) return invalid("MCP plugin must be active");

    MCPPluginConfig input = *req;
    // A blank code or description means "keep the stored value". The name has no such fallback, so
    // a blank name fails validation.
    if (trim_space(input.code).empty()) input.code = plugin.code;
    if (trim_space(input.description).empty()) input.description = plugin.description;
    // The caller's provider is dropped, then refilled from the current definition, so an edit
    // carries the stored provider forward.
    input.provider.clear();
    auto current = db::get_current_plugin_revision(ctx, tx, &plugin);
    if (!current) return std::unexpected(current.error());
    if (*current) {
      auto connector = definition::connector_from_definition((*current)->definition.text);
      if (!connector) return std::unexpected(connector.error());
      if (*connector) return invalid("platform connector must be reconnected instead of edited as a custom MCP");
      auto server = definition::mcp_from_definition((*current)->definition.text);
      if (!server) return std::unexpected(server.error());
      if (*server) input.provider = (*server)->provider;
    }
    auto valid = validate_mcp_plugin_config(input);
    if (!valid) return std::unexpected(valid.error());
    // Compared after normalisation, so " TRACKER " still matches the stored "tracker".
    if (valid->config.code != plugin.code) return invalid("MCP code cannot be changed");

    types::PluginRevision rev;
    rev.plugin_id = plugin.id;
    // Read under the row lock, so concurrent updates get successive numbers: 1 becomes 2, then 3.
    // A plugin with no revision yet starts at 1.
    rev.revision = plugin.current_revision > 0 ? plugin.current_revision + 1 : 1;
    rev.status = std::string(kRevisionPublished);
    rev.definition.text = valid->definition;
    rev.published_by_type = std::string(kPublishedByUser);
    rev.published_by_id = uin;
    rev.published_at = now_clock().now();
    if (auto s = db::create_plugin_revision(ctx, tx, rev); !s) return s;
    auto updated = sql::update<types::Plugin>(
        ctx, tx, sql::where("id = ?", {plugin.id}),
        {sql::set("name", valid->config.name), sql::set("description", valid->config.description),
         sql::set("current_revision", rev.revision), sql::set("updated_by", uin)});
    if (!updated) return std::unexpected(updated.error());
    // Mirrors the update into the loaded row, so the view returned after the commit shows the new
    // values without a second read.
    plugin.name = valid->config.name;
    plugin.description = valid->config.description;
    plugin.current_revision = rev.revision;
    plugin.updated_by = uin;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return plugin_view(plugin);
}

Result<TestMCPPluginResponse> PluginServiceImpl::test_mcp_plugin(const Context& ctx,
                                                                 const TestMCPPluginRequest* req) const {
  if (!req) return invalid("request is required");
  std::string transport = trimmed_lower(req->transport);
  if (transport.empty()) transport = std::string(definition::kMCPTransportHTTP);
  if (transport != definition::kMCPTransportHTTP && transport != definition::kMCPTransportSSE)
    return invalid("stdio MCP connections are tested when a Worker starts the project Run");
  if (auto st = validate_mcp_connection(req->url, req->headers); !st) return std::unexpected(st.error());

  std::map<std::string, std::string> headers = req->headers;
  const std::string token = trimmed(req->bearer_token);
  if (has_cr_lf(token)) return invalid("Bearer token contains invalid characters");
  // A caller's own Authorization header, in any letter case, takes precedence over the token.
  if (!token.empty() && !has_mcp_header(headers, "authorization")) headers["Authorization"] = "Bearer " + token;

  const std::string url = trimmed(req->url);
  // Never stored or sent; it is built only to hold the probe to the same size limit as a saved
  // definition.
  definition::MCPDefinition probe;
  probe.schema = std::string(definition::kSchemaMCPV1);
  probe.name = "connection-test";
  probe.transport = transport;
  probe.url = url;
  probe.headers = headers;
  auto encoded = json::encode(probe);
  if (!encoded || encoded->size() > kMaxMCPDefinitionBytes) return invalid("MCP definition is too large");

  // One deadline covers start, initialize and the listing together, so a server that is slow at
  // each step cannot add up to several timeouts.
  auto [test_ctx, cancel] = platform::with_timeout(ctx, mcp_test_timeout);
  mcp::ClientOptions options;
  options.transport =
      transport == definition::kMCPTransportSSE ? mcp::ClientTransport::sse : mcp::ClientTransport::streamable_http;
  options.url = url;
  options.headers.assign(headers.begin(), headers.end());
  options.timeout = mcp_test_timeout;
  // Without a configured guard the default one applies; the probe never connects unguarded.
  options.outbound_guard = outbound_guard ? outbound_guard : default_outbound_guard();
  if (!options.outbound_guard) return invalid("unable to create MCP client");
  auto client = mcp::McpClient::create(std::move(options));
  if (!client) return invalid("unable to create MCP client");
  // Only the failing step is reported; the transport's own error may name internal addresses.
  struct Closer {
    // Declared after the client, so it is destroyed first and closes the connection on every
    // return below, failures included.
    mcp::McpClient& c;
    ~Closer() { c.close(); }
  } closer{**client};
  if (auto st = (*client)->start(test_ctx); !st) return invalid("MCP connection failed");
  auto init = (*client)->initialize(test_ctx, "2025-11-25", {"Tovrin MCP Test", "1.0"});
  // A connection error may surface only at the first request, so it is told apart here from a
  // server that answered badly.
  if (!init) return invalid(init.error().is(mcp::ErrConnect) ? "MCP connection failed" : "MCP initialize failed");
  auto tools = (*client)->list_tools(test_ctx);
  if (!tools) return invalid("MCP tools/list failed");
  cancel();
  // The count comes from a single listing call; further pages are not fetched.
  return TestMCPPluginResponse{true, static_cast<std::int64_t>(tools->tools.size())};
}

}  // namespace malvoss::service::plugin
