/*
 * Runs the CLI driver against a scripted program and checks what reaches the invoker, the
 * observer, the interaction handler, the log and the caller. A Script says what the program does;
 * ScriptedInvoker plays it from its own thread into the event stream and then the result stream,
 * while the fakes answer and record what the driver asks of them. The table fixture wires these
 * together for each Row: setup comes before the driver is built, and check runs once the invoker's
 * thread has signalled its end. The later tests send a run through the registry and Executor and
 * compare the JSON lines, then call the set-up checks, consume_events and the id mapper directly.
 */
#include "agent/runtime/cli/driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logs/logs.hpp"
#include "platform/async/sync.hpp"

namespace malvoss::agent::runtime::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace logs = core::logs;

// ---- A scripted program ----

struct Script {
  // Sent in this order; the first send that fails drops the rest.
  std::vector<NodeEvent> events{};
  // The default is a success with nothing in it. With nullopt and both flags below false, the
  // result stream gets neither a value nor a close.
  std::optional<InvocationResult> result = InvocationResult{};
  bool close_result_empty = false;  // close the result stream without a value
  // Takes precedence over close_result_empty, which in turn takes precedence over result.
  bool cancel_after_events = false;  // the caller's context ends once the events are closed
  // Size of the event queue. A size below the number of events makes the sender block until the
  // driver reads.
  std::size_t capacity = 32;
  bool approvals = true;  // the invocation has an approval responder
  bool questions = true;  // ... and a question responder
  std::optional<Error> write_error{};  // both responders fail with it
  // 0 leaves the invocation without a process handle.
  pid_t pid = 0;  // a process handle with this id
};

// Shared by the responder, which appends, and the invoker, through which a row reads. Rows read
// lines without the lock, which relies on run_invocation having returned by then.
struct Writes {
  std::mutex mu{};
  std::vector<std::string> lines{};
  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
};

// One object serves both roles; the script's flags decide which of the two the invocation offers.
// A write is recorded before its error is returned, so a failed write still leaves a line.
class FakeResponder final : public ApprovalResponder, public QuestionResponder {
 public:
  FakeResponder(std::shared_ptr<Writes> w, std::optional<Error> err) : w_(std::move(w)), err_(std::move(err)) {}
  Status write_decision(const std::string& id, const std::string& action) override {
    w_->add("decision " + id + " " + action);
    return err_ ? platform::fail(*err_) : Status{};
  }
  Status write_answer(const std::string& id, const std::vector<std::vector<std::string>>& answers) override {
    // Records how many questions were answered, not the answers: {{"pg"}} for q1 becomes "answer
    // q1 1".
    w_->add("answer " + id + " " + std::to_string(answers.size()));
    return err_ ? platform::fail(*err_) : Status{};
  }

 private:
  std::shared_ptr<Writes> w_{};
  std::optional<Error> err_{};
};

class FakeProcess final : public process::Process {
 public:
  explicit FakeProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const override { return pid_; }
  Status stop() override { return {}; }

 private:
  pid_t pid_{};
};

// Sends the script's events from a thread of its own, as a real invoker's readers do: blocking
// sends under the invocation's context, then the one result.
class ScriptedInvoker final : public Invoker {
 public:
  // cancel_caller may be empty as long as the script leaves cancel_after_events false, since it is
  // called in that case alone.
  ScriptedInvoker(Script script, platform::CancelFunc cancel_caller)
      : script_(std::move(script)), cancel_caller_(std::move(cancel_caller)) {}
  ~ScriptedInvoker() override {
    // The thread uses this object's members, so it must end before they go, and destroying a
    // joinable std::thread would terminate the test program. If invoke() was not reached there is
    // nothing to join.
    if (thread_.joinable()) thread_.join();
  }

  Status prepare(const Context&, const std::string& work_dir) override {
    prepared_dir = work_dir;
    return prepare_error ? platform::fail(*prepare_error) : Status{};
  }

