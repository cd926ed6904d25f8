// Real client SDKs (pinned npm packages) at the router, the strict fake provider behind it. One
// table per way a conversion can lose what a client sent or was sent; each row is one SDK call,
// streamed or whole, for an entry protocol in front of an upstream wire.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "modelrouter/fake_llm_router_test_support.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "testing/fake_llm.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::modelrouter {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::FakeLlm;
using testing::FakeTurn;
using testing::RecordedRequest;

const fs::path& kTesting = kTestingDir;

const char* const kSdks[] = {"chat", "responses", "anthropic", "gemini"};
const char* const kUpstreams[] = {"chat", "anthropic", "gemini"};
const char* const kModes[] = {"create", "stream"};

struct Row {
  std::string sdk, upstream, mode;
  std::string name() const { return sdk + "-" + upstream + "-" + mode; }
  bool stream() const { return mode == "stream"; }
};

std::vector<Row> rows(std::vector<std::string> upstreams = {kUpstreams, std::end(kUpstreams)},
                      std::vector<std::string> modes = {kModes, std::end(kModes)}) {
  std::vector<Row> out;
  for (const char* sdk : kSdks)
    for (const auto& up : upstreams)
      for (const auto& mode : modes) out.push_back({sdk, up, mode});
  return out;
}

// The row a request belongs to: its prompt carries "row-<scenario>-<sdk>-<upstream>-<mode>".
std::string row_of(const std::string& body) {
  auto at = body.find("row-");
  if (at == std::string::npos) return "";
  auto end = body.find(')', at);
  return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

struct SdkIntegration : FakeLlmRouter {
  std::string scenario;

  void SetUp() override { start({{"chat", "openai"}, {"anthropic", "Anthropic"}, {"gemini", "gemini", false}}); }

  std::string marker(const Row& r) const { return "row-" + scenario + "-" + r.name(); }

  // Runs every row's SDK call, several at once; the result object of each row by its name.
  std::map<std::string, bj::object> run(const std::string& scn, const std::vector<Row>& rs) {
    scenario = scn;
    EXPECT_TRUE(fs::exists(kTesting / "node_modules/openai")) << "run scripts/setup.sh (npm ci in testing/)";
    std::map<std::string, bj::object> out;
    constexpr std::size_t kAtOnce = 8;
    for (std::size_t first = 0; first < rs.size(); first += kAtOnce) {
      std::vector<std::pair<const Row*, testing::TempDir>> dirs;
      std::vector<testing::ChildProcess> children;
      for (std::size_t i = first; i < std::min(rs.size(), first + kAtOnce); ++i) {
        auto dir = testing::TempDir::create("routersdk");
        auto child = testing::ChildProcess::spawn(
            {.argv = {"node", (kTesting / "modelrouter_sdk_check.mjs").string(), rs[i].sdk, rs[i].mode, root(),
                      keys[rs[i].upstream], "fake-" + rs[i].upstream + ":r42", scn, marker(rs[i])},
             .env = {{"HOME", dir->path().string()}},
             .log = *dir / "node.log"});
        EXPECT_TRUE(child) << (child ? "" : child.error().message());
        if (!child) continue;
        children.push_back(std::move(*child));
        dirs.emplace_back(&rs[i], std::move(*dir));
      }
      for (auto& c : children) c.wait();
      for (auto& [row, dir] : dirs) {
        auto log = platform::read_file((dir / "node.log").string(), 1 << 20).value_or("");
        auto at = log.find("RESULT ");
        auto v = at == std::string::npos ? platform::Result<bj::value>(platform::fail("no result"))
                                         : platform::json::parse(log.substr(at + 7, log.find('\n', at) - at - 7));
        if (!v || !v->is_object()) {
          ADD_FAILURE() << row->name() << ": " << log;
          continue;
        }
        out[row->name()] = v->as_object();
      }
    }
    return out;
  }

  // What the fake received for a row, in order.
  std::vector<FakeLlm::Call> calls_of(const Row& r) const {
    std::vector<FakeLlm::Call> out;
    for (auto& c : llm.calls())
      if (row_of(c.request.body) == marker(r)) out.push_back(std::move(c));
    return out;
  }

  // The row's requests reached the provider as it takes them: none refused, and the system
  // prompt never repeated as a user turn.
  void expect_accepted(const Row& r) const {
    for (const auto& c : calls_of(r)) {
      EXPECT_EQ(c.refused, "") << r.name();
      EXPECT_FALSE(c.system_as_user) << r.name();
    }
  }
};

std::string text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

const bj::object& at(const bj::object& o, std::string_view key) {
  static const bj::object none;
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? v->as_object() : none;
}

std::int64_t num(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return -1;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  return v->is_double() ? static_cast<std::int64_t>(v->as_double()) : -1;
}

// The SDK raised, with `words` in its message.
void expect_raised(const bj::object& res, const std::string& words, const Row& r) {
  ASSERT_TRUE(res.contains("error")) << r.name() << ": " << bj::serialize(res);
  EXPECT_NE(text(res.at("error").as_object(), "message").find(words), std::string::npos) << r.name() << ": " << bj::serialize(res);
}

void expect_no_error(const bj::object& res, const Row& r) {
  EXPECT_FALSE(res.contains("error")) << r.name() << ": " << bj::serialize(res);
}

// The finish each SDK reports for a neutral stop reason.
std::string finish_of(const std::string& sdk, const std::string& stop) {
  static const std::map<std::string, std::map<std::string, std::string>> table = {
      {"tool_use", {{"chat", "tool_calls"}, {"responses", "completed"}, {"anthropic", "tool_use"}, {"gemini", "STOP"}}},
      {"max_tokens", {{"chat", "length"}, {"responses", "incomplete"}, {"anthropic", "max_tokens"}, {"gemini", "MAX_TOKENS"}}},
      {"content_filter", {{"chat", "content_filter"}, {"responses", "incomplete"}, {"anthropic", "refusal"}, {"gemini", "SAFETY"}}},
  };
  return table.at(stop).at(sdk);
}

// Tool history: calls get ids the client sees and sends back, results answer their calls (the
// strict provider checks), three calls made together are answered together, a failed tool run
// stays a failure where both ends can say so, and the second turn comes back as text.
TEST_F(SdkIntegration, ToolHistoryOfOneAndOfThreeParallelCallsWithAToolError) {
  llm.on_chat([](const RecordedRequest& r) {
    if (r.body.find("sunny") != std::string::npos) return FakeTurn::say("It is sunny in Paris.");
    if (row_of(r.body).starts_with("row-tools1")) return FakeTurn::tool_call("get_weather", R"({"city":"Paris"})");
    FakeTurn t;
    for (const char* city : {"Paris", "Rome", "Oslo"})
      t.tool_calls.push_back({"", "get_weather", std::string(R"({"city":")") + city + "\"}"});
    return t;
  });
  for (std::string scn : {"tools1", "tools3"}) {
    const std::size_t n = scn == "tools1" ? 1 : 3;
    const auto rs = rows();
    auto results = run(scn, rs);
    for (const auto& r : rs) {
      SCOPED_TRACE(scn + " " + r.name());
      const auto& res = results[r.name()];
      expect_no_error(res, r);
      if (res.contains("error")) continue;
      const auto& first = res.at("first").as_object();
      const auto& calls = first.at("calls").as_array();
      ASSERT_EQ(calls.size(), n) << bj::serialize(res);
      std::set<std::string> ids;
      for (const auto& c : calls) {
        EXPECT_EQ(text(c.as_object(), "name"), "get_weather");
        ids.insert(text(c.as_object(), "id"));
      }
      // A relayed Gemini stream carries the upstream's own ids (Google gives none).
      if (!(r.sdk == "gemini" && r.upstream == "gemini" && r.stream())) {
        EXPECT_EQ(ids.size(), n) << "every call its own id: " << bj::serialize(res);
      }
      EXPECT_EQ(platform::json::parse(text(calls[0].as_object(), "args"))->as_object().at("city").as_string(), "Paris");
      EXPECT_EQ(text(first, "finish"), finish_of(r.sdk, "tool_use"));
      EXPECT_EQ(text(res.at("second").as_object(), "text"), "It is sunny in Paris.");
      expect_accepted(r);
      auto sent = calls_of(r);
      ASSERT_EQ(sent.size(), 2u);
      const auto& back = sent[1].results;
      ASSERT_EQ(back.size(), n);
      EXPECT_NE(back[0].text.find("sunny"), std::string::npos) << back[0].text;
      if (r.upstream == "gemini") {
        for (const auto& b : back) EXPECT_EQ(b.id, "get_weather") << "a response names its function";
      }
      if (r.sdk == "gemini" && r.upstream == "gemini") {
        EXPECT_EQ(back[0].text, R"({"result":"sunny"})") << "not wrapped again";
      }
      if (n == 3) {
        EXPECT_NE(back[1].text.find("no network"), std::string::npos) << back[1].text;
        const bool both_say_errors = (r.sdk == "anthropic" || r.sdk == "gemini") && r.upstream != "chat";
        EXPECT_EQ(back[1].error, both_say_errors) << "the tool error";
        EXPECT_FALSE(back[0].error);
      }
    }
  }
}

// A thinking answer: reasoning reaches the client's reasoning field, never its text, and the
// answer sent back as history is taken (Anthropic thinking only with its signature).
TEST_F(SdkIntegration, ThinkingAnswerAndItsHistory) {
  llm.on_chat([](const RecordedRequest& r) {
    if (r.body.find("And tomorrow?") != std::string::npos) return FakeTurn::say("Rain tomorrow.");
    return FakeTurn::think("Let me check the forecast.", "It is sunny.");
  });
  const auto rs = rows();
  auto results = run("thinking", rs);
  for (const auto& r : rs) {
    SCOPED_TRACE(r.name());
    const auto& res = results[r.name()];
    expect_no_error(res, r);
    if (res.contains("error")) continue;
    const auto& first = res.at("first").as_object();
    EXPECT_EQ(text(first, "text"), "It is sunny.");
    EXPECT_EQ(text(first, "reasoning"), "Let me check the forecast.");
    EXPECT_EQ(text(res.at("second").as_object(), "text"), "Rain tomorrow.");
    expect_accepted(r);
    auto sent = calls_of(r);
    ASSERT_EQ(sent.size(), 2u);
    if (r.upstream == "anthropic") {
      // Signed thinking goes back to the provider that signed it; no other reasoning does.
      EXPECT_EQ(sent[1].thinking, r.sdk == "anthropic" ? 1 : 0);
      if (r.sdk == "anthropic") {
        EXPECT_TRUE(first.at("signed").as_bool());
      }
    }
  }
}

// A system prompt and a user turn with a base64 and a URL image: the prompt reaches the provider
// once, as its system prompt, and both images arrive in the provider's own form.
TEST_F(SdkIntegration, SystemPromptWithImages) {
  llm.on_chat([](const RecordedRequest&) { return FakeTurn::say("A cat."); });
  const auto rs = rows();
  auto results = run("image", rs);
  for (const auto& r : rs) {
    SCOPED_TRACE(r.name());
    const auto& res = results[r.name()];
    expect_no_error(res, r);
    EXPECT_EQ(text(at(res, "first"), "text"), "A cat.");
    expect_accepted(r);
    auto sent = calls_of(r);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].system, "You answer in one short sentence.");
    ASSERT_EQ(sent[0].images.size(), 2u);
    EXPECT_EQ(sent[0].images[0].mime, r.upstream == "chat" ? "" : "image/png");
    EXPECT_TRUE(sent[0].images[0].data.starts_with("iVBOR") || sent[0].images[0].url.starts_with("data:image/png;base64,iVBOR"));
    EXPECT_EQ(sent[0].images[1].url, "https://example.test/cat.png");
  }
}

