// Project and preference endpoints through the real server and scripted agents: the cross-node
// list from live answers and the stored index, one node's list and project creation, the
// primary node, and the per-account preferences.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controlplane/api/api_test_support.hpp"

namespace malvoss::controlplane::api {
namespace {

using platform::Context;
using testing::AgentCall;
using testing::AgentReply;
using testing::ApiTestServer;
using testing::ScriptedAgent;
using testing::ScriptedAgentOptions;

// Sends HTTP requests as two accounts and the administrator and compares the answers with what the
// agents were told to reply and what the store was given. Agent replies sit in shared state, so a
// test can change them between requests without a new agent. The fixture sets up a fresh server
// for each test and grants its agents to alice, which leaves bob to show what another account
// gets. Table rows run in order against one server, and later checks rely on what earlier rows
// stored. Since str gives an empty string for a missing field too, absence is checked with
// contains or is_null.
std::string str(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* f = o ? o->if_contains(key) : nullptr;
  return f && f->is_string() ? std::string(f->as_string()) : "";
}
// Gives a time as it appears inside a JSON answer: the encoded value is a quoted string, and
// dropping its first and last character leaves text that can be compared with str.
std::string at(platform::TimePoint t) {
  auto quoted = *platform::json::encode(t);
  return quoted.substr(1, quoted.size() - 2);
}

// Answers "project.list" with whatever `list` holds at the time.
struct Lister {
  // Shared with the script, which holds its own pointer to the same string. Assigning to *list
  // changes the next answer of an agent already running.
  std::shared_ptr<std::string> list = std::make_shared<std::string>("[]");
  ScriptedAgent::Script script() const {
    return [l = list](const AgentCall& c) {
      return c.method == "project.list" ? AgentReply::ok(*l) : AgentReply::fail("unknown", "no");
    };
  }
};

class ProjectsIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ApiTestServerOptions o;
    // Bounds the wait for an agent that never replies, as delta does in the list test.
    o.request_timeout = 300ms;
    srv_ = std::make_unique<ApiTestServer>(o);
    alice_ = srv_->create_account("alice@example.com");
    bob_ = srv_->create_account("bob@example.com");
  }
  // The default of no capabilities makes the node count as able to list projects, so a test that
  // wants it skipped has to name some other method.
  std::unique_ptr<ScriptedAgent> agent(std::string name, ScriptedAgent::Script s, std::vector<std::string> caps = {}) {
    ScriptedAgentOptions o;
    o.capabilities = std::move(caps);
    auto a = std::make_unique<ScriptedAgent>(*srv_, std::move(name), std::move(s), o);
    srv_->grant(a->node_id(), alice_.id);
    return a;
  }
  void index(std::string key, std::string node, std::string canonical, platform::TimePoint seen) {
    store::ProjectIndex row;
    // Copied here and moved into project_id two lines down; the other way round the copy would be
    // taken from a moved-from string.
    row.project_key = key;
    row.node_id = std::move(node);
    row.project_id = std::move(key);
    row.canonical = std::move(canonical);
    row.last_seen = seen;
    // A failed ASSERT returns from this helper only; the test that called it carries on.
    ASSERT_TRUE(srv_->store().upsert_project_index(Context::background(), {row}));
  }
  // The answer's project of `key`, or null.
  static boost::json::value project(const boost::json::value& answer, std::string_view key) {
    for (const auto& p : answer.at("projects").as_array()) {
      if (str(p, "key") == key) return p;
    }
    return nullptr;
  }

  // Agents are locals of a test built on *srv_. The fixture outlives the test body, so the server
  // is still there when they are destroyed.
  std::unique_ptr<ApiTestServer> srv_;
  testing::TestAccount alice_, bob_;
};

