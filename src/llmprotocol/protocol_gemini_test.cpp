/*
 * Pins how the Gemini adapter turns wire JSON into the neutral request, response and stream
 * events, and back. Whole trees are compared as dumped text, so member order and left-out defaults
 * count as part of the expected result. The stream tests push several chunks or events through one
 * state object and compare everything that came out, in order. Ids made up for calls come from a
 * counter shared by the process, so a test that expects one reads the counter just before it
 * decodes. One test also goes through the chat adapter to check that calls and results stay paired
 * across wires.
 */
#include <gtest/gtest.h>

#include "llmprotocol/test_support.hpp"

namespace malvoss::llmprotocol {
namespace {

using test::dump;
using test::dump_ir;
using test::parse;

AdapterPtr gemini() {
  // Set-up comes before the lookup because gtest can run a single test alone, so no test may count
  // on another having done it.
  test::init_for_test();
  return *get_adapter(kGemini);
}

// Ids come from the process-wide counter: CALL_A and CALL_B stand for its next two numbers.
std::string ids_from_counter(std::string text) {
  // Reading the counter spends a number: if this call returns 7, the next decode hands out 8 and
  // 9. Nothing may take an id between this line and the decode under test.
  const auto first = next_part_id() + 1;
  for (auto [from, n] : {std::pair{"CALL_A", first}, std::pair{"CALL_B", first + 1}}) {
    // The replacement text is in lower case and cannot match the placeholder again, so searching
    // on from at + 1 ends.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, std::string_view(from).size(), "gemini_call_" + std::to_string(n));
  }
  return text;
}

// Feeds loosely formed input and checks what is kept, mapped or dropped. An empty text stays a
// part, text wins over a functionCall in the same part, a "parts" that is no array gives a message
// without parts, and the part holding just "other" vanishes.
TEST(GeminiRequest, Decode) {
  gemini();
  const auto want_messages = ids_from_counter(
            R"([{"role":"user","parts":[{"type":"text"},{"type":"text","text":"x"}]},{"role":"user"},)"
            R"({"role":"assistant","parts":[{"id":"CALL_A","type":"tool_call","tool_call":{"id":"CALL_A","name":"f","arguments_raw":"{\"a\":1}","arguments_json":{"a":1}}},)"
            R"({"id":"CALL_B","type":"tool_call","tool_call":{"id":"CALL_B","name":"g"}}]},)"
            R"({"role":"user","parts":[{"type":"tool_result","tool_result":{"tool_call_id":"CALL_A","content":[{"type":"text","text":"{\"result\":3}"}]}},)"
            R"({"type":"tool_result","tool_result":{"tool_call_id":"CALL_B"}},)"
            R"({"type":"file","metadata":{"data":"d","mime_type":"IMAGE/PNG"}},{"type":"audio","metadata":{"data":"","mime_type":"audio/wav"}},)"
            R"({"type":"image","metadata":{"mime_type":"image/png","url":"gs://x"}}]}])");
  // Must directly follow ids_from_counter, since f and g take the two numbers predicted there. The
  // responses carry just names, yet are expected to point at those ids.
  auto r = *gemini()->decode_request(parse(R"({
      "systemInstruction":{"parts":[{"text":"Be "},{"text":""},{"text":"brief"}]},
      "contents":[{"role":"function","parts":[{"text":""},{"text":"x","functionCall":{"name":"no"}}]},{"parts":"x"},
        {"role":"model","parts":[{"functionCall":{"name":"f","args":{"a":1}}},{"functionCall":{"name":"g"}}]},
        {"role":"user","parts":[{"functionResponse":{"name":"f","response":{"result":3}}},{"functionResponse":{"name":"g"}},
          {"inlineData":{"mimeType":"IMAGE/PNG","data":"d"}},{"inlineData":{"mimeType":"audio/wav"}},
          {"fileData":{"mimeType":"image/png","fileUri":"gs://x"}},{"other":1}]}],
      "toolConfig":{"functionCallingConfig":{"mode":"VALIDATED","allowedFunctionNames":["a","b"]}},
      "generationConfig":{"maxOutputTokens":100.9,"temperature":"0.5","stopSequences":[1]}})"));
  EXPECT_EQ(r.system, "Be brief");
  // 100.9 is cut to 100, not rounded to 101.
  EXPECT_EQ(r.max_tokens, 100);
  // A number sent as text is not converted, so "0.5" leaves the temperature unset; likewise the
  // numeric stop entry below is dropped.
  EXPECT_FALSE(r.temperature);
  EXPECT_TRUE(r.stop.empty());
  // Two names are allowed, but the neutral choice has room for one, and the first is taken.
  EXPECT_EQ(dump_ir(*r.tool_choice), R"({"type":"any","name":"a"})");
  EXPECT_EQ(dump_ir(r.messages), want_messages);
}

