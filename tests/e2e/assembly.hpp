// The end-to-end assembly shared by the e2e tests: the control-plane server on a loopback port
// (SQLite, the in-process bus), the node agent's reconnect loop with its request handler and a
// supervisor that runs the real OpenCode, whose model is the fake LLM provider. A browser is
// played by the platform HTTP client with a cookie jar.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "agentd/handler/api.hpp"
#include "agentd/handler/handler.hpp"
#include "agentd/opencode/client.hpp"
#include "agentd/runner/interfaces.hpp"
#include "agentd/supervisor/supervisor.hpp"
#include "cmd/malvoss/agent_run/agent_run.hpp"
#include "controlplane/bootstrap/bootstrap.hpp"
#include "controlplane/server.hpp"
#include "infra/mq/local/bus.hpp"
#include "infra/mq/nats_bus.hpp"
#include "platform/async/conc_test_util.hpp"
#include "platform/http/http_client.hpp"
#include "platform/json/json.hpp"
#include "testing/fake_llm.hpp"
#include "testing/nats_server.hpp"
#include "testing/opencode_server.hpp"
#include "testing/postgres_server.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::e2e {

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

// The handler as the agent's session answers with it; every method it is asked is recorded.
class HandlerAdapter final : public runner::RequestHandler {
 public:
  explicit HandlerAdapter(handler::Handler& h) : h_(h) {}
  void close_ptys() override { h_.close_ptys(); }
  platform::Result<json::RawJson> handle(const Context& ctx, const std::string& method,
                                         const std::string& params) override {
    {
      std::lock_guard lk(mu_);
      calls_.emplace_back(method, params);
    }
    return h_.handle(ctx, method, params);
  }
  platform::Chan<agentd::protocol::Event> pty_events() override { return h_.pty_events(); }

  // How many calls of `method` carried `needle` in their parameters.
  std::size_t count(std::string_view method, std::string_view needle) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& [m, p] : calls_) {
      if (m == method && p.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  handler::Handler& h_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;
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
  // The JSON of every complete "data:" line so far.
  std::vector<boost::json::value> events() {
    std::vector<boost::json::value> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("data: ")) continue;
      boost::system::error_code ec;
      auto v = boost::json::parse(line.substr(6), ec);
      if (!ec) out.push_back(std::move(v));
    }
    return out;
  }

 private:
  platform::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::string text_;
};