// Usage has one meaning (input with the cached tokens, output with the reasoning ones), told in
// each client's own terms; totals add up, streams say what whole answers say, and call records
// keep the one meaning. The Anthropic wire has no reasoning count.
TEST_F(SdkIntegration, CachedAndReasoningUsage) {
  llm.on_chat([](const RecordedRequest&) {
    auto t = FakeTurn::say("ok");
    t.usage = {.input = 100, .output = 30, .cached = 40, .reasoning = 12};
    return t;
  });
  const auto rs = rows();
  auto results = run("usage", rs);
  for (const auto& r : rs) {
    SCOPED_TRACE(r.name());
    const auto& res = results[r.name()];
    expect_no_error(res, r);
    const auto& u = at(at(res, "first"), "usage");
    const std::int64_t reasoning = r.upstream == "anthropic" ? 0 : 12;
    if (r.sdk == "chat") {
      EXPECT_EQ(num(u, "prompt_tokens"), 100);
      EXPECT_EQ(num(u, "completion_tokens"), 30);
      EXPECT_EQ(num(u, "total_tokens"), 130);
      EXPECT_EQ(num(at(u, "prompt_tokens_details"), "cached_tokens"), 40);
      EXPECT_EQ(std::max<std::int64_t>(0, num(at(u, "completion_tokens_details"), "reasoning_tokens")), reasoning);
    } else if (r.sdk == "responses") {
      EXPECT_EQ(num(u, "input_tokens"), 100);
      EXPECT_EQ(num(at(u, "input_tokens_details"), "cached_tokens"), 40);
      EXPECT_EQ(num(u, "output_tokens"), 30);
      EXPECT_EQ(num(at(u, "output_tokens_details"), "reasoning_tokens"), reasoning);
      EXPECT_EQ(num(u, "total_tokens"), 130);
    } else if (r.sdk == "anthropic") {
      EXPECT_EQ(num(u, "input_tokens"), 60) << "without the cache reads";
      EXPECT_EQ(num(u, "cache_read_input_tokens"), 40);
      EXPECT_EQ(num(u, "output_tokens"), 30);
    } else {
      EXPECT_EQ(num(u, "promptTokenCount"), 100);
      EXPECT_EQ(num(u, "cachedContentTokenCount"), 40);
      EXPECT_EQ(num(u, "candidatesTokenCount"), 30 - reasoning) << "without the thoughts";
      EXPECT_EQ(std::max<std::int64_t>(0, num(u, "thoughtsTokenCount")), reasoning);
      EXPECT_EQ(num(u, "totalTokenCount"), 130);
    }
  }
  for (const auto& rec : records->all()) {
    EXPECT_TRUE(rec.success) << rec.entry_protocol;
    EXPECT_EQ(rec.input_tokens, 100) << rec.entry_protocol;
    EXPECT_EQ(rec.output_tokens, 30) << rec.entry_protocol;
    EXPECT_EQ(rec.total_tokens, 130) << rec.entry_protocol;
    EXPECT_EQ(rec.cache_hit_tokens, 40) << rec.entry_protocol;
  }
  EXPECT_EQ(records->all().size(), rs.size());
}

