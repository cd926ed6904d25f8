/*
 * Exercises the fake LLM provider over real HTTP: each test starts its own FakeLlm, scripts the
 * turns it should give, posts hand-written request bodies and checks both the reply and what the
 * fake recorded. Scripted turns are used up in order, one per request, so the order of the posts
 * decides which turn each one meets. The first tests use the chat completions route through
 * chat(); the later ones go through post(), which takes a path and so reaches the Anthropic and
 * Gemini forms too. Between them they cover streaming and its cut points, broken and held streams,
 * strict refusals, recorded calls and per-wire encoding.
 */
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

// Gives a failed Result only when no complete response arrived. An HTTP error status is still a
// response, so callers check `status` separately from the Result.
platform::Result<http::Response> chat(const FakeLlm& llm, const std::string& body) {
  http::Client client;
  http::Request req;
  req.method = "POST";
  req.url = llm.base_url() + "/chat/completions";
  req.headers.add("Content-Type", "application/json");
  req.body = body;
  // The background context carries no deadline, so this call blocks for as long as the fake holds
  // its answer. Tests with a held turn run it on another thread, and the stalled one sends its
  // request under its own context.
  return client.send(Context::background(), req);
}

TEST(FakeLlm, ScriptedTurnsStreamedAndNot) {
  FakeLlm llm;
  // Three turns for four requests: the fourth shows what happens once the script has run out.
  llm.script({FakeTurn::tool_call("bash", R"({"command":"ls"})"), FakeTurn::say("done"), FakeTurn::error(429, "slow down")});

  // With no "stream" field the answer is one JSON object holding a `message`, whereas the streamed
  // request below gets chunks.
  auto first = chat(llm, R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(first);
  auto v = platform::json::parse(first->body);
  ASSERT_TRUE(v);
  const auto& msg = v->at("choices").at(0).at("message");
  EXPECT_EQ(msg.at("tool_calls").at(0).at("function").at("name").as_string(), "bash");
  EXPECT_EQ(v->at("choices").at(0).at("finish_reason").as_string(), "tool_calls");
  // The model name comes back from the request; the script never mentions it.
  EXPECT_EQ(v->at("model").as_string(), "m1");

  auto second = chat(llm, R"({"model":"m1","stream":true,"messages":[{"role":"user","content":[{"type":"text","text":"go"}]},
                                {"role":"tool","tool_call_id":"call_1","content":"x"}]})");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->headers.get("Content-Type"), "text/event-stream");
  EXPECT_THAT(second->body, HasSubstr(R"("object":"chat.completion.chunk")"));
  // A streamed text goes out in two pieces by default, so "done" arrives as "do" and then "ne".
  EXPECT_THAT(second->body, HasSubstr(R"("content":"do")"));
  EXPECT_THAT(second->body, ::testing::EndsWith("data: [DONE]\n\n"));

  // The body has no messages at all, yet it still takes the next scripted turn: the script goes by
  // position, not by content.
  auto third = chat(llm, "{}");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 429);
  auto fourth = chat(llm, "{}");
  EXPECT_EQ(fourth->status, 429) << "the last turn repeats";

  auto reqs = llm.chat_requests();
  // Requests answered with an error count as well, so all four are here in the order they were
  // sent.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(FakeLlm::model_of(reqs[0]), "m1");
  EXPECT_EQ(FakeLlm::last_user_text(reqs[0]), "hi");
  // The content is an array of parts here and a plain string in the first request; both read as
  // text. The tool message that follows does not count as the last user turn.
  EXPECT_EQ(FakeLlm::last_user_text(reqs[1]), "go");
  EXPECT_TRUE(FakeLlm::has_tool_result(reqs[1], "call_1"));
  EXPECT_FALSE(FakeLlm::has_tool_result(reqs[0], "call_1"));
}

TEST(FakeLlm, StreamedPiecesKeepWholeCharacters) {
  FakeLlm llm;
  llm.script({FakeTurn::say("收到，已记下。")});  // 21 bytes: the middle falls inside "已"
  auto r = chat(llm, R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(r);
  // Each character takes 3 bytes, so "已" fills bytes 9 to 11 and the halfway point, 10, would
  // split it. The cut goes to byte 9 instead, leaving three whole characters in the first piece
  // and four in the second.
  EXPECT_THAT(r->body, HasSubstr(R"("content":"收到，")"));
  EXPECT_THAT(r->body, HasSubstr(R"("content":"已记下。")"));
  // U+FFFD is the replacement character, which would show that a character had been split and
  // decoded in halves.
  EXPECT_THAT(r->body, ::testing::Not(HasSubstr("\ufffd")));

  // Byte 7 lies within "，" (6 to 8) and byte 14 is the last of "记" (12 to 14), so both cuts move
  // forward to the next character's start.
  llm.script({FakeTurn::say_in_pieces("收到，已记下。", 3)});  // cuts at bytes 7 and 14 move to 9 and 15
  r = chat(llm, R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body, HasSubstr(R"("content":"收到，")"));
  // The closing quote matters: without it the two-piece answer, whose second piece is "已记下。",
  // would match as well.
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

  // A stalled answer does not finish by itself, so this deadline is what ends the request. The
  // error checked below must be the deadline's, not just any failure.
  auto [ctx, cancel] = platform::with_timeout(Context::background(), std::chrono::milliseconds(200));
  auto stalled = client.send(ctx, req);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().is(platform::ErrDeadlineExceeded));
  // Both requests are recorded although neither client got a full answer.
  EXPECT_EQ(llm.chat_requests().size(), 2u);
}

