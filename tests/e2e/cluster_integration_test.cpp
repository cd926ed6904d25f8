// Cluster mode as an operator runs it: two spawned `malvoss serve` instances A and B on one
// PostgreSQL database and one NATS JetStream server, agent α dialing A and agent β dialing B, each
// driving the real OpenCode on the fake LLM provider. The test client signs in as a remote browser
// would (it sends X-Forwarded-For). The rows run in order on one cluster; the rows that kill a
// process come last.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "infra/mq/nats_bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/http/http_client.hpp"
#include "platform/http/url.hpp"
#include "platform/httpd/websocket.hpp"
#include "testing/fake_llm.hpp"
#include "testing/nats_server.hpp"
#include "testing/opencode_server.hpp"
#include "testing/postgres_server.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"
#include "tests/e2e/spawned.hpp"

namespace malvoss::e2e {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using platform::Context;
using platform::WebSocketConn;
using platform::WebSocketMessageType;
using namespace std::chrono_literals;

std::string q(std::string_view s) { return boost::json::serialize(boost::json::value(s)); }

// A remote browser: JSON in and out, the session cookie of its sign-in, X-Forwarded-For on
// every request.
class Browser {
 public:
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

  Answer call(const std::string& base, const std::string& method, const std::string& path,
              const std::string& body = "", const std::string& content_type = "application/json") const {
    http::Request req;
    req.method = method;
    req.url = base + path;
    req.headers.add("X-Forwarded-For", "203.0.113.7");
    req.headers.add("X-Requested-With", "XMLHttpRequest");  // as the console sends it
    if (!body.empty() || method != "GET") {
      req.headers.add("Content-Type", content_type);
      req.body = body;
    }
    std::string cookie;
    {
      std::lock_guard lk(mu_);
      cookie = cookie_;
    }
    if (!cookie.empty()) req.headers.add("Cookie", cookie);
    req.timeout = 90s;
    auto res = client_.send(Context::background(), req);
    Answer out;
    if (!res) {
      out.body = res.error().message();
      return out;
    }
    for (auto v : res->headers.values("Set-Cookie")) {
      std::lock_guard lk(mu_);
      if (cookie_.empty()) cookie_ = std::string(v.substr(0, v.find(';')));
    }
    out.status = res->status;
    out.body = std::move(res->body);
    boost::system::error_code ec;
    out.json = boost::json::parse(out.body, ec);
    return out;
  }

  std::string cookie() const {
    std::lock_guard lk(mu_);
    return cookie_;
  }

  // Whether `base` lists `node` with connected == `connected`.
  bool lists(const std::string& base, const std::string& node, bool connected) const {
    auto a = call(base, "GET", "/api/nodes");
    if (a.status != 200 || !a.json.is_array()) return false;
    for (const auto& n : a.json.as_array()) {
      const auto& o = n.as_object();
      if (o.at("id").as_string() == node) return o.at("connected").as_bool() == connected;
    }
    return false;
  }

  // The id of the node named `name` once `base` lists it connected; "" when it does not in time.
  std::string connected_named(const std::string& base, const std::string& name) const {
    std::string id;
    eventually([&] {
      auto a = call(base, "GET", "/api/nodes");
      if (a.status != 200 || !a.json.is_array()) return false;
      for (const auto& n : a.json.as_array()) {
        const auto& o = n.as_object();
        if (o.at("name").as_string() == name && o.at("connected").as_bool()) {
          id = std::string(o.at("id").as_string());
          return true;
        }
      }
      return false;
    });
    return id;
  }

 private:
  mutable std::mutex mu_;
  mutable std::string cookie_;
  http::Client client_{http::ClientOptions{.max_body = 96u << 20}};
};

// One "/api/events" stream, collected on a thread of its own until it ends or is destroyed.
class EventStream {
 public:
  EventStream(const std::string& url, const std::string& cookie) {
    auto [ctx, cancel] = platform::with_cancel(Context::background());
    cancel_ = cancel;
    thread_ = std::thread([this, url, cookie, ctx] {
      http::Request req;
      req.url = url;
      req.headers.add("X-Forwarded-For", "203.0.113.7");
      req.headers.add("Cookie", cookie);
      http::StreamHandlers h;
      h.on_data = [this](std::string_view chunk) {
        std::lock_guard lk(mu_);
        text_ += chunk;
        return true;
      };
      (void)http::Client().stream(ctx, req, h);
      ended_ = true;
    });
  }
  ~EventStream() {
    cancel_();
    thread_.join();
  }
  bool ended() const { return ended_; }
  bool saw(std::string_view needle, std::chrono::milliseconds within = 60s) {
    return eventually([&] { return text().find(needle) != std::string::npos; }, within);
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Every complete "data:" event so far.
  std::vector<boost::json::object> events() const {
    std::vector<boost::json::object> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("data: ")) continue;
      boost::system::error_code ec;
      auto v = boost::json::parse(line.substr(6), ec);
      if (!ec && v.is_object()) out.push_back(std::move(v.as_object()));
    }
    return out;
  }

