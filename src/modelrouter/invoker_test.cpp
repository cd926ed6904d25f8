/*
 * Checks the chat body builder and the answer parser on their own, then ModelRouter::call end to
 * end against a fake LLM server on loopback. The end-to-end tests share a fixture that puts the
 * model registry and the call recorder on one test database. A test there adds its models, scripts
 * the fake's reply where one is needed, calls the router, and then compares the result with what
 * the fake received and what was recorded. Those tests run once for each SQL dialect listed at the
 * end.
 */
#include "modelrouter/invoker.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "chatflow/model.hpp"
#include "infra/db/llm_model_dao.hpp"
#include "infra/db/test_support.hpp"
#include "llm/caller_http.hpp"
#include "llm/manager_db.hpp"
#include "llm/recorder.hpp"
#include "llmprotocol/adapter.hpp"
#include "platform/http/outbound_guard.hpp"
#include "testing/fake_llm.hpp"

namespace malvoss::modelrouter {
namespace {

namespace db = infra::db;

TEST(ChatCompletionBody, WorkTitleRequest) {
  llm::CallRequest req;
  req.system_prompt = "  \n";
  req.messages = {{"user", "title this: <x>"}};
  req.temperature = 0.1;
  req.response_format = chatflow::ResponseFormat{.type = "json_object"};
  req.reasoning_effort = "low";
  // Zero counts as unset, so the expected body has no max_tokens.
  req.max_tokens = 0;
  auto body = build_chat_completion_body("gpt-x", req);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body,
            R"({"model":"gpt-x","messages":[{"role":"user","content":"title this: \u003cx\u003e"}],"stream":false,)"
            R"("temperature":0.1,"response_format":{"type":"json_object"},"reasoning_effort":"low"})");

  // The opposite case: a prompt that keeps its outer spaces, a temperature of 0.0 that is present
  // and so is written as 0, and an empty message list that leaves the system message alone in the
  // array.
  llm::CallRequest full;
  full.system_prompt = " be brief ";
  full.temperature = 0.0;
  full.max_tokens = 64;
  full.tools = {{"lookup", "find", boost::json::object{{"type", "object"}}}};
  // The schema is given as text and must come out as a nested object; the description is unset and
  // must not appear.
  full.response_format =
      chatflow::ResponseFormat{.type = "json_schema", .json_schema = chatflow::JsonSchemaFormat{.name = "t", .schema = R"({"type":"object"})", .strict = true}};
  body = build_chat_completion_body("m", full);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"model":"m","messages":[{"role":"system","content":" be brief "}],"stream":false,"temperature":0,)"
            R"("max_tokens":64,"response_format":{"type":"json_schema","json_schema":{"name":"t","schema":{"type":"object"},"strict":true}},)"
            R"("tools":[{"type":"function","function":{"name":"lookup","description":"find","parameters":{"type":"object"}}}]})");
}

TEST(ChatCompletionAnswer, Parsing) {
  struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> message;
    llm::Usage usage;
  };
  // Stands for the counts the raw call had already put in the result. The numbers are distinct and
  // not zero, so a row shows whether they were kept or replaced.
  const llm::Usage raw{.input_tokens = 1, .output_tokens = 2, .total_tokens = 3, .prompt_tokens = 4, .cache_hit_tokens = 5};
  // In the first row 2.9 is cut to 2. In the second only prompt_tokens is given, so the other
  // counts fall to 0 instead of keeping those in raw. The last three rows have no usage object and
  // keep raw unchanged.
  for (const auto& row : std::vector<Row>{
           {"content and usage", R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":7,"completion_tokens":2.9,"total_tokens":9}})",
            "hi", {.input_tokens = 7, .output_tokens = 2, .total_tokens = 9}},
           {"content null, usage taken", R"({"choices":[{"message":{"content":null,"tool_calls":[]}}],"usage":{"prompt_tokens":3}})",
            std::nullopt, {.input_tokens = 3}},
           {"no usage keeps the raw call's", R"({"choices":[{"message":{"content":""}}]})", "", raw},
           {"not JSON", "upstream says no", std::nullopt, raw},
           {"empty choices", R"({"choices":[]})", std::nullopt, raw},
       }) {
    SCOPED_TRACE(row.name);
    llm::CallResult r;
    r.usage = raw;
    parse_chat_completion_response(r, row.body);
    // Presence is compared apart from the text, because an empty content string must still give a
    // message while null content must give none.
    EXPECT_EQ(r.message.has_value(), row.message.has_value());
    if (r.message && row.message) {
      EXPECT_EQ(r.message->content, *row.message);
      EXPECT_EQ(r.message->role, "");
    }
    ASSERT_TRUE(r.usage);
    EXPECT_EQ(*r.usage, row.usage);
  }
}

