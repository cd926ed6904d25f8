/*
 * Turns a stored MCP channel into a trimmed, checked copy, or drops it. normalize_mcp_channel
 * cleans a copy, then walks a chain of rules in which the first broken one gives the reason that
 * is logged. The last two links hand over to validate_mcp_connection, for the URL and headers, and
 * validate_channel_auth_config, for credentials and the bindings that use them. Connection errors
 * carry ErrInvalidPluginConfig as a cause, while authorization errors are plain, yet both end up
 * as the same kind of log text. The patterns are compiled once and shared.
 */
#include "service/plugin/mcp_channel.hpp"

#include <fmt/format.h>

#include <set>

#include "core/logs/logs.hpp"
#include "platform/http/url.hpp"
#include "platform/text/text.hpp"
#include "service/definition/mcp_connector_binding.hpp"

namespace malvoss::service::plugin {

namespace {

using platform::trim_space;
using StringSet = std::set<std::string, std::less<>>;

std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }
std::string trimmed_lower(std::string_view s) { return platform::to_lower(trim_space(s)); }

Status plain(std::string message) { return platform::fail(std::move(message)); }

}  // namespace

const platform::Regex& mcp_code_pattern() {
  static const platform::Regex re = platform::Regex::must_compile("^[a-z][a-z0-9._-]{0,63}$");
  return re;
}

const platform::Regex& header_name_pattern() {
  static const platform::Regex re = platform::Regex::must_compile("^[!#$%&'*+\\-.^_`|~0-9A-Za-z]+$");
  return re;
}

