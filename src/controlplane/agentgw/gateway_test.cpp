#include "controlplane/agentgw/gateway.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <thread>

#include "controlplane/agentgw/internal.hpp"
#include "controlplane/authn/token.hpp"
#include "controlplane/event/event_test_support.hpp"
#include "infra/mq/local/bus.hpp"
#include "platform/httpd/websocket.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::controlplane::agentgw {
namespace {

using platform::Context;
using platform::WebSocketConn;
using namespace std::chrono_literals;

// Subscriptions that take a while to reach the bus, as on a NATS server under load.
class SlowSubscriber final : public infra::mq::CoreSubscriber {
 public:
  explicit SlowSubscriber(infra::mq::CoreSubscriber& inner) : inner_(&inner) {}
  platform::Status subscribe_core(const Context& ctx, std::string_view subject, std::string_view queue,
                                  infra::mq::CoreHandler handler, std::function<void()> ready) override {
    std::this_thread::sleep_for(300ms);
    return inner_->subscribe_core(ctx, subject, queue, std::move(handler), std::move(ready));
  }
  platform::Status subscribe_core_replies(const Context& ctx, std::string_view subject, std::string_view queue,
                                          infra::mq::CoreReplyHandler handler, std::function<void()> ready) override {
    return inner_->subscribe_core_replies(ctx, subject, queue, std::move(handler), std::move(ready));
  }

 private:
  infra::mq::CoreSubscriber* inner_;
};

// One control-plane instance on the in-process bus and an in-memory SQLite store.
class GatewayIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::open(":memory:");
    ASSERT_TRUE(st);
    store_ = *st;
    cfg_.enrollment_token = "enroll-secret";
    cfg_.heartbeat_timeout = 400ms;
    cfg_.hello_timeout = 400ms;
    cfg_.close_frame_timeout = 500ms;
    make_gateway();
    std::tie(run_ctx_, cancel_) = platform::with_cancel(Context::background());
    bridge_ = std::thread([this] { event::Bridge(bus_, hub_, platform::system_clock(), 5ms).run(run_ctx_); });
    sub_ = hub_.subscribe(1024);
    // No test may race the bridge's subscription.
    ASSERT_TRUE(event::testing::bridged(publisher_, sub_)) << "the event bridge never subscribed";
  }

  void make_gateway() {
    gw_ = std::make_unique<Gateway>(cfg_, Deps{store_.get(), &registry_, &publisher_, core_sub_, &pool_, nullptr});
    server_ = std::make_unique<platform::httpd::Server>(io_, gw_->handler());
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start();
  }

  void TearDown() override {
    registry_.close_all();
    (void)server_->shutdown(platform::with_timeout(Context::background(), 2s).first);
    cancel_();
    bridge_.join();
    (void)store_->close();
  }

  std::string url() const { return fmt::format("ws://127.0.0.1:{}/api/agent/connect", server_->port()); }

  platform::Result<WebSocketConn> dial(std::string auth, std::vector<std::pair<std::string, std::string>> extra = {}) {
    platform::WebSocketDialOptions o;
    if (!auth.empty()) o.headers.emplace_back("Authorization", std::move(auth));
    for (auto& h : extra) o.headers.push_back(std::move(h));
    return platform::dial_websocket(io_, Context::background(), url(), o);
  }

  static int refused_status(const platform::Result<WebSocketConn>& r) {
    if (r) return 101;
    const auto* hs = r.error().as<platform::WebSocketHandshakeError>();
    return hs ? hs->status : -1;
  }

  static void send(WebSocketConn& ws, std::string text) {
    ASSERT_TRUE(ws.write(Context::background(), platform::WebSocketMessageType::Text, text));
  }

  static std::string hello(std::string name = "box", std::string extra = "") {
    return fmt::format(R"({{"type":"hello","id":"h1","params":{{"node_name":"{}","os":"linux"{}}}}})", name, extra);
  }

  // The next frame, or the error that ended reading.
  static platform::Result<node::Frame> next(WebSocketConn& ws, platform::Duration d = 3s) {
    auto [ctx, cancel] = platform::with_timeout(Context::background(), d);
    auto m = ws.read(ctx);
    if (!m) return platform::fail(m.error());
    return json::decode<node::Frame>(m->data);
  }

  // Reads until the link ends; the close code the gateway sent (1006: none).
  static int close_code(WebSocketConn& ws, std::string* reason = nullptr) {
    for (;;) {
      auto f = next(ws, 5s);
      if (f) continue;
      const auto* ce = f.error().as<platform::WebSocketCloseError>();
      if (!ce) return -1;
      if (reason) *reason = ce->reason;
      return ce->code;
    }
  }

  // Events the hub saw, up to the first of `type` for `node`.
  bool saw(std::string_view type, std::string_view node = "", platform::Duration d = 3s) {
    auto [ctx, cancel] = platform::with_timeout(Context::background(), d);
    for (;;) {
      auto ev = sub_.events.recv(ctx);
      if (!ev) return false;
      if (ev->type == type && (node.empty() || ev->node_id == node)) return true;
    }
  }
  std::vector<std::string> drain_types() {
    std::vector<std::string> out;
    while (auto ev = sub_.events.try_recv()) out.push_back(ev->type);
    return out;
  }

  // Connects with the enrollment token; the welcome's node id and credential.
  std::pair<std::string, std::string> enroll(WebSocketConn& ws) {
    send(ws, hello());
    auto w = next(ws);
    EXPECT_TRUE(w);
    if (!w) return {};
    EXPECT_EQ(w->type, "welcome");
    EXPECT_EQ(w->id, "h1");
    auto r = json::decode<WelcomeResult>(w->result.text);
    return {r->node_id, r->credential};
  }

  platform::IoRuntime io_{4};
  platform::BlockingPool pool_{8};
  infra::mq::local::Bus bus_;
  std::optional<SlowSubscriber> slow_;  // outlives the gateway's subscriptions
  infra::mq::CoreSubscriber* core_sub_ = &bus_;
  event::Hub hub_;
  event::Publisher publisher_{bus_, bus_, std::string("ownerA")};
  node::Registry registry_;
  std::shared_ptr<store::Store> store_;
  Config cfg_;
  std::unique_ptr<Gateway> gw_;
  std::unique_ptr<platform::httpd::Server> server_;
  Context run_ctx_ = Context::background();
  platform::CancelFunc cancel_;
  std::thread bridge_;
  event::Subscription sub_{platform::Chan<event::Event>(0), [] {}};
};

