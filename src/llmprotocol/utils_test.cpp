/*
 * Fixes the exact results of the wire JSON helpers, tool argument fallbacks, event frames and the
 * JSON form of the IR types. Inputs are mostly JSON literals read by test::parse, and outputs are
 * compared as complete values or texts. A change in key order, escaping or number handling
 * therefore shows up here.
 */
#include "llmprotocol/utils.hpp"

#include <gtest/gtest.h>

#include "llmprotocol/test_support.hpp"

namespace malvoss::llmprotocol {
namespace {

using test::parse;

// The first list gives "xy": the image element and the bare string "s" add nothing. A lone "z"
// loses its quotes, while null, 2.5 and true come back as their JSON text.
TEST(Utils, ContentToString) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"([{"type":"text","text":"x"},{"type":"image_url","image_url":{"url":"u"}},"s",{"type":"text","text":"y"}])", "xy"},
      {R"([])", ""},
      {R"("z")", "z"},
      {"null", "null"},
      {R"({"b":1,"a":"<&>"})", R"({"a":"\u003c\u0026\u003e","b":1})"},
      {"2.5", "2.5"},
      {"true", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_to_string(*parse(c.in)), c.want) << c.in;
}

// Walks down the fallbacks. A valid raw text keeps even its outer spaces and beats `obj`. The
// cut-off {"z": gives way to `obj`, but is returned as it stands when there is no parsed value.
// With neither, the result is "{}".
TEST(Utils, CanonicalToolArguments) {
  auto obj = parse(R"({"q":"<x>","a":1})");
  EXPECT_EQ(canonical_tool_arguments(R"(  {"z": 1} )", obj), R"(  {"z": 1} )");
  EXPECT_EQ(canonical_tool_arguments(R"({"z":)", obj), R"({"a":1,"q":"\u003cx\u003e"})");
  EXPECT_EQ(canonical_tool_arguments(R"({"z":)", nullptr), R"({"z":)");
  EXPECT_EQ(canonical_tool_arguments("", nullptr), "{}");
  EXPECT_EQ(canonical_tool_arguments("", obj), R"({"a":1,"q":"\u003cx\u003e"})");
}

