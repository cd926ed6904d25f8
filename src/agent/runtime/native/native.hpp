// The native runtime ("tovrin"): one agent execution inside this process, with no outside
// agent program. The conversation goes to a chatflow tool-calling flow over a chat model built
// from the request's model settings, with the request's tools, a system prompt and a bounded
// history; streamed deltas and tool calls become node events.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.hpp"

namespace malvoss::agent::runtime::native {

inline constexpr std::string_view kRuntimeName = "tovrin";

// The engine behind the runtime; Runner is the built-in one.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<ExecutionResult> execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) = 0;
};

// Stateless: everything of one execution lives on its call, so executions may run at once.
// With an observer the flow streams and every delta becomes an event; without one the answer
// is generated whole and nothing is emitted. The result holds the final text and the usage.
class Runner final : public Executor {
 public:
  Result<ExecutionResult> execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) override;
};

class Runtime final : public agent::Runtime {
 public:
  explicit Runtime(std::shared_ptr<Executor> executor) : executor_(std::move(executor)) {}
  // The engine's result or error, unchanged; "native runtime is not initialized" without one.
  Result<ExecutionResult> execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) override;
  std::string name() const override { return std::string(kRuntimeName); }

 private:
  std::shared_ptr<Executor> executor_;
};

// A runtime over a new Runner; never fails.
Result<std::shared_ptr<Runtime>> new_runtime();
// Fails with "native executor is required" for a null engine.
Result<std::shared_ptr<Runtime>> new_with_executor(std::shared_ptr<Executor> executor);

}  // namespace malvoss::agent::runtime::native
