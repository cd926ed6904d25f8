// Real client SDKs (pinned npm packages) at the router, the fake provider behind it: every entry
// protocol against every upstream wire, streamed and not.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "modelrouter/fake_llm_router_test_support.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "testing/fake_llm.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::modelrouter {
namespace {

namespace fs = std::filesystem;
using testing::FakeLlm;
using testing::FakeTurn;

const fs::path& kTesting = kTestingDir;

struct SdkFixture : FakeLlmRouter {
  void SetUp() override { start({{"chat", "openai"}, {"anthropic", "Anthropic"}, {"gemini", "gemini", false}}); }

  boost::json::object run(const std::string& sdk, const std::string& mode, const std::string& upstream) {
    auto dir = testing::TempDir::create("routersdk");
    EXPECT_TRUE(fs::exists(kTesting / "node_modules/openai")) << "run scripts/setup.sh (npm ci in testing/)";
    auto child = testing::ChildProcess::spawn(
        {.argv = {"node", (kTesting / "modelrouter_sdk_check.mjs").string(), sdk, mode, "http://" + server->address(),
                  keys[upstream], "fake-" + upstream + ":r42"},
         .env = {{"HOME", dir->path().string()}},
         .log = *dir / "node.log"});
    EXPECT_TRUE(child);
    if (!child) return {};
    child->wait();
    auto log = platform::read_file((*dir / "node.log").string(), 1 << 20).value_or("");
    auto at = log.find("RESULT ");
    if (at == std::string::npos) {
      ADD_FAILURE() << log;
      return {};
    }
    auto v = platform::json::parse(log.substr(at + 7, log.find('\n', at) - at - 7));
    EXPECT_TRUE(v && v->is_object()) << log;
    return v && v->is_object() ? v->as_object() : boost::json::object{};
  }
};

TEST_F(SdkFixture, EveryEntryAndUpstreamGetsToolCallThenText) {
  llm.on_chat([](const testing::RecordedRequest& r) {
    return r.body.find("sunny") != std::string::npos ? FakeTurn::say("It is sunny in Paris.")
                                                     : FakeTurn::tool_call("get_weather", R"({"city":"Paris"})");
  });
  for (std::string sdk : {"chat", "responses", "anthropic", "gemini"}) {
    for (std::string upstream : {"chat", "anthropic", "gemini"}) {
      for (std::string mode : {"create", "stream"}) {
        SCOPED_TRACE(sdk + " → " + upstream + " " + mode);
        auto before = llm.llm_requests().size();
        auto res = run(sdk, mode, upstream);
        ASSERT_FALSE(res.contains("error")) << boost::json::serialize(res);
        const auto& first = res.at("first").as_object();
        ASSERT_EQ(first.at("calls").as_array().size(), 1u) << boost::json::serialize(res);
        const auto& call = first.at("calls").as_array()[0].as_object();
        EXPECT_EQ(call.at("name").as_string(), "get_weather");
        EXPECT_EQ(platform::json::parse(std::string(call.at("args").as_string()))->as_object().at("city").as_string(),
                  "Paris");
        EXPECT_EQ(res.at("second").as_object().at("text").as_string(), "It is sunny in Paris.");
        auto reqs = llm.llm_requests();
        ASSERT_EQ(reqs.size(), before + 2);
        EXPECT_NE(reqs.back().body.find("sunny"), std::string::npos);  // the tool result went upstream
        EXPECT_EQ(reqs.back().body.find("r42"), std::string::npos);    // never the proxy name
      }
    }
  }
}

TEST_F(SdkFixture, EverySdkRaisesOnACutUpstream) {
  llm.on_chat([](const testing::RecordedRequest&) { return FakeTurn::cut("Partial answer that never ends"); });
  for (std::string sdk : {"chat", "responses", "anthropic", "gemini"}) {
    for (std::string mode : {"create", "stream"}) {
      SCOPED_TRACE(sdk + " " + mode);
      auto res = run(sdk, mode, "chat");
      EXPECT_TRUE(res.contains("error")) << boost::json::serialize(res);
    }
  }
}

}  // namespace
}  // namespace malvoss::modelrouter
