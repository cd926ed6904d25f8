// The real Claude Code CLI (the pinned npm package) through the Executor, at the model router
// with the fake provider behind it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/runtime/claude/claude.hpp"
#include "modelrouter/fake_llm_router_test_support.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agent::runtime::claude {
namespace {

namespace fs = std::filesystem;
using testing::FakeTurn;
using testing::RecordedRequest;
using namespace std::chrono_literals;

// Drives whole turns end to end: each case scripts the fake model's replies with `llm.on_chat`,
// runs `execute` with a `Recorder` watching, then checks the result, the recorded events and,
// where they matter, the requests the fake received and the files left on disk. The fixture points
// HOME at a temporary directory and puts a shell wrapper in front of the CLI, whose log gives back
// the arguments and process id of a start. Reply scripts choose by what a request contains, not by
// counting requests, because the history is sent again with later requests and the CLI may send
// requests besides the turn's own.
const fs::path kClaude = modelrouter::kTestingDir / "node_modules/.bin/claude";

// A command that needs permission in the default mode; only a shell that ran it prints the "42".
constexpr const char* kCommand = "echo agent-marker-$((6*7)) | tee marker.txt";
// The command's text holds "$((6*7))", not "42", so a request that merely repeats the command does
// not match. Finding this string in a request means the command's output went back to the model.
constexpr const char* kMarker = "agent-marker-42";
// A long command the CLI lets run in the foreground (it refuses a bare sleep).
constexpr const char* kLong = "python3 -c 'import time; time.sleep(321)'";
// Taken from inside the quotes of `kLong`, so it matches both the shell that was given the whole
// command and the python3 child, whose arguments no longer carry the quotes.
constexpr const char* kLongNeedle = "time.sleep(321)";

// A plain text search for `"name":"Bash"`, which needs the body to be compact JSON with no blank
// after the colon. It separates the turn's own requests, which carry the tools, from others that
// do not.
bool offers(const RecordedRequest& r, std::string_view tool) {
  return r.body.find(std::string("\"name\":\"") + std::string(tool) + "\"") != std::string::npos;
}
// Searches the raw JSON body, history included. Text with quotes or line breaks would be escaped
// there and not be found, so keep the needles free of both.
bool contains(const RecordedRequest& r, std::string_view s) { return r.body.find(s) != std::string::npos; }

// Keeps a copy of each event in arrival order. The lock is there because events may arrive on
// another thread than the one that reads them.
class Recorder final : public NodeObserver {
 public:
  // Set it before the run starts: `observe` reads it without the lock.
  std::function<void(const NodeEvent&)> on_event;
  Status observe(const Context&, const NodeEvent& ev) override {
    {
      std::lock_guard lk(mu_);
      events_.push_back(ev);
    }
    // Called after the lock is released, so a hook may read this recorder, or cancel the run,
    // without deadlock.
    if (on_event) on_event(ev);
    return {};
  }
  std::vector<NodeEvent> of_type(std::string_view t) const {
    std::lock_guard lk(mu_);
    std::vector<NodeEvent> o;
    for (const auto& e : events_)
      if (e.type == t) o.push_back(e);
    return o;
  }
  std::vector<NodeEvent> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<NodeEvent> events_;
};

// Gives the same action to each approval request and fails on questions, which no case here
// expects. The request's id is echoed in the decision, and the approval case compares the
// requested and resolved ids.
class Approver final : public InteractionHandler {
 public:
  explicit Approver(std::string action) : action_(std::move(action)) {}
  Result<QuestionAnswer> request_answer(const Context&, const QuestionRequest&) override {
    return platform::fail("no questions here");
  }
  Result<ApprovalDecision> request_approval(const Context&, const ApprovalRequest& r) override {
    ++asked;
    return ApprovalDecision{r.request_id, action_, ""};
  }
  // Atomic because the run may ask from a thread of its own while the test reads the count.
  std::atomic<int> asked{0};

