#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"

namespace malvoss::agent {
namespace {

// Records what it was asked and answers as scripted; emits `emit` events first.
class FakeRuntime final : public Runtime {
 public:
  explicit FakeRuntime(std::string name) : name_(std::move(name)) {}

  // Emits before it looks at failure and carries on after an observer error. The observer is used
  // without a null check, so once emit is above 0 this relies on the executor supplying one even
  // when its caller passed nullptr.
  Result<ExecutionResult> execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) override {
    // This is the request as the executor passed it on, so its runtime field shows the resolved
    // kind rather than the caller's spelling.
    seen = request;
    ++calls;
    for (int i = 0; i < emit; ++i) {
      auto s = observer->observe(ctx, new_message_update_event("m", std::to_string(i)));
      // An accepted event is stored as an empty string, so each call adds exactly emit entries.
      observe_errors.push_back(s ? std::string() : s.error().message());
    }
    if (failure) return platform::fail(*failure);
    return result;
  }
  std::string name() const override { return name_; }

  std::string name_;
  int calls = 0;
  int emit = 0;
  // Empty means this runtime was not reached since the last reset.
  std::optional<ExecutionRequest> seen;
  ExecutionResult result;
  std::optional<Error> failure;
  // Grows across calls and is not cleared, so back() belongs to the latest event.
  std::vector<std::string> observe_errors;
};

// The default id is not blank because the executor refuses a blank one before it runs anything.
ExecutionRequest request(std::string runtime, std::string id = "run-1") {
  ExecutionRequest r;
  r.execution_id = std::move(id);
  r.runtime = std::move(runtime);
  return r;
}

TEST(Executor, ResolutionTable) {
  auto tovrin = std::make_shared<FakeRuntime>("tovrin");
  auto claude = std::make_shared<FakeRuntime>("claude");
  // Both carry the same name, so only the pointers can tell which registration won.
  auto codex_first = std::make_shared<FakeRuntime>("codex");
  auto codex_second = std::make_shared<FakeRuntime>("codex");
  auto with_default = std::make_shared<Registry>();
  with_default->register_runtime("tovrin", tovrin);
  with_default->register_runtime(" Claude ", claude);
  with_default->register_runtime("Codex", codex_first);
  // "Codex" and "codex" become one key after lower-casing, so this replaces codex_first.
  with_default->register_runtime("codex", codex_second);
  with_default->register_runtime("  ", std::make_shared<FakeRuntime>("blank"));
  with_default->set_default(" TOVRIN ");
  // A copy, so clearing its default leaves with_default as it was for the rows that still need
  // "tovrin".
  auto no_default = std::make_shared<Registry>(*with_default);
  no_default->set_default("");

  struct Row {
    const char* name;
    std::shared_ptr<const Registry> registry;
    ExecutionRequest req;
    std::shared_ptr<FakeRuntime> want_runtime;  // null: the call fails
    std::string want_kind;
    std::string want_error;
  } rows[] = {
      {"blank execution id", with_default, request("claude", "  \t"), nullptr, "", "execution id is required"},
      {"kind trimmed and lower-cased", with_default, request(" Claude "), claude, "claude", ""},
      {"empty kind takes the default", with_default, request(""), tovrin, "tovrin", ""},
      {"empty kind without default", no_default, request("  "), nullptr, "",
       R"(resolve runtime "": runtime "" is not available)"},
      {"later registration replaces", with_default, request("CODEX"), codex_second, "codex", ""},
      {"unknown kind", with_default, request("gpt"), nullptr, "", R"(resolve runtime "gpt": runtime "gpt" is not available)"},
      {"blank name stored nothing", with_default, request("blank"), nullptr, "",
       R"(resolve runtime "blank": runtime "blank" is not available)"},
      {"no registry", nullptr, request("claude"), nullptr, "", "executor is not initialized"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Without the reset, a runtime reached by an earlier row would look as if this row had called
    // it.
    for (auto* rt : {tovrin.get(), claude.get(), codex_first.get(), codex_second.get()}) rt->seen.reset();
    Executor ex(r.registry);
    auto got = ex.execute(Context::background(), r.req, nullptr);
    if (!r.want_runtime) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.want_error);
      // A refused request must not reach a runtime; got holds no value here, so the row ends
      // early.
      for (auto* rt : {tovrin.get(), claude.get(), codex_first.get(), codex_second.get()}) EXPECT_FALSE(rt->seen);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(r.want_runtime->seen);
    // The runtime gets the cleaned kind: " Claude " arrives as "claude", and an empty kind arrives
    // as "tovrin", the default set as " TOVRIN ".
    EXPECT_EQ(r.want_runtime->seen->runtime, r.want_kind);
    // Asking for the kind alone has to agree with what execute did for the same input.
    auto kind = ex.resolve_runtime_kind(r.req.runtime);
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, r.want_kind);
  }
  EXPECT_FALSE(codex_first->seen);
}

