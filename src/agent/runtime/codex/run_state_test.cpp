// The Codex runtime through the Executor against a scripted app-server (testing/
// fake_codex_app_server.py): the transport's and the run state's edge cases, approvals, floods,
// crashes and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/runtime/codex/codex.hpp"
#include "agent/runtime/codex/run_state.hpp"
#include "agent/runtime/codex/test_support.hpp"
#include "core/logs/logs.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agent::runtime::codex {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace logs = core::logs;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Both the runtime under test and the directly built invoker get this path as their command. What
// the script should do reaches the process through environment variables, not arguments.
const fs::path kFake = test::kTestingDir / "fake_codex_app_server.py";

// ---- Script pieces ----

bj::value note(std::string method, bj::value params) {
  // A JSON-RPC message without an id is a notification, so no answer is due and the next step can
  // follow at once.
  return bj::object{{"send", bj::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}}};
}
// The id is a JSON value, not a number, because the protocol allows both: 5 and "p-1" are used
// below, and an answer has to repeat the id in the same form.
bj::value request(bj::value id, std::string method, bj::value params) {
  return bj::object{{"send", bj::object{{"jsonrpc", "2.0"},
                                         {"id", std::move(id)},
                                         {"method", method},
                                         {"params", std::move(params)}}}};
}
// A request of ours takes an expect followed by a reply or reply_error. "initialized" is a
// notification and takes the expect alone.
bj::value expect(std::string method) { return bj::object{{"expect", method}}; }
bj::value reply(bj::value result) { return bj::object{{"reply", std::move(result)}}; }
bj::value item(std::string method, bj::object item) { return note(std::move(method), bj::object{{"item", item}}); }
// An empty item id leaves the key out of the params altogether instead of sending "", which is how
// a delta that names no item is written.
bj::value delta(std::string item_id, std::string text) {
  bj::object p{{"delta", text}};
  if (!item_id.empty()) p["itemId"] = item_id;
  return note("item/agentMessage/delta", p);
}
// A null error leaves the key out. An error object with an empty message is still sent, and one of
// the table's rows depends on that difference.
bj::value turn_completed(bj::value error = nullptr) {
  bj::object turn{{"id", "turn-1"}};
  if (!error.is_null()) turn["error"] = error;
  return note("turn/completed", bj::object{{"turn", turn}});
}

// The handshake and a new thread's first turn.
bj::array opening(std::string thread = "th-1") {
  // The runtime writes four lines during these steps: initialize, initialized, thread/start and
  // turn/start. They fill received[0] to received[3], so the first answer a test provokes is
  // received[4]. A script that resumes a thread can't start from here, since the fourth
  // expectation is thread/start.
  return {expect("initialize"),
          reply(bj::object{{"userAgent", "fake"}}),
          expect("initialized"),
          expect("thread/start"),
          reply(bj::object{{"thread", bj::object{{"id", thread}}}}),
          expect("turn/start"),
          reply(bj::object{{"turn", bj::object{{"id", "turn-1"}}}}),
          note("thread/started", bj::object{{"thread", bj::object{{"id", thread}}}})};
}

// Appends the steps of `b` one by one, so the result stays one flat list of steps. `a` is taken by
// value, which leaves a caller's named array as it was.
bj::array concat(bj::array a, const bj::array& b) {
  for (const auto& v : b) a.push_back(v);
  return a;
}

// ---- Fixture ----

class Handler final : public InteractionHandler {
 public:
  // The scripts raise approvals and no questions, so a question that did arrive would get an error
  // instead of an invented answer.
  Result<QuestionAnswer> request_answer(const Context&, const QuestionRequest&) override {
    return platform::fail("no questions");
  }
  // Records the request before deciding. An id without an entry in `decisions` is approved: with
  // {"6", "deny"} set, request 6 is denied and "cmd-1" goes through.
  Result<ApprovalDecision> request_approval(const Context&, const ApprovalRequest& r) override {
    std::lock_guard lk(mu);
    seen.push_back(r);
    const auto it = decisions.find(r.request_id);
    return ApprovalDecision{r.request_id, it == decisions.end() ? "approve" : it->second, ""};
  }
  // Guards `seen` and `decisions` while a run is going on. Tests fill `decisions` before the
  // runtime gets the handler and read `seen` after execute has returned, so they do so without the
  // lock.
  std::mutex mu;
  std::vector<ApprovalRequest> seen;
  std::map<std::string, std::string> decisions;
};

// Keeps the log records of a test in memory. The lock is needed because a test may search the
// lines from an observer while the run is still logging.
struct LogLines final : logs::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  // The record is a view, so it is copied; the lines have to outlive the call.
  Status write(std::string_view record) override {
    std::lock_guard lk(mu);
    lines.emplace_back(record);
    return {};
  }
  // Matches a substring of a record, so tests needn't know what else the record holds around the
  // message. Case matters.
  bool has(std::string_view text) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

