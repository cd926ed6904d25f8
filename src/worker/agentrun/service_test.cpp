/*
 * Runs the real service, executor and journal with fakes at the edges: a scripted runtime, a
 * preparer, a finaliser and a publisher that remembers the events it accepts. `Rig` wires them
 * together and keeps shared pointers to the fakes, so a test sets failures or refusals before
 * `run` and reads events and counters after it. The clock is manual and no test moves it, which
 * makes generated ids and times exact. The tests check event order, the phase named by a failure,
 * redaction, cancellation, refused lifecycle events and when cleanup happens.
 */
#include "worker/agentrun/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "messaging/subjects.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::worker::agentrun {
namespace {

namespace msg = messaging;
namespace json = platform::json;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

const Context bg = Context::background();
// The request's model key; the redaction test puts it into an error text and expects it gone.
constexpr const char* kKey = "sk-live-123456";

// Keeps every envelope; refuses the event types in `refuse`.
class Publisher final : public RunEventPublisher {
 public:
  std::set<std::string> refuse;

  Status publish_run_event(const Context&, const msg::RunEventEnvelope& env) override {
    std::lock_guard lk(mu_);
    // A refused event is not kept, so `types` and `last` show accepted events only.
    if (refuse.contains(env.body.event)) return platform::fail("bus down");
    got_.push_back(env.body);
    return {};
  }
  std::vector<std::string> types() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& b : got_) out.push_back(b.event);
    return out;
  }
  msg::RunEventBody last() const {
    std::lock_guard lk(mu_);
    // Needs at least one accepted event; `back` on an empty vector is undefined.
    return got_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<msg::RunEventBody> got_;
};

// A runtime that plays a script against the run's observer.
class Scripted final : public agent::Runtime {
 public:
  using Script = std::function<Result<agent::ExecutionResult>(const Context&, agent::NodeObserver*)>;
  explicit Scripted(Script s) : script_(std::move(s)) {}
  Result<agent::ExecutionResult> execute(const Context& ctx, agent::ExecutionRequest, agent::NodeObserver* o) override {
    return script_(ctx, o);
  }
  std::string name() const override { return "scripted"; }

 private:
  Script script_;
};

// The base is written with its namespace because inside this unnamed namespace the plain name
// means the fake itself. `Finalizer` below does the same.
class Preparer final : public agentrun::Preparer {
 public:
  std::optional<Error> fail;
  std::atomic<int> cleanups{0};
  std::atomic<int> calls{0};

  Preparation prepare(const Context&, std::shared_ptr<const domain::RunRequest> req) override {
    ++calls;
    Preparation p;
    // Set before the failure check, so a failed preparation hands back a cleanup too and the tests
    // can see that the service runs it.
    p.cleanup = [this] { ++cleanups; };
    if (fail) {
      p.status = platform::fail(*fail);
      return p;
    }
    p.run = std::make_shared<PreparedRun>();
    p.run->request = req;
    // Copied from the service's clone, so a generated run id and the resolved runtime name reach
    // the prepared run.
    p.run->execution.execution_id = req->run_id;
    p.run->execution.runtime = req->runtime.kind;
    p.run->execution.session_key = "conv-1";
    // Differs from the request's key, so the redaction test can tell whether the service covers
    // both sources.
    p.run->execution.model.api_key = "route-credential";
    return p;
  }
};

class Finalizer final : public agentrun::Finalizer {
 public:
  // When set, replaces the default finalisation below, for instance with one that has no result.
  std::function<Result<Finalization>()> answer;
  struct PostRun {
    bool prepared;
    std::string status;
  };
  // Holds copied facts instead of the pointers, since the prepared run and result need not outlive
  // the call.
  std::vector<PostRun> post_runs;
  std::function<void()> on_post_run;

  Result<Finalization> finalize_required(const Context&, const PreparedRun* prepared, const agent::ExecutionResult* r,
                                         const JournalSnapshot&) override {
    if (answer) return answer();
    Finalization f;
    f.result.emplace();
    // The id travels from the clone through the prepared run into the result, which is how the
    // success test can see a generated one.
    f.result->run_id = prepared->request->run_id;
    f.result->status = "completed";
    f.result->message = r->message;
    f.result->usage = r->usage;
    // Two events, so that the order and number of artifact events in the stream can be checked.
    for (const char* name : {"a.txt", "b.txt"}) {
      msg::RunEventBody b;
      b.event = std::string(msg::kArtifactDeclared);
      b.payload.content = name;
      f.events.push_back(b);
    }
    return f;
  }
  void post_run_best_effort(const Context&, const PreparedRun* prepared, const domain::RunResult* result,
                            const JournalSnapshot&) override {
    post_runs.push_back({prepared != nullptr, result ? result->status : ""});
    if (on_post_run) on_post_run();
  }
};

