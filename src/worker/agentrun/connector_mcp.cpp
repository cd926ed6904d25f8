/*
 * Turns a run's plugin snapshots into what the agent runtime needs for its connectors: a list of
 * MCP server configurations and a list of NAME=value environment entries. The two are built
 * independently, each parsing the snapshots' definition text again. A snapshot that turns out
 * invalid is logged and skipped, so one bad connector does not stop the others. Both results come
 * out sorted, and a one-line description of the servers can be made without revealing credentials.
 */
#include "worker/agentrun/connector_mcp.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "core/logs/logs.hpp"
#include "platform/http/url.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"
#include "service/definition/mcp_connector_binding.hpp"
#include "service/definition/plugin_definition.hpp"

namespace malvoss::worker::agentrun {

namespace {

namespace logs = core::logs;

namespace def = service::definition;

const platform::Regex kConnectorEnvNamePattern = platform::Regex::must_compile("^[A-Za-z_][A-Za-z0-9_]*$");

// Compared exactly and with case, so "path" is not reserved while "PATH" is. The array size must
// be raised along with a new entry.
constexpr std::array<std::string_view, 15> kReservedEnvNames = {
    "HOME",           "PATH",
    "USER",           "SHELL",
    "TMPDIR",         "CODEX_HOME",
    "OPENAI_API_KEY", "OPENAI_API_BASE",
    "OPENAI_BASE_URL", "ANTHROPIC_API_KEY",
    "CLAUDE_CONFIG_DIR", "ANTHROPIC_BASE_URL",
    "OPENCODE_CONFIG_DIR", "OPENCODE_DISABLE_CLAUDE_CODE",
    "OPENCODE_DISABLE_PROJECT_CONFIG"};

std::string norm(std::string_view s) { return platform::to_lower(platform::trim_space(s)); }

bool is_mcp(const domain::PluginSnapshot& s) { return norm(s.kind) == "mcp"; }

// Requires a host and refuses a URL that carries user information, as in user@host.
bool usable_http_url(std::string_view raw) {
  auto u = platform::url::parse_url(platform::trim_space(raw));
  if (!u) return false;
  if (u->host.empty() || u->user) return false;
  return u->scheme == "http" || u->scheme == "https";
}

}  // namespace

bool runtime_supports_mcp_connectors(std::string_view kind) {
  auto k = norm(kind);
  return k == "claude" || k == "codex" || k == "opencode";
}

// Counts by kind alone, so the number can exceed that of the servers prepared below, which leaves
// out invalid snapshots.
std::size_t count_mcp_plugin_snapshots(const std::vector<domain::PluginSnapshot>& snapshots) {
  return static_cast<std::size_t>(std::count_if(snapshots.begin(), snapshots.end(), is_mcp));
}

platform::Result<agent::MCPServerConfig> mcp_server_config_from_plugin_snapshot(const domain::PluginSnapshot& s) {
  if (!is_mcp(s)) return platform::fail("snapshot kind is not mcp");
  // The trimmed, lower-case code becomes the server name, so " Docs " and "docs" give the same one
  // and the reserved code is caught in any case.
  auto code = norm(s.code);
  if (code.empty()) return platform::fail("mcp snapshot code is required");
  if (code == kReservedMCPCode) return platform::fail("mcp snapshot uses a reserved code");
  auto d = def::mcp_from_definition(s.definition.text);
  if (!d) return platform::fail(d.error());
  // The outer result tells whether the definition could be parsed, the inner one whether it has an
  // MCP part.
  if (!*d) return platform::fail("connector snapshot has no mcp capability");
  const auto& m = **d;
  if (m.transport == def::kMCPTransportSSE || m.transport == def::kMCPTransportHTTP) {
    if (!usable_http_url(m.url)) return platform::fail("mcp snapshot has an invalid HTTP URL");
  } else if (m.transport != def::kMCPTransportStdio) {
    return platform::fail("mcp snapshot transport is unsupported");
  }
  agent::MCPServerConfig c;
  c.name = std::move(code);
  c.transport = m.transport;
  c.url = m.url;
  c.command = m.command;
  c.args = m.args;
  c.env = m.env;
  c.headers = m.headers;
  c.bearer_token = m.bearer_token;
  return c;
}

std::vector<agent::MCPServerConfig> prepare_mcp_servers(const platform::Context& ctx,
                                                        const std::vector<domain::PluginSnapshot>& snapshots) {
  std::vector<std::pair<std::string, agent::MCPServerConfig>> keyed;
  for (const auto& s : snapshots) {
    if (!is_mcp(s)) continue;
    auto conn = def::connector_from_definition(s.definition.text);
    // Having no MCP part is normal and skipped without a warning. A failed parse falls through to
    // the next call, which judges the text itself.
    if (conn && *conn && !(*conn)->mcp) continue;  // a connector without MCP capability
    auto c = mcp_server_config_from_plugin_snapshot(s);
    if (!c) {
      logs::warn_contextf(ctx, "skip invalid MCP plugin snapshot: plugin_id={} code={} revision={} error={}",
                          s.plugin_id, s.code, s.revision, c.error());
      continue;
    }
    auto key = platform::to_lower(c->name);
    keyed.emplace_back(std::move(key), std::move(*c));
  }
  // Stable, so servers with equal names keep their snapshot order; duplicates are not removed.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<agent::MCPServerConfig> out;
  out.reserve(keyed.size());
  for (auto& [k, c] : keyed) out.push_back(std::move(c));
  return out;
}

// Gives entries such as docs[stdio,auth=none], separated by spaces. Of headers and token only
// their presence is shown, and of the URL only the host, since path and query may hold secrets.
std::string describe_connector_mcp(const std::vector<agent::MCPServerConfig>& servers) {
  std::string out;
  for (const auto& s : servers) {
    if (!out.empty()) out += ' ';
    auto transport = platform::trim_space(s.transport);
    bool auth = !s.headers.empty() || !platform::trim_space(s.bearer_token).empty();
    out += s.name;
    out += '[';
    out += transport.empty() ? std::string_view("stdio") : transport;
    out += auth ? ",auth=present" : ",auth=none";
    auto trimmed = platform::trim_space(s.url);
    if (!trimmed.empty()) {
      auto u = platform::url::parse_url(trimmed);
      if (u && !u->host.empty()) {
        out += ",host=";
        out += u->host;
      }
    }
    out += ']';
  }
  return out;
}

bool connector_runtime_env_allowed(std::string_view name) {
  if (!kConnectorEnvNamePattern.match(name)) return false;
  if (std::find(kReservedEnvNames.begin(), kReservedEnvNames.end(), name) != kReservedEnvNames.end()) return false;
  return !name.starts_with("MALVOSS_");
}

std::vector<std::string> prepare_connector_runtime_env(const platform::Context& ctx,
                                                       const std::vector<domain::PluginSnapshot>& snapshots) {
  // Pointers avoid copying the snapshots. The order by code decides which connector wins when two
  // set the same variable.
  std::vector<const domain::PluginSnapshot*> sorted;
  for (const auto& s : snapshots) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->code < b->code; });

  std::map<std::string, std::string> result;
  for (const auto* s : sorted) {
    if (!is_mcp(*s)) continue;
    auto conn = def::connector_from_definition(s->definition.text);
    if (!conn) {
      logs::warn_contextf(ctx, "skip invalid connector environment: plugin_id={} error={}", s->plugin_id,
                          conn.error());
      continue;
    }
    if (!*conn || !(*conn)->skill) continue;
    const auto& auth = (*conn)->auth;
    // Collects this snapshot's variables first, so that a snapshot rejected halfway adds none of
    // them.
    std::map<std::string, std::string> mine;
    bool valid = true;
    for (const auto& [name, expr] : auth.bindings.skill_env) {
      auto r = def::render_connector_binding(expr, auth.values);
      if (!r || !connector_runtime_env_allowed(name)) {
        valid = false;
        break;
      }
      // A binding that renders without a value leaves its variable out but does not invalidate the
      // snapshot.
      if (!r->ok) continue;
      auto existing = result.find(name);
      // A zero byte would end the entry early in a C environment. A different value from an
      // earlier snapshot rejects this whole snapshot; an equal one is accepted.
      if (r->text.find('\0') != std::string::npos || (existing != result.end() && existing->second != r->text)) {
        valid = false;
        break;
      }
      mine[name] = r->text;
    }
    if (!valid) {
      logs::warn_contextf(ctx, "skip invalid connector environment: plugin_id={} code={}", s->plugin_id, s->code);
      continue;
    }
    // Names already present hold the same value by now, so it does not matter that emplace keeps
    // the old entry.
    for (auto& [k, v] : mine) result.emplace(k, std::move(v));
  }
  std::vector<std::string> out;
  out.reserve(result.size());
  for (const auto& [k, v] : result) out.push_back(k + "=" + v);
  return out;
}

}  // namespace malvoss::worker::agentrun