// A 429 keeps its status and its retry-after, streamed or not: the SDKs that honour it wait as
// told and then get their answer; Google's SDK, which does not retry on its own, raises a 429.
TEST_F(SdkIntegration, RateLimitWithRetryAfter) {
  std::mutex mu;
  std::set<std::string> limited;
  llm.on_chat([&](const RecordedRequest& r) {
    std::lock_guard lk(mu);
    if (limited.insert(row_of(r.body)).second) return FakeTurn::fail(429, "slow down", {{"retry-after", "1"}});
    return FakeTurn::say("ok");
  });
  const auto rs = rows();
  auto results = run("retry", rs);
  for (const auto& r : rs) {
    SCOPED_TRACE(r.name());
    const auto& res = results[r.name()];
    auto sent = calls_of(r);
    if (r.sdk == "gemini") {
      expect_raised(res, "slow down", r);
      EXPECT_EQ(num(at(res, "error"), "status"), 429);
      EXPECT_EQ(sent.size(), 1u);
      continue;
    }
    expect_no_error(res, r);
    EXPECT_EQ(text(at(res, "first"), "text"), "ok");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GE(sent[1].at - sent[0].at, std::chrono::milliseconds(900)) << "the SDK waited as told";
  }
}

// An upstream 400 and a failure mid-stream reach every client as errors its SDK raises, with the
// upstream's own words.
TEST_F(SdkIntegration, UpstreamRefusalAndMidStreamFailure) {
  llm.on_chat([](const RecordedRequest& r) {
    if (row_of(r.body).starts_with("row-refused")) return FakeTurn::fail(400, "bad request: unknown parameter foo");
    return FakeTurn::fail_mid("Partial answer", "upstream exploded");
  });
  const auto rs = rows();
  auto refused = run("refused", rs);
  for (const auto& r : rs) {
    SCOPED_TRACE(r.name());
    expect_raised(refused[r.name()], "bad request: unknown parameter foo", r);
    EXPECT_EQ(num(at(refused[r.name()], "error"), "status"), 400);
  }
  auto failed = run("midstream", rs);
  for (const auto& r : rs) {
    SCOPED_TRACE(r.name());
    const auto& res = failed[r.name()];
    // Google's SDK reads the bare error object with its own words only when it arrives in a
    // read of its own; it raises either way.
    if (r.sdk == "gemini" && r.stream() && text(at(res, "error"), "message").find("Incomplete JSON segment") != std::string::npos) {
      continue;
    }
    expect_raised(res, "upstream exploded", r);
  }
}

