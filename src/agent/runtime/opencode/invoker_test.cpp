// The invoker and the runtime on the scripted ACP agent (testing/fake_acp_agent.mjs) behind a
// fake `opencode` executable; the prompt text picks what the agent does.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/runtime/acp/acp.hpp"
#include "agent/runtime/opencode/opencode.hpp"
#include "agent/runtime/opencode/test_support.hpp"
#include "agent/runtime/process/env.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agent::runtime::opencode {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using test::LogCapture;
using test::Recorder;

// Stands in for the user: it records each question, answers with one fixed label and approves
// every tool request.
class Answers final : public InteractionHandler {
 public:
  Result<QuestionAnswer> request_answer(const Context&, const QuestionRequest& req) override {
    std::lock_guard lk(mu_);
    questions_.push_back(req);
    // One question with one chosen label; a form with several questions would need more entries
    // here.
    return QuestionAnswer{req.request_id, {{answer}}};
  }
  Result<ApprovalDecision> request_approval(const Context&, const ApprovalRequest& req) override {
    return ApprovalDecision{req.request_id, "approve", ""};
  }
  std::vector<QuestionRequest> questions() const {
    // Returns a copy made under the lock, so a test can look at it while a run may still be adding
    // questions.
    std::lock_guard lk(mu_);
    return questions_;
  }
  // Set this before the execution starts, because it is read outside any lock of the test while
  // the run is going. Its text has to match a label the scripted agent offers.
  std::string answer = "Yes";

 private:
  mutable std::mutex mu_;
  std::vector<QuestionRequest> questions_;
};

// Gives each test its own directory, fake executable and answering user. Tests of whole executions
// go through runtime(), while tests that look at the event stream or the process call an
// ACPInvoker directly and read it with drain().
class OpenCodeInvoker : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = test::fake_opencode(tmp_ / "opencode", "echo 'opencode 2.1.2'");
    fs::create_directories(work());
  }

  fs::path work() const { return tmp_ / "work"; }
  // Only a path. SetUp creates the work directory but not this one, so a test can check whether an
  // invocation made it.
  std::string data_dir() const { return (tmp_ / "data").string(); }

  std::shared_ptr<Runtime> runtime(InvokerSettings settings = {}) {
    RuntimeAdapterOptions opts;
    opts.interaction_handler = answers_;
    // Made without a version gate, so no probe runs before the agent. The zero duration selects
    // the default idle timeout.
    auto rt = new_with_invoker(new_adapter(exe_.string(), {}, data_dir(), Duration{0}, settings), opts);
    EXPECT_TRUE(rt);
    return *rt;
  }

  // Asks for model m1, the one the scripted agent reports; another name makes the invocation fail.
  ExecutionRequest request(std::string prompt, std::string mode = {}) const {
    ExecutionRequest req;
    req.execution_id = "run-1";
    req.mode = std::move(mode);
    req.prompt = std::move(prompt);
    req.model.model = "m1";
    req.filesystem.work_dir = work().string();
    return req;
  }

  // The lower-level request for tests on the invoker itself. It names no model, so the session's
  // own model is accepted.
  cli::InvocationRequest invocation(std::string prompt) const {
    cli::InvocationRequest req;
    req.execution_id = "run-1";
    req.prompt = std::move(prompt);
    req.work_dir = work().string();
    return req;
  }

  // Reads an invocation to its end: the events, then the result.
  static std::pair<std::vector<NodeEvent>, cli::InvocationResult> drain(const cli::Invocation& inv) {
    std::vector<NodeEvent> events;
    while (auto ev = inv.events->recv(Context::background())) events.push_back(std::move(*ev));
    // Read after the events because the runner closes the event stream first and then offers the
    // result. The other order could hang: a turn with unread events may be unable to finish.
    auto result = inv.result->recv(Context::background());
    EXPECT_TRUE(result);
    return {std::move(events), result ? std::move(*result) : cli::InvocationResult{}};
  }

  testing::TempDir tmp_ = *testing::TempDir::create("oc-inv");
  fs::path exe_;
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