TEST_F(GatewayIntegration, RefusalsBeforeTheUpgrade) {
  struct Case {
    std::string name;
    std::string auth;
    std::vector<std::pair<std::string, std::string>> extra;
    int status;
  };
  const std::vector<Case> cases = {
      {"no header", "", {}, 401},
      {"bearer without value", "Bearer", {}, 401},
      {"bearer blanks", "Bearer    ", {}, 401},
      {"unknown credential", "Bearer nope", {}, 401},
      {"other scheme", "Basic abc", {}, 401},
      {"origin", "bEaReR enroll-secret", {{"Origin", "http://127.0.0.1"}}, 403},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_status(dial(c.auth, c.extra)), c.status) << c.name;

  // Three open "Pair" connections of one host hold every slot of that host.
  std::vector<WebSocketConn> held;
  for (int i = 0; i < 3; ++i) {
    auto ws = dial("PAIR x");
    ASSERT_TRUE(ws);
    held.push_back(std::move(*ws));
  }
  EXPECT_EQ(refused_status(dial("pair x")), 429);
  held.clear();
  // Slots come back when the handlers end (the hello never comes: the hello timeout).
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    auto ws = dial("Pair x");
    again = static_cast<bool>(ws);
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
}

// A store that cannot be read is an outage (503), never a refused credential (401): the agent
// pairs again only on the latter.
TEST_F(GatewayIntegration, StoreOutageIsNotACredentialRefusal) {
  ASSERT_TRUE(store_->close());
  EXPECT_EQ(refused_status(dial("Bearer some-node-credential")), 503);
  EXPECT_EQ(refused_status(dial("Bearer enroll-secret")), 503);
  EXPECT_EQ(refused_status(dial("")), 401);
}

// A browser-like client of the npm "ws" package that sends an Origin is refused before the upgrade.
TEST_F(GatewayIntegration, OriginFromNpmWsIsForbidden) {
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  ASSERT_TRUE(std::filesystem::exists(root / "testing/node_modules/ws"))
      << "npm package ws missing: run scripts/setup.sh (npm ci in testing/)";
  auto dir = testing::TempDir::create("wsorigin");
  ASSERT_TRUE(dir);
  auto log = *dir / "peer.log";
  auto child = testing::ChildProcess::spawn(
      {.argv = {"node", (root / "src/controlplane/agentgw/ws_origin_peer.js").string(), url(), "Bearer enroll-secret"},
       .env = {{"NODE_PATH", (root / "testing/node_modules").string()}},
       .log = log});
  ASSERT_TRUE(child) << child.error().message();
  child->wait();
  std::ifstream in(log);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find(R"({"status":403})"), std::string::npos) << out;
}

