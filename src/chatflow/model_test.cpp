#include "chatflow/model.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/json/json.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_llm.hpp"

namespace malvoss::chatflow {
namespace {

namespace bj = boost::json;
using platform::Context;
using testing::FakeHttpServer;
using testing::FakeLlm;
using testing::FakeReply;
using testing::FakeTurn;

bj::object body_of(const testing::RecordedRequest& r) {
  auto v = platform::json::parse(r.body);
  return v && v->is_object() ? v->as_object() : bj::object{};
}

std::shared_ptr<ChatModel> must_model(const ChatModelConfig& cfg) {
  auto m = new_chat_model(Context::background(), &cfg);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : nullptr;
}

Message user(std::string text) {
  Message m;
  m.role = kRoleUser;
  m.content = std::move(text);
  return m;
}

TEST(NewChatModel, ChecksAndProviders) {
  FakeLlm llm;
  struct Row {
    const char* name;
    bool null_config;
    std::string provider, key, model;
    std::string want_error;  // "" when it builds
    std::string want_path;   // the path the built model posts to
  };
  const Row rows[] = {
      {"no config", true, "", "", "", "llm config is required", ""},
      {"blank key first", false, "nope", " \t", " ", "llm api key is required", ""},
      {"blank model", false, "openai", "k", "  ", "llm model is required", ""},
      {"capital A", false, "Anthropic", "k", "m", R"(llm provider "Anthropic" is not supported)", ""},
      {"unknown", false, " foo ", "k", "m", R"(llm provider "foo" is not supported)", ""},
      {"anthropic with blanks", false, " anthropic ", "k", "m", "", "/v1/messages"},
      {"empty is openai", false, "", "k", "m", "", "/v1/chat/completions"},
      {"deepseek", false, "deepseek", "k", "m", "", "/v1/chat/completions"},
      {"gemini on its own wire", false, "gemini", "k", "m", "", "/v1beta/models/m:generateContent"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A Gemini base URL is the API's root, as the upstream HTTP caller takes it.
    const std::string base = row.provider == "gemini" ? llm.root_url() : llm.base_url();
    ChatModelConfig cfg{.provider = row.provider, .api_key = row.key, .model = row.model, .base_url = base};
    auto m = new_chat_model(Context::background(), row.null_config ? nullptr : &cfg);
    if (!row.want_error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), row.want_error);
      continue;
    }
    ASSERT_TRUE(m) << m.error().message();
    llm.http().clear_requests();
    auto reply = (*m)->generate(Context::background(), {user("hi")}, {});
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(llm.llm_requests().size(), 1u);
    EXPECT_EQ(llm.llm_requests()[0].path, row.want_path);
  }
}

// Every wire, whole and streamed: text, tool calls, the tool result sent back, usage, headers
// and the body's settings.
TEST(ChatModelClients, EveryWireWholeAndStreamed) {
  struct Row {
    std::string provider;
    bool streamed;
  };
  for (const auto& row : {Row{"openai", false}, Row{"openai", true}, Row{"anthropic", false}, Row{"anthropic", true},
                          Row{"gemini", false}, Row{"gemini", true}}) {
    SCOPED_TRACE(row.provider + (row.streamed ? " streamed" : " whole"));
    FakeLlm llm(testing::FakeLlmOptions{.strict = true});
    llm.script({FakeTurn::tool_call("lookup", R"({"q":"x<y"})"), FakeTurn::say("hello there, world")});
    const bool gemini = row.provider == "gemini";
    ChatModelConfig cfg{.provider = row.provider, .api_key = "sk-test", .model = "fake-model",
                        .base_url = gemini ? llm.root_url() : llm.base_url(), .max_tokens = 0, .temperature = 0.1f};
    auto model = must_model(cfg);
    ASSERT_TRUE(model);
    ToolInfo tool{.name = "lookup", .description = "find things",
                  .params = std::map<std::string, ParameterInfo>{{"q", ParameterInfo{.required = true}}}};
    std::string streamed_text;
    auto run = [&](const std::vector<Message>& msgs) {
      if (!row.streamed) return model->generate(Context::background(), msgs, {tool});
      return model->stream(Context::background(), msgs, {tool}, [&](const Message& c) { streamed_text += c.content; });
    };
    auto first = run({user("find x")});
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->tool_calls.size(), 1u);
    EXPECT_EQ(first->tool_calls[0].function.name, "lookup");
    EXPECT_EQ(platform::json::parse(first->tool_calls[0].function.arguments).value(), bj::parse(R"({"q":"x<y"})"));
    const std::string call_id = first->tool_calls[0].id;
    ASSERT_FALSE(call_id.empty());

    Message tool_msg{.role = kRoleTool, .content = "found it", .tool_call_id = call_id};
    auto second = run({user("find x"), *first, tool_msg});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->content, "hello there, world");
    if (row.streamed) { EXPECT_EQ(streamed_text, "hello there, world"); }
    ASSERT_TRUE(second->response_meta && second->response_meta->usage);
    EXPECT_EQ(second->response_meta->usage->prompt_tokens, 10);
    EXPECT_EQ(second->response_meta->usage->completion_tokens, 5);
    EXPECT_EQ(second->response_meta->usage->total_tokens, 15);