// The total of 100 deliberately disagrees with 30 + 20, so a test can see which figure the
// terminal event reports.
agent::ExecutionResult answered(std::string text) {
  agent::ExecutionResult r;
  r.message = std::move(text);
  r.usage = agent::Usage{.total_tokens = 100, .input_tokens = 30, .output_tokens = 20};
  return r;
}

// One run's surroundings. The script is fixed at construction; the request and the fakes' settings
// may be changed until `run` is called.
struct Rig {
  std::shared_ptr<agent::Registry> registry = std::make_shared<agent::Registry>();
  std::shared_ptr<Preparer> preparer = std::make_shared<Preparer>();
  std::shared_ptr<Finalizer> finalizer = std::make_shared<Finalizer>();
  std::shared_ptr<Publisher> publisher = std::make_shared<Publisher>();
  // This instant is 2026-01-02T03:04:05.5Z; the half second shows that fractions survive
  // formatting.
  platform::ManualClock clock{platform::from_unix_millis(1767323045500)};
  domain::RunRequest request;

  explicit Rig(Scripted::Script script = [](const Context&, agent::NodeObserver*) { return answered("done"); }) {
    registry->register_runtime("scripted", std::make_shared<Scripted>(std::move(script)));
    request.run_id = "run-1";
    // Spaces and a capital letter make each run depend on the kind being normalised before the
    // registry finds "scripted".
    request.runtime.kind = " Scripted ";
    request.model.api_key = kKey;
  }

  RunReturn run(const Context& ctx = bg) {
    // The plan publisher and session store are left out, so these runs also show that both are
    // optional.
    Service svc({.preparer = preparer,
                 .executor = std::make_shared<agent::Executor>(registry),
                 .finalizer = finalizer,
                 .journal = new_journal_factory(clock),
                 .clock = &clock});
    EventContext ec;
    ec.session_id = "s1";
    return svc.run(ctx, &request, publisher, ec);
  }
};

// Follows a whole run: two message pieces, an answer, two artifacts, then completion, with one
// post-run call and one cleanup.
TEST(RunService, SuccessRecordsEventsInOrderAndCompletes) {
  Rig rig([](const Context& ctx, agent::NodeObserver* o) -> Result<agent::ExecutionResult> {
    if (auto s = o->observe(ctx, agent::new_message_update_event("m1", "hel")); !s) return platform::fail(s.error());
    if (auto s = o->observe(ctx, agent::new_message_update_event("m1", "lo")); !s) return platform::fail(s.error());
    return answered("hello");
  });
  // An empty id makes the service generate one from the clock: 1767323045500 ms becomes
  // run_1767323045500000000.
  rig.request.run_id.clear();
  auto got = rig.run();
  ASSERT_FALSE(got.err) << got.err->message();
  ASSERT_TRUE(got.result);
  EXPECT_TRUE(rig.request.run_id.empty()) << "the caller's request is not changed";
  EXPECT_EQ(got.result->run_id, "run_1767323045500000000");
  EXPECT_EQ(got.result->metadata->runtime, "scripted");
  // The publisher gets both message pieces as they come, while the archive checked below holds a
  // single message.delta for m1.
  EXPECT_EQ(rig.publisher->types(), (std::vector<std::string>{"run.started", "message.delta", "message.delta",
                                                              "artifact.declared", "artifact.declared",
                                                              "run.completed"}));
  const msg::RunEventBody done = rig.publisher->last();
  ASSERT_TRUE(done.run_completed);
  EXPECT_EQ(done.payload.content, "hello");
  EXPECT_EQ(done.run_completed->usage->total_tokens, 50) << "input + output, not the runtime's total";
  EXPECT_EQ(done.run_completed->started_at, "2026-01-02T03:04:05.5Z");
  std::vector<std::string> archived;
  for (const auto& e : done.run_completed->events) archived.push_back(e.type);
  // run.completed is absent because the archive is read before that event is recorded.
  EXPECT_EQ(archived, (std::vector<std::string>{"run.started", "message.delta", "artifact.declared",
                                                "artifact.declared"}));
  EXPECT_TRUE(done.run_completed->events[0].payload.empty()) << "run.started has no payload";
  ASSERT_EQ(rig.finalizer->post_runs.size(), 1u);
  EXPECT_EQ(rig.finalizer->post_runs[0].status, "completed");
  EXPECT_EQ(rig.preparer->cleanups, 1);
}

