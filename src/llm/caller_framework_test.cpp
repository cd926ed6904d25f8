/*
 * Drives CallerFramework against scripted HTTP upstreams and checks three things for an exchange:
 * the result the caller hands back, the JSON that went upstream, and the CallRecord left behind.
 * Fixture joins an in-memory model store and recorder to the caller, and its model points at the
 * fake server, so a test starts the server first and builds the Fixture from its address. Blocking
 * calls and streams are covered separately because they build different requests and different
 * records. The last test checks how request values and model values combine into the client's
 * configuration.
 */
#include "llm/caller_framework.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "platform/json/json.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_llm.hpp"

namespace malvoss::llm {
namespace {

namespace bj = boost::json;
using platform::Context;
using testing::FakeHttpServer;
using testing::FakeLlm;
using testing::FakeReply;
using testing::FakeTurn;

// Models are searched at the time of each get(), so a test may add or edit entries in `models`
// after the caller has been built.
class FakeManager final : public Manager {
 public:
  Result<ModelConfig> get(const Context&, std::uint64_t org_id, std::uint64_t model_id, std::string_view) override {
    // Id 0 is refused before the search, which gives it a message distinct from an unknown id.
    if (model_id == 0) return platform::fail("model id is required");
    // Both id and organisation must match, so a model owned by another organisation gives the same
    // "model not found" as one that does not exist.
    for (const auto& m : models)
      if (m.id == model_id && m.org_id == org_id) return m;
    return platform::fail("model not found");
  }
  // The caller resolves models through get() alone.
  Result<ModelConfig> create(const Context&, std::uint64_t, const CreateRequest&) override { return unused(); }
  Status delete_model(const Context&, std::uint64_t, std::uint64_t) override { return unused(); }
  Result<ModelConfig> get_by_model_code(const Context&, std::uint64_t, std::string_view) override { return unused(); }
  Result<ModelConfig> get_by_model_id(const Context&, std::uint64_t, std::uint64_t) override { return unused(); }
  Result<ModelConfig> get_by_model_name(const Context&, std::uint64_t, std::string_view) override { return unused(); }
  Result<ModelConfig> get_default(const Context&, std::uint64_t) override { return unused(); }
  Result<ListModelResult> list(const Context&, std::uint64_t, const ListRequest&) override { return unused(); }
  Result<ModelConfig> set_default(const Context&, std::uint64_t, std::uint64_t) override { return unused(); }
  Result<ModelConfig> set_status(const Context&, std::uint64_t, std::uint64_t, std::string_view) override {
    return unused();
  }
  Result<TestResult> test_connectivity(const Context&, std::uint64_t, const TestRequest&) override { return unused(); }
  Result<ModelConfig> update(const Context&, std::uint64_t, std::uint64_t, const UpdateRequest&) override {
    return unused();
  }
  // Returning the bare std::unexpected lets one helper serve overrides of different result types,
  // since it converts to each of them.
  static std::unexpected<platform::Error> unused() { return platform::fail("not used by the caller"); }
  std::vector<ModelConfig> models;
};

class MemRecorder final : public Recorder {
 public:
  Result<CallPage> list_calls(const Context&, std::uint64_t, std::int64_t, std::int64_t,
                              const ListCallsFilter&) override {
    return CallPage{};
  }
  // The record is stored before the failure is returned, so a test with `fail` set can still
  // inspect what the caller tried to write.
  Status record_call(const Context&, const CallRecord& r) override {
    std::lock_guard lk(mu);
    records.push_back(r);
    if (fail) return platform::fail("database is down");
    return {};
  }
  Status shutdown(const Context&) override { return {}; }
  std::mutex mu;
  std::vector<CallRecord> records;
  bool fail = false;
};

class Sink final : public StreamSink {
 public:
  // The text is kept and an error returned all the same: the stream test still expects success and
  // the full answer, which holds only if the caller ignores this status.
  Status emit_message_delta(const Context&, std::string_view t) override {
    text += t;
    return platform::fail("ignored");
  }
  Status emit_reasoning_delta(const Context&, std::string_view t) override {
    reasoning += t;
    return {};
  }
  std::string text, reasoning;
};

// Member order matters: `caller` is initialised from the three members above it and destroyed
// before them. It is given the address of `clock`, so a copied or moved Fixture would leave its
// caller pointing at the old clock.
struct Fixture {
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  std::shared_ptr<MemRecorder> recorder = std::make_shared<MemRecorder>();
  platform::ManualClock clock;
  CallerFramework caller{manager, recorder, &clock};

