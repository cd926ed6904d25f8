// Overview, capability and device endpoints through the real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "controlplane/api/api.hpp"
#include "controlplane/api/api_test_support.hpp"

namespace malvoss::controlplane::api {
namespace {

using namespace std::chrono_literals;
using testing::AgentCall;
using testing::AgentReply;
using testing::ApiTestServer;
using testing::ScriptedAgent;
using testing::TestClient;

// Tests the overview, capability and device endpoints against a real test server. Session events
// are applied straight to the server's index, so the overview can be checked without an agent,
// while the capability test uses a scripted agent that records what it received. This helper reads
// a JSON string and gives an empty one for other kinds of value, so a wrong type shows up as a
// failed comparison and not as an exception.
std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

class OverviewIntegration : public ::testing::Test {
 protected:
  void SetUp() override { srv_ = std::make_unique<ApiTestServer>(testing::ApiTestServerOptions{.clock = &clock_}); }

  // Feeds one event to the index directly, without an agent or the hub. Empty data leaves the
  // event's data unset. The time comes from the manual clock, so advancing it between calls
  // decides which session is the more recent.
  void apply(const std::string& node, const std::string& session, const std::string& type, std::string data = {}) {
    event::Event ev;
    ev.node_id = node;
    ev.session_id = session;
    ev.type = type;
    if (!data.empty()) ev.data = json::RawJson{std::move(data)};
    ev.time = clock_.now();
    srv_->server().index().apply(ev);
  }