// The whole assembly: control plane, node agent, OpenCode and the fake LLM, torn down in
// reverse. `start` reports failures through gtest assertions.
class Assembly {
 public:
  void start() {
    ::unsetenv(std::string(agent_run::kCredentialEnv).c_str());
    auto bin = OpenCodeServer::binary();
    ASSERT_TRUE(bin) << bin.error().message();
    ASSERT_TRUE(OpenCodeServer::write_config(dir_.path(), OpenCodeServer::Options{.llm_base_url = llm_.base_url()}));
    fs::create_directories(work());

    // Control plane.
    controlplane::Deps deps = controlplane::Deps::of(bus_);
    if (cluster) {
      auto pg = malvoss::testing::PostgresServer::start();
      ASSERT_TRUE(pg) << pg.error().message();
      pg_ = std::move(*pg);
      auto url = pg_->create_database("e2e");
      ASSERT_TRUE(url) << url.error().message();
      auto st = store::Store::open_postgres(*url, false);
      ASSERT_TRUE(st) << st.error().message();
      store_ = *st;
      auto nats = malvoss::testing::NatsServer::start();
      ASSERT_TRUE(nats) << nats.error().message();
      nats_.emplace(std::move(*nats));
      auto bus = infra::mq::new_nats(nats_->url());
      ASSERT_TRUE(bus) << bus.error().message();
      nats_bus_ = std::move(*bus);
      deps = controlplane::Deps::of(*nats_bus_);
    } else {
      auto st = store::Store::open((dir_.path() / "cp.db").string());
      ASSERT_TRUE(st) << st.error().message();
      store_ = *st;
    }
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
    if (server_options) server_options(opts);
    auto server = controlplane::Server::create(cfg, store_, deps, opts);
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
    for (const auto& [k, v] : OpenCodeServer::environment(dir_.path(), "pw")) {
      // Without XDG_CONFIG_HOME OpenCode reads $HOME/.config, as the control plane's own writer does.
      if (k == "XDG_CONFIG_HOME" && !xdg_config_home) continue;
      svc.env.push_back(k + "=" + v);
    }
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
    std::tie(watch_ctx_, cancel_watch_) = platform::with_cancel(Context::background());
    watch_thread_ = std::thread([this] { sup_->watch(watch_ctx_); });
    if (root_through_link) fs::create_directory_symlink(dir_.path(), dir_.path() / "via");
    handler::HandlerOptions hopts;
    hopts.workspace_roots = {root().string()};
    hopts.pool = &agent_pool_;
    handler_ = std::make_unique<handler::Handler>(handler::opencode_api(*oc_), handler::supervisor_api(*sup_), hopts);
    handler_adapter_ = std::make_unique<HandlerAdapter>(*handler_);
    events_adapter_ = std::make_unique<EventsAdapter>(*oc_);

    agent_cfg_.node_name = "laptop";
    agent_cfg_.workspace_roots = {root().string()};
    agent_cfg_.credential_file = (dir_.path() / "node.credential").string();
    agent_cfg_.control_plane_url = "ws://" + *addr + "/api/agent/connect";
    agent_cfg_.enrollment_token = "enroll-secret";
    deps_ = agent_run::Deps{.pool = &agent_pool_, .clock = &platform::system_clock(),
                            .dial = agent_run::default_dialer(), .log =
                                [this](agent_run::LogLevel, const std::string& line) {
                                  std::lock_guard lk(agent_log_mu_);
                                  agent_log_ += line + "\n";
                                },
                            .out = &out_};
    std::tie(agent_ctx_, cancel_agent_) = platform::with_cancel(Context::background());
    agent_run::ConnectOptions copts;
    copts.credential_path = agent_cfg_.credential_file;
    agent_done_ = platform::testutil::start(
        agent_io_.executor(),
        agent_run::reconnect(agent_ctx_, agent_cfg_, events_adapter_.get(), handler_adapter_.get(), copts, deps_));
  }

  void stop() {
    if (agent_done_.valid()) {
      cancel_agent_();
      (void)agent_done_.wait_for(10s);
    }
    if (watch_thread_.joinable()) {
      cancel_watch_();
      watch_thread_.join();
    }
    if (sup_) (void)sup_->stop(Context::background());
    if (server_thread_.joinable()) {
      cancel_run_();
      server_thread_.join();
    }
    if (server_) (void)server_->close();
    if (store_) (void)store_->close();
    if (nats_bus_) (void)nats_bus_->close();
  }

  fs::path work() const { return dir_.path() / "work"; }
  // The node's workspace root as configured: work(), or the same folder named through a link.
  fs::path root() const { return root_through_link ? dir_.path() / "via" / "work" : work(); }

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

 public:
  // Whether OpenCode is given XDG_CONFIG_HOME explicitly; set before start().
  bool xdg_config_home = true;
  // Set before start(): the control plane on PostgreSQL and NATS servers of its own (as a
  // cluster's instance is) instead of SQLite and the in-process bus.
  bool cluster = false;
  // Set before start(): the node's workspace root named through a link to the temp dir.
  bool root_through_link = false;
  // Set before start(): changes to the server's options.
  std::function<void(controlplane::ServerOptions&)> server_options;
  std::unique_ptr<malvoss::testing::PostgresServer> pg_;
  std::optional<malvoss::testing::NatsServer> nats_;
  std::unique_ptr<infra::mq::NatsBus> nats_bus_;
  // Every line the node agent logs.
  std::mutex agent_log_mu_;
  std::string agent_log_;

  malvoss::testing::TempDir dir_ = *malvoss::testing::TempDir::create("e2e");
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
  Context watch_ctx_ = Context::background();
  platform::CancelFunc cancel_watch_;
  std::thread watch_thread_;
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

// A test owning one assembly of its own.
class AssemblyTest : public ::testing::Test, protected Assembly {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }
};

inline std::string q(std::string_view s) { return *json::encode(std::string(s)); }

}  // namespace malvoss::e2e