  Result<Invocation> invoke(const Context& ctx, InvocationRequest request) override {
    seen = std::move(request);
    Invocation inv{};
    inv.events.emplace(script_.capacity);
    // Room for the one result, so that try_send need not find the driver already receiving.
    inv.result.emplace(1);
    auto responder = std::make_shared<FakeResponder>(writes, script_.write_error);
    if (script_.approvals) inv.responder = responder;
    if (script_.questions) inv.questions = responder;
    if (script_.pid != 0) inv.process = std::make_shared<FakeProcess>(script_.pid);
    // The thread works on its own handles to the streams, because inv is returned to the driver
    // while the thread is still sending.
    thread_ = std::thread([this, ctx, events = *inv.events, result = *inv.result] {
      for (const auto& ev : script_.events) {
        // A send fails once the invocation's context has ended. This is how a sender blocked on a
        // full queue gets out when the driver gives up early.
        if (!events.send(ctx, ev)) break;
      }
      // Closed on every path, also after a failed send, and before anything happens to the result:
      // the driver sees the end of the events first.
      events.close();
      if (script_.cancel_after_events) {
        // The result stream stays open and empty here, so the ended context is all that can stop a
        // driver waiting for the result.
        cancel_caller_();
      } else if (script_.close_result_empty) {
        result.close();
      } else if (script_.result && !ctx.done()) {
        (void)result.try_send(*script_.result);
      }
      // Fired last on each path; run() waits for it before it looks at the outcome.
      finished.fire();
    });
    return inv;
  }

  // The request as the driver built it, empty until invoke() is called. Rows that dereference it
  // depend on the run having got that far.
  std::optional<InvocationRequest> seen{};
  std::string prepared_dir{};
  std::optional<Error> prepare_error{};
  std::shared_ptr<Writes> writes = std::make_shared<Writes>();
  platform::Signal finished{};

 private:
  Script script_{};
  platform::CancelFunc cancel_caller_{};
  std::thread thread_{};
};

// Stands in for the person. Each request is recorded first; then err, when set, fails it,
// otherwise a fixed reply goes back under the request's own id.
class FakeHandler final : public InteractionHandler {
 public:
  Result<QuestionAnswer> request_answer(const Context&, const QuestionRequest& r) override {
    questions.push_back(r);
    if (err) return platform::fail(*err);
    // The outer list has one entry per question, matching the single question that question()
    // builds.
    return QuestionAnswer{r.request_id, {{"pg"}}};
  }
  Result<ApprovalDecision> request_approval(const Context&, const ApprovalRequest& r) override {
    approvals.push_back(r);
    if (err) return platform::fail(*err);
    return ApprovalDecision{r.request_id, "approve", "looks safe"};
  }
  std::vector<QuestionRequest> questions{};
  std::vector<ApprovalRequest> approvals{};
  std::optional<Error> err{};
};

