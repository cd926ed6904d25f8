// Test support for the browser API: the real control-plane server (`Server::create`/`run`) on a
// free loopback port over an in-memory SQLite store and the in-process bus, an HTTP client
// with a cookie jar, accounts signed in through real login sessions, and a scripted node agent
// that connects through the agent gateway and answers node methods from a callback.
//
//   ApiTestServer srv;                                  // local_admin off: callers are explicit
//   auto alice = srv.create_account("alice@example.com");
//   auto c = srv.sign_in(alice);                        // session cookie
//   ScriptedAgent agent(srv, "box", [](const AgentCall& call) {
//     return AgentReply::result(R"({"ok":true})");
//   });
//   srv.grant(agent.node_id(), alice.id);               // alice owns the node
//   auto r = c.get("/api/nodes/" + agent.node_id() + "/health");
//   EXPECT_EQ(r.status, 200);
//
// Header-only; link the test with malvoss_controlplane, malvoss_infra_mq_local, malvoss_testing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "agentd/protocol/frame.hpp"
#include "agentd/protocol/payloads.hpp"
#include "controlplane/authn/token.hpp"
#include "controlplane/config/config.hpp"
#include "controlplane/server.hpp"
#include "controlplane/store/store.hpp"
#include "infra/mq/local/bus.hpp"
#include "platform/async/async.hpp"
#include "platform/base/context.hpp"
#include "platform/http/http_client.hpp"
#include "platform/httpd/websocket.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::api::testing {

using namespace std::chrono_literals;
using platform::Context;

inline constexpr std::string_view kTestEnrollmentToken = "test-enrollment-token-0123456789";

// One answer of the server.
struct HttpReply {
  int status = 0;
  platform::http::Headers headers;
  std::string body;

  std::string_view header(std::string_view name) const { return headers.get(name); }
  // The body as a tree; null when it is no JSON.
  boost::json::value json() const {
    auto v = platform::json::parse(body);
    return v ? *v : boost::json::value{};
  }
  // "code" of an error answer, or "".
  std::string code() const {
    auto v = json();
    if (!v.is_object() || !v.as_object().contains("code") || !v.at("code").is_string()) return {};
    return std::string(v.at("code").as_string());
  }
  std::string message() const {
    auto v = json();
    if (!v.is_object() || !v.as_object().contains("message") || !v.at("message").is_string()) return {};
    return std::string(v.at("message").as_string());
  }
};

// An HTTP client with a cookie jar, a Bearer token and extra headers kept across requests.
class TestClient {
 public:
  explicit TestClient(std::string base_url) : base_(std::move(base_url)) {}

  void set_bearer(std::string token) { bearer_ = std::move(token); }
  void set_header(std::string name, std::string value) { extra_.set(std::move(name), std::move(value)); }
  void set_cookie(std::string name, std::string value) { jar_[std::move(name)] = std::move(value); }
  std::optional<std::string> cookie(const std::string& name) const {
    auto it = jar_.find(name);
    if (it == jar_.end()) return std::nullopt;
    return it->second;
  }
  void clear_cookies() { jar_.clear(); }

  // `content_type` empty: no Content-Type header.
  HttpReply request(std::string method, std::string_view path, std::string body = {},
                    std::string content_type = "application/json", const platform::http::Headers& headers = {}) {
    platform::http::Request req;
    req.method = std::move(method);
    req.url = base_ + std::string(path);
    for (const auto& f : extra_.fields()) req.headers.set(f.name, f.value);
    if (!bearer_.empty()) req.headers.set("Authorization", "Bearer " + bearer_);
    if (!jar_.empty()) {
      std::string c;
      for (const auto& [k, v] : jar_) c += (c.empty() ? "" : "; ") + k + "=" + v;
      req.headers.set("Cookie", c);
    }
    if (!content_type.empty()) req.headers.set("Content-Type", content_type);
    for (const auto& f : headers.fields()) req.headers.set(f.name, f.value);
    req.body = std::move(body);
    req.content_length = req.body.size();
    req.timeout = 30s;
    auto res = client_.send(Context::background(), req);
    if (!res) {
      ADD_FAILURE() << req.method << " " << path << ": " << res.error().message();
      return {};
    }
    remember_cookies(res->headers);
    return HttpReply{res->status, std::move(res->headers), std::move(res->body)};
  }

