/*
 * Feeds requests, whole responses and streams through the Anthropic Messages adapter and compares
 * the results as serialized text. A request goes from JSON text through the decoder into the
 * neutral IRRequest, and from there back through the encoder to JSON. Neutral values are compared
 * by dump_ir, and wire bodies by dump, whose text has object keys in sorted order. The stream
 * tests pass one state object through a whole sequence, because what an event yields depends on
 * the events before it. Adapters are looked up only after init_for_test has run, which the
 * anthropic helper takes care of.
 */
#include "llmprotocol/protocol_anthropic.hpp"

#include <gtest/gtest.h>

#include "llmprotocol/test_support.hpp"

namespace malvoss::llmprotocol {
namespace {

using test::dump;
using test::dump_ir;
using test::parse;

// Initialisation comes before the lookup, so a test that wants another adapter calls this first.
// The lookup result is dereferenced unchecked and must therefore hold an adapter.
AdapterPtr anthropic() {
  test::init_for_test();
  return *get_adapter(kAnthropicMessages);
}

// Unwraps the decoder's result without a check, so pass only bodies that are expected to decode. A
// test of a failure calls the adapter itself and looks at the result, as the stream test does.
IRRequest decode(std::string_view body) { return *anthropic()->decode_request(parse(body)); }
// Gives the body as text with sorted keys, so an expected string lists "name" before "type"
// whatever the input order was. Tests that need a single member parse this text again.
std::string encode(const IRRequest& r) { return dump(*anthropic()->encode_request(r)); }

// The match is case-sensitive and anchored at the first character: the capitalised header and the
// one on the second line come back unchanged. A line may end in LF, CR LF or a lone CR. With three
// LFs after the header, the first ends its line, the second is the blank line, and the third stays
// in the prompt.
TEST(AnthropicRequest, BillingHeaderStrip) {
  const std::string h = "x-anthropic-billing-header: cc=1";
  struct Case {
    std::string in, want;
  } cases[] = {
      {h + "\n\nPrompt", "Prompt"},
      {h + "\r\n\r\nPrompt", "Prompt"},
      {h + "\r\rPrompt", "Prompt"},
      {h + "\n\n\nPrompt", "\nPrompt"},
      {h + "\r\n\r\n\r\nPrompt", "\nPrompt"},  // CR LF, then the lone CR of the next pair
      {h, ""},
      {h + "\n", ""},
      {"X-Anthropic-Billing-Header: cc=1\nPrompt", "X-Anthropic-Billing-Header: cc=1\nPrompt"},
      {"Prompt\n" + h + "\nmore", "Prompt\n" + h + "\nmore"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_leading_anthropic_billing_header(c.in), c.want) << c.in;
}

TEST(AnthropicRequest, SystemBlocks) {
  // The \n stands inside a raw string, so the JSON parser turns it into the line feed that ends
  // the header. The image block has no place in a system prompt and is dropped without an error.
  auto r = decode(R"({"system":[{"type":"text","text":"x-anthropic-billing-header: a\nA"},{"type":"image"},
                      {"type":"text","text":"B","cache_control":{"type":"ephemeral"}},{"type":"text","text":"C","cache_control":{}}]})");
  // The flat text joins the blocks with no separator, after the header line has been taken off the
  // first one.
  EXPECT_EQ(r.system, "ABC");
  // The parts keep what the flat text loses, here the cache marker on B. An empty cache_control
  // object, as on C, counts as no marker.
  EXPECT_EQ(dump_ir(r.system_parts), R"([{"type":"text","text":"A"},{"type":"text","text":"B","cache_control":{"type":"ephemeral"}},{"type":"text","text":"C"}])");
  // With parts present, the encoder writes an array of blocks, since a plain string could not
  // carry the cache marker.
  EXPECT_EQ(dump(parse(encode(r))->get_object().at("system")),
            R"([{"text":"A","type":"text"},{"cache_control":{"type":"ephemeral"},"text":"B","type":"text"},{"text":"C","type":"text"}])");
  // With no parts, the flat string goes out as a string. The header is stripped on this path too,
  // so a prompt that never passed through this decoder also loses it.
  IRRequest plain;
  plain.system = "x-anthropic-billing-header: a\r\n\r\nP";
  EXPECT_EQ(dump(parse(encode(plain))->get_object().at("system")), R"("P")");
}

// A budget that reaches the token limit is lowered to the limit minus one: 8000 of 8000 becomes
// 7999, and 10000 under the default limit of 4096 becomes 4095. A limit of 1 would leave a budget
// of 0, so there the 500 stays. The type is compared without regard to case but written back as it
// came, hence "Enabled" in the output.
TEST(AnthropicRequest, ThinkingAndEffort) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;  // "thinking" and "output_config" of the encoded body
  } cases[] = {
      {"budget clamped below max_tokens", R"({"max_tokens":8000,"thinking":{"type":"enabled","budget_tokens":8000}})",
       R"({"thinking":{"budget_tokens":7999,"type":"enabled"}})"},
      {"default limit 4096", R"({"thinking":{"type":"Enabled","budget_tokens":10000}})",
       R"({"thinking":{"budget_tokens":4095,"type":"Enabled"}})"},
      {"limit 1 keeps the budget", R"({"max_tokens":1,"thinking":{"type":"enabled","budget_tokens":500}})",
       R"({"thinking":{"budget_tokens":500,"type":"enabled"}})"},
      {"disabled has no budget", R"({"thinking":{"type":"disabled","budget_tokens":500}})", R"({"thinking":{"type":"disabled"}})"},
      {"empty type", R"({"thinking":{}})", R"({"thinking":{}})"},
      {"effort kept from output_config", R"({"output_config":{"effort":" Minimal "}})", R"({"output_config":{"effort":"low"}})"},
      {"effort none dropped", R"({"output_config":{"effort":"none"}})", R"({})"},
      {"effort reaches the thinking config", R"({"output_config":{"effort":"MAX"},"thinking":{"type":"adaptive"}})",
       R"({"output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})"},
  };
  for (const auto& c : cases) {
    auto out = parse(encode(decode(c.body)))->get_object();
    boost::json::object got;
    // Copies only the two members under test, so defaults such as max_tokens don't have to appear
    // in each expected string. The contains check is needed because at() throws on a missing key,
    // and a dropped member is a valid outcome here.
    for (const char* k : {"thinking", "output_config"})
      if (out.contains(k)) got[k] = out.at(k);
    EXPECT_EQ(dump(got), c.want) << c.name;
  }
  // The whole output_config object, unknown members included, is also kept under the "anthropic"
  // extension, with the effort as the client wrote it.
  EXPECT_EQ(dump(*decode(R"({"output_config":{"effort":"high","x":1}})").extensions.at("anthropic")),
            R"({"output_config":{"effort":"high","x":1}})");
  // An effort that exists only in the thinking config, with no type and no output_config
  // extension, still reaches the wire, lower-cased on the way.
  IRRequest r;
  r.thinking = std::make_shared<IRThinkingConfig>();
  r.thinking->effort = "HIGH";
  EXPECT_EQ(dump(parse(encode(r))->get_object().at("output_config")), R"({"effort":"high"})");
  // The encoder fills in a missing max_tokens with the same 4096 that the budget clamp falls back
  // to. The two must agree, or a clamped budget could exceed the limit that is sent.
  EXPECT_EQ(parse(encode(r))->get_object().at("max_tokens").as_int64(), 4096);
}

