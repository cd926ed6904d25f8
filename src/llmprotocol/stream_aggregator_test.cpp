/*
 * Feeds hand-built event sequences to StreamAggregator and compares the output, event by event, as
 * JSON text. Small builders make the events, run() pushes them through an aggregator in order, and
 * test::dump_ir turns each output event into one line. The table test gives each case a fresh
 * aggregator. The second test keeps one aggregator across several run() calls, so that its state
 * can be checked between them.
 */
#include "llmprotocol/stream_aggregator.hpp"

#include <gtest/gtest.h>

#include "llmprotocol/test_support.hpp"

namespace malvoss::llmprotocol {
namespace {

using Lines = std::vector<std::string>;

// Index 0 is left out of the dumped JSON, so an expected line without an "index" member stands for
// part 0.
IRStreamEvent ev(std::string type, std::int64_t index = 0) {
  IRStreamEvent e;
  e.type = std::move(type);
  e.index = index;
  return e;
}
IRStreamEvent text(std::int64_t index, std::string t) {
  auto e = ev("content_part_delta", index);
  e.delta_text = std::move(t);
  return e;
}
IRStreamEvent args(std::int64_t index, std::string j) {
  auto e = ev("content_part_delta", index);
  e.delta_json = std::move(j);
  return e;
}
// A negative count means no usage at all, so stop_delta("") carries neither a reason nor a usage.
// A count of 0 would still attach a usage, one made of zeros.
IRStreamEvent stop_delta(std::string reason, std::int64_t input_tokens = -1) {
  auto e = ev("message_delta");
  e.stop_reason = std::move(reason);
  if (input_tokens >= 0) e.usage = std::make_shared<IRUsage>(IRUsage{.input_tokens = input_tokens});
  return e;
}

// Feeds the events (a nullopt entry calls finalize) and lists what comes out.
Lines run(const std::vector<std::optional<IRStreamEvent>>& in, StreamAggregator* agg = nullptr) {
  // The local aggregator serves callers that pass none. A caller's own keeps its state from one
  // run() to the next, which lets a test spread a stream over several calls.
  StreamAggregator local;
  if (!agg) agg = &local;
  Lines out;
  for (const auto& e : in) {
    auto got = e ? agg->process_ir_event(*e) : agg->finalize();
    for (const auto& g : got) out.push_back(test::dump_ir(g));
  }
  return out;
}

// The empty optional is the marker that run() turns into a finalize() call.
const std::optional<IRStreamEvent> kFinalize;

TEST(StreamAggregator, RepairsStreams) {
  // A complete tool call start at index 1. Its case expects test::dump_ir(call) in the output, so
  // the aggregator has to pass a start it was given through unchanged.
  auto call = ev("content_part_start", 1);
  call.part = std::make_shared<IRContentPart>(IRContentPart{.id = "c", .type = "tool_call"});
  call.part->tool_call = std::make_shared<IRToolCallPart>(IRToolCallPart{.id = "c", .name = "f"});
  auto err = ev("error");
  err.error_message = "boom";
  auto reasoning = ev("content_part_delta", 4);
  reasoning.delta_type = "reasoning";

  const std::string start = R"({"type":"message_start"})";
  // The closing delta is bare where no stop reason or usage was ever fed in. Cases that did supply
  // them spell out their own closing lines.
  const std::string close_delta = R"({"type":"message_delta"})";
  const std::string done = R"({"type":"done"})";
  struct Case {
    const char* name;
    std::vector<std::optional<IRStreamEvent>> in;
    // The whole list is compared, so a missing, extra or reordered event fails the case. In the
    // index order case the parts open as they arrive (3, 1, 4, 2). Part 4 gets its own stop, so
    // finalize() has only 1, 2 and 3 left to stop, in ascending order.
    Lines want;
  } cases[] = {
      {"deltas only", {text(0, "a"), text(0, "b"), kFinalize},
       {start, R"({"type":"content_part_start","part":{"type":"text"}})", R"({"type":"content_part_delta","delta_text":"a"})",
        R"({"type":"content_part_delta","delta_text":"b"})", R"({"type":"content_part_stop"})", close_delta, done}},
      {"index -1 becomes 0", {text(-1, "a")},
       {start, R"({"type":"content_part_start","part":{"type":"text"}})", R"({"type":"content_part_delta","delta_text":"a"})"}},
      {"tool delta without a start", {args(2, "{}")},
       {start, R"({"type":"content_part_start","index":2,"part":{"id":"item_2","type":"tool_call","tool_call":{"id":"item_2","name":""}}})",
        R"({"type":"content_part_delta","index":2,"delta_json":"{}"})"}},
      {"started call is stopped by the close", {call, args(1, "{}"), kFinalize},
       {start, test::dump_ir(call), R"({"type":"content_part_delta","index":1,"delta_json":"{}"})",
        R"({"type":"content_part_stop","index":1})", close_delta, done}},
      {"unstopped parts close in index order", {text(3, "x"), text(1, "y"), reasoning, text(2, "z"), ev("content_part_stop", 4), kFinalize},
       {start, R"({"type":"content_part_start","index":3,"part":{"type":"text"}})", R"({"type":"content_part_delta","index":3,"delta_text":"x"})",
        R"({"type":"content_part_start","index":1,"part":{"type":"text"}})", R"({"type":"content_part_delta","index":1,"delta_text":"y"})",
        R"({"type":"content_part_start","index":4,"part":{"type":"reasoning"}})", R"({"type":"content_part_delta","index":4,"delta_type":"reasoning"})",
        R"({"type":"content_part_start","index":2,"part":{"type":"text"}})", R"({"type":"content_part_delta","index":2,"delta_text":"z"})",
        R"({"type":"content_part_stop","index":4})",
        R"({"type":"content_part_stop","index":1})", R"({"type":"content_part_stop","index":2})", R"({"type":"content_part_stop","index":3})",
        close_delta, done}},
      {"stop of an unknown part gets a text start", {ev("content_part_stop", 5)},
       {start, R"({"type":"content_part_start","index":5,"part":{"type":"text"}})", R"({"type":"content_part_stop","index":5})"}},
      {"message_delta first, then content", {stop_delta(""), text(0, "a")},
       {start, close_delta, R"({"type":"content_part_start","part":{"type":"text"}})", R"({"type":"content_part_delta","delta_text":"a"})"}},
      {"last stop reason and usage win", {stop_delta("max_tokens", 7), stop_delta(""), kFinalize},
       {start, R"({"type":"message_delta","stop_reason":"max_tokens","usage":{"input_tokens":7,"output_tokens":0,"total_tokens":0}})",
        close_delta,
        R"({"type":"message_delta","stop_reason":"max_tokens","usage":{"input_tokens":7,"output_tokens":0,"total_tokens":0}})",
        R"({"type":"done","usage":{"input_tokens":7,"output_tokens":0,"total_tokens":0}})"}},
      {"error first, then finalize", {err, kFinalize},
       {R"({"type":"error","error_message":"boom"})", start, close_delta, done}},
      {"second done and finalize after done give nothing", {ev("done"), ev("done"), kFinalize, text(0, "late")},
       {start, close_delta, done}},
      {"unknown types are dropped", {ev("ping")}, {}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(run(c.in), c.want) << c.name;
}

TEST(StreamAggregator, UpstreamStartIsKeptAndClosingStateRecorded) {
  StreamAggregator agg;
  auto s = ev("message_start");
  s.response_id = "r";
  s.response_model = "m";
  // Two events in, three out: the given message_start, a synthesised text start for part 0, and
  // the delta. A count of four would point to a second message_start.
  EXPECT_EQ(run({s, text(0, "a")}, &agg).size(), 3u);
  EXPECT_FALSE(agg.is_done());
  // No message_delta has been fed yet, so there is no usage to report.
  EXPECT_EQ(get_usage(&agg), nullptr);
  // The usage of 3 input tokens arrives in a separate call and has to survive until after
  // finalize().
  run({stop_delta("end_turn", 3)}, &agg);
  run({kFinalize}, &agg);
  EXPECT_TRUE(agg.is_done());
  // ASSERT ends the test on a null usage, since the next line dereferences it.
  ASSERT_NE(get_usage(&agg), nullptr);
  EXPECT_EQ(get_usage(&agg)->input_tokens, 3);
  EXPECT_EQ(get_usage(nullptr), nullptr);
}

}  // namespace
}  // namespace malvoss::llmprotocol