// Each case breaks one phase and expects the same ending: a failed result, run.failed as the last
// event with the same phase and error, and one post-run call.
TEST(RunService, FailedPhases) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string phase, error, runtime;
    // False for a failed prepare as well: the service keeps the prepared run only once the
    // preparation's status is good.
    bool prepared_at_post_run;
  } cases[] = {
      {"unknown runtime", [](Rig& r) { r.request.runtime.kind = " Nobody "; }, "resolve_runtime",
       "runtime \"nobody\" is not available", "Nobody", false},
      {"prepare", [](Rig& r) { r.preparer->fail = Error::make("clone failed"); }, "prepare", "clone failed",
       "scripted", false},
      {"finaliser without result",
       [](Rig& r) { r.finalizer->answer = [] { return Result<Finalization>(Finalization{}); }; }, "finalize",
       "finalizer returned an incomplete result", "scripted", true},
      {"artifact event refused", [](Rig& r) { r.publisher->refuse = {"artifact.declared"}; }, "artifact_publish",
       "record artifact event: bus down", "scripted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps refusals, counters and events from leaking into the next.
    Rig rig;
    c.setup(rig);
    auto got = rig.run();
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->message(), c.error);
    ASSERT_TRUE(got.result);
    EXPECT_EQ(got.result->status, "failed");
    EXPECT_EQ(got.result->metadata->phase, c.phase);
    // "Nobody" keeps its capital since resolving failed before the kind was written back, though
    // the error text shows the lowercased name.
    EXPECT_EQ(got.result->metadata->runtime, c.runtime);
    const msg::RunEventBody last = rig.publisher->last();
    EXPECT_EQ(last.event, "run.failed");
    EXPECT_EQ(last.error->message, c.error);
    EXPECT_EQ(last.run_completed->metadata->phase, c.phase);
    ASSERT_EQ(rig.finalizer->post_runs.size(), 1u);
    EXPECT_EQ(rig.finalizer->post_runs[0].prepared, c.prepared_at_post_run);
    EXPECT_EQ(rig.finalizer->post_runs[0].status, "failed");
    // An unknown runtime ends the run before the preparer is called, so there is no cleanup to
    // run.
    EXPECT_EQ(rig.preparer->cleanups, std::string_view(c.phase) == "resolve_runtime" ? 0 : 1)
        << "once, also after a failed prepare";
  }
}

// The cause names both the request's key and the prepared run's. The returned error, the result
// and the published event must hide them, yet the error must still match the cause.
TEST(RunService, SecretsAreRedactedButTheCauseStillMatches) {
  const Error cause = Error::make(std::string("upstream refused key ") + kKey + " and route-credential");
  Rig rig([&](const Context&, agent::NodeObserver*) -> Result<agent::ExecutionResult> {
    return platform::fail(wrap(cause, "call model"));
  });
  auto got = rig.run();
  const std::string want = "call model: upstream refused key [REDACTED] and [REDACTED]";
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->message(), want);
  EXPECT_TRUE(platform::is(*got.err, cause));
  EXPECT_EQ(got.result->error, want);
  EXPECT_EQ(rig.publisher->last().error->message, want);
  EXPECT_EQ(got.result->metadata->phase, "execute");
}

