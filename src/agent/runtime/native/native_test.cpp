/*
 * Runs the whole runtime against a fake model server and checks both ends: the result and events
 * the caller gets, and the request bodies the server received. A script of turns drives the
 * model's side, fake tools answer its calls, and a recorder stands as the observer. The streamed
 * run is repeated without an observer to show that the answer and usage do not depend on
 * streaming. The failure cases also check that nothing was sent and no event was emitted.
 */
#include "agent/runtime/native/native.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/runtime/native/native_test_util.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "prompts/prompts.hpp"
#include "testing/fake_llm.hpp"

namespace malvoss::agent::runtime::native {
namespace {

namespace bj = boost::json;
using test::FakeTool;
using test::Recorder;
using testing::FakeLlm;
using testing::FakeTurn;

// `name` goes into the model settings; `anthropic` picks the base URL and where the system prompt
// is looked for in the body.
struct Provider {
  const char* name;
  bool anthropic;
};

// A request that is valid as it stands, so a test changes just the setting it is about. It has no
// tools, history, temperature or top_p.
ExecutionRequest request_for(const FakeLlm& llm, const Provider& p) {
  ExecutionRequest r;
  r.execution_id = "exec-1";
  r.trace_id = "trace-1";
  r.prompt = "plan and look it up";
  r.system_prompt = "be brief";
  r.model = {.provider = p.name, .model = "fake-model", .api_key = "k",
             .base_url = p.anthropic ? llm.root_url() + "/v1" : llm.base_url()};
  return r;
}

// Returns the object by value because the parsed document is a temporary.
bj::object body_of(const testing::RecordedRequest& r) { return platform::json::parse(r.body).value().as_object(); }

// A model that plans with `todo`, calls `lookup`, then answers: the events of each step, the
// result, and the same run without an observer.
TEST(NativeRuntime, StreamedRunOverBothWires) {
  for (const Provider p : {Provider{"openai", false}, Provider{"anthropic", true}}) {
    SCOPED_TRACE(p.name);
    FakeLlm llm;
    // One turn per model request: two tool calls and an answer make three requests, which the
    // usage totals below rely on.
    const std::vector<FakeTurn> script = {
        FakeTurn::tool_call("todo", R"({"todos":[{"content":"look it up"}]})"),
        FakeTurn::tool_call("lookup", R"({"q":"x"})"),
        FakeTurn::say("all done, see above"),
    };
    llm.script(script);
    auto lookup = std::make_shared<FakeTool>(
        "lookup", R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})",
        [](const Context&, const std::string&) { return Result<ToolResult>(ToolResult{.content = R"({"hits":1})"}); });
    // Stands in for the todo tool: writes through the reporter the runtime put into the call.
    auto todo_tool = std::make_shared<FakeTool>("todo", "", [](const Context& ctx, const std::string&) -> Result<ToolResult> {
      // The reporter comes from the call's context, so this also proves that the runtime put one
      // there.
      auto reporter = todo_reporter_from(ctx);
      if (!reporter) return platform::fail("todo reporter is required");
      if (auto st = reporter->snapshot(ctx, {{"", "look it up", "in_progress", ""}}); !st) return platform::fail(st.error());
      return ToolResult{.content = "ok"};
    });
    auto runtime = new_runtime().value();
    ASSERT_EQ(runtime->name(), "tovrin");
    ExecutionRequest req = request_for(llm, p);
    req.tools = {lookup, todo_tool};

    Recorder rec;
    auto res = runtime->execute(Context::background(), req, &rec);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->message, "all done, see above");
    ASSERT_TRUE(res->usage);
    // Usage is summed over the three replies: 3 × 10 in, 3 × 5 out, 45 together.
    EXPECT_EQ(res->usage->input_tokens, 30);  // the fake reports 10 in, 5 out per reply
    EXPECT_EQ(res->usage->output_tokens, 15);
    EXPECT_EQ(res->usage->total_tokens, 45);
    // Tool calls reach the caller as events; the result does not list them.
    EXPECT_TRUE(res->tool_calls.empty());
    EXPECT_EQ(res->provider_conversation_id, "");