// Two names differ between the wire and the neutral form: "any" is "required" and "tool" is
// "specific". An unknown type survives decoding unchanged but is encoded as "auto". The flag
// disable_parallel_tool_use does not come back in the encoded tool_choice.
TEST(AnthropicRequest, ToolChoiceRoundTrips) {
  struct Case {
    const char* in;
    const char* ir;
    const char* out;
  } cases[] = {
      {R"({"type":"any"})", "required", R"({"type":"any"})"},
      {R"({"type":"none"})", "none", R"({"type":"none"})"},
      {R"({"type":"auto","disable_parallel_tool_use":true})", "auto", R"({"type":"auto"})"},
      {R"({"type":"tool","name":"f"})", "specific", R"({"name":"f","type":"tool"})"},
      {R"({"type":"weird"})", "weird", R"({"type":"auto"})"},
  };
  for (const auto& c : cases) {
    auto r = decode(std::string(R"({"tool_choice":)") + c.in + "}");
    // Has to be an ASSERT, because the next line dereferences the pointer.
    ASSERT_TRUE(r.tool_choice) << c.in;
    EXPECT_EQ(r.tool_choice->type, c.ir);
    EXPECT_EQ(dump(parse(encode(r))->get_object().at("tool_choice")), c.out);
  }
  // Only the object form is read. A bare string leaves the choice unset and the request still
  // decodes.
  EXPECT_FALSE(decode(R"({"tool_choice":"auto"})").tool_choice);
}

