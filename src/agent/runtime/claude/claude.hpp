// The Claude Code runtime (kind "claude"): every execution runs the Claude Code CLI once, as a
// child speaking stream-JSON lines on its standard streams, through the coding-CLI driver.
// Before each run it writes two files for the CLI: a settings file under ~/.claude (the run's
// model, base URL and key) and, with MCP servers and a task directory, an MCP configuration
// file; both are removed when the run ends, whichever way it ends.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "agent/runtime/cli/driver.hpp"

namespace malvoss::agent::runtime::claude {

// The settings document given to the CLI with "--settings".
struct TovrinSettings {
  std::string model{};
  std::map<std::string, std::string> env{};

  static constexpr auto json_record() {
    using T = TovrinSettings;
    return json::record("tovrinSettings", json::field("model", &T::model, json::omitempty),
                        json::field("env", &T::env));
  }
};

// The CLI's arguments, "--print" last; the run appends "--settings" and "--mcp-config" behind it.
// The CLI refused to resume the request's session: it never saved it. `Runtime::execute` then
// runs the turn in a new session.
extern const platform::Error& ErrSessionNotFound;

std::vector<std::string> build_args(const cli::InvocationRequest& request);

// True for the two permission modes in which the CLI asks us before running a tool ("auto",
// "on-request", exactly as given); only then does a run answer permission requests.
bool approval_mode(std::string_view permission_mode);
// True for the modes that pass "--dangerously-skip-permissions" (empty and "bypass").
bool bypasses_permissions(std::string_view permission_mode);

TovrinSettings build_tovrin_settings(const cli::InvocationRequest& request);

// "<home>/.claude/settings.tovrin.<session id>.json". The session id enters the name only when it
// is a plain token (letters, digits, "-", "_", "."; not "." or ".."; at most 128 bytes); any other
// id, or none, gets "settings.tovrin.<16 random hex digits>.json", so that no id can name a file
// outside ~/.claude and runs without an id do not share one file. The home directory's error
// when it cannot be found.
Result<std::string> tovrin_settings_path(std::string_view session_id);

// Writes the document indented by two spaces, owner-only (0600), replacing any earlier file; the
// directory is made with its parents (0755).
Status write_tovrin_settings(const std::string& path, const TovrinSettings& settings);

// Writes "<dir>/mcp_config.json" (0600; `dir` made with its parents, 0755) with one member of
// "mcpServers" per server (blank names become "tovrin"; a later name replaces an earlier one)
// and returns its path.
Result<std::string> write_mcp_config(const std::string& dir, const std::vector<MCPServerConfig>& servers);

// Trimmed, trailing "/" removed, then one trailing "/v1" (lower case) removed.
std::string without_v1_suffix(std::string_view base_url);

// Starts one CLI process per run (see run.cpp).
class Invoker {
 public:
  // An empty `binary` runs "claude"; `extra_env` is applied over this process's environment once.
  Invoker(std::string binary, const std::map<std::string, std::string>& extra_env);

  const std::string& binary() const noexcept { return binary_; }
  const std::vector<std::string>& base_env() const noexcept { return base_env_; }

  // Writes the run's files, starts the CLI and returns at once; the run then goes on threads of
  // its own, which end with the process or with `ctx`.
  Result<cli::Invocation> invoke(const Context& ctx, const cli::InvocationRequest& request) const;

 private:
  std::string binary_;
  std::vector<std::string> base_env_;
};

// The coding-CLI driver's view of the invoker.
class Adapter final : public cli::Invoker {
 public:
  explicit Adapter(claude::Invoker invoker) : invoker_(std::move(invoker)) {}
  Result<cli::Invocation> invoke(const Context& ctx, cli::InvocationRequest request) override;
  // Nothing to prepare.
  Status prepare(const Context& ctx, const std::string& work_dir) override;
  const claude::Invoker& claude_invoker() const noexcept { return invoker_; }

 private:
  claude::Invoker invoker_;
};

class Runtime final : public agent::Runtime {
 public:
  Runtime() = default;  // not set up: execute fails
  explicit Runtime(cli::Driver driver) : driver_(std::move(driver)), ready_(true) {}
  Result<ExecutionResult> execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) override;
  std::string name() const override { return "claude"; }

 private:
  cli::Driver driver_;
  bool ready_ = false;
};

std::shared_ptr<Adapter> new_adapter(std::string binary, const std::map<std::string, std::string>& extra_env = {});
// The driver under the name "claude" over `invoker`; the driver's error unchanged.
Result<std::shared_ptr<Runtime>> new_with_invoker(std::shared_ptr<cli::Invoker> invoker,
                                                  const RuntimeAdapterOptions& options);
// The runtime for the Claude Code CLI at `binary`. The data directory is not used.
Result<std::shared_ptr<Runtime>> new_runtime(std::string binary, const RuntimeAdapterOptions& options,
                                             const std::string& data_dir = {});

}  // namespace malvoss::agent::runtime::claude