TEST_F(GatewayIntegration, EnrollmentThenCredentialAndRouting) {
  auto ws = dial("Bearer enroll-secret");
  ASSERT_TRUE(ws);
  auto [node_id, credential] = enroll(*ws);
  ASSERT_FALSE(credential.empty());
  EXPECT_TRUE(saw("node.connected", node_id));
  auto stored = store_->node_by_id(Context::background(), node_id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->credential_hash, authn::hash_token(credential));
  ws->close();
  EXPECT_TRUE(saw("node.offline", node_id));

  // The credential connects; the welcome carries no new one.
  auto again = dial("Bearer " + credential);
  ASSERT_TRUE(again);
  send(*again, hello("box2"));
  auto w = next(*again);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->result.text, fmt::format(R"({{"node_id":"{}"}})", node_id));
  ASSERT_TRUE(saw("node.connected", node_id));
  EXPECT_EQ(registry_.get(node_id)->name, "box2");

  // Another instance's router reaches the node over the bus: result, agent error, silence.
  node::Router remote(nullptr, &bus_);
  std::jthread agent([&] {  // joins even when an assertion ends the test early
    for (;;) {
      auto f = next(*again, 5s);
      if (!f) return;
      if (f->type != "request") continue;
      if (f->method == "echo")
        send(*again, fmt::format(R"({{"type":"response","id":"{}","result":{}}})", f->id, f->params.text));
      if (f->method == "fail")
        send(*again, fmt::format(R"({{"type":"response","id":"{}","error":{{"code":"busy","message":"x"}}}})", f->id));
    }
  });
  auto r = remote.request(Context::background(), node_id, "echo", {R"({"a":1})"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, R"({"a":1})");
  auto e = remote.request(Context::background(), node_id, "fail");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "controlplane: remote error busy: x");

  auto [short_ctx, c1] = platform::with_timeout(Context::background(), 200ms);
  auto silent = remote.request(short_ctx, node_id, "ignored");
  ASSERT_FALSE(silent);
  EXPECT_TRUE(platform::is(silent.error(), platform::ErrDeadlineExceeded)) << silent.error().message();

  again->close();
  agent.join();
  ASSERT_TRUE(saw("node.offline", node_id));
  auto gone = remote.request(Context::background(), node_id, "echo");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(platform::is(gone.error(), node::ErrNodeOffline)) << gone.error().message();
  auto last_seen = store_->node_by_id(Context::background(), node_id);
  EXPECT_FALSE(platform::is_zero((*last_seen)->last_seen));
}

TEST_F(GatewayIntegration, CloseCodesOfAnAuthenticatedLink) {
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    int code;  // 1006: ended without a close frame
    std::string reason;
  };
  const std::string big(kMaxFrameBytes + 10, 'x');
  const std::string long_name(kMaxHelloNameBytes + 1, 'n');
  const std::vector<Case> cases = {
      {"heartbeat first", {R"({"type":"heartbeat"})"}, 1002, "invalid hello"},
      {"blank node name", {hello("   ")}, 1002, "invalid hello"},
      {"node name past its cap", {hello(std::string(1 << 20, 'n'))}, 1002, "invalid hello"},
      {"agent version past its cap", {hello("box", R"(,"agent_version":")" + long_name + "\"")}, 1002,
       "invalid hello"},
      {"capability past its cap", {hello("box", R"(,"capabilities":[")" + long_name + "\"]")}, 1002,
       "invalid hello"},
      {"workspace root past its cap",
       {hello("box", R"(,"workspace_roots":["/)" + std::string(kMaxHelloRootBytes, 'r') + "\"]")}, 1002,
       "invalid hello"},
      {"no hello in time", {}, 1002, "invalid hello"},
      {"request frame", {hello(), R"({"type":"request","id":"r","method":"m"})"}, 1002, "unexpected request frame"},
      {"invalid frame", {hello(), R"({"type":"event"})"}, 1002, "invalid frame"},
      {"undecodable text", {hello(), "{nope"}, 1002, "invalid frame"},
      {"text that is no frame object", {hello(), "[1,2]"}, 1002, "invalid frame"},
      {"oversized message", {hello(), big}, 1009, ""},
      {"heartbeat timeout", {hello()}, 1006, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = dial("Bearer enroll-secret");
    ASSERT_TRUE(ws);
    for (const auto& f : c.frames) (void)ws->write(Context::background(), platform::WebSocketMessageType::Text, f);
    std::string reason;
    const int code = close_code(*ws, &reason);
    if (c.code == 1009) {
      EXPECT_NE(code, 1000);  // the link ends; the write of the oversized message may fail first
    } else {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(reason, c.reason);
    }
  }
  // Every authenticated link that got past the hello ended with "node.offline".
  EXPECT_TRUE(saw("node.offline"));
}