struct Outcome {
  // Holds a failure until run() stores the real result, so an outcome that was not filled in can't
  // pass for a success.
  Result<ExecutionResult> result = platform::fail("not run");
  test::Recorder observer;
  std::vector<std::string> received;  // lines the fake read from us
  // Not owned: the fixture's handlers_ holds the handler, so the pointer is good until the test's
  // fixture is destroyed.
  Handler* handler = nullptr;
  fs::path dir;
  // Time spent in execute alone, without writing the script or building the runtime.
  std::chrono::steady_clock::duration took{};
};

// Each test gets a temporary directory and a log of its own. run() writes the script there, builds
// a runtime around the fake, executes one request and gathers the result, the events, the lines
// the fake read and the time taken. It may be called repeatedly in one test; the calls then share
// the directory and the log, but not the runtime or the handler.
class CodexFake : public ::testing::Test {
 protected:
  // The logging environment belongs to the whole process, so this changes a copy of the current
  // one and installs it. The lambda holds its own shared_ptr to the lines, which keeps them alive
  // as long as the environment does. The Debug level lets the more detailed records reach the sink
  // too.
  void SetUp() override {
    logs::Environment env = logs::environment();
    env.stdout_sink = [l = log_] { return l; };
    logs::set_environment(env);
    logs::set_level(logs::Level::Debug);
  }
  // Puts back the defaults, not whatever was set before SetUp. Without it, later tests in the same
  // process would go on logging into this test's lines.
  void TearDown() override {
    logs::set_environment(logs::default_environment());
    logs::set_level(logs::Level::Info);
  }

  // Runs one execution against `script`. `observer` (optional) sees every event first.
  Outcome run(const bj::array& script, const std::function<void(ExecutionRequest&)>& setup = {},
          const std::function<void(Handler&)>& decide = {},
          NodeObserver* observer = nullptr, const Context& ctx = Context::background()) {
    Outcome out;
    out.dir = dir_.path();
    const auto script_file = dir_ / "script.json";
    const auto received = dir_ / "received.jsonl";
    // The edge-case table calls run() once per row in the same directory, so a row must not find
    // the lines of the row before it. Removing a file that doesn't exist is not an error.
    fs::remove(received);
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before the fake is started and reads it.
    std::ofstream(script_file) << bj::serialize(script);
    auto handler = std::make_shared<Handler>();
    // Runs before the runtime knows the handler, so the callback can set decisions without
    // locking.
    if (decide) decide(*handler);
    out.handler = handler.get();
    handlers_.push_back(handler);
    RuntimeAdapterOptions opts;
    opts.interaction_handler = handler;
    auto runtime = new_runtime(kFake.string(), opts);
    EXPECT_TRUE(runtime);
    auto registry = std::make_shared<Registry>();
    registry->register_runtime("codex", *runtime);
    ExecutionRequest req;
    req.execution_id = "run-1";
    req.runtime = "codex";
    req.prompt = "do it";
    req.filesystem.work_dir = dir_.path().string();
    // The two paths travel in the environment of the request, so they reach the process the same
    // way a real caller's variables would.
    req.extra_env = {"FAKE_CODEX_SCRIPT=" + script_file.string(), "FAKE_CODEX_RECEIVED=" + received.string()};
    // Comes after the defaults, so a test can replace any of them. Assigning extra_env anew would
    // drop the two paths the fake needs; append to it instead.
    if (setup) setup(req);
    // `first` may be null, and its status is thrown away: a test's observer can delay the run or
    // cancel its context, but can't fail the run through its return value. The recorder's status
    // is the one the executor gets. Because `first` is called before the recorder, a stalling
    // observer holds back the recording too.
    struct Tee final : NodeObserver {
      NodeObserver* first;
      NodeObserver* second;
      Status observe(const Context& c, const NodeEvent& e) override {
        if (first) (void)first->observe(c, e);
        return second->observe(c, e);
      }
    } tee{};
    tee.first = observer;
    tee.second = &out.observer;
    // A run the fake can never finish (a request of ours it waits on that we never answer)
    // fails here instead of hanging the test binary.
    auto [guarded, stop] = platform::with_timeout(ctx, std::chrono::seconds(60));
    // The timeout context is derived from the caller's, so cancelling `ctx` still ends the run
    // long before the 60 seconds are up.
    const auto start = std::chrono::steady_clock::now();
    out.result = Executor(registry).execute(guarded, req, &tee);
    stop();
    out.took = std::chrono::steady_clock::now() - start;
    out.received = test::read_lines(received);
    return out;
  }

