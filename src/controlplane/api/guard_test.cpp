// The node guard, the node views and requireNode: membership decides use, the stored last-seen
// time decides "connected", and a refused node is answered before any node call.
#include <gtest/gtest.h>

#include <string>

#include "controlplane/api/api.hpp"
#include "controlplane/api/api_test_support.hpp"
#include "controlplane/middleware.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::controlplane::api {
namespace {

using namespace std::chrono_literals;
using testing::AgentCall;
using testing::AgentReply;
using testing::ApiTestServer;
using testing::ScriptedAgent;

// Body written by the pass-through handlers; it echoes the id, so a 200 shows that the guard let
// the request reach its handler.
struct Passed {
  std::string id;
  static constexpr auto json_record() { return json::record("passed", json::field("id", &Passed::id)); }
};

// The guard and requireNode over the running server's API, behind the real middleware.
class GuardIntegration : public ::testing::Test {
 protected:
  // Builds a second HTTP front around the API of a full test server: router, then auth middleware,
  // then listener. The routes capture a raw API pointer, so srv_ has to exist before they are
  // registered and outlive http_.
  void SetUp() override {
    // The API reads this manual clock, so last-seen times can be placed exactly on either side of
    // the timeout.
    srv_ = std::make_unique<ApiTestServer>(testing::ApiTestServerOptions{.clock = &clock_});
    API* a = &srv_->api();
    auto pass = [](Request& req, Response& res) -> Awaitable<void> {
      std::string id(req.path_value("id"));
      if (id.empty()) id = req.path_value("nodeID");
      API::write_json(res, 200, Passed{id});
      co_return;
    };
    // Two guarded routes, one for each path name node_route understands.
    router_.handle("GET /api/g/{id}", a->node_route(pass));
    router_.handle("GET /api/s/{nodeID}/{sessionID}", a->node_route(pass));
    // No node_route here, so the status comes from require_node alone.
    router_.handle("GET /api/req", [a](Request& req, Response& res) -> Awaitable<void> {
      if (!co_await a->require_node(req, res, req.query_value("node"))) co_return;
      API::write_json(res, 200, Passed{req.query_value("node")});
    });
    // list_visible_nodes reads the store directly, so it goes through the pool as it would in a
    // real handler.
    router_.handle("GET /api/visible", [a](Request& req, Response& res) -> Awaitable<void> {
      auto p = API::principal(req);
      auto ctx = req.context();
      auto fn = [a, ctx, p] { return a->list_visible_nodes(ctx, p); };
      auto views = co_await a->pool->run(ctx, fn);
      if (!views) {
        API::write_api_error(res, 500, "internal_error", "internal error");
        co_return;
      }
      API::write_json(res, 200, *views);
    });
    authn::Resolver::Options ro;
    ro.store = srv_->store_ptr();
    ro.enrollment_token = std::string(testing::kTestEnrollmentToken);
    // The tests connect over loopback. With local admin off, a request counts only by its cookie
    // or token.
    ro.local_admin = false;
    auth_ = std::make_unique<AuthMiddleware>(router_.handler(), ro, pool_);
    http_ = std::make_unique<platform::httpd::Server>(io_, auth_->handler());
    // Port 0 lets the system pick a free port; the clients read the chosen one back through
    // address().
    ASSERT_TRUE(http_->listen("127.0.0.1:0"));
    http_->start();
  }
  // Stops the listener while the router, pool and API its handlers use are still alive.
  void TearDown() override { http_->close(); }

  // Client that carries the account's session cookie.
  testing::TestClient as(const testing::TestAccount& a) {
    testing::TestClient c("http://" + http_->address());
    c.set_cookie(std::string(authn::kSessionCookieName), a.session_token);
    return c;
  }
  // Client that presents the enrollment token and belongs to no account.
  testing::TestClient token() {
    testing::TestClient c("http://" + http_->address());
    c.set_bearer(std::string(testing::kTestEnrollmentToken));
    return c;
  }