  explicit Fixture(const std::string& base_url, std::string provider = "openai") {
    manager->models.push_back(ModelConfig{.id = 7, .org_id = 1, .provider = provider, .model_name = "fake-model",
                                          .base_url = base_url, .api_key = "sk-x"});
  }
};

// Drops the last three characters without looking at them, so the argument must end in "/v1":
// "host/v1" has 7 characters and 4 are kept, giving "host".
std::string root_of(const std::string& base_v1) { return base_v1.substr(0, base_v1.size() - 3); }

TEST(CallerFramework, CallRecordsAndFailures) {
  FakeLlm llm;
  // Turns are used up in order, so the same request succeeds the first time and gets the 500 the
  // second. The angle brackets are there for the escaping check on the recorded output.
  llm.script({FakeTurn::say("fine <ok>"), FakeTurn::error(500, "exploded")});
  Fixture f(root_of(llm.base_url()));
  // The address has lost its "/v1", so the request reaches the fake only if the caller adds it
  // back because of this flag.
  f.manager->models[0].base_url_has_v1 = true;
  auto ctx = with_ctx_string(Context::background(), kCtxClientIP, "10.0.0.9");

  // The roles are awkward on purpose: " Assistant " must be trimmed and lower-cased, "developer"
  // must become "user", and the blank content must be kept rather than dropped.
  CallRequest req{.model_id = 7, .messages = {{" Assistant ", "before"}, {"developer", "  "}},
                  .system_prompt = "sys", .caller_type = "skill_translator", .req_id = "r1", .project_id = 3};
  auto ok = f.caller.call(ctx, 1, req);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->message->content, "fine <ok>");
  EXPECT_EQ(*ok->usage, (Usage{.input_tokens = 10, .output_tokens = 5, .total_tokens = 15, .prompt_tokens = 10}));
  // Parsing and serializing again makes the comparison independent of whitespace in the body.
  // `auto` copies the array out of the temporary, so it can be compared with the recorded input
  // further down.
  auto sent = platform::json::parse(llm.chat_requests()[0].body)->as_object().at("messages");
  EXPECT_EQ(bj::serialize(sent),
            R"([{"role":"system","content":"sys"},{"role":"assistant","content":"before"},{"role":"user","content":"  "}])");

  auto bad = f.caller.call(ctx, 1, req);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("exploded"), std::string::npos);

  ASSERT_EQ(f.recorder->records.size(), 2u);
  const auto& r0 = f.recorder->records[0];
  EXPECT_EQ(r0.entry_protocol, "framework_chat");
  EXPECT_FALSE(r0.is_stream);
  EXPECT_TRUE(r0.success);
  EXPECT_EQ(r0.model_id, 7u);
  EXPECT_EQ(r0.org_id, 1u);
  EXPECT_EQ(r0.client_ip, "10.0.0.9");
  EXPECT_EQ(r0.caller_type, "skill_translator");
  EXPECT_EQ(r0.project_id, 3u);
  EXPECT_EQ(r0.total_tokens, 15);
  // A blocking call records the messages as sent, with roles normalised and the system prompt
  // included.
  EXPECT_EQ(r0.input, bj::serialize(sent));
  EXPECT_EQ(r0.input_len, static_cast<std::int64_t>(r0.input.size()));
  EXPECT_TRUE(r0.output.starts_with(R"({"role":"assistant","content":"fine \u003cok\u003e","response_meta":)"))
      << r0.output;
  const auto& r1 = f.recorder->records[1];
  EXPECT_FALSE(r1.success);
  // With no message to serialize the output is the JSON text null, hence the length of 4.
  EXPECT_EQ(r1.output, "null");
  EXPECT_EQ(r1.output_len, 4);
  EXPECT_EQ(r1.message, bad.error().message());
  EXPECT_EQ(r1.total_tokens, 0);
}

TEST(CallerFramework, RefusalsWithoutRecord) {
  FakeLlm llm;
  Fixture f(llm.base_url());
  f.manager->models.push_back(ModelConfig{.id = 8, .org_id = 1, .provider = "acme", .model_name = "m", .api_key = "k"});
  Sink sink;
  struct Row {
    std::uint64_t model_id;
    std::string want;
  };
  for (const auto& row : {Row{0, "resolve model config: model id is required"},
                          Row{7, ""},  // organisation 2 owns no model 7
                          Row{8, R"(create framework chat model: llm provider "acme" is not supported)"}}) {
    // An empty `want` marks the row asked for by organisation 2: model 7 exists, but under
    // organisation 1, so the lookup fails.
    std::uint64_t org = row.want.empty() ? 2 : 1;
    std::string want = row.want.empty() ? "resolve model config: model not found" : row.want;
    CallRequest req{.model_id = row.model_id, .messages = {{"user", "hi"}}};
    EXPECT_EQ(f.caller.call(Context::background(), org, req).error().message(), want);
    EXPECT_EQ(f.caller.stream(Context::background(), org, req, sink).error().message(), want);
  }
  auto raw = f.caller.call_raw(Context::background(), 1, f.manager->models[0], "{}");
  EXPECT_EQ(raw.error->message(), "CallerFramework does not support CallRaw, use CallerHTTP");
  EXPECT_FALSE(raw.result);
  EXPECT_EQ(f.caller.stream_raw(Context::background(), 1, f.manager->models[0], "{}", nullptr).error->message(),
            "CallerFramework does not support StreamRaw, use CallerHTTP");
  EXPECT_TRUE(f.recorder->records.empty());
  EXPECT_TRUE(llm.chat_requests().empty());
}

