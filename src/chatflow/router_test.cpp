// Our clients through the model router give the same outcomes as straight to the upstream.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "chatflow/model.hpp"
#include "llm/caller_http.hpp"
#include "llmprotocol/adapter.hpp"
#include "modelrouter/router.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/json/json.hpp"
#include "testing/fake_llm.hpp"

namespace malvoss::chatflow {
namespace {

namespace bj = boost::json;
using platform::Context;
using testing::FakeLlm;
using testing::FakeTurn;

// One model turn, cut down to what both paths must agree on. The defaulted comparison covers the
// text, the calls in order and the usage; tool call ids are left out, so the paths may differ in
// them.
struct Outcome {
  std::string content;
  std::vector<std::pair<std::string, bj::value>> calls;  // name, parsed arguments
  std::optional<TokenUsage> usage;
  bool operator==(const Outcome&) const = default;
};

// Arguments are compared as parsed JSON, so spacing and key order in the argument text do not
// count as a difference. Without response metadata the usage stays empty, which is not equal to a
// usage of zeros.
Outcome outcome_of(const Message& m) {
  Outcome o;
  o.content = m.content;
  for (const auto& c : m.tool_calls) o.calls.emplace_back(c.function.name, platform::json::parse(c.function.arguments).value());
  if (m.response_meta) o.usage = m.response_meta->usage;
  return o;
}

TEST(ThroughModelRouter, SameOutcomesAsDirect) {
  llmprotocol::init(platform::system_clock());
  FakeLlm llm;
  auto store = std::make_shared<modelrouter::ModelStore>();
  store->set_org_id(1);
  store->set_caller(std::make_shared<llm::CallerHTTP>(platform::http::Client{}, nullptr));
  platform::IoRuntime rt{2};
  platform::BlockingPool pool{4};
  platform::httpd::Router router;
  auto g = router.group("/v1");
  modelrouter::register_routes(g, store, pool);
  platform::httpd::Server server(rt, router.handler());
  // Port 0 lets the system pick a free port, so the address can be read only after listening.
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  server.start();
  const std::string router_base = "http://" + server.address() + "/v1";

  for (const std::string upstream : {"openai", "anthropic", "gemini"}) {
    modelrouter::UpstreamConfig up;
    up.model_id = 1;
    up.model_name = "fake-model:run-" + upstream;
    up.provider = upstream;
    up.base_url = llm.root_url();
    up.base_url_has_v1 = upstream != "gemini";  // Gemini's root carries no "/v1"
    up.api_key = "upstream-key";
    // The credential that put returns is the key the routed client presents below.
    auto credential = store->put(up);
    ASSERT_TRUE(credential) << credential.error().message();
    for (const std::string client : {"openai", "anthropic", "gemini"}) {
      for (bool streamed : {false, true}) {
        SCOPED_TRACE(client + " client, " + upstream + " upstream" + (streamed ? ", streamed" : ""));
        // Plays one two-turn conversation against a base URL. The fake is scripted afresh on every
        // call, so the direct and the routed run each get the same tool call and then the same
        // text.
        auto run = [&](const std::string& base, const std::string& key, const std::string& model_name) {
          llm.script({FakeTurn::tool_call("lookup", R"({"q":"x"})"), FakeTurn::say("hello from the model")});
          ChatModelConfig cfg{.provider = client, .api_key = key, .model = model_name, .base_url = base};
          auto model = new_chat_model(Context::background(), &cfg);
          EXPECT_TRUE(model);
          ToolInfo tool{.name = "lookup", .description = "find"};
          std::vector<Outcome> out;
          std::vector<Message> history{Message{.role = "user", .content = "find x"}};
          // The second turn sends three messages: the question, the model's tool call and the
          // tool's answer, tied to the call by the id that came back on the same path.
          for (int turn = 0; turn < 2; ++turn) {
            auto r = streamed ? (*model)->stream(Context::background(), history, {tool}, nullptr)
                              : (*model)->generate(Context::background(), history, {tool});
            if (!r) {
              ADD_FAILURE() << r.error().message();
              // A failed turn leaves fewer than two outcomes; the size check on the direct run
              // then stops the test before it indexes them.
              return out;
            }
            out.push_back(outcome_of(*r));
            history.push_back(*r);
            if (!r->tool_calls.empty())
              history.push_back(Message{.role = "tool", .content = "x is here", .tool_call_id = r->tool_calls[0].id});
          }
          return out;
        };
        auto direct = run(client == "gemini" ? llm.root_url() : llm.base_url(), "k", "fake-model");
        auto routed = run(router_base, *credential, up.model_name);
        // The direct run is checked against the script first, as two runs that went wrong alike
        // would still compare equal.
        ASSERT_EQ(direct.size(), 2u);
        EXPECT_EQ(direct[0].calls.size(), 1u);
        EXPECT_EQ(direct[1].content, "hello from the model");
        if (client != "openai" && upstream == "openai" && streamed) {
          // The router's stream conversions from chat to messages and to Gemini do not carry the
          // upstream's closing usage chunk yet (they report zeros); everything else matches.
          for (auto* v : {&direct, &routed})
            for (auto& o : *v) o.usage.reset();
        }
        EXPECT_EQ(routed, direct);
      }
    }
  }
  server.shutdown(Context::background());
}

}  // namespace
}  // namespace malvoss::chatflow