// Holds the fake server, the registry, the recorder and an HTTP caller that writes its records
// through that recorder. The router is left to each test, so that one can pass a null part or a
// caller with other limits.
class InvokerIntegration : public db::test::DaoTest {
 protected:
  void SetUp() override {
    llmprotocol::init(platform::system_clock());
    open_db("invoker");
    migrate<types::LLMModel, types::LLMHistory>();
    // The fake listens on loopback, which the guard refuses unless the range is listed; the same
    // guard serves the manager's client and the caller.
    auto guard = platform::http::OutboundGuard::create({"127.0.0.0/8"});
    ASSERT_TRUE(guard);
    manager_ = std::make_shared<llm::ManagerDb>(db_, chatflow::new_chat_http_client(*guard), nullptr, &clock_);
    recorder_ = std::make_shared<llm::RecorderDb>(db_);
    platform::http::ClientOptions opts;
    opts.outbound_guard = *guard;
    caller_ = std::make_shared<llm::CallerHTTP>(platform::http::Client(opts), recorder_);
  }

  types::LLMModel add_model(std::string name, std::string provider, std::string base_url, bool is_default,
                            std::uint64_t org = 7) {
    types::LLMModel m;
    m.org_id = org;
    m.code = "llm_" + name;
    m.name = name;
    m.provider = std::move(provider);
    m.model_name = name;
    m.base_url = std::move(base_url);
    // Reads m.provider, not the parameter, which was moved from above.
    m.base_url_has_v1 = m.provider != "gemini";
    m.api_key_encrypted = "sk-" + name;
    m.status = "active";
    m.is_default = is_default;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(db::create_llm_model(ctx_, db_, m));
    return m;
  }

  // Shuts the recorder down before reading the table, so call it after the test's last router
  // call. It lists organisation 7, the default in add_model.
  std::vector<types::LLMHistory> history() {
    EXPECT_TRUE(recorder_->shutdown(ctx_));
    auto page = db::list_llm_history(ctx_, db_, 7, 0, 100, {});
    EXPECT_TRUE(page);
    return page ? page->rows : std::vector<types::LLMHistory>{};
  }

  testing::FakeLlm llm_;
  std::shared_ptr<llm::ManagerDb> manager_;
  std::shared_ptr<llm::RecorderDb> recorder_;
  std::shared_ptr<llm::CallerHTTP> caller_;
};

