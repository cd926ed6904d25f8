// The real OpenCode (`opencode acp` from the pinned @opencode/cli) through the Executor, its
// HOME and XDG folders in a temp dir, its one provider at the model router with the fake
// provider behind it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/runtime/opencode/opencode.hpp"
#include "agent/runtime/opencode/test_support.hpp"
#include "modelrouter/fake_llm_router_test_support.hpp"
#include "testing/opencode_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agent::runtime::opencode {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::FakeTurn;
using testing::RecordedRequest;
using test::Recorder;

// The script's command spells this marker as agent-marker-$((6*7)), so the text with 42 in it
// exists only after a shell has done the sum. Finding it in a tool result shows that the command
// ran, not that its text was passed along.
constexpr const char* kMarker = "agent-marker-42";
constexpr const char* kFinal = "The marker is agent-marker-42.";
constexpr const char* kSecondPrompt = "Say the marker once more.";
constexpr const char* kSecond = "Still agent-marker-42.";

// Matches the raw body, so it needs JSON without a space after the colon. The scripts use it to
// tell the agent's own requests from side requests, which offer no such tool and are answered
// "Title".
bool offers(const RecordedRequest& r, std::string_view tool) {
  return r.body.find(std::string("\"name\":\"") + std::string(tool) + "\"") != std::string::npos;
}
bool holds(const RecordedRequest& r, std::string_view text) { return r.body.find(text) != std::string::npos; }
// The last message of the conversation (the newest input: a prompt or a tool's output).
std::string last_message(const RecordedRequest& r) {
  // Matching only the newest message keeps an old prompt in the history from triggering its
  // scripted reply again on every later request. The whole message is serialized, role included,
  // so a caller can also test for a tool result. A body that isn't JSON or has no "messages"
  // throws.
  auto v = bj::parse(r.body);
  const auto& msgs = v.at("messages").as_array();
  return msgs.empty() ? std::string() : bj::serialize(msgs.back());
}
// The arguments go in as serialized JSON text, not as an object.
FakeTurn shell(std::string command) {
  return FakeTurn::tool_call("shell", bj::serialize(bj::object{{"command", command}, {"description", "run it"}}));
}

// Answers approvals and questions as the test says, keeping what was asked.
class Handler final : public InteractionHandler {
 public:
  // The lock also covers the read of `answer`, but tests assign `answer` and `decision` without
  // it, so they must be set before execute starts.
  Result<QuestionAnswer> request_answer(const Context&, const QuestionRequest& req) override {
    std::lock_guard lk(mu_);
    questions_.push_back(req);
    return QuestionAnswer{req.request_id, {{answer}}};
  }
  Result<ApprovalDecision> request_approval(const Context&, const ApprovalRequest& req) override {
    std::lock_guard lk(mu_);
    approvals_.push_back(req);
    return ApprovalDecision{req.request_id, decision, ""};
  }
  // Returns a copy, so the caller can inspect it while further questions are recorded.
  std::vector<QuestionRequest> questions() const {
    std::lock_guard lk(mu_);
    return questions_;
  }
  std::vector<ApprovalRequest> approvals() const {
    std::lock_guard lk(mu_);
    return approvals_;
  }
  std::string answer = "Blue";
  std::string decision = "approve";

 private:
  mutable std::mutex mu_;
  std::vector<QuestionRequest> questions_;
  std::vector<ApprovalRequest> approvals_;
};