const platform::Regex& env_name_pattern() {
  static const platform::Regex re = platform::Regex::must_compile("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}

Error invalid_mcp_config(std::string_view message) {
  return Error::with_causes(fmt::format("{}: {}", ErrInvalidPluginConfig.message(), message),
                            {ErrInvalidPluginConfig});
}

// Scans the whole map because a lookup by key would miss other spellings and padded names. Only
// the map's keys are trimmed, so `name` must come without surrounding blanks.
bool has_mcp_header(const std::map<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (platform::equal_fold(trim_space(key), name)) return true;
  return false;
}

Status validate_mcp_connection(std::string_view url, const std::map<std::string, std::string>& headers) {
  auto parsed = platform::url::parse_url(trim_space(url));
  if (!parsed || parsed->host.empty() || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->user)
    return std::unexpected(invalid_mcp_config("URL must be an absolute HTTP or HTTPS URL without user info"));
  StringSet seen;
  for (const auto& [name, value] : headers) {
    if (trim_space(name) != name || !header_name_pattern().full_match(name))
      return std::unexpected(invalid_mcp_config("header name is invalid"));
    // The map's own keys differ by case, so "X-Team" and "x-team" can both be present although
    // HTTP treats them as one name. Lower-casing before the insert makes the second one fail.
    if (!seen.insert(platform::to_lower(name)).second)
      return std::unexpected(invalid_mcp_config("header name is duplicated"));
    // A line break inside a value would end the header line early and let the rest be read as
    // another header.
    if (value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected(invalid_mcp_config("header value contains invalid characters"));
  }
  return {};
}

Result<OAuthAppConfig> baidu_oauth_app_config(const types::MCPChannel& channel) {
  const auto& oauth = channel.auth_config.oauth;
  if (!oauth) return platform::fail("baidu OAuth application configuration is required");
  // The three strings are trimmed before the client's check sees them; the scopes are passed on as
  // they are.
  OAuthAppConfig cfg{trimmed(oauth->app_key), trimmed(oauth->secret_key), trimmed(oauth->redirect_uri),
                     oauth->scopes};
  if (auto ok = infra::providers::baidunetdisk::validate_config(cfg); !ok) return std::unexpected(ok.error());
  return cfg;
}

Status validate_channel_auth_config(const types::MCPChannel& channel, bool require_oauth_app_config) {
  const auto& auth = channel.auth_config;
  StringSet known;
  // Fields are checked for every auth type, even those whose bindings do not draw on them. Each
  // accepted key joins the names a binding may refer to.
  for (const auto& field : auth.fields) {
    const std::string_view key = trim_space(field.key);
    if (key.empty() || key != field.key || !env_name_pattern().full_match(key))
      return plain("authorization field key is invalid");
    if (trim_space(field.label).empty()) return plain("authorization field label is required");
    if (field.type != "text" && field.type != "password") return plain("authorization field type is invalid");
    if (!known.insert(field.key).second) return plain("authorization field key is duplicated");
  }
  // A pointer, so that null can mean "no restriction" while an empty set means "no name is
  // allowed". With auth type "none" and no fields, a binding therefore has nothing it can refer
  // to.
  const StringSet* names = &known;
  if (channel.auth_type == "form" && auth.fields.empty()) return plain("form authorization requires fields");
  if (channel.auth_type == "managed") {
    if (trim_space(auth.handler).empty()) return plain("managed authorization requires a handler");
    names = nullptr;  // a handler may supply any name
  }
  if (channel.auth_type == "oauth") {
    if (trim_space(auth.handler) != "baidu-netdisk" || !auth.oauth)
      return plain("oauth authorization requires a supported handler");
    // Without the flag, the application settings must still be present but may be incomplete.
    if (require_oauth_app_config) {
      if (auto cfg = baidu_oauth_app_config(channel); !cfg) return std::unexpected(cfg.error());
    }
    // Replaces the declared field keys in place, and `names` still points at this set. From here
    // an OAuth binding can use the two tokens and nothing else.
    known = {"access_token", "refresh_token"};
  }

  struct MapRule {
    const std::map<std::string, std::string>* map;
    bool (*name_ok)(const std::string&);
    std::string_view message;
  };
  const MapRule rules[] = {
      {&auth.bindings.skill_env, [](const std::string& n) { return env_name_pattern().full_match(n); },
       "skill environment binding is invalid"},
      {&auth.bindings.mcp_headers, [](const std::string& n) { return header_name_pattern().full_match(n); },
       "MCP header binding is invalid"},
      {&auth.bindings.mcp_env, [](const std::string& n) { return env_name_pattern().full_match(n); },
       "MCP environment binding is invalid"},
      {&auth.bindings.mcp_query,
       [](const std::string& n) {
         // These characters separate the parts of a URL query, so a name such as "a=b" would be
         // read as something else.
         return !trim_space(n).empty() && n.find_first_of("&=?#") == std::string::npos;
       },
       "MCP query binding is invalid"},
  };
  for (const auto& rule : rules) {
    for (const auto& [name, expression] : *rule.map) {
      if (!rule.name_ok(name)) return plain(std::string(rule.message));
      // The name is checked before the expression, so a bad name hides a bad expression. The
      // binding's own error stays attached as the cause.
      if (auto st = definition::validate_connector_binding(expression, names); !st)
        return std::unexpected(Error::with_causes(fmt::format("{}: {}", rule.message, st.error().message()),
                                                  {st.error()}));
    }
  }
  return {};
}

std::optional<types::MCPChannel> normalize_mcp_channel(const types::MCPChannel* channel,
                                                       bool require_oauth_app_config) {
  if (!channel) return std::nullopt;
  types::MCPChannel out = *channel;
  out.channel = trimmed(channel->channel);
  out.name = trimmed(channel->name);
  out.description = trimmed(channel->description);
  out.skill_code = trimmed(channel->skill_code);
  out.transport = trimmed_lower(channel->transport);
  out.auth_type = trimmed_lower(channel->auth_type);
  out.url = trimmed(channel->url);
  out.headers = types::MCPChannelHeaders(channel->headers.begin(), channel->headers.end());
  // Must run after auth_type is lower-cased and before the rules below, which then see a managed
  // channel that has its handler. The rest of auth_config is kept.
  if (out.channel == "quelbo" && out.auth_type == "none") {
    out.auth_type = "managed";
    out.auth_config.handler = "quelbo";
  }

  std::string reason;
  // Tests the raw code, not the trimmed one: " jira" is refused rather than repaired to "jira".
  if (channel->channel != out.channel || platform::to_lower(channel->channel) != channel->channel ||
      !mcp_code_pattern().full_match(channel->channel)) {
    reason = "channel must be a lowercase slug without surrounding whitespace";
  } else if (out.name.empty()) {
    reason = "name is required";
  } else if (out.skill_code.empty() && out.transport.empty()) {
    reason = "skill_code or transport is required";
  } else if (!out.transport.empty() && out.transport != "http" && out.transport != "sse") {
    reason = "built-in channel transport must be http or sse";
  } else if (has_mcp_header(out.headers, "authorization")) {
    // Applies to skill-only channels as well, since it comes before the step that an empty
    // transport skips.
    reason = "Authorization header is not allowed";
  } else if (out.auth_type != "none" && out.auth_type != "form" && out.auth_type != "managed" &&
             out.auth_type != "oauth") {
    reason = "unsupported auth_type";
  } else if (auto st = out.transport.empty() ? Status{} : validate_mcp_connection(out.url, out.headers); !st) {
    reason = st.error().message();
  } else if (auto auth = validate_channel_auth_config(out, require_oauth_app_config); !auth) {
    reason = auth.error().message();
  }
  if (!reason.empty()) {
    core::logs::warnf("Skipping invalid MCP channel: id={} channel={} reason={}", channel->id,
                      platform::go_quote(channel->channel), reason);
    return std::nullopt;
  }
  return out;
}

}  // namespace malvoss::service::plugin