TEST_F(GatewayIntegration, ReservedAndTerminalEventsDoNotEndTheLink) {
  auto ws = dial("Bearer enroll-secret");
  ASSERT_TRUE(ws);
  auto [node_id, cred] = enroll(*ws);
  ASSERT_TRUE(saw("node.connected", node_id));
  send(*ws, R"({"type":"event","event":{"type":"node.connected","seq":1}})");
  send(*ws, R"({"type":"event","event":{"type":"pty.output","data":{}}})");  // no pty_id: logged
  send(*ws, R"({"type":"event","event":{"type":"session.updated","session_id":"s","seq":9,"node_id":"spoofed"}})");
  auto [ctx, cancel] = platform::with_timeout(Context::background(), 3s);
  auto ev = sub_.events.recv(ctx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "session.updated");
  EXPECT_EQ(ev->node_id, node_id);
  EXPECT_EQ(ev->seq, 9);
  EXPECT_EQ(ev->owner, "ownerA");
  EXPECT_FALSE(platform::is_zero(ev->time));
  EXPECT_TRUE(registry_.get(node_id).has_value());
}

// The old link's teardown after a reconnect must not report the node offline.
TEST_F(GatewayIntegration, ReconnectKeepsTheNewLinkOnline) {
  auto first = dial("Bearer enroll-secret");
  ASSERT_TRUE(first);
  auto [node_id, cred] = enroll(*first);
  ASSERT_TRUE(saw("node.connected", node_id));
  auto second = dial("Bearer " + cred);
  ASSERT_TRUE(second);
  send(*second, hello());
  ASSERT_TRUE(next(*second));
  ASSERT_TRUE(saw("node.connected", node_id));
  EXPECT_EQ(close_code(*first), 1006);  // replaced: the registry closed it
  std::this_thread::sleep_for(100ms);   // room for a wrong "node.offline" to arrive
  auto types = drain_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "node.offline"), 0);
  EXPECT_TRUE(registry_.connection(node_id));
}

TEST_F(GatewayIntegration, ThePairingCodeGoesOutOnceItsNoticeCanBeHeard) {
  // A claim bound and announced after the gateway's recheck is heard only through the notice:
  // the code must not go out before the notice's subscription is in place.
  auto rechecked = std::make_shared<platform::Signal>();
  cfg_.before_pair_recheck = [rechecked](const std::string&) { rechecked->fire(); };
  server_->shutdown(Context::background());
  core_sub_ = &slow_.emplace(bus_);
  make_gateway();
  auto ws = dial("Pair -");
  ASSERT_TRUE(ws);
  send(*ws, hello("laptop", R"(,"pair_key":"key-slow")"));
  auto pending = next(*ws);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->type, "pair.pending");
  auto pr = json::decode<PairPendingResult>(pending->result.text);
  ASSERT_TRUE(pr);
  ASSERT_TRUE(rechecked->wait(platform::with_timeout(Context::background(), 3s).first));
  std::this_thread::sleep_for(50ms);  // the recheck's read, found nothing bound
  ASSERT_TRUE(store_->bind_claim_to_user(Context::background(), pr->claim_id, "user-1", "laptop"));
  ASSERT_TRUE(bus_.publish_core(Context::background(), "cp.pair." + pr->claim_id, ""));
  auto result = next(*ws);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->type, "pair.result");
}

