/*
 * Turns YAML text into a Config and checks it. parse builds a YAML node, decode_node copies the
 * known keys onto an empty Config, and apply_defaults fills what is still empty or zero; load puts
 * a file read in front of that path. yaml-cpp reports problems by throwing, so parse and
 * decode_node catch its exceptions and hand back Result errors. Validation is a separate call:
 * load can succeed with a Config that validate refuses.
 */
#include "agentd/config/config.hpp"

#include <yaml-cpp/yaml.h>
#include <fmt/format.h>

#include "agentd/config/userdirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/http/url.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agentd::config {

using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Keys are matched exactly; unknown keys are ignored.
template <class T>
void get(const YAML::Node& node, const char* key, T& out) {
  if (!node.IsMap()) return;
  auto v = node[key];
  // A missing key and an explicit null (`port:` with nothing after it) both leave `out` untouched,
  // so apply_defaults can fill it later.
  if (!v || v.IsNull()) return;
  // A value of the wrong kind makes as<T> throw a YAML::Exception, which the try block in
  // decode_node turns into an error.
  out = v.as<T>();
}

Result<Config> decode_node(const YAML::Node& root) {
  Config c;
  // An empty document parses to null and counts as an empty configuration, not as an error.
  if (!root || root.IsNull()) return c;
  if (!root.IsMap()) return fail("yaml: cannot unmarshal into the agent configuration: not a mapping");
  try {
    get(root, "control_plane_url", c.control_plane_url);
    get(root, "enrollment_token", c.enrollment_token);
    get(root, "node_name", c.node_name);
    get(root, "tls_fingerprint", c.tls_fingerprint);
    get(root, "credential_file", c.credential_file);
    get(root, "workspace_roots", c.workspace_roots);
    get(root, "worktree_root", c.worktree_root);
    get(root, "repo_cache_root", c.repo_cache_root);
    // `root` is const, so looking up an absent key adds nothing to the tree and gives a node that
    // tests false.
    auto oc = root["opencode"];
    if (oc && !oc.IsNull()) {
      if (!oc.IsMap()) return fail("yaml: opencode must be a mapping");
      get(oc, "binary", c.opencode.binary);
      get(oc, "port", c.opencode.port);
      get(oc, "service_mode", c.opencode.service_mode);
      get(oc, "env", c.opencode.env);
    }
  } catch (const YAML::Exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
  return c;
}

Result<YAML::Node> parse(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace

void Config::apply_defaults() {
  if (opencode.binary.empty()) opencode.binary = "opencode";
  // Zero means unset, so `port: 0` in a file also becomes 4096; a negative port is kept for
  // validate to refuse.
  if (opencode.port == 0) opencode.port = 4096;
  if (opencode.service_mode.empty()) opencode.service_mode = "shared";
  auto home = user_home_dir();
  // Without a home directory the two roots below keep their value, even an empty one, and nothing
  // is reported.
  if (!home) return;
  if (worktree_root.empty()) worktree_root = platform::path::join(*home, ".malvoss", "worktrees");
  if (repo_cache_root.empty()) repo_cache_root = platform::path::join(*home, ".malvoss", "cache", "repos");
}

Status Config::validate() const {
  if (control_plane_url.empty()) return fail("config: control_plane_url is required");
  auto u = platform::url::parse_url(control_plane_url);
  if (!u) return fail(platform::wrap(u.error(), "config: control_plane_url is invalid"));
  if (u->scheme != "ws" && u->scheme != "wss") {
    return fail(fmt::format("config: control_plane_url scheme must be ws or wss, got {}", platform::go_quote(u->scheme)));
  }
  if (u->host.empty()) return fail("config: control_plane_url must include a host");
  if (platform::trim_space(node_name).empty()) return fail("config: node_name is required");
  if (workspace_roots.empty()) return fail("config: workspace_roots must list at least one directory");
  for (const auto& root : workspace_roots) {
    if (!platform::path::is_abs(root)) {
      return fail(fmt::format("config: workspace root {} must be absolute", platform::go_quote(root)));
    }
  }
  if (!credential_file.empty() && !platform::path::is_abs(credential_file)) {
    return fail(fmt::format("config: credential_file must be an absolute path, got {}", platform::go_quote(credential_file)));
  }
  if (opencode.service_mode != "shared" && opencode.service_mode != "per-project") {
    return fail(fmt::format("config: opencode.service_mode must be shared or per-project, got {}",
                            platform::go_quote(opencode.service_mode)));
  }
  if (opencode.port < 1 || opencode.port > 65535) {
    return fail(fmt::format("config: opencode.port {} must be between 1 and 65535", opencode.port));
  }
  return {};
}

Result<Config> decode(std::string_view yaml) {
  auto node = parse(yaml);
  // The error is repacked because the two Result types differ; the one from decode_node can be
  // returned as it is.
  if (!node) return fail(node.error());
  auto c = decode_node(*node);
  if (!c) return c;
  c->apply_defaults();
  return c;
}

Result<Config> load(std::string_view path) {
  // An agent configuration is a few hundred bytes; 16 MiB only guards against a wrong path.
  auto text = platform::read_file(path, 16 << 20);
  if (!text) return fail(platform::wrap(text.error(), fmt::format("read agent config {}", path)));
  auto c = decode(*text);
  if (!c) return fail(platform::wrap(c.error(), fmt::format("parse agent config {}", path)));
  return c;
}

// The result does not pass validate, since control_plane_url, node_name and workspace_roots have
// no default.
Config default_config() {
  Config c;
  c.apply_defaults();
  return c;
}

}  // namespace malvoss::agentd::config