TEST_F(ProjectsIntegration, CrossNodeListMergesAnswersWithTheIndex) {
  auto alice = srv_->sign_in(alice_);
  Lister alpha_list, beta_list;
  *alpha_list.list = R"([{"id":"p1","canonical":"/a/repo","vcs":"git","time":{"created":1}},
                         {"id":"global","canonical":"/a/x"},{"id":"global","canonical":"/a/y"}])";
  *beta_list.list = R"([{"id":"p1","canonical":"/b/repo"}])";
  // Created out of name order: answers are taken in node-name order all the same.
  auto beta = agent("beta", beta_list.script());
  // Names project.list outright while beta reports nothing, so both ways of counting as able to
  // list are used.
  auto alpha = agent("alpha", alpha_list.script(), {"project.list"});
  auto silent = agent("delta", [](const AgentCall&) { return AgentReply::none(); });
  // Needs no script: its capabilities lack project.list, so it is not called, which is checked
  // further down.
  auto unable = agent("epsilon", nullptr, {"session.list"});
  // Whole seconds leave no fraction to lose on the way through the store and JSON. Two hours back
  // puts the index rows behind the live answers.
  const auto long_ago = std::chrono::floor<std::chrono::seconds>(platform::system_clock().now() - std::chrono::hours(2));
  const auto offline = srv_->add_node("gamma", long_ago);
  srv_->grant(offline, alice_.id);
  // Granted to bob alone, so its row must not reach alice's list.
  const auto foreign = srv_->add_node("zeta", long_ago);
  srv_->grant(foreign, bob_.id);
  // One row for each way an index row is treated: node offline, node silent, node not asked, node
  // hidden from alice, and node that answered without the project. The first three are shown and
  // the last two are left out.
  index("p-off", offline, "/g/off", long_ago);
  index("p-silent", silent->node_id(), "/d/s", long_ago);
  index("p-unable", unable->node_id(), "/e/u", long_ago);
  index("p-foreign", foreign, "/z/f", long_ago);
  index("p-stale", alpha->node_id(), "/a/stale", long_ago);

  auto res = alice.get("/api/projects");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto answer = res.json();
  std::vector<std::string> keys;
  for (const auto& p : answer.at("projects").as_array()) keys.push_back(str(p, "key"));
  // Fresh answers first (newest); equal times by key, as for the index rows seen at one time.
  ASSERT_EQ(keys.size(), 6u) << res.body;
  // Three keys come from live answers, p1 and the two global ones, and three from the index. Only
  // the index part is compared in exact order, because the live nodes' own last_seen values may
  // differ.
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 3, keys.end()),
            (std::vector<std::string>{"p-off", "p-silent", "p-unable"}));
  // Both come from alpha alone and share its last_seen, so the key decides.
  EXPECT_LT(std::find(keys.begin(), keys.end(), "global:/a/x"), std::find(keys.begin(), keys.end(), "global:/a/y"));

  const auto p1 = project(answer, "p1");
  // alpha is merged before beta, so its path stands for the project, while beta's own path is kept
  // in its node entry.
  EXPECT_EQ(str(p1, "canonical"), "/a/repo");
  EXPECT_EQ(str(p1, "vcs"), "git");
  ASSERT_EQ(p1.at("nodes").as_array().size(), 2u);
  EXPECT_EQ(str(p1.at("nodes").at(0), "node_id"), alpha->node_id());
  EXPECT_EQ(str(p1.at("nodes").at(1), "node_id"), beta->node_id());
  EXPECT_EQ(str(p1.at("nodes").at(1), "canonical"), "/b/repo");
  EXPECT_FALSE(project(answer, "global:/a/x").as_object().contains("vcs"));

  struct Row {
    std::string key;
    std::string node;
    bool online;
  };
  // online follows the connection, not the answer: delta and epsilon are connected and show true
  // although their projects come from the index.
  for (const auto& r : {Row{"p-off", offline, false}, Row{"p-silent", silent->node_id(), true},
                        Row{"p-unable", unable->node_id(), true}}) {
    SCOPED_TRACE(r.key);
    const auto p = project(answer, r.key);
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(str(p.at("nodes").at(0), "node_id"), r.node);
    EXPECT_EQ(p.at("nodes").at(0).at("online"), r.online);
    EXPECT_EQ(str(p, "last_seen"), at(long_ago));
  }
  EXPECT_TRUE(unable->calls().empty()) << "a node without project.list is not asked";

  // A project the node stops listing leaves the list; its old index row stays.
  *alpha_list.list = R"([{"id":"p1","canonical":"/a/repo","vcs":"git"}])";
  auto again = alice.get("/api/projects");
  ASSERT_EQ(again.status, 200);
  EXPECT_TRUE(project(again.json(), "global:/a/y").is_null()) << again.body;
  auto rows = srv_->store().list_project_index(Context::background());
  ASSERT_TRUE(rows);
  bool kept = false;
  for (const auto& r : *rows) kept = kept || r.project_key == "global:/a/y";
  EXPECT_TRUE(kept);

  // The primary node: the project must be indexed on a visible node, not on the chosen one.
  const std::string p1_path = "/api/projects/p1/primary-node";
  // An empty message goes with the 204 rows, which have no error to report.
  struct Put {
    std::string path, body;
    int status;
    std::string message;
  };
  const Put puts[] = {
      {p1_path, "x", 400, "invalid request body"},
      {p1_path, R"({"node_id":""})", 400, "node_id is required"},
      {p1_path, fmt::format(R"({{"node_id":"{}"}})", foreign), 404, "node not found"},
      {"/api/projects/p-foreign/primary-node", fmt::format(R"({{"node_id":"{}"}})", beta->node_id()), 404,
       "project not found"},
      {p1_path, fmt::format(R"({{"node_id":"{}"}})", unable->node_id()), 204, ""},
      {p1_path, fmt::format(R"({{"node_id":"{}"}})", beta->node_id()), 204, ""},
  };
  // The refusals cover a node alice cannot see and a project indexed only on such a node. epsilon
  // is then accepted although p1 is not indexed there, and beta after it, so the read below also
  // shows that a later choice replaces the earlier one.
  for (const auto& p : puts) {
    SCOPED_TRACE(p.path + " " + p.body);
    auto r = alice.put(p.path, p.body);
    EXPECT_EQ(r.status, p.status) << r.body;
    EXPECT_EQ(r.message(), p.message);
  }
  EXPECT_EQ(str(project(alice.get("/api/projects").json(), "p1"), "primary_node_id"), beta->node_id());
  // Another account's choice is its own.
  EXPECT_EQ(srv_->sign_in(bob_).get("/api/projects").body.find("primary_node_id"), std::string::npos);
}

