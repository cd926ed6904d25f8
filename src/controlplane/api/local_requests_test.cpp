// Loopback callers act as the first administrator only when a web page could not have sent the
// request: a rebinding Host, a foreign Origin, or a state change that is neither JSON nor marked
// with X-Requested-With is refused and changes nothing. Shown on the claim and device routes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controlplane/api/api.hpp"
#include "controlplane/api/api_test_support.hpp"

namespace malvoss::controlplane::api {
namespace {

using testing::ApiTestServer;
using testing::TestClient;

TEST(LocalRequestsIntegration, OnlyRequestsAPageCannotForgeActAsTheOperator) {
  ApiTestServer srv(testing::ApiTestServerOptions{.local_admin = true});
  auto boss = srv.create_account("boss@example.com", "admin");
  const std::string loose = srv.add_node("loose");
  const std::string device = R"({"name":"p","platform":"ios","push_token":"tok"})";

  struct Row {
    std::string name;
    bool bearer;
    std::string path, body, content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::string self = "http://" + srv.address();
  const Row rows[] = {
      {"text/plain", false, "/api/devices", device, "text/plain", {}, 403},
      {"no body, no marker", false, "/api/nodes/" + loose + "/claim", "", "", {}, 403},
      {"rebinding host", false, "/api/devices", device, "application/json", {{"Host", "rebind.test"}}, 401},
      {"foreign origin", false, "/api/devices", device, "application/json", {{"Origin", "http://evil.test"}}, 403},
      {"same origin JSON", false, "/api/node-claims", "", "application/json", {{"Origin", self}}, 200},
      {"marked, no body", false, "/api/nodes/" + loose + "/claim", "", "", {{"X-Requested-With", "fetch"}}, 200},
      {"bearer account, text/plain", true, "/api/devices", device, "text/plain", {}, 403},
      {"bearer account, JSON", true, "/api/devices", device, "application/json", {}, 201},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TestClient c = r.bearer ? srv.bearer(boss) : srv.client();
    platform::http::Headers h;
    for (const auto& [k, v] : r.headers) h.set(k, v);
    auto res = c.request("POST", r.path, r.body, r.content_type, h);
    EXPECT_EQ(res.status, r.status) << res.body;
    if (r.status == 401) { EXPECT_EQ(res.code(), "unauthorized"); }
    if (r.status == 403) { EXPECT_EQ(res.code(), "forbidden"); }
  }
  // The refused requests changed nothing: one device (the Bearer one), and the node claim went
  // through only when marked (a refused claim before it would have made it answer 409).
  auto devices = srv.store().list_devices(platform::Context::background());
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 1u);
  auto node = srv.store().node_role(platform::Context::background(), loose, boss.id);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->value_or(""), "owner");
}

}  // namespace
}  // namespace malvoss::controlplane::api