TEST(AnthropicRequest, MessagesAndBlocks) {
  auto r = decode(R"({"messages":[
      {"role":"system","content":""},
      {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"redacted_thinking","data":"D"},
        {"type":"tool_use","id":"u1","name":"f","input":{"b":1,"a":"<"}},{"type":"tool_use","id":"u2","name":"g"},{"type":"image"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"u1","is_error":true,"content":"boom"},
        {"type":"tool_result","tool_use_id":"u2","content":[{"type":"text","text":"ok"},{"type":"image"}]},
        {"type":"tool_result","tool_use_id":"u3"}]},
      {"role":"user","content":null}]})");
  EXPECT_EQ(dump_ir(r.messages),
            R"([{"role":"user","parts":[{"type":"text"}]},)"
            R"({"role":"assistant","parts":[{"type":"reasoning","reasoning":{"content":"t","signature":"s","subtype":"thinking"}},)"
            R"({"type":"reasoning","reasoning":{"content":"","subtype":"redacted_thinking","encrypted_content":"D"}},)"
            R"({"id":"u1","type":"tool_call","tool_call":{"id":"u1","name":"f","arguments_raw":"{\"a\":\"\\u003c\",\"b\":1}","arguments_json":{"a":"\u003c","b":1},"status":"completed"}},)"
            R"({"id":"u2","type":"tool_call","tool_call":{"id":"u2","name":"g","arguments_raw":"{}","status":"completed"}}]},)"
            R"({"role":"user","parts":[{"type":"tool_result","tool_result":{"tool_call_id":"u1","content":[{"type":"text","text":"boom"}],"status":"error","error":"boom"}},)"
            R"({"type":"tool_result","tool_result":{"tool_call_id":"u2","content":[{"type":"text","text":"ok"}],"status":"success"}},)"
            R"({"type":"tool_result","tool_result":{"tool_call_id":"u3","content":[{"type":"text","text":"null"}],"status":"success"}}]},)"
            R"({"role":"user"}])");
  // Four messages become three turns: the last two are both from the user, and the one with null
  // content adds no block to the merged turn. A failed tool result goes out with its text as a
  // plain string, a successful one with an array of blocks.
  EXPECT_EQ(dump(parse(encode(r))->get_object().at("messages")),
            R"([{"content":[{"text":"","type":"text"}],"role":"user"},)"
            R"({"content":[{"signature":"s","thinking":"t","type":"thinking"},{"data":"D","type":"redacted_thinking"},)"
            R"({"id":"u1","input":{"a":"\u003c","b":1},"name":"f","type":"tool_use"},{"id":"u2","input":{},"name":"g","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"boom","is_error":true,"tool_use_id":"u1","type":"tool_result"},)"
            R"({"content":[{"text":"ok","type":"text"}],"tool_use_id":"u2","type":"tool_result"},)"
            R"({"content":[{"text":"null","type":"text"}],"tool_use_id":"u3","type":"tool_result"}],"role":"user"}])");

  // IR shapes of other decoders: roles, invalid raw arguments, nothing at all.
  IRRequest ir;
  // The raw text is not valid JSON, so the encoder falls back to the parsed arguments and sends
  // {"x":1}.
  auto call = std::make_shared<IRToolCallPart>();
  call->arguments_raw = "{oops";
  call->arguments_json = parse(R"({"x":1})");
  // With neither raw nor parsed arguments, the input is null. That differs from call "g" above,
  // whose raw "{}" gives an empty object.
  auto bare = std::make_shared<IRToolCallPart>();
  ir.messages = {IRMessage{.role = "tool", .parts = {IRContentPart{.type = "tool_call", .tool_call = call},
                                                     IRContentPart{.type = "tool_call", .tool_call = bare}}},
                 IRMessage{.role = ""}};
  // The "tool" role is sent as "user" and an empty role as "assistant". A message without parts
  // gets no content member at all.
  EXPECT_EQ(dump(parse(encode(ir))->get_object().at("messages")),
            R"([{"content":[{"id":"","input":{"x":1},"name":"","type":"tool_use"},{"id":"","input":null,"name":"","type":"tool_use"}],"role":"user"},{"role":"assistant"}])");
}