TEST_F(GatewayIntegration, PendingPairingDeliversOnTheNotice) {
  auto ws = dial("Pair -");
  ASSERT_TRUE(ws);
  send(*ws, hello("laptop", R"(,"mode":" PAIR ","pair_key":"key-1")"));
  auto pending = next(*ws);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->type, "pair.pending");
  EXPECT_EQ(pending->id, "h1");
  auto pr = json::decode<PairPendingResult>(pending->result.text);
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->code.size(), 5u);

  // Same pair key again: same claim and code; the first connection is replaced.
  auto ws2 = dial("Pair -");
  ASSERT_TRUE(ws2);
  send(*ws2, hello("laptop", R"(,"pair_key":"key-1")"));
  auto pending2 = next(*ws2);
  ASSERT_TRUE(pending2);
  auto pr2 = json::decode<PairPendingResult>(pending2->result.text);
  EXPECT_EQ(pr2->claim_id, pr->claim_id);
  EXPECT_EQ(pr2->code, pr->code);
  std::string reason;
  EXPECT_EQ(close_code(*ws, &reason), 1008);
  EXPECT_EQ(reason, "pair connection replaced");
  auto claim = store_->claim_by_id(Context::background(), pr->claim_id);
  EXPECT_EQ((*claim)->status, "pending");

  // The browser binds the claim and announces it.
  auto node = store_->bind_claim_to_user(Context::background(), pr->claim_id, "user-1", "laptop");
  ASSERT_TRUE(node);
  ASSERT_TRUE(bus_.publish_core(Context::background(), "cp.pair." + pr->claim_id, ""));
  auto result = next(*ws2);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->type, "pair.result");
  auto res = json::decode<PairResult>(result->result.text);
  EXPECT_EQ(res->node_id, node->id);
  EXPECT_EQ(close_code(*ws2, &reason), 1000);
  EXPECT_EQ(reason, "pair complete");

  // The credential works.
  auto agent = dial("Bearer " + res->credential);
  ASSERT_TRUE(agent);
  send(*agent, hello("laptop"));
  ASSERT_TRUE(next(*agent));
  agent->close();
  ASSERT_TRUE(saw("node.offline", node->id));

  // Now that the node has connected, the same pair key gets no second credential.
  auto late = dial("Pair -");
  ASSERT_TRUE(late);
  send(*late, hello("laptop", R"(,"pair_key":"key-1")"));
  EXPECT_EQ(close_code(*late, &reason), 1008);
  EXPECT_EQ(reason, "credential already issued");
}

// A pending connection that goes silent ends and takes its claim with it.
TEST_F(GatewayIntegration, SilentPendingPairingExpiresItsClaim) {
  server_->shutdown(Context::background());
  cfg_.pending_idle_timeout = 300ms;
  make_gateway();
  auto ws = dial("Pair -");
  ASSERT_TRUE(ws);
  send(*ws, hello("quiet", R"(,"pair_key":"key-3")"));
  auto pending = next(*ws);
  ASSERT_TRUE(pending);
  auto claim_id = json::decode<PairPendingResult>(pending->result.text)->claim_id;
  EXPECT_EQ(close_code(*ws), 1006);
  bool expired = false;
  for (int i = 0; i < 200 && !expired; ++i) {
    auto c = store_->claim_by_id(Context::background(), claim_id);
    expired = c && *c && (*c)->status == "expired";
    if (!expired) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(expired);
}

// A lost "pair.result": the claim's own pair key gets a fresh credential while the node never
// connected, and the first one stops working.
TEST_F(GatewayIntegration, LostPairResultIsIssuedAgain) {
  auto claim = store_->create_claim(Context::background(),
                                    store::NodeClaim{.pair_key = "key-2", .code = "ABCDE",
                                                     .expires_at = platform::system_clock().now() + 5min});
  ASSERT_TRUE(claim);
  auto node = store_->bind_claim_to_user(Context::background(), claim->id, "user-1", "pc");
  ASSERT_TRUE(node);
  ASSERT_TRUE(store_->set_node_credential(Context::background(), node->id, authn::hash_token("lost")));

  auto ws = dial("Pair -");
  ASSERT_TRUE(ws);
  send(*ws, hello("pc", R"(,"pair_key":"key-2")"));
  auto result = next(*ws);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->type, "pair.result");  // at once, without "pair.pending"
  auto res = json::decode<PairResult>(result->result.text);
  EXPECT_NE(res->credential, "lost");
  EXPECT_EQ(close_code(*ws), 1000);
  EXPECT_EQ(refused_status(dial("Bearer lost")), 401);
  EXPECT_TRUE(dial("Bearer " + res->credential));
}

