/*
 * Checks plugin definitions held as JSON and reads typed parts out of them.
 * validate_plugin_definition picks a validator by kind; an mcp definition may be a plain server or
 * a connector, told apart by its schema tag. The reading functions validate before they hand
 * anything out, and an empty optional from them means that the definition has no such part, as
 * opposed to an error. For a connector, mcp_from_definition also fills the credential values into
 * a copy of the server. Nothing is kept between calls except the compiled patterns.
 */
#include "service/definition/plugin_definition.hpp"

#include <algorithm>
#include <array>

#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"
#include "platform/http/url.hpp"
#include "service/definition/mcp_connector_binding.hpp"

namespace malvoss::service::definition {

using platform::fail;
using platform::Regex;
using platform::Result;
using platform::Status;

namespace {

// A digit may not come first: "A9" passes, "9A" does not. An empty name fails too.
const Regex& env_name_pattern() {
  static const Regex re = Regex::must_compile("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}

// The token characters of HTTP.
const Regex& header_name_pattern() {
  // The plus sign demands at least one character. Space and colon are outside the set, so "X Key"
  // is refused.
  static const Regex re = Regex::must_compile(R"(^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$)");
  return re;
}

bool blank(std::string_view s) { return platform::trim_space(s).empty(); }
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Just the tag of a document.
struct SchemaProbe {
  // Decoding picks this one field out of a larger document, which lets the tag be read before the
  // document's type is known.
  std::string schema;
  static constexpr auto json_record() {
    using T = SchemaProbe;
    return json::record("schemaProbe", json::field("schema", &T::schema));
  }
};

// Older connector documents name the credential that becomes the server's bearer token inside
// auth.bindings; it is honoured when reading, never written.
struct LegacyBindings {
  // The name of a credential to look up in auth.values, not the token itself.
  std::string mcp_bearer_token;
  static constexpr auto json_record() {
    using T = LegacyBindings;
    return json::record("legacyBindings", json::field("mcp_bearer_token", &T::mcp_bearer_token));
  }
};
struct LegacyAuth {
  LegacyBindings bindings;
  static constexpr auto json_record() {
    using T = LegacyAuth;
    return json::record("legacyAuth", json::field("bindings", &T::bindings));
  }
};
// Follows only the path auth.bindings.mcp_bearer_token; the two records above exist to match that
// nesting.
struct LegacyConnector {
  LegacyAuth auth;
  static constexpr auto json_record() {
    using T = LegacyConnector;
    return json::record("legacyConnector", json::field("auth", &T::auth));
  }
};

Status validate_skill(std::string_view raw) {
  auto def = json::decode<SkillDefinition>(raw);
  if (!def) return fail(def.error());
  if (def->schema != kSchemaSkillV1) {
    return fail("unsupported skill definition schema " + platform::go_quote(def->schema));
  }
  // The package counts only with both its upload id and its hash, and blanks count as missing. A
  // github source with a URL is enough by itself, and its type may be in any letter case.
  const bool packaged = def->artifact && !blank(def->artifact->file_upload_id) && !blank(def->artifact->sha256);
  const bool sourced = def->source && platform::equal_fold(def->source->type, "github") && !blank(def->source->url);
  if (!packaged && !sourced) return fail("skill definition requires artifact file_upload_id and sha256, or a github source");
  return {};
}

Status validate_workflow(std::string_view raw) {
  auto def = json::decode<WorkflowDefinition>(raw);
  if (!def) return fail(def.error());
  if (def->schema != kSchemaWorkflowV1) {
    return fail("unsupported workflow definition schema " + platform::go_quote(def->schema));
  }
  // The workflow body is raw JSON text. It must be there and well-formed, but its shape is not
  // looked at here.
  if (def->definition.empty() || !json::valid(def->definition.text)) return fail("workflow definition is required");
  return {};
}

// The transport decides which fields matter: the URL for the two remote ones; command, arguments
// and environment for stdio. Fields that belong to the other group are not checked.
Status validate_mcp_server(const MCPDefinition& def) {
  if (def.transport == kMCPTransportHTTP || def.transport == kMCPTransportSSE) {
    if (blank(def.url)) return fail("mcp remote definition requires url");
    return {};
  }
  if (def.transport == kMCPTransportStdio) {
    // Commands, arguments and environment entries reach a process as NUL-terminated strings, so a
    // NUL inside one would cut it short.
    if (blank(def.command) || has_nul(def.command)) return fail("mcp stdio definition requires a command without NUL");
    if (std::any_of(def.args.begin(), def.args.end(), has_nul)) {
      return fail("mcp stdio definition argument cannot contain NUL");
    }
    for (const auto& [name, value] : def.env) {
      if (!env_name_pattern().match(name) || has_nul(value)) return fail("mcp stdio definition environment is invalid");
    }
    return {};
  }
  return fail("unsupported mcp transport " + platform::go_quote(def.transport));
}

// The expressions are checked for syntax only, as no set of known credentials is passed. A
// reference to a credential without a value is accepted here and simply yields nothing when
// rendered. An empty map passes.
bool valid_bindings(const std::map<std::string, std::string>& bindings, bool (*name_ok)(const std::string&)) {
  return std::all_of(bindings.begin(), bindings.end(), [&](const auto& entry) {
    return name_ok(entry.first) && validate_connector_binding(entry.second).has_value();
  });
}

bool env_name_ok(const std::string& name) { return env_name_pattern().match(name); }
bool header_name_ok(const std::string& name) { return header_name_pattern().match(name); }
bool query_name_ok(const std::string& name) {
  // These characters separate the parts of a URL's query or end it, so they may not be part of a
  // parameter's name.
  return !blank(name) && name.find_first_of("&=?#") == std::string::npos;
}

Result<ConnectorDefinition> decode_connector(std::string_view raw) {
  auto def = json::decode<ConnectorDefinition>(raw);
  if (!def) return fail(def.error());
  return def;
}

Status validate_connector(std::string_view raw) {
  auto decoded = decode_connector(raw);
  if (!decoded) return fail(decoded.error());
  const ConnectorDefinition& def = *decoded;
  if (def.schema != kSchemaConnectorV1) {
    return fail("unsupported connector definition schema " + platform::go_quote(def.schema));
  }
  if (blank(def.channel)) return fail("connector channel is required");

  // The mode and the parts must agree both ways: hybrid needs a skill and an mcp, while the other
  // two modes need their own part and refuse the other. The checks below can then go by which
  // parts are present.
  if (def.mode == kConnectorModeHybrid) {
    if (!def.skill || !def.mcp) return fail("hybrid connector requires a skill and an mcp");
  } else if (def.mode == kConnectorModeMCPOnly) {
    if (!def.mcp || def.skill) return fail("mcp_only connector requires only an mcp");
  } else if (def.mode == kConnectorModeSkillOnly) {
    if (!def.skill || def.mcp) return fail("skill_only connector requires only a skill");
  } else {
    return fail("unsupported connector mode " + platform::go_quote(def.mode));
  }

  if (def.skill) {
    const ConnectorSkillDefinition& s = *def.skill;
    // Revisions count from 1, so a zero left by an absent field is refused as well.
    if (blank(s.code) || s.revision <= 0 || !s.artifact || blank(s.artifact->file_upload_id) ||
        blank(s.artifact->sha256)) {
      return fail("connector skill artifact is incomplete");
    }
  }
  if (def.mcp) {
    if (def.mcp->schema != kSchemaMCPV1) return fail("connector mcp schema must be mcp/v1");
    // The embedded server obeys the same rules as a standalone mcp definition.
    if (auto s = validate_mcp_server(*def.mcp); !s) return s;
  }
  if (def.auth.type == kConnectorAuthOAuth) {
    if (!def.auth.oauth) return fail("oauth connector requires oauth state");
    static constexpr std::array<std::string_view, 5> kStatuses = {
        kOAuthStatusPending, kOAuthStatusExchanging, kOAuthStatusActive, kOAuthStatusFailed,
        kOAuthStatusReauthorizationRequired};
    // A known status is enough to be valid, even pending or failed. Whether the connector is
    // usable is decided later, in mcp_from_definition.
    if (std::find(kStatuses.begin(), kStatuses.end(), def.auth.oauth->status) == kStatuses.end()) {
      return fail("unsupported connector oauth status " + platform::go_quote(def.auth.oauth->status));
    }
  }
  // Each group of bindings has its own rule for names, because the names end up in different
  // places: environment variables, headers or query parameters.
  const types::MCPChannelAuthBindings& b = def.auth.bindings;
  if (!valid_bindings(b.skill_env, env_name_ok)) return fail("connector skill environment binding is invalid");
  if (!valid_bindings(b.mcp_headers, header_name_ok)) return fail("connector MCP header binding is invalid");
  if (!valid_bindings(b.mcp_env, env_name_ok)) return fail("connector MCP environment binding is invalid");
  if (!valid_bindings(b.mcp_query, query_name_ok)) return fail("connector MCP query binding is invalid");
  return {};
}

Status validate_mcp(std::string_view raw) {
  auto probe = json::decode<SchemaProbe>(raw);
  if (!probe) return fail(probe.error());
  // A connector takes its own route. Other tags go on as a plain server, and the schema check
  // below reports the ones it does not know.
  if (probe->schema == kSchemaConnectorV1) return validate_connector(raw);
  auto def = json::decode<MCPDefinition>(raw);
  if (!def) return fail(def.error());
  if (def->schema != kSchemaMCPV1) return fail("unsupported mcp definition schema " + platform::go_quote(def->schema));
  return validate_mcp_server(*def);
}

// Renders each binding over the credential values into `target`; a binding that yields nothing
// leaves its entry unset.
Status apply_bindings(const std::map<std::string, std::string>& bindings,
                      const std::map<std::string, std::string>& values, std::map<std::string, std::string>& target) {
  for (const auto& [name, expression] : bindings) {
    auto r = render_connector_binding(expression, values);
    if (!r) return fail(r.error());
    // A rendered value replaces an entry of the same name that the definition brought along. When
    // the binding yields nothing, such an entry keeps its value.
    if (r->ok) target[name] = std::move(r->text);
  }
  return {};
}

}  // namespace

Status validate_plugin_definition(std::string_view kind, std::string_view raw) {
  if (!json::valid(raw)) return fail("definition must be valid JSON");
  // Kinds are compared in lower case without surrounding spaces, so " Skill " is a skill. The
  // error message quotes the kind as it was given.
  const std::string k = platform::to_lower(platform::trim_space(kind));
  if (k == kPluginKindSkill) return validate_skill(raw);
  if (k == kPluginKindWorkflow) return validate_workflow(raw);
  if (k == kPluginKindMCP) return validate_mcp(raw);
  return fail("unsupported plugin kind " + platform::go_quote(kind));
}

// There are three outcomes: an error for an invalid definition, an empty optional when no server
// can be offered, and otherwise the server. For a plain mcp definition that is the decoded
// document; for a connector it is the embedded server with credentials filled in.
Result<std::optional<MCPDefinition>> mcp_from_definition(std::string_view raw) {
  if (auto s = validate_plugin_definition(kPluginKindMCP, raw); !s) return fail(s.error());
  auto probe = json::decode<SchemaProbe>(raw);
  if (!probe) return fail(probe.error());
  if (probe->schema != kSchemaConnectorV1) {
    auto def = json::decode<MCPDefinition>(raw);
    if (!def) return fail(def.error());
    return std::optional<MCPDefinition>(std::move(*def));
  }

  auto connector = decode_connector(raw);
  if (!connector) return fail(connector.error());
  if (!connector->mcp) return std::optional<MCPDefinition>();
  const ConnectorAuthDefinition& auth = connector->auth;
  // The bindings write into this copy, so the decoded connector keeps the server as it was
  // defined.
  MCPDefinition server = *connector->mcp;

  auto legacy = json::decode<LegacyConnector>(raw);
  if (!legacy) return fail(legacy.error());
  const std::string token_name(platform::trim_space(legacy->auth.bindings.mcp_bearer_token));
  if (!token_name.empty()) {
    // An unknown or empty credential leaves the bearer token that the server definition already
    // has.
    if (auto it = auth.values.find(token_name); it != auth.values.end() && !it->second.empty()) {
      server.bearer_token = it->second;
    }
  }
  if (auto s = apply_bindings(auth.bindings.mcp_headers, auth.values, server.headers); !s) return fail(s.error());
  if (auto s = apply_bindings(auth.bindings.mcp_env, auth.values, server.env); !s) return fail(s.error());

  // An OAuth connector yields a server only once it is authorised.
  if (auth.type == kConnectorAuthOAuth && (!auth.oauth || auth.oauth->status != kOAuthStatusActive)) {
    // A connector still waiting for authorisation, or one whose authorisation failed, is a normal
    // state, so the result is empty and not an error.
    return std::optional<MCPDefinition>();
  }

  // Without query bindings the URL is neither parsed nor encoded again and stays exactly as
  // written.
  if (!auth.bindings.mcp_query.empty()) {
    auto u = platform::url::parse_url(server.url);
    if (!u) return fail(u.error());
    platform::url::Values query = u->query();
    for (const auto& [name, expression] : auth.bindings.mcp_query) {
      auto r = render_connector_binding(expression, auth.values);
      if (!r) return fail(r.error());
      // Replaces every value the URL had under this name: with k bound to a credential "c",
      // "?k=a&k=b" becomes "?k=c". Other parameters are kept.
      if (r->ok) query.insert_or_assign(name, std::vector<std::string>{std::move(r->text)});
    }
    u->raw_query = platform::url::encode_values(query);
    server.url = u->string();
  }
  return std::optional<MCPDefinition>(std::move(server));
}

Result<std::optional<ConnectorDefinition>> connector_from_definition(std::string_view raw) {
  auto probe = json::decode<SchemaProbe>(raw);
  if (!probe) return fail(probe.error());
  // A document with another tag is simply not a connector and gives an empty result before any
  // validation. Only real connectors go through the full check below.
  if (probe->schema != kSchemaConnectorV1) return std::optional<ConnectorDefinition>();
  if (auto s = validate_plugin_definition(kPluginKindMCP, raw); !s) return fail(s.error());
  auto def = decode_connector(raw);
  if (!def) return fail(def.error());
  return std::optional<ConnectorDefinition>(std::move(*def));
}

Result<std::optional<ArtifactDefinition>> artifact_from_definition(std::string_view kind, std::string_view raw) {
  if (platform::to_lower(kind) != kPluginKindSkill) return std::optional<ArtifactDefinition>();
  if (auto s = validate_plugin_definition(kind, raw); !s) return fail(s.error());
  auto def = json::decode<SkillDefinition>(raw);
  if (!def) return fail(def.error());
  // Empty for a skill that has only a github source, which validation accepts.
  return def->artifact;
}

// Decided by the kind alone, ignoring letter case and surrounding spaces; the definition itself is
// not needed.
bool is_bundle_definition(std::string_view kind) {
  return platform::equal_fold(platform::trim_space(kind), kPluginKindSkill);
}

}  // namespace malvoss::service::definition