 private:
  std::string action_;
};

// A file that cannot be opened gives an empty string. `live_processes_with` relies on that when a
// process ends between the directory listing and the read.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Processes whose command line holds `needle` and that have not ended.
std::vector<pid_t> live_processes_with(std::string_view needle) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    // Process entries in /proc are named by number alone; others, such as "self" or "meminfo", are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read(e.path() / "cmdline");
    // The kernel separates the arguments with NUL bytes; blanks in their place let a needle span
    // two arguments.
    for (auto& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(needle) == std::string::npos) continue;
    const auto stat = read(e.path() / "stat");
    // The line reads "123 (python3) S 1 ...". The command name may itself hold blanks or brackets,
    // so the last ")" is the one to count from: here it is at index 12 and the state letter at 14.
    // "Z" is a process that has ended and only waits to be collected.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

struct ClaudeIntegration : modelrouter::FakeLlmRouter {
  // Must stay the first member: the paths below are built from it, and members are initialized in
  // the order they are declared.
  testing::TempDir tmp = *testing::TempDir::create("claudeit");
  fs::path home = tmp / "home";
  fs::path task = tmp / "task";
  fs::path work = tmp / "work";
  fs::path args_log = tmp / "args.log";
  fs::path wrapper = tmp / "claude-recorded";

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kClaude)) << "run scripts/setup.sh (npm install in testing/)";
    // These names are the ones `request` takes as `upstream`: they select the key in `keys` and
    // form the model name, "chat" giving "fake-chat:r42".
    start({{"chat", "openai"}, {"anthropic", "Anthropic"}});
    for (const auto& d : {home, task, work}) fs::create_directories(d);
    // The settings file goes to this process's home: the test's own (each case runs alone).
    ::setenv("HOME", home.c_str(), 1);
    // The arguments and the process id of every start are kept by a wrapper in front of the CLI.
    std::ofstream(wrapper) << "#!/bin/sh\necho \"pid $$\" >> '" << args_log.string() << "'\nprintf 'arg %s\\n' \"$@\" >> '"
                           << args_log.string() << "'\nexec '" << kClaude.string() << "' \"$@\"\n";
    // A file made by a stream has no execute bit, so it is added here. The temporary stream is
    // closed at the end of its statement, so the script is complete before it is run. Its `exec`
    // replaces the shell without changing the process id, which makes the logged "pid" the CLI's
    // own.
    fs::permissions(wrapper, fs::perms::owner_all);
  }

  // A turn with fixed defaults that the cases then alter. "bypass" lets tools run without asking,
  // so only the approval case needs a handler.
  ExecutionRequest request(const std::string& upstream, std::string prompt, std::string mode = "bypass") {
    ExecutionRequest r;
    r.execution_id = "run-1";
    r.runtime = "claude";
    r.prompt = std::move(prompt);
    // The "/v1" is part of the usual base URL; the runtime takes it off for the CLI (see
    // `without_v1_suffix`).
    r.model = {.model = "fake-" + upstream + ":r42", .api_key = keys[upstream], .base_url = root() + "/v1"};
    r.policy.permission_mode = std::move(mode);
    r.filesystem.work_dir = work.string();
    r.filesystem.task_dir = task.string();
    // Given to the child as well, so that the CLI reads no settings from the home of whoever runs
    // the tests.
    r.extra_env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                   "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
    return r;
  }

  // Builds a new runtime, registry and executor for each turn. Nothing is carried over in memory,
  // so what a second turn knows of the first must come through the session id and the files the
  // CLI kept.
  Result<ExecutionResult> execute(const ExecutionRequest& req, Recorder& rec,
                                  std::shared_ptr<InteractionHandler> handler = nullptr,
                                  const Context& ctx = Context::background()) {
    auto rt = new_runtime(wrapper.string(), {.interaction_handler = std::move(handler)});
    EXPECT_TRUE(rt);
    auto registry = std::make_shared<Registry>();
    registry->register_runtime("claude", *rt);
    Executor executor(registry);
    return executor.execute(ctx, req, &rec);
  }

  // The arguments of all starts so far in one list, oldest first: "arg --resume" gives "--resume",
  // and "pid" lines are skipped. Of an argument with line breaks only the first line is kept, as
  // the others have no "arg " in front.
  std::vector<std::string> started_args() const {
    std::vector<std::string> out;
    std::istringstream in(read(args_log));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("arg ", 0) == 0) out.push_back(line.substr(4));
    return out;
  }
  // Counts anything in the directory, not just a settings file; a directory that was never made
  // counts as nothing left.
  bool settings_left() const { return fs::exists(home / ".claude") && !fs::is_empty(home / ".claude"); }
};