  // Shared because the logging environment holds it as well while the test runs.
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  testing::TempDir dir_ = *testing::TempDir::create("codexfake");
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// For message.update events alone. The reference points into the event, so the event has to
// outlive it.
const std::string& update_id(const NodeEvent& e) { return payload_as<MessageUpdatePayload>(e)->message_id; }

// ---- The table ----

TEST_F(CodexFake, TurnEvents) {
  // One turn with most kinds of notification in it. The number in front of a tool call id is the
  // count of assistant messages started so far: c0 comes before any and gives "0_c0", then A and B
  // start, so c1 gives "2_c1".
  const bj::array script = concat(
      opening(),
      {
          bj::object{{"raw", ""}},
          bj::object{{"raw", "not json"}},
          // A response nobody waits for, and one with a string id: dropped.
          bj::object{{"send", bj::object{{"jsonrpc", "2.0"}, {"id", 99}, {"result", bj::object{}}}}},
          bj::object{{"send", bj::object{{"jsonrpc", "2.0"}, {"id", "2"}, {"result", bj::object{}}}}},
          note("turn/started", bj::object{{"turn", bj::object{{"id", "turn-1"}}}}),
          // A command before any assistant message: call id 0_<item>.
          item("item/started", {{"id", "c0"}, {"type", "commandExecution"}, {"command", "ls"}, {"cwd", "/w"}}),
          item("item/completed",
               {{"id", "c0"}, {"type", "commandExecution"}, {"aggregatedOutput", "a.txt"}, {"exitCode", nullptr}}),
          item("item/started", {{"id", "A"}, {"type", "agentMessage"}}),
          delta("A", "Hel"),
          delta("", "lo"),
          item("item/completed", {{"id", "A"}, {"type", "agentMessage"}, {"text", "Hello"}}),
          item("item/started", {{"id", "B"}, {"type", "agentMessage"}}),
          delta("B", "Bye"),
          item("item/started", {{"id", "c1"}, {"type", "commandExecution"}, {"command", "false"}, {"cwd", "/w"}}),
          item("item/completed", {{"id", "c1"},
                                  {"type", "commandExecution"},
                                  {"output", "out"},
                                  {"aggregatedOutput", "boom"},
                                  {"exitCode", 2},
                                  {"durationMs", 7}}),
          item("item/completed", {{"id", "B"}, {"type", "agentMessage"}, {"text", "Bye now"}}),
          delta("B", "!"),
          note("hook/started", bj::object{{"run", bj::object{{"eventName", "stop"}}}}),
          note("turn/plan/updated",
               bj::object{{"plan", bj::array{bj::object{{"step", "a"}, {"status", "Completed"}},
                                             bj::object{{"step", "b"}, {"status", "inProgress"}},
                                             bj::object{{"step", "c"}, {"status", "in_progress"}}}}}),
          note("turn/plan/updated", bj::object{{"plan", bj::array{}}}),
          note("thread/tokenUsage/updated",
               bj::object{{"tokenUsage",
                           bj::object{{"total", bj::object{{"inputTokens", 100}, {"outputTokens", 20}}}}}}),
          // A request that also carries a result is still a request; unknown ones are refused.
          bj::object{{"send", bj::object{{"jsonrpc", "2.0"}, {"id", 41}, {"method", "item/tool/call"}, {"result", 1}}}},
          bj::object{{"expect_answer", 41}},
          turn_completed(),
      });
  auto r = run(script);
  ASSERT_TRUE(r.result) << r.result.error().message();
  // Only the last message counts, so A's "Hello" is gone. B streams "Bye", its completed item
  // replaces that with "Bye now", and the late delta adds "!".
  EXPECT_EQ(r.result->message, "Bye now!");
  EXPECT_EQ(r.result->provider_conversation_id, "th-1");
  // 100 input and 20 output tokens, from the single usage report of the script.
  EXPECT_EQ(r.result->usage->total_tokens, 120);

  using Types = std::vector<std::string>;
  EXPECT_EQ(r.observer.types(),
            (Types{"agent.start", "tool_execution.start", "tool_execution.end", "message.update", "message.update",
                   "message.update", "tool_execution.start", "tool_execution.end", "message.update", "message.update",
                   "todo.snapshot", "message.end"}));
  const auto ev = r.observer.events();
  EXPECT_EQ(payload_as<AgentStartedPayload>(ev[0])->provider_session_id, "th-1");
  const auto* start0 = payload_as<ToolExecutionStartPayload>(ev[1]);
  EXPECT_EQ(start0->tool_call_id, "0_c0");
  EXPECT_EQ(start0->name, "Command");
  EXPECT_EQ(start0->arguments.text, R"({"command":"ls","cwd":"/w"})");
  const auto* end0 = payload_as<ToolExecutionEndPayload>(ev[2]);
  // A null exit code is not taken as a failure. The output is carried as JSON, hence the quotes
  // inside the expected text below.
  EXPECT_FALSE(end0->is_error);
  EXPECT_EQ(end0->result.text, R"("a.txt")");
  // Two assistant messages, two ids; a delta without an item id stays with its message.
  EXPECT_EQ(update_id(ev[3]), update_id(ev[4]));
  EXPECT_NE(update_id(ev[5]), update_id(ev[3]));
  // Calls get the message count of the moment they start, and the matching end must arrive at the
  // same id.
  EXPECT_EQ(payload_as<ToolExecutionStartPayload>(ev[6])->tool_call_id, "2_c1");
  const auto* end1 = payload_as<ToolExecutionEndPayload>(ev[7]);
  // Exit code 2 makes the call an error, and the text comes from aggregatedOutput ("boom"), which
  // wins over output ("out").
  EXPECT_TRUE(end1->is_error);
  EXPECT_EQ(end1->error, "boom");
  EXPECT_EQ(end1->elapsed_ms, 7);
  // The end event names no tool; a consumer finds the name through the start event with the same
  // call id.
  EXPECT_EQ(end1->name, "");
  // Hook notices are shown as streamed text but don't become part of the answer: the final message
  // is still "Bye now!".
  EXPECT_EQ(payload_as<MessageUpdatePayload>(ev[9])->content, "[hook] hook/started: stop");
  const auto& plan = payload_as<TodoSnapshotPayload>(ev[10])->items;
  ASSERT_EQ(plan.size(), 3u);
  // Ids come from the position, counted from 1. "Completed" is recognised in spite of its capital,
  // while the spelling "in_progress" is not one the app-server status is matched against and ends
  // up as "pending".
  EXPECT_EQ(plan[0], (RuntimeTodoItem{"plan_1", "a", "completed", ""}));
  EXPECT_EQ(plan[1], (RuntimeTodoItem{"plan_2", "b", "in_progress", ""}));
  EXPECT_EQ(plan[2], (RuntimeTodoItem{"plan_3", "c", "pending", ""}));
  const auto* end = payload_as<MessageEndPayload>(ev[11]);
  EXPECT_EQ(end->content, "Bye now!");
  // ev[8] is the "!" delta. The end must carry the id of the message streamed last, so that a
  // consumer can replace the pieces with the whole text.
  EXPECT_EQ(end->message_id, update_id(ev[8]));
  EXPECT_EQ(end->usage->total_tokens, 120);

  // Ids start at 2 (the handshake had 1); the refused request got -32601.
  EXPECT_THAT(r.received[2], HasSubstr(R"("id":2,"method":"thread/start")"));
  EXPECT_THAT(r.received[3], HasSubstr(R"("id":3,"method":"turn/start")"));
  // The first line after the four of the handshake. The result inside the request did not turn it
  // into a response, and the id comes back unchanged.
  EXPECT_EQ(r.received[4], R"({"jsonrpc":"2.0","id":41,"error":{"code":-32601,"message":"Method not found"}})");
  // Comes from the "not json" line. Such a line is logged and skipped, and the turn goes on to its
  // normal end.
  EXPECT_TRUE(log_->has("Codex app-server parse error: invalid character"));
  EXPECT_EQ(test::schema_complaints(r.received), "");
}

// One case of the table: `setup` may be empty, `check` is required.
struct Row {
  const char* name;
  bj::array script;
  std::function<void(ExecutionRequest&)> setup;
  std::function<void(Outcome&)> check;
};

// Short scripts that differ in one detail each, with exact results and error texts. Error texts
// are compared whole, so rewording a prefix anywhere along the way shows up here.
TEST_F(CodexFake, EdgeCases) {
  // For rows whose turn succeeds: the new-thread opening, the row's own steps, then a completion
  // without an error.
  const auto completed_with = [](bj::array steps) { return concat(concat(opening(), steps), {turn_completed()}); };
  std::vector<Row> rows;
  rows.push_back({"the diff is the final text when there is no assistant text",
                  completed_with({note("turn/diff", bj::object{{"diff", "--- a\n"}}),
                                  note("turn/diff", bj::object{{"diff", "+++ b\n"}})}),
                  nullptr, [](Outcome& r) {
                    ASSERT_TRUE(r.result) << r.result.error().message();
                    // "turn/diff" notifications are pieces, joined in order: "--- a\n" and "+++
                    // b\n". The final newline is trimmed from the result.
                    EXPECT_EQ(r.result->message, "--- a\n+++ b");
                    auto ends = r.observer.of_type("message.end");
                    ASSERT_EQ(ends.size(), 1u);
                    EXPECT_EQ(payload_as<MessageEndPayload>(ends[0])->content, "--- a\n+++ b");
                  }});
  rows.push_back({"the turn's whole diff so far, under its newer name",
                  completed_with({note("turn/diff/updated", bj::object{{"diff", "--- a\n"}}),
                                  note("turn/diff/updated", bj::object{{"diff", "--- a\n+++ b\n"}})}),
                  nullptr, [](Outcome& r) {
                    ASSERT_TRUE(r.result);
                    EXPECT_EQ(r.result->message, "--- a\n+++ b");
                    auto ups = r.observer.of_type("message.update");
                    ASSERT_EQ(ups.size(), 2u);
                    // Here each notification repeats the whole diff, so the second update must
                    // hold just what is new after "--- a\n". Appending the way turn/diff does
                    // would double the first line.
                    EXPECT_EQ(payload_as<MessageUpdatePayload>(ups[1])->content, "+++ b\n");
                  }});
  // Four near misses and one hit. A delta that is a number is ignored, a request with the delta's
  // method name is refused, and a turn/diff that mentions the method name in its params stays a
  // diff. "Delta" and "ITEMID" do count, since keys match in any case.
  rows.push_back({"streamed text only from notifications of its name and shape",
                  completed_with({note("item/agentMessage/delta", bj::object{{"delta", 5}}),
                                  request(7, "item/agentMessage/delta", bj::object{{"delta", "asked"}}),
                                  bj::object{{"expect_answer", 7}},
                                  note("turn/diff", bj::object{{"diff", "d\n"},
                                                               {"delta", "not text"},
                                                               {"name", "item/agentMessage/delta"}}),
                                  note("item/agentMessage/delta", bj::object{{"Delta", "said"}, {"ITEMID", "A"}})}),
                  nullptr, [](Outcome& r) {
                    ASSERT_TRUE(r.result) << r.result.error().message();
                    // Assistant text takes precedence over the diff "d\n", which was still
                    // streamed as the first update.
                    EXPECT_EQ(r.result->message, "said");
                    auto ups = r.observer.of_type("message.update");
                    ASSERT_EQ(ups.size(), 2u);
                    EXPECT_EQ(payload_as<MessageUpdatePayload>(ups[0])->content, "d\n");
                    EXPECT_EQ(payload_as<MessageUpdatePayload>(ups[1])->content, "said");
                    EXPECT_THAT(r.received, ::testing::Contains(
                        R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"));
                  }});
  rows.push_back({"neither text nor diff: no message.end", completed_with({}), nullptr, [](Outcome& r) {
                    ASSERT_TRUE(r.result);
                    EXPECT_EQ(r.result->message, "");
                    EXPECT_TRUE(r.observer.of_type("message.end").empty());
                    // Usage is present even when the app-server reported none; it then counts zero
                    // tokens.
                    EXPECT_EQ(r.result->usage->total_tokens, 0);
                  }});
  // The turn's message becomes the whole error text, without a prefix, and the partial text is not
  // returned as a result.
  rows.push_back({"a failed turn carries its message", concat(concat(opening(), {delta("A", "partial")}),
                                                             {turn_completed(bj::object{{"message", "quota gone"}})}),
                  nullptr, [](Outcome& r) {
                    ASSERT_FALSE(r.result);
                    EXPECT_EQ(r.result.error().message(), "quota gone");
                  }});
  rows.push_back({"an error without message is a completion",
                  concat(concat(opening(), {delta("A", "done")}), {turn_completed(bj::object{{"message", ""}})}),
                  nullptr, [](Outcome& r) {
                    ASSERT_TRUE(r.result);
                    EXPECT_EQ(r.result->message, "done");
                  }});
  rows.push_back({"error answer to thread/start",
                  {expect("initialize"), reply(bj::object{}), expect("initialized"), expect("thread/start"),
                   bj::object{{"reply_error", bj::object{{"code", -32000}, {"message", "no model"}}}}},
                  nullptr, [](Outcome& r) {
                    ASSERT_FALSE(r.result);
                    EXPECT_EQ(r.result.error().message(),
                              "start thread: thread/start: thread/start: no model (code=-32000)");
                  }});
  // An id made of blanks counts as empty, although the call itself was answered without an error.
  rows.push_back({"thread/start without a thread id",
                  {expect("initialize"), reply(bj::object{}), expect("initialized"), expect("thread/start"),
                   reply(bj::object{{"thread", bj::object{{"id", "  "}}}})},
                  nullptr, [](Outcome& r) {
                    ASSERT_FALSE(r.result);
                    EXPECT_EQ(r.result.error().message(), "start thread: thread/start returned empty thread id");
                  }});
  rows.push_back({"error answer to turn/start",
                  {expect("initialize"), reply(bj::object{}), expect("initialized"), expect("thread/start"),
                   reply(bj::object{{"thread", bj::object{{"id", "th"}}}}), expect("turn/start"),
                   bj::object{{"reply_error", bj::object{{"code", 7}, {"message", "busy"}}}}},
                  nullptr, [](Outcome& r) {
                    ASSERT_FALSE(r.result);
                    EXPECT_EQ(r.result.error().message(), "start turn: turn/start: turn/start: busy (code=7)");
                  }});
  // Exit status 0 makes no difference: a process that ends before answering initialize is a failed
  // start. The error names the working directory.
  rows.push_back({"output ends before the initialize answer", {expect("initialize"), bj::object{{"exit", 0}}},
                  nullptr, [](Outcome& r) {
                    ASSERT_FALSE(r.result);
                    EXPECT_EQ(r.result.error().message(),
                              "start app-server for " + r.dir.string() + ": initialize: stdout closed");
                  }});
  // The call in flight must be released when the process goes away, since its answer can no longer
  // come.
  rows.push_back({"a closed server fails the waiting call at once",
                  {expect("initialize"), reply(bj::object{}), expect("initialized"), expect("thread/start"),
                   bj::object{{"exit", 1}}},
                  nullptr, [](Outcome& r) {
                    ASSERT_FALSE(r.result);
                    EXPECT_EQ(r.result.error().message(), "start thread: thread/start: app-server closed");
                  }});
  rows.push_back({"output ending mid-turn ends the run with the exit status",
                  concat(opening(), {delta("A", "so far"), bj::object{{"exit", 3}}}), nullptr, [](Outcome& r) {
                    ASSERT_FALSE(r.result);
                    EXPECT_EQ(r.result.error().message(),
                              "codex app-server exited before the turn completed: exit status 3");
                    // Far below the 60 seconds run() allows, so a run that ended through that
                    // guard would not pass.
                    EXPECT_LT(r.took, 10s);
                  }});
  // 4 * 1024 * 1024 + 1 is 4194305, one more than the limit. The process doesn't leave by itself
  // in this case but is killed, which is why the status reads as a signal and not as an exit code.
  rows.push_back({"a line past 4 MiB ends the run", concat(opening(), {bj::object{{"line_of", 4 * 1024 * 1024 + 1}}}),
                  nullptr, [](Outcome& r) {
                    ASSERT_FALSE(r.result);
                    EXPECT_EQ(r.result.error().message(),
                              "codex app-server exited before the turn completed: signal: killed");
                  }});
  rows.push_back({"resume sends the trimmed thread id and reports it (an error answer to initialize is no stop)",
                  {expect("initialize"), bj::object{{"reply_error", bj::object{{"code", -1}, {"message", "old"}}}},
                   expect("initialized"), expect("thread/resume"),
                   reply(bj::object{{"thread", bj::object{{"id", "th-9"}}}}), expect("turn/start"),
                   reply(bj::object{{"turn", bj::object{{"id", "t"}}}}), delta("A", "again"), turn_completed()},
                  [](ExecutionRequest& req) {
                    // The blanks around the id are there to be trimmed. The blank prompt and the
                    // empty model must leave no keys behind in the thread/resume params, which the
                    // exact comparison below checks.
                    req.provider_session = {" th-9 ", true};
                    req.system_prompt = "  ";
                    req.model.model = "";
                  },
                  [](Outcome& r) {
                    ASSERT_TRUE(r.result) << r.result.error().message();
                    EXPECT_EQ(r.result->provider_conversation_id, "th-9");
                    auto starts = r.observer.of_type("agent.start");
                    ASSERT_EQ(starts.size(), 1u);
                    EXPECT_EQ(payload_as<AgentStartedPayload>(starts[0])->provider_session_id, "th-9");
                    // The id is 2 because initialize used 1, even though it was answered with an
                    // error.
                    EXPECT_EQ(r.received[2],
                              R"({"jsonrpc":"2.0","id":2,"method":"thread/resume","params":{"threadId":"th-9","cwd":")" +
                                  r.dir.string() + R"("}})");
                  }});
  rows.push_back({"resume with a blank session starts a thread", completed_with({delta("A", "x")}),
                  [](ExecutionRequest& req) {
                    // The resume flag is set, but a blank id leaves nothing to resume, so the
                    // opening's thread/start is what the fake gets to see.
                    req.provider_session = {"  ", true};
                    req.system_prompt = "Be brief.";
                    req.model.model = "m1";
                  },
                  [](Outcome& r) {
                    ASSERT_TRUE(r.result) << r.result.error().message();
                    EXPECT_THAT(r.received[2], HasSubstr(R"("model":"m1","developerInstructions":"Be brief.")"));
                    EXPECT_EQ(test::schema_complaints(r.received), "");
                  }});
  // A failed ASSERT inside a check leaves just that lambda, so the remaining rows still run; the
  // trace puts the row's name into the failure message.
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(row.script, row.setup);
    row.check(r);
  }
}