 private:
  platform::CancelFunc cancel_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string text_;
  std::atomic<bool> ended_{false};
};

// A state event's identity: who published it and its number in that publisher's series.
struct Stamp {
  std::string owner;
  std::int64_t seq = 0;
  std::string type;
  auto operator<=>(const Stamp&) const = default;
};

// The state events of `node` (snapshots aside) in arrival order.
std::vector<Stamp> state_events(const std::vector<boost::json::object>& events, const std::string& node) {
  std::vector<Stamp> out;
  for (const auto& e : events) {
    if (e.at("node_id").as_string() != node) continue;
    if (e.contains("live")) continue;
    const std::string type(e.at("type").as_string());
    if (type == "node.snapshot" || type.starts_with("pty.")) continue;
    const auto* owner = e.if_contains("owner");
    const auto* seq = e.if_contains("cluster_seq");
    if (!owner || !seq) continue;
    out.push_back({std::string(owner->as_string()), seq->to_number<std::int64_t>(), type});
  }
  return out;
}

std::string describe(const std::vector<Stamp>& v) {
  std::string out;
  for (const auto& x : v) out += x.owner.substr(0, 4) + "#" + std::to_string(x.seq) + " " + x.type + "\n";
  return out;
}

// The first sequence number a stream got of each owner.
std::map<std::string, std::int64_t> first_seqs(const std::vector<Stamp>& v) {
  std::map<std::string, std::int64_t> first;
  for (const auto& x : v) {
    auto [it, fresh] = first.emplace(x.owner, x.seq);
    if (!fresh) it->second = std::min(it->second, x.seq);
  }
  return first;
}

// `v` without what an owner published before `from`'s number for it.
std::vector<Stamp> since(std::vector<Stamp> v, const std::map<std::string, std::int64_t>& from) {
  std::erase_if(v, [&](const Stamp& x) {
    auto it = from.find(x.owner);
    return it != from.end() && x.seq < it->second;
  });
  return v;
}

// Each stamp at most once, and each owner's series rising.
::testing::AssertionResult once_in_order(const std::vector<Stamp>& s) {
  std::map<std::string, std::int64_t> last;
  std::set<Stamp> seen;
  for (const auto& x : s) {
    if (!seen.insert(x).second) {
      return ::testing::AssertionFailure() << "twice: " << x.owner << "#" << x.seq << " " << x.type;
    }
    auto& l = last[x.owner];
    if (x.seq <= l) return ::testing::AssertionFailure() << "out of order: " << x.owner << "#" << x.seq << " after " << l;
    l = x.seq;
  }
  return ::testing::AssertionSuccess();
}

// What one terminal socket delivered.
struct Received {
  std::string output;
  std::vector<std::string> texts;
  bool ended = false;
};

bool read_until(WebSocketConn& ws, Received& r, const std::function<bool(const Received&)>& done,
                platform::Duration within = 30s) {
  auto [ctx, cancel] = platform::with_timeout(Context::background(), within);
  while (!done(r)) {
    auto m = ws.read(ctx);
    if (!m) {
      r.ended = true;
      cancel();
      return done(r);
    }
    if (m->type == WebSocketMessageType::Binary) {
      r.output += m->data;
    } else {
      r.texts.push_back(m->data);
    }
  }
  cancel();
  return true;
}

auto has_output(std::string needle) {
  return [needle](const Received& r) { return r.output.find(needle) != std::string::npos; };
}
bool exited(const Received& r) {
  return std::find(r.texts.begin(), r.texts.end(), R"({"type":"exit"})") != r.texts.end();
}

