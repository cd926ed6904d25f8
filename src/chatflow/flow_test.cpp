/*
 * Runs the agent loop against fake HTTP servers: a scripted FakeLlm for ordinary replies, and a
 * FakeHttpServer where the exact stream chunks or a stalled stream matter. Those tests build a
 * real chat model, wrap it in a Flow, run it once, and compare the result with what the requests,
 * the invoker's log or the sink recorded. Runs that pause for a retry or get canceled go on a
 * second thread, so that the test thread can step a ManualClock or cancel meanwhile. The remaining
 * tests call message building, retry matching, schema conversion and usage summing directly.
 */
#include "chatflow/flow.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "platform/json/json.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_llm.hpp"

namespace malvoss::chatflow {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using platform::Context;
using testing::FakeHttpServer;
using testing::FakeLlm;
using testing::FakeReply;
using testing::FakeTurn;

// Kept as one named value so that GenerateTable can match the run's error against it with
// platform::is, beyond comparing text.
const platform::Error ErrToolBroke = platform::Error::make("tool broke");

// Logs each call and then answers with an echo, so a test can find both the name and the arguments
// in the next model request: lookup with {"q":"x"} gives "result of lookup {"q":"x"}". Only the
// name "fail" gives an error.
class FakeInvoker final : public ToolInvoker {
 public:
  Result<std::string> invoke_tool(const Context&, std::string_view name, std::string_view args) override {
    std::lock_guard lk(mu);
    calls.emplace_back(std::string(name), std::string(args));
    // The call is already logged here, which is why the row for a failing invoker still expects
    // "fail" among the tools run.
    if (name == "fail") return std::unexpected(ErrToolBroke);
    return "result of " + std::string(name) + " " + std::string(args);
  }
  std::mutex mu;
  // Tests read this without taking mu, and only after the run has returned.
  std::vector<std::pair<std::string, std::string>> calls;
};

// One piece as the sink received it; kind is "msg" or "reasoning".
struct Delta {
  std::string kind, id, text;
};

// Keeps the deltas in arrival order. The lock matters in CancelDuringStalledStream, where the test
// thread polls all() while the run's thread may be adding.
class RecordingSink final : public StreamSink {
 public:
  Status emit_message_delta(const Context&, std::string_view id, std::string_view text) override {
    add("msg", id, text);
    // A failing result for every text delta means that a flow which began to act on sink results
    // would break the streaming tests.
    return platform::fail("sink errors are ignored");
  }
  Status emit_reasoning_delta(const Context&, std::string_view id, std::string_view text) override {
    add("reasoning", id, text);
    return {};
  }
  void add(const char* kind, std::string_view id, std::string_view text) {
    std::lock_guard lk(mu);
    deltas.push_back({kind, std::string(id), std::string(text)});
  }
  // Returns a copy taken under the lock, so the caller can walk it while more deltas arrive.
  std::vector<Delta> all() {
    std::lock_guard lk(mu);
    return deltas;
  }
  std::mutex mu;
  std::vector<Delta> deltas;
};

// The three tools share one invoker, so its log shows the order of calls across tools. Each takes
// a string "q" that is not listed as required, so calls with "{}" fit the schema too.
std::vector<std::shared_ptr<Tool>> tools_for(const std::shared_ptr<FakeInvoker>& inv) {
  std::vector<std::shared_ptr<Tool>> out;
  for (const char* name : {"lookup", "other", "fail"}) {
    ToolSpec spec{.name = name, .description = "a tool"};
    spec.input_schema.properties["q"] = Property{.type = "string"};
    out.push_back(new_tool(spec, inv));
  }
  return out;
}

// Tests with a plain FakeHttpServer pass its URL plus "/v1", so that the model's requests land on
// the "/v1/chat/completions" route they register.
std::shared_ptr<ChatModel> model_at(const std::string& base_url) {
  ChatModelConfig cfg{.api_key = "k", .model = "fake-model", .base_url = base_url};
  auto m = new_chat_model(Context::background(), &cfg);
  EXPECT_TRUE(m);
  return *m;
}

// The config is a local copy that dies on return, so a flow must not depend on the caller's
// FlowConfig staying alive. Objects it points to, such as the clock, must still outlive the flow's
// runs.
Flow make_flow(FlowConfig cfg) {
  auto f = Flow::create(Context::background(), &cfg);
  EXPECT_TRUE(f) << f.error().message();
  return std::move(*f);
}

// Returns the array by value, since the parsed body it comes from ends with this call.
bj::array messages_of(const testing::RecordedRequest& r) {
  auto v = platform::json::parse(r.body);
  return v->as_object().at("messages").as_array();
}

// The turn-limit row scripts a single turn but expects three requests, so it relies on the fake
// repeating its last turn.
TEST(Flow, GenerateTable) {
  struct Row {
    const char* name;
    std::vector<FakeTurn> script;
    std::int64_t max_iterations;
    std::string want_content;  // "" when the run fails
    std::string want_error_part;
    std::size_t want_requests;
    std::vector<std::string> want_tools_run;
  };
  // A max_iterations of 0 means the default of 50, so only the turn-limit row reaches its limit:
  // the model asks for lookup on each of 3 turns, the tool runs 3 times, and the run then fails
  // instead of sending a fourth request.
  const Row rows[] = {
      {"two-turn tool loop", {FakeTurn::tool_call("lookup", R"({"q":"x"})"), FakeTurn::say("done")}, 0, "done", "", 2,
       {"lookup"}},
      {"unknown tool", {FakeTurn::tool_call("nope", "{}"), FakeTurn::say("sorry")}, 0, "sorry", "", 2, {}},
      {"turn limit", {FakeTurn::tool_call("lookup", "{}")}, 3, "", "limit of 3 model turns", 3, {"lookup", "lookup", "lookup"}},
      {"lower-case too many requests is not retried", {FakeTurn::error(503, "too many requests"), FakeTurn::say("x")},
       0, "", "too many requests", 1, {}},
      {"invoker error ends the run", {FakeTurn::tool_call("fail", "{}"), FakeTurn::say("never")}, 0, "", "tool broke", 1,
       {"fail"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeLlm llm;
    llm.script(row.script);
    auto inv = std::make_shared<FakeInvoker>();
    PlainMessage earlier{"assistant", "earlier answer"};
    auto flow = make_flow({.model = model_at(llm.base_url()), .tools = tools_for(inv), .system_prompt = "be brief",
                           .messages = build_messages({earlier}), .max_iterations = row.max_iterations});
    auto r = flow.generate_with_usage(Context::background(), "question");
    auto reqs = llm.chat_requests();
    EXPECT_EQ(reqs.size(), row.want_requests);
    std::vector<std::string> run;
    // Only names are compared here; the arguments are checked further down through the echoed tool
    // result.
    for (const auto& c : inv->calls) run.push_back(c.first);
    EXPECT_EQ(run, row.want_tools_run);
    // Failing rows end here, with their request count and tool runs already checked. The checks
    // after this need a reply and a second request, which those rows may not have.
    if (row.want_content.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(row.want_error_part), std::string::npos) << r.error().message();
      if (std::string(row.name).starts_with("invoker")) { EXPECT_TRUE(platform::is(r.error(), ErrToolBroke)); }
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first.content, row.want_content);
    // Instruction first, then the history, then the input.
    auto first = messages_of(reqs[0]);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].at("role"), "system");
    EXPECT_EQ(first[0].at("content"), "be brief");
    EXPECT_EQ(first[1].at("content"), "earlier answer");
    EXPECT_EQ(first[2].at("content"), "question");
    // The tool's result (or the unknown-tool answer) is in the second request.
    auto second = messages_of(reqs[1]);
    const auto& result = second.back().as_object();
    EXPECT_EQ(result.at("role"), "tool");
    // The tool result comes last and the assistant message that asked for it just before, so the
    // ids of these two must agree for the model to pair them.
    EXPECT_EQ(result.at("tool_call_id"), second[second.size() - 2].at("tool_calls").at(0).at("id"));
    if (row.want_tools_run.empty())
      EXPECT_EQ(result.at("content"), "Tool \"nope\" does not exist. Please use a valid tool and retry.");
    else
      EXPECT_EQ(result.at("content"), R"(result of lookup {"q":"x"})");
    // Usage summed over both replies.
    ASSERT_TRUE(r->second);
    EXPECT_EQ(*r->second, (Usage{.input_tokens = 20, .output_tokens = 10, .total_tokens = 30, .prompt_tokens = 20}));
  }
}

