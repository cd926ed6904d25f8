// The main road through a real control plane and a real node agent: the control-plane server
// on a loopback port (SQLite, the in-process bus), the node agent's reconnect loop with its
// request handler and a supervisor that runs the real OpenCode, whose model is the fake LLM
// provider. A browser is played by the platform HTTP client with a cookie jar.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agentd/handler/api.hpp"
#include "agentd/handler/handler.hpp"
#include "agentd/opencode/client.hpp"
#include "agentd/runner/interfaces.hpp"
#include "agentd/supervisor/supervisor.hpp"
#include "cmd/malvoss/agent_run/agent_run.hpp"
#include "controlplane/bootstrap/bootstrap.hpp"
#include "controlplane/server.hpp"
#include "infra/mq/local/bus.hpp"
#include "platform/async/conc_test_util.hpp"
#include "platform/http/http_client.hpp"
#include "platform/json/json.hpp"
#include "testing/fake_llm.hpp"
#include "testing/opencode_server.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace store = controlplane::store;
namespace http = platform::http;
namespace agent_run = cmd::agent_run;
namespace handler = agentd::handler;
namespace opencode = agentd::opencode;
namespace runner = agentd::runner;
namespace supervisor = agentd::supervisor;
using malvoss::testing::FakeLlm;
using malvoss::testing::FakeTurn;
using malvoss::testing::OpenCodeServer;
using malvoss::testing::RecordedRequest;
using platform::Context;
using namespace std::chrono_literals;

constexpr std::string_view kAdminPassword = "admin-password-1";

// The handler as the agent's session answers with it.
class HandlerAdapter final : public runner::RequestHandler {
 public:
  explicit HandlerAdapter(handler::Handler& h) : h_(h) {}
  void close_ptys() override { h_.close_ptys(); }
  platform::Result<json::RawJson> handle(const Context& ctx, const std::string& method,
                                         const std::string& params) override {
    return h_.handle(ctx, method, params);
  }
  platform::Chan<agentd::protocol::Event> pty_events() override { return h_.pty_events(); }

 private:
  handler::Handler& h_;
};

// OpenCode's event stream as the agent's session reads it.
class EventsAdapter final : public runner::EventSource {
 public:
  explicit EventsAdapter(const opencode::Client& c) : c_(c) {}
  platform::Result<platform::Chan<runner::OpenCodeEvent>> subscribe_events(const Context& ctx) override {
    auto in = c_.subscribe_events(ctx);
    if (!in) return platform::fail(in.error());
    platform::Chan<runner::OpenCodeEvent> out(64);
    std::thread([in = *in, out, ctx] {
      for (;;) {
        auto ev = in.recv(ctx);
        if (!ev) break;
        if (!out.send(ctx, runner::OpenCodeEvent{ev->id, ev->type, ev->session_id, ev->data})) break;
      }
      out.close();
    }).detach();
    return out;
  }

 private:
  const opencode::Client& c_;
};

// A browser: JSON in and out, one session cookie.
class Browser {
 public:
  explicit Browser(std::string base) : base_(std::move(base)) {}

  struct Answer {
    int status = 0;
    std::string body;
    boost::json::value json;
    std::string str(std::string_view key) const {
      const auto* o = json.if_object();
      const auto* v = o ? o->if_contains(key) : nullptr;
      return v && v->is_string() ? std::string(v->as_string()) : "";
    }
  };

  Answer call(std::string method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = std::move(method);
    req.url = base_ + path;
    if (!body.empty() || req.method != "GET") {
      req.headers.add("Content-Type", "application/json");
      req.body = body;
    }
    if (!cookie_.empty()) req.headers.add("Cookie", cookie_);
    auto res = client_.send(Context::background(), req);
    Answer out;
    if (!res) {
      out.body = res.error().message();
      return out;
    }
    for (auto v : res->headers.values("Set-Cookie")) {
      const std::string c(v.substr(0, v.find(';')));
      if (c.starts_with("tovrin_session=")) cookie_ = c;
    }
    out.status = res->status;
    out.body = res->body;
    boost::system::error_code ec;
    out.json = boost::json::parse(out.body, ec);
    return out;
  }
  const std::string& cookie() const { return cookie_; }