// A claim bound after the first lookup but before the notice subscription was up: its notice is
// never seen, so only the lookup after "pair.pending" can deliver the credential.
TEST_F(GatewayIntegration, ClaimBoundBeforeTheSubscriptionIsDeliveredByTheRecheck) {
  server_->shutdown(Context::background());
  std::optional<store::Node> bound;
  cfg_.before_pair_recheck = [this, &bound](const std::string& claim_id) {
    auto n = store_->bind_claim_to_user(Context::background(), claim_id, "user-1", "late");
    if (n) bound = *n;
  };
  make_gateway();
  auto ws = dial("Pair -");
  ASSERT_TRUE(ws);
  send(*ws, hello("late", R"(,"pair_key":"key-4")"));
  auto pending = next(*ws);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->type, "pair.pending");
  auto result = next(*ws);  // no "cp.pair.<id>" notice was published
  ASSERT_TRUE(result);
  EXPECT_EQ(result->type, "pair.result");
  ASSERT_TRUE(bound);
  auto res = json::decode<PairResult>(result->result.text);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->node_id, bound->id);
  std::string reason;
  EXPECT_EQ(close_code(*ws, &reason), 1000);
  EXPECT_EQ(reason, "pair complete");
  EXPECT_TRUE(dial("Bearer " + res->credential));
}

// A node whose record goes away: before its hello the link closes 1011; while connected, its next
// heartbeat ends the link and the node is reported offline.
TEST_F(GatewayIntegration, DeletedNodeLosesItsLink) {
  auto owned_node = [this](const std::string& key, const std::string& credential) {
    auto claim = store_->create_claim(Context::background(),
                                      store::NodeClaim{.pair_key = key, .code = "C" + key.substr(key.size() - 4),
                                                       .expires_at = platform::system_clock().now() + 5min});
    EXPECT_TRUE(claim);
    auto node = store_->bind_claim_to_user(Context::background(), claim->id, "user-1", key);
    EXPECT_TRUE(node);
    EXPECT_TRUE(store_->set_node_credential(Context::background(), node->id, authn::hash_token(credential)));
    return node->id;
  };

  const auto early = owned_node("key-0005", "cred-early");
  auto ws = dial("Bearer cred-early");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(store_->delete_node_for_owner(Context::background(), early, "user-1"));
  send(*ws, hello("early"));
  std::string reason;
  EXPECT_EQ(close_code(*ws, &reason), 1011);
  EXPECT_EQ(reason, "register node failed");
  EXPECT_FALSE(registry_.connection(early));

  const auto live = owned_node("key-0006", "cred-live");
  auto link = dial("Bearer cred-live");
  ASSERT_TRUE(link);
  send(*link, hello("live"));
  ASSERT_TRUE(next(*link));
  ASSERT_TRUE(saw("node.connected", live));
  ASSERT_TRUE(store_->delete_node_for_owner(Context::background(), live, "user-1"));
  send(*link, R"({"type":"heartbeat"})");
  EXPECT_EQ(close_code(*link), 1006);
  EXPECT_TRUE(saw("node.offline", live));
  EXPECT_FALSE(registry_.connection(live));
}

TEST_F(GatewayIntegration, PairingRefusals) {
  struct Case {
    std::string name;
    std::string auth;
    std::string hello;
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no pair key", "Pair -", hello("a"), 1002, "pair key required"},
      {"unknown mode", "Pair -", hello("a", R"(,"mode":"other")"), 1002, "unsupported pair mode"},
      {"bad params", "Pair -", R"({"type":"hello","id":"h","params":{"node_name":"a","mode":5}})", 1002,
       "invalid pair params"},
      {"claim without code", "Pair  ", hello("a", R"(,"mode":"claim")"), 1002, "claim code required"},
      {"unknown code", "Pair -", hello("a", R"(,"mode":"claim","code":"ZZZZZ")"), 1008, "claim code unavailable"},
      // Nothing of these is written down.
      {"a 1 MiB node name", "Pair -", hello(std::string(1 << 20, 'n'), R"(,"pair_key":"big-name")"), 1002,
       "invalid hello"},
      {"an os past its cap", "Pair -", hello("a", R"(,"pair_key":"big-os","os":")" + std::string(300, 'o') + "\""),
       1002, "invalid hello"},
      {"a pair key past its cap", "Pair -", hello("a", R"(,"pair_key":")" + std::string(300, 'k') + "\""), 1002,
       "invalid pair params"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = dial(c.auth);
    if (c.auth == "Pair  ") {
      EXPECT_EQ(refused_status(ws), 401);  // an empty "Pair" value is no authorisation
      continue;
    }
    ASSERT_TRUE(ws);
    send(*ws, c.hello);
    std::string reason;
    EXPECT_EQ(close_code(*ws, &reason), c.code);
    EXPECT_EQ(reason, c.reason);
  }
  for (const char* key : {"big-name", "big-os"}) EXPECT_FALSE(*store_->claim_by_pair_key(Context::background(), key));
}