// The two failures qualify for a retry in different ways: the first body holds no matching phrase,
// so the status 429 must do it, while the second is a 500 whose text holds "qpm limit".
TEST(Flow, RetriesTooManyRequestsWithDoublingPauses) {
  FakeLlm llm;
  llm.script({FakeTurn::error(429, R"({"error":"rate"})"), FakeTurn::error(500, "qpm limit reached"),
              FakeTurn::say("fine")});
  // The flow keeps a plain pointer to this clock, so it is declared first and outlives the run.
  platform::ManualClock clock;
  auto flow = make_flow({.model = model_at(llm.base_url()), .retry_pause = 1s, .clock = &clock});
  auto run = std::async(std::launch::async, [&] { return flow.generate_with_usage(Context::background(), "hi"); });
  // Polls in real time, for at least 20 s before giving up, until the run's thread is waiting on
  // the clock. Advancing before the pause has begun would not count toward it, and the run would
  // then stay paused.
  auto wait_pending = [&] {
    for (int i = 0; i < 20000 && clock.pending() == 0; ++i) std::this_thread::sleep_for(1ms);
    return clock.pending();
  };
  ASSERT_EQ(wait_pending(), 1u);
  EXPECT_EQ(llm.chat_requests().size(), 1u);
  clock.advance(1s);
  ASSERT_EQ(wait_pending(), 1u);
  EXPECT_EQ(llm.chat_requests().size(), 2u);
  clock.advance(1s);  // the second pause is 2 s
  // Still pending after 1 s, which shows that the second pause is longer than the first; the next
  // step completes its 2 s and lets the third request go out.
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(1s);
  auto r = run.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first.content, "fine");
  EXPECT_EQ(llm.chat_requests().size(), 3u);
}

