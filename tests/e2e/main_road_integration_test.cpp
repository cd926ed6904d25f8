// The main road through a real control plane and a real node agent.
#include "assembly.hpp"

namespace malvoss::e2e {
namespace {

class MainRoadIntegration : public AssemblyTest {};

TEST_F(MainRoadIntegration, RegisterClaimPromptAndBack) {
  Browser admin(base_);
  Browser stranger(base_);

  // Register and log in: a new account, and the administrator the first start created.
  auto reg = stranger.call("POST", "/api/auth/register", R"({"email":"new@example.com","password":"longenough"})");
  EXPECT_EQ(reg.status, 200) << reg.body;
  EXPECT_FALSE(stranger.cookie().empty());
  auto login = admin.call("POST", "/api/auth/login",
                          fmt::format(R"({{"email":"admin","password":{}}})", q(kAdminPassword)));
  ASSERT_EQ(login.status, 200) << login.body;
  ASSERT_FALSE(admin.cookie().empty());

  // The agent's node shows up unclaimed for the administrator and is claimed.
  std::string node_id;
  auto nodes = poll(admin, "/api/nodes", [&](const Browser::Answer& a) {
    const auto* arr = a.json.if_object() ? a.json.as_object().if_contains("nodes") : nullptr;
    if (arr == nullptr && a.json.is_array()) arr = &a.json;
    if (arr == nullptr || !arr->is_array()) return false;
    for (const auto& n : arr->as_array()) {
      if (n.at("name") == "laptop" && n.at("connected").as_bool()) node_id = std::string(n.at("id").as_string());
    }
    return !node_id.empty();
  });
  ASSERT_FALSE(node_id.empty()) << nodes.status << " " << nodes.body;
  auto claim = admin.call("POST", "/api/nodes/" + node_id + "/claim");
  ASSERT_EQ(claim.status, 200) << claim.body;
  EXPECT_EQ(claim.json.at("claimed"), true);
  EXPECT_EQ(stranger.call("GET", "/api/nodes/" + node_id).status, 404) << "a stranger cannot see the node";

  // Two event streams: one filtered to the node, one to a session that is not ours.
  EventStream node_events(base_ + "/api/events?node=" + node_id, admin.cookie());
  EventStream other_session(base_ + "/api/events?session=ses_not_this_one", admin.cookie());
  EXPECT_TRUE(node_events.saw(": connected")) << node_events.text();
  EXPECT_TRUE(other_session.saw(": connected")) << other_session.text();

  // A session and a prompt answered by the fake model.
  llm_.on_chat([](const RecordedRequest&) { return FakeTurn::say("hello from the model"); });
  auto session = admin.call("POST", "/api/sessions",
                            fmt::format(R"({{"node_id":{},"directory":{}}})", q(node_id), q(work().string())));
  ASSERT_EQ(session.status, 200) << session.body;
  const std::string sid = session.str("id");
  ASSERT_FALSE(sid.empty()) << session.body;
  const std::string sp = "/api/sessions/" + node_id + "/" + sid;
  auto prompt = admin.call("POST", sp + "/prompt", R"({"text":"say hello","idempotency_key":"k1"})");
  ASSERT_EQ(prompt.status, 200) << prompt.body;
  EXPECT_TRUE(prompt.json.is_string()) << prompt.body;

  auto messages = poll(admin, sp + "/messages", [](const Browser::Answer& a) {
    return a.body.find("hello from the model") != std::string::npos;
  });
  EXPECT_EQ(messages.status, 200);
  EXPECT_THAT(messages.body, ::testing::HasSubstr("hello from the model"));
  EXPECT_TRUE(node_events.saw(sid)) << node_events.text();
  // Node-level events (no session id) may name the session in their data; none is the session's own.
  for (const auto& ev : other_session.events()) {
    const auto* o = ev.if_object();
    const auto* s = o ? o->if_contains("session_id") : nullptr;
    EXPECT_FALSE(s && s->is_string() && s->as_string() == sid) << "the session filter let through " << ev;
  }

  // A permission answered "always": the model reads a file that asks first.
  std::ofstream(work() / ".env") << "SECRET=1\n";
  llm_.on_chat([&](const RecordedRequest& r) {
    if (r.body.rfind("\"role\":\"tool\"") != std::string::npos &&
        r.body.rfind("\"role\":\"tool\"") > r.body.rfind("\"role\":\"user\"")) {
      return FakeTurn::say("done reading");
    }
    return FakeTurn::tool_call("read", fmt::format(R"({{"path":{}}})", q((work() / ".env").string())), "read-1");
  });
  ASSERT_EQ(admin.call("POST", sp + "/prompt", R"({"text":"read the env file","idempotency_key":"k2"})").status, 200);
  std::string permission_id;
  auto perms = poll(admin, sp + "/permissions", [&](const Browser::Answer& a) {
    if (!a.json.is_array() || a.json.as_array().empty()) return false;
    permission_id = std::string(a.json.as_array()[0].at("id").as_string());
    return true;
  });
  ASSERT_FALSE(permission_id.empty()) << perms.body;
  auto reply = admin.call("POST", sp + "/permissions/" + permission_id + "/reply", R"({"decision":"always"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto done = poll(admin, sp + "/messages", [](const Browser::Answer& a) {
    return a.body.find("done reading") != std::string::npos;
  });
  EXPECT_THAT(done.body, ::testing::HasSubstr("done reading"));
  EXPECT_EQ(admin.call("GET", sp + "/permissions").body, "[]\n");