    std::string text;
    std::set<std::string> message_ids;
    std::vector<std::string> others;
    const ToolExecutionStartPayload* start = nullptr;
    const ToolExecutionEndPayload* end = nullptr;
    // Kept in a local because `start` and `end` are still read after the loop.
    const auto events = rec.events();
    for (const auto& e : events) {
      EXPECT_EQ(e.execution_id, "exec-1");
      EXPECT_EQ(e.trace_id, e.type == "todo.snapshot" ? "" : "trace-1");  // the tracker stamps the run id only
      EXPECT_EQ(e.id, "");
      if (const auto* m = payload_as<MessageUpdatePayload>(e)) {
        EXPECT_EQ(e.type, "message.update");
        EXPECT_EQ(m->role, "assistant");
        EXPECT_EQ(m->message_id.size(), 36u);
        message_ids.insert(m->message_id);
        // How many deltas the answer is split into is left open; just their joined text and shared
        // message id are checked.
        text += m->content;
        continue;
      }
      others.push_back(e.type);
      if (const auto* s = payload_as<ToolExecutionStartPayload>(e)) start = s;
      if (const auto* d = payload_as<ToolExecutionEndPayload>(e)) end = d;
    }
    EXPECT_EQ(text, "all done, see above");
    EXPECT_EQ(message_ids.size(), 1u);
    EXPECT_EQ(others, (std::vector<std::string>{"todo.snapshot", "tool_execution.start", "tool_execution.end"}));
    ASSERT_TRUE(start && end);
    EXPECT_EQ(start->tool_call_id, end->tool_call_id);
    EXPECT_EQ(start->name, "lookup");
    EXPECT_EQ(start->arguments.text, R"({"q":"x"})");
    // The tool's output is wrapped as one JSON string, so the quotes inside it are escaped.
    EXPECT_EQ(end->result.text, R"("{\"hits\":1}")");
    EXPECT_EQ(lookup->inputs(), std::vector<std::string>{R"({"q":"x"})"});

    // The model saw the system prompt with the skill hint, the tools and the tool results.
    auto reqs = llm.llm_requests();
    ASSERT_EQ(reqs.size(), 3u);
    auto first = body_of(reqs[0]);
    EXPECT_EQ(first.at("stream"), true);
    const std::string hint(platform::trim_space(prompts::get(prompts::kAgentNativeSkillUsageHint)));
    // The anthropic wire has the system prompt as a top-level member, the openai one as the first
    // message.
    const std::string system = p.anthropic ? std::string(first.at("system").as_string())
                                           : std::string(first.at("messages").as_array()[0].at("content").as_string());
    EXPECT_EQ(system, "be brief\n\n" + hint);
    EXPECT_EQ(first.at("tools").as_array().size(), 2u);
    EXPECT_EQ(FakeLlm::last_user_text(reqs[0]), "plan and look it up");
    // Unset sampling settings must be left out of the body, not sent as 0.
    EXPECT_FALSE(first.contains("temperature"));
    EXPECT_FALSE(first.contains("top_p"));

    // Without an observer: generated whole, the same result, no events.
    llm.script(script);
    // The script was loaded again so that this run meets the same three turns. `req` can be reused
    // because execute takes its request by value.
    auto quiet = runtime->execute(Context::background(), req, nullptr);
    ASSERT_TRUE(quiet) << quiet.error().message();
    EXPECT_EQ(quiet->message, res->message);
    EXPECT_EQ(quiet->usage, res->usage);
    // The recorder was not passed to this run, so its count must not have moved.
    EXPECT_EQ(rec.events().size(), events.size());
    // A missing "stream" and a false one both count as not streaming.
    EXPECT_EQ(body_of(llm.llm_requests().back()).contains("stream") &&
                  body_of(llm.llm_requests().back()).at("stream") == true,
              false);
  }
}