    auto reqs = llm.llm_requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& c : llm.calls()) EXPECT_EQ(c.refused, "");
    auto body = body_of(reqs[1]);
    EXPECT_NE(reqs[1].body.find("found it"), std::string::npos);
    EXPECT_EQ(body.contains("stream"), row.streamed && !gemini);
    if (gemini) {
      // The call id is ours; Google matches the result to its call by the function's name.
      ASSERT_EQ(llm.calls()[1].results.size(), 1u);
      EXPECT_EQ(llm.calls()[1].results[0].id, "lookup");
      EXPECT_EQ(reqs[0].header("x-goog-api-key"), "sk-test");
      EXPECT_EQ(reqs[0].header("Authorization"), "");
      EXPECT_EQ(reqs[0].path, row.streamed ? "/v1beta/models/fake-model:streamGenerateContent"
                                           : "/v1beta/models/fake-model:generateContent");
      const auto& gc = body.at("generationConfig");
      EXPECT_EQ(gc.at("maxOutputTokens").to_number<std::int64_t>(), 4096);
      EXPECT_EQ(bj::serialize(gc.at("temperature")), "1E-1");
      EXPECT_EQ(body.at("tools").at(0).at("functionDeclarations").at(0).at("parameters").at("required").at(0), "q");
      continue;
    }
    EXPECT_EQ(body.at("max_tokens").to_number<std::int64_t>(), 4096);
    EXPECT_EQ(bj::serialize(body.at("temperature")), "1E-1");
    EXPECT_NE(reqs[1].body.find(call_id), std::string::npos);
    if (row.provider == "openai") {
      EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test");
      EXPECT_TRUE(FakeLlm::has_tool_result(reqs[1], call_id));
      EXPECT_EQ(bj::serialize(body.at("tools").at(0).at("function").at("parameters")),
                R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})");
      if (row.streamed) { EXPECT_EQ(body.at("stream_options").at("include_usage"), true); }
    } else {
      EXPECT_EQ(reqs[0].header("x-api-key"), "sk-test");
      EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(reqs[0].header("Authorization"), "");
      EXPECT_EQ(body.at("tools").at(0).at("input_schema").at("required").at(0), "q");
    }
  }
}

TEST(ChatModelClients, EndpointFromBaseURL) {
  FakeHttpServer up;
  up.on("POST /v1/chat/completions", FakeLlm::completion(FakeTurn::say("a"), "m"));
  up.on("POST /chat/completions", FakeLlm::completion(FakeTurn::say("b"), "m"));
  up.on("POST /v1/messages", FakeLlm::anthropic_message(FakeTurn::say("c"), "m"));
  up.on("POST /messages", FakeLlm::anthropic_message(FakeTurn::say("d"), "m"));
  struct Row {
    std::string provider, base, want;
  };
  const Row rows[] = {
      {"openai", up.url() + "/v1", "a"},
      {"openai", up.url() + "/v1/", "a"},
      {"openai", up.url(), "b"},
      {"anthropic", up.url() + "/v1", "c"},
      {"anthropic", up.url(), "d"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.provider + " " + row.base);
    ChatModelConfig cfg{.provider = row.provider, .api_key = "k", .model = "m", .base_url = row.base};
    auto model = must_model(cfg);
    auto reply = model->generate(Context::background(), {user("hi")}, {});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->content, row.want);
  }
}

TEST(ChatModelClients, UpstreamStatusAndCutStreamsAreErrors) {
  FakeHttpServer up;
  FakeReply cut = FakeLlm::stream(FakeTurn::say("hello world"), "m");
  cut.chunks.resize(1);
  up.on("POST /v1/chat/completions", std::vector<FakeReply>{FakeReply::json(429, R"({"error":{"message":"slow down"}})"),
                                                            std::move(cut).with_fault(testing::Fault::cut)});
  ChatModelConfig cfg{.api_key = "secret-key", .model = "m", .base_url = up.url() + "/v1"};
  auto model = must_model(cfg);
  auto r = model->generate(Context::background(), {user("hi")}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("status 429"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("slow down"), std::string::npos);
  EXPECT_EQ(r.error().message().find("secret-key"), std::string::npos);
  auto s = model->stream(Context::background(), {user("hi")}, {}, nullptr);
  ASSERT_FALSE(s);
}

TEST(ChatModelClients, AnthropicClosingUsageMayCarryInputCounts) {
  auto event = [](std::string type, std::string data) { return "event: " + type + "\ndata: " + data + "\n\n"; };
  FakeHttpServer up;
  up.on("POST /v1/messages",
        FakeReply::sse({event("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":0}}})"),
                        event("content_block_delta",
                              R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"),
                        event("content_block_delta",
                              R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"ok"}})"),
                        event("message_delta",
                              R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":12,"output_tokens":3}})"),
                        event("message_stop", R"({"type":"message_stop"})")}));
  ChatModelConfig cfg{.provider = "anthropic", .api_key = "k", .model = "m", .base_url = up.url() + "/v1"};
  auto r = must_model(cfg)->stream(Context::background(), {user("hi")}, {}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "ok");
  EXPECT_EQ(r->reasoning_content, "hm");
  EXPECT_EQ(r->response_meta->finish_reason, "end_turn");
  EXPECT_EQ(*r->response_meta->usage, (TokenUsage{.prompt_tokens = 12, .completion_tokens = 3, .total_tokens = 15}));
}

