/*
 * Builds the JSON configuration and the environment entries for an OpenCode run, and makes a
 * masked copy of that JSON for logging. The document is assembled from typed entries, changed by
 * the caller's options and encoded last, so an option can alter any part of it. The masking works
 * the other way round, on the parsed JSON tree, and so also reaches members that an option added
 * under the keys it knows. The database path is prepared separately and must be handed to the
 * environment builder along with the same data directory.
 */
#include "agent/runtime/opencode/config.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "agent/runtime/opencode/document.hpp"
#include "agent/runtime/process/env.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/paths.hpp"
#include "platform/http/url.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::opencode {

namespace bj = boost::json;
namespace filepath = platform::filepath;
using platform::fail;
using platform::trim_space;

namespace {

// Missing settings get defaults here, and a limit below 1 counts as missing. The display name
// joins provider and id: provider "p" with model "m" gives "p/m", and without a provider it is
// just "m".
ModelEntry model_entry(const ModelConfig& model) {
  ModelEntry m;
  m.id = model.model.empty() ? std::string(kDefaultModelID) : model.model;
  m.name = model.provider.empty() ? m.id : model.provider + "/" + m.id;
  m.limit.context = model.context_limit < 1 ? kDefaultContextLimit : model.context_limit;
  m.limit.output = model.output_limit < 1 ? kDefaultOutputLimit : model.output_limit;
  if (model.vision) m.modalities = Modalities{{"text", "image"}, {"text"}};
  // The sampling settings are written only when present, so an explicit 0 is passed on while an
  // unset value leaves no key behind.
  if (model.top_p) m.options["top_p"] = *model.top_p;
  if (model.frequency_penalty) m.options["frequency_penalty"] = *model.frequency_penalty;
  if (model.presence_penalty) m.options["presence_penalty"] = *model.presence_penalty;
  return m;
}

// One entry per server with a URL or a command; a later server of the same name replaces an
// earlier one. A server bridged through mcp-remote whose headers travel in header variables
// is left to the session's copy: only that copy carries the variables, and this one would reach
// the server with the bare "${VAR}" placeholders.
std::map<std::string, McpEntry> build_mcp_config(const std::vector<MCPServerConfig>& servers) {
  std::map<std::string, McpEntry> out;
  for (const auto& s : servers) {
    McpEntry e;
    if (!s.url.empty() && process::needs_sse_bridge(s)) {
      auto header = process::build_mcp_remote_header_args(s);
      if (!header.args.empty()) continue;
      // A bridged server is local from OpenCode's side: it starts npx, and mcp-remote makes the
      // connection to the URL.
      e.type = "local";
      e.command = {"npx", "-y", "mcp-remote", s.url, "--transport", "sse-only"};
    } else if (!s.url.empty()) {
      e.type = "remote";
      e.url = s.url;
      e.headers = s.headers;
      // An Authorization header set by hand wins over the token, whatever its case; without this
      // check the map could hold both "authorization" and "Authorization".
      if (!s.bearer_token.empty() && !has_header(s.headers, "authorization")) {
        e.headers["Authorization"] = "Bearer " + s.bearer_token;
      }
    } else if (!s.command.empty()) {
      e.type = "local";
      e.command.push_back(s.command);
      e.command.insert(e.command.end(), s.args.begin(), s.args.end());
      e.environment = s.env;
    } else {
      // A server with neither URL nor command has nothing to connect to and gets no entry.
      continue;
    }
    // Unnamed servers share one key, so of several only the last remains.
    out.insert_or_assign(s.name.empty() ? std::string(kUnnamedMCPServer) : s.name, std::move(e));
  }
  return out;
}

// ---- Redaction ----

bj::object* object_member(bj::object& o, std::string_view key) {
  // An absent key and a value that is not an object both give null, which the redaction helpers
  // take as nothing to do.
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

void redact_header_values(bj::object* headers) {
  if (headers == nullptr) return;
  // The names stay readable and each value becomes a string, whatever type it had.
  for (auto& kv : *headers) kv.value() = "***";
}

// Keys are erased, whereas header values are masked so the log still shows which headers were set.
// Entries that are not objects are skipped.
void sanitize_provider_map(bj::object* providers) {
  if (providers == nullptr) return;
  for (auto& kv : *providers) {
    if (!kv.value().is_object()) continue;
    auto& entry = kv.value().as_object();
    for (const char* member : {"options", "settings"}) {
      auto* o = object_member(entry, member);
      if (o == nullptr) continue;
      for (const char* key : {"apiKey", "api_key", "api-key"}) o->erase(key);
      redact_header_values(object_member(*o, "headers"));
    }
    redact_header_values(object_member(entry, "headers"));
  }
}

void redact_mcp_credentials(bj::object& doc) {
  auto* mcp = object_member(doc, "mcp");
  if (mcp == nullptr) return;
  for (auto& kv : *mcp) {
    if (!kv.value().is_object()) continue;
    auto& entry = kv.value().as_object();
    redact_header_values(object_member(entry, "headers"));
    redact_header_values(object_member(entry, "environment"));
    // The type check matters because as_string would throw on any other kind of value.
    if (auto* url = entry.if_contains("url"); url != nullptr && url->is_string()) {
      *url = redact_url_credentials(std::string_view(url->as_string()));
    }
  }
}

}  // namespace

Result<std::string> build_config_content(const std::vector<MCPServerConfig>& servers, std::string_view skill_dir,
                                         const std::vector<ConfigOption>& options, const ModelConfig& model) {
  ConfigDocument doc;
  ModelEntry entry = model_entry(model);
  // Uses the entry's id and not the configured model, so the default is covered too: an empty
  // model gives "tovrin-provider/default", matching the key under which the entry is stored below.
  doc.model = std::string(kProviderID) + "/" + entry.id;
  ProviderEntry provider;
  provider.id = std::string(kProviderID);
  provider.npm = std::string(kProviderNpm);
  provider.options.api_key = model.api_key;
  provider.options.base_url = model.base_url;
  // Copied out first so that the map key does not depend on the entry, which the same call moves
  // from.
  std::string id = entry.id;
  provider.models.emplace(std::move(id), std::move(entry));
  doc.provider.emplace(std::string(kProviderID), std::move(provider));
  doc.agent.emplace("build", AgentEntry{std::string(kBuildPrompt)});
  doc.agents.emplace("build", PlanAgentEntry{.mode = "primary", .system = std::string(kBuildPrompt)});
  doc.mcp = build_mcp_config(servers);
  if (const auto dir = trim_space(skill_dir); !dir.empty()) doc.skills = Skills{{std::string(dir)}};
  for (const auto& option : options) {
    // Calling an empty std::function throws, so unset options are skipped.
    if (option) option(doc);
  }
  auto text = json::encode(doc);
  if (!text) return fail(platform::wrap(text.error(), "marshal config content"));
  return text;
}

bool has_header(const std::map<std::string, std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return platform::equal_fold(trim_space(kv.first), name); });
}

