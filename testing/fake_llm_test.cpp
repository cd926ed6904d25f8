#include "testing/fake_llm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <thread>

#include "platform/http/http_client.hpp"
#include "platform/json/json.hpp"

namespace malvoss::testing {
namespace {

using ::testing::HasSubstr;
using platform::Context;
namespace http = platform::http;

platform::Result<http::Response> chat(const FakeLlm& llm, const std::string& body) {
  http::Client client;
  http::Request req;
  req.method = "POST";
  req.url = llm.base_url() + "/chat/completions";
  req.headers.add("Content-Type", "application/json");
  req.body = body;
  return client.send(Context::background(), req);
}

TEST(FakeLlm, ScriptedTurnsStreamedAndNot) {
  FakeLlm llm;
  llm.script({FakeTurn::tool_call("bash", R"({"command":"ls"})"), FakeTurn::say("done"), FakeTurn::error(429, "slow down")});

  auto first = chat(llm, R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(first);
  auto v = platform::json::parse(first->body);
  ASSERT_TRUE(v);
  const auto& msg = v->at("choices").at(0).at("message");
  EXPECT_EQ(msg.at("tool_calls").at(0).at("function").at("name").as_string(), "bash");
  EXPECT_EQ(v->at("choices").at(0).at("finish_reason").as_string(), "tool_calls");
  EXPECT_EQ(v->at("model").as_string(), "m1");

  auto second = chat(llm, R"({"model":"m1","stream":true,"messages":[{"role":"user","content":[{"type":"text","text":"go"}]},
                                {"role":"tool","tool_call_id":"call_1","content":"x"}]})");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->headers.get("Content-Type"), "text/event-stream");
  EXPECT_THAT(second->body, HasSubstr(R"("object":"chat.completion.chunk")"));
  EXPECT_THAT(second->body, HasSubstr(R"("content":"do")"));
  EXPECT_THAT(second->body, ::testing::EndsWith("data: [DONE]\n\n"));

  auto third = chat(llm, "{}");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 429);
  auto fourth = chat(llm, "{}");
  EXPECT_EQ(fourth->status, 429) << "the last turn repeats";

  auto reqs = llm.chat_requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(FakeLlm::model_of(reqs[0]), "m1");
  EXPECT_EQ(FakeLlm::last_user_text(reqs[0]), "hi");
  EXPECT_EQ(FakeLlm::last_user_text(reqs[1]), "go");
  EXPECT_TRUE(FakeLlm::has_tool_result(reqs[1], "call_1"));
  EXPECT_FALSE(FakeLlm::has_tool_result(reqs[0], "call_1"));
}

TEST(FakeLlm, StreamedPiecesKeepWholeCharacters) {
  FakeLlm llm;
  llm.script({FakeTurn::say("收到，已记下。")});  // 21 bytes: the middle falls inside "已"
  auto r = chat(llm, R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body, HasSubstr(R"("content":"收到，")"));
  EXPECT_THAT(r->body, HasSubstr(R"("content":"已记下。")"));
  EXPECT_THAT(r->body, ::testing::Not(HasSubstr("\ufffd")));

  llm.script({FakeTurn::say_in_pieces("收到，已记下。", 3)});  // cuts at bytes 7 and 14 move to 9 and 15
  r = chat(llm, R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body, HasSubstr(R"("content":"收到，")"));
  EXPECT_THAT(r->body, HasSubstr(R"("content":"已记")"));
  EXPECT_THAT(r->body, HasSubstr(R"("content":"下。")"));
}

TEST(FakeLlm, CutAndStall) {
  FakeLlm llm;
  llm.script({FakeTurn::cut("a long answer that never ends"), FakeTurn::stall()});
  http::Client client;
  http::Request req;
  req.method = "POST";
  req.url = llm.base_url() + "/chat/completions";
  req.body = R"({"stream":true})";
  auto cut = client.send(Context::background(), req);
  ASSERT_FALSE(cut) << "a cut stream is a failure, not a short answer";

  auto [ctx, cancel] = platform::with_timeout(Context::background(), std::chrono::milliseconds(200));
  auto stalled = client.send(ctx, req);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().is(platform::ErrDeadlineExceeded));
  EXPECT_EQ(llm.chat_requests().size(), 2u);
}

TEST(FakeLlm, HeldStreamSendsTheRestAfterRelease) {
  FakeLlm llm;
  llm.script({FakeTurn::hold("first half, second half")});
  platform::Result<http::Response> r = platform::fail("not sent");
  std::thread t([&] { r = chat(llm, R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})"); });
  ASSERT_TRUE(llm.http().wait_for_stalled(1)) << "the stream is held after its first part";
  llm.release();
  t.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->body, HasSubstr(R"("content":"first half)"));
  EXPECT_THAT(r->body, HasSubstr("second half"));
  EXPECT_THAT(r->body, ::testing::EndsWith("data: [DONE]\n\n"));
}

}  // namespace
}  // namespace malvoss::testing