// Each test gets its own router, temp dir, handler and runtime, the last built through new_runtime
// so that the version gate's start-up check runs too. An ASSERT that fails in SetUp makes
// GoogleTest skip the test body, so tests may rely on a working executor.
struct OpenCodeIntegration : modelrouter::FakeLlmRouter {
  void SetUp() override {
    // request() looks up its API key under the same name, "chat", so the two must change together.
    start({{"chat", "openai"}});
    auto bin = testing::OpenCodeServer::binary();
    ASSERT_TRUE(bin) << bin.error().message();
    binary = bin->string();
    // Must exist before a test body runs: the approval test opens a file in it directly, and an
    // ofstream creates no folders.
    fs::create_directories(work());
    RuntimeAdapterOptions opts;
    // The runtime is given the handler once, here. Tests steer it afterwards by changing the
    // fields of the same shared object.
    opts.interaction_handler = handler;
    // The runtime's data folder lies beside the work directory, apart from the ".opencode" folder
    // that the plan test expects inside work().
    auto rt = new_runtime(binary, opts, (tmp / "workspace/.opencode").string());
    ASSERT_TRUE(rt) << rt.error().message();
    auto registry = std::make_shared<Registry>();
    registry->register_runtime("opencode", *rt);
    executor = Executor(registry);
  }

  fs::path work() const { return tmp / "work"; }

  ExecutionRequest request(std::string prompt, std::string mode = {}) const {
    ExecutionRequest req;
    req.execution_id = "run-1";
    req.runtime = "opencode";
    req.mode = std::move(mode);
    req.prompt = std::move(prompt);
    req.model = {.model = "fake-chat:r42", .api_key = keys.at("chat"), .base_url = root() + "/v1"};
    req.filesystem.work_dir = work().string();
    // Every request of a test points at the same temp dir, which is what lets a second program
    // find the session that the first one left there.
    for (const auto& [k, v] : testing::OpenCodeServer::environment(tmp.path(), "pw")) req.extra_env.push_back(k + "=" + v);
    return req;
  }

  // Declared before the executor and so destroyed after it: the folder outlives the runtime whose
  // programs work in it.
  testing::TempDir tmp = *testing::TempDir::create("oc-real");
  std::string binary;
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  Executor executor;
};

TEST_F(OpenCodeIntegration, TurnWithShellThenResumedTurn) {
  test::LogCapture logs;
  // The first turn goes prompt, shell call, command output, kFinal: the prompt holds "prints the
  // marker", and the output holds agent-marker-42, which selects the final answer. The resumed
  // turn is recognised by its own prompt.
  llm.on_chat([&](const RecordedRequest& r) {
    const auto last = last_message(r);
    if (holds(r, kSecondPrompt) && last.find(kSecondPrompt) != std::string::npos) return FakeTurn::say(kSecond);
    if (last.find(kMarker) != std::string::npos) return FakeTurn::say(kFinal);
    if (offers(r, "shell") && last.find("prints the marker") != std::string::npos)
      return shell("echo agent-marker-$((6*7))");
    return FakeTurn::say("Title");
  });

  Recorder first;
  auto r1 = executor.execute(Context::background(), request("Run the command that prints the marker."), &first);
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->message, kFinal);
  ASSERT_TRUE(r1->provider_conversation_id.starts_with("ses_")) << r1->provider_conversation_id;
  auto starts = first.of_type("agent.start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(payload_as<AgentStartedPayload>(starts[0])->provider_session_id, r1->provider_conversation_id);
  // The session's model is the document's provider and the request's model.
  EXPECT_EQ(logs.count("INFO", "model=tovrin-provider/fake-chat:r42 resume=false"), 1);
  // The answer may arrive split over several updates, so the pieces are joined before the search;
  // no single one has to hold the full sentence.
  std::string streamed;
  for (const auto& e : first.of_type("message.update")) streamed += payload_as<MessageUpdatePayload>(e)->content;
  EXPECT_NE(streamed.find(kFinal), std::string::npos) << streamed;
  auto tool_end = first.of_type("tool_execution.end");
  ASSERT_FALSE(tool_end.empty());
  bool ran = false;
  for (const auto& e : tool_end)
    if (payload_as<ToolExecutionEndPayload>(e)->result.text.find(kMarker) != std::string::npos) ran = true;
  EXPECT_TRUE(ran);
  // The command's output reached the model.
  bool reached = false;
  for (const auto& r : llm.llm_requests())
    if (last_message(r).find(kMarker) != std::string::npos) reached = true;
  EXPECT_TRUE(reached);
  ASSERT_TRUE(r1->usage);
  // An absent usage is turned into zeros, so the presence check above would pass without any real
  // count; a positive input count rules that out.
  EXPECT_GT(r1->usage->input_tokens, 0);
  EXPECT_EQ(r1->usage->total_tokens, r1->usage->input_tokens + r1->usage->output_tokens);
  EXPECT_EQ(first.types().back(), "message.end");

  // A second execution resumes the session in a new program.
  auto req = request(kSecondPrompt);
  req.execution_id = "run-2";
  req.provider_session = {r1->provider_conversation_id, true};
  // Marks where the second execution's requests begin, so that the history check below looks at
  // those alone.
  const auto before = llm.llm_requests().size();
  Recorder second;
  auto r2 = executor.execute(Context::background(), req, &second);
  ASSERT_TRUE(r2) << r2.error().message();
  // The script gives this reply to the second prompt in a fresh session too, so it doesn't prove a
  // resume. The session id, the missing fallback warning and the history check do that.
  EXPECT_EQ(r2->message, kSecond);
  EXPECT_EQ(r2->provider_conversation_id, r1->provider_conversation_id);
  EXPECT_EQ(logs.count("WARN", "resume_fallback"), 0);
  bool history = false;
  auto reqs = llm.llm_requests();
  for (std::size_t i = before; i < reqs.size(); ++i)
    if (holds(reqs[i], kFinal) && holds(reqs[i], kSecondPrompt)) history = true;
  EXPECT_TRUE(history) << "the resumed turn did not carry the first one";
}

