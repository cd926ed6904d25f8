/*
 * Checks how the OpenAI Responses adapter translates between wire JSON and the shared IR types, in
 * both directions and for streams. Most cases decode a literal body or build IR by hand, encode
 * it, and compare the whole serialized string, so an added, lost or reordered field fails the
 * test. Each test gets its adapter from responses(), which runs the test setup before the lookup.
 * Generated item ids come from a counter shared with next_msg_id(), so tests that check them
 * sample it immediately before encoding. Stream tests also pass a state object through every call,
 * because later events depend on earlier ones.
 */
#include <gtest/gtest.h>

#include "llmprotocol/test_support.hpp"

namespace malvoss::llmprotocol {
namespace {

using test::dump;
using test::parse;

AdapterPtr responses() {
  test::init_for_test();
  return *get_adapter(kOpenAIResponses);
}

// Instructions, developer messages and system messages are joined with blank lines into r.system,
// in the order I, D, S, while r.instructions keeps only its own text. That leaves one message of
// the three input items.
TEST(ResponsesRequest, SystemFoldingAndInputForms) {
  auto a = responses();
  auto r = *a->decode_request(parse(R"({"instructions":"I","reasoning":{"effort":"low"},"input":[
      {"type":"message","role":"developer","content":[{"type":"input_text","text":"D"}]},
      {"role":"system","content":"S"},{"type":"message","role":"tool","content":[{"type":"input_image"}]}]})"));
  EXPECT_EQ(r.instructions, "I");
  EXPECT_EQ(r.system, "I\n\nD\n\nS");
  EXPECT_EQ(r.reasoning_effort, "low");
  ASSERT_EQ(r.messages.size(), 1u);
  // A message item with the role "tool" is read as a user turn, and its input_image, which names
  // no image, yields no part.
  EXPECT_EQ(r.messages[0].role, "user");
  EXPECT_TRUE(r.messages[0].parts.empty());
  EXPECT_EQ(dump(*a->encode_request(r)), R"({"input":"","instructions":"I","model":"","reasoning_effort":"low"})");