TEST(GeminiRequest, Encode) {
  auto a = gemini();
  IRRequest empty;
  // With no messages "contents" is null rather than an empty array, and unset members are left
  // out.
  EXPECT_EQ(dump(*a->encode_request(empty)), R"({"contents":null})");
  IRRequest r;
  r.tool_choice = std::make_shared<IRToolChoice>(IRToolChoice{"specific", "f"});
  auto bad = std::make_shared<IRToolCallPart>();
  // Arguments that are not valid JSON cannot become an object; they are expected to go out as a
  // JSON string holding the raw text.
  bad->arguments_raw = "{bad";
  auto res = std::make_shared<IRToolResultPart>();
  // No call in this request has the id "f", so the expected functionResponse uses the id itself as
  // the name.
  res->tool_call_id = "f";
  // The image has no place in the response object, so just the text "ok" is expected under "text".
  res->content = {IRContentPart{.type = "image"}, text_part("ok")};
  IRContentPart url_image{.type = "image"};
  url_image.metadata["url"] = "http://x";
  // The reasoning part has no record behind it, so the model turn keeps its role but its parts
  // come out as null.
  r.messages = {IRMessage{.role = "assistant", .parts = {IRContentPart{.type = "reasoning"}}},
                IRMessage{.role = "tool", .parts = {IRContentPart{.type = "tool_call", .tool_call = bad},
                                                    IRContentPart{.type = "tool_result", .tool_result = res}, url_image}}};
  EXPECT_EQ(dump(*a->encode_request(r)),
            R"({"contents":[{"parts":null,"role":"model"},{"parts":[{"functionCall":{"args":"{bad","name":""}},)"
            R"({"functionResponse":{"name":"f","response":{"text":"ok"}}},{"fileData":{"fileUri":"http://x"}}],"role":"user"}],)"
            R"("toolConfig":{"functionCallingConfig":{"allowedFunctionNames":["f"]}}})");
}

// Calls without ids get ones their responses share, whether a response names its call by id or
// by the function's name (the earliest open call of it); the way back names the function.
TEST(GeminiRequest, CallIdsSurviveTheRoundTripAndParallelCallsStayOneTurn) {
  auto a = gemini();
  // Two calls to w without ids test the matching by name: the first response must take the first
  // call and the second the next. The call to t brings its own id, and its response comes first,
  // out of call order.
  auto r = *a->decode_request(parse(R"({"systemInstruction":{"parts":[{"text":"Be brief."}]},"contents":[
      {"role":"user","parts":[{"text":"go"}]},
      {"role":"model","parts":[{"text":"plan","thought":true},{"functionCall":{"name":"w","args":{"c":"a"}}},
        {"functionCall":{"name":"w","args":{"c":"b"}}},{"functionCall":{"name":"t","id":"mine"}}]},
      {"role":"user","parts":[{"functionResponse":{"name":"t","id":"mine","response":{"error":"boom"}}},
        {"functionResponse":{"name":"w","response":{"result":"sunny"}}},{"functionResponse":{"name":"w","response":{"result":"rain"}}}]}]})"));
  const auto& calls = r.messages[1].parts;
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].type, "reasoning");
  const auto& results = r.messages[2].parts;
  EXPECT_EQ(results[0].tool_result->tool_call_id, "mine");
  // An "error" member in the response object is also lifted into the result's error field.
  EXPECT_EQ(results[0].tool_result->error, "boom");
  EXPECT_EQ(results[1].tool_result->tool_call_id, calls[1].tool_call->id);
  EXPECT_EQ(results[2].tool_result->tool_call_id, calls[2].tool_call->id);
  EXPECT_NE(calls[1].tool_call->id, calls[2].tool_call->id);

  // To a chat upstream each result answers its call by id.
  auto chat = dump(*(*get_adapter(kOpenAIChat))->encode_request(r));
  // Looks for the quoted pair rather than the bare id, because the id also appears in the
  // assistant's tool_calls and would match there even if the result had lost it.
  EXPECT_NE(chat.find(R"("tool_call_id":")" + calls[1].tool_call->id + R"(")"), std::string::npos) << chat;
  // Back to Gemini: the function's name, the client's own response object, one turn each, and
  // the system prompt once.
  auto chat_ir = *(*get_adapter(kOpenAIChat))->decode_request(parse(chat));
  // The three tool messages of the chat body must fold into one user turn. The thought "plan" and
  // the id "mine" are not part of the expected Gemini request.
  EXPECT_EQ(dump(*a->encode_request(chat_ir)),
            R"({"contents":[{"parts":[{"text":"go"}],"role":"user"},)"
            R"({"parts":[{"functionCall":{"args":{"c":"a"},"name":"w"}},{"functionCall":{"args":{"c":"b"},"name":"w"}},)"
            R"({"functionCall":{"args":{},"name":"t"}}],"role":"model"},)"
            R"({"parts":[{"functionResponse":{"name":"t","response":{"error":"boom"}}},{"functionResponse":{"name":"w","response":{"result":"sunny"}}},)"
            R"({"functionResponse":{"name":"w","response":{"result":"rain"}}}],"role":"user"}],)"
            R"("systemInstruction":{"parts":[{"text":"Be brief."}]}})");
}