// Collects log records in memory. Writing and searching take the same lock, so a record logged
// from another thread cannot disturb a search.
struct LogLines final : logs::Sink {
  std::mutex mu{};
  std::vector<std::string> lines{};
  Status write(std::string_view record) override {
    std::lock_guard lk(mu);
    lines.emplace_back(record);
    return {};
  }
  // Looks for the text anywhere in a record, so whatever the logger puts around the message does
  // not matter.
  bool has(std::string_view text) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// Keeps the events in the order observed. An event is stored before fail_on is checked, so the one
// that fails is counted too: failing on the first of two updates leaves one event, not zero.
class Recorder final : public NodeObserver {
 public:
  Status observe(const Context&, const NodeEvent& ev) override {
    events.push_back(ev);
    if (fail_on == ev.type) return platform::fail("sink down");
    return {};
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out{};
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }
  std::vector<NodeEvent> events{};
  std::string fail_on{};
};

// ---- Event builders ----

NodeEvent todo_updated(std::vector<RuntimeTodoItem> items) { return new_todo_updated_event(std::move(items)); }

// Without a payload the event still has the question type, which lets a row check how the driver
// treats an event whose type and payload disagree.
NodeEvent question(std::string id, bool with_payload = true) {
  NodeEvent ev{};
  ev.type = std::string(kEventQuestionAsked);
  if (with_payload) {
    QuestionAskedPayload p{};
    p.request_id = std::move(id);
    p.session_id = "sess";
    p.tool_call_id = "call-q";
    // The second string, "Database", is what the handler is expected to see as the request's
    // description.
    p.questions = {{"Which database?", "Database", {{"pg", "PostgreSQL"}}, false, true}};
    p.metadata = {{"engine", "claude"}};
    ev.payload = p;
  }
  return ev;
}

// The engine given here is "codex" while the table's driver is named "claude". A handler request
// with runtime "codex" therefore shows that the event's metadata was used and not the driver's
// name.
NodeEvent approval(std::string id) {
  return new_approval_requested_event(std::move(id), "bash", "call-a", "run ls", json::RawJson{R"({"cmd":"ls"})"},
                                      {{"engine", "codex"}});
}

// Returns n + 1 events: n = 50 gives one approval and 50 updates, far more than a queue of one can
// hold.
std::vector<NodeEvent> approval_then_updates(int n) {
  std::vector<NodeEvent> out{approval("a1")};
  for (int i = 0; i < n; ++i) out.push_back(new_message_update_event("m", "x"));
  return out;
}

// Takes message or reasoning updates only, as the second lookup is dereferenced unchecked. The
// reference points into the event, which must outlive it.
const std::string& message_id(const NodeEvent& ev) {
  if (const auto* m = payload_as<MessageUpdatePayload>(ev)) return m->message_id;
  return payload_as<ReasoningUpdatePayload>(ev)->message_id;
}

// ---- The table ----

struct Outcome {
  Result<ExecutionResult> result{};
  Recorder observer{};
  // This pointer and the two after it are borrowed from run(), which keeps the objects alive until
  // check has returned.
  ScriptedInvoker* invoker;
  FakeHandler* handler;
  LogLines* logs;
};

struct Row {
  const char* name;
  Script script{};
  // May be null when the defaults are enough; check is called without such a test and must be set.
  std::function<void(ExecutionRequest&, RuntimeAdapterOptions&, FakeHandler&, Recorder&)> setup;
  std::function<void(Outcome&)> check;
};

// Redirects the logging of the whole process into log_ for one test. TearDown puts the default
// environment back, so that tests run later do not log into this fixture's sink.
class DriverTable : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::Environment env = logs::environment();
    // The lambda holds its own shared pointer, so the sink lives as long as the logging
    // environment refers to it.
    env.stdout_sink = [l = log_] { return l; };
    logs::set_environment(env);
    logs::set_level(logs::Level::Info);
  }
  void TearDown() override {
    logs::set_environment(logs::default_environment());
    logs::set_level(logs::Level::Info);
  }

  void run(Row& row) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lk(log_->mu);
      // All rows share this sink; a line left by an earlier row could otherwise satisfy has() in a
      // later one.
      log_->lines.clear();
    }
    auto [ctx, cancel] = platform::with_cancel(Context::background());
    auto invoker = std::make_shared<ScriptedInvoker>(row.script, cancel);
    auto handler = std::make_shared<FakeHandler>();
    ExecutionRequest req{};
    req.execution_id = "run-1";
    req.trace_id = "trace-1";
    RuntimeAdapterOptions opts{};
    opts.interaction_handler = handler;
    // Starts as a failure, so a result that was not filled in cannot pass for a success.
    Outcome out{platform::fail("not run"), Recorder{}, invoker.get(), handler.get(), log_.get()};
    // Runs before the driver is built because it may change the options as well as the request,
    // such as the runtime's MCP servers.
    if (row.setup) row.setup(req, opts, *handler, out.observer);
    // The blanks are deliberate input: the log line about the pid is expected to say "claude"
    // without them.
    auto driver = new_driver(" claude ", invoker, opts);
    ASSERT_TRUE(driver);
    out.result = driver->run_invocation(ctx, req, &out.observer);
    // Whatever happened, the invocation's tasks end without the caller's context ending.
    auto [bounded, stop] = platform::with_timeout(Context::background(), 30s);
    // Waits under a context of its own, since a script may have cancelled the caller's, and
    // waiting under that one would then fail at once.
    ASSERT_TRUE(invoker->finished.wait(bounded)) << "the invoker's task is still blocked";
    for (const auto& ev : out.observer.events) {
      // The builders in this file set neither id, so finding them here shows that the driver
      // stamps events before it passes them on.
      EXPECT_EQ(ev.execution_id, "run-1");
      EXPECT_EQ(ev.trace_id, "trace-1");
    }
    row.check(out);
  }

  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
};

