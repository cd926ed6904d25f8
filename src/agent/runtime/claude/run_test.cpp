// One run of a scripted stand-in for the CLI (testing/fake_claude_cli.py) through the Executor:
// standard input, the two output streams, the result, the files and the process.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent/runtime/claude/claude.hpp"
#include "platform/async/sync.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agent::runtime::claude {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Five parent_path calls climb from src/agent/runtime/claude/run_test.cpp to the directory that
// holds src: the first drops the file name, the other four drop claude, runtime, agent and src.
// Moving this file to another depth means changing their number; SetUp stops each test if the
// script is not found there.
const fs::path kFakeCli =
    fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path() / "testing" /
    "fake_claude_cli.py";

// One script step is an object with a single key on one line. Serializing it escapes quotes and
// line breaks inside the value, so a step stays on its own line of the script file.
std::string step(const char* key, bj::value v) { return bj::serialize(bj::object{{key, std::move(v)}}); }
std::string out(const std::string& line) { return step("out", bj::string_view(line)); }
std::string err(const std::string& line) { return step("err", bj::string_view(line)); }
// A recorded string comes back raw, without quotes, and anything else as its JSON text, so a JSON
// null reads as "null" and can be compared like the rest.
std::string str(const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : bj::serialize(v); }

const std::string kInit = R"({"type":"system","subtype":"init","session_id":"sess-1"})";
// The text is spliced into the JSON as it is, so it must hold no quote, backslash or line break;
// the same goes for assistant_text.
std::string delta(const std::string& text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
         text + R"("}}})";
}
std::string assistant_text(const std::string& text) {
  return R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":")" + text + R"("}]}})";
}
// The counts all differ, so a swapped field shows up: the run is expected to report 12 input and 3
// output tokens, 15 in total without the cache counts, with the 2 cache reads as cache input and
// the 1 cache creation as cache output.
const std::string kResult =
    R"({"type":"result","subtype":"success","is_error":false,"result":"Hello there.","session_id":"sess-1",)"
    R"("usage":{"input_tokens":12,"cache_creation_input_tokens":1,"cache_read_input_tokens":2,"output_tokens":3}})";

// Keeps the events in the order they are observed. Only observe takes the lock; of_type and direct
// reads of events do not, so the tests read them after execute has returned.
class Recorder final : public NodeObserver {
 public:
  std::function<void(const NodeEvent&)> on_event;
  Status observe(const Context&, const NodeEvent& ev) override {
    std::lock_guard lk(mu_);
    events.push_back(ev);
    // Runs with the lock held and after the event is stored. A callback must not lead back into
    // observe on the same thread, because the mutex is not recursive.
    if (on_event) on_event(ev);
    return {};
  }
  std::vector<NodeEvent> of_type(std::string_view t) const {
    std::vector<NodeEvent> o;
    for (const auto& e : events)
      if (e.type == t) o.push_back(e);
    return o;
  }
  std::vector<NodeEvent> events;

 private:
  std::mutex mu_;
};

// Gives the same action to every approval and keeps the requests in asked for the test to check. A
// question is answered with an error, since no script here asks one.
class Approver final : public InteractionHandler {
 public:
  explicit Approver(std::string action) : action_(std::move(action)) {}
  Result<QuestionAnswer> request_answer(const Context&, const QuestionRequest&) override {
    return platform::fail("no questions here");
  }
  Result<ApprovalDecision> request_approval(const Context&, const ApprovalRequest& r) override {
    asked.push_back(r);
    return ApprovalDecision{r.request_id, action_, "test"};
  }
  std::vector<ApprovalRequest> asked;

 private:
  std::string action_;
};