// The bare "429" has nothing on either side, so both ends of the text must count as boundaries. In
// 34291 and 14290 the same digits have other digits next to them and must not match.
TEST(Flow, RetriedErrors) {
  const struct {
    std::string text;
    bool retried;
  } rows[] = {
      {"openai: status 429: rate limited", true},
      {"429", true},
      {"Too Many Requests", true},
      {"qpm limit reached", true},
      // A port or another number holding the digits is no rate limit.
      {"Post \"http://127.0.0.1:34291/v1/chat/completions\": unexpected content type text/html", false},
      {"status 500 after 14290 ms", false},
      {"status 500", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(should_retry_model_error(platform::Error::make(row.text)), row.retried) << row.text;
  }
}

TEST(Flow, RetriesRunOut) {
  FakeLlm llm;
  llm.script({FakeTurn::error(429, "busy")});
  platform::ManualClock clock;
  auto flow = make_flow({.model = model_at(llm.base_url()), .retry_pause = 1s, .clock = &clock});
  // The expected pauses are 1, 2, 4, 8 and 16 s, so a one-minute step of the loop below ends
  // whichever is pending, and the test need not know how many there are.
  auto run = std::async(std::launch::async, [&] { return flow.generate_with_usage(Context::background(), "hi"); });
  while (run.wait_for(1ms) != std::future_status::ready) clock.advance(1min);
  auto r = run.get();
  ASSERT_FALSE(r);
  // kMaxModelRetries counts retries, not attempts: the first call plus 5 retries makes 6 requests.
  EXPECT_EQ(llm.chat_requests().size(), 1u + kMaxModelRetries);
}

TEST(Flow, StreamToolThenAnswer) {
  FakeLlm llm;
  // One reply with both text and a tool call: its text must reach the sink, and the call must
  // still lead to a second turn.
  FakeTurn thinking_out_loud = FakeTurn::tool_call("lookup", R"({"q":"x"})");
  thinking_out_loud.text = "let me look";
  llm.script({thinking_out_loud, FakeTurn::say("the answer is 42")});
  auto inv = std::make_shared<FakeInvoker>();
  auto flow = make_flow({.model = model_at(llm.base_url()), .tools = tools_for(inv)});
  RecordingSink sink;
  auto r = flow.stream_with_usage(Context::background(), "q", &sink);
  ASSERT_TRUE(r) << r.error().message();
  auto deltas = sink.all();
  ASSERT_FALSE(deltas.empty());
  // Deltas in order, no tool result among them; each reply under its own id.
  std::string first_text, second_text, first_id = deltas.front().id, second_id;
  for (const auto& d : deltas) {
    EXPECT_EQ(d.kind, "msg");
    // The first id seen belongs to the tool-calling reply. The next different one is taken as the
    // answer's id, and a third id would fail the comparison.
    if (d.id == first_id) {
      first_text += d.text;
    } else {
      if (second_id.empty()) second_id = d.id;
      EXPECT_EQ(d.id, second_id);
      second_text += d.text;
    }
  }
  EXPECT_EQ(first_text, "let me look");
  EXPECT_EQ(second_text, "the answer is 42");
  EXPECT_NE(first_id, second_id);
  EXPECT_EQ(second_id.size(), 36u);
  EXPECT_EQ(r->first.content, "the answer is 42");
  // Compares the whole map, so an additional key in extra fails as well.
  EXPECT_EQ(r->first.extra, (std::map<std::string, std::string>{{"message_id", second_id}}));
  ASSERT_TRUE(r->second);
  EXPECT_EQ(r->second->total_tokens, 30);
  EXPECT_TRUE(FakeLlm::has_tool_result(llm.chat_requests()[1], "call_1"));
}

// Builds one server-sent event holding a completion chunk. finish stays JSON null for pieces in
// the middle of a reply and is set on the last one.
std::string chunk(const bj::object& delta, const bj::value& finish = nullptr) {
  bj::object c{{"id", "c"}, {"object", "chat.completion.chunk"},
               {"choices", bj::array{bj::object{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
  // The blank line ends the event; without it the reader would join this data with the next
  // chunk's.
  return "data: " + bj::serialize(c) + "\n\n";
}

// Only the first piece of a call has an id and a name. Passing them empty leaves the keys out, so
// a later piece can be matched to its call by index alone.
bj::object call_piece(int index, std::string id, std::string name, std::string args) {
  bj::object fn{{"arguments", args}};
  if (!name.empty()) fn["name"] = name;
  bj::object c{{"index", index}, {"function", fn}};
  if (!id.empty()) {
    c["id"] = id;
    c["type"] = "function";
  }
  return bj::object{{"tool_calls", bj::array{c}}};
}

// Argument pieces of two calls alternate, so they must be gathered per index: {"q": and "one"} at
// index 0 become {"q":"one"}, while index 1 gets "two". The expected log also fixes the order,
// index 0 before index 1.
TEST(Flow, StreamReasoningInterleavedCallsNoUsage) {
  FakeHttpServer up;
  up.on("POST /v1/chat/completions",
        std::vector<FakeReply>{
            FakeReply::sse({chunk({{"role", "assistant"}, {"reasoning_content", "think "}}),
                            chunk({{"reasoning_content", "hard"}}),
                            chunk(call_piece(0, "a", "lookup", R"({"q":)")),
                            chunk(call_piece(1, "b", "other", R"({"q":)")),
                            chunk(call_piece(0, "", "", R"("one"})")),
                            chunk(call_piece(1, "", "", R"("two"})")),
                            chunk(bj::object{}, "tool_calls"), "data: [DONE]\n\n"}),
            FakeReply::sse({chunk({{"content", "both "}}), chunk({{"content", "done"}}, "stop"), "data: [DONE]\n\n"}),
        });
  auto inv = std::make_shared<FakeInvoker>();
  auto flow = make_flow({.model = model_at(up.url() + "/v1"), .tools = tools_for(inv)});
  RecordingSink sink;
  auto r = flow.stream_with_usage(Context::background(), "q", &sink);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(inv->calls, (std::vector<std::pair<std::string, std::string>>{{"lookup", R"({"q":"one"})"},
                                                                          {"other", R"({"q":"two"})"}}));
  auto d = sink.all();
  // Two reasoning pieces and two text pieces; the tool-call chunks between them produce no delta.
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].kind + d[0].text + d[1].kind + d[1].text, "reasoningthink reasoninghard");
  EXPECT_EQ(d[2].text + d[3].text, "both done");
  EXPECT_NE(d[0].id, d[2].id);
  EXPECT_EQ(r->first.extra.at("message_id"), d[3].id);
  // No chunk reported usage, so the sums stay 0 and there is no payload.
  EXPECT_FALSE(r->second);
}

TEST(Flow, CancelDuringStalledStream) {
  FakeHttpServer up;
  up.on("POST /v1/chat/completions",
        FakeReply::sse({chunk({{"content", "partial"}})}).with_fault(testing::Fault::stall_stream));
  auto flow = make_flow({.model = model_at(up.url() + "/v1")});
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  RecordingSink sink;
  auto run = std::async(std::launch::async, [&] { return flow.stream_with_usage(ctx, "q", &sink); });
  ASSERT_TRUE(up.wait_for_stalled(1));
  // A stalled server has sent its chunk, but the flow may not have passed it on yet. Canceling
  // before the sink has it could leave no delta at all and fail the count at the end.
  for (int i = 0; i < 20000 && sink.all().empty(); ++i) std::this_thread::sleep_for(1ms);
  cancel();
  auto r = run.get();
  ASSERT_FALSE(r);
  // The run must report the cancellation itself, not some connection error caused by dropping the
  // stream.
  EXPECT_TRUE(platform::is(r.error(), platform::ErrCanceled)) << r.error().message();
  EXPECT_EQ(sink.all().size(), 1u);
}

TEST(Flow, RefusalsBeforeRunning) {
  EXPECT_EQ(Flow::create(Context::background(), nullptr).error().message(), "flow config is required");
  FlowConfig none;
  EXPECT_EQ(Flow::create(Context::background(), &none).error().message(), "tool-calling model is required");
  // No server is expected at this address: blank input must be refused before a model call, or the
  // messages below would be connection errors.
  auto flow = make_flow({.model = model_at("http://127.0.0.1:1/v1")});
  EXPECT_EQ(flow.generate_with_usage(Context::background(), " \n").error().message(), "user input is required");
  EXPECT_EQ(flow.stream_with_usage(Context::background(), "", nullptr).error().message(), "user input is required");
}

// Seven entries give six messages. "System" becomes "user" because roles match by exact case, the
// assistant entry of two spaces is dropped, and " e " keeps its spaces because trimming only
// decides whether content is blank.
TEST(Messages, BuildAndAppend) {
  auto msgs = build_messages({{"developer", "a"}, {"", "b"}, {"System", "c"}, {"system", "d"}, {"assistant", "  "},
                              {"tool", " e "}, {"assistant", "f"}});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : msgs) got.emplace_back(m.role, m.content);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"user", "a"}, {"user", "b"}, {"user", "c"}, {"system", "d"}, {"tool", " e "}, {"assistant", "f"}}));
  EXPECT_EQ(append_user_message(msgs, "  ").size(), msgs.size());
  auto more = append_user_message(msgs, " hi ");
  EXPECT_EQ(more.back().content, " hi ");
  EXPECT_EQ(more.back().role, "user");
}