// A filtered and a cut answer say so in each client's own finish.
TEST_F(SdkIntegration, FilteredAndCutAnswers) {
  llm.on_chat([](const RecordedRequest& r) {
    auto t = FakeTurn::say("Part of it");
    t.stop = row_of(r.body).starts_with("row-filtered") ? FakeTurn::Stop::filter : FakeTurn::Stop::length;
    return t;
  });
  const auto rs = rows();
  for (const auto& [scn, stop] : {std::pair<std::string, std::string>{"filtered", "content_filter"}, {"cut", "max_tokens"}}) {
    auto results = run(scn, rs);
    for (const auto& r : rs) {
      SCOPED_TRACE(stop + " " + r.name());
      const auto& res = results[r.name()];
      expect_no_error(res, r);
      const auto& first = at(res, "first");
      EXPECT_EQ(text(first, "text"), "Part of it");
      EXPECT_EQ(text(first, "finish"), finish_of(r.sdk, stop));
      if (r.sdk == "responses") {
        EXPECT_EQ(text(first, "incomplete"), stop == "max_tokens" ? "max_output_tokens" : "content_filter");
      }
    }
  }
}

// An empty answer is a valid one for every SDK.
TEST_F(SdkIntegration, EmptyAnswer) {
  llm.on_chat([](const RecordedRequest&) { return FakeTurn::say(""); });
  const auto rs = rows();
  auto results = run("empty", rs);
  for (const auto& r : rs) {
    SCOPED_TRACE(r.name());
    const auto& res = results[r.name()];
    expect_no_error(res, r);
    EXPECT_EQ(text(at(res, "first"), "text"), "");
  }
}