// One turn through each provider kind, with the same events and the same arithmetic expected from
// both.
TEST_F(ClaudeIntegration, PlainAnswerThroughBothUpstreams) {
  constexpr const char* kAnswer = "Hello from the fake model, streamed in parts.";
  llm.on_chat([](const RecordedRequest&) { return FakeTurn::say(kAnswer); });
  for (std::string upstream : {"anthropic", "chat"}) {
    SCOPED_TRACE(upstream);
    Recorder rec;
    auto res = execute(request(upstream, "Say the greeting."), rec);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->message, kAnswer);

    auto starts = rec.of_type("agent.start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_FALSE(res->provider_conversation_id.empty());
    // The id announced at the start must be the one in the result, since a later turn resumes by
    // it.
    EXPECT_EQ(payload_as<AgentStartedPayload>(starts[0])->provider_session_id, res->provider_conversation_id);

    // The answer: its streamed parts and its end under one id. The CLI's standard-error lines
    // (it warns about a model name it does not know) are a message of their own.
    auto ends = rec.of_type("message.end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(rec.events().back().type, "message.end");
    const auto* end = payload_as<MessageEndPayload>(ends[0]);
    EXPECT_EQ(end->content, kAnswer);
    std::map<std::string, std::string> messages;
    // Joins the parts by message id, so standard-error lines that arrive between two parts do not
    // mix with the answer.
    for (const auto& u : rec.of_type("message.update")) {
      const auto* p = payload_as<MessageUpdatePayload>(u);
      messages[p->message_id] += p->content;
    }
    EXPECT_EQ(messages[end->message_id], kAnswer);
    for (const auto& [id, text] : messages)
      if (id != end->message_id) { EXPECT_EQ(text.rfind("[claude-code:", 0), 0u) << text; }
    // The result line's usage: the fake counts 10 in and 5 out per answer.
    ASSERT_TRUE(end->usage && res->usage);
    EXPECT_EQ(*end->usage, *res->usage);
    // The CLI may ask the model more than once in a turn, so the totals are checked by ratio: n
    // answers make 10n in and 5n out. With two answers that is 20 and 10, and 10 * 2 equals 20.
    EXPECT_GE(res->usage->input_tokens, 10);
    EXPECT_EQ(res->usage->input_tokens % 10, 0);
    EXPECT_EQ(res->usage->output_tokens * 2, res->usage->input_tokens);
    EXPECT_FALSE(settings_left());
  }
}

TEST_F(ClaudeIntegration, OnRequestApprovalRunsOrRefusesTheCommand) {
  llm.on_chat([](const RecordedRequest& r) {
    // The two outcomes are tested before the prompt. A request that carries the tool's result
    // still holds "Print the marker" in its history, so with the prompt first the model would call
    // the tool again and again.
    if (contains(r, kMarker)) return FakeTurn::say("The marker is agent-marker-42.");
    if (contains(r, "Permission denied by user")) return FakeTurn::say("I was not allowed to run it.");
    if (offers(r, "Bash") && contains(r, "Print the marker"))
      return FakeTurn::tool_call("Bash", boost::json::serialize(boost::json::object{
                                             {"command", kCommand}, {"description", "Print the marker"}}));
    return FakeTurn::say("ok");
  });
  for (std::string action : {"approve", "deny"}) {
    SCOPED_TRACE(action);
    // The fake and the work directory outlive one pass of the loop. Without these two resets the
    // marker of the "approve" pass would be found in the "deny" pass.
    llm.http().clear_requests();
    fs::remove(work / "marker.txt");
    auto approver = std::make_shared<Approver>(action);
    Recorder rec;
    auto res = execute(request("anthropic", "Print the marker with the shell.", "on-request"), rec, approver);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(approver->asked.load(), 1);

    auto asked = rec.of_type("approval.requested");
    ASSERT_EQ(asked.size(), 1u);
    const auto* req = payload_as<ApprovalRequestedPayload>(asked[0]);
    EXPECT_EQ(req->tool_name, "Bash");
    EXPECT_EQ(req->description, std::string("Bash: ") + kCommand);
    EXPECT_EQ(req->metadata.at("engine"), "claude");
    auto resolved = rec.of_type("approval.resolved");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(payload_as<ApprovalResolvedPayload>(resolved[0])->request_id, req->request_id);
    EXPECT_EQ(payload_as<ApprovalResolvedPayload>(resolved[0])->action, action);

    // What the CLI sent back to the model shows the outcome from its side: the command's output
    // after an approval, the refusal text after a denial.
    bool marker = false, denied = false;
    for (const auto& r : llm.llm_requests()) {
      marker = marker || contains(r, kMarker);
      denied = denied || contains(r, "Permission denied by user");
    }
    EXPECT_EQ(marker, action == "approve");
    EXPECT_EQ(denied, action == "deny");
    EXPECT_EQ(fs::exists(work / "marker.txt"), action == "approve");
    auto ends = rec.of_type("tool_execution.end");
    ASSERT_EQ(ends.size(), 1u);
    // A refused call is still closed by an end event, marked as an error, so that no tool call
    // stays open.
    EXPECT_EQ(payload_as<ToolExecutionEndPayload>(ends[0])->is_error, action == "deny");
    EXPECT_EQ(res->message, action == "approve" ? "The marker is agent-marker-42." : "I was not allowed to run it.");
  }
}

TEST_F(ClaudeIntegration, SecondTurnResumesTheSession) {
  llm.on_chat([](const RecordedRequest& r) {
    if (contains(r, "What was the code word?")) return FakeTurn::say("It was heliotrope.");
    return FakeTurn::say("Noted: heliotrope.");
  });
  Recorder first;
  auto r1 = execute(request("anthropic", "Remember the code word heliotrope."), first);
  ASSERT_TRUE(r1) << r1.error().message();
  ASSERT_FALSE(r1->provider_conversation_id.empty());
  // Marks where the second turn's requests begin. The search below must skip the first turn's,
  // which hold its prompt anyway.
  const auto before = llm.llm_requests().size();

  auto req = request("anthropic", "What was the code word?");
  req.execution_id = "run-2";
  req.provider_session = {r1->provider_conversation_id, true};
  Recorder second;
  auto r2 = execute(req, second);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->message, "It was heliotrope.");
  EXPECT_EQ(r2->provider_conversation_id, r1->provider_conversation_id);

  auto args = started_args();
  auto resume = std::find(args.begin(), args.end(), "--resume");
  ASSERT_NE(resume, args.end());
  // The value follows its flag in the list. The first turn had no session to resume, so the flag
  // found is the second turn's.
  EXPECT_EQ(resume[1], r1->provider_conversation_id);
  bool history = false;
  auto reqs = llm.llm_requests();
  // Both the old prompt and the old answer have to be in one and the same request; that is what
  // shows the history was replayed.
  for (std::size_t i = before; i < reqs.size(); ++i)
    history = history || (contains(reqs[i], "Remember the code word heliotrope.") && contains(reqs[i], "Noted: heliotrope."));
  EXPECT_TRUE(history) << "the resumed turn did not carry the first one";
}

