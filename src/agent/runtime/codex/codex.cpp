/*
 * Wires the Codex invoker into the shared CLI driver. new_runtime wraps the binary in an Adapter,
 * new_with_invoker builds the driver over it, and Runtime::execute hands each request to that
 * driver, which reaches the app-server through Adapter::invoke.
 */
#include "agent/runtime/codex/codex.hpp"

#include <utility>

namespace malvoss::agent::runtime::codex {

using platform::fail;

Result<cli::Invocation> Adapter::invoke(const Context& ctx, cli::InvocationRequest request) {
  return invoker_.invoke(ctx, request);
}

Status Adapter::prepare(const Context&, const std::string&) { return {}; }

Result<ExecutionResult> Runtime::execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) {
  // Only the constructor that takes a driver sets ready_; a default-constructed Runtime is refused
  // here before its driver is used.
  if (!ready_) return fail("codex runtime is not initialized");
  return driver_.run_invocation(ctx, request, observer);
}

std::shared_ptr<Adapter> new_adapter(std::string binary, const std::map<std::string, std::string>& extra_env) {
  return std::make_shared<Adapter>(AppServerInvoker(std::move(binary), extra_env));
}

Result<std::shared_ptr<Runtime>> new_with_invoker(std::shared_ptr<cli::Invoker> invoker,
                                                  const RuntimeAdapterOptions& options) {
  auto driver = cli::new_driver("codex", std::move(invoker), options);
  // A driver that cannot be built ends here, so a Runtime made below is ready from the start.
  if (!driver) return fail(driver.error());
  return std::make_shared<Runtime>(std::move(*driver));
}

Result<std::shared_ptr<Runtime>> new_runtime(std::string binary, const RuntimeAdapterOptions& options,
                                             const std::string&) {
  return new_with_invoker(new_adapter(std::move(binary)), options);
}

}  // namespace malvoss::agent::runtime::codex
