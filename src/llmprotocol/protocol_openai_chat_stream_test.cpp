/*
 * Checks both directions of the chat protocol's streaming: upstream chunks decoded into IR events,
 * and IR events encoded into chunks. Two helpers push a whole sequence through one stream state,
 * because part indexes, call numbers and the model name depend on what came earlier in the stream.
 * Results are flattened to JSON lines and compared as exact text, so order, member order and
 * omitted members all count. The decoding cases sit in a table of independent streams, while
 * encoding runs one long sequence plus a short one without an opening event.
 */
#include <gtest/gtest.h>

#include "llmprotocol/test_support.hpp"

namespace malvoss::llmprotocol {
namespace {

using test::dump;
using test::dump_ir;
using test::parse;

// Decodes chunks in order through one state; one IR JSON line per event.
std::vector<std::string> decode_all(std::vector<std::string> chunks) {
  // The state is made once per sequence. With a new one for every chunk, a fragment that names its
  // call by upstream index alone would find no open call, and part numbering would restart at 0.
  auto a = test::chat();
  auto st = a->new_stream_state();
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    // A chunk can give no event or several. Text arriving after reasoning gives two, the stop of
    // part 0 and the delta at index 1, while an empty delta without a finish reason gives none.
    auto evs = a->decode_stream_event(parse(c), st.get());
    EXPECT_TRUE(evs);
    for (const auto& e : *evs) out.push_back(dump_ir(e));
  }
  return out;
}

using Lines = std::vector<std::string>;

// Usage joins the last event of its chunk. With an empty choices list it gets a message_delta of
// its own, but with a choice that yields no event it is dropped. A total the upstream leaves out
// stays 0 here: 2 and 3 tokens decode to a total of 0, not 5.
TEST(OpenAIChatStreamDecode, Chunks) {
  struct Case {
    const char* name;
    Lines chunks;
    // Events of all chunks in one list; index 0 is left out of the dump. In the mixed row
    // reasoning takes 0, text 1, the call at upstream 3 takes 2 and the one at 7 takes 3. Later
    // text opens 4, yet the last arguments still go to 3, because a call keeps its index. Calls
    // get no stop event when another part begins, unlike text and reasoning.
    Lines want;
  } cases[] = {
      {"role chunk opens the message",
       {R"({"id":"c1","model":"m","choices":[{"delta":{"role":"assistant","content":""}}]})"},
       {R"({"type":"message_start","response_id":"c1","response_model":"m"})"}},
      {"usage without choices", {R"({"choices":[],"usage":{"prompt_tokens":2,"completion_tokens":3}})", R"({"id":"x"})"},
       {R"({"type":"message_delta","usage":{"input_tokens":2,"output_tokens":3,"total_tokens":0}})"}},
      {"finish reasons",
       {R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", R"({"choices":[{"delta":{},"finish_reason":"length"}]})",
        R"({"choices":[{"delta":{},"finish_reason":null}]})",
        R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":1}})"},
       {R"({"type":"message_delta","stop_reason":"tool_use"})", R"({"type":"message_delta","stop_reason":"max_tokens"})",
        R"({"type":"message_delta","stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":0,"total_tokens":0}})"}},
      {"usage rides on the chunk's last event; dropped without one",
       {R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":1}})",
        R"({"choices":[{"delta":{}}],"usage":{"prompt_tokens":9}})"},
       {R"({"type":"content_part_delta","delta_text":"a","usage":{"input_tokens":1,"output_tokens":0,"total_tokens":0}})"}},
      {"a streamed call: start, then fragments; a repeated id still carries its fragment",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"arguments":":1}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":5,"function":{"arguments":"lost"}},{"index":0}]}}]})"},
       {R"({"type":"content_part_start","part":{"type":"tool_call","tool_call":{"id":"c","name":"f"}}})",
        R"({"type":"content_part_delta","delta_json":"{\"a\""})", R"({"type":"content_part_delta","delta_json":":1}"})"}},
      // Text, reasoning and each call get their own index in order of first appearance; a run
      // another part interrupts is stopped, and text after it opens a new index.
      {"reasoning, text, calls at upstream 3 and 7, text again",
       {R"({"choices":[{"delta":{"reasoning_content":"r"}}]})", R"({"choices":[{"delta":{"content":"a"}}]})",
        R"({"choices":[{"delta":{"content":"b"}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"c3","function":{"name":"f","arguments":"{}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":7,"id":"c7","function":{"name":"g"}}]}}]})",
        R"({"choices":[{"delta":{"content":"z"}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":7,"function":{"arguments":"{}"}}]}}]})"},
       {R"({"type":"content_part_delta","delta_text":"r","delta_type":"reasoning"})",
        R"({"type":"content_part_stop"})",
        R"({"type":"content_part_delta","index":1,"delta_text":"a"})",
        R"({"type":"content_part_delta","index":1,"delta_text":"b"})",
        R"({"type":"content_part_stop","index":1})",
        R"({"type":"content_part_start","index":2,"part":{"type":"tool_call","tool_call":{"id":"c3","name":"f"}}})",
        R"({"type":"content_part_delta","index":2,"delta_json":"{}"})",
        R"({"type":"content_part_start","index":3,"part":{"type":"tool_call","tool_call":{"id":"c7","name":"g"}}})",
        R"({"type":"content_part_delta","index":4,"delta_text":"z"})",
        R"({"type":"content_part_stop","index":4})",
        R"({"type":"content_part_delta","index":3,"delta_json":"{}"})"}},
      {"a filtered answer keeps its reason",
       {R"({"choices":[{"delta":{},"finish_reason":"content_filter"}]})"},
       {R"({"type":"message_delta","stop_reason":"content_filter"})"}},
      {"a failure mid-stream keeps the provider's words, with or without a choice",
       {R"({"choices":[{"delta":{},"finish_reason":"error"}],"error":{"message":"upstream overloaded","type":"server_error"}})",
        R"({"error":{"message":"quota gone","type":"insufficient_quota"}})"},
       {R"({"type":"error","error_message":"upstream overloaded","error_type":"server_error"})",
        R"({"type":"error","error_message":"quota gone","error_type":"insufficient_quota"})"}},
      {"shapes that give nothing", {R"({})", R"({"choices":"x"})", R"([1,2])", R"({"choices":[7]})"}, {}},
  };
  // Every row gets a state of its own through decode_all, so rows can be added or reordered
  // freely.
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.chunks), c.want) << c.name;
}

