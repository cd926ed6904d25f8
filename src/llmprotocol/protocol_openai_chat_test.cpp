/*
 * Checks whole chat requests and responses in both directions between JSON bodies and the IR, and
 * the shortcuts that turn one chat answer into another without it. Request tests mostly decode a
 * body and encode it again, so any normalisation shows up as a difference between input and
 * expected text. Response tests first pin the conversion against literal text. The conversion then
 * serves as the yardstick for chat_response_to_chat, which works on a parsed tree, and for
 * read_chat_answer with write_chat_answer, which work from the raw text.
 */
#include <gtest/gtest.h>

#include "llmprotocol/test_support.hpp"
#include "platform/json/json.hpp"

namespace malvoss::llmprotocol {
namespace {

using test::dump;
using test::dump_ir;
using test::parse;

// Returns an empty request after a failed decode, so the caller can go on while the test is
// already marked as failed. ASSERT_TRUE can't be used here, since it returns without a value and
// this function has one to return.
IRRequest decode(std::string_view body) {
  auto r = test::chat()->decode_request(parse(body));
  EXPECT_TRUE(r);
  return r ? *r : IRRequest{};
}

std::string encode(const IRRequest& r) {
  auto b = test::chat()->encode_request(r);
  EXPECT_TRUE(b);
  return b ? dump(*b) : "";
}

// Nothing but the IRRequest passes from decoding to encoding, as each helper asks for its own
// adapter. A member that survives must therefore have a place in the IR.
std::string round_trip(std::string_view body) { return encode(decode(body)); }

// The texts "A" and "B" are joined without a separator into r.system, yet both messages also stay
// in the list, the developer one under the role "system". Encoding writes r.system as the first
// message and passes over those entries; otherwise the client's instructions would appear twice.
TEST(OpenAIChatRequest, SystemMessagesJoinAndMoveToTheFront) {
  auto r = decode(R"({"model":"m","messages":[{"role":"system","content":"A"},{"role":"user","content":"hi"},
                      {"role":"developer","content":[{"type":"text","text":"B"}]}]})");
  EXPECT_EQ(r.system, "AB");
  // Fatal on a wrong size, because the next check reads index 2.
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[2].role, "system");
  EXPECT_EQ(encode(r),
            R"({"messages":[{"content":"AB","role":"system"},{"content":"hi","role":"user"}],"model":"m"})");
}