TEST(GeminiResponse, DecodeAndEncode) {
  auto a = gemini();
  // Two candidates are sent and just the first may count, hence the single content part checked
  // below.
  auto r = *a->decode_response(parse(R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"SAFETY"},{"content":{"parts":[{"text":"b"}]}}]})"));
  EXPECT_EQ(r.stop_reason, "content_filter");
  // The body carries no creation time, so the test clock's value is expected.
  EXPECT_EQ(r.created, test::kNow);
  ASSERT_EQ(r.content.size(), 1u);
  IRResponse out;
  out.stop_reason = "tool_use";
  // Gemini has no finish reason of its own for tool calls here, so tool_use goes out as STOP; an
  // empty reason, tested next, leaves finishReason out.
  EXPECT_EQ(dump(*a->encode_response(out)), R"({"candidates":[{"finishReason":"STOP"}],"id":""})");
  out.stop_reason.clear();
  EXPECT_EQ(dump(*a->encode_response(out)), R"({"candidates":[{}],"id":""})");

  // Thoughts are reasoning, calls stop for tools, and the thoughts count as output.
  auto t = *a->decode_response(parse(R"({"candidates":[{"content":{"parts":[{"text":"hm","thought":true},{"text":"ok"},
      {"functionCall":{"name":"f","id":"x"}}]},"finishReason":"STOP"}],
      "usageMetadata":{"promptTokenCount":100,"cachedContentTokenCount":40,"candidatesTokenCount":18,"thoughtsTokenCount":12,"totalTokenCount":130}})"));
  // The wire says STOP, but the functionCall in the content turns the reason into tool_use.
  EXPECT_EQ(t.stop_reason, "tool_use");
  EXPECT_EQ(t.content[0].type, "reasoning");
  EXPECT_EQ(t.content[2].tool_call->id, "x");
  // Output is candidates plus thoughts, 18 + 12 = 30. Encoding below must take the thoughts off
  // again, 30 - 12 = 18, or they would be counted twice.
  EXPECT_EQ(dump_ir(*t.usage),
            R"({"input_tokens":100,"output_tokens":30,"total_tokens":130,"cache_read_input_tokens":40,"reasoning_tokens":12})");
  EXPECT_EQ(dump(*a->encode_response(t)),
            R"({"candidates":[{"content":{"parts":[{"text":"hm","thought":true},{"text":"ok"},{"functionCall":{"id":"x","name":"f"}}],"role":"model"},)"
            R"("finishReason":"STOP"}],"created":1700000000,"id":"","usageMetadata":{"cachedContentTokenCount":40,"candidatesTokenCount":18,)"
            R"("promptTokenCount":100,"thoughtsTokenCount":12,"totalTokenCount":130}})");
}