struct ClaudeRun : ::testing::Test {
  // Must stay the first member: the paths below are built from it, and members are initialized in
  // the order they are declared.
  testing::TempDir tmp = *testing::TempDir::create("clauderun");
  fs::path home = tmp / "home";
  fs::path task = tmp / "task";
  fs::path work = tmp / "work";
  fs::path script_file = tmp / "script.jsonl";
  fs::path record_file = tmp / "record.jsonl";

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kFakeCli)) << kFakeCli;
    fs::create_directories(home);
    fs::create_directories(task);
    fs::create_directories(work);
    ::setenv("HOME", home.c_str(), 1);  // each test case runs in a process of its own
  }

  // Opening the stream truncates the previous script, which lets the table tests reuse one path.
  // The stream is closed on return, so the steps are on disk before a process starts to read them.
  void script(const std::vector<std::string>& steps) {
    std::ofstream f(script_file);
    for (const auto& s : steps) f << s << "\n";
  }

  ExecutionRequest request(std::string mode = "bypass") {
    ExecutionRequest r;
    r.execution_id = "run-1";
    r.runtime = "claude";
    r.trace_id = "trace-1";
    // The blanks around the prompt are there to be trimmed: the line expected on standard input
    // holds "Say hello." without them.
    r.prompt = "  Say hello.  ";
    r.model = {.model = "m1", .api_key = "key-1", .base_url = "http://127.0.0.1:9/v1"};
    r.policy.permission_mode = std::move(mode);
    r.filesystem.work_dir = work.string();
    r.filesystem.task_dir = task.string();
    r.extra_env = {"FAKE_CLAUDE_SCRIPT=" + script_file.string(), "FAKE_CLAUDE_RECORD=" + record_file.string(),
                   "EXTRA_FROM_RUN=yes"};
    return r;
  }

  // Builds a fresh runtime, registry and executor for each call, so no state passes from one case
  // to the next except the files on disk.
  Result<ExecutionResult> execute(const ExecutionRequest& req, Recorder& rec,
                                  std::shared_ptr<InteractionHandler> handler = nullptr,
                                  const Context& ctx = Context::background()) {
    auto rt = new_runtime(kFakeCli.string(), {.interaction_handler = std::move(handler)});
    EXPECT_TRUE(rt);
    auto registry = std::make_shared<Registry>();
    registry->register_runtime("claude", *rt);
    Executor executor(registry);
    return executor.execute(ctx, req, &rec);
  }

  // One JSON object per line. A record file that does not exist gives an empty list, which is how
  // a process that never ran looks; a line that is not a JSON object throws and fails the test.
  std::vector<bj::object> records() const {
    std::vector<bj::object> o;
    std::ifstream in(record_file);
    for (std::string line; std::getline(in, line);) o.push_back(bj::parse(line).as_object());
    return o;
  }
  // The values recorded under `key`, in order.
  std::vector<bj::value> recorded(const char* key) const {
    std::vector<bj::value> o;
    for (const auto& r : records())
      if (r.contains(key)) o.push_back(r.at(key));
    return o;
  }
  // A directory that was never created counts as empty, so this shows that no settings file is
  // left, not that one was written.
  bool claude_dir_empty() const { return !fs::exists(home / ".claude") || fs::is_empty(home / ".claude"); }
};

// Update and end events carry the id in different payload types; any other event gives an empty
// id.
std::string message_id(const NodeEvent& ev) {
  if (const auto* p = payload_as<MessageUpdatePayload>(ev)) return p->message_id;
  if (const auto* p = payload_as<MessageEndPayload>(ev)) return p->message_id;
  return {};
}

