// The router on loopback in front of the fake LLM provider, one proxy entry per upstream wire, for
// tests that point real client programs at it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "llm/caller_http.hpp"
#include "llmprotocol/adapter.hpp"
#include "modelrouter/router.hpp"
#include "platform/httpd/http_server.hpp"
#include "testing/fake_llm.hpp"

namespace malvoss::modelrouter {

// The pinned npm packages live in testing/node_modules.
inline const std::filesystem::path kTestingDir =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "testing";

struct Upstream {
  const char* wire;      // "chat", "anthropic", "gemini": the proxy name is "fake-<wire>:r42"
  const char* provider;  // as a model's provider field spells it
  bool has_v1 = true;
};

struct FakeLlmRouter : ::testing::Test {
  testing::FakeLlm llm;
  std::shared_ptr<ModelStore> store = std::make_shared<ModelStore>();
  platform::IoRuntime rt{2};
  platform::BlockingPool pool{16};
  platform::httpd::Router router;
  std::unique_ptr<platform::httpd::Server> server;
  std::map<std::string, std::string> keys;  // upstream wire → credential of its proxy name

  // Starts the router and registers one entry per upstream.
  void start(const std::vector<Upstream>& upstreams) {
    llmprotocol::init(platform::system_clock());
    store->set_caller(std::make_shared<llm::CallerHTTP>(platform::http::Client{}, nullptr));
    auto g = router.group("/v1");
    register_routes(g, store, pool, {});
    server = std::make_unique<platform::httpd::Server>(rt, router.handler());
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
    for (const auto& u : upstreams) {
      UpstreamConfig c;
      c.model_name = std::string("fake-") + u.wire + ":r42";
      c.provider = u.provider;
      c.base_url = llm.root_url();
      c.base_url_has_v1 = u.has_v1;
      c.api_key = "upstream-key";
      keys[u.wire] = *store->put(c);
    }
  }

  std::string root() const { return "http://" + server->address(); }
};

}  // namespace malvoss::modelrouter
