/*
 * Turns YAML text into the configuration records. `parse_yaml` builds the node tree and fails at
 * once on bad syntax; the `decode` overloads then walk the tree, one per scalar type and one per
 * record, the records fetching their keys through `Decoder::field`. Numbers, switches and
 * durations are judged by the tag that `resolved_tag` works out, not by the text alone. A wrong
 * type does not stop the walk: it adds a message to the shared `Decoder` and leaves the target as
 * it was. Callers therefore have to ask `Decoder::error` after decoding before they use the
 * record.
 */
#include "config/yaml_decode.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/time/duration.hpp"
#include "platform/text/strconv.hpp"

namespace malvoss::config {

namespace {

using platform::Error;

// Lets numbers carry digit separators: "1_000" becomes "1000". Underscores are dropped wherever
// they stand, so this is for text already taken to be a number.
std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// The whole text must match, with at least one digit in the mantissa: ".5", "1." and "1e5" pass,
// while ".", "1e" and "1.2.3" do not. Plain integers match as well, so callers that tell the two
// apart must test for an integer first.
bool is_yaml_float(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // The count lets callers tell "no digits here" from a run of them, while `i` moves past the
    // run.
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The count is ignored because "1." is valid without a fraction.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover text means no match: "30s" stops at the "s" and "2024-01-02" at the first dash, so
  // both stay strings.
  return i == s.size();
}

// Only these exact spellings count; another mix of cases such as ".iNF" stays a string. NaN has no
// signed form here.
std::optional<double> special_float(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// Gives an untagged plain scalar its type. The order matters: the fixed words come first, then
// integers, then floats, and whatever is left is a string.
std::string resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return "!!bool";
  if (special_float(s)) return "!!float";
  const char c = s[0];
  // Special floats were handled above, so a number can only start with a digit, a sign or a dot.
  // Other words skip the number tests and keep their underscores.
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
    const std::string plain = without_underscores(s);
    // The unsigned parser takes over above the signed range, so 18446744073709551615 is still an
    // integer. One digit more fits neither parser and falls through to the float test, which
    // accepts it.
    if (platform::parse_int(plain) || platform::parse_uint(plain)) return "!!int";
    if (is_yaml_float(plain)) return "!!float";
  }
  return "!!str";
}

// Expects text already resolved as a number: strtod reports no error here and would turn a plain
// word into 0. A value too large for a double, such as "1e999", comes back as infinity.
double float_value(const std::string& s) {
  if (auto f = special_float(s)) return *f;
  return std::strtod(without_underscores(s).c_str(), nullptr);
}

}  // namespace

// Gives the short tag that the scalar decoders branch on and that error messages show. Maps and
// sequences are classed by their shape, so an explicit tag on them has no effect.
std::string resolved_tag(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (n.IsNull() || !n.IsDefined()) return "!!null";
  const std::string& tag = n.Tag();
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  // Shortens the core schema's long form: "tag:yaml.org,2002:int" becomes "!!int". An explicit
  // core tag on a scalar thus wins over what its text looks like.
  if (tag.rfind(kCore, 0) == 0) return "!!" + tag.substr(kCore.size());
  // This is why a quoted "123" is a string and is refused where an integer is expected.
  if (tag == "!") return "!!str";  // quoted or block scalar
  // yaml-cpp marks untagged plain scalars with "?"; any other tag is an application's own and is
  // returned unchanged.
  if (tag != "?" && !tag.empty()) return tag;
  return resolve_plain(n.Scalar());
}

void Decoder::type_error(const YAML::Node& n, std::string_view into) {
  const std::string tag = resolved_tag(n);
  std::string value;
  if (n.IsScalar()) {
    // Long values are cut short: a secret in the wrong place must not be echoed whole.
    const std::string& v = n.Scalar();
    // Up to 10 bytes are shown whole; an 11-byte "abcdefghijk" becomes "abcdefg...". Maps and
    // sequences show only their tag.
    value = v.size() > 10 ? " `" + v.substr(0, 7) + "...`" : " `" + v + "`";
  }
  // yaml-cpp counts lines from 0, the message from 1.
  errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.Mark().line + 1, tag, value, into));
}