  // Interrupt and diff.
  auto interrupt = admin.call("POST", sp + "/interrupt");
  EXPECT_EQ(interrupt.status, 200) << interrupt.body;
  EXPECT_TRUE(interrupt.json.is_object() && interrupt.json.as_object().contains("interrupted")) << interrupt.body;
  auto diff = admin.call("GET", sp + "/diff?directory=" + work().string());
  EXPECT_EQ(diff.status, 200) << diff.body;
  EXPECT_TRUE(diff.json.is_array()) << diff.body;

  // Projects: create one on the node, then see it in the cross-node list.
  auto created = admin.call("POST", "/api/nodes/" + node_id + "/projects", R"({"name":"demo"})");
  EXPECT_EQ(created.status, 200) << created.body;
  auto node_projects = admin.call("GET", "/api/nodes/" + node_id + "/projects");
  EXPECT_EQ(node_projects.status, 200) << node_projects.body;
  auto projects = admin.call("GET", "/api/projects");
  EXPECT_EQ(projects.status, 200) << projects.body;
  EXPECT_THAT(projects.body, ::testing::HasSubstr(node_id));

  // An automation run now: the runner starts a session on the node with its prompt.
  llm_.on_chat([](const RecordedRequest&) { return FakeTurn::say("automation ran"); });
  auto automation = admin.call("POST", "/api/automations",
                               fmt::format(R"({{"name":"nightly","node_id":{},"directory":{},"prompt":"run the )"
                                           R"(checks","interval_seconds":3600}})",
                                           q(node_id), q(work().string())));
  ASSERT_EQ(automation.status, 201) << automation.body;
  const std::string aid = automation.str("id");
  auto run = admin.call("POST", "/api/automations/" + aid + "/run");
  EXPECT_EQ(run.status, 202) << run.body;
  auto ran = poll(admin, "/api/automations", [](const Browser::Answer& a) {
    return a.body.find("\"last_session_id\"") != std::string::npos;
  });
  EXPECT_THAT(ran.body, ::testing::HasSubstr("\"last_status\":\"ok\""));

  // OpenCode restarted through the node.
  auto restart = admin.call("POST", "/api/nodes/" + node_id + "/opencode/restart");
  EXPECT_EQ(restart.status, 200) << restart.body;
  auto health = poll(admin, "/api/nodes/" + node_id + "/health", [](const Browser::Answer& a) {
    return a.body.find("\"Running\":true") != std::string::npos;
  });
  EXPECT_THAT(health.body, ::testing::HasSubstr("\"Mode\":\"managed\""));
  // The restarted OpenCode still answers for the session.
  EXPECT_EQ(admin.call("GET", sp + "/messages").status, 200);

  // The node deleted: gone from the list and from the guard.
  auto del = admin.call("DELETE", "/api/nodes/" + node_id);
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_EQ(admin.call("GET", "/api/nodes/" + node_id).status, 404);
}

}  // namespace
}  // namespace malvoss::e2e
