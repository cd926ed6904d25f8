/*
 * Resolves a runtime by kind and runs one execution on it. Executor::execute looks the kind up in
 * the Registry, writes the resolved kind back into the request, hands the runtime a SerialObserver
 * wrapped around the caller's observer, and recomputes the token total on the way out. The context
 * helpers pair one setter with one getter per private key.
 */
#include "agent/agent.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace malvoss::agent {

namespace {

// Private keys: nothing outside this file can read or replace the two values.
const platform::ContextKey<std::shared_ptr<InteractionWaitObserver>> kInteractionWaitObserverKey{
    "agent-interaction-wait-observer"};
const platform::ContextKey<std::shared_ptr<TodoReporter>> kTodoReporterKey{"agent-todo-reporter"};

// Registration, default and lookup share this form, so " Codex " and "codex" meet at the same map
// key.
std::string normalize_kind(std::string_view kind) { return platform::to_lower(platform::trim_space(kind)); }

}  // namespace

Usage ensure_usage(const std::optional<Usage>& usage) {
  Usage out = usage.value_or(Usage{});
  // Overwrites the reported total: input 120 and output 30 give 150 whatever total came in, and
  // absent usage becomes a default Usage.
  out.total_tokens = out.input_tokens + out.output_tokens;
  return out;
}

// The kind is not checked against the registered runtimes; an unknown default shows up only when a
// blank kind is resolved.
void Registry::set_default(std::string_view kind) { default_ = normalize_kind(kind); }

void Registry::register_runtime(std::string_view name, std::shared_ptr<Runtime> runtime) {
  if (!runtime) return;
  std::string kind = normalize_kind(name);
  if (kind.empty()) return;
  runtimes_.insert_or_assign(std::move(kind), std::move(runtime));
}

Result<Registry::Resolved> Registry::resolve_with_kind(std::string_view kind) const {
  std::string key = normalize_kind(kind);
  // With no default set the key stays empty, and the lookup fails because register_runtime refuses
  // blank names.
  if (key.empty()) key = default_;
  auto it = runtimes_.find(key);
  if (it == runtimes_.end()) {
    return platform::fail(fmt::format("runtime {} is not available", platform::go_quote(key)));
  }
  return Resolved{it->second, std::move(key)};
}

Result<std::string> Executor::resolve_runtime_kind(std::string_view kind) const {
  if (!registry_) return platform::fail("executor is not initialized");
  auto resolved = registry_->resolve_with_kind(kind);
  if (!resolved) return platform::fail(resolved.error());
  return std::move(resolved->kind);
}

Result<ExecutionResult> Executor::execute(const Context& ctx, ExecutionRequest request,
                                          NodeObserver* observer) const {
  if (!registry_) return platform::fail("executor is not initialized");
  if (platform::trim_space(request.execution_id).empty()) return platform::fail("execution id is required");
  const std::string requested(platform::trim_space(request.runtime));
  auto resolved = registry_->resolve_with_kind(requested);
  if (!resolved) {
    const Error& cause = resolved.error();
    return platform::fail(Error::with_causes(
        fmt::format("resolve runtime {}: {}", platform::go_quote(requested), cause.message()), {cause}));
  }
  request.runtime = resolved->kind;
  // Lives on this stack frame, which is why a runtime must stop observing before its execute
  // returns. The runtime gets a non-null observer even when the caller passed null.
  SerialObserver serial(observer);
  auto result = resolved->runtime->execute(ctx, std::move(request), &serial);
  if (!result) return platform::fail(result.error());
  result->usage = ensure_usage(result->usage);
  return result;
}

Status SerialObserver::observe(const Context& ctx, const NodeEvent& event) {
  if (inner_ == nullptr) return {};
  // Held across the inner call, so the inner observer must not call back into this object: the
  // mutex is not recursive. A thread that waited here during a failing call then finds first_err_
  // set.
  std::lock_guard lk(mu_);
  if (first_err_) return platform::fail(*first_err_);
  auto s = inner_->observe(ctx, event);
  if (!s) first_err_ = s.error();
  return s;
}

std::optional<Error> SerialObserver::err() const {
  std::lock_guard lk(mu_);
  return first_err_;
}

Context with_interaction_wait_observer(const Context& ctx, std::shared_ptr<InteractionWaitObserver> observer) {
  return platform::with_value(ctx, kInteractionWaitObserverKey, std::move(observer));
}

std::shared_ptr<InteractionWaitObserver> interaction_wait_observer_from_context(const Context& ctx) {
  const auto* v = ctx.value(kInteractionWaitObserverKey);
  return v ? *v : nullptr;
}

Context context_with_todo_reporter(const Context& ctx, std::shared_ptr<TodoReporter> reporter) {
  if (!reporter) return ctx;
  return platform::with_value(ctx, kTodoReporterKey, std::move(reporter));
}

std::shared_ptr<TodoReporter> todo_reporter_from(const Context& ctx) {
  const auto* v = ctx.value(kTodoReporterKey);
  return v ? *v : nullptr;
}

}  // namespace malvoss::agent