TEST(FakeLlm, HeldStreamSendsTheRestAfterRelease) {
  FakeLlm llm;
  llm.script({FakeTurn::hold("first half, second half")});
  // Starts as a failure, so the result counts as good only if the thread really stored a response.
  platform::Result<http::Response> r = platform::fail("not sent");
  // chat() returns only when the whole body is in, so it has to run beside the code that releases
  // it. The thread alone writes `r` until join(), and it is read only after that, which is why no
  // lock is needed.
  std::thread t([&] { r = chat(llm, R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})"); });
  // Waiting for the stall comes before release(), so the release meets a stream that is already
  // held.
  ASSERT_TRUE(llm.http().wait_for_stalled(1)) << "the stream is held after its first part";
  llm.release();
  t.join();
  ASSERT_TRUE(r) << r.error().message();
  // The pattern has no closing quote, so the exact place of the cut after "first half" is left
  // open.
  EXPECT_THAT(r->body, HasSubstr(R"("content":"first half)"));
  EXPECT_THAT(r->body, HasSubstr("second half"));
  EXPECT_THAT(r->body, ::testing::EndsWith("data: [DONE]\n\n"));
}

// Builds on root_url() rather than base_url(), since the paths given here carry their own version
// prefix, which differs between wires ("/v1", "/v1beta").
platform::Result<http::Response> post(const FakeLlm& llm, const std::string& path, const std::string& body) {
  http::Client client;
  http::Request req;
  req.method = "POST";
  req.url = llm.root_url() + path;
  req.headers.add("Content-Type", "application/json");
  req.body = body;
  return client.send(Context::background(), req);
}

// A strict fake refuses what each provider refuses, in its own 400 body, and lets the rest by.
TEST(FakeLlm, StrictRefusesWhatTheProvidersRefuse) {
  FakeLlm llm(FakeLlmOptions{.strict = true});
  // These are paths; `chat` hides the function of that name inside this test, so requests here go
  // through post().
  const std::string chat = "/v1/chat/completions", anthropic = "/v1/messages", gemini = "/v1beta/models/m:generateContent";
  // `refused` sets two expectations at once: empty means status 200, and any other text means
  // status 400 with exactly that message recorded.
  struct Row {
    std::string name, path, body, refused;  // "" accepted
  } rows[] = {
      {"chat result for an earlier call", chat,
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"a","content":"1"}]})", ""},
      {"chat result naming no call", chat,
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"f","content":"1"}]})",
       "Invalid parameter: 'tool_call_id' of 'f' not found in 'tool_calls' of previous message."},
      {"chat call left unanswered", chat,
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f"}},{"id":"b","function":{"name":"f"}}]},)"
       R"({"role":"tool","tool_call_id":"a","content":"1"},{"role":"user","content":"go"}]})",
       "An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'. "
       "The following tool_call_ids did not have response messages: b"},
      {"chat empty image", chat, R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":""}}]}]})",
       "Invalid 'messages[0].content[0].image_url.url': empty string. Expected a string with minimum length 1, but got an empty string instead."},
      {"anthropic unsigned thinking", anthropic,
       R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"a"}]}]})",
       "messages.1.content.0.thinking.signature: Field required"},
      {"anthropic result in a later turn", anthropic,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"u","name":"f","input":{}}]},)"
       R"({"role":"user","content":[{"type":"text","text":"wait"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"u"}]}]})",
       "messages.0: `tool_use` ids were found without `tool_result` blocks immediately after: u. Each `tool_use` block must have a "
       "corresponding `tool_result` block in the next message."},
      {"anthropic image without data", anthropic,
       R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":""}}]}]})",
       "messages.0.content.0.image.source.base64.data: Field required"},
      {"gemini parallel results in one turn", gemini,
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"f"}},{"functionCall":{"name":"g"}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"g","response":{}}},{"functionResponse":{"name":"f","response":{}}}]}]})", ""},
      {"gemini results split over turns", gemini,
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"f"}},{"functionCall":{"name":"g"}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"f","response":{}}}]},{"role":"user","parts":[{"functionResponse":{"name":"g","response":{}}}]}]})",
       "Please ensure that function response turn comes immediately after a function call turn. And the number of function "
       "response parts should be equal to number of function call parts of the function call turn."},
      {"gemini response naming a call id", gemini,
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"f"}}]},{"role":"user","parts":[{"functionResponse":{"name":"call_1","response":{}}}]}]})",
       "Please ensure that function response turn comes immediately after a function call turn. And the number of function "
       "response parts should be equal to number of function call parts of the function call turn."},
      {"gemini inline data without its type", gemini, R"({"contents":[{"role":"user","parts":[{"inlineData":{"data":"iVBO"}}]}]})",
       "Unable to submit request because it has an empty mimeType parameter. Add a value to the parameter and try again."},
  };
  for (const auto& r : rows) {
    auto resp = post(llm, r.path, r.body);
    ASSERT_TRUE(resp) << r.name;
    EXPECT_EQ(resp->status, r.refused.empty() ? 200 : 400) << r.name << ": " << resp->body;
    // The rows are posted one after another to a single fake, so the last recorded call belongs to
    // this row. The message is compared in full here, while the body is only searched for "error"
    // because its layout depends on the wire.
    EXPECT_EQ(llm.calls().back().refused, r.refused) << r.name;
    if (!r.refused.empty()) {
      EXPECT_THAT(resp->body, HasSubstr("error")) << r.name;
    }
  }
  // An unsigned thinking block is refused as in the table; this time the layout of the Anthropic
  // error body is checked, with a "type" at the top and another inside "error".
  auto last = post(llm, anthropic, R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"thinking","thinking":"t"}]}]})");
  auto body = platform::json::parse(last->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("type").as_string(), "error");
  EXPECT_EQ(body->at("error").at("type").as_string(), "invalid_request_error");
}