TEST_F(ClaudeRun, BypassRunReadsThePromptThenEndOfInput) {
  // The standard-error line comes between the text and the result: the end still carries the
  // text's id.
  script({step("read_line", true), step("read_eof", true), out(kInit), out(delta("Hello ")),
          out(assistant_text("Hello there.")), step("sleep", 0.2), err("  a warning  "), step("sleep", 0.2),
          out(kResult)});
  auto req = request("bypass");
  // Without a server in the request invoke writes no MCP file and passes no --mcp-config.
  req.mcp_servers = {{.name = "fs", .command = "mcp-fs"}};
  Recorder rec;
  auto res = execute(req, rec);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->message, "Hello there.");
  EXPECT_EQ(*res->usage, (Usage{.total_tokens = 15, .input_tokens = 12, .output_tokens = 3, .cache_input_tokens = 2,
                                .cache_output_tokens = 1}));
  EXPECT_EQ(res->provider_conversation_id, "sess-1");

  EXPECT_EQ(str(recorded("stdin").at(0)), R"({"type":"user","message":{"role":"user","content":"Say hello."}})"
                                     "\n");
  EXPECT_EQ(str(recorded("eof").at(0)), "") << "standard input is closed right after the prompt";
  EXPECT_FALSE(recorded("done").empty());

  auto argv = recorded("argv").at(0).as_array();
  std::vector<std::string> args;
  for (const auto& a : argv) args.emplace_back(a.as_string());
  const auto print = std::find(args.begin(), args.end(), "--print");
  ASSERT_NE(print, args.end());
  // Only the start of the name is compared, as the rest varies; rfind with position 0 is a prefix
  // test.
  const auto settings = (home / ".claude" / "settings.tovrin.").string();
  // Five counts --print itself, two flags and two paths. The pairs come last because invoke
  // appends them to what build_args returned, settings first.
  ASSERT_EQ(args.end() - print, 5) << "--settings and --mcp-config follow --print";
  EXPECT_EQ(print[1], "--settings");
  EXPECT_EQ(print[2].rfind(settings, 0), 0u) << print[2];
  EXPECT_EQ(print[3], "--mcp-config");
  EXPECT_EQ(print[4], (task / ".claude" / "mcp_config.json").string());
  const auto files = recorded("files").at(0).as_object();
  EXPECT_EQ(str(files.at("--settings").at("mode")), "0o600") << bj::serialize(files);
  EXPECT_EQ(str(files.at("--mcp-config").at("mode")), "0o600") << bj::serialize(files);
  EXPECT_TRUE(claude_dir_empty()) << "the settings file is removed";
  EXPECT_FALSE(fs::exists(task / ".claude" / "mcp_config.json"));

  const auto env = recorded("env").at(0).as_object();
  EXPECT_EQ(str(env.at("CLAUDE_CONFIG_DIR")), task.string());
  EXPECT_EQ(str(env.at("EXTRA_FROM_RUN")), "yes");
  // invoke sets the variable only for root with a mode that bypasses permissions; for another user
  // the record holds a JSON null, which str turns into "null".
  EXPECT_EQ(str(env.at("IS_SANDBOX")), ::geteuid() == 0 ? "1" : "null");

  // agent.start, the streamed text and the standard-error line (the two streams are read apart),
  // the end under the text's id.
  std::vector<std::string> types;
  std::map<std::string, std::string> update_ids;  // content → message id
  for (const auto& e : rec.events) {
    types.push_back(e.type);
    EXPECT_EQ(e.execution_id, "run-1");
    EXPECT_EQ(e.trace_id, "trace-1");
    if (const auto* p = payload_as<MessageUpdatePayload>(e)) update_ids[p->content] = p->message_id;
  }
  // The warning and the text may arrive in either order, but both are message.update, so the list
  // of types is the same for each interleaving.
  EXPECT_EQ(types, (std::vector<std::string>{"agent.start", "message.update", "message.update", "message.update",
                                             "message.end"}));
  ASSERT_EQ(update_ids.size(), 3u);
  // The full assistant text "Hello there." follows the delta "Hello ", and only the part not yet
  // sent, "there.", goes out, under the same message id.
  EXPECT_EQ(update_ids["there."], update_ids["Hello "]);
  // The standard-error reader has its own id mapper, so its lines form a separate message.
  EXPECT_NE(update_ids["a warning"], update_ids["Hello "]);
  const auto end = rec.of_type("message.end").at(0);
  EXPECT_EQ(message_id(end), update_ids["Hello "]);
  EXPECT_EQ(payload_as<MessageEndPayload>(end)->content, "Hello there.");
}

TEST_F(ClaudeRun, OnRequestAnswersThroughStandardInputUntilTheResult) {
  script({step("read_line", true),
          out(R"({"type":"control_request","request_id":"req-1","request":{"subtype":"can_use_tool",)"
              R"("tool_name":"Bash","input":{"command":"rm -rf build"},"tool_use_id":"toolu_1"}})"),
          step("read_line", true), out(kResult), step("read_eof", true)});
  auto approver = std::make_shared<Approver>("approve");
  Recorder rec;
  auto res = execute(request("on-request"), rec, approver);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(approver->asked.size(), 1u);
  EXPECT_EQ(approver->asked[0].description, "Bash: rm -rf build");
  EXPECT_EQ(approver->asked[0].runtime, "claude");
  const auto lines = recorded("stdin");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(str(lines[1]), R"({"type":"control_response","response":{"subtype":"success","request_id":"req-1",)"
                      R"("response":{"behavior":"allow","updatedInput":{}}}})"
                      "\n");
  EXPECT_EQ(str(recorded("eof").at(0)), "") << "the result line closed standard input";
  std::vector<std::string> types;
  for (const auto& e : rec.events) types.push_back(e.type);
  // There is no init line and no assistant text in this script, hence no agent.start and no
  // message.update; the end comes from the result line.
  EXPECT_EQ(types, (std::vector<std::string>{"approval.requested", "approval.resolved", "message.end"}));
}

