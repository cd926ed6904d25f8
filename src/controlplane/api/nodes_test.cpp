// Node endpoints through the real server: the node list, claiming by id, renaming, OpenCode
// health and lifecycle relayed to a scripted agent, and the owner's delete.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controlplane/api/api.hpp"
#include "controlplane/api/api_test_support.hpp"
#include "controlplane/api/core_recorder_test_support.hpp"

namespace malvoss::controlplane::api {
namespace {

using namespace std::chrono_literals;
using testing::AgentCall;
using testing::AgentReply;
using testing::ApiTestServer;
using testing::ScriptedAgent;
using testing::TestClient;

// Drives the node endpoints over a test server built anew for each test, with a manual clock that
// makes heartbeat ages exact. Most tests walk a table of requests, and the rows run in order
// against shared state, so a later row may depend on what an earlier one changed. Scripted agents
// answer relayed calls and record them, which lets a test prove that a call was made or held back.
// Tests that change a node finish by reading it back through the API.
class NodesIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The short request time-out lets the row with a silent agent reach its 504 after 300 ms.
    srv_ = std::make_unique<ApiTestServer>(testing::ApiTestServerOptions{.clock = &clock_, .request_timeout = 300ms});
  }

  // Declared before srv_ and so destroyed after it: the server holds a pointer to this clock.
  platform::ManualClock clock_;
  std::unique_ptr<ApiTestServer> srv_;
};

TEST_F(NodesIntegration, ListsVisibleNodesWithTheirHeartbeat) {
  auto loner = srv_->create_account("loner@example.com");
  // An account with no nodes gets an empty JSON array, not null.
  EXPECT_EQ(srv_->sign_in(loner).get("/api/nodes").body, "[]\n");

  // The two ages sit on either side of the limit: 35 s still counts as connected, 36 s does not.
  const std::string fresh = srv_->add_node("fresh", clock_.now() - 35s);
  srv_->add_node("stale", clock_.now() - 36s);
  auto list = srv_->admin_token().get("/api/nodes");
  ASSERT_EQ(list.status, 200);
  auto nodes = list.json().as_array();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].at("name"), "fresh");
  EXPECT_EQ(nodes[0].at("connected"), true) << "exactly the heartbeat time-out still counts";
  EXPECT_EQ(nodes[1].at("connected"), false);
  // Empty lists are encoded as [] and kept in the body, which the raw text shows.
  EXPECT_NE(list.body.find("\"capabilities\":[],\"workspace_roots\":[]"), std::string::npos) << list.body;

  // One more second makes the fresh node's heartbeat 36 s old. Nothing else changed, so the
  // connected flag must be worked out when the node is read.
  clock_.advance(1s);
  EXPECT_EQ(srv_->admin_token().get("/api/nodes/" + fresh).json().at("connected"), false);
}