// Encodes events in order through one state; one JSON line per chunk.
Lines encode_all(const std::vector<IRStreamEvent>& evs) {
  // The state carries the model name from message_start into later chunks and maps event indexes
  // to call numbers, so the events of one answer must share it.
  auto a = test::chat();
  auto st = a->new_stream_state();
  Lines out;
  for (const auto& e : evs) {
    // An event may give no chunk, as a part stop does, or two, as a delta with both a stop reason
    // and usage does.
    auto chunks = a->encode_stream_event(e, st.get());
    EXPECT_TRUE(chunks);
    for (const auto& c : *chunks) out.push_back(dump(c));
  }
  return out;
}

IRStreamEvent ev(std::string type, std::int64_t index = 0) {
  IRStreamEvent e;
  e.type = std::move(type);
  e.index = index;
  return e;
}

// Builds the start of a tool call. The arguments are a parsed JSON value here, while later
// fragments are raw text in delta_json.
IRStreamEvent call_start(std::int64_t index, std::string id, std::string name, JsonPtr args = nullptr) {
  auto e = ev("content_part_start", index);
  // Both the part and its tool call are held by pointer and start out null, so each is allocated
  // before its members are set.
  e.part = std::make_shared<IRContentPart>();
  e.part->type = "tool_call";
  e.part->tool_call = std::make_shared<IRToolCallPart>();
  e.part->tool_call->id = std::move(id);
  e.part->tool_call->name = std::move(name);
  e.part->tool_call->arguments_json = std::move(args);
  return e;
}

