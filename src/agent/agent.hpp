// The contract between the run pipeline and the agent runtimes: the interfaces a runtime, an
// observer, a tool, an interaction handler and a todo reporter implement; the registry of
// runtimes by kind and the executor in front of it; the observer that serialises one
// execution's events; the two values a call context carries.
//
// Execute blocks the caller's thread for the whole run. A runtime's background tasks are
// threads of its own, never the shared blocking pool, which they would starve.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "agent/types.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::agent {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

// Receives the events of an execution.
class NodeObserver {
 public:
  virtual ~NodeObserver() = default;
  virtual Status observe(const Context& ctx, const NodeEvent& event) = 0;
};

// A function as an observer; an empty function observes nothing and never fails.
class NodeObserverFunc final : public NodeObserver {
 public:
  using Fn = std::function<Status(const Context&, const NodeEvent&)>;
  NodeObserverFunc() = default;
  explicit NodeObserverFunc(Fn fn) : fn_(std::move(fn)) {}
  Status observe(const Context& ctx, const NodeEvent& event) override {
    if (!fn_) return {};
    return fn_(ctx, event);
  }

 private:
  Fn fn_;
};

// One runtime kind ("tovrin", "claude", "codex", "opencode"). `observer` may be null; it stays
// valid until execute returns, and no task of the runtime calls it after that.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual Result<ExecutionResult> execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) = 0;
  virtual std::string name() const = 0;
};

// A worker tool as a runtime calls it.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual ToolDefinition definition() const = 0;
  virtual Result<ToolResult> execute(const Context& ctx, const json::RawJson& input) = 0;
};

// Carries approvals and questions to a person. Both calls block until the person answers or the
// context ends (then they fail with the context's error); an error stops the asking run.
class InteractionHandler {
 public:
  virtual ~InteractionHandler() = default;
  virtual Result<QuestionAnswer> request_answer(const Context& ctx, const QuestionRequest& request) = 0;
  virtual Result<ApprovalDecision> request_approval(const Context& ctx, const ApprovalRequest& request) = 0;
};

// Delivers a person's decision to the agent program.
class ApprovalResponder {
 public:
  virtual ~ApprovalResponder() = default;
  virtual Status write_decision(const std::string& request_id, const std::string& action) = 0;
};

// Delivers a person's answers (one list per question) to the agent program.
class QuestionResponder {
 public:
  virtual ~QuestionResponder() = default;
  virtual Status write_answer(const std::string& request_id, const std::vector<std::vector<std::string>>& answers) = 0;
};

// Lets a run that waits for a person give up its compute slot. An interaction handler calls
// begin just before it waits ("approval" or "question"); an error refuses the wait. The returned
// function is called once when the wait is over; its error means the run cannot resume.
class InteractionWaitObserver {
 public:
  using EndWait = std::function<Status()>;
  virtual ~InteractionWaitObserver() = default;
  virtual Result<EndWait> begin_interaction_wait(const Context& ctx, const std::string& request_id,
                                                 const std::string& kind) = 0;
};

// The todo list of one execution.
class TodoReporter {
 public:
  virtual ~TodoReporter() = default;
  virtual std::vector<RuntimeTodoItem> list() const = 0;
  virtual Status snapshot(const Context& ctx, std::vector<RuntimeTodoItem> items) = 0;
  virtual Status update(const Context& ctx, std::vector<RuntimeTodoItem> items, bool merge) = 0;
};

// Runtimes by trimmed, lower-cased kind. Filled at start-up and only read afterwards, so it
// takes no lock.
class Registry {
 public:
  struct Resolved {
    std::shared_ptr<Runtime> runtime;
    std::string kind;
  };

  void set_default(std::string_view kind);
  // Ignores a null runtime and a blank name; a later registration of a kind replaces the earlier.
  void register_runtime(std::string_view name, std::shared_ptr<Runtime> runtime);
  // A blank kind takes the default. Fails with "runtime %q is not available".
  Result<Resolved> resolve_with_kind(std::string_view kind) const;
  const std::string& default_kind() const noexcept { return default_; }

 private:
  std::map<std::string, std::shared_ptr<Runtime>, std::less<>> runtimes_;
  std::string default_;
};

class Executor {
 public:
  explicit Executor(std::shared_ptr<const Registry> registry = nullptr) : registry_(std::move(registry)) {}

  Result<std::string> resolve_runtime_kind(std::string_view kind) const;

  // Resolves the request's runtime, puts the kind into `request.runtime`, and runs it with a
  // SerialObserver around `observer` (which may be null). The result's usage is present and its
  // total is input + output. A runtime's error comes back unchanged.
  Result<ExecutionResult> execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) const;

 private:
  std::shared_ptr<const Registry> registry_;
};

// Serialises the calls of one execution into the inner observer and, once it has failed,
// answers every later event with that first error without calling it again.
class SerialObserver final : public NodeObserver {
 public:
  explicit SerialObserver(NodeObserver* inner) : inner_(inner) {}
  Status observe(const Context& ctx, const NodeEvent& event) override;
  std::optional<Error> err() const;
  NodeObserver* inner() const noexcept { return inner_; }

 private:
  mutable std::mutex mu_;
  NodeObserver* inner_;
  std::optional<Error> first_err_;
};

// ---- Values carried in a call context ----

Context with_interaction_wait_observer(const Context& ctx, std::shared_ptr<InteractionWaitObserver> observer);
// Null when the context carries none.
std::shared_ptr<InteractionWaitObserver> interaction_wait_observer_from_context(const Context& ctx);

// A null reporter returns `ctx` unchanged.
Context context_with_todo_reporter(const Context& ctx, std::shared_ptr<TodoReporter> reporter);
// Null when the context carries none.
std::shared_ptr<TodoReporter> todo_reporter_from(const Context& ctx);

}  // namespace malvoss::agent