// A 2 MiB call from a Gemini upstream: one stream line holds it whole, and every client gets it.
TEST_F(SdkIntegration, LargeGeminiToolCall) {
  const std::string city(2 * 1024 * 1024, 'x');
  llm.on_chat([&](const RecordedRequest&) { return FakeTurn::tool_call("get_weather", R"({"city":")" + city + "\"}"); });
  const auto rs = rows({"gemini"});
  auto results = run("bigcall", rs);
  for (const auto& r : rs) {
    SCOPED_TRACE(r.name());
    const auto& res = results[r.name()];
    expect_no_error(res, r);
    const auto& calls = at(res, "first").if_contains("calls");
    ASSERT_TRUE(calls && calls->is_array() && calls->as_array().size() == 1) << bj::serialize(res);
    const auto& args = at(calls->as_array()[0].as_object(), "args");
    EXPECT_EQ(num(args, "len"), static_cast<std::int64_t>(city.size() + 11));
  }
}

// A connection cut mid-stream is a failure the SDK raises, never a short answer.
TEST_F(SdkIntegration, CutConnectionRaises) {
  llm.on_chat([](const RecordedRequest&) { return FakeTurn::cut("Partial answer that never ends"); });
  const auto rs = rows({"chat"});
  auto results = run("dropped", rs);
  for (const auto& r : rs) {
    SCOPED_TRACE(r.name());
    EXPECT_TRUE(results[r.name()].contains("error")) << bj::serialize(results[r.name()]);
  }
}

}  // namespace
}  // namespace malvoss::modelrouter