TEST_F(ProjectsIntegration, OneNodesListAndProjectCreation) {
  auto alice = srv_->sign_in(alice_);
  // The script returns whatever this holds when called; the loop swaps it before each request.
  auto reply = std::make_shared<AgentReply>(AgentReply::ok("null"));
  auto node = agent("box", [reply](const AgentCall&) { return *reply; });
  const std::string base = "/api/nodes/" + node->node_id() + "/projects";
  struct Row {
    std::string method, body;
    AgentReply agent;
    int status;
    std::string answer;  // body, or the message of an error
  };
  // A wrong shape and an agent's own error both give 502, but with different messages: a fixed
  // text for the first, the agent's words for the second.
  const Row rows[] = {
      {"GET", "", AgentReply::ok("null"), 200, "{\"projects\":[]}\n"},
      {"GET", "", AgentReply::ok(R"([{"id":"p1","canonical":"/w","vcs":"git","time":{"x":1},"name":"n"}])"), 200,
       "{\"projects\":[{\"id\":\"p1\",\"canonical\":\"/w\",\"vcs\":\"git\"}]}\n"},
      {"GET", "", AgentReply::ok(R"({"id":"p1"})"), 502, "invalid project list from agent"},
      {"GET", "", AgentReply::fail("internal", "opencode is down"), 502, "opencode is down"},
      {"POST", "{", AgentReply::ok("{}"), 400, "invalid request body"},
      {"POST", R"({"name":"  "})", AgentReply::ok("{}"), 400, "name is required"},
      {"POST", R"({"name":" demo "})", AgentReply::ok(R"({"canonical":"/w/demo"})"), 200,
       "{\"canonical\":\"/w/demo\"}\n"},
      {"POST", R"({"name":"demo"})", AgentReply::ok("null"), 200, "{\"canonical\":\"\"}\n"},
      {"POST", R"({"name":"demo"})", AgentReply::ok("[1]"), 502, "invalid project create response from agent"},
      {"POST", R"({"name":"demo"})", AgentReply::fail("invalid", "project exists"), 502, "project exists"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.body + " -> " + r.agent.result);
    *reply = r.agent;
    auto res = r.method == "GET" ? alice.get(base) : alice.post(base, r.body);
    EXPECT_EQ(res.status, r.status) << res.body;
    // Successful rows compare the whole body, including its final newline; the others compare just
    // the error message.
    EXPECT_EQ(r.status == 200 ? res.body : res.message(), r.answer);
  }
  const auto calls = node->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().method, "project.create");
  // The last row reached the agent even though it ended in an error, so its call is the latest one
  // recorded.
  EXPECT_EQ(calls.back().params, R"({"name":"demo"})");
  bool trimmed = false;
  for (const auto& c : calls) trimmed = trimmed || c.params == R"({"name":"demo"})";
  EXPECT_TRUE(trimmed);

  // A node id that is stored nowhere passes the administrator's guard and is not found here.
  auto admin = srv_->admin_token();
  // Both requests stop at the failed lookup, so the count of agent calls must not move.
  const auto before = node->calls().size();
  EXPECT_EQ(admin.get("/api/nodes/node_ffffffffffffffff/projects").message(), "node not found");
  EXPECT_EQ(admin.post("/api/nodes/node_ffffffffffffffff/projects", R"({"name":"x"})").status, 404);
  EXPECT_EQ(node->calls().size(), before);
}