TEST_F(ClaudeIntegration, TodoWriteBecomesTheRunsList) {
  llm.on_chat([](const RecordedRequest& r) {
    if (offers(r, "Bash") && contains(r, "Plan two steps") && !contains(r, "tool_result"))
      return FakeTurn::tool_call("TodoWrite", R"({"todos":[{"content":"Read the code","status":"in_progress",)"
                                              R"("activeForm":"Reading"},{"content":"Write the fix","status":"pending",)"
                                              R"("activeForm":"Writing"}]})");
    return FakeTurn::say("Planned.");
  });
  Recorder rec;
  auto res = execute(request("anthropic", "Plan two steps."), rec);
  ASSERT_TRUE(res) << res.error().message();
  auto snaps = rec.of_type("todo.snapshot");
  ASSERT_EQ(snaps.size(), 1u);
  const auto& items = payload_as<TodoSnapshotPayload>(snaps[0])->items;
  // Ids are made from the position, counted from 1, and "activeForm" is not carried over.
  EXPECT_EQ(items, (std::vector<RuntimeTodoItem>{{"todo_1", "Read the code", "in_progress", ""},
                                                 {"todo_2", "Write the fix", "pending", ""}}));
  // The call shows up as the snapshot alone, not as a tool run too.
  EXPECT_TRUE(rec.of_type("tool_execution.start").empty());
  EXPECT_TRUE(rec.of_type("tool_execution.end").empty());
}