// Zero is a value and not an absence: a temperature of 0 comes back as 0, while "hot" is treated
// as if the member were missing. Fractions are cut, not rounded, where an integer is needed, so
// 500.7 becomes 500 and 40.9 becomes 40. With two token limits the larger wins: 1000 and 500 give
// 1000.
TEST(OpenAIChatRequest, ScalarMembers) {
  struct Case {
    const char* name;
    // None of these bodies has messages, and decoding must still succeed.
    const char* body;
    const char* want;  // the encoded body without "messages" and "model"
  } cases[] = {
      {"larger max wins", R"({"max_tokens":1000,"max_completion_tokens":500})", R"({"max_completion_tokens":1000})"},
      {"max_completion_tokens alone", R"({"max_completion_tokens":500.7})", R"({"max_completion_tokens":500})"},
      {"stop string", R"({"stop":"x"})", R"({"stop":["x"]})"},
      {"empty stop string", R"({"stop":""})", R"({})"},
      {"stop list skips non-strings", R"({"stop":["a",1,"b"]})", R"({"stop":["a","b"]})"},
      {"extension members back", R"({"n":2,"logprobs":true,"model":"m"})", R"({"logprobs":true,"n":2})"},
      {"parallel false and store dropped", R"({"parallel_tool_calls":false,"store":true})", R"({})"},
      {"parallel true", R"({"parallel_tool_calls":true})", R"({"parallel_tool_calls":true})"},
      {"wrong kinds count as absent", R"({"temperature":"hot","top_k":"x","seed":[1],"stream":1})", R"({})"},
      {"numbers", R"({"temperature":0,"top_p":0.5,"top_k":40.9,"seed":7,"frequency_penalty":-1,"presence_penalty":1.5})",
       R"({"frequency_penalty":-1,"presence_penalty":1.5,"seed":7,"temperature":0,"top_k":40,"top_p":0.5})"},
      {"stream, options, metadata, user, effort",
       R"({"stream":true,"stream_options":{"include_usage":true},"metadata":{},"user":"u","reasoning_effort":"high"})",
       R"({"reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true},"user":"u"})"},
      {"tool choice required", R"({"tool_choice":"required"})", R"({"tool_choice":"required"})"},
      {"tool choice none", R"({"tool_choice":"none"})", R"({"tool_choice":"none"})"},
      {"tool choice unknown string", R"({"tool_choice":"sometimes"})", R"({"tool_choice":"auto"})"},
      {"tool choice function", R"({"tool_choice":{"type":"function","function":{"name":"f"}}})",
       R"({"tool_choice":{"function":{"name":"f"},"type":"function"}})"},
      {"tool choice other object", R"({"tool_choice":{"type":"allowed_tools"}})", R"({"tool_choice":"auto"})"},
      {"tool choice null", R"({"tool_choice":null})", R"({})"},
      {"tool choice number", R"({"tool_choice":3})", R"({})"},
      {"tools", R"({"tools":[{"type":"custom","custom":{}},{"type":"function","function":{"name":"f"}},
                  {"type":"function","function":{"name":"g","description":"d","parameters":{"type":"object"},"strict":true}}]})",
       R"({"tools":[{"function":{"description":"","name":"f","parameters":null},"type":"function"},)"
       R"({"function":{"description":"d","name":"g","parameters":{"type":"object"}},"type":"function"}]})"},
      {"json_object drops schema", R"({"response_format":{"type":"json_object","json_schema":{"a":1}}})",
       R"({"response_format":{"type":"json_object"}})"},
      {"json_schema keeps schema", R"({"response_format":{"type":"json_schema","json_schema":{"a":1}}})",
       R"({"response_format":{"json_schema":{"a":1},"type":"json_schema"}})"},
  };
  for (const auto& c : cases) {
    auto out = parse(round_trip(c.body));
    // A copy of the object, so the erasures below leave the parsed body alone.
    auto obj = out->get_object();
    // An absent list is written as an empty one. This has to be checked before the member is
    // erased.
    EXPECT_EQ(dump(obj["messages"]), "[]") << c.name;
    obj.erase("messages");
    // The encoder writes a model even when the body gave none, so it is removed here to keep the
    // expected texts short.
    obj.erase("model");
    EXPECT_EQ(dump(obj), c.want) << c.name;
  }
  // The round trip can't show this: decoding keeps the false, and it is the encoder that leaves it
  // out.
  EXPECT_EQ(decode(R"({"parallel_tool_calls":false})").parallel_tool_calls, false);
  // A member with a field of its own must not land among the extensions as well.
  EXPECT_TRUE(decode(R"({"model":"m"})").extensions.empty());
  // An unfamiliar object keeps its type in the IR; "auto" appears at encoding.
  EXPECT_EQ(decode(R"({"tool_choice":{"type":"allowed_tools"}})").tool_choice->type, "allowed_tools");
  EXPECT_EQ(decode(R"({"tool_choice":{"type":"function"}})").tool_choice->type, "function");
}