// The same script ends in two ways: a cancelled context gives run.cancelled, an expired one gives
// run.failed.
TEST(RunService, CancelledIsNotFailedButADeadlineIs) {
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    auto [ctx, cancel] = platform::with_cancel(bg);
    // Already one second in the past, so the wait in the script returns at once instead of slowing
    // the test.
    auto [expired, stop] = platform::with_deadline(bg, Context::Clock::now() - std::chrono::seconds(1));
    Context run_ctx = deadline ? expired : ctx;
    Rig rig([&](const Context& c, agent::NodeObserver*) -> Result<agent::ExecutionResult> {
      // Cancelled from inside the script, so the cancellation arrives while the run is executing,
      // not before it starts.
      if (!deadline) cancel();
      c.wait();
      return platform::fail(wrap(*c.err(), "wait for agent"));
    });
    auto got = rig.run(run_ctx);
    ASSERT_TRUE(got.err);
    const msg::RunEventBody last = rig.publisher->last();
    if (deadline) {
      EXPECT_EQ(got.result->status, "failed");
      EXPECT_EQ(last.event, "run.failed");
      EXPECT_TRUE(platform::is(*got.err, platform::ErrDeadlineExceeded));
    } else {
      EXPECT_EQ(got.result->status, "cancelled");
      EXPECT_EQ(got.result->message, "已取消");
      EXPECT_EQ(last.event, "run.cancelled");
      EXPECT_EQ(last.error->message, "wait for agent: context canceled");
      EXPECT_TRUE(platform::is(*got.err, platform::ErrCanceled));
      // A cancelled run must have a single terminal event, so run.failed may not appear earlier in
      // the stream either.
      for (const auto& t : rig.publisher->types()) EXPECT_NE(t, "run.failed");
    }
  }
}

// Three refusals with three outcomes: a lost start means no run at all, a lost completion keeps
// the completed result, and a lost failure is joined to the original error.
TEST(RunService, RefusedLifecycleEvents) {
  {
    SCOPED_TRACE("run.started");
    Rig rig;
    rig.publisher->refuse = {"run.started"};
    auto got = rig.run();
    EXPECT_FALSE(got.result);
    EXPECT_EQ(got.err->message(), "record run.started: bus down");
    EXPECT_EQ(rig.preparer->calls, 0);
    EXPECT_TRUE(rig.finalizer->post_runs.empty());
  }
  {
    SCOPED_TRACE("run.completed");
    Rig rig;
    rig.publisher->refuse = {"run.completed"};
    auto got = rig.run();
    ASSERT_TRUE(got.result);
    EXPECT_EQ(got.result->status, "completed");
    EXPECT_EQ(got.err->message(), "record run.completed: bus down");
    EXPECT_TRUE(rig.finalizer->post_runs.empty()) << "no post-run after a lost completion";
    EXPECT_EQ(rig.publisher->types().back(), "artifact.declared") << "no other terminal event is tried";
    EXPECT_EQ(rig.preparer->cleanups, 1);
  }
  {
    SCOPED_TRACE("run.failed");
    const Error cause = Error::make("agent crashed");
    Rig rig([&](const Context&, agent::NodeObserver*) -> Result<agent::ExecutionResult> {
      return platform::fail(cause);
    });
    rig.publisher->refuse = {"run.failed"};
    // Starts at -1 so that a post-run step that was not called differs from one that saw zero
    // cleanups.
    int cleanups_at_post_run = -1;
    rig.finalizer->on_post_run = [&] { cleanups_at_post_run = rig.preparer->cleanups; };
    auto got = rig.run();
    ASSERT_TRUE(got.err);
    // Both errors are reported, the run's own first, and the joined error still matches the
    // original cause.
    EXPECT_EQ(got.err->message(), "agent crashed\nrecord terminal event: bus down");
    EXPECT_TRUE(platform::is(*got.err, cause));
    EXPECT_EQ(got.result->status, "failed");
    EXPECT_EQ(rig.finalizer->post_runs.size(), 1u) << "post-run still runs";
    EXPECT_EQ(cleanups_at_post_run, 0) << "cleanup comes last";
    EXPECT_EQ(rig.preparer->cleanups, 1);
  }
}

// One service without parts serves both checks: the missing request is reported first, and the
// missing parts show once a request is given.
TEST(RunService, Guards) {
  Service incomplete({});
  EXPECT_EQ(incomplete.run(bg, nullptr, nullptr, {}).err->message(), "run request is required");
  domain::RunRequest req;
  EXPECT_EQ(incomplete.run(bg, &req, nullptr, {}).err->message(), "agent run service dependencies are incomplete");
}

TEST(RedactSecrets, EverySecretEverywhere) {
  // The empty secret in the middle must be skipped without stopping k2 from being replaced, and k1
  // must go in both places.
  EXPECT_EQ(redact_secrets("a k1 b k1 k2", {"k1", "", "k2"}), "a [REDACTED] b [REDACTED] [REDACTED]");
  EXPECT_EQ(redact_secrets("", {"k"}), "");
  EXPECT_EQ(redact_secrets("nothing here", {}), "nothing here");
}

}  // namespace
}  // namespace malvoss::worker::agentrun