// What a chat client sends reaches the provider in the form it takes: images as source blocks,
// the system prompt once, each role's consecutive messages as one turn, and only signed
// thinking.
TEST(AnthropicRequest, WhatOtherWiresSendArrivesAsTheProviderTakesIt) {
  // Called only for its initialisation, which the chat adapter lookup below relies on.
  anthropic();
  auto chat = *get_adapter(kOpenAIChat);
  auto r = *chat->decode_request(parse(R"({"messages":[
      {"role":"system","content":"Be brief."},
      {"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}},
        {"type":"image_url","image_url":{"url":"https://example.test/cat.png"}}]},
      {"role":"assistant","reasoning_content":"unsigned","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},
        {"id":"b","function":{"name":"f","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"a","content":"1"},{"role":"tool","tool_call_id":"b","content":"2"}]})"));
  // The data URL is split, so "data:image/png;base64,iVBO" gives media_type "image/png" and data
  // "iVBO", while the https address becomes a url source. The argument string "{}" turns into an
  // object. The members max_tokens and model are written although the chat request set neither.
  EXPECT_EQ(dump(*parse(encode(r))),
            R"({"max_tokens":4096,"messages":[{"content":[{"text":"see","type":"text"},)"
            R"({"source":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"source":{"type":"url","url":"https://example.test/cat.png"},"type":"image"}],"role":"user"},)"
            R"({"content":[{"id":"a","input":{},"name":"f","type":"tool_use"},{"id":"b","input":{},"name":"f","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":[{"text":"1","type":"text"}],"tool_use_id":"a","type":"tool_result"},)"
            R"({"content":[{"text":"2","type":"text"}],"tool_use_id":"b","type":"tool_result"}],"role":"user"}],)"
            R"("model":"","system":"Be brief."})");

  // And back: image blocks decode to the neutral image; a chat client gets a data URL.
  auto back = decode(R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0lG"}},
      {"type":"image","source":{"type":"file","file_id":"f1"}}]}]})");
  auto body = dump(*chat->encode_request(back));
  EXPECT_NE(body.find(R"({"image_url":{"url":"data:image/gif;base64,R0lG"},"type":"image_url"})"), std::string::npos) << body;
  // A file id can't be turned into an image URL, so it must not show up anywhere in the chat body.
  EXPECT_EQ(body.find("f1"), std::string::npos) << body;
}

TEST(AnthropicResponse, FilterReasonAndCachedUsage) {
  auto a = anthropic();
  // Input on this wire leaves the cache out; the neutral input holds it, and the total adds up.
  auto r = a->decode_response(parse(R"({"content":[],"stop_reason":"refusal",
      "usage":{"input_tokens":60,"output_tokens":30,"cache_read_input_tokens":40,"cache_creation_input_tokens":5}})"));
  EXPECT_EQ(r->stop_reason, "content_filter");
  // The neutral input is 60 + 40 + 5 = 105, and the total is 105 + 30 = 135.
  EXPECT_EQ(dump_ir(*r->usage),
            R"({"input_tokens":105,"output_tokens":30,"total_tokens":135,"cache_read_input_tokens":40,"cache_creation_input_tokens":5})");
  auto out = dump(*a->encode_response(*r));
  EXPECT_NE(out.find(R"("stop_reason":"refusal")"), std::string::npos) << out;
  // Encoding takes the cache counts out again: 105 - 40 - 5 = 60. Without that subtraction, a
  // round trip would count cached tokens twice. The total has no member on this wire.
  EXPECT_NE(out.find(R"("usage":{"cache_creation_input_tokens":5,"cache_read_input_tokens":40,"input_tokens":60,"output_tokens":30})"),
            std::string::npos) << out;
}