// execute puts its own prefix before a lookup error and keeps the original as the single cause,
// while resolve_runtime_kind returns that original without the prefix.
TEST(Executor, ResolutionErrorKeepsItsCause) {
  auto registry = std::make_shared<Registry>();
  auto got = Executor(registry).execute(Context::background(), request("x"), nullptr);
  ASSERT_FALSE(got);
  ASSERT_EQ(got.error().causes().size(), 1u);
  EXPECT_EQ(got.error().causes()[0].message(), R"(runtime "x" is not available)");
  EXPECT_EQ(Executor(registry).resolve_runtime_kind("x").error().message(), R"(runtime "x" is not available)");
}

// The steps share one runtime and build on each other: message and usage set earlier stay in
// rt->result for the later calls.
TEST(Executor, UsageAndFailures) {
  auto rt = std::make_shared<FakeRuntime>("tovrin");
  auto registry = std::make_shared<Registry>();
  registry->register_runtime("tovrin", rt);
  Executor ex(registry);

  rt->result.message = "done";
  auto none = ex.execute(Context::background(), request("tovrin"), nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->usage, Usage{}) << "absent usage becomes zeros";

  // The total of 99 disagrees with the parts on purpose. The executor replaces it with input plus
  // output, 10 + 5 = 15; the 7 cached tokens are kept but not added.
  rt->result.usage = Usage{.total_tokens = 99, .input_tokens = 10, .output_tokens = 5, .cache_input_tokens = 7};
  rt->result.provider_conversation_id = "conv";
  auto some = ex.execute(Context::background(), request("tovrin"), nullptr);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->usage, (Usage{.total_tokens = 15, .input_tokens = 10, .output_tokens = 5, .cache_input_tokens = 7}));
  EXPECT_EQ(some->message, "done");
  EXPECT_EQ(some->provider_conversation_id, "conv");

  const Error boom = Error::make("runtime broke");
  // The result is still filled in, yet the failure wins. Unlike a lookup error, it comes back
  // without a prefix.
  rt->failure = boom;
  auto failed = ex.execute(Context::background(), request("tovrin"), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().same(boom)) << "a runtime's error passes unchanged";
}

// Of three events only the first reaches the function. The other two are answered with the stored
// error, hence one call but three "sink full" entries.
TEST(Executor, FirstObserverErrorIsRepeatedWithoutCallingTheObserverAgain) {
  auto rt = std::make_shared<FakeRuntime>("tovrin");
  rt->emit = 3;
  auto registry = std::make_shared<Registry>();
  registry->register_runtime("tovrin", rt);
  int calls = 0;
  NodeObserverFunc observer([&](const Context&, const NodeEvent&) -> Status {
    ++calls;
    return platform::fail("sink full");
  });
  auto got = Executor(registry).execute(Context::background(), request("tovrin"), &observer);
  ASSERT_TRUE(got) << "a runtime that ignores observer errors still returns its result";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rt->observe_errors, (std::vector<std::string>{"sink full", "sink full", "sink full"}));

  // Without an observer the runtime still gets one, which accepts everything.
  auto quiet = Executor(registry).execute(Context::background(), request("tovrin"), nullptr);
  ASSERT_TRUE(quiet);
  // The new run does not inherit the error of the earlier one.
  EXPECT_EQ(rt->observe_errors.back(), "");
  // With no target behind it, the observer accepts events and err() stays empty.
  SerialObserver empty(nullptr);
  EXPECT_TRUE(empty.observe(Context::background(), NodeEvent{}));
  EXPECT_FALSE(empty.err());
}

// The test compares only the pointer, so the methods just need to exist and succeed.
class ListReporter final : public TodoReporter {
 public:
  std::vector<RuntimeTodoItem> list() const override { return {{"a", "A", "pending", ""}}; }
  Status snapshot(const Context&, std::vector<RuntimeTodoItem>) override { return {}; }
  Status update(const Context&, std::vector<RuntimeTodoItem>, bool) override { return {}; }
};

// Hands back a callable that ends the wait and reports success.
class WaitObserver final : public InteractionWaitObserver {
 public:
  Result<EndWait> begin_interaction_wait(const Context&, const std::string&, const std::string&) override {
    return EndWait([] { return Status{}; });
  }
};

TEST(ContextValues, TodoReporterAndWaitObserver) {
  const Context bg = Context::background();
  EXPECT_FALSE(todo_reporter_from(bg));
  EXPECT_FALSE(interaction_wait_observer_from_context(bg));

  // Setting a null reporter leaves the lookup empty, just as if none had been set.
  Context same = context_with_todo_reporter(bg, nullptr);
  EXPECT_FALSE(todo_reporter_from(same));
  EXPECT_TRUE(same.ends_with(bg));

  auto reporter = std::make_shared<ListReporter>();
  auto waits = std::make_shared<WaitObserver>();
  // The reporter is set on the inner context and must still be found through the outer one that
  // adds the wait observer.
  Context ctx = with_interaction_wait_observer(context_with_todo_reporter(bg, reporter), waits);
  EXPECT_EQ(todo_reporter_from(ctx), reporter);
  EXPECT_EQ(interaction_wait_observer_from_context(ctx), waits);
  EXPECT_FALSE(todo_reporter_from(bg)) << "the parent is left alone";
}

}  // namespace
}  // namespace malvoss::agent