// False means "read no fields", not "failed": an empty section such as `log:` is null, which
// leaves the record as it was without an error. Any other non-map is reported.
bool Decoder::expect_map(const YAML::Node& n, std::string_view into) {
  if (n.IsMap()) return true;
  if (!n.IsNull()) type_error(n, into);
  return false;
}

// Joins the collected messages in the order they were found, one per indented line. Messages are
// not cleared, so a decoder used for a second document would report the first one's errors again.
std::optional<Error> Decoder::error() const {
  if (errors_.empty()) return std::nullopt;
  std::string s = "yaml: unmarshal errors:";
  for (const auto& e : errors_) s += "\n  " + e;
  return Error::make(std::move(s));
}

// Covers syntax only. yaml-cpp signals bad input by throwing, and this turns its exceptions into a
// failed result with a line counted from 1. `YAML::Load` reads the first document of the text;
// empty text gives a null node, not an error.
platform::Result<YAML::Node> parse_yaml(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return platform::fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

// Takes the scalar's text without looking at its tag, so an unquoted 8080, true or 0123 arrives
// exactly as written. Null empties the target; a map or sequence is an error.
void decode(const YAML::Node& n, std::string& out, Decoder& d) {
  if (n.IsNull()) {
    out.clear();
  } else if (n.IsScalar()) {
    out = n.Scalar();
  } else {
    d.type_error(n, "string");
  }
}

// Null counts as false. Anything that is neither a boolean word nor one of the listed spellings is
// a type error, including the numbers 0 and 1.
void decode(const YAML::Node& n, bool& out, Decoder& d) {
  const std::string tag = resolved_tag(n);
  if (tag == "!!null") {
    out = false;
    return;
  }
  if (n.IsScalar()) {
    const std::string& s = n.Scalar();
    if (tag == "!!bool") {
      // `resolve_plain` gives this tag only to spellings of true and false, so the first letter
      // decides.
      out = s[0] == 't' || s[0] == 'T';
      return;
    }
    // The YAML 1.1 spellings, accepted where a switch is expected.
    if (tag == "!!str") {
      // Quoted text has the string tag too, so "yes" in quotes is accepted here, while "true" in
      // quotes is not in the list and is refused.
      if (s == "y" || s == "Y" || s == "yes" || s == "Yes" || s == "YES" || s == "on" || s == "On" || s == "ON") {
        out = true;
        return;
      }
      if (s == "n" || s == "N" || s == "no" || s == "No" || s == "NO" || s == "off" || s == "Off" || s == "OFF") {
        out = false;
        return;
      }
    }
  }
  d.type_error(n, "bool");
}

void decode(const YAML::Node& n, std::int64_t& out, Decoder& d) {
  const std::string tag = resolved_tag(n);
  if (tag == "!!null") {
    out = 0;
    return;
  }
  if (tag == "!!int") {
    // The tag alone does not promise a fit: a value above the signed maximum is tagged as an
    // integer through the unsigned parser, fails here and ends as a type error.
    if (auto v = platform::parse_int(without_underscores(n.Scalar()))) {
      out = *v;
      return;
    }
  } else if (tag == "!!float") {
    const double f = float_value(n.Scalar());
    // Both bounds are 2^63 as a double. The lower one is included because -2^63 fits, the upper
    // one is not because 2^63 does not. Converting a double outside the range, or a NaN, would be
    // undefined behaviour.
    if (std::isfinite(f) && f >= -9.2233720368547758e18 && f < 9.2233720368547758e18) {
      out = static_cast<std::int64_t>(f);
      return;
    }
  }
  d.type_error(n, "int");
}

// Follows the signed overload with unsigned limits; the organization and worker ids are read this
// way.
void decode(const YAML::Node& n, std::uint64_t& out, Decoder& d) {
  const std::string tag = resolved_tag(n);
  if (tag == "!!null") {
    out = 0;
    return;
  }
  if (tag == "!!int") {
    if (auto v = platform::parse_uint(without_underscores(n.Scalar()))) {
      out = *v;
      return;
    }
  } else if (tag == "!!float") {
    const double f = float_value(n.Scalar());
    // The upper bound is 2^64, which no longer fits. The sign is tested before the fraction is
    // dropped, so -0.5 is refused although it would truncate to 0.
    if (std::isfinite(f) && f >= 0 && f < 1.8446744073709552e19) {
      out = static_cast<std::uint64_t>(f);
      return;
    }
  }
  d.type_error(n, "uint64");
}

// Integers are welcome, so `top_p: 1` needs no decimal point. There is no range check, and
// infinity and NaN pass through.
void decode(const YAML::Node& n, double& out, Decoder& d) {
  const std::string tag = resolved_tag(n);
  if (tag == "!!null") {
    out = 0;
  } else if (tag == "!!int" || tag == "!!float") {
    out = float_value(n.Scalar());
  } else {
    d.type_error(n, "float64");
  }
}

// Only text with a unit gets here as a string: "30s" resolves to a string and is parsed, whereas a
// bare 30 is an integer and is refused. Null gives zero.
void decode(const YAML::Node& n, platform::Duration& out, Decoder& d) {
  const std::string tag = resolved_tag(n);
  if (tag == "!!null") {
    out = platform::Duration{0};
    return;
  }
  if (tag == "!!str") {
    if (auto v = platform::parse_duration(n.Scalar())) {
      out = *v;
      return;
    }
  }
  d.type_error(n, "time.Duration");
}

// --- records -------------------------------------------------------------------------------

void decode(const YAML::Node& n, LogConfig& out, Decoder& d) {
  // The record decoders all have this shape: insist on a map, then read one key per member. The
  // name passed here appears only in error messages. A new member needs its own `field` line,
  // since without one its key is ignored silently.
  if (!d.expect_map(n, "config.LogConfig")) return;
  d.field(n, "level", out.level);
}

void decode(const YAML::Node& n, TencentCLSConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.TencentCLSConfig")) return;
  d.field(n, "topic_id", out.topic_id);
  d.field(n, "secret_id", out.secret_id);
  d.field(n, "secret_key", out.secret_key);
  d.field(n, "region", out.region);
  d.field(n, "endpoint", out.endpoint);
}

// The keys must stay equal to those `to_yaml` writes for an output, because the writer and this
// reader share no table of names.
void decode(const YAML::Node& n, LogWriterConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.LogWriterConfig")) return;
  d.field(n, "writer", out.writer);
  d.field(n, "encoder", out.encoder);
  d.field(n, "level", out.level);
  d.field(n, "key", out.key);
  d.field(n, "filename", out.filename);
  d.field(n, "maxsize", out.maxsize);
  d.field(n, "maxage", out.maxage);
  d.field(n, "maxbackups", out.maxbackups);
  d.field(n, "localtime", out.localtime);
  d.field(n, "compress", out.compress);
  d.field(n, "tencent_cls", out.tencent_cls);
}

void decode(const YAML::Node& n, NATSConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.NATSConfig")) return;
  d.field(n, "url", out.url);
}

void decode(const YAML::Node& n, DatabaseConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.DatabaseConfig")) return;
  d.field(n, "url", out.url);
  d.field(n, "debug", out.debug);
}

void decode(const YAML::Node& n, GiteaConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.GiteaConfig")) return;
  d.field(n, "enabled", out.enabled);
  d.field(n, "endpoint", out.endpoint);
  d.field(n, "access_token", out.access_token);
  d.field(n, "owner", out.owner);
}

void decode(const YAML::Node& n, MCPConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.MCPConfig")) return;
  d.field(n, "url", out.url);
  d.field(n, "bearer_token", out.bearer_token);
}

void decode(const YAML::Node& n, CLIEnginesConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.CLIEnginesConfig")) return;
  // The member cannot be named after its key because `default` is a C++ keyword.
  d.field(n, "default", out.default_runtime);
  d.field(n, "mcp", out.mcp);
}

// Stores the limits as configured, including zero and negative values; `effective` replaces those
// later.
void decode(const YAML::Node& n, RunConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.RunConfig")) return;
  d.field(n, "max_concurrency", out.max_concurrency);
  d.field(n, "max_inflight", out.max_inflight);
  d.field(n, "max_interaction_waits", out.max_interaction_waits);
  d.field(n, "debounce_ms", out.debounce_ms);
  d.field(n, "interaction_timeout_seconds", out.interaction_timeout_seconds);
  d.field(n, "max_queued_commands", out.max_queued_commands);
  d.field(n, "queue_retry_seconds", out.queue_retry_seconds);
  d.field(n, "queue_start_timeout_seconds", out.queue_start_timeout_seconds);
  d.field(n, "max_run_duration_seconds", out.max_run_duration_seconds);
  d.field(n, "progress_idle_timeout_seconds", out.progress_idle_timeout_seconds);
}

void decode(const YAML::Node& n, WorkerConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.WorkerConfig")) return;
  d.field(n, "org_id", out.org_id);
  d.field(n, "worker_id", out.worker_id);
  d.field(n, "server_addr", out.server_addr);
  d.field(n, "auth_token", out.auth_token);
  d.field(n, "bootstrap_token", out.bootstrap_token);
  d.field(n, "workspace_root", out.workspace_root);
  d.field(n, "env", out.env);
  // `log` and `logger` use the same overloads as the server's root record, so a change to them
  // affects both configurations.
  d.field(n, "log", out.log);
  d.field(n, "logger", out.logger);
  d.field(n, "nats", out.nats);
  d.field(n, "cli", out.cli);
  d.field(n, "gitea", out.gitea);
  d.field(n, "run", out.run);
}

void decode(const YAML::Node& n, JWTConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.JWTConfig")) return;
  d.field(n, "secret", out.secret);
}

void decode(const YAML::Node& n, ServerConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.ServerConfig")) return;
  // Kept as text, so an unquoted 8080 is fine.
  d.field(n, "port", out.port);
  d.field(n, "disable_event_consumers", out.disable_event_consumers);
  d.field(n, "jwt", out.jwt);
  d.field(n, "outbound_allowed_networks", out.outbound_allowed_networks);
}

void decode(const YAML::Node& n, LLMTranslationConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.LLMTranslationConfig")) return;
  d.field(n, "provider", out.provider);
  d.field(n, "api_key", out.api_key);
  d.field(n, "model", out.model);
  d.field(n, "base_url", out.base_url);
  // Optional, which keeps "not set" apart from an explicit false.
  d.field(n, "is_default", out.is_default);
}

void decode(const YAML::Node& n, LLMLimitConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.LLMLimitConfig")) return;
  d.field(n, "context", out.context);
  d.field(n, "output", out.output);
}

void decode(const YAML::Node& n, LLMConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.LLMConfig")) return;
  d.field(n, "provider", out.provider);
  d.field(n, "api_key", out.api_key);
  d.field(n, "model", out.model);
  d.field(n, "base_url", out.base_url);
  d.field(n, "vision", out.vision);
  d.field(n, "translation", out.translation);
  // The three sampling settings are optional because 0 is a meaningful value and must differ from
  // a missing key.
  d.field(n, "top_p", out.top_p);
  d.field(n, "frequency_penalty", out.frequency_penalty);
  d.field(n, "presence_penalty", out.presence_penalty);
  d.field(n, "limit", out.limit);
}

void decode(const YAML::Node& n, WorkerResourcesConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.WorkerResourcesConfig")) return;
  // Quantities stay text: an unquoted `cpu: 2` is held as "2", next to forms such as "500m".
  d.field(n, "limits", out.limits);
  d.field(n, "requests", out.requests);
}

void decode(const YAML::Node& n, SchedulerConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.SchedulerConfig")) return;
  d.field(n, "mode", out.mode);
  d.field(n, "worker_binary", out.worker_binary);
  d.field(n, "working_dir", out.working_dir);
  d.field(n, "env", out.env);
  d.field(n, "server_addr", out.server_addr);
  d.field(n, "worker_config", out.worker_config);
  // `namespace` is a C++ keyword, hence the trailing underscore on the member.
  d.field(n, "namespace", out.namespace_);
  d.field(n, "worker_image", out.worker_image);
  d.field(n, "workspace_host_path_root", out.workspace_host_path_root);
  d.field(n, "kubernetes_connection", out.kubernetes_connection);
  d.field(n, "kubeconfig_path", out.kubeconfig_path);
  d.field(n, "kubeconfig_context", out.kubeconfig_context);
  d.field(n, "worker_image_pull_policy", out.worker_image_pull_policy);
  d.field(n, "workspace_init_image", out.workspace_init_image);
  d.field(n, "config_map", out.config_map);
  d.field(n, "secret", out.secret);
  d.field(n, "image_pull_secret", out.image_pull_secret);
  d.field(n, "workspace_mount_root", out.workspace_mount_root);
  d.field(n, "storage_host_path", out.storage_host_path);
  d.field(n, "storage_mount_path", out.storage_mount_path);
  d.field(n, "node_selector", out.node_selector);
  d.field(n, "worker_resources", out.worker_resources);
}

void decode(const YAML::Node& n, StorageConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.StorageConfig")) return;
  d.field(n, "driver", out.driver);
  d.field(n, "endpoint", out.endpoint);
  d.field(n, "access_key", out.access_key);
  d.field(n, "secret_key", out.secret_key);
  d.field(n, "region", out.region);
  d.field(n, "use_ssl", out.use_ssl);
  d.field(n, "bucket", out.bucket);
  d.field(n, "base_url", out.base_url);
  d.field(n, "url_style", out.url_style);
  d.field(n, "local_dir", out.local_dir);
  d.field(n, "sign_secret", out.sign_secret);
  // The one member of this record that does not start out empty: it already holds "avatar/".
  d.field(n, "public_prefixes", out.public_prefixes);
}

void decode(const YAML::Node& n, BootstrapTokenConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.BootstrapTokenConfig")) return;
  d.field(n, "org_id", out.org_id);
  d.field(n, "worker_id", out.worker_id);
  d.field(n, "token", out.token);
}

void decode(const YAML::Node& n, WorkerAuthConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.WorkerAuthConfig")) return;
  // A sequence of records, each element having the shape of `BootstrapTokenConfig`.
  d.field(n, "bootstrap_tokens", out.bootstrap_tokens);
  d.field(n, "token_ttl_seconds", out.token_ttl_seconds);
}

void decode(const YAML::Node& n, AliyunConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.AliyunConfig")) return;
  d.field(n, "access_key_id", out.access_key_id);
  d.field(n, "access_key_secret", out.access_key_secret);
  d.field(n, "sign_name", out.sign_name);
  d.field(n, "template_code", out.template_code);
  d.field(n, "region_id", out.region_id);
  // Read as text, so a code with leading zeros keeps them.
  d.field(n, "default_code", out.default_code);
  d.field(n, "endpoint", out.endpoint);
}

void decode(const YAML::Node& n, ClientUpdatePolicy& out, Decoder& d) {
  if (!d.expect_map(n, "config.ClientUpdatePolicy")) return;
  // Versions rely on the string overload ignoring tags: an unquoted 1.10 looks like a float but
  // stays "1.10" and does not turn into 1.1.
  d.field(n, "min_supported_version", out.min_supported_version);
  d.field(n, "latest_version", out.latest_version);
  d.field(n, "update_url", out.update_url);
  d.field(n, "force_message", out.force_message);
}

void decode(const YAML::Node& n, ClientUpdateConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.ClientUpdateConfig")) return;
  d.field(n, "desktop", out.desktop);
  d.field(n, "web", out.web);
}

void decode(const YAML::Node& n, FeishuConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.FeishuConfig")) return;
  d.field(n, "enabled", out.enabled);
  d.field(n, "app_id", out.app_id);
  d.field(n, "app_secret", out.app_secret);
  d.field(n, "app_token", out.app_token);
  d.field(n, "table_id", out.table_id);
}

void decode(const YAML::Node& n, IAMConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.IAMConfig")) return;
  d.field(n, "base_url", out.base_url);
  d.field(n, "domain_name", out.domain_name);
  // Absent and false stay distinct, so the reader of this setting can choose its own default.
  d.field(n, "phone_code_login_enabled", out.phone_code_login_enabled);
}

void decode(const YAML::Node& n, AutomationSchedulerConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.AutomationSchedulerConfig")) return;
  d.field(n, "enabled", out.enabled);
  // A plain integer of seconds, not a duration: 30 is accepted and "30s" is a type error.
  d.field(n, "planner_interval", out.planner_interval);
}

void decode(const YAML::Node& n, MCPConnectorBindingsConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.MCPConnectorBindingsConfig")) return;
  // The four maps take names and values as text, so numbers and booleans need no quotes.
  d.field(n, "skill_env", out.skill_env);
  d.field(n, "mcp_headers", out.mcp_headers);
  d.field(n, "mcp_env", out.mcp_env);
  d.field(n, "mcp_query", out.mcp_query);
}

void decode(const YAML::Node& n, MCPConnectorAuthFieldConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.MCPConnectorAuthFieldConfig")) return;
  d.field(n, "key", out.key);
  d.field(n, "label", out.label);
  d.field(n, "type", out.type);
  d.field(n, "required", out.required);
  d.field(n, "placeholder", out.placeholder);
  d.field(n, "description", out.description);
}

void decode(const YAML::Node& n, MCPConnectorOAuthConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.MCPConnectorOAuthConfig")) return;
  d.field(n, "app_key", out.app_key);
  d.field(n, "secret_key", out.secret_key);
  d.field(n, "redirect_uri", out.redirect_uri);
  d.field(n, "scopes", out.scopes);
}

void decode(const YAML::Node& n, MCPConnectorAuthConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.MCPConnectorAuthConfig")) return;
  d.field(n, "type", out.type);
  d.field(n, "description", out.description);
  // Errors inside a nested list carry the line of the offending value, not of the list.
  d.field(n, "fields", out.fields);
  d.field(n, "handler", out.handler);
  // `oauth` is not optional, so without the key it is a record of empty strings and callers have
  // to test its members.
  d.field(n, "oauth", out.oauth);
}

void decode(const YAML::Node& n, MCPConnectorConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.MCPConnectorConfig")) return;
  d.field(n, "channel", out.channel);
  d.field(n, "name", out.name);
  d.field(n, "description", out.description);
  d.field(n, "status", out.status);
  d.field(n, "skill_code", out.skill_code);
  d.field(n, "transport", out.transport);
  d.field(n, "url", out.url);
  d.field(n, "headers", out.headers);
  d.field(n, "bindings", out.bindings);
  d.field(n, "auth", out.auth);
}

void decode(const YAML::Node& n, ManagedCredentialProviderConfig& out, Decoder& d) {
  if (!d.expect_map(n, "config.ManagedCredentialProviderConfig")) return;
  d.field(n, "endpoint", out.endpoint);
  d.field(n, "service_token", out.service_token);
}

// The root follows the same rule as a section: an empty file is a null node and leaves the
// configuration at its initial values without an error, while a list or a bare word at the top is
// reported.
void decode(const YAML::Node& n, Config& out, Decoder& d) {
  if (!d.expect_map(n, "config.Config")) return;
  d.field(n, "server", out.server);
  d.field(n, "env", out.env);
  d.field(n, "workspace_root", out.workspace_root);
  d.field(n, "log", out.log);
  d.field(n, "logger", out.logger);
  d.field(n, "nats", out.nats);
  d.field(n, "database", out.database);
  d.field(n, "llm", out.llm);
  d.field(n, "scheduler", out.scheduler);
  d.field(n, "storage", out.storage);
  d.field(n, "gitea", out.gitea);
  d.field(n, "worker_auth", out.worker_auth);
  d.field(n, "aliyun", out.aliyun);
  d.field(n, "client_update", out.client_update);
  d.field(n, "feishu", out.feishu);
  d.field(n, "auth", out.auth);
  d.field(n, "automation_scheduler", out.automation_scheduler);
  d.field(n, "mcp_connectors", out.mcp_connectors);
  // Keyed by names chosen in the file, unlike `mcp_connectors` above, which is a list whose
  // entries carry their own names.
  d.field(n, "managed_credentials", out.managed_credentials);
}

}  // namespace malvoss::config