// Neighbouring assistant messages that carry calls become one, and reasoning found in any of them
// moves along: calls 1, 2 and 3 join with the reasoning "r". The tool message ends that run, so
// call 4 stands alone. Broken arguments such as "{oops" become "{}", and a call that isn't an
// object keeps its place in the list with an empty id and name.
TEST(OpenAIChatRequest, Messages) {
  struct Case {
    const char* name;
    // The raw text of the messages array, pasted into a body by the loop below.
    const char* messages;
    // A list of texts alone collapses into one string, "a" and "b" giving "ab", while an image
    // among them keeps the list form. Missing content is written as an empty string for user and
    // assistant, but left out for a tool message.
    const char* want;
  } cases[] = {
      {"assistant with text, reasoning and a call",
       R"([{"role":"assistant","content":"x","reasoning_content":"r","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}])",
       R"([{"content":"x","reasoning_content":"r","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},"id":"c","type":"function"}]}])"},
      {"arguments that are not JSON, a call that is not an object",
       R"([{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{oops"}},7]}])",
       R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c","type":"function"},)"
       R"({"function":{"arguments":"{}","name":""},"id":"","type":"function"}]}])"},
      {"text, image, text stays a list",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u","detail":"high"}},{"type":"text","text":"b"}]}])",
       R"([{"content":[{"text":"a","type":"text"},{"image_url":{"url":"u"},"type":"image_url"},{"text":"b","type":"text"}],"role":"user"}])"},
      {"texts only become a string; audio and file dropped",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"input_audio"},{"type":"file"},{"type":"text","text":"b"}]}])",
       R"([{"content":"ab","role":"user"}])"},
      {"image given as a plain string",
       R"([{"role":"user","content":[{"type":"image_url","image_url":"u"}]}])",
       R"([{"content":[{"image_url":{"url":""},"type":"image_url"}],"role":"user"}])"},
      {"tool message with a list of texts",
       R"([{"role":"tool","tool_call_id":"c","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])",
       R"([{"content":"ab","role":"tool","tool_call_id":"c"}])"},
      {"tool message without content", R"([{"role":"tool","tool_call_id":"c"}])",
       R"([{"role":"tool","tool_call_id":"c"}])"},
      {"calls in separate assistant messages merge",
       R"([{"role":"assistant","tool_calls":[{"id":"1","function":{"name":"f","arguments":"{}"}}]},
           {"role":"assistant","tool_calls":[{"id":"2","function":{"name":"g","arguments":"{}"}}],"reasoning_content":"r"},
           {"role":"assistant","tool_calls":[{"id":"3","function":{"name":"h","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"1","content":"ok"},
           {"role":"assistant","tool_calls":[{"id":"4","function":{"name":"k","arguments":"{}"}}]}])",
       R"([{"reasoning_content":"r","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":"f"},"id":"1","type":"function"},)"
       R"({"function":{"arguments":"{}","name":"g"},"id":"2","type":"function"},)"
       R"({"function":{"arguments":"{}","name":"h"},"id":"3","type":"function"}]},)"
       R"({"content":"ok","role":"tool","tool_call_id":"1"},)"
       R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"k"},"id":"4","type":"function"}]}])"},
      {"a text turn is not a merge target",
       R"([{"role":"assistant","content":"t"},{"role":"assistant","tool_calls":[{"id":"1","function":{"name":"f"}}]}])",
       R"([{"content":"t","role":"assistant"},{"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"1","type":"function"}]}])"},
      {"message without content", R"([{"role":"user"},{"role":"assistant"}])",
       R"([{"content":"","role":"user"},{"content":"","role":"assistant"}])"},
  };
  for (const auto& c : cases) {
    // The explicit std::string is needed because two character pointers can't be added.
    auto out = parse(round_trip(std::string(R"({"model":"m","messages":)") + c.messages + "}"));
    EXPECT_EQ(dump(out->get_object().at("messages")), c.want) << c.name;
  }
  // The order of parts is checked on the IR, since chat JSON keeps calls, reasoning and text in
  // separate members and would hide it. Requests put calls first and text last, whatever the order
  // in the body. A call with nothing but an id still counts as a part.
  auto r = decode(R"({"messages":[{"role":"assistant","content":"x","reasoning_content":"r","tool_calls":[{"id":"c"}]}]})");
  ASSERT_EQ(r.messages[0].parts.size(), 3u);
  EXPECT_EQ(r.messages[0].parts[0].type, "tool_call");
  EXPECT_EQ(r.messages[0].parts[1].type, "reasoning");
  EXPECT_EQ(r.messages[0].parts[2].type, "text");
}