// "rm *" asks: the approval goes to the handler, and its decision reaches OpenCode.
TEST_F(OpenCodeIntegration, RmAsksForApproval) {
  // The prompt gets the "rm x" call; a later agent request, whose newest message no longer holds
  // "Remove x", gets the closing sentence.
  llm.on_chat([&](const RecordedRequest& r) {
    const auto last = last_message(r);
    if (offers(r, "shell") && last.find("Remove x") != std::string::npos) return shell("rm x");
    if (offers(r, "shell")) return FakeTurn::say("Done with x.");
    return FakeTurn::say("Title");
  });
  for (const std::string decision : {"approve", "reject"}) {
    SCOPED_TRACE(decision);
    // Written anew each round because the approved round deletes it. The temporary stream closes
    // at the end of this statement, so the file is complete before the program starts.
    std::ofstream(work() / "x") << "x";
    handler->decision = decision;
    // The handler keeps its approvals across both rounds while the recorder is new in each, hence
    // a count relative to this one (0 to 1, then 1 to 2) next to an absolute 1 for the events.
    const auto asked_before = handler->approvals().size();
    Recorder events;
    auto got = executor.execute(Context::background(), request("Remove x."), &events);
    // A denied call ends OpenCode's turn as cancelled, with nothing said.
    if (decision == "approve") {
      ASSERT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "已拒绝本次工具调用，本轮已停止，未执行后续修改。");
    }
    ASSERT_EQ(events.of_type("approval.requested").size(), 1u);
    ASSERT_EQ(handler->approvals().size(), asked_before + 1);
    // The file itself shows whether the decision took effect: gone after "approve", still there
    // after "reject".
    EXPECT_EQ(fs::exists(work() / "x"), decision != "approve");
  }
}