  // A lone string is read as one message and written back as a string rather than an item list.
  // The zero token limit and the stop value do not reach the output.
  auto plain = *a->decode_request(parse(R"({"input":"hello","max_output_tokens":0,"stop":"x"})"));
  EXPECT_EQ(dump(*a->encode_request(plain)), R"({"input":"hello","model":""})");
}

// The message item precedes the calls of its message; the response numbers message items.
TEST(ResponsesRequest, MessageItemBeforeItsCalls) {
  auto a = responses();
  IRMessage m;
  m.role = "assistant";
  // Builds a tool call whose arguments are held as raw text, so a test can supply text that is not
  // valid JSON.
  auto call = [](std::string id, std::string raw) {
    IRContentPart p;
    p.type = "tool_call";
    p.tool_call = std::make_shared<IRToolCallPart>();
    p.tool_call->id = std::move(id);
    p.tool_call->name = "f";
    p.tool_call->arguments_raw = std::move(raw);
    return p;
  };
  // Text and calls alternate on purpose. A request gathers both texts into one message item and
  // puts the calls after it, in their own order. The malformed "{bad" must come through unchanged
  // as a string, since the encoder may not reject or repair it.
  m.parts = {text_part("1"), call("X", "{bad"), text_part("2"), call("Y", "")};
  IRRequest r;
  r.messages = {m, m};
  // Both messages hold the same parts, so the role alone decides the text type: output_text for
  // the assistant, input_text for the user.
  r.messages[1].role = "user";
  EXPECT_EQ(dump(*a->encode_request(r)),
            R"({"input":[{"content":[{"text":"1","type":"output_text"},{"text":"2","type":"output_text"}],"role":"assistant","type":"message"},)"
            R"({"arguments":"{bad","call_id":"X","id":"X","name":"f","status":"","type":"function_call"},)"
            R"({"arguments":"{}","call_id":"Y","id":"Y","name":"f","status":"","type":"function_call"},)"
            R"({"content":[{"text":"1","type":"input_text"},{"text":"2","type":"input_text"}],"role":"user","type":"message"},)"
            R"({"arguments":"{bad","call_id":"X","id":"X","name":"f","status":"","type":"function_call"},)"
            R"({"arguments":"{}","call_id":"Y","id":"Y","name":"f","status":"","type":"function_call"}],"model":""})");

  IRResponse resp;
  // The same parts encode differently in a response: the text is not gathered, so the order stays
  // message, call X, message.
  resp.content = m.parts;
  // Drawing an id here uses it up, so the encoder's first message item gets the following one. If
  // this call returns 5, the items are msg_resp_6 and msg_resp_7; call X between them takes no
  // number. Nothing else may draw an id between this line and the encode.
  const auto n = next_msg_id() + 1;
  auto out = dump(*a->encode_response(resp));
  EXPECT_NE(out.find("\"id\":\"msg_resp_" + std::to_string(n) + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"id\":\"msg_resp_" + std::to_string(n + 1) + "\""), std::string::npos) << out;
  EXPECT_LT(out.find("msg_resp_" + std::to_string(n)), out.find("\"call_id\":\"X\""));
  EXPECT_LT(out.find("\"call_id\":\"X\""), out.find("msg_resp_" + std::to_string(n + 1)));
}

TEST(ResponsesResponse, StatusIdsAndUsage) {
  auto a = responses();
  auto r = *a->decode_response(parse(R"({"status":"incomplete","output":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}],
                                         "usage":{"input_tokens":3,"output_tokens":4}})"));
  // A function call in the output decides the stop reason, even though the status says
  // "incomplete".
  EXPECT_EQ(r.stop_reason, "tool_use");
  // The body has no total, so it is derived as 3 + 4 = 7.
  EXPECT_EQ(r.usage->total_tokens, 7);
  struct Case {
    const char* id;
    const char* want;
  } ids[] = {{"", "resp-"}, {"abc", "resp-abc"}, {"resp_1", "resp_1"}};
  // An id that already starts with "resp_" is kept, while "abc" gains a prefix and becomes
  // "resp-abc". The total left at 0 in the IR is also filled in as 7 on encoding.
  for (const auto& c : ids) {
    IRResponse out;
    out.id = c.id;
    out.stop_reason = "end_turn";
    out.usage = std::make_shared<IRUsage>(IRUsage{.input_tokens = 3, .output_tokens = 4, .total_tokens = 0});
    EXPECT_EQ(dump(*a->encode_response(out)),
              std::string(R"({"created_at":1700000000,"id":")") + c.want +
                  R"(","model":"","object":"response","output":[],"status":"completed","usage":{"input_tokens":3,)"
                  R"("input_tokens_details":{"cached_tokens":0},"output_tokens":4,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":7}})");
  }
}

// Images and reasoning keep their own forms: input_image items, reasoning items with a summary
// (never answer text), and the reason an incomplete answer stopped.
TEST(ResponsesResponse, ImagesReasoningAndIncompleteDetails) {
  auto a = responses();
  auto r = *a->decode_request(parse(R"({"input":[{"role":"user","content":[{"type":"input_text","text":"see"},
      {"type":"input_image","image_url":"data:image/png;base64,iVBO"},{"type":"input_image","image_url":"https://example.test/a.png"}]},
      {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"thought"}],"encrypted_content":"E"}]})"));
  // The reasoning item has no role and is not merged into the user turn before it, so it becomes a
  // second message.
  ASSERT_EQ(r.messages.size(), 2u);
  // A data URL is split and only the payload after the comma is kept as "data"; an ordinary link
  // is stored whole under "url".
  EXPECT_EQ(r.messages[0].parts[1].metadata.at("data"), "iVBO");
  EXPECT_EQ(r.messages[0].parts[2].metadata.at("url"), "https://example.test/a.png");
  EXPECT_EQ(r.messages[1].parts[0].reasoning->content, "thought");
  EXPECT_EQ(r.messages[1].parts[0].reasoning->encrypted_content, "E");
  auto body = dump(*a->encode_request(r));
  // Encoding has to rebuild the full data URL, media type included, from the split parts. It also
  // adds a detail of "auto", which the input did not carry.
  EXPECT_NE(body.find(R"({"detail":"auto","image_url":"data:image/png;base64,iVBO","type":"input_image"})"), std::string::npos) << body;

  IRResponse resp;
  resp.content = {IRContentPart{.type = "reasoning", .reasoning = std::make_shared<IRReasoningPart>(IRReasoningPart{.content = "hm"})},
                  text_part("ok")};
  resp.stop_reason = "content_filter";
  // Reasoning and message items draw from the same counter, so the reasoning item gets n and the
  // text after it n + 1.
  const auto n = next_msg_id() + 1;
  EXPECT_EQ(dump(*a->encode_response(resp)),
            R"({"created_at":1700000000,"id":"resp-","incomplete_details":{"reason":"content_filter"},"model":"","object":"response",)"
            R"("output":[{"id":"rs_resp_)" + std::to_string(n) + R"(","summary":[{"text":"hm","type":"summary_text"}],"type":"reasoning"},)"
            R"({"content":[{"text":"ok","type":"output_text"}],"id":"msg_resp_)" + std::to_string(n + 1) +
                R"(","role":"assistant","type":"message"}],"status":"incomplete"})");
  // This second encode draws fresh ids, so only the stop reason is compared. It has to survive the
  // trip through status and incomplete_details.
  auto back = *a->decode_response(parse(dump(*a->encode_response(resp))));
  EXPECT_EQ(back.stop_reason, "content_filter");
}