TEST_P(InvokerIntegration, DefaultModelAnswersAndTheCallIsRecorded) {
  const std::string root = llm::normalize_llm_base_url(llm_.root_url());
  add_model("fake-default", "openai", root, true);
  auto other = add_model("fake-other", "openai", root, false);
  llm_.script({testing::FakeTurn::say("{\"title\":\"T\"}")});
  ModelRouter router(manager_, caller_);

  llm::CallRequest req;
  // Two models exist and this id names the one that is not the default. Only an InvokeOption can
  // choose a model, and none is passed, so the fake must see "fake-default".
  req.model_id = other.id;  // does not choose the model
  req.messages = {{"user", "name it"}};
  req.temperature = 0.1;
  req.caller_type = "work_title_updater";
  // Each id has its own number, so two fields swapped on the way to the history row would show.
  req.uin = 11;
  req.project_id = 21;
  req.session_id = 22;
  req.message_id = 23;
  req.assistant_id = 24;
  // The address goes in through the context, which is where with_request_ids reads it.
  auto ctx = llm::with_ctx_string(ctx_, llm::kCtxClientIP, "10.1.2.3");
  auto got = router.call(ctx, 7, req);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->message);
  EXPECT_EQ(got->message->content, "{\"title\":\"T\"}");
  ASSERT_TRUE(got->usage);
  EXPECT_EQ(got->usage->input_tokens, 10);
  EXPECT_EQ(got->usage->output_tokens, 5);
  auto chats = llm_.chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(testing::FakeLlm::model_of(chats[0]), "fake-default");

  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].caller_type, "work_title_updater");
  EXPECT_EQ(rows[0].uin, 11u);
  EXPECT_EQ(rows[0].project_id, 21u);
  EXPECT_EQ(rows[0].session_id, 22u);
  EXPECT_EQ(rows[0].message_id, 23u);
  EXPECT_EQ(rows[0].assistant_id, 24u);
  EXPECT_EQ(rows[0].client_ip, "10.1.2.3");
  EXPECT_EQ(rows[0].model_name, "fake-default");
}

// The steps follow the order of checks in call. The registry is empty at first, so resolving
// fails; a null manager is caught even earlier. The model is added before the last case because a
// null caller is noticed only once a model has been resolved.
TEST_P(InvokerIntegration, Refusals) {
  ModelRouter router(manager_, caller_);
  llm::CallRequest req;
  req.messages = {{"user", "x"}};
  auto none = router.call(ctx_, 7, req);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "modelrouter: resolve model: llm model not found");
  EXPECT_EQ(ModelRouter(nullptr, caller_).call(ctx_, 7, req).error().message(), "modelrouter: manager not configured");
  add_model("fake-default", "openai", llm::normalize_llm_base_url(llm_.root_url()), true);
  EXPECT_EQ(ModelRouter(manager_, nullptr).call(ctx_, 7, req).error().message(), "modelrouter: caller not configured");
}

// The path shows that the request left in Gemini's form, and the message shows that the answer was
// translated back before it was parsed.
TEST_P(InvokerIntegration, GeminiDefaultAnswersOnItsOwnWire) {
  add_model("fake-gemini", "gemini", llm::normalize_llm_base_url(llm_.root_url()), true);
  llm_.script({testing::FakeTurn::say("from gemini")});
  ModelRouter router(manager_, caller_);
  llm::CallRequest req;
  req.messages = {{"user", "hello"}};
  auto got = router.call(ctx_, 7, req);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->message);
  EXPECT_EQ(got->message->content, "from gemini");
  auto calls = llm_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].wire, testing::FakeLlm::Wire::gemini);
  EXPECT_EQ(calls[0].request.path, "/v1beta/models/fake-gemini:generateContent");
}

// Only the caller gets the empty allow list; the manager keeps the fixture's guard. The refusal
// must name the address, nothing may reach the fake, and the attempt must still leave one row
// marked as failed.
TEST_P(InvokerIntegration, LoopbackWithoutTheAllowListIsRefused) {
  add_model("fake-default", "openai", llm::normalize_llm_base_url(llm_.root_url()), true);
  auto strict = platform::http::OutboundGuard::create({});
  ASSERT_TRUE(strict);
  platform::http::ClientOptions opts;
  opts.outbound_guard = *strict;
  ModelRouter router(manager_, std::make_shared<llm::CallerHTTP>(platform::http::Client(opts), recorder_));
  llm::CallRequest req;
  req.messages = {{"user", "x"}};
  auto got = router.call(ctx_, 7, req);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("127.0.0.1"), std::string::npos) << got.error().message();
  EXPECT_TRUE(llm_.chat_requests().empty());
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].success);
}

// Each TEST_P above runs twice, once on SQLite and once on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Dialects, InvokerIntegration,
                         ::testing::Values(platform::sql::Dialect::sqlite, platform::sql::Dialect::postgres),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::modelrouter