// Encoding cases that only other protocols' decoders produce.
TEST(OpenAIChatRequest, EncodesIRShapes) {
  // Builds a tool result part. Empty text adds no content part at all, which is different from a
  // text part that is empty: result "3" must come out without a content member.
  auto result = [](std::string id, std::string text, std::string error) {
    IRContentPart p{.type = "tool_result", .tool_result = std::make_shared<IRToolResultPart>()};
    p.tool_result->tool_call_id = std::move(id);
    if (!text.empty()) p.tool_result->content.push_back({.type = "text", .text = std::move(text)});
    // Result "2" has an error and no text, so its error becomes the content of the tool message.
    p.tool_result->error = std::move(error);
    return p;
  };
  IRRequest r;
  r.model = "m";
  // Text split around a tool result; a user message of results only leaves only tool messages.
  r.messages.push_back({.role = "user", .parts = {{.type = "text", .text = "before"}, result("1", "r1", ""),
                                                  {.type = "text", .text = "after"}}});
  // Two results give two tool messages and no empty user message beside them.
  r.messages.push_back({.role = "user", .parts = {result("2", "", "boom"), result("3", "", "")}});
  // With no parts at all the user turn is kept, with empty content.
  r.messages.push_back({.role = "user", .parts = {}});
  // The first message splits into three in the order of its parts: "before", the result "r1", then
  // "after". Gathering the texts into one user message would move one of them across the result.
  EXPECT_EQ(dump(parse(encode(r))->get_object().at("messages")),
            R"([{"content":"before","role":"user"},{"content":"r1","role":"tool","tool_call_id":"1"},)"
            R"({"content":"after","role":"user"},{"content":"boom","role":"tool","tool_call_id":"2"},)"
            R"({"role":"tool","tool_call_id":"3"},{"content":"","role":"user"}])");
}

// Only the first choice is read, so "ignored" must not show up anywhere. The cached count of 3 is
// a share of the 10 prompt tokens and isn't added to the total.
TEST(OpenAIChatResponse, DecodeAndEncode) {
  auto a = test::chat();
  auto resp = a->decode_response(parse(
      R"({"id":"chatcmpl-1","model":"m","created":5.5,"choices":[{"message":{"role":"assistant","content":"hi",
          "reasoning_content":"r","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{\"a\":1}"}}]},
          "finish_reason":"tool_calls"},{"message":{"content":"ignored"}}],
          "usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":999,"prompt_tokens_details":{"cached_tokens":3}}})"));
  // Stops here on failure, since everything below dereferences the response.
  ASSERT_TRUE(resp);
  // The call's arguments arrive as a string and are held as parsed JSON. Parts come as text, call,
  // reasoning, unlike in requests. The upstream total of 999 is kept as sent, and created is cut
  // from 5.5 to 5.
  EXPECT_EQ(dump_ir(*resp),
            R"({"id":"chatcmpl-1","model":"m","created":5,"content":[{"type":"text","text":"hi"},)"
            R"({"type":"tool_call","tool_call":{"id":"c","name":"f","arguments_json":{"a":1},"status":"completed"}},)"
            R"({"type":"reasoning","reasoning":{"content":"r"}}],)"
            R"("usage":{"input_tokens":10,"output_tokens":5,"total_tokens":999,"cache_read_input_tokens":3},"stop_reason":"tool_use"})");
  auto out = a->encode_response(*resp);
  ASSERT_TRUE(out);
  // The total is computed afresh, 10 + 5 = 15, so the 999 held in the IR doesn't reach the client.
  // The arguments turn back into a string.
  EXPECT_EQ(dump(*out),
            R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"hi","reasoning_content":"r","role":"assistant",)"
            R"("tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},"id":"c","type":"function"}]}}],)"
            R"("created":5,"id":"chatcmpl-1","model":"m","object":"chat.completion",)"
            R"("usage":{"completion_tokens":5,"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":3},"total_tokens":15}})");
}