// The cluster and everything the rows share.
class Cluster {
 public:
  Cluster() {
    auto pg = testing::PostgresServer::shared();
    EXPECT_TRUE(pg) << pg.error().message();
    if (!pg) return;
    auto db = (*pg)->create_database("cluster");
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return;
    db_url = *db;
    auto nats_server = testing::NatsServer::start();
    EXPECT_TRUE(nats_server) << nats_server.error().message();
    if (!nats_server) return;
    nats.emplace(std::move(*nats_server));
    listen_a = "127.0.0.1:" + std::to_string(free_port());
    listen_b = "127.0.0.1:" + std::to_string(free_port());
    a = "http://" + listen_a;
    b = "http://" + listen_b;
  }

  platform::Result<testing::ChildProcess> serve(Machine& m, const std::string& listen, const std::string& log) {
    // The size row's 8 MiB results take seconds in a sanitizer build on a busy machine: node
    // calls get more than the default 30 s, still under the client's own limit.
    return m.start({"serve", "--listen", listen, "--nats-url", nats->url(), "--database-url", db_url,
                    "--enrollment-token", std::string(kToken), "--heartbeat-timeout", "15s", "--request-timeout", "80s"},
                   log);
  }

  static bool up(testing::ChildProcess& p, const std::string& listen) {
    return eventually([&] {
      return slurp(p.log()).find("open http://" + listen + "/ in a browser") != std::string::npos || !p.running();
    }) && p.running();
  }

  platform::Result<testing::ChildProcess> agent(Machine& m, const fs::path& cfg, const std::string& log,
                                                std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"agent", "--config", cfg.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return m.start(args, log);
  }

  // The directory of α's workspace, where sessions run and files are read.
  fs::path alpha_ws() const { return machine_alpha.home() / "alpha" / "ws"; }
  fs::path beta_ws() const { return machine_beta.home() / "beta" / "ws"; }

  testing::FakeLlm llm;
  std::string db_url;
  std::optional<testing::NatsServer> nats;
  std::string listen_a, listen_b, a, b;
  Machine machine_a, machine_b;
  Machine machine_alpha{llm.base_url()}, machine_beta{llm.base_url()};
  std::optional<testing::ChildProcess> serve_a, serve_b, agent_alpha, agent_beta;
  Browser browser;
  std::string alpha, beta;      // node ids
  std::string session;          // α's session
  std::string beta_session;     // β's session
  platform::IoRuntime io{1};

  std::string alpha_session_path() const { return "/api/sessions/" + alpha + "/" + session; }

  platform::Result<WebSocketConn> dial_terminal(const std::string& base, const std::string& pty) {
    platform::WebSocketDialOptions d;
    d.headers.emplace_back("Cookie", browser.cookie());
    d.headers.emplace_back("X-Forwarded-For", "203.0.113.7");
    return platform::dial_websocket(
        io, Context::background(),
        fmt::format("ws://{}/api/pty/{}/{}/{}/ws", base.substr(7), alpha, session, pty), d);
  }

  // A shell terminal on α created through `base`; its id.
  std::string create_terminal(const std::string& base) {
    auto created = browser.call(base, "POST", alpha_session_path() + "/pty",
                                fmt::format(R"({{"directory":{},"command":"/bin/sh"}})", q(alpha_ws().string())));
    EXPECT_EQ(created.status, 200) << created.body;
    return created.str("id");
  }

  // Prompts through `base` and waits until the fake model's answer is among the messages.
  void prompt(const std::string& base, const std::string& node, const std::string& sess, const std::string& text,
              const std::string& key) {
    const std::string sp = "/api/sessions/" + node + "/" + sess;
    auto p = browser.call(base, "POST", sp + "/prompt", fmt::format(R"({{"text":{},"idempotency_key":{}}})", q(text), q(key)));
    ASSERT_LT(p.status, 300) << p.body;
    Browser::Answer m;
    EXPECT_TRUE(eventually([&] {
      m = browser.call(base, "GET", sp + "/messages");
      return m.body.find("answer to " + text) != std::string::npos;
    })) << m.body;
  }

  // Chat requests whose last user message is exactly `text`.
  std::size_t model_calls(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : llm.chat_requests()) {
      if (testing::FakeLlm::last_user_text(r) == text) ++n;
    }
    return n;
  }
};

class ClusterIntegration : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!HasFailure()) return;
    const char* keep = std::getenv("MALVOSS_E2E_KEEP_LOGS");
    for (auto* p : {&c.serve_a, &c.serve_b, &c.agent_alpha, &c.agent_beta}) {
      if (!*p) continue;
      if (keep != nullptr) {
        std::error_code ec;
        fs::create_directories(keep, ec);
        fs::copy_file((*p)->log(), fs::path(keep) / (*p)->log().filename(), fs::copy_options::overwrite_existing, ec);
      } else {
        std::cerr << "---- " << (*p)->log().filename() << "\n" << (*p)->log_tail(3000) << "\n";
      }
    }
  }
  Cluster c;
};