  // Declared first and so destroyed last: srv_ holds a pointer to it.
  platform::ManualClock clock_;
  // Outlives the server: the server's pool hands its results to handlers running here.
  platform::IoRuntime io_{2};
  // Members are destroyed in reverse order: http_, auth_, router_, pool_, and only then the server
  // whose API the routes point to.
  std::unique_ptr<ApiTestServer> srv_;
  platform::BlockingPool pool_{4};
  platform::httpd::Router router_;
  std::unique_ptr<AuthMiddleware> auth_;
  std::unique_ptr<platform::httpd::Server> http_;
};

// Membership alone opens a node to an account. Being an administrator does not help, not even for
// an unclaimed node, which an administrator does see in the list below. The enrollment token
// passes even for an id that does not exist.
TEST_F(GuardIntegration, AllowsMembersAndTokenAndHidesTheRest) {
  auto alice = srv_->create_account("alice@example.com");
  auto boss = srv_->create_account("boss@example.com", "admin");
  const std::string owned = srv_->add_node("owned");
  const std::string unclaimed = srv_->add_node("loose");
  srv_->grant(owned, alice.id);
  struct Row {
    std::string name;
    testing::TestClient client;
    std::string path;
    int status;
  };
  Row rows[] = {
      {"member by id", as(alice), "/api/g/" + owned, 200},
      {"member by nodeID", as(alice), "/api/s/" + owned + "/ses", 200},
      {"not a member", as(boss), "/api/g/" + owned, 404},
      {"admin account, unclaimed node", as(boss), "/api/g/" + unclaimed, 404},
      {"unknown node", as(alice), "/api/g/node_ffffffffffffffff", 404},
      {"unknown node by nodeID", as(alice), "/api/s/node_ffffffffffffffff/ses", 404},
      {"enrollment token, unknown node", token(), "/api/g/node_ffffffffffffffff", 200},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = r.client.get(r.path);
    EXPECT_EQ(res.status, r.status);
    if (r.status == 404) {
      // Comparing the whole body, newline included, shows that a forbidden node and an unknown one
      // cannot be told apart.
      EXPECT_EQ(res.body, "{\"code\":\"not_found\",\"message\":\"node not found\"}\n");
    }
  }
}

// The agent would answer any call with success, so a 404 together with an empty call log shows the
// refusal came before the node was contacted. The paths cover a node route, a session route and
// one with a query string.
TEST_F(GuardIntegration, RefusedNodeIsAnsweredBeforeAnyNodeCall) {
  ScriptedAgent agent(*srv_, "box", [](const AgentCall&) { return AgentReply::ok("{}"); });
  auto mallory = srv_->create_account("mallory@example.com");
  auto c = srv_->sign_in(mallory);
  for (std::string path : {"/api/nodes/" + agent.node_id() + "/health", "/api/sessions/" + agent.node_id() + "/s1/diff",
                           "/api/nodes/" + agent.node_id() + "/files?directory=/"}) {
    SCOPED_TRACE(path);
    auto res = c.get(path);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.message(), "node not found");
  }
  EXPECT_TRUE(agent.calls().empty());
}

// The node ages sit one second apart around the heartbeat limit: 35 s still counts as connected,
// 36 s does not. A node that was never seen gives the same 409 as a stale one, while an unknown id
// gives 404.
TEST_F(GuardIntegration, RequireNodeChecksExistenceAndHeartbeat) {
  auto now = clock_.now();
  const std::string fresh = srv_->add_node("fresh", now - 35s);
  const std::string stale = srv_->add_node("stale", now - 36s);
  const std::string never = srv_->add_node("never");
  struct Row {
    std::string node;
    int status;
    std::string message;
  };
  const Row rows[] = {
      {fresh, 200, ""},
      {stale, 409, "node is offline"},
      {never, 409, "node is offline"},
      {"node_ffffffffffffffff", 404, "node not found"},
      {"", 400, "node is required"},
  };
  // The route has no node guard, so a caller without any membership will do.
  auto c = token();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.node);
    auto res = c.get("/api/req?node=" + r.node);
    EXPECT_EQ(res.status, r.status);
    if (r.status != 200) { EXPECT_EQ(res.message(), r.message); }
  }
}

// Covers what each kind of caller sees: a member gets the granted nodes, an administrator the
// unclaimed one, the token all three, and an account without grants an empty list.
TEST_F(GuardIntegration, NodeViewsShowConnectionListsAndAliases) {
  auto now = clock_.now();
  auto alice = srv_->create_account("alice@example.com");
  auto boss = srv_->create_account("boss@example.com", "admin");
  auto nobody = srv_->create_account("nobody@example.com");
  const std::string a = srv_->add_node("a-node", now - 35s);
  const std::string b = srv_->add_node("b-node", now - 36s);
  const std::string c = srv_->add_node("c-node");
  srv_->grant(a, alice.id);
  srv_->grant(b, alice.id);
  // Set for one account only; the token's list further down must still show a-node.
  ASSERT_TRUE(srv_->store().set_node_alias_for(platform::Context::background(), alice.id, a, "zz-mine"));

  // Flattens each view to its name plus + for connected or - for offline, so a single comparison
  // checks order, names and state.
  auto names = [](const testing::HttpReply& r) {
    std::vector<std::string> out;
    auto list = r.json();
    for (const auto& v : list.as_array()) {
      out.push_back(std::string(v.at("name").as_string()) + (v.at("connected").as_bool() ? "+" : "-"));
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Stored-name order even when an alias renames; the alias only for its account.
  EXPECT_EQ(names(as(alice).get("/api/visible")), (V{"zz-mine+", "b-node-"}));
  EXPECT_EQ(names(as(boss).get("/api/visible")), (V{"c-node-"}));
  EXPECT_EQ(names(token().get("/api/visible")), (V{"a-node+", "b-node-", "c-node-"}));
  // An empty result must be encoded as an empty array, not null.
  EXPECT_EQ(as(nobody).get("/api/visible").body, "[]\n");

  // The one node the administrator sees is c-node, added without a last-seen time or a grant. Its
  // zero time is written as year 1, and its empty lists must still be arrays.
  auto never = as(boss).get("/api/visible").json().at(0);
  EXPECT_EQ(never.at("last_seen").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(never.at("capabilities").is_array());
  EXPECT_TRUE(never.at("workspace_roots").is_array());
  EXPECT_FALSE(never.at("claimed").as_bool());
  EXPECT_TRUE(as(alice).get("/api/visible").json().at(0).at("claimed").as_bool());
}

}  // namespace
}  // namespace malvoss::controlplane::api