  HttpReply get(std::string_view path) { return request("GET", path, {}, {}); }
  HttpReply del(std::string_view path) { return request("DELETE", path, {}, "application/json"); }
  HttpReply post(std::string_view path, std::string body = "{}") { return request("POST", path, std::move(body)); }
  HttpReply put(std::string_view path, std::string body) { return request("PUT", path, std::move(body)); }
  HttpReply patch(std::string_view path, std::string body) { return request("PATCH", path, std::move(body)); }

  const std::string& base_url() const { return base_; }

 private:
  void remember_cookies(const platform::http::Headers& h) {
    for (auto line : h.values("Set-Cookie")) {
      auto semi = line.find(';');
      auto pair = line.substr(0, semi);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(platform::trim_space(pair.substr(0, eq)));
      std::string value(platform::trim_space(pair.substr(eq + 1)));
      bool expired = line.find("Max-Age=0") != std::string_view::npos ||
                     line.find("Max-Age=-") != std::string_view::npos || value.empty();
      if (expired) {
        jar_.erase(name);
      } else {
        jar_[name] = value;
      }
    }
  }

  std::string base_;
  platform::http::Client client_;
  platform::http::Headers extra_;
  std::string bearer_;
  std::map<std::string, std::string> jar_;
};

struct ApiTestServerOptions {
  // Loopback requests act as the administrator; off so tests name their caller.
  bool local_admin = false;
  // Every "now" of the server; null: the system clock.
  platform::Clock* clock = nullptr;
  platform::Duration request_timeout = 5s;
  platform::Duration heartbeat_timeout = 35s;
  std::string registration_mode = "open";
  // Further changes to the settings and the server's options.
  std::function<void(config::Config&)> config{};
  std::function<void(ServerOptions&)> server{};
  // Another store or bus (PostgreSQL, NATS); absent: in-memory SQLite, the in-process bus.
  std::shared_ptr<store::Store> store{};
  std::optional<Deps> deps{};
};

struct TestAccount {
  std::string id;
  std::string email;
  std::string role;
  std::string session_token;  // raw login session token
};

// The real control-plane server, running until destroyed.
class ApiTestServer {
 public:
  explicit ApiTestServer(ApiTestServerOptions o = {}) {
    if (o.store) {
      store_ = o.store;
    } else {
      store::StoreOptions so;
      so.clock = o.clock;
      auto st = store::Store::open(":memory:", so);
      if (!st) throw std::runtime_error("open store: " + st.error().message());
      store_ = *st;
    }

    config::Config cfg;
    cfg.listen_addr = "127.0.0.1:0";
    cfg.db_path = ":memory:";
    cfg.enrollment_token = std::string(kTestEnrollmentToken);
    cfg.local_admin = o.local_admin;
    cfg.request_timeout = o.request_timeout;
    cfg.heartbeat_timeout = o.heartbeat_timeout;
    cfg.registration_mode = o.registration_mode;
    if (o.config) o.config(cfg);
    cfg_ = cfg;

    ServerOptions sopt;
    sopt.clock = o.clock;
    sopt.shards = 2;
    sopt.pool_threads = 16;
    sopt.agent_pool_threads = 8;
    // Any text that is no hash verifies false at once; the real one costs an Argon2 run.
    sopt.dummy_hash = "test-dummy-hash";
    sopt.expo_url = "http://127.0.0.1:9/--/api/v2/push/send";
    if (o.server) o.server(sopt);

    auto srv = Server::create(cfg, store_, o.deps ? *o.deps : Deps::of(bus_), sopt);
    if (!srv) throw std::runtime_error(srv.error().message());
    server_ = std::move(*srv);
    std::tie(run_ctx_, cancel_) = platform::with_cancel(Context::background());
    runner_ = std::thread([this] { run_status_ = server_->run(run_ctx_); });
    auto addr = server_->wait_listening(platform::with_timeout(Context::background(), 10s).first);
    if (!addr) throw std::runtime_error("listen: " + addr.error().message());
    address_ = *addr;
  }

  ~ApiTestServer() {
    stop();
    (void)server_->close();
  }

  // Ends run(); its result.
  platform::Status stop() {
    if (runner_.joinable()) {
      cancel_();
      runner_.join();
    }
    return run_status_;
  }

