// The node under real faults, through the whole control plane as a cluster instance runs it
// (PostgreSQL and NATS of its own), with the real agent and OpenCode: OpenCode killed, the
// session's directory in OpenCode calls, the configured and the chosen model, capabilities, a
// workspace root named through a link, a store outage, a NATS restart, automation runs whose
// runner dies after the prompt. The rows run in order on one assembly.
#include <signal.h>

#include <future>

#include "assembly.hpp"
#include "agentd/protocol/methods.hpp"
#include "controlplane/automation/router_requester.hpp"
#include "testing/fake_http.hpp"

namespace malvoss::e2e {
namespace {

using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;

// Runs the assembly in cluster mode with its workspace root reached through a link, and points
// device pushes at a local fake. The switches are set before start().
class NodeSurvivesIntegration : public ::testing::Test, protected Assembly {
 protected:
  void SetUp() override {
    cluster = true;
    root_through_link = true;
    expo_.on("POST /push", FakeReply::json(200, R"({"data":[{"status":"ok","id":"t"}]})"));
    // The callback reads the fake's URL through this. The fake is destroyed before the Assembly
    // base, so TearDown has to stop the server while expo_ still exists.
    server_options = [this](controlplane::ServerOptions& o) {
      o.expo_url = expo_.url() + "/push";
      o.automation_sweep = 1h;  // the rows run their own runners
    };
    start();
  }
  void TearDown() override { stop(); }