TEST_F(DriverTable, EdgeCases) {
  // Declared outside the rows so that a script or setup and its check refer to the same error. The
  // lambdas capture it by reference and run before this test returns.
  const Error handler_down = Error::make("person went away");
  const Error program_failed = Error::make("exit status 3");
  std::vector<Row> rows = {
      {"request's conversation id wins",
       {.events = {new_agent_start_event("zzz")}, .result = InvocationResult{.provider_session_id = "xyz"}},
       [](ExecutionRequest& r, auto&, auto&, auto&) { r.provider_session.id = " abc "; },
       [](Outcome& o) {
         ASSERT_TRUE(o.result);
         // Three ids compete: "zzz" from agent.start, "xyz" from the result and " abc " from the
         // request. The request's is reported, trimmed, while the invoker still receives it
         // untrimmed.
         EXPECT_EQ(o.result->provider_conversation_id, "abc");
         EXPECT_EQ(o.invoker->seen->session_id, " abc ");
       }},
      {"program's conversation id",
       {.result = InvocationResult{.provider_session_id = "xyz"}},
       nullptr,
       [](Outcome& o) { EXPECT_EQ(o.result->provider_conversation_id, "xyz"); }},
      {"conversation id from agent.start",
       {.events = {new_agent_start_event(" s0 "), new_agent_start_event(" s1 ")}},
       nullptr,
       [](Outcome& o) {
         ASSERT_TRUE(o.result);
         // Of several starts the last one counts, and its id is trimmed. Both events are still
         // passed to the observer.
         EXPECT_EQ(o.result->provider_conversation_id, "s1");
         EXPECT_EQ(o.observer.types(), (std::vector<std::string>{"agent.start", "agent.start"}));
       }},
      {"request mapping and MCP merge",
       {.pid = 4242},
       [](ExecutionRequest& r, RuntimeAdapterOptions& opts, auto&, auto&) {
         // Names are matched trimmed and without regard to case, so " Web " here and "web" in the
         // request are one server. The runtime's entries come first, then "db"; the request's
         // blank name is dropped.
         opts.mcp_servers = {{.name = "fs"}, {.name = " Web ", .url = "https://runtime"}};
         r.mcp_servers = {{.name = "web", .url = "https://request"}, {.name = "db"}, {.name = "  "}};
         r.filesystem.work_dir = " /w ";
         r.filesystem.task_dir = " /t ";
         r.system_prompt = "  be brief \n";
         r.policy.permission_mode = "on-request";
         r.policy.allowed_tools = {"read"};
         r.extra_env = {"A=1"};
         r.runtime = "claude";
       },
       [](Outcome& o) {
         ASSERT_TRUE(o.result);
         const auto& seen = *o.invoker->seen;
         std::vector<std::string> names{};
         for (const auto& s : seen.mcp_servers) names.push_back(s.name);
         EXPECT_EQ(names, (std::vector<std::string>{"fs", "Web", "db"}));
         EXPECT_EQ(seen.mcp_servers[1].url, "https://runtime") << "the runtime's server is not replaced";
         EXPECT_EQ(o.invoker->prepared_dir, "/w");
         EXPECT_EQ(seen.work_dir, "/w");
         // Passed on as given, unlike the working directory, which is trimmed for both prepare()
         // and the request.
         EXPECT_EQ(seen.task_dir, " /t ");
         EXPECT_EQ(seen.system_prompt, "be brief");
         EXPECT_EQ(seen.permission_mode, "on-request");
         EXPECT_EQ(seen.allowed_tools, (std::vector<std::string>{"read"}));
         EXPECT_EQ(seen.extra_env, (std::vector<std::string>{"A=1"}));
         EXPECT_EQ(seen.approval_handler.get(), o.handler);
         EXPECT_TRUE(o.logs->has("External runtime claude started with pid 4242"));
       }},
      {"message ids",
       {.events = {new_message_update_event("m1", "a"), new_message_update_event(" m1 ", "b"),
                   new_message_update_event("m2", "c"), new_reasoning_update_event("m1", "hm"),
                   new_message_update_event(" ", "plain line"),
                   NodeEvent{.type = "message.update", .payload = ReasoningUpdatePayload{"m9", "odd"}},
                   new_message_end_event("m2", "abc", std::nullopt), new_message_end_event(" ", "all", std::nullopt)}},
       nullptr,
       [](Outcome& o) {
         ASSERT_TRUE(o.result);
         const auto& ev = o.observer.events;
         ASSERT_EQ(ev.size(), 8u);
         const std::string m1 = message_id(ev[0]), m2 = message_id(ev[2]);
         // The length of a UUID in text form, 32 hex digits and 4 hyphens: the program's own "m1"
         // has been replaced by a generated id.
         EXPECT_EQ(m1.size(), 36u);
         EXPECT_NE(m1, m2);
         // This event carried " m1 " with blanks, which must map to the same id as "m1".
         EXPECT_EQ(message_id(ev[1]), m1);
         // It comes after an update for m2 and makes m1 the current message again, which is why
         // the blank id of the next event resolves to m1 and not m2.
         EXPECT_EQ(message_id(ev[3]), m1) << "reasoning shares the mapping";
         // A line without id stays readable under the current message.
         EXPECT_EQ(message_id(ev[4]), m1);
         EXPECT_EQ(payload_as<MessageUpdatePayload>(ev[4])->content, "plain line");
         const auto* odd = payload_as<MessageUpdatePayload>(ev[5]);
         ASSERT_NE(odd, nullptr) << "a payload of another record is replaced";
         // The replacement starts out empty, so it falls back to the current message; neither "m9"
         // nor the text "odd" survives.
         EXPECT_EQ(odd->message_id, m1);
         EXPECT_EQ(odd->role, "assistant");
         EXPECT_EQ(odd->content, "");
         EXPECT_EQ(payload_as<MessageEndPayload>(ev[6])->message_id, m2) << "the end keeps its updates' id";
         // The end just before this one named m2 and so made it current.
         EXPECT_EQ(payload_as<MessageEndPayload>(ev[7])->message_id, m2) << "an end without id closes the current message";
       }},
      {"todo lists merged, unknown types dropped",
       {.events = {new_todo_snapshot_event({{"a", "A", "pending", ""}, {"b", "B", "pending", ""}}),
                   todo_updated({{"b", "B", "completed", ""}, {"c", "C", "", ""}}),
                   NodeEvent{.type = "todo.updated", .payload = AgentStartedPayload{}},
                   NodeEvent{.type = "session.idle"}, new_plan_ready_event("/w/p.md", "p.md", "")}},
       nullptr,
       [](Outcome& o) {
         ASSERT_TRUE(o.result);
         // Five events went in. The update carrying another record's payload and the unknown
         // session.idle are dropped without failing the run.
         EXPECT_EQ(o.observer.types(), (std::vector<std::string>{"todo.snapshot", "todo.updated", "plan.ready"}));
         const auto& items = payload_as<TodoUpdatedPayload>(o.observer.events[1])->items;
         // The observer gets the whole merged list and not just the changes: b is updated in its
         // place, c is appended, and c's empty status becomes "pending".
         EXPECT_EQ(items, (std::vector<RuntimeTodoItem>{
                              {"a", "A", "pending", ""}, {"b", "B", "completed", ""}, {"c", "C", "pending", ""}}));
       }},
      {"question without responder",
       {.events = {question("q1")}, .questions = false},
       nullptr,
       [](Outcome& o) {
         ASSERT_TRUE(o.result);
         // The question is still shown to the observer, but with no way to send an answer back the
         // handler is not asked and no question.answered follows.
         EXPECT_EQ(o.observer.types(), (std::vector<std::string>{"question.asked"}));
         EXPECT_TRUE(o.logs->has("question request dropped: no QuestionResponder"));
         EXPECT_TRUE(o.handler->questions.empty());
       }},
      {"question answered",
       {.events = {question("q1"), question("q2", false)}},
       nullptr,
       [](Outcome& o) {
         ASSERT_TRUE(o.result);
         // q2 has no payload: it is observed, then logged as a mismatch and left unanswered, while
         // the run goes on to succeed.
         EXPECT_EQ(o.observer.types(),
                   (std::vector<std::string>{"question.asked", "question.answered", "question.asked"}));
         ASSERT_EQ(o.handler->questions.size(), 1u);
         const auto& q = o.handler->questions[0];
         EXPECT_EQ(q.request_id, "q1");
         EXPECT_EQ(q.session_key, "sess");
         EXPECT_EQ(q.description, "Database");
         EXPECT_EQ(q.runtime, "claude");
         EXPECT_EQ(o.invoker->writes->lines, (std::vector<std::string>{"answer q1 1"}));
         const auto* a = payload_as<QuestionAnsweredPayload>(o.observer.events[1]);
         EXPECT_EQ(a->answers, (std::vector<std::vector<std::string>>{{"pg"}}));
         EXPECT_TRUE(o.logs->has("question request payload type mismatch"));
       }},
      {"failing decision write still resolves",
       {.events = {approval("a1")}, .write_error = Error::make("pipe closed")},
       nullptr,
       [](Outcome& o) {
         ASSERT_TRUE(o.result);
         // The decision could not be delivered, yet the run succeeds and the resolution is
         // reported; the write error shows up in the log alone.
         EXPECT_EQ(o.observer.types(), (std::vector<std::string>{"approval.requested", "approval.resolved"}));
         const auto* r = payload_as<ApprovalResolvedPayload>(o.observer.events[1]);
         EXPECT_EQ(r->action, "approve");
         EXPECT_EQ(r->reason, "looks safe");
         EXPECT_EQ(o.handler->approvals.at(0).runtime, "codex");
         EXPECT_EQ(o.handler->approvals.at(0).arguments.text, R"({"cmd":"ls"})");
         EXPECT_TRUE(o.logs->has("write approval decision to stdin: pipe closed"));
       }},
      {"approval without responder",
       {.events = {approval("a1")}, .approvals = false},
       nullptr,
       [](Outcome& o) {
         ASSERT_TRUE(o.result);
         EXPECT_TRUE(o.logs->has("approval request dropped: no Responder (PermissionMode may need to be on-request/auto)"));
         EXPECT_TRUE(o.handler->approvals.empty());
       }},
      {"handler error ends the run and the invoker's task",
       // More events follow the approval than the queue holds: the task must be released.
       {.events = approval_then_updates(50), .capacity = 1},
       [&](ExecutionRequest&, auto&, FakeHandler& h, auto&) { h.err = handler_down; },
       [&](Outcome& o) {
         ASSERT_FALSE(o.result);
         EXPECT_TRUE(o.result.error().same(handler_down));
         EXPECT_TRUE(o.logs->has("approval handler error, terminating run: person went away"));
       }},
      {"observer error",
       {.events = {new_message_update_event("m1", "a"), new_message_update_event("m1", "b")}},
       [](ExecutionRequest&, auto&, auto&, Recorder& r) { r.fail_on = "message.update"; },
       [](Outcome& o) {
         ASSERT_FALSE(o.result);
         // The driver puts the event's type in front of the observer's own error text.
         EXPECT_EQ(o.result.error().message(), "emit message.update: sink down");
         EXPECT_EQ(o.observer.events.size(), 1u) << "the driver stops reading";
       }},
      {"todo observer error wrapped twice",
       {.events = {todo_updated({{"a", "A", "", ""}})}},
       [](ExecutionRequest&, auto&, auto&, Recorder& r) { r.fail_on = "todo.updated"; },
       [](Outcome& o) {
         EXPECT_EQ(o.result.error().message(), "emit todo.updated: emit todo.updated: sink down");
       }},
      {"events closed, then the context ends",
       {.cancel_after_events = true},
       nullptr,
       [](Outcome& o) {
         ASSERT_FALSE(o.result);
         EXPECT_TRUE(o.result.error().is(platform::ErrCanceled));
       }},
      {"result stream closed without a result",
       {.close_result_empty = true},
       nullptr,
       [](Outcome& o) { EXPECT_EQ(o.result.error().message(), "invocation result stream closed without result"); }},
      {"program failure gives no result",
       {.result = InvocationResult{.message = "partial", .err = program_failed}},
       nullptr,
       [&](Outcome& o) {
         ASSERT_FALSE(o.result);
         EXPECT_TRUE(o.result.error().same(program_failed));
       }},
      {"usage total and trimmed message",
       {.result = InvocationResult{.message = "  done \n", .usage = Usage{.input_tokens = 10, .output_tokens = 5}}},
       nullptr,
       [](Outcome& o) {
         ASSERT_TRUE(o.result);
         EXPECT_EQ(o.result->message, "done");
         // The script leaves the total unset and the driver fills it in: 10 + 5 = 15.
         EXPECT_EQ(o.result->usage, (Usage{.total_tokens = 15, .input_tokens = 10, .output_tokens = 5}));
         EXPECT_TRUE(o.result->tool_calls.empty());
       }},
  };
  // A failed ASSERT leaves only the function or lambda it stands in, so the remaining rows still
  // run.
  for (auto& row : rows) run(row);
}