// All three requests are sent before the script waits for any answer, so they are pending together
// and each decision has to find its own request. They cover the three approval kinds, a string id
// and a blank item id.
TEST_F(CodexFake, ApprovalsInFlightEachGetTheirOwnAnswer) {
  const bj::value permissions = bj::object{{"network", bj::object{{"enabled", true}}}};
  const bj::array script = concat(
      opening(),
      {
          request(5, "item/commandExecution/requestApproval",
                  bj::object{{"itemId", "cmd-1"}, {"command", "rm -rf build"}, {"threadId", "th-1"},
                             {"turnId", "turn-1"}, {"startedAtMs", 1}}),
          request("p-1", "item/permissions/requestApproval",
                  bj::object{{"itemId", "perm"}, {"permissions", permissions}, {"cwd", "/w"}, {"threadId", "th-1"},
                             {"turnId", "turn-1"}, {"startedAtMs", 1}}),
          request(6, "item/fileChange/requestApproval",
                  bj::object{{"itemId", ""}, {"grantRoot", "/w/src"}, {"reason", "write src"}, {"threadId", "th-1"},
                             {"turnId", "turn-1"}, {"startedAtMs", 1}}),
          bj::object{{"expect_answer", 5}},
          bj::object{{"expect_answer", "p-1"}},
          bj::object{{"expect_answer", 6}},
          delta("A", "done"),
          turn_completed(),
      });
  // Request 6 has a blank item id, so its key here is the raw id text "6". The other two are not
  // listed and are approved.
  auto r = run(script, nullptr, [](Handler& h) { h.decisions = {{"6", "deny"}}; });
  ASSERT_TRUE(r.result) << r.result.error().message();
  ASSERT_EQ(r.handler->seen.size(), 3u);
  // A command approval goes by its item id, "cmd-1", not by the JSON-RPC id 5.
  EXPECT_EQ(r.handler->seen[0].request_id, "cmd-1");
  EXPECT_EQ(r.handler->seen[0].tool_name, "Command");
  EXPECT_EQ(r.handler->seen[0].description, "rm -rf build");
  EXPECT_EQ(r.handler->seen[0].arguments.text, R"({"command":"rm -rf build"})");
  EXPECT_EQ(r.handler->seen[0].runtime, "codex");
  // The permissions request goes by its raw id although it has the item id "perm". Keeping the
  // quotes separates the string "6" from the number 6.
  EXPECT_EQ(r.handler->seen[1].request_id, R"("p-1")") << "the raw id text, quotes included";
  EXPECT_EQ(r.handler->seen[1].tool_name, "Permissions");
  EXPECT_EQ(r.handler->seen[2].request_id, "6");
  EXPECT_EQ(r.handler->seen[2].description, "write src");
  // Indexes 4 to 6: the three lines right after the four of the handshake.
  const std::vector<std::string> answers(r.received.begin() + 4, r.received.begin() + 7);
  // The form of an answer depends on the request. Commands and file changes get a decision,
  // "accept" or "cancel", while an approved permissions request gets the permissions it asked for
  // sent back.
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":5,"result":{"decision":"accept"}})",
                         R"({"jsonrpc":"2.0","id":"p-1","result":{"permissions":{"network":{"enabled":true}}}})",
                         R"({"jsonrpc":"2.0","id":6,"result":{"decision":"cancel"}})",
                     }));
  auto requested = r.observer.of_type("approval.requested");
  ASSERT_EQ(requested.size(), 3u);
  EXPECT_EQ(payload_as<ApprovalRequestedPayload>(requested[0])->metadata,
            (NodeEventMetadata{{"engine", "codex"}, {"action_type", "command_execution"}}));
  EXPECT_EQ(r.observer.of_type("approval.resolved").size(), 3u);
  // An answer line carries an id but no method, so the check is told which request each raw id
  // belonged to.
  EXPECT_EQ(test::schema_complaints(r.received, {{"5", "item/commandExecution/requestApproval"},
                                                 {R"("p-1")", "item/permissions/requestApproval"},
                                                 {"6", "item/fileChange/requestApproval"}}),
            "");
}