  std::string agent_log() {
    std::lock_guard lk(agent_log_mu_);
    return agent_log_;
  }
  // A session of the node in `dir`; its id.
  std::string session(Browser& b, const std::string& node, const fs::path& dir) {
    // Both spellings of a directory work here, through the link or the real path. The status check
    // is an EXPECT because gtest's ASSERT macros need a function that returns void.
    fs::create_directories(dir);
    auto s = b.call("POST", "/api/sessions", fmt::format(R"({{"node_id":{},"directory":{}}})", q(node), q(dir.string())));
    EXPECT_EQ(s.status, 200) << s.body;
    return s.str("id");
  }
  // Main chat requests (not OpenCode's title requests) whose newest user text holds `needle`.
  std::vector<RecordedRequest> chats_with(std::string_view needle) {
    std::vector<RecordedRequest> out;
    for (const auto& r : llm_.chat_requests()) {
      // Title requests are dropped because they can carry the same user text; counting them would
      // make one prompt look like two deliveries.
      if (r.body.find("title generator") != std::string::npos) continue;
      if (FakeLlm::last_user_text(r).find(needle) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  FakeHttpServer expo_;
};

TEST_F(NodeSurvivesIntegration, FaultsTable) {
  Browser admin(base_);
  ASSERT_EQ(admin.call("POST", "/api/auth/login", fmt::format(R"({{"email":"admin","password":{}}})", q(kAdminPassword)))
                .status,
            200);
  std::string node;
  (void)poll(admin, "/api/nodes", [&](const Browser::Answer& a) {
    const auto* arr = a.json.if_object() ? a.json.as_object().if_contains("nodes") : nullptr;
    if (arr == nullptr && a.json.is_array()) arr = &a.json;
    if (arr == nullptr || !arr->is_array()) return false;
    for (const auto& n : arr->as_array()) {
      if (n.at("name") == "laptop" && n.at("connected").as_bool()) node = std::string(n.at("id").as_string());
    }
    return !node.empty();
  });
  ASSERT_FALSE(node.empty());
  ASSERT_EQ(admin.call("POST", "/api/nodes/" + node + "/claim").status, 200);
  // Registered once up front, so the row that waits for a push already has a device to send to.
  ASSERT_EQ(admin.call("POST", "/api/devices", R"({"name":"phone","platform":"ios","push_token":"ExponentPushToken[x]"})")
                .status,
            201);
  const fs::path proj = root() / "proj";  // a directory OpenCode was not started in
  // The comma expression creates the directory before the stream opens the file in it. The
  // temporary stream closes at the end of the statement, so the content is on disk before a row
  // reads it.
  std::ofstream((fs::create_directories(work() / "proj"), work() / "proj" / ".env")) << "SECRET=1\n";
  // A read of ".env" asks for permission first.
  auto ask_permission = [&](const std::string& text) {
    // The handler outlives this call, so it holds its own copy of the text; proj is held by
    // reference and lives until the test ends.
    llm_.on_chat([&, text](const RecordedRequest& r) {
      if (FakeLlm::last_user_text(r).find(text) == std::string::npos) return FakeTurn::say("ok");
      // A tool result placed after the newest user message means this turn's read has finished.
      // With the user role at 100 and the tool role at 400 the answer is "done reading"; a new
      // user message at 600 asks for the read again. The npos test is needed because npos is the
      // largest value and would compare as later than any position.
      if (r.body.rfind("\"role\":\"tool\"") != std::string::npos &&
          r.body.rfind("\"role\":\"tool\"") > r.body.rfind("\"role\":\"user\"")) {
        return FakeTurn::say("done reading");
      }
      return FakeTurn::tool_call("read", fmt::format(R"({{"path":{}}})", q((proj / ".env").string())), "read-1");
    });
  };
  // Written by the pending permission row and read by the kill row, so those two must keep their
  // order.
  std::string pending_sid;  // a session whose tool waits for a permission

  struct Row {
    std::string name;
    std::function<void()> run;
  };
  // The rows share the state captured by reference, and later ones build on what earlier ones
  // left: a pending permission, a growing agent log, the model's current handler.
  const std::vector<Row> rows = {
      {"capabilities answer, read from the pinned OpenCode's configuration",
       [&] {
         auto caps = admin.call("GET", "/api/nodes/" + node + "/capabilities?directory=" + root().string());
         ASSERT_EQ(caps.status, 200) << caps.body;
         EXPECT_EQ(caps.str("model"), "fake/fake-model");
         EXPECT_THAT(caps.body, ::testing::HasSubstr(R"("name":"Fake","models":[{"id":"fake-model")"));
       }},
      {"the configured model and a chosen one reach the model",
       [&] {
         // Both turns use one session. The first names a model and the second names none, so
         // expecting "fake-model" the second time shows that the earlier choice does not carry
         // over.
         const std::string sid = session(admin, node, proj);
         const std::string sp = "/api/sessions/" + node + "/" + sid;
         llm_.on_chat([](const RecordedRequest&) { return FakeTurn::say("answered"); });
         struct Turn {
           std::string body, text, want;
         };
         for (const auto& t : std::vector<Turn>{
                  {R"({"text":"first turn","idempotency_key":"m1","model":"fake/fake-reasoner"})", "first turn", "fake-reasoner"},
                  {R"({"text":"second turn","idempotency_key":"m2"})", "second turn", "fake-model"}}) {
           SCOPED_TRACE(t.text);
           ASSERT_EQ(admin.call("POST", sp + "/prompt", t.body).status, 200);
           // A prompt answered with 200 is only accepted; the model request follows later, so the
           // test waits for it before calling front() on the list.
           ASSERT_TRUE(platform::testutil::eventually([&] { return !chats_with(t.text).empty(); }, 30000ms));
           EXPECT_EQ(FakeLlm::model_of(chats_with(t.text).front()), t.want);
           (void)poll(admin, sp + "/messages", [](const Browser::Answer& a) {
             return a.body.find("\"type\":\"idle\"") != std::string::npos || a.body.find("\"role\":\"idle\"") != std::string::npos;
           });
         }
       }},
      {"a pending permission in a session's own directory is listed after a page reload",
       [&] {
         pending_sid = session(admin, node, proj);
         const std::string sp = "/api/sessions/" + node + "/" + pending_sid;
         ask_permission("read the env file");
         // The permission is deliberately left unanswered, so the read tool is still waiting when
         // the next row kills OpenCode.
         ASSERT_EQ(admin.call("POST", sp + "/prompt", R"({"text":"read the env file","idempotency_key":"p1"})").status, 200);
         auto perms = poll(admin, sp + "/permissions", [](const Browser::Answer& a) {
           return a.json.is_array() && !a.json.as_array().empty();
         });
         ASSERT_TRUE(perms.json.is_array() && !perms.json.as_array().empty()) << perms.body;
         EXPECT_EQ(perms.json.as_array()[0].at("sessionID"), pending_sid.c_str());
       }},
      {"kill -9 OpenCode: the node stays, answers, gets OpenCode back and a prompt answers",
       [&] {
         platform::http::Request info;
         info.url = oc_->base_url() + "/api/info";
         info.basic_auth = platform::http::BasicAuth{"opencode", "pw"};
         auto answer = http::Client().send(Context::background(), info);
         ASSERT_TRUE(answer && answer->status == 200);
         boost::system::error_code ec;
         // The process reports its own pid, so the signal hits the instance that is answering now.
         // If parsing fails, the value is null and at() throws before any signal is sent.
         const auto pid = boost::json::parse(answer->body, ec).at("pid").to_number<int>();
         ASSERT_EQ(::kill(pid, SIGKILL), 0);
         // The node answers while OpenCode is gone: its status, and calls that need OpenCode say so.
         auto down = poll(admin, "/api/sessions/" + node + "/" + pending_sid + "/messages", [](const Browser::Answer& a) {
           return a.body.find("opencode unavailable") != std::string::npos;
         });
         EXPECT_THAT(down.body, ::testing::HasSubstr("opencode unavailable"));
         EXPECT_EQ(admin.call("GET", "/api/nodes/" + node + "/health").status, 200);
         // Back within the back-off, by itself; a start call answers too.
         auto up = poll(
             admin, "/api/nodes/" + node + "/health",
             [](const Browser::Answer& a) { return a.body.find("\"Running\":true") != std::string::npos; }, 60s);
         EXPECT_THAT(up.body, ::testing::HasSubstr("\"Mode\":\"managed\""));
         // OpenCode is already running at this point, so this checks that a redundant start still
         // gets a 200.
         auto start = admin.call("POST", "/api/nodes/" + node + "/opencode/start");
         EXPECT_EQ(start.status, 200) << start.body;
         auto nodes = admin.call("GET", "/api/nodes/" + node);
         EXPECT_THAT(nodes.body, ::testing::HasSubstr("\"connected\":true"));
         // The agent log accumulates over all rows. This check has to come before the PostgreSQL
         // row, which drops the link on purpose.
         EXPECT_EQ(agent_log().find("connection ended"), std::string::npos) << agent_log();
         // The tool that waited for the permission died with OpenCode: failed, not running.
         auto left = poll(admin, "/api/sessions/" + node + "/" + pending_sid + "/messages", [](const Browser::Answer& a) {
           return a.status == 200;
         });
         EXPECT_THAT(left.body, ::testing::HasSubstr("Tool execution interrupted: read"));
         EXPECT_EQ(left.body.find("\"status\":\"running\""), std::string::npos) << left.body;
         // A new prompt answers.
         const std::string sid = session(admin, node, proj);
         // Replaces the handler from ask_permission, which would give this prompt a plain "ok".
         llm_.on_chat([](const RecordedRequest&) { return FakeTurn::say("alive again"); });
         ASSERT_EQ(admin.call("POST", "/api/sessions/" + node + "/" + sid + "/prompt",
                              R"({"text":"are you there","idempotency_key":"k9"})")
                       .status,
                   200);
         auto again = poll(admin, "/api/sessions/" + node + "/" + sid + "/messages", [](const Browser::Answer& a) {
           return a.body.find("alive again") != std::string::npos;
         });
         EXPECT_THAT(again.body, ::testing::HasSubstr("alive again"));
       }},
      {"confinement with a root named through a link: escapes refused in either form",
       [&] {
         const fs::path outside = dir_.path() / "outside";
         fs::create_directories(outside);
         // The link sits inside the workspace but leads out of it, so a path such as
         // work()/out/made looks confined by its text and really lies in outside/made.
         fs::create_directory_symlink(outside, work() / "out");
         struct Case {
           fs::path dir;
           bool ok;
         };
         // The refused directories do not exist yet, so the check must resolve the part of the
         // path that does. The last case, also new but truly inside, shows that missing
         // directories are not refused as such.
         for (const auto& c : std::vector<Case>{{work() / "out" / "made", false},
                                                {root() / "out" / "made", false},
                                                {work() / "out" / "made" / "deeper", false},
                                                {root() / "proj" / "new", true}}) {
           SCOPED_TRACE(c.dir.string());
           auto up = admin.call("POST", "/api/nodes/" + node + "/files?name=a.txt&directory=" + c.dir.string(), "hello");
           if (c.ok) {
             EXPECT_EQ(up.status, 200) << up.body;
           } else {
             EXPECT_NE(up.status, 200) << up.body;
             // The message is checked as well, so an upload that fails for some other reason does
             // not pass as a refusal.
             EXPECT_THAT(up.body, ::testing::HasSubstr("outside workspace_roots"));
           }
         }
         // A refusal after the directories were created would still have written outside the root;
         // this shows that nothing was made there.
         EXPECT_FALSE(fs::exists(outside / "made"));
       }},
      {"PostgreSQL stopped: the agent redials without re-pair advice and comes back",
       [&] {
         // The store goes down before the link is closed; otherwise the agent could reconnect
         // before the outage began.
         ASSERT_TRUE(pg_->stop());
         // The link drops (the node's close notice), so the agent dials during the outage.
         ASSERT_TRUE(nats_bus_->publish_core(Context::background(), "cp.node." + node + ".close", "{}"));
         // Waits until the agent has logged a 503, so the store is not brought back before a dial
         // has been turned away.
         ASSERT_TRUE(platform::testutil::eventually(
             [&] { return agent_log().find("503") != std::string::npos; }, 30000ms))
             << agent_log();
         ASSERT_TRUE(pg_->restart());
         auto back = poll(
             admin, "/api/nodes/" + node,
             [](const Browser::Answer& a) { return a.body.find("\"connected\":true") != std::string::npos; }, 60s);
         EXPECT_THAT(back.body, ::testing::HasSubstr("\"connected\":true"));
         // Read after the reconnect, so the search covers what the agent logged during the whole
         // outage.
         EXPECT_EQ(agent_log().find("请重新配对"), std::string::npos) << agent_log();
       }},
      {"NATS restarted: a device gets the next push",
       [&] {
         nats_->kill();
         ASSERT_TRUE(nats_->restart());
         // A permission request after the restart; another if the first was published while the
         // bus was still reconnecting.
         bool pushed = false;
         for (int i = 0; i < 5 && !pushed; ++i) {
           const std::string sid = session(admin, node, proj);
           // The number gives each attempt its own text, and the handler answers only the current
           // one with a tool call: a late request for "again 0" gets "ok" once "again 1" is
           // installed.
           const std::string text = "read the env file again " + std::to_string(i);
           ask_permission(text);
           (void)admin.call("POST", "/api/sessions/" + node + "/" + sid + "/prompt",
                            fmt::format(R"({{"text":{},"idempotency_key":"n{}"}})", q(text), i));
           pushed = expo_.wait_for_requests(1, 15000ms);
         }
         EXPECT_TRUE(pushed);
       }},
      {"automation runs whose runner dies after the prompt reach the model once per due time",
       [&] {
         llm_.on_chat([](const RecordedRequest&) { return FakeTurn::say("checked"); });
         std::vector<std::string> ids;
         for (int i = 0; i < 5; ++i) {
           fs::create_directories(work() / ("auto" + std::to_string(i)));
           // Each prompt carries its own number, so deliveries can be counted per automation from
           // the model's requests. The trailing word keeps one number from matching as the prefix
           // of another.
           auto a = admin.call("POST", "/api/automations",
                               fmt::format(R"({{"name":"a{}","node_id":{},"directory":{},"prompt":"automation {} runs",)"
                                           R"("interval_seconds":3600}})",
                                           i, q(node), q((root() / ("auto" + std::to_string(i))).string()), i));
           ASSERT_EQ(a.status, 201) << a.body;
           ids.push_back(a.str("id"));
           // A 202 only accepts the run. The server's own sweep is set to an hour, which leaves
           // the due runs to the runners made below.
           ASSERT_EQ(admin.call("POST", "/api/automations/" + ids.back() + "/run").status, 202);
         }
         controlplane::node::Router router(&server_->registry(), nats_bus_.get());
         auto inner = std::make_shared<controlplane::automation::RouterRequester>(router);
         // Five runners A, one run each (a batch of one): each one's prompt reaches the node,
         // then it dies (it never comes back from the call). Their leases lapse; B runs the
         // same due times.
         struct Dying final : controlplane::automation::Requester {
           std::shared_ptr<controlplane::automation::Requester> inner;
           std::atomic<int> prompted{0};
           std::promise<void> dead_until;
           // Initialised from dead_until, so it must stay declared after it. One set_value()
           // releases all the blocked threads.
           std::shared_future<void> wait = dead_until.get_future().share();
           platform::Result<std::string> request(const Context& ctx, std::string_view n, std::string_view m,
                                                 std::string_view p) override {
             auto r = inner->request(ctx, n, m, p);
             // Other methods and failed prompts pass straight through; a runner stuck on one of
             // those would hold its lease without having delivered anything.
             if (m == agentd::protocol::kSessionPrompt.name && r) {
               ++prompted;
               wait.wait();
             }
             return r;
           }
         };
         auto dying = std::make_shared<Dying>();
         dying->inner = inner;
         controlplane::automation::RunnerOptions o;
         o.lease = 4s;
         o.batch = 1;
         std::vector<std::thread> dead;
         for (int i = 0; i < 5; ++i) {
           o.owner = "runner-a" + std::to_string(i);
           // The options are copied into the thread because the loop changes the owner for the
           // next runner while this one is still using its own.
           dead.emplace_back([&, o] { controlplane::automation::Runner(store_, dying, o).sweep(Context::background()); });
           // The next runner starts only after this one's prompt is through, so the count also
           // tells that runner i is the one now blocked.
           ASSERT_TRUE(platform::testutil::eventually([&] { return dying->prompted.load() == i + 1; }, 30000ms));
         }
         // B reads a clock past the leases: no waiting them out.
         platform::ManualClock later(platform::system_clock().now() + o.lease + 1s);
         o.clock = &later;
         o.owner = "runner-b";
         // Larger than the five runs, so a single sweep has room for all of them. B also gets the
         // plain requester, since the dying one would block it too.
         o.batch = 10;
         controlplane::automation::Runner(store_, inner, o).sweep(Context::background());
         // Released only after B's sweep, so the A runners finish late, with B's work already
         // done. They are joined here because they use locals of this row by reference.
         dying->dead_until.set_value();
         for (auto& t : dead) t.join();
         for (int i = 0; i < 5; ++i) {
           const std::string text = "automation " + std::to_string(i) + " runs";
           SCOPED_TRACE(text);
           // First each prompt has to arrive at all; the exact count comes after the pause, when a
           // duplicate has had time to appear.
           ASSERT_TRUE(platform::testutil::eventually([&] { return !chats_with(text).empty(); }, 30000ms));
         }
         std::this_thread::sleep_for(2s);  // room for a second delivery to show up
         for (int i = 0; i < 5; ++i) {
           const std::string text = "automation " + std::to_string(i) + " runs";
           EXPECT_EQ(chats_with(text).size(), 1u) << text;
         }
         auto list = admin.call("GET", "/api/automations");
         for (const auto& id : ids) EXPECT_THAT(list.body, ::testing::HasSubstr(id));
         // Covers the late returns of the A runners as well: none of them may leave an error as
         // the last status.
         EXPECT_EQ(list.body.find("\"last_status\":\"error\""), std::string::npos) << list.body;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
    // An ASSERT inside a row returns only from that row's lambda. Without this check the following
    // rows would run on state that was never set up.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace malvoss::e2e