TEST(AnthropicResponse, DecodeAndEncode) {
  auto a = anthropic();
  auto r = a->decode_response(parse(R"({"id":"msg_1","model":"m","content":[{"type":"text","text":"hi"},
      {"type":"tool_use","id":"u","name":"f","input":{}}],"stop_reason":"end_turn",
      "usage":{"input_tokens":5,"output_tokens":2,"cache_read_input_tokens":0,"cache_creation_input_tokens":3}})"));
  // The stop reason came in as end_turn but leaves as tool_use, because the content holds a tool
  // call. The input count goes from 5 to 8 and back to 5, and a cache count of zero is left out.
  EXPECT_EQ(dump(*a->encode_response(*r)),
            R"({"content":[{"text":"hi","type":"text"},{"id":"u","input":{},"name":"f","type":"tool_use"}],"id":"msg_1","model":"m","role":"assistant",)"
            R"("stop_reason":"tool_use","stop_sequence":null,"type":"message","usage":{"cache_creation_input_tokens":3,"input_tokens":5,"output_tokens":2}})");
  // A response with nothing but a stop reason still gets an empty content array and an explicit
  // null stop_sequence, but no usage object.
  IRResponse empty;
  empty.stop_reason = "max_tokens";
  EXPECT_EQ(dump(*a->encode_response(empty)),
            R"({"content":[],"id":"","model":"","role":"assistant","stop_reason":"max_tokens","stop_sequence":null,"type":"message"})");
}

// Runs the events in order through one state and flattens the results. An event may yield none,
// one or several neutral events, so positions in the output don't match positions in the input.
std::vector<std::string> decode_stream(std::vector<std::string> events) {
  auto a = anthropic();
  auto st = a->new_stream_state();
  std::vector<std::string> out;
  for (const auto& e : events) {
    auto evs = a->decode_stream_event(parse(e), st.get());
    EXPECT_TRUE(evs);
    for (const auto& ev : *evs) out.push_back(dump_ir(ev));
  }
  return out;
}

TEST(AnthropicStream, Decode) {
  // Sixteen events give thirteen. The server_tool_use start yields nothing, so the first text
  // delta at index 2 also opens a text part. A text delta after the stop is dropped, while the
  // later thinking delta at index 3 still passes. Usage builds on remembered counts: 25 + 40 = 65,
  // then a new input of 30 gives 70. A missing stop reason and "pause_turn" both become
  // "end_turn". The error text is the type, a colon and the message, so with both absent only ": "
  // remains.
  EXPECT_EQ(decode_stream({R"({"type":"message_start","message":{"id":"m1","model":"c","usage":{"input_tokens":25,"output_tokens":1}}})",
                           R"({"type":"content_block_start","index":2,"content_block":{"type":"server_tool_use"}})",
                           R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"a"}})",
                           R"({"type":"content_block_stop","index":2})",
                           R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"late"}})",
                           R"({"type":"content_block_start","index":3,"content_block":{"type":"thinking","thinking":"","signature":"s"}})",
                           R"({"type":"content_block_stop","index":3})",
                           R"({"type":"content_block_delta","index":3,"delta":{"type":"thinking_delta","thinking":"t"}})",
                           R"({"type":"content_block_delta","index":3,"delta":{"type":"signature_delta","signature":"x"}})",
                           R"({"type":"ping"})",
                           R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":40}})",
                           R"({"type":"message_delta","delta":{},"usage":{"output_tokens":40,"input_tokens":30}})",
                           R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"}})",
                           R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
                           R"({"type":"error"})", R"({"type":"message_stop"})"}),
            (std::vector<std::string>{
                R"({"type":"message_start","response_id":"m1","response_model":"c","usage":{"input_tokens":25,"output_tokens":1,"total_tokens":26}})",
                R"({"type":"content_part_start","index":2,"part":{"type":"text"}})",
                R"({"type":"content_part_delta","index":2,"delta_text":"a"})",
                R"({"type":"content_part_stop","index":2})",
                R"({"type":"content_part_start","index":3,"part":{"type":"reasoning","reasoning":{"content":"","signature":"s","subtype":"thinking"}}})",
                R"({"type":"content_part_stop","index":3})",
                R"({"type":"content_part_delta","index":3,"delta_text":"t","delta_type":"reasoning"})",
                R"({"type":"message_delta","stop_reason":"tool_use","usage":{"input_tokens":25,"output_tokens":40,"total_tokens":65}})",
                R"({"type":"message_delta","stop_reason":"end_turn","usage":{"input_tokens":30,"output_tokens":40,"total_tokens":70}})",
                R"({"type":"message_delta","stop_reason":"end_turn"})",
                R"({"type":"error","error_message":"overloaded_error: Overloaded","error_type":"overloaded_error"})",
                R"({"type":"error","error_message":": "})",
                R"({"type":"done"})",
            }));
  // A state made by another adapter is reported as an error. A ping would otherwise yield nothing,
  // so the state is checked even for events that don't use it.
  auto chat_state = (*get_adapter(kOpenAIChat))->new_stream_state();
  auto wrong = anthropic()->decode_stream_event(parse(R"({"type":"ping"})"), chat_state.get());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "anthropic: invalid stream state type");
  EXPECT_FALSE(anthropic()->decode_stream_event(parse("{}"), nullptr));
}

