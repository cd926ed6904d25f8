/*
 * Builds the environments of agent programs and the header arguments that let them reach remote
 * MCP servers. Sources are laid over one another in an EnvMap, where a later one replaces an
 * earlier one, and entries_of turns the result into a list. For MCP servers, effective_headers
 * settles which headers apply, mcp_header_env_name gives each a variable, and
 * build_mcp_remote_header_args pairs the argument that names the variable with the value it holds.
 */
#include "agent/runtime/process/env.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/http/url.hpp"
#include "platform/process/process.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::process {

namespace {

constexpr std::string_view kHeaderEnvPrefix = "MALVOSS_MCP_HEADER_";
constexpr std::size_t kServerPartMax = 24;

// Splits at the first "=" and trims only the name: "  NAME \t= v = w " sets NAME to " v = w ". An
// empty value is kept, so "KEEP=" empties KEEP, whereas apply_map would skip it.
void apply_entries(EnvMap& env, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name(platform::trim_space(std::string_view(entry).substr(0, eq)));
    if (name.empty()) continue;
    env.insert_or_assign(std::move(name), entry.substr(eq + 1));
  }
}

void apply_map(EnvMap& env, const EnvMap& values) {
  for (const auto& [k, v] : values) {
    std::string name(platform::trim_space(k));
    if (name.empty() || v.empty()) continue;
    env.insert_or_assign(std::move(name), v);
  }
}

// The order is that of the names, not of the whole entries: "A=1" comes before "A1=2" although "1"
// sorts below "=".
std::vector<std::string> entries_of(const EnvMap& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Upper-cased, every rune outside A-Z and 0-9 one "_", "_" stripped from both ends.
std::string sanitize(std::string_view s) {
  const std::string upper = platform::to_upper(platform::trim_space(s));
  std::string out;
  out.reserve(upper.size());
  std::string_view rest = upper;
  // Decoding by rune makes a multi-byte character one "_" instead of one per byte: "-X-é-Y-"
  // becomes "_X___Y_" here and "X___Y" after stripping.
  while (!rest.empty()) {
    const auto r = platform::decode_rune(rest);
    rest.remove_prefix(r.width);
    const bool keep = (r.rune >= 'A' && r.rune <= 'Z') || (r.rune >= '0' && r.rune <= '9');
    out.push_back(keep ? static_cast<char>(r.rune) : '_');
  }
  const auto first = out.find_first_not_of('_');
  // With nothing but "_" there is no last character to keep, so the substr below must not be
  // reached.
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

}  // namespace

std::vector<std::string> build_base_env(const EnvMap& extra) {
  EnvMap env;
  apply_entries(env, platform::environment_without_own_secrets());
  apply_map(env, extra);
  return entries_of(env);
}

std::vector<std::string> build_run_env(const std::vector<std::string>& base, const std::vector<std::string>& extra,
                                       const EnvMap& model) {
  EnvMap env;
  apply_entries(env, base);
  apply_entries(env, extra);
  apply_map(env, model);
  return entries_of(env);
}

EnvMap effective_headers(const MCPServerConfig& server) {
  EnvMap headers = server.headers;
  const auto token = platform::trim_space(server.bearer_token);
  if (token.empty()) return headers;
  // The map compares names exactly and would hold "AUTHORIZATION" beside "Authorization", hence
  // the search that ignores case. A configured header wins over the token.
  for (const auto& [name, value] : headers) {
    if (platform::equal_fold(name, "authorization")) return headers;
  }
  headers.emplace("Authorization", fmt::format("Bearer {}", token));
  return headers;
}

bool needs_sse_bridge(const MCPServerConfig& server) {
  return !platform::trim_space(server.url).empty() &&
         platform::equal_fold(platform::trim_space(server.transport), "sse");
}

std::string mcp_header_env_name(std::string_view header, std::string_view server_name) {
  std::string server = sanitize(server_name);
  // Cut after sanitizing, when one byte is one character. The digest below takes the name as
  // given, so "My Server!" and "my server" share MY_SERVER but get different digits.
  if (server.size() > kServerPartMax) server.resize(kServerPartMax);
  const std::string digest = platform::crypto::sha256(server_name);
  const std::string digits = platform::to_upper(platform::hex::encode(std::string_view(digest).substr(0, 4)));
  return fmt::format("{}{}_{}_{}", kHeaderEnvPrefix, sanitize(header), server, digits);
}

HeaderArgs build_mcp_remote_header_args(const MCPServerConfig& server) {
  HeaderArgs out;
  for (auto& [name, value] : effective_headers(server)) {
    std::string env_name = mcp_header_env_name(name, server.name);
    out.args.emplace_back("--header");
    // The doubled braces print single ones, giving "X-Api-Key:${MALVOSS_MCP_HEADER_...}". This
    // must come before env_name is moved from.
    out.args.push_back(fmt::format("{}:${{{}}}", name, env_name));
    out.env.insert_or_assign(std::move(env_name), value);
  }
  return out;
}

std::vector<std::string> build_mcp_remote_header_env_for_url(const std::vector<MCPServerConfig>& servers) {
  EnvMap all;
  for (const auto& s : servers) {
    if (platform::trim_space(s.url).empty()) continue;
    // Binding to the env member keeps the temporary HeaderArgs alive for the whole loop.
    for (auto& [k, v] : build_mcp_remote_header_args(s).env) all.insert_or_assign(k, v);
  }
  return entries_of(all);
}

std::string describe_mcp_servers(const std::vector<MCPServerConfig>& servers) {
  std::string out;
  for (const auto& s : servers) {
    if (!out.empty()) out += ' ';
    out += s.name;
    out += '[';
    const auto transport = platform::trim_space(s.transport);
    out += transport.empty() ? std::string_view("stdio") : transport;
    const auto raw_url = platform::trim_space(s.url);
    if (!raw_url.empty()) {
      // A URL that does not parse, or has no host, just leaves the host out.
      if (auto u = platform::url::parse_url(raw_url); u && !u->host.empty()) {
        out += ",host=";
        out += u->host;
      }
    }
    // Lists the names of all effective headers, so a bearer token shows up as "Authorization".
    out += ",auth=";
    const auto headers = effective_headers(s);
    if (headers.empty()) out += "none";
    bool first = true;
    for (const auto& [name, value] : headers) {
      if (!first) out += ',';
      first = false;
      out += name;
    }
    out += ']';
  }
  return out;
}

}  // namespace malvoss::agent::runtime::process