TEST_F(ClaudeRun, EmptyPromptWritesNothing) {
  script({step("read_eof", true), out(assistant_text("Only text."))});
  auto req = request("");
  // Blank characters alone trim to nothing, so run_task skips the write and goes straight on to
  // closing the input.
  req.prompt = " \n ";
  Recorder rec;
  auto res = execute(req, rec);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(str(recorded("eof").at(0)), "");
  // No result line: one end with the text and zero usage; the result has no usage of its own.
  EXPECT_EQ(res->message, "Only text.");
  // The zero usage comes from the message.end that run_task sends when there is text but no result
  // line; its own InvocationResult leaves usage unset.
  EXPECT_EQ(*res->usage, Usage{});
  const auto ends = rec.of_type("message.end");
  ASSERT_EQ(ends.size(), 1u);
  const auto* end = payload_as<MessageEndPayload>(ends[0]);
  EXPECT_EQ(end->content, "Only text.");
  ASSERT_TRUE(end->usage);
  EXPECT_EQ(*end->usage, Usage{});
  EXPECT_EQ(end->message_id, message_id(rec.of_type("message.update").at(0)));
}

// Each case compares the whole error text, so it also fixes which source wins: the result text
// before standard error, with the exit status in brackets after either.
TEST_F(ClaudeRun, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string prompt;
    std::string want;
    bool done;  // the script ran to its end (it was not left blocked)
    std::string mode = "bypass";
  };
  // The big step asks for 5 << 20 = 5,242,880 bytes, above the limit of 4 MiB = 4,194,304. There
  // the process exits normally, so the error is the cut output. In the cases with an exit step the
  // script stops before its end, so done is false.
  const std::vector<Case> cases{
      {"a line past 4 MiB",
       {step("read_line", true), out(kInit), step("big", 5 << 20), out(kResult)},
       "Hi",
       "claude stdout: bufio.Scanner: token too long",
       true},
      // Its result line is never read: the cut closes the input the CLI waits on.
      {"a line past 4 MiB in approval mode",
       {step("read_line", true), step("big", 5 << 20), out(kResult), step("read_eof", true)},
       "Hi",
       "claude stdout: bufio.Scanner: token too long",
       true,
       "on-request"},
      {"a failing exit with a standard-error line",
       {step("read_line", true), err("fatal: no credentials"), step("exit", 3)},
       "Hi",
       "fatal: no credentials (exit status 3)",
       false},
      {"an error result without text",
       {step("read_line", true), out(R"({"type":"result","is_error":true,"result":""})")},
       "Hi",
       "claude execution failed",
       true},
      {"an error result with its text and a failing exit",
       {step("read_line", true), out(R"({"type":"result","is_error":true,"result":"API Error: 500"})"),
        step("exit", 1)},
       "Hi",
       "API Error: 500 (exit status 1)",
       false},
      // A prompt larger than the pipe holds, to a program that closes its input unread.
      {"a failed prompt write", {step("close_stdin", true), step("sleep", 30)}, std::string(1 << 20, 'p'),
       "write prompt: write |1: broken pipe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record file is shared by the cases, and a "done" left by an earlier one would hide a
    // script that did not finish.
    fs::remove(record_file);
    script(c.steps);
    auto req = request(c.mode);
    req.prompt = c.prompt;
    Recorder rec;
    const auto started = std::chrono::steady_clock::now();
    auto res = execute(req, rec);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.want);
    // Below the 30 s sleep of the last case, so a run that waited for that script after its failed
    // prompt write would be caught.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the run waited for the script";
    EXPECT_EQ(!recorded("done").empty(), c.done);
    EXPECT_TRUE(claude_dir_empty());
  }
}

// agent.start is sent once the init line is read, so the cancel arrives while the process is
// surely running and inside its 60 s sleep.
TEST_F(ClaudeRun, CancelKillsTheProcessAndRemovesTheFiles) {
  script({step("read_line", true), out(kInit), step("sleep", 60)});
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  Recorder rec;
  // The init-capture gives the lambda a variable of its own to hold, as a structured binding
  // cannot be captured by name before C++20.
  rec.on_event = [&cancel = cancel](const NodeEvent& ev) {
    if (ev.type == "agent.start") cancel();
  };
  auto req = request();
  req.mcp_servers = {{.name = "fs", .command = "mcp-fs"}};
  const auto started = std::chrono::steady_clock::now();
  auto res = execute(req, rec, nullptr, ctx);
  ASSERT_FALSE(res);
  // Killing the process also makes its exit a failure; run_task looks at the context first, so the
  // caller sees the cancellation and not an exit status.
  EXPECT_TRUE(res.error().is(platform::ErrCanceled)) << res.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const auto pid = static_cast<pid_t>(recorded("argv").size() ? records().at(0).at("pid").as_int64() : 0);
  // Guards the call below: kill with pid 0 addresses the test's own process group and would
  // succeed.
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only checks that the process exists. ESRCH means it is gone and
  // also reaped, since a zombie would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(claude_dir_empty());
  EXPECT_FALSE(fs::exists(task / ".claude" / "mcp_config.json"));
}