// The question tool reaches the handler; its answer reaches the model.
TEST_F(OpenCodeIntegration, QuestionToolAsksTheUser) {
  llm.on_chat([&](const RecordedRequest& r) {
    const auto last = last_message(r);
    if (offers(r, "question") && last.find("Ask me") != std::string::npos) {
      bj::object q{{"question", "Which colour?"},
                   {"header", "Colour"},
                   {"options", bj::array{bj::object{{"label", "Blue"}, {"description", "blue"}},
                                         bj::object{{"label", "Red"}, {"description", "red"}}}}};
      return FakeTurn::tool_call("question", bj::serialize(bj::object{{"questions", bj::array{q}}}));
    }
    // Only the newest message is searched, since the question's own options already put "Blue"
    // into the conversation. If the answer gets lost, the next reply is "No answer seen." and the
    // message check fails with that text.
    if (offers(r, "question") && last.find("Blue") != std::string::npos) return FakeTurn::say("You chose Blue.");
    if (offers(r, "question")) return FakeTurn::say("No answer seen.");
    return FakeTurn::say("Title");
  });
  handler->answer = "Blue";
  Recorder events;
  auto got = executor.execute(Context::background(), request("Ask me for a colour."), &events);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->message, "You chose Blue.");
  auto asked = events.first<QuestionAskedPayload>("question.asked");
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->questions.size(), 1u);
  EXPECT_EQ(asked->questions[0].question, "Which colour?");
  // An ordinary question carries no interaction type; the plan test expects "plan_confirmation"
  // here instead.
  EXPECT_EQ(asked->interaction_type, "");
  ASSERT_EQ(handler->questions().size(), 1u);
}

// Plan mode: the plan agent writes the plan and asks; "plan.ready" comes before the marked
// question.
TEST_F(OpenCodeIntegration, PlanModeAnnouncesThePlan) {
  std::mutex mu;
  std::vector<std::string> systems;
  llm.on_chat([&](const RecordedRequest& r) {
    const auto last = last_message(r);
    // Returning before the recording below keeps side requests out of `systems`, so its first
    // entry belongs to the agent.
    if (!offers(r, "question")) return FakeTurn::say("Title");
    {
      std::lock_guard lk(mu);
      systems.push_back(bj::serialize(bj::parse(r.body).at("messages").as_array().at(0)));
    }
    if (last.find("Plan the change") != std::string::npos)
      return FakeTurn::tool_call(
          "write", bj::serialize(bj::object{{"path", ".opencode/plans/plan.md"}, {"content", "# Plan\n\n1. Do it.\n"}}));
    // Second step of the script: the result of the write call names plan.md and leads to the
    // confirmation question. The answer to that question must not name the file, or the question
    // would be asked again instead of reaching the closing sentence.
    if (last.find("\"role\":\"tool\"") != std::string::npos && last.find("plan.md") != std::string::npos) {
      bj::object q{{"question", "以下是当前计划，是否执行？"},
                   {"header", "计划确认"},
                   {"options", bj::array{bj::object{{"label", "Yes"}, {"description", "run it"}},
                                         bj::object{{"label", "No"}, {"description", "keep planning"}}}},
                   {"multiple", false}};
      return FakeTurn::tool_call("question", bj::serialize(bj::object{{"questions", bj::array{q}}}));
    }
    return FakeTurn::say("The plan is ready.");
  });
  handler->answer = "Yes";
  Recorder events;
  auto got = executor.execute(Context::background(), request("Plan the change.", "plan"), &events);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(fs::exists(work() / ".opencode/plans/plan.md"));
  auto types = events.types();
  const auto ready = std::find(types.begin(), types.end(), "plan.ready");
  ASSERT_NE(ready, types.end()) << fmt::format("{}", fmt::join(types, " "));
  // Guards the dereference of the next element. The check after it is strict: no other event may
  // come between the two.
  ASSERT_NE(ready + 1, types.end());
  EXPECT_EQ(*(ready + 1), "question.asked");
  auto payload = events.first<PlanReadyPayload>("plan.ready");
  // The path is relative to the work directory, the same one under which the file was found above.
  EXPECT_EQ(payload->display_path, ".opencode/plans/plan.md");
  EXPECT_EQ(payload->provider_session_id, got->provider_conversation_id);
  auto asked = events.first<QuestionAskedPayload>("question.asked");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->interaction_type, "plan_confirmation");
  // OpenCode ran the plan agent with its instructions.
  std::lock_guard lk(mu);
  ASSERT_FALSE(systems.empty());
  EXPECT_NE(systems[0].find("You are the Tovrin plan agent."), std::string::npos) << systems[0].substr(0, 400);
}

}  // namespace
}  // namespace malvoss::agent::runtime::opencode
