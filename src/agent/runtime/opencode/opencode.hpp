// The OpenCode runtime (kind "opencode"): every invocation starts `opencode acp` in the task's
// work directory with a configuration document of its own, opens or resumes an ACP session,
// runs one prompt turn (two when a plan confirmation must be asked again) and ends the program
// with it. The coding-CLI driver consumes the invocation; the version gate decides whether the
// runtime may run at all.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/runtime/cli/driver.hpp"
#include "agent/runtime/opencode/gate.hpp"

namespace malvoss::agent::runtime::acp {
class Conn;
struct ContentBlock;
struct McpServer;
struct Usage;
}  // namespace malvoss::agent::runtime::acp

namespace malvoss::agent::runtime::opencode {

inline constexpr Duration kDefaultIdleTimeout = std::chrono::seconds(600);
inline constexpr std::size_t kEventBuffer = 1024;   // node events between the tasks and the driver
inline constexpr std::size_t kUpdateBuffer = 4096;  // session updates before the translator

// The queues of one invocation (0: the sizes above).
struct InvokerSettings {
  std::size_t event_buffer = 0;
  std::size_t update_buffer = 0;
};

// The running program of one invocation: its pid, and its connection, which `stop` closes.
class AcpProcess final : public process::Process {
 public:
  explicit AcpProcess(std::shared_ptr<acp::Conn> conn) : conn_(std::move(conn)) {}
  pid_t pid() const override;
  Status stop() override;
  const std::shared_ptr<acp::Conn>& conn() const noexcept { return conn_; }

 private:
  std::shared_ptr<acp::Conn> conn_;
};

struct LiveTurns;

// Starts `opencode acp` per invocation and turns its turn into node events. Destroying the
// invoker waits until the runner of every invocation it started has closed its connection.
class ACPInvoker final : public cli::Invoker {
 public:
  // An empty executable starts "opencode"; `extra_env` is applied over this process's
  // environment (less its MALVOSS_ entries) once, here; an idle limit <= 0 is 600 s.
  ACPInvoker(std::string binary, const std::map<std::string, std::string>& extra_env, std::string data_dir,
             Duration idle_timeout, InvokerSettings settings = {});
  ~ACPInvoker() override;
  ACPInvoker(const ACPInvoker&) = delete;
  ACPInvoker& operator=(const ACPInvoker&) = delete;

  const std::string& binary() const noexcept { return binary_; }
  const std::vector<std::string>& base_env() const noexcept { return base_env_; }
  const std::string& data_dir() const noexcept { return data_dir_; }
  Duration idle_timeout() const noexcept { return idle_timeout_; }

  // Checks the request, builds the configuration, starts the program, opens the session and
  // checks its model, then runs the turn on threads of the invocation that end with `ctx`.
  Result<cli::Invocation> invoke(const Context& ctx, cli::InvocationRequest request) override;
  Status prepare(const Context& ctx, const std::string& work_dir) override;

 private:
  std::string binary_;
  std::vector<std::string> base_env_;
  std::string data_dir_;
  Duration idle_timeout_;
  InvokerSettings settings_;
  std::shared_ptr<LiveTurns> live_;
};

// The driver's view of an invoker: `invoke` forwarded, `prepare` a no-op.
class Adapter final : public cli::Invoker {
 public:
  explicit Adapter(std::shared_ptr<cli::Invoker> invoker) : invoker_(std::move(invoker)) {}
  Result<cli::Invocation> invoke(const Context& ctx, cli::InvocationRequest request) override;
  Status prepare(const Context& ctx, const std::string& work_dir) override;
  const std::shared_ptr<cli::Invoker>& invoker() const noexcept { return invoker_; }

 private:
  std::shared_ptr<cli::Invoker> invoker_;
};

class Runtime final : public agent::Runtime {
 public:
  Runtime() = default;  // not set up: execute fails
  Runtime(cli::Driver driver, std::shared_ptr<VersionGate> gate)
      : driver_(std::move(driver)), gate_(std::move(gate)), ready_(true) {}

  // Waits for an unresolved gate for at most its execute wait; a gate that resolved with an
  // error fails the execution ("opencode runtime unavailable: <cause>").
  Result<ExecutionResult> execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) override;
  std::string name() const override { return "opencode"; }
  const std::shared_ptr<VersionGate>& gate() const noexcept { return gate_; }

 private:
  cli::Driver driver_;
  std::shared_ptr<VersionGate> gate_;
  bool ready_ = false;
};

struct Settings {
  GateSettings gate{};
  InvokerSettings invoker{};
};

std::shared_ptr<Adapter> new_adapter(std::string binary, const std::map<std::string, std::string>& extra_env,
                                     std::string data_dir, Duration idle_timeout, InvokerSettings settings = {});
// A runtime without a gate over `invoker`; NewDriver's error unchanged.
Result<std::shared_ptr<Runtime>> new_with_invoker(std::shared_ptr<cli::Invoker> invoker,
                                                  const RuntimeAdapterOptions& options);
// What the worker registers under "opencode": the version gate's start-up check first (its
// error means no runtime), then the ACP invoker in `data_dir` (the workspace's ".opencode").
Result<std::shared_ptr<Runtime>> new_runtime(std::string binary, const RuntimeAdapterOptions& options,
                                             const std::string& data_dir, Settings settings = {});

// ---- Pieces of an invocation, exposed for their tests ----

// The prompt's text block (untrimmed), then per attachment an image block (standard padded
// base64, the trimmed MIME type or application/octet-stream) or, without data, a text block
// naming the file.
std::vector<acp::ContentBlock> prompt_blocks(const cli::InvocationRequest& request);
// The session's MCP servers: bridged SSE servers through npx mcp-remote with their header
// variables, remote ones as "http" with their headers (an Authorization from the bearer token
// unless one is set), stdio ones as they are; unnamed and empty ones skipped.
std::vector<acp::McpServer> acp_mcp_servers(const std::vector<MCPServerConfig>& servers);
// The turn's error, first match wins: the turn's, the context's, a refusal, a cancelled turn
// without text, an answer starting "【用户问题】", a blank answer.
std::optional<Error> invocation_error(const std::optional<Error>& ctx_err, const std::optional<Error>& prompt_err,
                                      std::string_view stop_reason, std::string_view final_text);
// Zeros (and a warning) for an absent usage; totals are input + output.
Usage usage_from_acp(const std::optional<acp::Usage>& usage);

}  // namespace malvoss::agent::runtime::opencode