// The two mappings aren't exact inverses: "stop_sequence" and an empty reason are both written as
// "stop", which decodes to "end_turn".
TEST(OpenAIChatResponse, Mappings) {
  auto a = test::chat();
  struct Case {
    // Raw JSON text with its own quotes, so that null and the number 3 can be pasted in as well.
    const char* finish;
    const char* ir;
  } decode_cases[] = {{R"("stop")", "end_turn"},       {R"("length")", "max_tokens"}, {R"("tool_calls")", "tool_use"},
                      {R"("error")", "error"},         {R"("content_filter")", "content_filter"},
                      {"null", "end_turn"},            {"3", "end_turn"}};
  for (const auto& c : decode_cases) {
    auto r = a->decode_response(parse(std::string(R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]},"finish_reason":)") +
                                      c.finish + "}]}"));
    EXPECT_EQ(r->stop_reason, c.ir) << c.finish;
    EXPECT_TRUE(r->content.empty()) << "a list content is not read";
  }
  // With no choice there is no stop reason at all, whereas a choice whose reason is null counts as
  // "end_turn".
  EXPECT_EQ(a->decode_response(parse(R"({"choices":[]})"))->stop_reason, "");

  struct Enc {
    const char* stop;
    const char* id;
    const char* finish;
    // The prefix is added unless the id already begins with "chatcmpl", hyphen or not: "abc"
    // becomes "chatcmpl-abc", "chatcmpl123" stays as it is, and an empty id leaves the bare
    // prefix.
    const char* want_id;
  } encode_cases[] = {{"stop_sequence", "abc", "stop", "chatcmpl-abc"},
                      {"content_filter", "chatcmpl123", "content_filter", "chatcmpl123"},
                      {"max_tokens", "", "length", "chatcmpl-"},
                      {"", "x", "stop", "chatcmpl-x"}};
  for (const auto& c : encode_cases) {
    IRResponse r;
    r.id = c.id;
    r.stop_reason = c.stop;
    // Reasoning without any text makes the content null, not an empty string.
    r.content = {{.type = "reasoning", .reasoning = std::make_shared<IRReasoningPart>(IRReasoningPart{.content = "r"})}};
    auto out = a->encode_response(r);
    auto& o = out->as_object();
    EXPECT_EQ(dump(o["id"]), std::string("\"") + c.want_id + "\"");
    EXPECT_EQ(dump(o["choices"]), std::string(R"([{"finish_reason":")") + c.finish +
                                      R"(","index":0,"message":{"content":null,"reasoning_content":"r","role":"assistant"}}])");
    // The response sets no creation time, so the adapter's clock fills it in, and the test
    // adapter's clock is fixed.
    EXPECT_EQ(o["created"].as_int64(), test::kNow);
    // Usage missing from the IR is left out, not written as zeros.
    EXPECT_FALSE(o.contains("usage"));
  }
}