TEST(GeminiStream, DecodeGivesCallsTheirOwnParts) {
  auto a = gemini();
  auto st = a->new_stream_state();
  // Computed before the first chunk is decoded, by the same rule as in ids_from_counter: the
  // number read here is spent and the call gets the next one.
  const std::string call_id = "gemini_call_" + std::to_string(next_part_id() + 1);
  std::vector<std::string> out;
  // The order matters: text after the call must return to part 0, the SAFETY finish without
  // content must not decide the stop reason, and the text after the final chunk must produce
  // nothing.
  for (const char* c : {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}]})",
                        R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"x":1}}}]}}]})",
                        R"({"candidates":[{"content":{"parts":[{"text":"c"}]}}]})",
                        R"({"candidates":[{"finishReason":"SAFETY"}]})", R"({"candidates":[],"usageMetadata":{}})",
                        R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"totalTokenCount":7}})",
                        R"({"candidates":[{"content":{"parts":[{"text":"late"}]}}]})"}) {
    auto evs = a->decode_stream_event(parse(c), st.get());
    ASSERT_TRUE(evs);
    for (const auto& e : *evs) out.push_back(dump_ir(e));
  }
  // Index 0 is left out of a dump, so an event without "index" belongs to the first part. The
  // stops come before the message_delta, which comes before done.
  EXPECT_EQ(out, (std::vector<std::string>{
                     R"({"type":"content_part_start","part":{"type":"text"}})",
                     R"({"type":"content_part_delta","delta_text":"a"})",
                     R"({"type":"content_part_start","index":1,"part":{"type":"text"}})",
                     R"({"type":"content_part_delta","index":1,"delta_text":"b"})",
                     R"({"type":"content_part_start","index":2,"part":{"id":")" + call_id + R"(","type":"tool_call","tool_call":{"id":")" + call_id + R"(","name":"f"}}})",
                     R"({"type":"content_part_delta","index":2,"delta_json":"{\"x\":1}"})",
                     R"({"type":"content_part_delta","delta_text":"c"})",
                     R"({"type":"content_part_stop"})", R"({"type":"content_part_stop","index":1})", R"({"type":"content_part_stop","index":2})",
                     R"({"type":"message_delta","stop_reason":"tool_use","usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}})",
                     R"({"type":"done","usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}})",
                 }));
}

IRStreamEvent ev(std::string type, std::int64_t index = 0) {
  IRStreamEvent e;
  e.type = std::move(type);
  e.index = index;
  return e;
}

TEST(GeminiStream, EncodeSendsCallsWhole) {
  auto a = gemini();
  auto st = a->new_stream_state();
  auto text_start = ev("content_part_start", 0);
  text_start.part = std::make_shared<IRContentPart>(text_part(""));
  auto hi = ev("content_part_delta", 0);
  hi.delta_text = "Hi";
  hi.delta_type = "reasoning";
  auto call = ev("content_part_start", 1);
  call.part = std::make_shared<IRContentPart>(IRContentPart{.type = "tool_call", .tool_call = std::make_shared<IRToolCallPart>()});
  call.part->tool_call->name = "f";
  // The empty object stands for arguments still to come. It must not end up in front of the
  // fragments, or the joined text would be "{}{"a":1}".
  call.part->tool_call->arguments_json = parse("{}");
  auto f1 = ev("content_part_delta", 1);
  // Neither fragment is valid JSON alone; joined, they read {"a":1}.
  f1.delta_json = R"({"a":)";
  auto f2 = ev("content_part_delta", 1);
  f2.delta_json = "1}";
  auto md = ev("message_delta");
  md.stop_reason = "max_tokens";
  md.usage = std::make_shared<IRUsage>(IRUsage{.input_tokens = 1, .output_tokens = 2, .total_tokens = 3});
  std::vector<std::string> out;
  // Ten events give four chunks. The call is held back until the stop of part 1, as the fragments
  // are complete just then, while message_start, the stop of part 0 and done send nothing.
  for (const auto& e : {ev("message_start"), text_start, hi, call, f1, f2, ev("content_part_stop", 0), ev("content_part_stop", 1), md, ev("done")}) {
    auto chunks = a->encode_stream_event(e, st.get());
    ASSERT_TRUE(chunks);
    for (const auto& c : *chunks) out.push_back(dump(c));
  }
  EXPECT_EQ(out, (std::vector<std::string>{
                     R"({"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":null}]})",
                     R"({"candidates":[{"content":{"parts":[{"text":"Hi","thought":true}],"role":"model"},"finishReason":null}]})",
                     R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{"a":1},"name":"f"}}],"role":"model"},"finishReason":null}]})",
                     R"({"candidates":[{"content":{"parts":[],"role":"model"},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"candidatesTokenCount":2,"promptTokenCount":1,"totalTokenCount":3}})",
                 }));
}

TEST(GeminiStream, WrongStateNamesItsType) {
  auto a = gemini();
  // A state made by another adapter must be refused in the error result, quoting the state's own
  // type_name; a null state is reported as <nil>.
  auto chat_state = (*get_adapter(kOpenAIChat))->new_stream_state();
  auto d = a->decode_stream_event(parse("{}"), chat_state.get());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "gemini: invalid stream state type *llmprotocol.chatStreamState");
  auto e = a->encode_stream_event(ev("done"), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "gemini: invalid stream state type <nil>");
}

}  // namespace
}  // namespace malvoss::llmprotocol