TEST_F(OpenCodeInvoker, PlanModeAnnouncesThePlanBeforeTheMarkedQuestion) {
  LogCapture logs;
  Recorder events;
  auto got = runtime()->execute(Context::background(), request("plan-ask", "plan"), &events);
  ASSERT_TRUE(got) << got.error().message();
  // The agent echoes the answer it was given, which proves that the user's choice travelled back
  // to it.
  EXPECT_EQ(got->message, R"(answer {"q0":"Yes"})");
  EXPECT_EQ(got->provider_conversation_id, "s-new-1");
  // The total is 3 + 2 = 5; the one token read from the cache is counted separately.
  EXPECT_EQ(*got->usage, (Usage{.total_tokens = 5, .input_tokens = 3, .output_tokens = 2, .cache_input_tokens = 1}));

  auto types = events.types();
  // Gives the index of the first event of a type, or the number of events when there is none. The
  // assertion below needs that: a missing plan.ready would otherwise satisfy the "comes later"
  // check.
  auto pos = [&](std::string_view t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  ASSERT_LT(pos("plan.ready"), static_cast<long>(types.size()));
  EXPECT_EQ(pos("agent.start"), 0);
  // The tool call that wrote the plan was translated first, which shows that the update queue is
  // flushed before the plan is announced.
  EXPECT_LT(pos("tool_execution.end"), pos("plan.ready"));
  EXPECT_EQ(pos("question.asked"), pos("plan.ready") + 1);
  EXPECT_EQ(types.back(), "message.end");
  auto ready = events.first<PlanReadyPayload>("plan.ready");
  ASSERT_TRUE(ready);
  // The event carries the full path for programs and a path relative to the work directory for
  // display.
  EXPECT_EQ(ready->path, (work() / ".opencode/plans/plan.md").string());
  EXPECT_EQ(ready->display_path, ".opencode/plans/plan.md");
  EXPECT_EQ(ready->provider_session_id, "s-new-1");
  auto asked = events.first<QuestionAskedPayload>("question.asked");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->interaction_type, "plan_confirmation");
  ASSERT_EQ(answers_->questions().size(), 1u);
  EXPECT_EQ(answers_->questions()[0].questions.at(0).header, "计划确认");
  EXPECT_EQ(logs.count("WARN", "plan_contract_miss"), 0);
  // The plan agent was selected in the document (its redacted copy in the debug log).
  EXPECT_EQ(logs.count("DEBUG", R"("default_agent":"tovrin-plan")"), 1);
}

TEST_F(OpenCodeInvoker, PlanQuestionWithOtherLabelsPassesUnmarked) {
  LogCapture logs;
  Recorder events;
  // This agent script offers lower-case labels in its first question, so the user has to answer
  // with one of those.
  answers_->answer = "yes";
  auto got = runtime()->execute(Context::background(), request("plan-ask-lower", "plan"), &events);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(logs.count("WARN", "plan_contract_miss: execution session=s-new-1 questions=1 has_plan=true"), 1);
  // Not a confirmation: the lower-case question passes unmarked, and the retry turn asks
  // again, this time with Yes/No, which is announced and marked.
  EXPECT_EQ(logs.count("WARN", "retrying confirmation question"), 1);
  auto types = events.types();
  auto asked = events.of_type("question.asked");
  // The first question passed through unchanged and the retry's question was marked, so the two
  // differ only in their interaction type.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(payload_as<QuestionAskedPayload>(asked[0])->interaction_type, "");
  EXPECT_EQ(payload_as<QuestionAskedPayload>(asked[1])->interaction_type, "plan_confirmation");
  ASSERT_EQ(events.of_type("plan.ready").size(), 1u);
  const auto ready = std::find(types.begin(), types.end(), "plan.ready");
  // The announcement stands directly before the second question, with one question ahead of it. It
  // belongs to the retry and not to the unmarked first question.
  EXPECT_EQ(*(ready + 1), "question.asked");
  EXPECT_EQ(std::count(types.begin(), ready, "question.asked"), 1);
}