// The chat-to-chat answer is written without the neutral form; it must be the very text the
// conversion gives, whatever the upstream sent.
TEST(OpenAIChatResponse, DirectWriteMatchesConversion) {
  auto a = test::chat();
  // The bodies mix wrong kinds, extreme numbers, odd characters and repeated members. In the last
  // one the names "choices" and "id" come partly as escapes, so a reader has to compare names
  // after unescaping: the empty list then replaces the earlier choices, and the id is "esc".
  const char* bodies[] = {
      R"({"id":"chatcmpl-1","model":"m","created":5.5,"system_fingerprint":"fp","choices":[{"index":0,"message":{"role":"assistant",
          "content":"hi <b> & \u2028 \ud800","reasoning_content":"r","tool_calls":[{"id":"c","function":{"name":"f",
          "arguments":"{\"z\":1,\"a\":\"<\"}"}},{"id":"d","function":{"name":"g","arguments":"not json"}},
          {"function":{"arguments":"[1]"}},7]},"finish_reason":"tool_calls"},{"message":{"content":"ignored"}}],
          "usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":999,"prompt_tokens_details":{"cached_tokens":3},
          "completion_tokens_details":{"reasoning_tokens":2}}})",
      R"({"id":"x","model":7,"created":-3,"choices":[{"message":{"content":[{"type":"text","text":"x"}]},"finish_reason":"length"}],
          "usage":{"prompt_tokens":18446744073709551615,"prompt_tokens_details":{"cached_tokens":0}}})",
      R"({"choices":[{"message":{"content":""},"finish_reason":"content_filter"}],"usage":"none"})",
      R"({"choices":[3,{"message":{"content":"second"}}],"created":1e30,"usage":{"completion_tokens":1.9e3,"prompt_tokens":-2}})",
      R"({"choices":[],"id":"chatcmplabc","usage":{}})",
      R"({"choices":"no","id":null})",
      R"({"choices":[{"finish_reason":"error","message":{"content":"\u00e9\n","tool_calls":{}}}]})",
      R"({"choices":[{"finish_reason":"stop","message":null}],"model":"m","created":1700000001})",
      R"({})",
      R"([1])",
      // Duplicate keys: the last wins at every level, as in a tree.
      R"({"choices":[{"message":{"content":"a","reasoning_content":"r","content":5},"finish_reason":"stop","finish_reason":3}],
          "choices":[{"message":{"content":"b\n","reasoning_content":"th\u00e9"},"message":{"content":"c<"},"finish_reason":"length"}],
          "id":"x","id":"y","model":"m","model":{},"created":9,"created":"9","usage":{"prompt_tokens":1},"usage":null})",
      R"({"usage":[1],"usage":{"completion_tokens":4,"completion_tokens":6},"choices":[{"finish_reason":"stop",
          "message":{"tool_calls":[{"id":"a","function":{"name":"n","arguments":"{\"k\":1}"},"function":{"arguments":"{}"}},
          {"id":"b","id":7,"type":"function","function":{"name":"m"}}],"tool_calls":5}}, "x"],
          "c\u0068oices":[], "i\u0064":"esc", "extra":{"deep":[1,2.5,-0,{"n":null}]}} )",
  };
  for (const char* body : bodies) {
    auto v = parse(body);
    auto ir = a->decode_response(v);
    // A fatal check leaves the whole test, so bodies after a failing one aren't tried; the message
    // shows which one it was.
    ASSERT_TRUE(ir) << body;
    auto enc = a->encode_response(*ir);
    ASSERT_TRUE(enc) << body;
    auto direct = chat_response_to_chat(*v);
    ASSERT_TRUE(direct) << body;
    // Compared as text, so member order, escaping and number format must agree too. Both sides
    // come from the code under test; the literal expectations in DecodeAndEncode are what fix the
    // format itself.
    EXPECT_EQ(*direct, dump(*enc)) << body;
    // Read from the text, no tree: the same answer, and the same neutral form for other clients.
    auto read = read_chat_answer(body);
    // The tree route gives an answer even for the body [1], but the text reader takes nothing
    // except an object. The loop has to move on here, as there is no answer to dereference below.
    if (!v->is_object()) {
      EXPECT_FALSE(read) << body;
      continue;
    }
    ASSERT_TRUE(read) << body;
    auto written = write_chat_answer(*read);
    ASSERT_TRUE(written) << body;
    EXPECT_EQ(*written, *direct) << body;
    // Needed besides the text comparison because the written answer loses details. In the first
    // body the upstream total of 999 is in the IR but is written as 15, so a reader that lost it
    // would still pass the check above.
    EXPECT_EQ(dump_ir(decode_chat_answer(*read)), dump_ir(*ir)) << body;
  }
}

// What a tree parse refuses is refused when the answer is read from its text.
TEST(OpenAIChatResponse, TextReadRefusesWhatParseRefuses) {
  // The second text has its oversized number in a member the answer doesn't use, so skipped values
  // must be checked as well. The fourth is a complete object followed by another one.
  const char* texts[] = {
      R"({"choices":[],"usage":{"prompt_tokens":1e999}})",  // out of float64's range
      R"({"id":"x","extra":[-1e400]})",
      R"({"id":"x")",
      R"({"id":"x"} {})",
      R"("text")",
      "",
  };
  for (const char* text : texts) {
    // The two conditions are joined because "text" is valid JSON that parses but isn't an object,
    // while the others fail to parse. Testing the result first also guards the dereference.
    EXPECT_FALSE(platform::json::parse(text) && platform::json::parse(text)->is_object()) << text;
    EXPECT_FALSE(read_chat_answer(text)) << text;
  }
  // Whitespace around the object is allowed. The integer is too large for 64 bits but well within
  // float64's range, so unlike 1e999 it is accepted. An ordinary literal is used so that \n is a
  // real line break.
  auto spaced = read_chat_answer(" {\"id\":\"x\",\"n\":123456789012345678901234} \n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->id, "x");
}

}  // namespace
}  // namespace malvoss::llmprotocol
