/*
 * Prepares what one run of the claude CLI needs, namely its arguments, a settings file and an MCP
 * config file, and runs turns through a driver. new_runtime wraps an Adapter around the binary and
 * gives it to the driver, which Runtime uses for each turn; execute can repeat a turn once in a
 * new session. The functions that build arguments and files share no state and report failures
 * through their results. Both files are written atomically with mode 0600, as they can carry keys,
 * headers and environment values.
 */
#include "agent/runtime/claude/claude.hpp"

#include <boost/json/value.hpp>
#include <utility>

#include "agent/runtime/process/env.hpp"
#include "core/logs/logs.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::claude {

using platform::fail;
using platform::trim_space;
namespace logs = core::logs;

namespace {

// Bounds the session id alone; the file name's prefix and suffix come on top.
constexpr std::size_t kMaxSessionNameBytes = 128;

bool plain_token(std::string_view id) {
  // The dot is an allowed character, so "." and ".." need their own test. With no path separator
  // allowed either, an accepted id stays a single file name component.
  if (id.empty() || id.size() > kMaxSessionNameBytes || id == "." || id == "..") return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> encode_indented(const boost::json::value& doc) {
  std::string out;
  {
    // The writer fills out by reference and its block closes before out is returned; a failed
    // finish returns the error, not partial text. Sorted keys make the output independent of
    // insertion order.
    json::Writer w(out, {.indent = true, .sort_keys = true});
    w.value(doc);
    if (auto s = w.finish(); !s) return fail(s.error());
  }
  return out;
}

}  // namespace

bool approval_mode(std::string_view mode) { return mode == "auto" || mode == "on-request"; }

// An unset mode counts as bypass, so a caller that wants permission prompts has to name "auto" or
// "on-request". The match is exact; a mode known to neither function adds no permission flag in
// build_args.
bool bypasses_permissions(std::string_view mode) { return mode.empty() || mode == "bypass"; }

std::vector<std::string> build_args(const cli::InvocationRequest& r) {
  // The user's message is not among the arguments: with stream-json input the CLI reads messages
  // from standard input.
  std::vector<std::string> args{"--verbose",
                                "--output-format",
                                "stream-json",
                                "--input-format",
                                "stream-json",
                                "--include-partial-messages",
                                "--permission-prompt-tool",
                                "stdio",
                                "--disallowedTools",
                                "EnterPlanMode,ExitPlanMode,WebSearch"};
  if (bypasses_permissions(r.permission_mode)) {
    args.insert(args.end(), {"--dangerously-skip-permissions", "--permission-mode", "bypassPermissions"});
  } else if (approval_mode(r.permission_mode)) {
    args.insert(args.end(), {"--permission-mode", "default"});
  }
  if (!r.model.model.empty()) {
    args.emplace_back("--model");
    args.push_back(r.model.model);
  }
  // A prompt of white space alone adds no flag, and surrounding white space is removed from any
  // other.
  if (const auto prompt = trim_space(r.system_prompt); !prompt.empty()) {
    args.emplace_back("--append-system-prompt");
    args.emplace_back(prompt);
  }
  if (!r.session_id.empty()) {
    // The same id either continues a stored session or names a new one; without an id neither flag
    // is passed.
    args.emplace_back(r.resume ? "--resume" : "--session-id");
    args.push_back(r.session_id);
  }
  args.emplace_back("--print");
  return args;
}

std::string without_v1_suffix(std::string_view base_url) {
  auto s = trim_space(base_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // Trailing slashes go first so that "host/v1/" is recognised and becomes "host". One suffix at
  // most is removed: "host/v1/v1" gives "host/v1".
  if (s.ends_with("/v1")) s.remove_suffix(3);
  return std::string(s);
}

TovrinSettings build_tovrin_settings(const cli::InvocationRequest& r) {
  const std::string model(trim_space(r.model.model));
  const std::string key(trim_space(r.model.api_key));
  TovrinSettings s;
  s.model = model;
  // The three tier variables all name the same model, so whichever tier the CLI picks for a task,
  // the request uses the configured model. The key is given under both variable names.
  s.env = {
      {"API_TIMEOUT_MS", "3000000"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"CLAUDE_CODE_ATTRIBUTION_HEADER", "0"},
      {"ANTHROPIC_BASE_URL", without_v1_suffix(r.model.base_url)},
      {"ANTHROPIC_AUTH_TOKEN", key},
      {"ANTHROPIC_API_KEY", key},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", model},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", model},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", model},
  };
  return s;
}

Result<std::string> tovrin_settings_path(std::string_view session_id) {
  auto home = platform::user_home_dir();
  if (!home) return fail(home.error());
  std::string name;
  // A plain id gives the same path on each call, so a later run of that session replaces its file.
  // Any other id, the empty one included, gets a name from 8 random bytes, 16 hex digits, which
  // changes per call; the caller must keep the returned path.
  if (plain_token(session_id)) {
    name = "settings.tovrin." + std::string(session_id) + ".json";
  } else {
    auto random = platform::crypto::random_bytes(8);
    if (!random) return fail(random.error());
    name = "settings.tovrin." + platform::hex::encode(*random) + ".json";
  }
  return platform::path::join(*home, ".claude", name);
}

Status write_tovrin_settings(const std::string& path, const TovrinSettings& settings) {
  // tovrin_settings_path only composes a path, so the directory may not exist yet.
  if (auto s = platform::mkdir_all(platform::path::dir(path), 0755); !s) return s;
  auto doc = json::encode_indent(settings);
  if (!doc) return fail(doc.error());
  // Whole or not at all for the CLI that reads it; no flush to disk: it lives for one run.
  return platform::write_file_atomic(path, *doc, 0600, false);
}

Result<std::string> write_mcp_config(const std::string& dir, const std::vector<MCPServerConfig>& servers) {
  boost::json::object members;
  for (const auto& s : servers) {
    std::string name(trim_space(s.name));
    if (name.empty()) name = "tovrin";
    boost::json::object m;
    // A command takes precedence: when a server has both a command and a url, the url and its
    // headers are not written.
    if (!s.command.empty()) {
      m["command"] = s.command;
      if (!s.args.empty()) {
        boost::json::array args;
        for (const auto& a : s.args) args.emplace_back(a);
        m["args"] = std::move(args);
      }
      if (!s.env.empty()) {
        boost::json::object env;
        for (const auto& [k, v] : s.env) env[k] = v;
        m["env"] = std::move(env);
      }
    } else if (!s.url.empty()) {
      // Only "sse", in any letter case, selects that type; an empty or other transport becomes
      // "http".
      m["type"] = platform::equal_fold(s.transport, "sse") ? "sse" : "http";
      m["url"] = s.url;
      if (auto headers = process::effective_headers(s); !headers.empty()) {
        boost::json::object h;
        for (const auto& [k, v] : headers) h[k] = v;
        m["headers"] = std::move(h);
      }
    }
    // Entries are keyed by name, so a later server with the same name replaces an earlier one. Two
    // servers with blank names both become "tovrin", and only the last remains.
    members[name] = std::move(m);
  }
  // Encoding comes before the directory is made, so a failure here leaves nothing on disk.
  auto doc = encode_indented(boost::json::object{{"mcpServers", std::move(members)}});
  if (!doc) return fail(doc.error());
  if (auto s = platform::mkdir_all(dir, 0755); !s) return fail(s.error());
  // The file name is fixed, so a second call with the same dir replaces the first config; runs
  // that overlap with different servers need separate directories.
  const std::string path = platform::path::join(dir, "mcp_config.json");
  if (auto s = platform::write_file_atomic(path, *doc, 0600, false); !s) return fail(s.error());
  return path;
}

Result<cli::Invocation> Adapter::invoke(const Context& ctx, cli::InvocationRequest request) {
  return invoker_.invoke(ctx, request);
}

Status Adapter::prepare(const Context&, const std::string&) { return {}; }

Result<ExecutionResult> Runtime::execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) {
  if (!ready_) return fail("claude runtime is not initialized");
  auto res = driver_.run_invocation(ctx, request, observer);
  // A session the CLI never saved cannot be resumed, and every later turn would fail the same
  // way: the turn runs in a new session, whose id reaches the caller as every start's does.
  if (!res && res.error().is(ErrSessionNotFound) && request.provider_session.resume && !ctx.err()) {
    logs::warn_contextf(ctx, "claude session {} not found, starting a new session", request.provider_session.id);
    // Clearing the whole struct drops the old id along with the resume flag, so it comes after the
    // log line that prints the id. The second result is returned as it is, which limits this to
    // one repeat.
    request.provider_session = {};
    return driver_.run_invocation(ctx, request, observer);
  }
  return res;
}

std::shared_ptr<Adapter> new_adapter(std::string binary, const std::map<std::string, std::string>& extra_env) {
  return std::make_shared<Adapter>(Invoker(std::move(binary), extra_env));
}

// Accepts any cli::Invoker, while new_runtime supplies the Adapter. A driver that cannot be built
// is returned as an error, so no Runtime exists without one from here.
Result<std::shared_ptr<Runtime>> new_with_invoker(std::shared_ptr<cli::Invoker> invoker,
                                                  const RuntimeAdapterOptions& options) {
  auto driver = cli::new_driver("claude", std::move(invoker), options);
  if (!driver) return fail(driver.error());
  return std::make_shared<Runtime>(std::move(*driver));
}

Result<std::shared_ptr<Runtime>> new_runtime(std::string binary, const RuntimeAdapterOptions& options,
                                             const std::string&) {
  return new_with_invoker(new_adapter(std::move(binary)), options);
}

}  // namespace malvoss::agent::runtime::claude