// A CLI runtime as the Claude, Codex and OpenCode runtimes are: execute hands over to the driver.
class CliRuntime final : public Runtime {
 public:
  explicit CliRuntime(Driver d) : driver_(std::move(d)) {}
  Result<ExecutionResult> execute(const Context& ctx, ExecutionRequest req, NodeObserver* observer) override {
    return driver_.run_invocation(ctx, req, observer);
  }
  std::string name() const override { return driver_.name(); }

 private:
  Driver driver_;
};

// Follows one run through registry, Executor, runtime and driver, and pins the exact JSON an
// observer would write for each event.
TEST(Driver, ScriptedExecutionAsJsonLines) {
  Script script;
  script.events = {new_agent_start_event("conv-7"),
                   new_message_update_event("p1", "Looking at "),
                   new_message_update_event("p1", "the test."),
                   new_tool_execution_start_event("call-1", "read", R"({"path":"a.txt"})"),
                   new_tool_execution_end_event("call-1", "read", std::string("hello"), 4),
                   todo_updated({{"", "Fix the parser", "in_progress", ""}}),
                   new_message_end_event("p1", "Looking at the test.", Usage{.input_tokens = 9, .output_tokens = 4})};
  script.result = InvocationResult{.message = "Looking at the test.", .usage = Usage{.input_tokens = 9, .output_tokens = 4}};
  // No cancel function is needed, as this script does not end the caller's context.
  auto invoker = std::make_shared<ScriptedInvoker>(script, platform::CancelFunc{});
  auto registry = std::make_shared<Registry>();
  registry->register_runtime("claude", std::make_shared<CliRuntime>(*new_driver("claude", invoker)));
  std::vector<std::string> lines;
  // An event that cannot be encoded is returned as an observer error, which ends the run instead
  // of leaving a gap in the lines.
  NodeObserverFunc journal([&](const Context&, const NodeEvent& ev) -> Status {
    auto line = json::encode(ev);
    if (!line) return platform::fail(line.error());
    lines.push_back(std::move(*line));
    return {};
  });
  ExecutionRequest req;
  req.execution_id = "run-9";
  req.trace_id = "tr-9";
  // Registered as "claude" and requested as "Claude": the lookup must ignore case.
  req.runtime = "Claude";
  auto result = Executor(registry).execute(Context::background(), req, &journal);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->provider_conversation_id, "conv-7");
  // 9 + 4, summed for the final result only; the message.end line below still carries a total of
  // 0.
  EXPECT_EQ(result->usage->total_tokens, 13);

  ASSERT_EQ(lines.size(), 7u);
  // The prefix searched for is 14 characters long and the id after it 36. The id is generated anew
  // for a run, so it has to be read from the output before the lines can be compared.
  const std::string uuid = lines[1].substr(lines[1].find(R"("message_id":")") + 14, 36);
  for (auto& l : lines) {
    // Only this one id is masked, so a message line with a different id would fail the comparison;
    // all three must share it. The search may restart from the front because the replacement does
    // not contain the id.
    for (auto at = l.find(uuid); at != std::string::npos; at = l.find(uuid)) l.replace(at, uuid.size(), "<uuid>");
  }
  const std::string head = R"({"id":"","execution_id":"run-9","trace_id":"tr-9",)";
  // The scripted events carry no time and are expected to leave with the zero time, which keeps
  // the lines the same from run to run.
  const std::string zero = R"("occurred_at":"0001-01-01T00:00:00Z",)";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       head + R"("type":"agent.start",)" + zero + R"("payload":{"provider_session_id":"conv-7"}})",
                       head + R"("type":"message.update",)" + zero +
                           R"("payload":{"message_id":"<uuid>","role":"assistant","content":"Looking at "}})",
                       head + R"("type":"message.update",)" + zero +
                           R"("payload":{"message_id":"<uuid>","role":"assistant","content":"the test."}})",
                       head + R"("type":"tool_execution.start",)" + zero +
                           R"("payload":{"tool_call_id":"call-1","name":"read","arguments":{"path":"a.txt"}}})",
                       head + R"("type":"tool_execution.end",)" + zero +
                           R"("payload":{"tool_call_id":"call-1","name":"read","is_error":false,"result":"hello","elapsed_ms":4}})",
                       head + R"("type":"todo.updated",)" + zero +
                           R"("payload":{"items":[{"id":"todo_53aa5c8fc69e","title":"Fix the parser","status":"in_progress"}]}})",
                       head + R"("type":"message.end",)" + zero +
                           R"("payload":{"message_id":"<uuid>","content":"Looking at the test.","usage":{"total_tokens":0,"input_tokens":9,"output_tokens":4,"cache_input_tokens":0,"cache_output_tokens":0}}})",
                   }));
}