// Every request is recorded as read: its system prompt (and a user turn repeating it), images
// and tool results, in each wire's own form.
TEST(FakeLlm, RecordsWhatEachRequestCarries) {
  FakeLlm llm;
  ASSERT_TRUE(post(llm, "/v1/messages", R"({"system":"Be brief.","messages":[{"role":"user","content":"Be brief."},
      {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},
        {"type":"tool_result","tool_use_id":"u","content":"boom","is_error":true}]}]})"));
  ASSERT_TRUE(post(llm, "/v1beta/models/m:generateContent", R"({"contents":[{"role":"user","parts":[
      {"fileData":{"mimeType":"image/png","fileUri":"https://example.test/a.png"}},{"functionResponse":{"name":"f","response":{"error":"x"}}}]}]})"));
  auto calls = llm.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].system, "Be brief.");
  // True because the first user turn has the same text as the system prompt.
  EXPECT_TRUE(calls[0].system_as_user);
  ASSERT_EQ(calls[0].images.size(), 1u);
  EXPECT_EQ(calls[0].images[0].data, "iVBO");
  ASSERT_EQ(calls[0].results.size(), 1u);
  // The Anthropic form marks a failed tool with "is_error"; the Gemini result below counts as
  // failed because its response object has an "error" key.
  EXPECT_TRUE(calls[0].results[0].error);
  EXPECT_EQ(calls[1].wire, FakeLlm::Wire::gemini);
  EXPECT_EQ(calls[1].images.at(0).url, "https://example.test/a.png");
  // The functionResponse carries no call id, so the function's name stands as the id.
  EXPECT_EQ(calls[1].results.at(0).id, "f");
  EXPECT_TRUE(calls[1].results.at(0).error);
}

// A turn thinks, stops and counts in each wire's own form, and fails the wire's own way.
TEST(FakeLlm, TurnsInEachWiresOwnForm) {
  FakeLlm llm;
  // One turn described without regard to wire; the route of the request that takes it decides how
  // it is written out.
  auto turn = FakeTurn::think("hm", "ok");
  turn.stop = FakeTurn::Stop::filter;
  turn.usage = {.input = 100, .output = 30, .cached = 40, .reasoning = 12};
  llm.script({turn, FakeTurn::fail(429, "slow down", {{"retry-after", "2"}})});
  auto a = post(llm, "/v1/messages", R"({"messages":[{"role":"user","content":"q"}]})");
  ASSERT_TRUE(a);
  EXPECT_THAT(a->body, HasSubstr(R"({"type":"thinking","thinking":"hm","signature":"sig-fake"})"));
  EXPECT_THAT(a->body, HasSubstr(R"("stop_reason":"refusal")"));
  // The turn's input count includes cached tokens, but this wire reports them apart: 100 - 40 = 60
  // input and 40 read from cache. The 12 reasoning tokens get no field of their own here.
  EXPECT_THAT(a->body, HasSubstr(R"("usage":{"input_tokens":60,"output_tokens":30,"cache_read_input_tokens":40})"));
  auto g = post(llm, "/v1beta/models/m:generateContent", "{}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 429);
  EXPECT_EQ(g->headers.get("retry-after"), "2");
  // The scripted turn gives only 429 and a message; the status name is added for the Gemini form.
  // Comparing the whole body also fixes the order of its keys.
  EXPECT_EQ(g->body, R"({"error":{"code":429,"message":"slow down","status":"RESOURCE_EXHAUSTED"}})");
}

}  // namespace
}  // namespace malvoss::testing