  std::string base_url() const { return "http://" + address_; }
  std::string ws_url(std::string_view path) const { return "ws://" + address_ + std::string(path); }
  const std::string& address() const { return address_; }
  const config::Config& config() const { return cfg_; }
  store::Store& store() { return *store_; }
  std::shared_ptr<store::Store> store_ptr() { return store_; }
  Server& server() { return *server_; }
  API& api() { return server_->api(); }
  infra::mq::local::Bus& bus() { return bus_; }
  platform::IoRuntime& io() { return io_; }

  // No credentials.
  TestClient client() const { return TestClient(base_url()); }
  // The enrollment token as Bearer: an "admin_token" principal.
  TestClient admin_token() const {
    TestClient c(base_url());
    c.set_bearer(std::string(kTestEnrollmentToken));
    return c;
  }

  // An active account with a login session (no password: sign-in goes through the session).
  TestAccount create_account(std::string email, std::string role = "user") {
    store::User u;
    u.email = std::move(email);
    u.role = std::move(role);
    u.status = "active";
    u.password_hash = "unusable";
    auto made = store_->create_user(Context::background(), u);
    if (!made) throw std::runtime_error("create user: " + made.error().message());
    auto tok = authn::new_token();
    if (!tok) throw std::runtime_error("token: " + tok.error().message());
    auto sess = store_->create_session(Context::background(), made->id, tok->hash, "test", cfg_.session_ttl);
    if (!sess) throw std::runtime_error("create session: " + sess.error().message());
    return TestAccount{made->id, made->email, made->role, tok->raw};
  }
  // A client carrying the account's session cookie.
  TestClient sign_in(const TestAccount& a) const {
    TestClient c(base_url());
    c.set_cookie(std::string(authn::kSessionCookieName), a.session_token);
    return c;
  }
  // A client carrying the account's session token as Bearer (no cookie).
  TestClient bearer(const TestAccount& a) const {
    TestClient c(base_url());
    c.set_bearer(a.session_token);
    return c;
  }

  // Makes the account owner of an unclaimed node.
  void grant(std::string_view node_id, std::string_view user_id) {
    auto st = store_->claim_node_to_user(Context::background(), node_id, user_id);
    if (!st) throw std::runtime_error("claim node: " + st.error().message());
  }
  // A stored node that never connected.
  std::string add_node(std::string name, platform::TimePoint last_seen = platform::kZeroTime) {
    store::Node n;
    n.name = std::move(name);
    n.os = "linux";
    n.last_seen = last_seen;
    auto made = store_->upsert_legacy_node(Context::background(), n);
    if (!made) throw std::runtime_error("add node: " + made.error().message());
    if (last_seen != platform::kZeroTime) (void)store_->touch_node(Context::background(), made->id, last_seen);
    return made->id;
  }

 private:
  platform::IoRuntime io_{2};
  infra::mq::local::Bus bus_;
  std::shared_ptr<store::Store> store_;
  config::Config cfg_;
  std::unique_ptr<Server> server_;
  Context run_ctx_ = Context::background();
  platform::CancelFunc cancel_;
  std::thread runner_;
  platform::Status run_status_;
  std::string address_;
};

// A node method call as the scripted agent saw it.
struct AgentCall {
  std::string id;
  std::string method;
  std::string params;  // raw JSON, "" when none
};

// What the scripted agent answers.
struct AgentReply {
  std::string result;  // raw JSON; "" sends no result member
  std::optional<agentd::protocol::FrameError> error;
  bool stall = false;  // answer nothing

  static AgentReply ok(std::string raw) { return AgentReply{std::move(raw), std::nullopt, false}; }
  static AgentReply fail(std::string code, std::string message) {
    return AgentReply{{}, agentd::protocol::FrameError{std::move(code), std::move(message)}, false};
  }
  static AgentReply none() { return AgentReply{{}, std::nullopt, true}; }
};

struct ScriptedAgentOptions {
  std::vector<std::string> capabilities{};
  std::vector<std::string> workspace_roots{};
  std::string agent_version = "test";
};

// A node agent driven by a callback, connected with the enrollment token. Once constructed the
// node is stored (last seen now) and its connection registered on the server.
class ScriptedAgent {
 public:
  using Script = std::function<AgentReply(const AgentCall&)>;

  ScriptedAgent(ApiTestServer& srv, std::string name, Script script, ScriptedAgentOptions o = {})
      : ScriptedAgent(srv.io(), srv.ws_url("/api/agent/connect"), srv.server(), std::move(name), std::move(script),
                      std::move(o)) {}