TEST(Driver, SetUpErrors) {
  // Both calls fail, with different errors, so the message tells how far the driver got: "not
  // reached" would mean that it went on after a failed prepare().
  class NoInvoker final : public Invoker {
   public:
    Result<Invocation> invoke(const Context&, InvocationRequest) override { return platform::fail("not reached"); }
    Status prepare(const Context&, const std::string&) override { return platform::fail(prepare_error); }
    Error prepare_error = Error::make("prepare failed");
  };
  auto invoker = std::make_shared<NoInvoker>();
  EXPECT_EQ(new_driver("  ", invoker).error().message(), "runtime name is required");
  EXPECT_EQ(new_driver(" codex ", nullptr).error().message(), R"(runtime "codex" invoker is nil)");

  ExecutionRequest req{};
  req.execution_id = "run";
  // A default-constructed driver has no invoker and must report that as an error.
  EXPECT_EQ(Driver{}.run_invocation(Context::background(), req, nullptr).error().message(),
            "external CLI runtime is not initialized");
  auto driver = new_driver("codex", invoker);
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->name(), "codex");
  auto prepared = driver->run_invocation(Context::background(), req, nullptr);
  EXPECT_TRUE(prepared.error().same(invoker->prepare_error));
  // This invoker's prepare() would fail as well, so getting the id error shows that the execution
  // id is checked first.
  req.execution_id = " ";
  EXPECT_EQ(driver->run_invocation(Context::background(), req, nullptr).error().message(), "execution id is required");

  // Called without a driver. The invocation has neither stream, and the missing event stream is
  // the one reported.
  EXPECT_EQ(consume_events(Context::background(), nullptr, Invocation{}, "r", "t", nullptr, nullptr).error().message(),
            "invocation event stream is required");
  Invocation no_result{};
  no_result.events.emplace(1);
  // With the events closed and none queued, reading them cannot block, and the absent result
  // stream is what remains to be reported.
  no_result.events->close();
  EXPECT_EQ(consume_events(Context::background(), nullptr, no_result, "r", "t", nullptr, nullptr).error().message(),
            "invocation result stream is required");
}

TEST(Driver, MapperAndRuntimeRoot) {
  MessageIDMapper ids{};
  // Creates an id when there is no current message; the second call must return that id and not
  // make another.
  const std::string a = ids.current_or_new();
  EXPECT_EQ(ids.current_or_new(), a);
  const std::string b = ids.start_new();
  EXPECT_NE(a, b);
  // An empty provider id stands for the current message, which start_new() has just moved from a
  // to b.
  EXPECT_EQ(ids.for_provider(""), b);
  // The task directory wins unless it is blank; then the working directory is used. Either one is
  // returned trimmed.
  EXPECT_EQ(task_runtime_root(" /t ", "/w"), "/t");
  EXPECT_EQ(task_runtime_root("  ", " /w "), "/w");
}

}  // namespace
}  // namespace malvoss::agent::runtime::cli