 private:
  std::string base_;
  std::string cookie_;
  http::Client client_;
};

// An open "/api/events" stream whose frames collect on a thread of its own.
class EventStream {
 public:
  EventStream(const std::string& url, const std::string& cookie) {
    auto [ctx, cancel] = platform::with_cancel(Context::background());
    cancel_ = cancel;
    thread_ = std::thread([this, url, cookie, ctx] {
      http::Request req;
      req.url = url;
      req.headers.add("Cookie", cookie);
      http::StreamHandlers h;
      h.on_data = [this](std::string_view chunk) {
        std::lock_guard lk(mu_);
        text_ += chunk;
        return true;
      };
      (void)http::Client().stream(ctx, req, h);
    });
  }
  ~EventStream() {
    cancel_();
    thread_.join();
  }
  bool saw(std::string_view needle, platform::Duration within = 30s) {
    return platform::testutil::eventually(
        [&] {
          std::lock_guard lk(mu_);
          return text_.find(needle) != std::string::npos;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(within));
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  platform::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::string text_;
};

class MainRoadIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(std::string(agent_run::kCredentialEnv).c_str());
    auto bin = OpenCodeServer::binary();
    ASSERT_TRUE(bin) << bin.error().message();
    ASSERT_TRUE(OpenCodeServer::write_config(dir_.path(), OpenCodeServer::Options{.llm_base_url = llm_.base_url()}));
    fs::create_directories(work());

    // Control plane.
    auto st = store::Store::open((dir_.path() / "cp.db").string());
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    auto admin = controlplane::bootstrap::ensure_admin_with_password(Context::background(), store_.get(),
                                                                    kAdminPassword);
    ASSERT_TRUE(admin) << admin.error().message();
    controlplane::config::Config cfg;
    cfg.listen_addr = "127.0.0.1:0";
    cfg.db_path = (dir_.path() / "cp.db").string();
    cfg.enrollment_token = "enroll-secret";
    cfg.local_admin = false;  // the browser below signs in like a remote one
    controlplane::ServerOptions opts;
    opts.shards = 2;
    opts.pool_threads = 16;
    opts.automation_sweep = 200ms;
    auto server = controlplane::Server::create(cfg, store_, controlplane::Deps::of(bus_), opts);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    std::tie(run_ctx_, cancel_run_) = platform::with_cancel(Context::background());
    server_thread_ = std::thread([this] { run_status_ = server_->run(run_ctx_); });
    auto [wait_ctx, cancel_wait] = platform::with_timeout(Context::background(), 10s);
    auto addr = server_->wait_listening(wait_ctx);
    cancel_wait();
    ASSERT_TRUE(addr) << addr.error().message();
    base_ = "http://" + *addr;

    // Node agent: OpenCode under a managed supervisor, the handler, the reconnect loop.
    auto port = malvoss::testing::free_port();
    ASSERT_TRUE(port);
    supervisor::ServiceConfig svc{.binary = bin->string(), .port = *port, .env = {}, .dir = work().string()};
    for (const auto& [k, v] : OpenCodeServer::environment(dir_.path(), "pw")) svc.env.push_back(k + "=" + v);
    oc_ = std::make_unique<opencode::Client>(fmt::format("http://127.0.0.1:{}", *port), std::nullopt,
                                             opencode::ClientOptions{.password = "pw", .pool = &agent_pool_,
                                                                     .io = &agent_io_});
    health_ = std::make_unique<supervisor::ClientHealth<opencode::Client>>(*oc_);
    supervisor::SupervisorOptions fast;
    fast.poll_interval = 50ms;
    fast.startup_timeout = 60s;
    sup_ = std::make_unique<supervisor::Supervisor>(health_.get(), nullptr, svc, fast);
    auto started = sup_->ensure(Context::background());
    ASSERT_TRUE(started) << started.error().message();
    handler::HandlerOptions hopts;
    hopts.workspace_roots = {work().string()};
    handler_ = std::make_unique<handler::Handler>(handler::opencode_api(*oc_), handler::supervisor_api(*sup_), hopts);
    handler_adapter_ = std::make_unique<HandlerAdapter>(*handler_);
    events_adapter_ = std::make_unique<EventsAdapter>(*oc_);

    agent_cfg_.node_name = "laptop";
    agent_cfg_.workspace_roots = {work().string()};
    agent_cfg_.credential_file = (dir_.path() / "node.credential").string();
    agent_cfg_.control_plane_url = "ws://" + *addr + "/api/agent/connect";
    agent_cfg_.enrollment_token = "enroll-secret";
    deps_ = agent_run::Deps{.pool = &agent_pool_, .clock = &platform::system_clock(),
                            .dial = agent_run::default_dialer(), .log = [](agent_run::LogLevel, const std::string&) {},
                            .out = &out_};
    std::tie(agent_ctx_, cancel_agent_) = platform::with_cancel(Context::background());
    agent_run::ConnectOptions copts;
    copts.credential_path = agent_cfg_.credential_file;
    agent_done_ = platform::testutil::start(
        agent_io_.executor(),
        agent_run::reconnect(agent_ctx_, agent_cfg_, events_adapter_.get(), handler_adapter_.get(), copts, deps_));
  }