  // Must outlive the server, which holds its address; members are destroyed in reverse order, so
  // it is declared first.
  platform::ManualClock clock_;
  std::unique_ptr<ApiTestServer> srv_;
};

TEST_F(OverviewIntegration, ListsVisibleNodesWithIndexedSessions) {
  auto boss = srv_->create_account("boss@example.com", "admin");
  auto other = srv_->create_account("other@example.com");
  // With no visible nodes the answer is still an object with an empty array.
  EXPECT_EQ(srv_->sign_in(other).get("/api/overview").body, "{\"nodes\":[]}\n");

  // The four nodes cover the cases: live and stale are granted to the administrator, loose is
  // unclaimed but visible to him, and hidden belongs to another account.
  const std::string live = srv_->add_node("live", clock_.now());
  // 40 s is past the 35 s heartbeat limit, so this node counts as disconnected.
  const std::string stale = srv_->add_node("stale", clock_.now() - 40s);
  const std::string loose = srv_->add_node("loose", clock_.now());
  const std::string hidden = srv_->add_node("hidden", clock_.now());
  srv_->grant(live, boss.id);
  srv_->grant(stale, boss.id);
  srv_->grant(hidden, other.id);
  ASSERT_TRUE(srv_->store().set_node_alias_for(platform::Context::background(), boss.id, live, "my box"));
  apply(live, "s1", "session.created", R"({"title":"Fix the build"})");
  // Puts s2 one second after s1, so the expected order by latest activity does not rest on a tie.
  clock_.advance(1s);
  apply(live, "s2", "session.created");
  // The open permission request moves s2 from running to waiting_permission and gives it a pending
  // count of 1.
  apply(live, "s2", "permission.asked", R"({"id":"p1","action":"bash","resources":["ls"]})");
  apply(stale, "s3", "session.created");
  apply(hidden, "s4", "session.created");

  auto res = srv_->sign_in(boss).get("/api/overview");
  ASSERT_EQ(res.status, 200);
  auto nodes = res.json().at("nodes").as_array();
  std::vector<std::string> ids, want = {live, stale, loose};
  for (const auto& n : nodes) ids.push_back(str(n.at("node_id")));
  // The ids are given out by the server, so the expected order is found by sorting and not by the
  // order of creation.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want) << "by node id, the hidden node left out";

  // Returns an empty object for an unknown id; the at() calls that follow then throw and fail the
  // test.
  auto find = [&](const std::string& id) {
    for (const auto& n : nodes) {
      if (str(n.at("node_id")) == id) return n.as_object();
    }
    return boost::json::object{};
  };
  auto l = find(live);
  EXPECT_EQ(str(l.at("name")), "my box");
  EXPECT_EQ(l.at("connected"), true);
  auto ls = l.at("sessions").as_array();
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(str(ls[0].at("session_id")), "s2") << "latest activity first";
  EXPECT_EQ(str(ls[0].at("state")), "waiting_permission");
  EXPECT_EQ(ls[0].at("pending_permissions"), 1);
  // s2 was created without a title, and the field is left out instead of being sent empty.
  EXPECT_FALSE(ls[0].as_object().contains("title"));
  EXPECT_EQ(str(ls[1].at("title")), "Fix the build");
  EXPECT_EQ(str(ls[1].at("state")), "running");

  auto s = find(stale);
  EXPECT_EQ(s.at("connected"), false);
  ASSERT_EQ(s.at("sessions").as_array().size(), 1u);
  // s3 had the same kind of start as s1, which shows as running; only its node's lost connection
  // makes it offline here.
  EXPECT_EQ(str(s.at("sessions").at(0).at("state")), "offline");
  // A second request must start with the same node, so the order is stable between calls.
  EXPECT_EQ(str(srv_->sign_in(boss).get("/api/overview").json().at("nodes").at(0).at("node_id")), ids[0]);

  auto u = find(loose);
  EXPECT_EQ(str(u.at("name")), "loose");
  // A node with no indexed sessions gets an empty array, not null or a missing field.
  EXPECT_TRUE(u.at("sessions").is_array() && u.at("sessions").as_array().empty());
}

TEST_F(OverviewIntegration, CapabilitiesPassTheDirectoryOrNothing) {
  ScriptedAgent agent(*srv_, "box", [](const AgentCall&) { return AgentReply::ok(R"({"model":"m","agents":[]})"); });
  const std::string offline = srv_->add_node("offline", clock_.now() - 36s);
  auto alice = srv_->create_account("alice@example.com");
  srv_->grant(agent.node_id(), alice.id);
  TestClient a = srv_->sign_in(alice);
  // The offline node is not granted to Alice, so the token is used to get past the node lookup.
  TestClient token = srv_->admin_token();
  const std::string base = "/api/nodes/" + agent.node_id() + "/capabilities";
  struct Row {
    std::string name;
    TestClient* client;
    std::string path;
    int status;
    std::string body;
    std::string params;  // what the agent received; "-" when no call is expected
  };
  // "%20%20" decodes to two blanks and sends no params. In the row with two directory values the
  // first one is used, trimmed to "/srv/app", and "/other" is ignored. The relative path is
  // refused before the agent is asked.
  const Row rows[] = {
      {"no directory", &a, base, 200, "{\"model\":\"m\",\"agents\":[]}\n", ""},
      {"blank directory", &a, base + "?directory=%20%20", 200, "{\"model\":\"m\",\"agents\":[]}\n", ""},
      {"absolute directory", &a, base + "?directory=%20/srv/app%20&directory=/other", 200,
       "{\"model\":\"m\",\"agents\":[]}\n", "{\"directory\":\"/srv/app\"}"},
      {"relative directory", &a, base + "?directory=srv/app", 400,
       "{\"code\":\"invalid_request\",\"message\":\"directory must be absolute\"}\n", "-"},
      {"not connected", &token, "/api/nodes/" + offline + "/capabilities", 409,
       "{\"code\":\"node_offline\",\"message\":\"node is offline\"}\n", "-"},
      {"not stored", &token, "/api/nodes/node_ffffffffffffffff/capabilities", 404,
       "{\"code\":\"not_found\",\"message\":\"node not found\"}\n", "-"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The agent serves the whole table, so each row compares with the count taken just before it:
    // unchanged for "-", one higher otherwise.
    std::size_t before = agent.calls().size();
    auto res = r.client->get(r.path);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.body, r.body);
    auto calls = agent.calls();
    if (r.params == "-") {
      EXPECT_EQ(calls.size(), before);
    } else {
      // Must be an ASSERT, since back() on an empty list would be undefined.
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().method, "capabilities.list");
      EXPECT_EQ(calls.back().params, r.params);
    }
  }
}

TEST_F(OverviewIntegration, DevicesBelongToTheirAccount) {
  auto alice = srv_->create_account("alice@example.com");
  auto bob = srv_->create_account("bob@example.com");
  auto boss = srv_->create_account("boss@example.com", "admin");
  TestClient a = srv_->sign_in(alice);
  TestClient b = srv_->sign_in(bob);
  TestClient admin = srv_->sign_in(boss);
  TestClient token = srv_->admin_token();

  struct Row {
    std::string name;
    TestClient* client;
    std::string body;
    int status;
    std::string message;
  };
  // These requests are all refused before the store is touched, so they add nothing to the device
  // counts checked later. The platform rows show that neither case nor outer blanks are forgiven,
  // unlike the name and token, which are trimmed.
  const Row rows[] = {
      {"no account", &token, R"({"name":"p","platform":"ios","push_token":"t"})", 403,
       "device registration requires a user account"},
      {"broken body", &a, "{\"name\":", 400, "decode request body: unexpected EOF"},
      {"blank name", &a, R"({"name":"  ","platform":"ios","push_token":"t"})", 400, "name and push_token are required"},
      {"blank token", &a, R"({"name":"p","platform":"ios","push_token":" "})", 400, "name and push_token are required"},
      {"platform case", &a, R"({"name":"p","platform":"Android","push_token":"t"})", 400,
       "platform must be android or ios"},
      {"platform blanks", &a, R"({"name":"p","platform":" ios","push_token":"t"})", 400,
       "platform must be android or ios"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = r.client->post("/api/devices", r.body);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.message(), r.message);
  }

  auto made = a.post("/api/devices", R"({"name":" Pixel ","platform":"android","push_token":" tok-1 "})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = str(made.json().at("id"));
  // The id and creation time are taken from the answer, so the next check can compare the whole
  // body, field order included.
  std::string created = str(made.json().at("created_at"));
  EXPECT_EQ(made.body, "{\"id\":\"" + id +
                           "\",\"name\":\"Pixel\",\"platform\":\"android\",\"push_token\":\"tok-1\","
                           "\"last_seen\":\"0001-01-01T00:00:00Z\",\"created_at\":\"" +
                           created + "\"}\n");
  // A second device with its own token, so that Bob has one before the other is moved to him.
  ASSERT_EQ(b.post("/api/devices", R"({"name":"Mine","platform":"ios","push_token":"tok-2"})").status, 201);

  // The same push token from another account moves the device.
  auto moved = b.post("/api/devices", R"({"name":"Pixel 2","platform":"android","push_token":"tok-1"})");
  // The same id shows that the existing record changed hands instead of a new one being made.
  EXPECT_EQ(str(moved.json().at("id")), id);
  EXPECT_EQ(a.get("/api/devices").body, "[]\n");
  // "Mine" and the moved "Pixel 2". The administrator also counts two, so no copy stayed behind
  // under Alice.
  EXPECT_EQ(b.get("/api/devices").json().as_array().size(), 2u);
  EXPECT_EQ(admin.get("/api/devices").json().as_array().size(), 2u) << "an administrator sees every device";

  // Alice registered this device first but no longer owns it, and she gets the same answer as for
  // a device that does not exist.
  auto foreign = a.del("/api/devices/" + id);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "{\"code\":\"device_not_found\",\"message\":\"device not found\"}\n");
  // An administrator may delete a device of another account; repeating the request finds nothing
  // and answers 404.
  EXPECT_EQ(admin.del("/api/devices/" + id).status, 204);
  EXPECT_EQ(admin.del("/api/devices/" + id).status, 404);
  // Only "Mine" is left.
  EXPECT_EQ(b.get("/api/devices").json().as_array().size(), 1u);
}

}  // namespace
}  // namespace malvoss::controlplane::api