// Covers the sampling settings and the history window as they appear in the body. 0.5 and 0.25 are
// exact in a float, so narrowing them on the way does not disturb the comparison.
TEST(NativeRuntime, RequestShape) {
  FakeLlm llm;
  auto runtime = new_runtime().value();
  ExecutionRequest req = request_for(llm, {"openai", false});
  req.model.temperature = 0.5;
  req.model.top_p = 0.25;
  for (int i = 0; i < 30; ++i) req.messages.push_back({i % 2 ? "assistant" : "user", "turn " + std::to_string(i)});
  // A blank message must not use up a place: if it did, the window would begin at turn 11 instead
  // of turn 10.
  req.messages.push_back({"assistant", "   "});
  ASSERT_TRUE(runtime->execute(Context::background(), req, nullptr));
  auto body = body_of(llm.chat_requests().at(0));
  EXPECT_EQ(body.at("temperature").to_number<double>(), 0.5);
  EXPECT_EQ(body.at("top_p").to_number<double>(), 0.25);
  // Without tools the member is absent, not an empty array.
  EXPECT_FALSE(body.contains("tools"));
  const auto& msgs = body.at("messages").as_array();
  ASSERT_EQ(msgs.size(), 22u);  // system, the newest 20 of history, the prompt
  EXPECT_EQ(msgs[1].at("content"), "turn 10");
  EXPECT_EQ(msgs[20].at("content"), "turn 29");
  EXPECT_EQ(msgs[21].at("content"), "plan and look it up");
}

// Every row breaks one thing in a valid request and names the exact error text. The errors arise
// at different depths, from the execution id check to the flow's own check of the prompt, yet all
// before the model is asked.
TEST(NativeRuntime, Failures) {
  FakeLlm llm;
  auto runtime = new_runtime().value();
  struct Row {
    const char* name;
    std::function<void(ExecutionRequest&)> change;
    std::string error;
  };
  const Row rows[] = {
      {"blank execution id", [](ExecutionRequest& r) { r.execution_id = " \t"; }, "execution id is required"},
      {"missing allowed tool",
       [](ExecutionRequest& r) {
         r.tools = {std::make_shared<FakeTool>("read")};
         r.policy.allowed_tools = {"read", "write"};
       },
       "build flow tools: runtime tool write not found"},
      {"blank tool name", [](ExecutionRequest& r) { r.tools = {std::make_shared<FakeTool>(" ")}; },
       "build flow tools: runtime tool name is required"},
      {"no key", [](ExecutionRequest& r) { r.model.api_key = " "; }, "llm api key is required"},
      {"unknown provider", [](ExecutionRequest& r) { r.model.provider = "nope"; }, "llm provider \"nope\" is not supported"},
      {"blank prompt", [](ExecutionRequest& r) { r.prompt = "  "; }, "user input is required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so that changes do not pile up.
    ExecutionRequest req = request_for(llm, {"openai", false});
    row.change(req);
    Recorder rec;
    auto res = runtime->execute(Context::background(), req, &rec);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), row.error);
    EXPECT_TRUE(rec.events().empty());
  }
  // Checked once after the loop, so it covers all the rows.
  EXPECT_TRUE(llm.llm_requests().empty());

  EXPECT_EQ(new_with_executor(nullptr).error().message(), "native executor is required");
  // The constructor accepts a null engine that new_with_executor refuses, so execute has to check
  // for itself. That check comes first: the empty request does not get as far as the execution id
  // error.
  Runtime bare(nullptr);
  EXPECT_EQ(bare.execute(Context::background(), {}, nullptr).error().message(), "native runtime is not initialized");
}

}  // namespace
}  // namespace malvoss::agent::runtime::native