// Pairing needs no credential: one host gets a bounded number of claims while they run, and a
// reconnect with its own key makes none.
TEST_F(GatewayIntegration, ClaimsPerHostAreBounded) {
  server_->shutdown(Context::background());
  cfg_.max_claims_per_ip = 2;
  make_gateway();
  auto pair = [&](const std::string& key, std::string* reason) {
    auto ws = dial("Pair -");
    if (!ws) return -1;
    send(*ws, hello("n", R"(,"pair_key":")" + key + "\""));
    auto first = next(*ws);
    if (first && first->type == "pair.pending") {
      ws->close();  // the claim stays, expired, until it lapses
      return 0;
    }
    return close_code(*ws, reason);
  };
  std::string reason;
  ASSERT_EQ(pair("q1", &reason), 0);
  ASSERT_EQ(pair("q2", &reason), 0);
  EXPECT_EQ(pair("q3", &reason), 1008);
  EXPECT_EQ(reason, "too many pending pairings");
  EXPECT_FALSE(*store_->claim_by_pair_key(Context::background(), "q3"));
  // Its own claim again: no new claim, so no refusal for the quota (the claim has expired).
  bool expired = false;
  for (int i = 0; i < 300 && !expired; ++i) {
    auto c = store_->claim_by_pair_key(Context::background(), "q1");
    expired = c && *c && (*c)->status == "expired";
    if (!expired) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(expired);
  EXPECT_EQ(pair("q1", &reason), 1008);
  EXPECT_EQ(reason, "pairing expired");
}

TEST_F(GatewayIntegration, ClaimCodePairingAndItsLimiter) {
  // The browser created a code for user-1: a pending claim that names its claimant.
  auto claim = store_->create_claim(Context::background(),
                                    store::NodeClaim{.pair_key = "browser-made", .code = "QWERT",
                                                     .status = "pending", .claimed_by = "user-1",
                                                     .expires_at = platform::system_clock().now() + 5min});
  ASSERT_TRUE(claim);

  // The code may come in the Authorization header instead of the hello.
  auto ws = dial("Pair QWERT");
  ASSERT_TRUE(ws);
  send(*ws, hello("desk", R"(,"mode":"claim","pair_key":"k")"));
  auto result = next(*ws);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->type, "pair.result");
  EXPECT_EQ(close_code(*ws), 1000);
  auto bound = store_->claim_by_id(Context::background(), claim->id);
  EXPECT_EQ((*bound)->status, "claimed");

  // Ten wrong codes from one host: the eleventh attempt is refused without a store lookup.
  for (int i = 0; i < 10; ++i) {
    auto w = dial("Pair -");
    ASSERT_TRUE(w);
    send(*w, hello("x", fmt::format(R"(,"mode":"claim","code":"BAD{}","pair_key":"k{}")", i, i)));
    std::string reason;
    EXPECT_EQ(close_code(*w, &reason), 1008);
    EXPECT_EQ(reason, "claim code unavailable");
  }
  auto w = dial("Pair -");
  ASSERT_TRUE(w);
  send(*w, hello("x", R"(,"mode":"claim","code":"BADX","pair_key":"fresh")"));
  std::string reason;
  EXPECT_EQ(close_code(*w, &reason), 1008);
  EXPECT_EQ(reason, "claim code attempts exceeded");
}