// When the start fails no run task exists to clean up, so invoke has to remove both files itself.
// The server is in the request so that the MCP file is written before the start is tried.
TEST_F(ClaudeRun, StartFailureRemovesTheFiles) {
  auto rt = new_runtime((tmp / "no-such-claude").string(), {});
  ASSERT_TRUE(rt);
  auto req = request();
  req.mcp_servers = {{.name = "fs", .command = "mcp-fs"}};
  Recorder rec;
  auto res = (*rt)->execute(Context::background(), req, &rec);
  ASSERT_FALSE(res);
  // Only the prefix added by invoke is compared; the cause after it is left open.
  EXPECT_EQ(res.error().message().rfind("start claude: ", 0), 0u) << res.error().message();
  EXPECT_TRUE(claude_dir_empty());
  EXPECT_FALSE(fs::exists(task / ".claude" / "mcp_config.json"));
}

// The CLI refuses to resume a session it never saved; only that refusal, before any init line,
// starts the turn again in a new session, and only once.
TEST_F(ClaudeRun, ResumeRefusedAsUnknownRunsInANewSession) {
  // Must equal what session_not_found_text builds for sess-x, as the runtime compares the whole
  // string.
  const std::string refusal_x = "No conversation found with session ID: sess-x";
  const std::string refused_x = R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":[")" +
                                refusal_x + R"("]})";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    agent::ProviderSession session;
    std::string want_error;  // empty: the run succeeds
    std::size_t starts;
  };
  // Only the first case is retried. The second does not resume, so no refusal is looked for and
  // its standard-error line becomes the error text. The third names another id, and in the fourth
  // the init line has already set the session id; neither leaves result or standard-error text, so
  // the bare exit status remains.
  const std::vector<Case> cases{
      {"refused resume", {step("refuse_resume", true), step("read_line", true), out(kInit), out(kResult)},
       {"sess-x", true}, "", 2},
      {"the same text from a new session", {step("read_line", true), out(refused_x), err(refusal_x), step("exit", 1)},
       {"sess-x", false}, refusal_x + " (exit status 1)", 1},
      {"a refusal naming another session",
       {step("read_line", true), out(R"({"type":"result","is_error":true,"errors":["No conversation found with session ID: sess-y"]})"),
        step("exit", 1)},
       {"sess-x", true}, "exit status 1", 1},
      {"the same text after the init line", {step("read_line", true), out(kInit), out(refused_x), step("exit", 1)},
       {"sess-x", true}, "exit status 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of starts is counted from this file, so records of the previous case would add to
    // it.
    fs::remove(record_file);
    script(c.steps);
    auto req = request();
    req.provider_session = c.session;
    Recorder rec;
    auto res = execute(req, rec);
    const auto argv = recorded("argv");
    ASSERT_EQ(argv.size(), c.starts);
    if (c.want_error.empty()) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->message, "Hello there.");
      EXPECT_EQ(res->provider_conversation_id, "sess-1");
      // The last start is the retry, which must carry neither the flag nor the refused id.
      const auto& again = argv.back().as_array();
      EXPECT_EQ(std::find(again.begin(), again.end(), bj::value("--resume")), again.end());
      EXPECT_EQ(std::find(again.begin(), again.end(), bj::value("sess-x")), again.end());
      // The refused start produced no init line, so the observer sees a single start although two
      // processes ran.
      EXPECT_EQ(rec.of_type(kEventAgentStart).size(), 1u);
      // The refusal also appears on standard error, where the reader skips the line equal to it;
      // without that it would show up as message text.
      for (const auto& ev : rec.of_type(kEventMessageUpdate))
        EXPECT_EQ(payload_as<MessageUpdatePayload>(ev)->content.find("No conversation found"), std::string::npos);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), c.want_error);
    }
    EXPECT_TRUE(claude_dir_empty());
  }
}

}  // namespace
}  // namespace malvoss::agent::runtime::claude