// Builds one server-sent event; the blank line at its end is what completes it. Without a `finish`
// argument, finish_reason is sent as JSON null, meaning the answer goes on.
std::string chunk(const bj::object& delta, const bj::value& finish = nullptr) {
  bj::object c{{"choices", bj::array{bj::object{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
  return "data: " + bj::serialize(c) + "\n\n";
}

TEST(CallerFramework, StreamTakesTheLastMessage) {
  FakeHttpServer up;
  // The answer is split as "an" and "swer" to show that deltas are joined. No chunk carries usage,
  // so the result must have none.
  up.on("POST /v1/chat/completions",
        FakeReply::sse({chunk({{"reasoning_content", "hmm"}}), chunk({{"content", "an"}}),
                        chunk({{"content", "swer"}}, "stop"), "data: [DONE]\n\n"}));
  Fixture f(up.url() + "/v1");
  f.recorder->fail = true;  // only a warning
  Sink sink;
  CallRequest req{.model_id = 7, .messages = {{"user", "first"}, {"assistant", "the <input>"}}, .system_prompt = "s"};
  auto r = f.caller.stream(Context::background(), 1, req, sink);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sink.text, "answer");
  EXPECT_EQ(sink.reasoning, "hmm");
  EXPECT_EQ(r->message->content, "answer");
  EXPECT_EQ(r->message->extra.count("message_id"), 1u);
  EXPECT_FALSE(r->usage);
  auto sent = platform::json::parse(up.requests()[0].body)->as_object().at("messages");
  // Only the last message goes upstream, and as "user" although the request called it "assistant";
  // "first" is left out.
  EXPECT_EQ(bj::serialize(sent), R"([{"role":"system","content":"s"},{"role":"user","content":"the <input>"}])");
  ASSERT_EQ(f.recorder->records.size(), 1u);
  const auto& rec = f.recorder->records[0];
  EXPECT_EQ(rec.entry_protocol, "framework_flow_stream");
  EXPECT_TRUE(rec.is_stream);
  EXPECT_TRUE(rec.success);
  // The streaming record keeps the request's full message list with its original roles, not the
  // shortened list that was sent, and leaves out the system prompt.
  EXPECT_EQ(rec.input,
            R"([{"Role":"user","Content":"first"},{"Role":"assistant","Content":"the \u003cinput\u003e"}])");
  EXPECT_EQ(rec.output, "answer");
  EXPECT_EQ(rec.output_len, 6);

  // Model 7 resolves here, so this refusal is recorded, unlike those that fail on the model. The
  // recorder still fails, yet the caller must report its own error.
  auto empty = f.caller.stream(Context::background(), 1, CallRequest{.model_id = 7}, sink);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "user input is required");
  ASSERT_EQ(f.recorder->records.size(), 2u);
  EXPECT_FALSE(f.recorder->records[1].success);
  EXPECT_EQ(f.recorder->records[1].message, "user input is required");
}

TEST(FrameworkModelConfig, Fallbacks) {
  struct Row {
    // Optional, so that an explicit 0.0 can be told from no temperature at all.
    std::optional<double> req_temp;
    double model_temp;
    std::optional<std::int64_t> req_max;
    std::int64_t model_max;
    std::optional<float> want_temp;
    std::int64_t want_max;
  };
  // A request temperature wins even at 0.0, while a model temperature of 0 counts as unset. A
  // request maximum wins only when positive: 100 beats 2048, 0 falls back to 2048, and -1 falls
  // back to the model's 0.
  const Row rows[] = {
      {std::nullopt, 0, std::nullopt, 0, std::nullopt, 0},
      {0.0, 0.7, 0, 2048, 0.0f, 2048},
      {std::nullopt, 0.7, 100, 2048, 0.7f, 100},
      {0.2, 0.7, -1, 0, 0.2f, 0},
  };
  for (const auto& row : rows) {
    // The trailing slash must be dropped before "/v1" is added, or the result would hold a double
    // slash.
    ModelConfig cfg{.provider = "openai", .model_name = "m", .base_url = "https://h/api/", .base_url_has_v1 = true,
                    .api_key = "k", .max_tokens = row.model_max, .temperature = row.model_temp};
    CallRequest req{.max_tokens = row.req_max, .temperature = row.req_temp};
    auto mc = framework_model_config(cfg, req);
    EXPECT_EQ(mc.temperature, row.want_temp);
    EXPECT_EQ(mc.max_tokens, row.want_max);
    EXPECT_EQ(mc.base_url, "https://h/api/v1");
  }
  // Both maxima 0: the client sends 4096.
  FakeLlm llm;
  Fixture f(llm.base_url());
  ASSERT_TRUE(f.caller.call(Context::background(), 1, CallRequest{.model_id = 7, .messages = {{"user", "hi"}}}));
  auto body = platform::json::parse(llm.chat_requests()[0].body)->as_object();
  EXPECT_EQ(body.at("max_tokens").to_number<std::int64_t>(), 4096);
  // With no temperature on either side the key is left out altogether, not sent as 0 or null.
  EXPECT_FALSE(body.contains("temperature"));
}

}  // namespace
}  // namespace malvoss::llm