TEST_F(ClaudeIntegration, CancelMidTurnEndsTheCliAndItsChildren) {
  llm.on_chat([](const RecordedRequest& r) {
    if (offers(r, "Bash") && !contains(r, "tool_result"))
      return FakeTurn::tool_call("Bash", boost::json::serialize(boost::json::object{
                                             {"command", kLong}, {"description", "Wait a while"}}));
    return FakeTurn::say("done");
  });
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  Recorder rec;
  std::atomic<bool> cancelled{false};
  std::thread canceller;
  // `exchange` lets only the first tool start through. A second one would assign to a thread that
  // is still joinable, which ends the process.
  rec.on_event = [&, cancel = cancel](const NodeEvent& ev) {
    if (ev.type != "tool_execution.start" || cancelled.exchange(true)) return;
    // The waiting is done on a thread of its own, so that `observe` returns and events keep
    // flowing. The start event can come before the command is running, so this polls for up to 200
    // * 50 ms = 10 s and then cancels in either case.
    canceller = std::thread([&, cancel] {
      for (int i = 0; i < 200 && live_processes_with(kLongNeedle).empty(); ++i) std::this_thread::sleep_for(50ms);
      cancel();
    });
  };
  auto req = request("anthropic", "Wait with the shell.");
  // Nothing is expected to listen on this port. The server is configured only so that the run
  // writes an MCP configuration file, whose removal is checked at the end.
  auto closed = testing::free_port();
  req.mcp_servers = {{.name = "probe", .url = "http://127.0.0.1:" + std::to_string(*closed) + "/mcp"}};
  auto res = execute(req, rec, nullptr, ctx);
  // Has to come before the first ASSERT: a failed one returns at once, and destroying a joinable
  // thread ends the process.
  if (canceller.joinable()) canceller.join();
  ASSERT_TRUE(cancelled.load()) << "the tool never started";
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(platform::ErrCanceled)) << res.error().message();

  // The CLI was collected; what it started went with its process group.
  const auto log = read(args_log);
  ASSERT_EQ(log.rfind("pid ", 0), 0u);
  const auto pid = static_cast<pid_t>(std::stol(log.substr(4)));
  // Signal 0 sends nothing and only asks whether the process exists. An ended process that nobody
  // collected would still give 0, so -1 shows it was waited for too.
  EXPECT_EQ(::kill(pid, 0), -1);
  // The command's processes are not children of this test, so their end cannot be waited for
  // directly; they get up to 100 * 50 ms = 5 s to disappear.
  for (int i = 0; i < 100 && !live_processes_with(kLongNeedle).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(live_processes_with(kLongNeedle).empty());
  EXPECT_FALSE(settings_left());
  EXPECT_FALSE(fs::exists(task / ".claude" / "mcp_config.json"));
}

// A run cut off before the CLI kept its session still reported the session's id, so the next
// turn of the conversation asks to resume a session the CLI never saved.
TEST_F(ClaudeIntegration, ResumeOfASessionNeverSavedStartsAFreshOne) {
  // The first question is left hanging, so its run is still open when the start event cancels it.
  llm.on_chat([](const RecordedRequest& r) {
    if (contains(r, "Second question")) return FakeTurn::say("A fresh answer.");
    return FakeTurn::stall();
  });
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  Recorder first;
  first.on_event = [cancel = cancel](const NodeEvent& ev) {
    if (ev.type == kEventAgentStart) cancel();
  };
  auto r1 = execute(request("anthropic", "First question."), first, nullptr, ctx);
  ASSERT_FALSE(r1);
  auto starts = first.of_type(kEventAgentStart);
  ASSERT_EQ(starts.size(), 1u);
  const std::string stale = payload_as<AgentStartedPayload>(starts[0])->provider_session_id;
  ASSERT_FALSE(stale.empty());
  // Whether the CLI wrote its transcript before the kill is a race; the case is the one where it
  // did not (its configuration folder is the task directory).
  if (fs::exists(task / "projects"))
    for (const auto& e : fs::recursive_directory_iterator(task / "projects"))
      if (e.path().filename() == stale + ".jsonl") fs::remove(e.path());

  auto req = request("anthropic", "Second question.");
  req.execution_id = "run-2";
  // Asks to resume an id that has no transcript. The CLI's refusal is `ErrSessionNotFound`, on
  // which the runtime repeats the turn in a new session.
  req.provider_session = {stale, true};
  Recorder second;
  auto r2 = execute(req, second);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->message, "A fresh answer.");
  EXPECT_FALSE(r2->provider_conversation_id.empty());
  auto fresh = second.of_type(kEventAgentStart);
  // Exactly one start, although the CLI was started twice: the refused attempt must not announce a
  // session to the observer.
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(payload_as<AgentStartedPayload>(fresh[0])->provider_session_id, stale);
  EXPECT_EQ(r2->provider_conversation_id, payload_as<AgentStartedPayload>(fresh[0])->provider_session_id);
  // The refusal itself is not part of the turn.
  for (const auto& ev : second.of_type(kEventMessageUpdate))
    EXPECT_EQ(payload_as<MessageUpdatePayload>(ev)->content.find("No conversation found"), std::string::npos);
  EXPECT_FALSE(settings_left());
}

}  // namespace
}  // namespace malvoss::agent::runtime::claude