Result<std::string> ensure_opencode_db_path(std::string_view data_dir) {
  const std::string dir(trim_space(data_dir));
  // A blank directory is a success with an empty path, and nothing is created; opencode_env leaves
  // out its two directory entries for the same input.
  if (dir.empty()) return std::string();
  if (auto s = platform::mkdir_all(dir, 0700); !s) {
    return fail(platform::wrap(s.error(), fmt::format("create opencode data directory {}", dir)));
  }
  return filepath::join(dir, kDatabaseFile);
}

std::vector<std::string> opencode_env(std::string_view content, std::string_view db_path, std::string_view data_dir) {
  std::vector<std::string> env{
      fmt::format("OPENCODE_CONFIG_CONTENT={}", content),
      "OPENCODE_DISABLE_PROJECT_CONFIG=1",
      "OPENCODE_DISABLE_CLAUDE_CODE=1",
      "OPENCODE_PURE=1",
      "OPENCODE_DISABLE_AUTOUPDATE=1",
  };
  const auto dir = trim_space(data_dir);
  // The data directory decides for both entries; a db_path given without one is ignored.
  if (!dir.empty()) {
    env.push_back(fmt::format("OPENCODE_DB={}", db_path));
    env.push_back(fmt::format("OPENCODE_CONFIG_DIR={}", dir));
  }
  return env;
}

std::string sanitize_config_content(std::string_view content) {
  auto tree = json::parse(content);
  if (!tree || !tree->is_object()) return std::string(kConfigNotShown);
  auto& doc = tree->as_object();
  // Both spellings of the provider section are handled, and a missing one is passed over.
  sanitize_provider_map(object_member(doc, "provider"));
  sanitize_provider_map(object_member(doc, "providers"));
  redact_mcp_credentials(doc);
  json::EncodeOptions opts;
  // Sorted keys give the same text for the same settings, so two logged configurations can be
  // compared.
  opts.sort_keys = true;
  auto text = json::encode(*tree, opts);
  if (!text) return std::string(kConfigNotShown);
  return std::move(*text);
}

bool is_sensitive_query_key(std::string_view name) {
  std::string key(name);
  // Folding dashes and case first lets one list cover the variants: "API-Key" becomes "api_key"
  // and matches exactly, and "X-Auth-Token" matches because it contains "token". The bare word
  // "key" must match whole, so "monkey" is not sensitive.
  std::replace(key.begin(), key.end(), '-', '_');
  key = platform::to_lower(key);
  static constexpr std::array<std::string_view, 7> kExact{"key",      "token",    "apikey",      "secret",
                                                          "api_key",  "password", "access_token"};
  if (std::find(kExact.begin(), kExact.end(), key) != kExact.end()) return true;
  return key.find("token") != std::string::npos || key.find("secret") != std::string::npos;
}

std::string redact_url_credentials(std::string_view raw) {
  auto u = platform::url::parse_url(raw);
  if (!u) return std::string(raw);
  // Masks only a password that is present, so a URL without one does not gain a "***".
  if (u->user && u->user->password_set) u->user->password = "***";
  auto query = u->query();
  bool changed = false;
  for (auto& [name, values] : query) {
    if (!is_sensitive_query_key(name)) continue;
    // Repeated values collapse into one: key=a&key=b leaves a single masked key.
    values = {"***"};
    changed = true;
  }
  // Encoding again reorders the parameters, so a query with nothing to mask keeps its original
  // text.
  if (changed) u->raw_query = platform::url::encode_values(query);
  return u->string();
}

}  // namespace malvoss::agent::runtime::opencode