TEST_F(CodexFake, WriteDecisionAnswersTheRequestItNames) {
  // The responder alone, over a server whose turn waits: a second decision for one request
  // finds none pending.
  const auto gate = dir_ / "answered";
  // The file is touched after the answer to request 8 has come in, so its existence at the end
  // proves that the answer reached the process.
  const bj::array script = concat(
      opening(), {request(8, "item/commandExecution/requestApproval",
                          bj::object{{"itemId", "x"}, {"command", "ls"}, {"threadId", "th-1"}, {"turnId", "turn-1"},
                                     {"startedAtMs", 1}}),
                  bj::object{{"expect_answer", 8}}, bj::object{{"touch", gate.string()}}, turn_completed()});
  struct Twice final : NodeObserver {
    std::shared_ptr<ApprovalResponder> responder;
    Status observe(const Context&, const NodeEvent&) override { return {}; }
  };
  // Through the invoker directly, so that the test holds the responder.
  const auto script_file = dir_ / "script.json";
  std::ofstream(script_file) << bj::serialize(script);
  AppServerInvoker invoker(kFake.string(), {});
  cli::InvocationRequest req;
  req.work_dir = dir_.path().string();
  req.extra_env = {"FAKE_CODEX_SCRIPT=" + script_file.string(),
                   "FAKE_CODEX_RECEIVED=" + (dir_ / "received.jsonl").string()};
  auto inv = invoker.invoke(Context::background(), req);
  ASSERT_TRUE(inv) << inv.error().message();
  std::optional<NodeEvent> asked;
  // Runs until the event queue is closed, which happens once the turn is over. The approval is
  // decided from inside the loop, because the script doesn't complete the turn before it has the
  // answer.
  while (auto ev = inv->events->recv(Context::background())) {
    if (ev->type == "approval.requested") {
      asked = *ev;
      // An unknown id answers nothing and leaves "x" pending, as the successful decision right
      // after it shows.
      EXPECT_EQ(inv->responder->write_decision("nope", "approve").error().message(), "no pending approval request");
      ASSERT_TRUE(inv->responder->write_decision("x", "always"));
      EXPECT_EQ(inv->responder->write_decision("x", "always").error().message(), "no pending approval request");
    }
  }
  // Without an approval event the checks inside the loop would not have run at all.
  ASSERT_TRUE(asked);
  auto res = inv->result->recv(Context::background());
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->err);
  EXPECT_TRUE(fs::exists(gate));
}