TEST_F(OpenCodeInvoker, MissingConfirmationGetsOneRetryTurn) {
  // "confirmed" tells whether a marked question was asked by the end, "ok" whether the execution
  // succeeds. The second row has only the latter: a plan that was never confirmed is logged but is
  // no error.
  struct Row {
    const char* name;
    const char* prompt;
    std::vector<std::string> extra_env;
    bool confirmed;
    bool ok;
  };
  const Row rows[] = {
      {"the retry asks", "plan-silent", {}, true, true},
      {"the retry does not ask either", "plan-silent", {"FAKE_ACP_RETRY=silent"}, false, true},
      {"a failed first turn is not retried", "plan-error", {}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture logs;
    Recorder events;
    auto req = request(row.prompt, "plan");
    // These entries reach the agent's process, where the variable tells the script to stay silent
    // in the retry turn as well.
    req.extra_env = row.extra_env;
    auto got = runtime()->execute(Context::background(), req, &events);
    const int retries = logs.count("WARN", "plan_contract_miss: retrying confirmation question: execution_id=run-1 "
                                           "session_id=s-new-1");
    if (!row.ok) {
      ASSERT_FALSE(got);
      // Searched for as a part of the message, since the layers above add their own words round
      // the agent's text.
      EXPECT_NE(got.error().message().find("model exploded"), std::string::npos) << got.error().message();
      EXPECT_EQ(retries, 0);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Exactly one retry in both remaining rows. When the second turn does not ask either, no third
    // one follows.
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(logs.count("WARN", "confirmation still missing after retry: execution_id=run-1 session_id=s-new-1"),
              row.confirmed ? 0 : 1);
    EXPECT_EQ(events.of_type("plan.ready").size(), row.confirmed ? 1u : 0u);
    // Both turns' usage, counter by counter.
    EXPECT_EQ(*got->usage, (Usage{.total_tokens = 11, .input_tokens = 8, .output_tokens = 3, .cache_input_tokens = 2}));
  }
}

TEST_F(OpenCodeInvoker, StopReasonsAndAnswers) {
  struct Row {
    const char* prompt;
    const char* err;  // "" for success
    const char* message;
  };
  // A cancelled turn fails only when it left no text; with text it counts as a normal answer. The
  // "user-question" row fails because its reply begins with the marker for a user question.
  const Row rows[] = {
      {"hello", "", "hi"},
      {"refusal", "模型拒绝回答本次请求，请调整提问后重试。", ""},
      {"cancelled-blank", "已拒绝本次工具调用，本轮已停止，未执行后续修改。", ""},
      {"cancelled-text", "", "Stopped after the first step."},
      {"user-question", "抱歉，本次未生成有效回复，请稍后重试或换个提问方式。", ""},
      {"no-usage", "", "no usage here"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.prompt);
    LogCapture logs;
    Recorder events;
    auto got = runtime()->execute(Context::background(), request(row.prompt), &events);
    if (*row.err != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.err);
      // A failed run must not emit message.end, which would look like a valid final text.
      EXPECT_TRUE(events.of_type("message.end").empty());
      EXPECT_EQ(logs.count("WARN", "opencode acp invocation failed: execution_id=run-1 session_id=s-new-1"), 1);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->message, row.message);
    EXPECT_EQ(events.types().back(), "message.end");
    const bool no_usage = std::string_view(row.prompt) == "no-usage";
    // An answer without usage is still a success. It is logged once and counted as zero.
    EXPECT_EQ(logs.count("WARN", "opencode acp returned nil usage; falling back to zero usage"), no_usage ? 1 : 0);
    if (no_usage) {
      EXPECT_EQ(*got->usage, Usage{});
    }
  }
}

// The translator cannot hand on events (nobody reads them and the stream holds one): the
// update queue fills, the rest is dropped and counted, and the loss is logged once. The burst
// stays under the connection's notification queue, so a dispatcher that falls behind the reader
// under load cannot overflow that queue (which closes the connection) instead.
TEST_F(OpenCodeInvoker, FullUpdateQueueDropsAndCounts) {
  // Far more updates than the queue can hold, so that some must be dropped while the translator is
  // stuck.
  constexpr std::size_t kQueue = 64, kSent = 600;
  LogCapture logs;
  ACPInvoker invoker(exe_.string(), {}, data_dir(), Duration{0},
                     InvokerSettings{.event_buffer = 1, .update_buffer = kQueue});
  auto inv = invoker.invoke(Context::background(), invocation("updates:" + std::to_string(kSent)));
  ASSERT_TRUE(inv) << inv.error().message();
  // Kept in a variable and not asserted at once, because the turn has to be drained first whatever
  // the outcome.
  const bool full = acp::test::eventually([&] { return logs.count("WARN", "update queue full") > 0; });
  // Drained either way: the turn waits for its events to be read, so returning early would hang.
  auto [events, result] = drain(*inv);
  ASSERT_TRUE(full) << (result.err ? result.err->message() : "the turn ended without a drop");
  ASSERT_FALSE(result.err) << result.err->message();
  std::size_t updates = 0;
  std::string text;
  for (const auto& e : events) {
    // The stream also carries the start and end events, which are not updates and must stay out of
    // the count.
    if (e.type != "message.update") continue;
    ++updates;
    text += payload_as<MessageUpdatePayload>(e)->content;
  }
  // The drop counter lives in the connection's statistics, which are reached through the concrete
  // process type.
  const auto conn = std::dynamic_pointer_cast<AcpProcess>(inv->process)->conn();
  const auto dropped = conn->stats()->snapshot().dropped_events;
  EXPECT_GT(dropped, 0);
  // Every update sent was either delivered or counted as dropped. If 520 were dropped, for
  // example, exactly 80 must have arrived.
  EXPECT_EQ(updates + static_cast<std::size_t>(dropped), kSent);
  // The queue had to be full before anything was dropped, and what it held is delivered once
  // reading begins.
  EXPECT_GE(updates, kQueue);
  // The final message is made of the delivered pieces only, so dropped updates are missing from it
  // as well.
  EXPECT_EQ(result.message, std::string(platform::trim_space(text)));
  EXPECT_EQ(logs.count("WARN", "opencode acp update queue full; dropping session updates (execution_id=run-1)"), 1);
}

TEST_F(OpenCodeInvoker, BlankWorkDirOrPromptStartsNothing) {
  const fs::path marker = tmp_ / "started";
  // Leaves a file behind as soon as it is started, so the absence of that file proves no process
  // ran.
  const fs::path exe = test::write_script(tmp_ / "recording-opencode", "touch '" + marker.string() + "'\n");
  ACPInvoker invoker(exe.string(), {}, data_dir(), Duration{0});
  auto req = invocation("hello");
  req.work_dir = "  ";
  auto no_dir = invoker.invoke(Context::background(), req);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(), "opencode acp invocation requires a work dir");
  req = invocation(" \n ");
  auto no_prompt = invoker.invoke(Context::background(), req);
  ASSERT_FALSE(no_prompt);
  EXPECT_EQ(no_prompt.error().message(), "opencode acp invocation requires a prompt");
  EXPECT_FALSE(fs::exists(marker));
  // The data directory was not made either, so both checks come before the database path is
  // prepared.
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(OpenCodeInvoker, AttachmentsBecomeBlocks) {
  auto req = request("echo-blocks");
  // The length is given because these are raw bytes: 89 50 4E 47 in hex, "iVBORw==" in Base64. The
  // blanks round the type are trimmed on the way.
  req.attachments = {{.mime = " image/png ", .name = "a.png", .data = std::string("\x89PNG", 4)},
                     {.mime = "", .name = "b.bin", .data = "abc"},
                     {.mime = "text/plain", .name = " notes.txt ", .data = ""},
                     {.name = "", .data = ""}};
  auto got = runtime()->execute(Context::background(), req, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  // Both sides are parsed, so spacing and the order of keys do not matter, while the order of the
  // blocks does.
  EXPECT_EQ(bj::parse(got->message), bj::parse(R"([{"type":"text","text":"echo-blocks"},)"
                                               R"({"type":"image","data":"iVBORw==","mimeType":"image/png"},)"
                                               R"({"type":"image","data":"YWJj","mimeType":"application/octet-stream"},)"
                                               R"({"type":"text","text":"\n[附件 notes.txt 未内联，仅提供文件名]"},)"
                                               R"({"type":"text","text":"\n[附件 attachment 未内联，仅提供文件名]"}])"));
}

TEST_F(OpenCodeInvoker, ResumeAndItsFallback) {
  LogCapture logs;
  ACPInvoker invoker(exe_.string(), {}, data_dir(), Duration{0});
  auto req = invocation("hello");
  // The blanks check that the id is trimmed before the agent is asked for it.
  req.session_id = " s1 ";
  req.resume = true;
  auto resumed = invoker.invoke(Context::background(), req);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(drain(*resumed).second.provider_session_id, "s1");

  // The agent does not know this session. The run must go on in a new one and not fail.
  req.session_id = "gone";
  auto fell_back = invoker.invoke(Context::background(), req);
  ASSERT_TRUE(fell_back) << fell_back.error().message();
  auto [events, result] = drain(*fell_back);
  EXPECT_EQ(result.provider_session_id, "s-new-1");
  // The first event already names the new session, so an observer never sees the id that could not
  // be resumed.
  EXPECT_EQ(payload_as<AgentStartedPayload>(events.at(0))->provider_session_id, "s-new-1");
  EXPECT_EQ(logs.count("WARN", "opencode acp resume_fallback: execution_id=run-1 requested_session=gone "
                               "new_session=s-new-1"),
            1);
}

TEST_F(OpenCodeInvoker, ModelMismatchClosesTheConnection) {
  ACPInvoker invoker(exe_.string(), {}, data_dir(), Duration{0});
  auto req = invocation("hello");
  // The agent stays on m1, so asking for m2 has to fail. The error shows the trimmed name with the
  // provider in front.
  req.model.model = " m2 ";
  auto got = invoker.invoke(Context::background(), req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(acp config mismatch (model): got "tovrin-provider/m1", want "tovrin-provider/m2")");
  // The typed error survives the way through invoke, so callers can tell this case apart without
  // comparing text.
  ASSERT_NE(got.error().as<acp::ConfigMismatchError>(), nullptr);
}

// What the program gets: its environment (base, the request's entries, then the OPENCODE
// ones; no MALVOSS_ entries of this process) and the session's MCP servers on the wire.
TEST_F(OpenCodeInvoker, EnvironmentAndSessionServers) {
  ::setenv("MALVOSS_TEST_SECRET", "worker-token", 1);
  // The secret is set only while the invoker is made, because that is when the base environment is
  // taken. Its absence from the agent's environment below shows it was filtered out.
  ACPInvoker invoker(exe_.string(), {{"HOME", "/base-home"}}, data_dir(), Duration{0});
  ::unsetenv("MALVOSS_TEST_SECRET");
  auto req = invocation("env");
  // One entry of each kind: HOME replaces the base value /base-home, while OPENCODE_PURE=0 is
  // itself overridden, since the OPENCODE entries come last.
  req.extra_env = {"HOME=" + (tmp_ / "home").string(), "OPENCODE_PURE=0"};
  req.model = {.model = "m1", .api_key = "secret-key", .base_url = "http://127.0.0.1:1/v1"};
  auto inv = invoker.invoke(Context::background(), req);
  ASSERT_TRUE(inv) << inv.error().message();
  // For this prompt the agent answers with its own environment as JSON, so the checks see what the
  // process really received.
  auto env = bj::parse(drain(*inv).second.message).as_object();
  EXPECT_EQ(env.at("HOME").as_string(), (tmp_ / "home").string());
  EXPECT_EQ(env.at("OPENCODE_PURE"), "1");
  EXPECT_EQ(env.at("OPENCODE_DISABLE_AUTOUPDATE"), "1");
  EXPECT_EQ(env.at("OPENCODE_DB").as_string(), data_dir() + "/opencode.db");
  EXPECT_EQ(env.at("OPENCODE_CONFIG_DIR").as_string(), data_dir());
  EXPECT_TRUE(env.at("MALVOSS_TEST_SECRET").is_null());
  EXPECT_EQ(env.at("config").at_pointer("/provider/tovrin-provider/options/apiKey"), "secret-key");
  EXPECT_EQ(env.at("config").at_pointer("/model"), "tovrin-provider/m1");

  req = invocation("echo-session");
  // One server for each route: an own authorization header that beats the token, a token with
  // blanks to trim, an SSE server whose transport is written in capitals, and a local command. The
  // last two lack a name or an address and must disappear.
  req.mcp_servers = {
      {.name = " docs ", .url = "https://mcp.example/mcp", .headers = {{"AUTHORIZATION", "Token mine"}},
       .bearer_token = "tok"},
      {.name = "web", .url = "https://mcp.example/web", .bearer_token = " tok "},
      {.name = "old", .transport = "SSE", .url = "https://sse.example/sse", .bearer_token = "tok"},
      {.name = "fs", .command = "mcp-fs", .args = {"/w"}, .env = {{"K", "v"}}},
      {.name = "  ", .url = "https://unnamed.example"},
      {.name = "empty"},
  };
  inv = invoker.invoke(Context::background(), req);
  ASSERT_TRUE(inv) << inv.error().message();
  auto sessions = bj::parse(drain(*inv).second.message).as_array();
  ASSERT_EQ(sessions.size(), 1u);
  // The bridge's variable name is derived from header and server, so the test asks the same helper
  // for it instead of spelling it out.
  const std::string var = process::mcp_header_env_name("Authorization", "old");
  // For the bridged server the token appears only in "env"; its arguments hold a reference to the
  // variable. Command and bridged servers carry no "type", unlike the HTTP ones.
  EXPECT_EQ(sessions[0].at("mcpServers"),
            bj::parse(R"([{"type":"http","name":"docs","url":"https://mcp.example/mcp",)"
                      R"("headers":[{"name":"AUTHORIZATION","value":"Token mine"}]},)"
                      R"({"type":"http","name":"web","url":"https://mcp.example/web",)"
                      R"("headers":[{"name":"Authorization","value":"Bearer tok"}]},)"
                      R"({"name":"old","command":"npx","args":["-y","mcp-remote","https://sse.example/sse",)"
                      R"("--transport","sse-only","--header","Authorization:${)" +
                      var + R"(}"],"env":[{"name":")" + var + R"(","value":"Bearer tok"}]},)" +
                      R"({"name":"fs","command":"mcp-fs","args":["/w"],"env":[{"name":"K","value":"v"}]}])"));
}

}  // namespace
}  // namespace malvoss::agent::runtime::opencode