TEST(OpenAIChatStreamEncode, Events) {
  auto start = ev("message_start");
  // No response_id is set, and the chunks then carry the id "chatcmpl-stream".
  start.response_model = "m";
  auto think = ev("content_part_delta", 0);
  think.delta_text = "hmm";
  think.delta_type = "reasoning";
  auto text = ev("content_part_delta", 1);
  text.delta_text = "hi";
  auto frag = ev("content_part_delta", 2);
  frag.delta_json = "{\"a\":";
  // Index 5 belongs to the second call, which the client sees as call 1; index 2 becomes call 0.
  // Chat numbers calls among themselves, without counting text or reasoning parts.
  auto frag2 = ev("content_part_delta", 5);
  frag2.delta_json = "1}";
  auto both = ev("message_delta");
  both.stop_reason = "tool_use";
  // The total of 99 disagrees with the counts on purpose: the chunk must show 15, the sum of 10
  // and 5.
  both.usage = std::make_shared<IRUsage>(IRUsage{.input_tokens = 10, .output_tokens = 5, .total_tokens = 99});
  // An error without a message gives just the finish reason "error"; one with a message also gets
  // an error member.
  auto err = ev("error");
  auto err2 = ev("error");
  err2.error_message = "overloaded";
  err2.error_type = "server_error";

  const std::string head = R"({"choices":)";
  // Members are dumped in name order, so usage follows object and error falls between created and
  // id. The chunks that have either one therefore spell out their ending instead of using this
  // tail.
  const std::string tail = R"(,"created":1700000000,"id":"chatcmpl-stream","model":"m","object":"chat.completion.chunk"})";
  auto chunk = [&](std::string choices) { return head + choices + tail; };
  // Sixteen events give twelve chunks: the bare part start, the two part stops, done and ping are
  // silent, and the delta with stop reason and usage gives two. The first call starts with an
  // empty object, written as empty arguments text; writing "{}" would spoil the fragments the
  // client appends to it.
  EXPECT_EQ(encode_all({start, ev("content_part_start", 0), think, ev("content_part_stop", 0), text,
                        // An Anthropic-style numbering (tool at 2) and a call that comes whole.
                        call_start(2, "c1", "f", parse("{}")), frag, call_start(5, "c2", "g", parse(R"({"b":2})")), frag2,
                        ev("content_part_stop", 2), both, ev("message_delta"), err, err2, ev("done"), ev("ping")}),
            (Lines{
                chunk(R"([{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}])"),
                // Reasoning has its own member, never the answer's content.
                chunk(R"([{"delta":{"reasoning_content":"hmm"},"finish_reason":null,"index":0}])"),
                chunk(R"([{"delta":{"content":"hi"},"finish_reason":null,"index":0}])"),
                chunk(R"([{"delta":{"tool_calls":[{"function":{"arguments":"","name":"f"},"id":"c1","index":0,"type":"function"}]},"finish_reason":null,"index":0}])"),
                chunk(R"([{"delta":{"tool_calls":[{"function":{"arguments":"{\"a\":"},"index":0}]},"finish_reason":null,"index":0}])"),
                chunk(R"([{"delta":{"tool_calls":[{"function":{"arguments":"{\"b\":2}","name":"g"},"id":"c2","index":1,"type":"function"}]},"finish_reason":null,"index":0}])"),
                chunk(R"([{"delta":{"tool_calls":[{"function":{"arguments":"1}"},"index":1}]},"finish_reason":null,"index":0}])"),
                chunk(R"([{"delta":{},"finish_reason":"tool_calls","index":0}])"),
                head + "[]" + R"(,"created":1700000000,"id":"chatcmpl-stream","model":"m","object":"chat.completion.chunk","usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})",
                chunk(R"([{"delta":{},"finish_reason":"stop","index":0}])"),
                chunk(R"([{"delta":{},"finish_reason":"error","index":0}])"),
                head + R"([{"delta":{},"finish_reason":"error","index":0}])" + R"(,"created":1700000000,"error":{"message":"overloaded","type":"server_error"},"id":"chatcmpl-stream","model":"m","object":"chat.completion.chunk"})",
            }));
}

// A delta with usage and no stop reason gives the usage chunk alone, whereas the delta with
// neither, in the test above, finishes with "stop". Without a message_start the model is an empty
// string.
TEST(OpenAIChatStreamEncode, UsageOnlyDeltaAndUnnamedModel) {
  auto u = ev("message_delta");
  // The cached count of 0 adds no prompt_tokens_details, and the total is computed as 1 + 0.
  u.usage = std::make_shared<IRUsage>(IRUsage{.input_tokens = 1, .cache_read_input_tokens = 0});
  EXPECT_EQ(encode_all({u}),
            (Lines{R"({"choices":[],"created":1700000000,"id":"chatcmpl-stream","model":"","object":"chat.completion.chunk",)"
                   R"("usage":{"completion_tokens":0,"prompt_tokens":1,"total_tokens":1}})"}));
}

}  // namespace
}  // namespace malvoss::llmprotocol