// The consumer stalls while the app-server floods deltas: only they are dropped, and the
// approval behind them still arrives and is answered.
TEST_F(CodexFake, StalledObserverLosesOnlyStreamedText) {
  const auto flooded = dir_ / "flooded";
  const bj::array script = concat(
      opening(),
      {bj::object{{"repeat", 300}, {"send", bj::object{{"jsonrpc", "2.0"}, {"method", "item/agentMessage/delta"},
                                                       {"params", bj::object{{"itemId", "A"}, {"delta", "x"}}}}}},
       request(9, "item/commandExecution/requestApproval",
               bj::object{{"itemId", "late"}, {"command", "make"}, {"threadId", "th-1"}, {"turnId", "turn-1"},
                          {"startedAtMs", 1}}),
       bj::object{{"touch", flooded.string()}}, bj::object{{"expect_answer", 9}}, turn_completed()});
  // Stalls on the first event alone; once `waited` is set, later events pass straight through. The
  // loop gives up after 600 rounds of 50 ms, about 30 seconds, which stays inside the 60 seconds
  // of run(). Both conditions are needed: the file says the flood is written, the log record says
  // it has been read.
  struct Stall final : NodeObserver {
    fs::path gate;
    LogLines* log = nullptr;
    bool waited = false;
    Status observe(const Context&, const NodeEvent&) override {
      // A failure guard, not a timing: the fake touches the file once everything is written, and
      // the reader logs the approval request once it has handled every delta before it (written
      // is not yet read: on a loaded machine the reader may still be behind).
      for (int i = 0; !waited && i < 600 &&
                      !(fs::exists(gate) && log->has("Codex server request: method=item/commandExecution/requestApproval"));
           ++i) {
        std::this_thread::sleep_for(50ms);
      }
      waited = true;
      return {};
    }
  } stall;
  // Both fields must be set before run(), since the observer reads them from the first event on.
  stall.gate = flooded;
  stall.log = log_.get();
  auto r = run(script, nullptr, nullptr, &stall);
  ASSERT_TRUE(r.result) << r.result.error().message();
  const auto updates = r.observer.of_type("message.update").size();
  // The queue holds 64 events, so 300 deltas can't all fit while nobody takes any out. How many
  // get through depends on timing, so the test sets bounds instead of a number.
  EXPECT_LT(updates, 300u);
  EXPECT_GT(updates, 0u);
  EXPECT_EQ(r.observer.of_type("approval.requested").size(), 1u);
  EXPECT_EQ(r.handler->seen.size(), 1u);
  // Dropping concerns the events, not the text: each delta is added to the assistant text whether
  // or not its event found room.
  EXPECT_EQ(r.result->message, std::string(300, 'x')) << "the text is kept whole";
  // Delivered and dropped updates must add up to 300. If 64 arrived, the record has to speak of
  // 236.
  EXPECT_TRUE(log_->has(fmt::format("Codex event queue full: {} streamed updates dropped", 300 - updates)));
}

