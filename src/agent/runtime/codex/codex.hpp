// The Codex runtime (kind "codex"): every invocation starts its own Codex app-server (a JSON-RPC
// service on the process's standard input and output), with its own config.toml and
// environment, opens or resumes a thread, runs one turn and ends the process with it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/runtime/cli/driver.hpp"

namespace malvoss::agent::runtime::codex {

// Starts one app-server per invocation and translates its turn into node events.
class AppServerInvoker {
 public:
  // An empty path starts "codex"; `extra_env` is applied over this process's environment once.
  AppServerInvoker(std::string binary, const std::map<std::string, std::string>& extra_env);

  const std::string& binary() const noexcept { return binary_; }
  const std::vector<std::string>& base_env() const noexcept { return base_env_; }

  // Starts the app-server, the thread and the turn; the turn then runs on threads of the
  // invocation, which end with `ctx`.
  Result<cli::Invocation> invoke(const Context& ctx, const cli::InvocationRequest& request) const;

 private:
  std::string binary_;
  std::vector<std::string> base_env_;
};

// The coding-CLI driver's view of the invoker.
class Adapter final : public cli::Invoker {
 public:
  explicit Adapter(AppServerInvoker invoker) : invoker_(std::move(invoker)) {}
  Result<cli::Invocation> invoke(const Context& ctx, cli::InvocationRequest request) override;
  // Nothing to prepare.
  Status prepare(const Context& ctx, const std::string& work_dir) override;
  const AppServerInvoker& app_server_invoker() const noexcept { return invoker_; }

 private:
  AppServerInvoker invoker_;
};

class Runtime final : public agent::Runtime {
 public:
  Runtime() = default;  // not set up: execute fails
  explicit Runtime(cli::Driver driver) : driver_(std::move(driver)), ready_(true) {}
  Result<ExecutionResult> execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) override;
  std::string name() const override { return "codex"; }

 private:
  cli::Driver driver_;
  bool ready_ = false;
};

std::shared_ptr<Adapter> new_adapter(std::string binary, const std::map<std::string, std::string>& extra_env = {});
// The driver under the name "codex" over `invoker`; NewDriver's error unchanged.
Result<std::shared_ptr<Runtime>> new_with_invoker(std::shared_ptr<cli::Invoker> invoker,
                                                  const RuntimeAdapterOptions& options);
// The runtime for the Codex CLI at `binary`. The data directory is not used.
Result<std::shared_ptr<Runtime>> new_runtime(std::string binary, const RuntimeAdapterOptions& options,
                                             const std::string& data_dir = {});

}  // namespace malvoss::agent::runtime::codex
