// The router on loopback in front of the strict fake LLM provider (it refuses what the real
// providers refuse), one proxy entry per upstream wire, for tests that point real client programs
// at it; the caller's call records are kept.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

class MemRecorder final : public llm::Recorder {
 public:
  Result<llm::CallPage> list_calls(const platform::Context&, std::uint64_t, std::int64_t, std::int64_t,
                                   const llm::ListCallsFilter&) override {
    return llm::CallPage{};
  }
  platform::Status record_call(const platform::Context&, const llm::CallRecord& r) override {
    std::lock_guard lk(mu_);
    records_.push_back(r);
    return {};
  }
  platform::Status shutdown(const platform::Context&) override { return {}; }
  std::vector<llm::CallRecord> all() const {
    std::lock_guard lk(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<llm::CallRecord> records_;
};

struct FakeLlmRouter : ::testing::Test {
  testing::FakeLlm llm{testing::FakeLlmOptions{.strict = true}};
  std::shared_ptr<MemRecorder> records = std::make_shared<MemRecorder>();
  std::shared_ptr<ModelStore> store = std::make_shared<ModelStore>();
  platform::IoRuntime rt{2};
  platform::BlockingPool pool{16};
  platform::httpd::Router router;
  std::unique_ptr<platform::httpd::Server> server;
  std::map<std::string, std::string> keys;  // upstream wire → credential of its proxy name

  // Starts the router and registers one entry per upstream.
  void start(const std::vector<Upstream>& upstreams) {
    llmprotocol::init(platform::system_clock());
    store->set_caller(std::make_shared<llm::CallerHTTP>(platform::http::Client{}, records));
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