// The fake hangs after one delta, so nothing but the cancellation can end this run early. The pid
// file and the spawned sleep come before that delta in the script, so both exist by the time the
// update triggers the cancel.
TEST_F(CodexFake, CancelEndsTheRunAndTheProcessGroup) {
  const auto pidfile = dir_ / "pid";
  const bj::array script = concat(opening(), {bj::object{{"pidfile", pidfile.string()}},
                                              bj::object{{"spawn", bj::array{"sleep", "600"}}},
                                              delta("A", "working"), bj::object{{"hang", true}}});
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  // Calls its own copy of the cancel function, from within the observer, while execute is still
  // running.
  NodeObserverFunc cancel_on_update([&, c = cancel](const Context&, const NodeEvent& e) -> Status {
    if (e.type == "message.update") c();
    return {};
  });
  auto r = run(script, nullptr, nullptr, &cancel_on_update, ctx);
  ASSERT_FALSE(r.result);
  // Tells the cancellation apart from the 60-second timeout, which would also end a hanging run.
  EXPECT_TRUE(r.result.error().is(platform::ErrCanceled)) << r.result.error().message();
  std::ifstream in(pidfile);
  pid_t pid = 0, pgid = 0;
  in >> pid >> pgid;
  // Has to stop the test here: with a group of 0, the probe below would ask about the test's own
  // process group.
  ASSERT_GT(pgid, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 delivers nothing and just checks for existence; the negative number addresses the
    // whole group, so a leftover child counts as well as the fake itself. ESRCH means that no
    // member is left, while another error would not prove that. An ended process remains visible
    // until it is reaped, hence up to 200 tries 25 ms apart, about 5 seconds.
    gone = ::kill(-pgid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone) << "process group " << pgid << " still there";
  EXPECT_TRUE(log_->has("Turn context done: context canceled"));
}

}  // namespace
}  // namespace malvoss::agent::runtime::codex