TEST_F(ProjectsIntegration, PreferencesPerAccountAndGlobal) {
  auto alice = srv_->sign_in(alice_);
  auto bob = srv_->sign_in(bob_);
  auto admin = srv_->admin_token();
  struct Row {
    testing::TestClient* who;
    std::string key, body;
    int status;
  };
  // The third row is not JSON and must leave the "dark" stored by the first untouched. The {} row
  // stores an empty value, and the extra field in the administrator's row is ignored.
  const Row rows[] = {
      {&alice, "theme", R"({"value":"dark"})", 204},
      {&alice, "empty", "{}", 204},
      {&alice, "theme", "dark", 400},
      {&alice, "%20", R"({"value":"x"})", 500},
      {&admin, "theme", R"({"value":"light","other":1})", 204},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key + " " + r.body);
    // The key goes into the path as written, so "%20" is sent in its escaped form.
    auto res = r.who->put("/api/preferences/" + r.key, r.body);
    EXPECT_EQ(res.status, r.status) << res.body;
    if (r.status == 400) {
      EXPECT_EQ(res.message(), "invalid request body");
    }
  }
  // Keys come out sorted because the values are held in a map. The entry from the {} row is
  // present with an empty value, and the rows that failed left nothing behind.
  EXPECT_EQ(alice.get("/api/preferences").body, "{\"values\":{\"empty\":\"\",\"theme\":\"dark\"}}\n");
  // The administrator wrote the same key as alice, yet each reads back their own value, and bob,
  // who wrote nothing, sees neither.
  EXPECT_EQ(admin.get("/api/preferences").body, "{\"values\":{\"theme\":\"light\"}}\n");
  EXPECT_EQ(bob.get("/api/preferences").body, "{\"values\":{}}\n");
}

}  // namespace
}  // namespace malvoss::controlplane::api