TEST(JsonGuard, MarkupRepliesBecomeTheirOwnError) {
  const std::string long_json_content(300, 'x');
  std::string cjk_page = "<html><body>";
  while (cjk_page.size() < 400) cjk_page += "页面内容 ";
  struct Row {
    const char* name;
    FakeReply reply;
    bool streamed;
    bool want_markup;
    int want_status;
    std::string want_content;  // when it passes
  };
  std::vector<Row> rows;
  rows.push_back({"html at 200", FakeReply::text(200, "<!DOCTYPE html><html>hi</html>").with_header("Content-Type", "text/html"), false, true, 200, ""});
  rows.push_back({"html at 502 after blanks", FakeReply::text(502, " \r\n\t <html><h1>Bad Gateway</h1></html>"), false, true, 502, ""});
  rows.push_back({"xml streamed", FakeReply::text(200, "\n<?xml version=\"1.0\"?><error/>"), true, true, 200, ""});
  rows.push_back({"cjk page", FakeReply::text(200, cjk_page), false, true, 200, ""});
  rows.push_back({"json 404", FakeReply::json(404, R"({"error":"not found"})"), false, false, 0, ""});
  rows.push_back({"empty body", FakeReply::json(200, ""), false, false, 0, ""});
  rows.push_back({"300-byte json", FakeLlm::completion(FakeTurn::say(long_json_content), "m"), false, false, 0, long_json_content});
  rows.push_back({"300-byte stream", FakeLlm::stream(FakeTurn::say(long_json_content), "m"), true, false, 0, long_json_content});
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHttpServer up;
    up.on("POST /v1/chat/completions", std::move(row.reply));
    ChatModelConfig cfg{.api_key = "k", .model = "m", .base_url = up.url() + "/v1"};
    auto model = must_model(cfg);
    auto r = row.streamed ? model->stream(Context::background(), {user("hi")}, {}, nullptr)
                          : model->generate(Context::background(), {user("hi")}, {});
    if (!row.want_markup) {
      if (!row.want_content.empty()) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->content, row.want_content);
      } else {
        ASSERT_FALSE(r);
        EXPECT_FALSE(is_upstream_not_json(r.error())) << r.error().message();
      }
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_upstream_not_json(r.error())) << r.error().message();
    const auto* d = r.error().as<UpstreamNotJSONError>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->status_code, row.want_status);
    EXPECT_EQ(d->url, up.url() + "/v1/chat/completions");
    EXPECT_LE(d->snippet.size(), kGuardHeadBytes);
    EXPECT_NE(r.error().message().find("上游返回的不是 JSON"), std::string::npos);
  }
}

TEST(JsonGuard, ErrorTextAndSnippet) {
  // The URL in the error loses user information and query.
  FakeHttpServer up;
  up.on("GET /page", FakeReply::text(200, "<html>login</html>"));
  std::string port = std::to_string(up.port());
  platform::http::Request req;
  req.url = "http://user:hunter2@127.0.0.1:" + port + "/page?token=abc#frag";
  auto r = guarded_send(Context::background(), new_chat_http_client(), req);
  ASSERT_FALSE(r);
  auto msg = r.error().message();
  EXPECT_NE(msg.find("url http://127.0.0.1:" + port + "/page, 响应开头") , std::string::npos) << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos);
  EXPECT_EQ(msg.find("token"), std::string::npos);

  UpstreamNotJSONError e{.url = "https://h/p", .status_code = 502, .content_type = " ", .snippet = "<a>\n  b\t\"c\""};
  EXPECT_EQ(e.message(),
            "上游返回的不是 JSON 而是 HTML/XML 等页面内容（status 502, content-type unknown, url https://h/p, "
            "响应开头 \"<a> b \\\"c\\\"\"）；请确认 base_url 指向 API 根地址，且必需的路径前缀（如 /v1）已补全");

  struct Row {
    std::string in, want;
  };
  std::string cjk120, cjk130;
  for (int i = 0; i < 120; ++i) cjk120 += "页";
  cjk130 = cjk120 + "面面面面面面面面面面";
  const Row rows[] = {
      {"  <p>  a \n\n b  ", "<p> a b"},
      {cjk120, cjk120},
      {cjk130, cjk120 + "..."},
      {"\u3000<x>\u00a0y", "<x> y"},
  };
  for (const auto& row : rows) EXPECT_EQ(truncate_snippet(row.in), row.want);
  EXPECT_TRUE(looks_like_markup(" \n<a"));
  EXPECT_FALSE(looks_like_markup("  "));
  EXPECT_FALSE(looks_like_markup("{\"<\":1}"));
}

}  // namespace
}  // namespace malvoss::chatflow