TEST_F(ClusterIntegration, TwoInstancesServeOneClusterThroughFailures) {
  ASSERT_TRUE(c.nats.has_value());
  // Every answer names the prompt it answers, so messages show which prompt went through.
  c.llm.on_chat([](const testing::RecordedRequest& r) {
    return testing::FakeTurn::say("answer to " + testing::FakeLlm::last_user_text(r));
  });
  auto& br = c.browser;
  std::unique_ptr<EventStream> events_a, events_b;

  struct Row {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Row> rows = {
      {"start",
       [&] {
         // Both at once on the empty database: one administrator, one password file.
         auto sa = c.serve(c.machine_a, c.listen_a, "serve-a.log");
         auto sb = c.serve(c.machine_b, c.listen_b, "serve-b.log");
         ASSERT_TRUE(sa && sb);
         c.serve_a.emplace(std::move(*sa));
         c.serve_b.emplace(std::move(*sb));
         ASSERT_TRUE(Cluster::up(*c.serve_a, c.listen_a)) << c.serve_a->log_tail();
         ASSERT_TRUE(Cluster::up(*c.serve_b, c.listen_b)) << c.serve_b->log_tail();
         const fs::path pw_a = c.machine_a.config() / "initial-admin-password.txt";
         const fs::path pw_b = c.machine_b.config() / "initial-admin-password.txt";
         EXPECT_NE(fs::exists(pw_a), fs::exists(pw_b));
         const int created = (slurp(c.serve_a->log()).find("created admin") != std::string::npos) +
                             (slurp(c.serve_b->log()).find("created admin") != std::string::npos);
         EXPECT_EQ(created, 1);
         const std::string text = slurp(fs::exists(pw_a) ? pw_a : pw_b);
         const auto at = text.find("password: ");
         ASSERT_NE(at, std::string::npos) << text;
         const std::string password = text.substr(at + 10, text.find('\n', at) - at - 10);
         for (const auto& base : {c.a, c.b}) EXPECT_EQ(br.call(base, "GET", "/healthz").status, 200);

         // α dials A, β dials B, both with the cluster's enrollment token.
         const std::string token = "enrollment_token: " + std::string(kToken) + "\n";
         auto alpha = c.agent(c.machine_alpha, c.machine_alpha.agent_config(c.listen_a, "alpha", token), "alpha.log");
         auto beta = c.agent(c.machine_beta, c.machine_beta.agent_config(c.listen_b, "beta", token), "beta.log");
         ASSERT_TRUE(alpha && beta);
         c.agent_alpha.emplace(std::move(*alpha));
         c.agent_beta.emplace(std::move(*beta));
         auto login = br.call(c.a, "POST", "/api/auth/login",
                              fmt::format(R"({{"email":"admin","password":{}}})", q(password)));
         ASSERT_EQ(login.status, 200) << login.body;
       }},
      {"login",
       [&] {
         EXPECT_EQ(br.call(c.b, "GET", "/api/me").status, 200);
         c.alpha = br.connected_named(c.b, "alpha");
         c.beta = br.connected_named(c.b, "beta");
         ASSERT_FALSE(c.alpha.empty()) << c.agent_alpha->log_tail();
         ASSERT_FALSE(c.beta.empty()) << c.agent_beta->log_tail();
         // Without the browser's cookie B refuses.
         Browser stranger;
         EXPECT_EQ(stranger.call(c.b, "GET", "/api/nodes").status, 401);
         for (const auto& n : {c.alpha, c.beta}) {
           auto claimed = br.call(c.b, "POST", "/api/nodes/" + n + "/claim", "{}");
           ASSERT_EQ(claimed.status, 200) << claimed.body;
         }
       }},
      {"request",
       [&] {
         events_a = std::make_unique<EventStream>(c.a + "/api/events?live=1", br.cookie());
         events_b = std::make_unique<EventStream>(c.b + "/api/events?live=1", br.cookie());
         ASSERT_TRUE(events_a->saw(": connected") && events_b->saw(": connected"));
         Browser::Answer created;
         ASSERT_TRUE(eventually([&] {
           created = br.call(c.b, "POST", "/api/sessions",
                             fmt::format(R"({{"node_id":{},"directory":{}}})", q(c.alpha), q(c.alpha_ws().string())));
           return created.status == 200;
         })) << created.body;
         c.session = created.str("id");
         c.prompt(c.b, c.alpha, c.session, "first prompt", "key-first");
         // A 4 MiB file read crosses B, the bus and A.
         std::string big(4 << 20, 'x');
         for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
         std::ofstream(c.alpha_ws() / "four.txt", std::ios::binary) << big;
         auto read = br.call(c.b, "GET",
                             "/api/nodes/" + c.alpha + "/files/content?directory=" +
                                 platform::url::query_escape(c.alpha_ws().string()) + "&path=four.txt&max_bytes=4194304");
         ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
         EXPECT_EQ(read.str("content"), big);
       }},
      {"events",
       [&] {
         // The prompt's state events, on both instances, once each and in order.
         auto sorted = [&](const EventStream& s) {
           auto v = state_events(s.events(), c.alpha);
           std::sort(v.begin(), v.end());
           return v;
         };
         auto idle = [&](const EventStream& s) {
           const auto v = state_events(s.events(), c.alpha);
           return std::any_of(v.begin(), v.end(), [](const Stamp& x) { return x.type == "session.execution.succeeded"; });
         };
         // An event of α's own start-up can come just before one stream opened and after the
         // other: both are compared from the first event both of them could have.
         auto common = [&] {
           auto a = sorted(*events_a), b = sorted(*events_b);
           auto from = first_seqs(a);
           for (const auto& [owner, seq] : first_seqs(b)) from[owner] = std::max(from[owner], seq);
           return std::pair{since(a, from), since(b, from)};
         };
         EXPECT_TRUE(eventually([&] {
           if (!idle(*events_a) || !idle(*events_b)) return false;
           auto [a, b] = common();
           return a == b;
         })) << describe(sorted(*events_a)) << "\n---\n" << describe(sorted(*events_b));
         EXPECT_TRUE(once_in_order(state_events(events_a->events(), c.alpha)));
         EXPECT_TRUE(once_in_order(state_events(events_b->events(), c.alpha)));
         for (auto* s : {events_a.get(), events_b.get()}) EXPECT_TRUE(s->saw("\"type\":\"session.text.delta\""));
       }},
      {"terminal",
       [&] {
         const std::string pty = c.create_terminal(c.b);
         ASSERT_FALSE(pty.empty());
         auto on_b = c.dial_terminal(c.b, pty);
         auto on_a = c.dial_terminal(c.a, pty);
         ASSERT_TRUE(on_b && on_a);
         Received rb, ra;
         bool both = false;
         for (int i = 0; i < 10 && !both; ++i) {
           ASSERT_TRUE(on_b->write(Context::background(), WebSocketMessageType::Binary, "echo thr''ough\n"));
           both = read_until(*on_b, rb, has_output("through\r\n"), 5s) && read_until(*on_a, ra, has_output("through\r\n"), 3s);
         }
         EXPECT_TRUE(both) << rb.output << "\n---\n" << ra.output;
         auto closed = br.call(c.b, "DELETE", c.alpha_session_path() + "/pty/" + pty);
         EXPECT_LT(closed.status, 300) << closed.body;
         EXPECT_TRUE(read_until(*on_b, rb, exited)) << rb.output;
         EXPECT_TRUE(read_until(*on_a, ra, exited)) << ra.output;
       }},
      {"pairing",
       [&] {
         // An agent without a token pairs on A; its code is claimed through B.
         Machine gm(c.llm.base_url());
         const fs::path gcfg = gm.agent_config(c.listen_a, "gamma");
         auto gamma = c.agent(gm, gcfg, "gamma.log");
         ASSERT_TRUE(gamma);
         const fs::path claim_file = gm.home() / "gamma" / "node.claim";
         ASSERT_TRUE(eventually([&] { return slurp(gamma->log()).find("Pairing information written to") != std::string::npos; }))
             << gamma->log_tail();
         auto reprint = gm.start({"agent", "claim", "--config", gcfg.string()}, "claim.log");
         ASSERT_TRUE(reprint);
         ASSERT_EQ(reprint->wait(), 0) << reprint->log_tail();
         const std::string out = slurp(reprint->log());
         const auto code_at = out.find("Code: ");
         ASSERT_NE(code_at, std::string::npos) << out;
         const std::string code = out.substr(code_at + 6, out.find('\n', code_at) - code_at - 6);
         auto bound = br.call(c.b, "POST", "/api/claim/" + code, "{}");
         ASSERT_EQ(bound.status, 200) << bound.body;
         EXPECT_TRUE(eventually([&] { return fs::exists(gm.home() / "gamma" / "node.credential"); })) << gamma->log_tail();
         EXPECT_FALSE(br.connected_named(c.b, "gamma").empty());

         // A code minted on B pairs an agent dialing A.
         Machine dm(c.llm.base_url());
         auto minted = br.call(c.b, "POST", "/api/node-claims", R"({"node_name":"delta"})");
         ASSERT_EQ(minted.status, 200) << minted.body;
         auto delta = c.agent(dm, dm.agent_config(c.listen_a, "delta"), "delta.log", {"--code", minted.str("code")});
         ASSERT_TRUE(delta);
         EXPECT_FALSE(br.connected_named(c.b, "delta").empty()) << delta->log_tail();
         EXPECT_FALSE(br.connected_named(c.a, "delta").empty()) << delta->log_tail();
         gamma->stop();
         delta->stop();
       }},
      {"overview",
       [&] {
         // B learns of α's session from A's snapshots.
         Browser::Answer ov;
         EXPECT_TRUE(eventually([&] {
           ov = br.call(c.b, "GET", "/api/overview");
           return ov.status == 200 && ov.body.find(c.session) != std::string::npos;
         })) << ov.body;
       }},
      {"size",
       [&] {
         const std::string files = "/api/nodes/" + c.alpha + "/files";
         const std::string dir = platform::url::query_escape(c.alpha_ws().string());
         // A result near the agent's 8 MiB cap: 4 MiB of text, nearly all of it escaped in JSON.
         std::string heavy(4 << 20, '\\');
         for (std::size_t i = 0; i < heavy.size(); i += 64) heavy[i] = 'a';
         std::ofstream(c.alpha_ws() / "heavy.txt", std::ios::binary) << heavy;
         auto read = br.call(c.b, "GET", files + "/content?directory=" + dir + "&path=heavy.txt&max_bytes=4194304");
         ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
         EXPECT_GT(read.body.size(), 7u << 20);
         EXPECT_EQ(read.str("content"), heavy);
         // A full 32 MiB upload.
         std::string upload(32 << 20, '\0');
         for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 7 % 251);
         auto up = br.call(c.b, "POST", files + "?directory=" + dir + "&name=full.bin", upload, "application/octet-stream");
         EXPECT_EQ(up.status, 200) << up.body;
         EXPECT_TRUE(slurp(c.alpha_ws() / "uploads" / "full.bin") == upload);
         // One byte more is refused at once; the node gets nothing, both instances keep serving.
         upload.push_back('x');
         auto over = br.call(c.b, "POST", files + "?directory=" + dir + "&name=over.bin", upload, "application/octet-stream");
         EXPECT_EQ(over.status, 413) << over.body;
         EXPECT_FALSE(fs::exists(c.alpha_ws() / "uploads" / "over.bin"));
         for (const auto& base : {c.a, c.b}) EXPECT_EQ(br.call(base, "GET", "/api/nodes/" + c.alpha + "/health").status, 200);
       }},
      {"NATS",
       [&] {
         // β's session on B, for events owned by the other instance.
         auto created = br.call(c.a, "POST", "/api/sessions",
                                fmt::format(R"({{"node_id":{},"directory":{}}})", q(c.beta), q(c.beta_ws().string())));
         ASSERT_EQ(created.status, 200) << created.body;
         c.beta_session = created.str("id");
         c.nats->kill();
         // While the bus is away the nodes' own instances still answer them.
         EXPECT_EQ(br.call(c.a, "GET", "/api/nodes/" + c.alpha + "/health").status, 200);
         ASSERT_TRUE(c.nats->restart());
         // Recovery without restarts: forwarded calls work again, in both directions.
         EXPECT_TRUE(eventually([&] {
           return br.call(c.b, "GET", "/api/nodes/" + c.alpha + "/health").status == 200 &&
                  br.call(c.a, "GET", "/api/nodes/" + c.beta + "/health").status == 200;
         })) << c.serve_b->log_tail();
         c.prompt(c.b, c.alpha, c.session, "after the bus came back", "key-nats-alpha");
         c.prompt(c.a, c.beta, c.beta_session, "beta after the bus came back", "key-nats-beta");

         // Every state event the stream holds reaches both instances' streams once.
         auto bus = infra::mq::new_nats(c.nats->url());
         ASSERT_TRUE(bus) << bus.error().message();
         std::mutex mu;
         std::vector<boost::json::object> stored;
         auto [ctx, cancel] = platform::with_cancel(Context::background());
         std::thread reader([&, ctx = ctx] {
           (void)(*bus)->subscribe_bytes(ctx, messaging::kAllControlPlaneEventSubjects, 1,
                                         [&](const Context&, std::string_view payload) -> platform::Status {
                                           boost::system::error_code ec;
                                           auto v = boost::json::parse(payload, ec);
                                           std::lock_guard lk(mu);
                                           if (!ec && v.is_object()) stored.push_back(v.as_object());
                                           return {};
                                         });
         });
         // The browser streams opened in the request row: what the stream held for an owner
         // before the first event a browser stream got of it is not that stream's to have.
         auto stored_of = [&](const std::string& node) {
           std::lock_guard lk(mu);
           auto s = state_events(stored, node);
           std::sort(s.begin(), s.end());
           return s;
         };
         for (const auto& node : {c.alpha, c.beta}) {
           SCOPED_TRACE(node);
           std::vector<Stamp> want_a, want_b, on_a, on_b;
           EXPECT_TRUE(eventually([&] {
             const auto all = stored_of(node);
             on_a = state_events(events_a->events(), node);
             on_b = state_events(events_b->events(), node);
             std::sort(on_a.begin(), on_a.end());
             std::sort(on_b.begin(), on_b.end());
             want_a = since(all, first_seqs(on_a));
             want_b = since(all, first_seqs(on_b));
             return !on_a.empty() && !on_b.empty() && on_a == want_a && on_b == want_b;
           })) << "stored for A " << want_a.size() << ", on A " << on_a.size() << "; stored for B " << want_b.size()
               << ", on B " << on_b.size();
           EXPECT_TRUE(once_in_order(state_events(events_a->events(), node)));
           EXPECT_TRUE(once_in_order(state_events(events_b->events(), node)));
         }
         cancel();
         reader.join();
         (void)(*bus)->close();
       }},
      {"kill A",
       [&] {
         // A terminal on α, watched through B, and a prompt whose key is replayed later.
         const std::string pty = c.create_terminal(c.b);
         auto watch = c.dial_terminal(c.b, pty);
         ASSERT_TRUE(watch);
         Received rw;
         c.prompt(c.b, c.alpha, c.session, "prompt before the crash", "key-crash");
         const std::size_t before = c.model_calls("prompt before the crash");
         ASSERT_EQ(before, 1u);
         const std::size_t beta_seen = state_events(events_b->events(), c.beta).size();

         ASSERT_EQ(::kill(c.serve_a->pid(), SIGKILL), 0);
         (void)c.serve_a->wait();
         // NATS drops A's subscriptions once it has read the end of A's connection; a request
         // before that still goes to them and waits out the request timeout. On a busy machine
         // that can come after the process is reaped, so wait for NATS to report nobody.
         {
           auto probe = infra::mq::new_nats(c.nats->url());
           ASSERT_TRUE(probe) << probe.error().message();
           auto subject = messaging::control_plane_node_request_subject(c.alpha);
           ASSERT_TRUE(subject);
           EXPECT_TRUE(eventually([&] {
             auto [ctx, cancel] = platform::with_timeout(Context::background(), 200ms);
             auto r = (*probe)->request_bytes(ctx, *subject, "{}");
             return !r && platform::is(r.error(), infra::mq::ErrNoResponders);
           }));
           (void)(*probe)->close();
         }
         auto offline = br.call(c.b, "GET", "/api/nodes/" + c.alpha + "/health");
         EXPECT_EQ(offline.status, 409) << offline.body;
         EXPECT_EQ(offline.str("code"), "node_offline") << offline.body;
         // β keeps going on B, its series without a hole.
         c.prompt(c.b, c.beta, c.beta_session, "beta while A is down", "key-beta-down");
         EXPECT_TRUE(eventually([&] { return state_events(events_b->events(), c.beta).size() > beta_seen; }));
         EXPECT_TRUE(once_in_order(state_events(events_b->events(), c.beta)));
         const auto beta_events = state_events(events_b->events(), c.beta);
         for (std::size_t i = std::max<std::size_t>(beta_seen, 1); i < beta_events.size(); ++i) {
           if (beta_events[i].owner != beta_events[i - 1].owner) continue;
           EXPECT_EQ(beta_events[i].seq, beta_events[i - 1].seq + 1) << beta_events[i].owner;
         }
         EXPECT_TRUE(eventually([&] { return br.lists(c.b, c.alpha, false); })) << br.call(c.b, "GET", "/api/nodes").body;
         auto offline_seen = [&] {
           for (const auto& e : state_events(events_b->events(), c.alpha)) {
             if (e.type == "node.offline") return true;
           }
           return false;
         };
         EXPECT_TRUE(eventually(offline_seen, 60s));

         // A again on its address: α comes back, calls through B reach it, the old terminal ends.
         auto again = c.serve(c.machine_a, c.listen_a, "serve-a2.log");
         ASSERT_TRUE(again);
         c.serve_a.emplace(std::move(*again));
         ASSERT_TRUE(Cluster::up(*c.serve_a, c.listen_a)) << c.serve_a->log_tail();
         EXPECT_TRUE(eventually([&] { return br.call(c.b, "GET", "/api/nodes/" + c.alpha + "/health").status == 200; }))
             << c.agent_alpha->log_tail();
         EXPECT_TRUE(read_until(*watch, rw, exited)) << rw.output;
         auto replay = br.call(c.b, "POST", c.alpha_session_path() + "/prompt",
                               R"({"text":"prompt before the crash","idempotency_key":"key-crash"})");
         EXPECT_LT(replay.status, 300) << replay.body;
         c.prompt(c.b, c.alpha, c.session, "after the crash", "key-after-crash");
         EXPECT_EQ(c.model_calls("prompt before the crash"), 1u);
       }},
      {"kill B",
       [&] {
         EventStream on_b(c.b + "/api/events", br.cookie());
         ASSERT_TRUE(on_b.saw(": connected"));
         ASSERT_EQ(::kill(c.serve_b->pid(), SIGKILL), 0);
         (void)c.serve_b->wait();
         ASSERT_TRUE(eventually([&] { return on_b.ended(); }, 30s));
         // The browser goes to A: connected, reloads, and sees what happens next.
         EventStream on_a(c.a + "/api/events", br.cookie());
         ASSERT_TRUE(on_a.saw(": connected"));
         EXPECT_EQ(br.call(c.a, "GET", "/api/nodes").status, 200);
         c.prompt(c.a, c.alpha, c.session, "after B went down", "key-b-down");
         EXPECT_TRUE(eventually([&] { return !state_events(on_a.events(), c.alpha).empty(); })) << on_a.text();
         EXPECT_TRUE(once_in_order(state_events(on_a.events(), c.alpha)));
         EXPECT_EQ(br.call(c.a, "GET", "/api/nodes/" + c.alpha + "/health").status, 200);

         // B again, for the last row.
         auto again = c.serve(c.machine_b, c.listen_b, "serve-b2.log");
         ASSERT_TRUE(again);
         c.serve_b.emplace(std::move(*again));
         ASSERT_TRUE(Cluster::up(*c.serve_b, c.listen_b)) << c.serve_b->log_tail();
       }},
      {"delete",
       [&] {
         std::string cred = slurp(c.machine_alpha.home() / "alpha" / "node.credential");
         while (!cred.empty() && (cred.back() == '\n' || cred.back() == ' ')) cred.pop_back();
         ASSERT_FALSE(cred.empty());
         ASSERT_TRUE(eventually([&] { return br.lists(c.b, c.alpha, true); }));
         auto del = br.call(c.b, "DELETE", "/api/nodes/" + c.alpha);
         EXPECT_LT(del.status, 300) << del.body;
         // The connection on A ends: neither instance lists α any more.
         auto gone = [&](const std::string& base) {
           auto a = br.call(base, "GET", "/api/nodes");
           return a.status == 200 && a.body.find(c.alpha) == std::string::npos;
         };
         EXPECT_TRUE(eventually([&] { return gone(c.a) && gone(c.b); })) << br.call(c.a, "GET", "/api/nodes").body;
         // The credential it held is refused by both instances.
         for (const auto& listen : {c.listen_a, c.listen_b}) {
           platform::WebSocketDialOptions d;
           d.headers.emplace_back("Authorization", "Bearer " + cred);
           auto ws = platform::dial_websocket(c.io, Context::background(), "ws://" + listen + "/api/agent/connect", d);
           EXPECT_FALSE(ws) << listen;
           if (!ws) {
             EXPECT_THAT(ws.error().message(), ::testing::HasSubstr("401")) << listen;
           }
         }
         EXPECT_TRUE(gone(c.a) && gone(c.b));
       }},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
    if (HasFatalFailure()) break;
  }
}

}  // namespace
}  // namespace malvoss::e2e