TEST_F(NodesIntegration, AdministratorClaimsAnUnclaimedNodeOnce) {
  auto boss = srv_->create_account("boss@example.com", "admin");
  auto other_boss = srv_->create_account("other@example.com", "admin");
  auto plain = srv_->create_account("plain@example.com");
  const std::string node = srv_->add_node("loose");
  TestClient b = srv_->sign_in(boss);

  // The list shows the unclaimed node to an administrator, while the single-node read goes by the
  // account and finds nothing until the claim.
  EXPECT_EQ(b.get("/api/nodes").json().at(0).at("claimed"), false);
  EXPECT_EQ(b.get("/api/nodes/" + node).status, 404) << "seen but not usable before the claim";

  struct Row {
    std::string name;
    TestClient client;
    std::string node;
    int status;
    std::string code, message;
  };
  // Row order matters: the three refusals must leave the node unclaimed for "first claim", and
  // "second claim" conflicts only because the row before it succeeded. The enrollment token passes
  // the administrator check and fails on the missing account.
  Row rows[] = {
      {"enrollment token", srv_->admin_token(), node, 403, "user_required", "claim requires an account"},
      {"not an administrator", srv_->sign_in(plain), node, 403, "forbidden", "forbidden"},
      {"unknown node", srv_->sign_in(boss), "node_ffffffffffffffff", 404, "not_found", "node not found"},
      {"first claim", srv_->sign_in(boss), node, 200, "", ""},
      {"second claim", srv_->sign_in(other_boss), node, 409, "already_claimed", "node already claimed"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = r.client.post("/api/nodes/" + r.node + "/claim", "");
    EXPECT_EQ(res.status, r.status) << res.body;
    EXPECT_EQ(res.code(), r.code);
    EXPECT_EQ(res.message(), r.message);
    if (r.status == 200) {
      EXPECT_EQ(std::string(res.json().at("id").as_string()), node);
      EXPECT_EQ(res.json().at("claimed"), true);
    }
  }
  // The same request answered 404 before the table ran.
  EXPECT_EQ(b.get("/api/nodes/" + node).status, 200);
}

TEST_F(NodesIntegration, RenameSetsAndClearsThePersonalAlias) {
  auto alice = srv_->create_account("alice@example.com");
  auto bob = srv_->create_account("bob@example.com");
  const std::string node = srv_->add_node("stored-name");
  srv_->grant(node, alice.id);
  // Bob gets access to the same node so that the last check can show he does not see Alice's
  // alias.
  ASSERT_TRUE(srv_->store().add_node_member(platform::Context::background(),
                                            store::NodeMember{.node_id = node, .user_id = bob.id, .role = "member"}));
  TestClient a = srv_->sign_in(alice);

  std::string e64, e65;
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";  // é: 64 characters, 128 bytes
  // One character over the limit: 65 characters in 130 bytes.
  e65 = e64 + "\xC3\xA9";
  struct Row {
    std::string name, body;
    int status;
    std::string shown_or_message;
  };
  // The first row also shows that outer blanks are trimmed and an unknown field is ignored. The
  // second clears the alias set by the first, so the stored name returns. The refused rows come
  // last and leave the 64-character alias in place.
  const Row rows[] = {
      {"alias", R"({"name":"  laptop  ","extra":1})", 200, "laptop"},
      {"blank clears", R"({"name":"   "})", 200, "stored-name"},
      {"64 characters", R"({"name":")" + e64 + R"("})", 200, e64},
      {"65 characters", R"({"name":")" + e65 + R"("})", 400, "name is too long"},
      {"broken body", "{", 400, "invalid request body"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = a.patch("/api/nodes/" + node, r.body);
    EXPECT_EQ(res.status, r.status) << res.body;
    if (r.status == 200) {
      EXPECT_EQ(std::string(res.json().at("name").as_string()), r.shown_or_message);
      // A separate read proves that the alias was stored and not merely echoed in the answer.
      EXPECT_EQ(std::string(a.get("/api/nodes/" + node).json().at("name").as_string()), r.shown_or_message);
    } else {
      EXPECT_EQ(res.code(), "invalid_request");
      EXPECT_EQ(res.message(), r.shown_or_message);
    }
  }
  EXPECT_EQ(srv_->sign_in(bob).get("/api/nodes/" + node).json().at("name"), "stored-name")
      << "an alias belongs to the account that set it";
}

TEST_F(NodesIntegration, HealthAndLifecycleRelayTheAgent) {
  // "opencode.start" has no branch, so the agent stays silent and the request runs into its
  // time-out.
  auto script = [](const AgentCall& call) {
    if (call.method == "opencode.status") return AgentReply::ok(R"({"running":true,"port":4096})");
    // The empty message makes the server fall back to its own text, "agent returned an error".
    if (call.method == "opencode.stop") return AgentReply::fail("internal_error", "");
    if (call.method == "opencode.restart") return AgentReply::fail("internal_error", "opencode: not installed");
    return AgentReply::none();
  };
  // This agent advertises a single method, so the gate has something to refuse. The other one
  // advertises nothing and is asked for every method.
  ScriptedAgent gated(*srv_, "gated", script, {.capabilities = {"opencode.status"}});
  ScriptedAgent open(*srv_, "open", script);
  const std::string offline = srv_->add_node("offline");
  auto alice = srv_->create_account("alice@example.com");
  srv_->grant(gated.node_id(), alice.id);
  srv_->grant(open.node_id(), alice.id);
  TestClient a = srv_->sign_in(alice);
  // Alice has no grant on the offline node, so those rows use the enrollment token, which gets
  // past the lookup and reaches the offline answer.
  TestClient token = srv_->admin_token();

  struct Row {
    std::string name;
    TestClient* client;
    std::string method, path;
    int status;
    std::string body;
  };
  const std::string g = "/api/nodes/" + gated.node_id(), o = "/api/nodes/" + open.node_id();
  // "opencode.start" appears with two outcomes: the gated agent's list refuses it with 409, while
  // the open agent receives it, stays silent and yields 504.
  const Row rows[] = {
      {"health relayed", &a, "GET", g + "/health", 200, "{\"running\":true,\"port\":4096}\n"},
      {"not advertised", &a, "POST", g + "/opencode/start", 409,
       "{\"code\":\"capability_unavailable\",\"message\":\"node agent does not support opencode.start\"}\n"},
      {"nothing advertised: forwarded", &a, "POST", o + "/opencode/restart", 502,
       "{\"code\":\"agent_error\",\"message\":\"opencode: not installed\"}\n"},
      {"agent error without message", &a, "POST", o + "/opencode/stop", 502,
       "{\"code\":\"agent_error\",\"message\":\"agent returned an error\"}\n"},
      {"agent stalls", &a, "POST", o + "/opencode/start", 504,
       "{\"code\":\"agent_timeout\",\"message\":\"agent request timed out\"}\n"},
      {"stored, not connected", &token, "GET", "/api/nodes/" + offline + "/health", 409,
       "{\"code\":\"node_offline\",\"message\":\"node is offline\"}\n"},
      {"not stored", &token, "POST", "/api/nodes/node_ffffffffffffffff/opencode/start", 404,
       "{\"code\":\"not_found\",\"message\":\"node not found\"}\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = r.client->request(r.method, r.path, "", r.method == "GET" ? "" : "application/json");
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.body, r.body);
  }
  // The gate answered without a call; the methods went out without params.
  auto calls = gated.calls();
  // The one recorded call is the health request; the refused start never reached the agent.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "opencode.status");
  for (const auto& c : open.calls()) EXPECT_EQ(c.params, "") << c.method;
}

TEST_F(NodesIntegration, OwnerDeletesTheNodeAndItsLink) {
  ScriptedAgent agent(*srv_, "box", [](const AgentCall&) { return AgentReply::ok("{}"); });
  const std::string node = agent.node_id();
  auto owner = srv_->create_account("owner@example.com");
  auto member = srv_->create_account("member@example.com");
  auto stranger = srv_->create_account("stranger@example.com");
  srv_->grant(node, owner.id);
  ASSERT_TRUE(srv_->store().add_node_member(
      platform::Context::background(), store::NodeMember{.node_id = node, .user_id = member.id, .role = "member"}));
  // Taken before the delete, so the test can still ask this connection whether it was closed once
  // the node is gone.
  auto conn = srv_->server().registry().connection(node);
  ASSERT_TRUE(conn);
  // The recorder and the hub subscription are set up before the first request, so nothing
  // published during the table is missed.
  testing::CoreRecorder close_notices(srv_->bus(), "cp.node." + node + ".close");
  auto events = srv_->server().hub().subscribe(16);

  struct Row {
    std::string name;
    TestClient client;
    int status;
    std::string code, message;
  };
  // The three refusals run while the node still exists and must leave the link open. After the
  // owner's delete the same request finds no node, so "gone" answers 404.
  Row rows[] = {
      {"enrollment token", srv_->admin_token(), 403, "user_required", "delete requires an account"},
      {"no membership", srv_->sign_in(stranger), 404, "not_found", "node not found"},
      {"member, not owner", srv_->sign_in(member), 403, "forbidden", "forbidden"},
      {"owner", srv_->sign_in(owner), 204, "", ""},
      {"gone", srv_->sign_in(owner), 404, "not_found", "node not found"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = r.client.del("/api/nodes/" + node);
    EXPECT_EQ(res.status, r.status) << res.body;
    EXPECT_EQ(res.code(), r.code);
    EXPECT_EQ(res.message(), r.message);
    if (r.status == 204) {
      EXPECT_TRUE(res.body.empty());
      EXPECT_TRUE(conn->closed()) << "the link is closed before the answer";
    } else if (r.name != "gone") {
      EXPECT_FALSE(conn->closed());
    }
  }
  // Five delete requests produce exactly one notice, since the refused ones stop before the close
  // step.
  EXPECT_EQ(close_notices.messages(), std::vector<std::string>{node});
  // The deadline turns a missing event into a failed assertion instead of an endless wait.
  auto [ctx, cancel] = platform::with_timeout(platform::Context::background(), 5s);
  for (;;) {
    auto ev = events.events.recv(ctx);
    ASSERT_TRUE(ev) << "no node.member.revoked";
    // Other events may arrive on the same subscription and are passed over.
    if (ev->type != "node.member.revoked") continue;
    EXPECT_EQ(ev->node_id, node);
    EXPECT_EQ(ev->time, clock_.now());
    EXPECT_TRUE(ev->session_id.empty() && ev->data.empty() && ev->owner.empty() && !ev->live);
    break;
  }
  events.cancel();
  EXPECT_EQ(srv_->admin_token().get("/api/nodes").body, "[]\n");
}

}  // namespace
}  // namespace malvoss::controlplane::api