// "Integer" comes out as "string", since type names match by exact case and an unknown one falls
// back to string, while the lower-case "integer" of the array items is kept. The properties appear
// in name order, not insertion order, because Schema holds them in a std::map.
TEST(Tools, SchemaConversion) {
  ToolSpec spec{.name = "t", .description = "d"};
  spec.input_schema.type = "object";
  spec.input_schema.required = {"path"};
  spec.input_schema.properties["path"] = Property{.type = "string", .description = "where"};
  spec.input_schema.properties["n"] = Property{.type = "Integer"};
  spec.input_schema.properties["mode"] = Property{.type = "string", .enum_values = {"a", "b"}};
  spec.input_schema.properties["tags"] =
      Property{.type = "array", .items = std::make_shared<Property>(Property{.type = "integer"})};
  auto info = to_tool_info(spec);
  EXPECT_EQ(bj::serialize(to_json_schema(info)),
            R"({"type":"object","properties":{"mode":{"type":"string","enum":["a","b"]},"n":{"type":"string"},)"
            R"("path":{"type":"string","description":"where"},"tags":{"type":"array","items":{"type":"integer"}}},)"
            R"("required":["path"]})");
  EXPECT_FALSE(to_tool_info(ToolSpec{.name = "bare"}).params);
  // new_tool accepts an empty name and a null invoker; the refusal comes later, from info or run.
  auto nameless = new_tool(ToolSpec{}, nullptr);
  EXPECT_EQ(nameless->info(Context::background()).error().message(), "tool name is required");
  EXPECT_EQ(nameless->run(Context::background(), "{}").error().message(), "tool invoker is required");
}

// No total is reported, so it becomes 7 + 3 = 10. The cached 2 counts as cache hits without being
// added to that total, and the message without response_meta changes nothing.
TEST(Usage, TotalFallsBackToTheSum) {
  UsageAccumulator acc;
  EXPECT_FALSE(acc.payload());
  Message m;
  m.response_meta = ResponseMeta{.usage = TokenUsage{.prompt_tokens = 7, .cached_tokens = 2, .completion_tokens = 3}};
  acc.add_message(m);
  acc.add_message(Message{});
  EXPECT_EQ(*acc.payload(), (Usage{.input_tokens = 7, .output_tokens = 3, .total_tokens = 10, .prompt_tokens = 7,
                                   .cache_hit_tokens = 2}));
}

}  // namespace
}  // namespace malvoss::chatflow