// The part indices 4 and 9 are deliberately sparse: output_index must count items from 0 instead
// of copying them, while the generated ids still use the original index, as in msg_stream_4 and
// call_9.
TEST(ResponsesStream, CompletedCarriesTheItemsInOutputOrder) {
  auto a = responses();
  auto st = a->new_stream_state();
  auto ev = [](std::string type, std::int64_t index = 0) {
    IRStreamEvent e;
    e.type = std::move(type);
    e.index = index;
    return e;
  };
  auto text_start = ev("content_part_start", 4);
  text_start.part = std::make_shared<IRContentPart>(text_part(""));
  auto hi = ev("content_part_delta", 4);
  hi.delta_text = "hi";
  auto call = ev("content_part_start", 9);
  call.part = std::make_shared<IRContentPart>();
  call.part->type = "tool_call";
  // The call is left without an id or a name, so the encoder has to make up an id, and the same
  // one must appear when the item is added and in the final body.
  call.part->tool_call = std::make_shared<IRToolCallPart>();
  auto args = ev("content_part_delta", 9);
  args.delta_json = "{}";
  auto stop = ev("message_delta");
  // The reason arrives before the closing event, so the stream state must hold it until "done".
  // There it becomes "max_output_tokens" and makes the last event response.incomplete.
  stop.stop_reason = "max_tokens";
  std::vector<std::string> out;
  for (const auto& e : {ev("message_start"), text_start, hi, ev("content_part_stop", 4), call, args, ev("content_part_stop", 9), stop,
                        ev("done")}) {
    // One IR event can give several wire objects or none, so the results are flattened into out.
    // Naming the result keeps it alive while the loop walks it.
    auto objs = a->encode_stream_event(e, st.get());
    for (const auto& o : *objs) out.push_back(dump(o));
  }
  ASSERT_EQ(out.size(), 12u);
  // Reasoning streams as a reasoning item's summary.
  {
    // A separate state keeps this item out of the numbering and final body of the stream above.
    auto rst = a->new_stream_state();
    auto think_start = ev("content_part_start", 2);
    think_start.part = std::make_shared<IRContentPart>(IRContentPart{.type = "reasoning"});
    auto think = ev("content_part_delta", 2);
    think.delta_text = "hm";
    std::vector<std::string> types;
    for (const auto& e : {think_start, think, ev("content_part_stop", 2)}) {
      auto objs = a->encode_stream_event(e, rst.get());
      for (const auto& o : *objs) types.emplace_back(o.at("type").as_string());
    }
    // Three IR events become six wire events: the start opens the item and its summary part, the
    // delta passes through, and the stop closes text, part and item from the inside out.
    EXPECT_EQ(types, (std::vector<std::string>{"response.output_item.added", "response.reasoning_summary_part.added",
                                               "response.reasoning_summary_text.delta", "response.reasoning_summary_text.done",
                                               "response.reasoning_summary_part.done", "response.output_item.done"}));
  }
  EXPECT_NE(out[1].find(R"("output_index":0)"), std::string::npos) << out[1];
  EXPECT_NE(out[7].find(R"("id":"call_9")"), std::string::npos) << out[7];
  EXPECT_NE(out[7].find(R"("output_index":1)"), std::string::npos) << out[7];
  // The final body is assembled from what the state gathered, so "hi" and "{}" must reappear in
  // full. No event carried usage, yet the usage block is present with zeros.
  EXPECT_EQ(out.back(),
            R"({"response":{"created_at":1700000000,"id":"resp_stream","incomplete_details":{"reason":"max_output_tokens"},"model":"","object":"response","output":[)"
            R"({"content":[{"annotations":[],"text":"hi","type":"output_text"}],"id":"msg_stream_4","role":"assistant","status":"completed","type":"message"},)"
            R"({"arguments":"{}","call_id":"call_9","id":"call_9","name":"","status":"completed","type":"function_call"}],)"
            R"("status":"incomplete","usage":{"input_tokens":0,"input_tokens_details":{"cached_tokens":0},)"
            R"("output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0}},"type":"response.incomplete"})");
}

}  // namespace
}  // namespace malvoss::llmprotocol