// The index defaults to 0 for events that belong to no content part. Tests set the payload fields
// they need afterwards.
IRStreamEvent ev(std::string type, std::int64_t index = 0) {
  IRStreamEvent e;
  e.type = std::move(type);
  e.index = index;
  return e;
}

TEST(AnthropicStream, EncodeNumbersBlocksInStartOrder) {
  // The state maps each neutral index to the next free wire index when its block opens: 5, 7, 9
  // and 11 become 0, 1, 2 and 3. Deltas and stops that follow must use the same state to find
  // their block.
  auto a = anthropic();
  auto st = a->new_stream_state();
  // The chat decoder's shape: reasoning deltas marked by delta_type at IR index 5, text at 7,
  // a call at 9 without a start; and a reasoning start whose part has no record.
  auto think = ev("content_part_delta", 5);
  think.delta_text = "hm";
  think.delta_type = "reasoning";
  // Carries no delta_type, yet is sent as thinking, because the block at index 5 was already
  // opened as one.
  auto think2 = ev("content_part_delta", 5);
  think2.delta_text = "m";
  auto text = ev("content_part_delta", 7);
  text.delta_text = "hi";
  // Must not reach the output: this delta also has text, and it is the text that opens the block
  // and is sent.
  text.delta_json = "ignored";
  // Arguments for a call that was never started make the encoder open a tool_use block first. Its
  // id is built from the neutral index, "toolu_stream_9", and its name is empty.
  auto args = ev("content_part_delta", 9);
  args.delta_json = "{}";
  // The part says "reasoning" but has no reasoning record, so the encoder has to open an empty
  // thinking block without reading one.
  auto bare = ev("content_part_start", 11);
  bare.part = std::make_shared<IRContentPart>(IRContentPart{.type = "reasoning"});
  // Without a stop reason or usage, the encoder writes "end_turn" and zero counts.
  auto delta = ev("message_delta");
  // With no error_type set, the wire error gets the type "error".
  auto err = ev("error");
  err.error_message = "x";
  std::vector<std::string> out;
  // The order matters, since each delta is read against the blocks opened so far. The second delta
  // at index 7 has no payload and yields nothing, as does the ping.
  for (const auto& e : {ev("message_start"), think, think2, ev("content_part_stop", 5), text, args, bare, ev("content_part_delta", 7),
                        delta, err, ev("done"), ev("ping")}) {
    // One event can become two objects, such as a block start followed by its delta, so twelve
    // events give thirteen lines.
    auto objs = a->encode_stream_event(e, st.get());
    for (const auto& o : *objs) out.push_back(dump(o));
  }
  EXPECT_EQ(out, (std::vector<std::string>{
                     R"({"message":{"content":[],"id":"","model":"","role":"assistant","type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})",
                     R"({"content_block":{"thinking":"","type":"thinking"},"index":0,"type":"content_block_start"})",
                     R"({"delta":{"thinking":"hm","type":"thinking_delta"},"index":0,"type":"content_block_delta"})",
                     R"({"delta":{"thinking":"m","type":"thinking_delta"},"index":0,"type":"content_block_delta"})",
                     R"({"index":0,"type":"content_block_stop"})",
                     R"({"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"})",
                     R"({"delta":{"text":"hi","type":"text_delta"},"index":1,"type":"content_block_delta"})",
                     R"({"content_block":{"id":"toolu_stream_9","input":{},"name":"","type":"tool_use"},"index":2,"type":"content_block_start"})",
                     R"({"delta":{"partial_json":"{}","type":"input_json_delta"},"index":2,"type":"content_block_delta"})",
                     R"({"content_block":{"thinking":"","type":"thinking"},"index":3,"type":"content_block_start"})",
                     R"({"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":0,"output_tokens":0}})",
                     R"({"error":{"message":"x","type":"error"},"type":"error"})",
                     R"({"type":"message_stop"})",
                 }));
}

}  // namespace
}  // namespace malvoss::llmprotocol