  // Against any running server: `url` is its "ws://…/api/agent/connect".
  ScriptedAgent(platform::IoRuntime& io, std::string url, Server& server, std::string name, Script script,
                ScriptedAgentOptions o = {})
      : script_(std::move(script)) {
    platform::WebSocketDialOptions d;
    d.headers.emplace_back("Authorization", "Bearer " + std::string(kTestEnrollmentToken));
    auto ws = platform::dial_websocket(io, Context::background(), url, d);
    if (!ws) throw std::runtime_error("dial agent: " + ws.error().message());
    ws_.emplace(std::move(*ws));
    agentd::protocol::HelloParams hello{std::move(name), o.agent_version, "linux", "amd64", o.capabilities,
                                        o.workspace_roots};
    std::string params;
    (void)platform::json::encode_to(params, hello);
    agentd::protocol::Frame f;
    f.type = "hello";
    f.id = "h1";
    f.params = platform::json::RawJson{params};
    write(f);
    auto [ctx, cancel] = platform::with_timeout(Context::background(), 10s);
    auto m = ws_->read(ctx);
    if (!m) throw std::runtime_error("agent welcome: " + m.error().message());
    auto w = platform::json::decode<agentd::protocol::Frame>(m->data);
    if (!w || w->type != "welcome") throw std::runtime_error("agent: no welcome: " + m->data);
    auto wr = platform::json::decode<agentd::protocol::WelcomeResult>(w->result.text);
    if (!wr) throw std::runtime_error("agent welcome result: " + wr.error().message());
    node_id_ = wr->node_id;
    std::tie(ctx_, cancel_) = platform::with_cancel(Context::background());
    reader_ = std::thread([this] { read_loop(); });
    // The gateway registers the link just after its welcome.
    for (int i = 0; i < 500 && !server.registry().connection(node_id_); ++i) std::this_thread::sleep_for(10ms);
    if (!server.registry().connection(node_id_)) throw std::runtime_error("agent: never registered");
  }

  ~ScriptedAgent() { disconnect(); }

  const std::string& node_id() const { return node_id_; }

  // Every call seen so far.
  std::vector<AgentCall> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Waits until `n` calls were seen; false after `d`.
  bool wait_calls(std::size_t n, platform::Duration d = 5s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return calls_.size() >= n; });
  }

  // Sends an agent event frame.
  void send_event(std::string type, std::string session_id = {}, std::string data = {}) {
    agentd::protocol::Frame f;
    f.type = "event";
    agentd::protocol::Event ev;
    ev.node_id = node_id_;
    ev.session_id = std::move(session_id);
    ev.type = std::move(type);
    if (!data.empty()) ev.data = platform::json::RawJson{std::move(data)};
    ev.time = platform::ZonedTime{platform::system_clock().now()};
    f.event = std::move(ev);
    write(f);
  }

  // Closes the link; the gateway then tears the node's connection down.
  void disconnect() {
    if (!reader_.joinable()) return;
    cancel_();
    if (ws_) ws_->close();
    reader_.join();
  }

 private:
  void write(const agentd::protocol::Frame& f) {
    std::string text;
    (void)platform::json::encode_to(text, f);
    std::lock_guard lk(write_mu_);
    (void)ws_->write(Context::background(), platform::WebSocketMessageType::Text, text);
  }

  void read_loop() {
    while (!ctx_.err()) {
      auto m = ws_->read(ctx_);
      if (!m) return;
      auto f = platform::json::decode<agentd::protocol::Frame>(m->data);
      if (!f || f->type != "request") continue;
      AgentCall call{f->id, f->method, f->params.text};
      {
        std::lock_guard lk(mu_);
        calls_.push_back(call);
      }
      cv_.notify_all();
      AgentReply reply = script_ ? script_(call) : AgentReply::ok("{}");
      if (reply.stall) continue;
      agentd::protocol::Frame out;
      out.type = "response";
      out.id = call.id;
      if (!reply.result.empty()) out.result = platform::json::RawJson{reply.result};
      out.error = reply.error;
      write(out);
    }
  }

  Script script_;
  std::optional<platform::WebSocketConn> ws_;
  std::string node_id_;
  Context ctx_ = Context::background();
  platform::CancelFunc cancel_;
  std::thread reader_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<AgentCall> calls_;
};

}  // namespace malvoss::controlplane::api::testing