  void TearDown() override {
    if (agent_done_.valid()) {
      cancel_agent_();
      (void)agent_done_.wait_for(10s);
    }
    if (sup_) (void)sup_->stop(Context::background());
    if (server_thread_.joinable()) {
      cancel_run_();
      server_thread_.join();
    }
    if (server_) (void)server_->close();
    if (store_) (void)store_->close();
  }

  fs::path work() const { return dir_.path() / "work"; }

  // Waits for a JSON answer that `pred` accepts; the last answer either way.
  Browser::Answer poll(Browser& b, const std::string& path, const std::function<bool(const Browser::Answer&)>& pred,
                       platform::Duration within = 30s) {
    Browser::Answer last;
    (void)platform::testutil::eventually(
        [&] {
          last = b.call("GET", path);
          return pred(last);
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(within));
    return last;
  }

  malvoss::testing::TempDir dir_ = *malvoss::testing::TempDir::create("e2e-main-road");
  FakeLlm llm_;
  // Control plane.
  infra::mq::local::Bus bus_;
  std::shared_ptr<controlplane::store::Store> store_;
  std::unique_ptr<controlplane::Server> server_;
  Context run_ctx_ = Context::background();
  platform::CancelFunc cancel_run_;
  std::thread server_thread_;
  platform::Status run_status_;
  std::string base_;
  // Agent.
  platform::IoRuntime agent_io_{2};
  platform::BlockingPool agent_pool_{8};
  std::unique_ptr<opencode::Client> oc_;
  std::unique_ptr<supervisor::ClientHealth<opencode::Client>> health_;
  std::unique_ptr<supervisor::Supervisor> sup_;
  std::unique_ptr<handler::Handler> handler_;
  std::unique_ptr<HandlerAdapter> handler_adapter_;
  std::unique_ptr<EventsAdapter> events_adapter_;
  agentd::config::Config agent_cfg_;
  agent_run::Deps deps_;
  std::ostringstream out_;
  Context agent_ctx_ = Context::background();
  platform::CancelFunc cancel_agent_;
  std::future<platform::Status> agent_done_;
};

std::string q(std::string_view s) { return *json::encode(std::string(s)); }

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
  EXPECT_EQ(other_session.text().find(sid), std::string::npos) << "the session filter skips other sessions";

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