TEST(Utils, Accessors) {
  // One body holds a member for each case. Its numbers cover a fraction of each sign, doubles
  // beyond both int64 limits, and an unsigned value above the signed maximum.
  auto body = parse(R"({"s":"t","n":3.9,"neg":-3.9,"big":1e30,"small":-1e30,"i":7,"u":18446744073709551615,
                        "b":true,"l":["a",1,"b",null],"o":{"image_url":{"url":"U"}},"p":{"image_url":"plain"}})");
  // `o` refers into `body`, which has to stay alive for the rest of the test.
  const auto& o = body->get_object();
  EXPECT_EQ(get_string(o, "s"), "t");
  EXPECT_EQ(get_string(o, "n"), "");
  EXPECT_EQ(get_int(o, "n"), 3);
  // -3 and not -4: the fraction is cut off toward zero, not rounded down.
  EXPECT_EQ(get_int(o, "neg"), -3);
  EXPECT_EQ(get_int(o, "big"), INT64_MAX);
  EXPECT_EQ(get_int(o, "small"), INT64_MIN);
  // This value takes the unsigned branch of number_to_int, while "big" above takes the double
  // branch. Both end at the same limit.
  EXPECT_EQ(get_int(o, "u"), INT64_MAX);
  EXPECT_EQ(get_int(o, "i"), 7);
  EXPECT_EQ(get_int(o, "s"), std::nullopt);
  EXPECT_EQ(get_int_default(o, "missing"), 0);
  EXPECT_EQ(get_float(o, "i"), 7.0);
  // A boolean is not a number here, so true does not become 1.0.
  EXPECT_EQ(get_float(o, "b"), std::nullopt);
  EXPECT_TRUE(get_bool(o, "b"));
  EXPECT_FALSE(get_bool(o, "s"));
  EXPECT_EQ(get_string_list(o, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(get_string_list(o, "s"), std::nullopt);
  // "o" is present but is an object, so the shared empty array is returned.
  EXPECT_EQ(get_list(o, "o").size(), 0u);
  EXPECT_EQ(get_string_from_map(o, {"o", "image_url", "url"}), "U");
  // The walk stops at "image_url", whose value is the text "plain" and cannot be entered to look
  // for "url".
  EXPECT_EQ(get_string_from_map(o, {"p", "image_url", "url"}), "");
  EXPECT_EQ(get_string_from_map(o, {}), "");
  // A body that is not an object reads as empty.
  EXPECT_EQ(get_string(as_object(*parse("[1]")), "s"), "");
}

// The texts are joined with nothing between them, and the image leaves no trace.
TEST(Utils, TextContentSkipsOtherParts) {
  IRMessage m;
  m.parts = {{.type = "text", .text = "a"}, {.type = "image"}, {.type = "text", .text = "b"}};
  EXPECT_EQ(get_text_content(m), "ab");
}

// Shows which fields are written. A temperature of 0 and a false flag count as set and appear,
// while empty metadata and the extensions do not.
TEST(Utils, IRJsonForm) {
  IRRequest r;
  r.model = "m";
  r.temperature = 0.0;  // set, though zero: written
  r.parallel_tool_calls = false;
  r.metadata = parse("{}");  // empty object: omitted
  r.extensions["openai_chat"] = parse(R"({"n":2})");  // never written
  IRMessage m;
  m.role = "tool";
  auto res = std::make_shared<IRToolResultPart>();
  res->tool_call_id = "c1";
  res->content = {{.type = "text", .text = "<ok>"}};
  m.parts = {{.type = "tool_result", .tool_result = res},
             {.type = "image", .metadata = {{"url", "u"}, {"mime_type", "image/png"}}}};
  r.messages.push_back(m);
  IRToolDecl t;
  t.type = "function";
  t.name = "f";
  // "b" is given before "a" and comes out after it, because embedded JSON is written with sorted
  // keys. The request's own fields do not follow the alphabet: "model" precedes "messages".
  t.parameters = parse(R"({"type":"object","properties":{"b":{},"a":{}}})");
  r.tools.push_back(t);
  r.tool_choice = std::make_shared<IRToolChoice>(IRToolChoice{"auto", ""});
  EXPECT_EQ(test::dump_ir(r),
            R"({"model":"m","messages":[{"role":"tool","parts":[{"type":"tool_result","tool_result":{"tool_call_id":"c1",)"
            R"("content":[{"type":"text","text":"\u003cok\u003e"}]}},{"type":"image","metadata":{"mime_type":"image/png","url":"u"}}]}],)"
            R"("tools":[{"type":"function","name":"f","parameters":{"properties":{"a":{},"b":{}},"type":"object"}}],)"
            R"("tool_choice":{"type":"auto"},"temperature":0,"parallel_tool_calls":false})");

  IRStreamEvent ev;
  ev.type = "message_delta";
  // A default usage still writes its three counts as zeros. The provider_raw set on the next line
  // must not appear in the output.
  ev.usage = std::make_shared<IRUsage>();
  ev.usage->provider_raw = parse(R"({"x":1})");
  EXPECT_EQ(test::dump_ir(ev), R"({"type":"message_delta","usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0}})");
}

// The name "x" vanishes for openai_chat, which gets a data line alone. The last two protocols get
// an event line first. A "type" that is a number gives an empty name.
TEST(Utils, SseFrames) {
  EXPECT_EQ(sse_frame("openai_chat", "x", "{}"), "data: {}\n\n");
  EXPECT_EQ(sse_frame("gemini", "", "{}"), "data: {}\n\n");
  EXPECT_EQ(sse_frame("anthropic_messages", "message_stop", "{}"), "event: message_stop\ndata: {}\n\n");
  EXPECT_EQ(sse_frame("openai_responses", "error", "{}"), "event: error\ndata: {}\n\n");
  EXPECT_EQ(sse_event_name(*parse(R"({"type":"ping"})")), "ping");
  EXPECT_EQ(sse_event_name(*parse(R"({"type":1})")), "");
}

}  // namespace
}  // namespace malvoss::llmprotocol