TEST(ClaimAttemptLimiterTest, PerHostAndPerKeyWindows) {
  ClaimAttemptLimiter lim(10, 20, 60s);
  const auto t0 = platform::TimePoint{} + 1000h;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(lim.allow("h", "", t0));
    lim.fail("h", "", t0 + std::chrono::seconds(i));
  }
  EXPECT_FALSE(lim.allow("h", "k", t0 + 59s));
  ASSERT_TRUE(lim.allow("h", "k", t0 + 60s));  // fixed window from the first failure
  lim.abandon("h", "k");
  ASSERT_TRUE(lim.allow("", "k", t0));  // an empty host is not limited on that side
  lim.abandon("", "k");

  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(lim.allow(std::to_string(i), "key", t0));
    lim.fail(std::to_string(i), "key", t0);
  }
  EXPECT_FALSE(lim.allow("other", "key", t0));
  ASSERT_TRUE(lim.allow("0", "fresh", t0));
  lim.succeed("0", "fresh");
  EXPECT_TRUE(lim.allow("0", "key", t0 + 61s));
}

TEST(ClaimAttemptLimiterTest, ParallelAttemptsCannotPassTheLimitTogether) {
  ClaimAttemptLimiter lim(10, 20, 60s);
  const auto t0 = platform::TimePoint{} + 1000h;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(lim.allow("h", "k" + std::to_string(i), t0));
    lim.fail("h", "k" + std::to_string(i), t0);
  }
  // Three connections at once (the pending limiter's share of one host): only one is the tenth.
  EXPECT_TRUE(lim.allow("h", "a", t0));
  EXPECT_FALSE(lim.allow("h", "b", t0));
  EXPECT_FALSE(lim.allow("h", "c", t0));
  lim.abandon("h", "a");  // a store failure counts nothing: the tenth is free again
  EXPECT_TRUE(lim.allow("h", "b", t0));
  lim.fail("h", "b", t0);
  EXPECT_FALSE(lim.allow("h", "c", t0));
  // A success forgets the key's failures, not the host's.
  ClaimAttemptLimiter keys(100, 2, 60s);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(keys.allow("h", "k", t0));
    keys.fail("h", "k", t0);
  }
  EXPECT_FALSE(keys.allow("h", "k", t0));
  ASSERT_TRUE(keys.allow("h", "other", t0));
  keys.succeed("h", "k");
  EXPECT_TRUE(keys.allow("h", "k", t0));
}

TEST(ClaimQuotaTest, ClaimsPerHostUntilTheyLapse) {
  ClaimQuota quota(2);
  const auto t0 = platform::TimePoint{} + 1000h;
  EXPECT_TRUE(quota.take("h", t0, t0 + 300s));
  EXPECT_TRUE(quota.take("h", t0 + 10s, t0 + 310s));
  EXPECT_FALSE(quota.take("h", t0 + 20s, t0 + 320s));
  EXPECT_TRUE(quota.take("other", t0 + 20s, t0 + 320s));
  EXPECT_TRUE(quota.take("", t0, t0 + 300s));  // an unparsed source: only the connection limits
  EXPECT_TRUE(quota.take("h", t0 + 300s, t0 + 600s));  // the first lapsed
  EXPECT_FALSE(quota.take("h", t0 + 300s, t0 + 600s));
}

TEST(PendingLimiterTest, PerHostAndTotal) {
  PendingLimiter lim(4, 3);
  EXPECT_TRUE(lim.acquire("a"));
  EXPECT_TRUE(lim.acquire("a"));
  EXPECT_TRUE(lim.acquire("a"));
  EXPECT_FALSE(lim.acquire("a"));
  EXPECT_TRUE(lim.acquire(""));
  EXPECT_FALSE(lim.acquire("b"));  // total reached
  lim.release("a");
  EXPECT_TRUE(lim.acquire("b"));
}

TEST(AuthorizationTest, Schemes) {
  struct Case {
    std::string header;
    AuthMode mode;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"Bearer abc", AuthMode::credential_lookup, "abc"}, {"bearer  abc ", AuthMode::credential_lookup, "abc"},
      {"PAIR 12345", AuthMode::pair, "12345"},           {"Bearer", AuthMode::none, ""},
      {"Bearer   ", AuthMode::none, ""},                   {"Token abc", AuthMode::none, ""},
  };
  for (const auto& c : cases) {
    auto a = parse_authorization(c.header);
    EXPECT_EQ(a.mode, c.mode) << c.header;
    EXPECT_EQ(a.secret, c.secret) << c.header;
  }
  EXPECT_TRUE(matches_enrollment_token("t", "t"));
  EXPECT_FALSE(matches_enrollment_token("", ""));
  EXPECT_FALSE(matches_enrollment_token("t", "u"));
}

}  // namespace
}  // namespace malvoss::controlplane::agentgw
