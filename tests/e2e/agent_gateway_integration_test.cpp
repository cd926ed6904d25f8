// The node agent's command-entry loop (reconnect, pairing) against the real control-plane
// gateway: a loopback httpd::Server with the gateway's handler, an in-memory store and the
// in-process bus.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agentd/pair/pair.hpp"
#include "cmd/malvoss/agent_run/agent_run.hpp"
#include "controlplane/agentgw/gateway.hpp"
#include "controlplane/event/event_test_support.hpp"
#include "infra/mq/local/bus.hpp"
#include "platform/async/conc_test_util.hpp"
#include "platform/httpd/websocket.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::e2e {
namespace {

namespace agentgw = controlplane::agentgw;
namespace event = controlplane::event;
namespace node = controlplane::node;
namespace store = controlplane::store;
namespace agent_run = cmd::agent_run;
using platform::Context;
using namespace std::chrono_literals;

// A file that doesn't exist or can't be opened gives "", so callers can poll with this before the
// file is written.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A ManualClock that counts the agent loop's backoff waits (not its 10 s and 15 s heartbeats).
class WaitClock final : public platform::Clock {
 public:
  // Its time moves only through advance(), so a backoff the agent has started stays pending until
  // the test ends it.
  platform::ManualClock manual;
  platform::TimePoint now() const override { return manual.now(); }
  std::shared_ptr<platform::Timer> after(platform::Duration d, std::function<void()> fn) override {
    // Armed before it is counted: a test that sees the wait may advance the clock at once.
    auto timer = manual.after(d, std::move(fn));
    // Waits are told apart by length alone. If the heartbeat intervals change, these two values
    // must follow, or finish_wait would take a heartbeat for a backoff.
    if (d != 10s && d != 15s) waits_.fetch_add(1);
    return timer;
  }
  // Lets the loop's `n`th wait run out (waits are at most 30 s).
  void finish_wait(int n) {
    // The count runs from the clock's construction, so `n` is the wait's ordinal within the whole
    // test: after finish_wait(1) the next backoff is 2, not 1 again. A failed ASSERT returns from
    // this helper only; the calling test carries on.
    ASSERT_TRUE(platform::testutil::eventually([&] { return waits_.load() >= n; })) << "wait " << n << " never started";
    manual.advance(30s);
  }

 private:
  std::atomic<int> waits_{0};
};

// Both halves run in one process but on separate IoRuntimes and pools, and they meet over a
// loopback WebSocket. The agent runs on the manual `clock_`, the event bridge on the system clock,
// so advancing `clock_` leaves the bridge's time alone.
class AgentGatewayIntegration : public ::testing::Test {
 protected:
  // The order matters: the gateway must listen before url() can name its port, and the hub
  // subscription must exist before an agent starts, or its first "node.connected" could be missed.
  // The credential variable is cleared so that a value inherited from the shell can't influence
  // the agent.
  void SetUp() override {
    ::unsetenv(std::string(agent_run::kCredentialEnv).c_str());
    // The in-memory database lasts as long as this store, not the gateway, so nodes and claims are
    // still there after stop_gateway() and start_gateway().
    auto st = store::Store::open(":memory:");
    ASSERT_TRUE(st);
    store_ = *st;
    gw_cfg_.enrollment_token = "enroll-secret";
    gw_cfg_.heartbeat_timeout = 60s;
    gw_cfg_.close_frame_timeout = 500ms;
    // Port 0 lets the system pick a free port; start_gateway stores the real one in `port_`.
    start_gateway(0);
    std::tie(run_ctx_, cancel_) = platform::with_cancel(Context::background());
    bridge_ = std::thread([this] { event::Bridge(bus_, hub_, platform::system_clock(), 5ms).run(run_ctx_); });
    sub_ = hub_.subscribe(1024);
    // No test may race the bridge's subscription.
    ASSERT_TRUE(event::testing::bridged(publisher_, sub_)) << "the event bridge never subscribed";

    cfg_.node_name = "laptop";
    cfg_.workspace_roots = {"/srv"};
    cfg_.credential_file = (dir_ / "node.credential").string();
    cfg_.control_plane_url = url();
    deps_ = agent_run::Deps{.pool = &agent_pool_, .clock = &clock_, .dial = agent_run::default_dialer(),
                            .log =
                                [this](agent_run::LogLevel, const std::string& line) {
                                  // The agent's threads append here while logged() searches from
                                  // the test's thread.
                                  std::lock_guard lk(log_mu_);
                                  log_ += line + "\n";
                                },
                            .out = &out_};
  }

  // The gateway goes first because it holds raw pointers to the store, registry and bus. The
  // bridge must be cancelled before join(), as its run lasts until `run_ctx_` ends, and a thread
  // still joinable at destruction would terminate the process.
  void TearDown() override {
    registry_.close_all();
    stop_gateway();
    cancel_();
    bridge_.join();
    (void)store_->close();
  }

  // Builds a new gateway from the current `gw_cfg_` over the fixture's existing store, registry
  // and bus. Config changes therefore need a stop and a start, and a fixed port keeps an agent's
  // configured URL valid across them.
  void start_gateway(std::uint16_t port) {
    gw_ = std::make_unique<agentgw::Gateway>(gw_cfg_, agentgw::Deps{store_.get(), &registry_, &publisher_, &bus_, &pool_, nullptr});
    server_ = std::make_unique<platform::httpd::Server>(io_, gw_->handler());
    ASSERT_TRUE(server_->listen(fmt::format("127.0.0.1:{}", port)));
    server_->start();
    port_ = server_->port();
  }
  void stop_gateway() {
    // Makes a second call harmless, as when TearDown follows a test that has already stopped the
    // gateway.
    if (!server_) return;
    registry_.close_all();
    (void)server_->shutdown(platform::with_timeout(Context::background(), 2s).first);
    // The server goes before the gateway, since the handler it serves came from `gw_`.
    server_.reset();
    gw_.reset();
  }

  std::string url() const { return fmt::format("ws://127.0.0.1:{}/api/agent/connect", port_); }

  // Starts the loop on the agent's runtime; the future yields its final status. The credential
  // path in `opts` is overwritten with the fixture's, so callers set just the other options, such
  // as `code`. The two null arguments are the event source and the request handler, which these
  // connection tests do without.
  std::future<platform::Status> start_agent(Context ctx, agent_run::ConnectOptions opts = {}) {
    opts.credential_path = cfg_.credential_file;
    return platform::testutil::start(agent_io_.executor(),
                                     agent_run::reconnect(std::move(ctx), cfg_, nullptr, nullptr, opts, deps_));
  }

  // The node of the next hub event of `type`, or "" when none comes.
  std::string next_node(std::string_view type, platform::Duration d = 5s) {
    // One deadline covers the whole search, not each receive. Events of other types are consumed
    // on the way, so a test must ask for types in the order they occur: waiting for "node.offline"
    // first would throw away an earlier "node.connected".
    auto [ctx, cancel] = platform::with_timeout(Context::background(), d);
    for (;;) {
      auto ev = sub_.events.recv(ctx);
      if (!ev) return "";
      if (ev->type == type) return ev->node_id;
    }
  }

  std::string credential() const { return slurp(cfg_.credential_file); }
  // Searches everything logged since the test began, so a text that already appeared matches at
  // once.
  bool logged(std::string_view text) {
    return platform::testutil::eventually([&] {
      std::lock_guard lk(log_mu_);
      return log_.find(text) != std::string::npos;
    });
  }
  // The pending claim behind the agent's claim file.
  store::NodeClaim pending_claim() {
    const auto claim_file = agentd::pair::claim_path(cfg_.credential_file);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. On failure the claim comes back empty and callers check its `id`.
    EXPECT_TRUE(platform::testutil::eventually([&] { return std::filesystem::exists(claim_file); }));
    auto claim = agentd::pair::read_claim(claim_file, clock_.now());
    EXPECT_TRUE(claim && claim->found);
    if (!claim || !claim->found) return {};
    // The claim file is read at the agent's manual time, but the stored row is looked up at system
    // time.
    auto row = store_->claim_by_code(Context::background(), claim->claim.code, platform::system_clock().now());
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : store::NodeClaim{};
  }

  // Declared first and so destroyed last, after the members that work with files in it.
  testing::TempDir dir_ = *testing::TempDir::create("e2e-agent");
  // Control plane.
  platform::IoRuntime io_{4};
  platform::BlockingPool pool_{8};
  infra::mq::local::Bus bus_;
  event::Hub hub_;
  event::Publisher publisher_{bus_, bus_, std::string("ownerA")};
  node::Registry registry_;
  std::shared_ptr<store::Store> store_;
  agentgw::Config gw_cfg_;
  std::unique_ptr<agentgw::Gateway> gw_;
  std::unique_ptr<platform::httpd::Server> server_;
  std::uint16_t port_ = 0;
  Context run_ctx_ = Context::background();
  platform::CancelFunc cancel_;
  std::thread bridge_;
  // A placeholder with no events; SetUp replaces it with the hub's subscription.
  event::Subscription sub_{platform::Chan<event::Event>(0), [] {}};
  // Agent.
  platform::IoRuntime agent_io_{2};
  platform::BlockingPool agent_pool_{2};
  WaitClock clock_;
  std::ostringstream out_;
  std::mutex log_mu_;
  std::string log_;
  agentd::config::Config cfg_;
  agent_run::Deps deps_;
};

TEST_F(AgentGatewayIntegration, EnrollmentTokenThenSavedCredentialAcrossAGatewayRestart) {
  cfg_.enrollment_token = "enroll-secret";
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  auto done = start_agent(ctx);

  const auto node_id = next_node("node.connected");
  ASSERT_FALSE(node_id.empty());
  // Polled because the gateway can announce the node before the agent has finished writing the
  // file.
  ASSERT_TRUE(platform::testutil::eventually([&] { return !credential().empty(); }));
  const auto cred = credential();
  EXPECT_TRUE(cred.ends_with("\n"));
  struct stat st {};
  ASSERT_EQ(::stat(cfg_.credential_file.c_str(), &st), 0);
  // The mask drops the file-type bits from st_mode; 0600 leaves read and write to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = store_->node_by_id(Context::background(), node_id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->name, "laptop");

  // The gateway goes away mid-session and comes back on the same port; the loop redials after
  // its backoff with the saved credential and the node keeps its id.
  const auto port = port_;
  // The new gateway is listening before the backoff is allowed to end. With the manual clock the
  // agent can't redial earlier, so its first retry finds a server.
  stop_gateway();
  start_gateway(port);
  clock_.finish_wait(1);
  EXPECT_EQ(next_node("node.connected"), node_id);
  EXPECT_EQ(credential(), cred);
  auto nodes = store_->list_nodes(Context::background());
  ASSERT_TRUE(nodes);
  // The enrollment token is still configured, so a second enrollment would show up here as a
  // second node.
  EXPECT_EQ(nodes->size(), 1u);
  cancel();
  EXPECT_TRUE(done.get());
}

// With no saved credential, enrollment token or code, the agent falls back to interactive pairing
// and writes a claim file.
TEST_F(AgentGatewayIntegration, PairModeBoundByTheControlPlane) {
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  auto done = start_agent(ctx);
  const auto claim_file = agentd::pair::claim_path(cfg_.credential_file);
  ASSERT_TRUE(platform::testutil::eventually([&] { return std::filesystem::exists(claim_file); }));
  auto claim = agentd::pair::read_claim(claim_file, clock_.now());
  ASSERT_TRUE(claim && claim->found);
  EXPECT_EQ(claim->claim.control_plane_url, url());

  // The browser binds the code's claim and announces it on the bus.
  auto row = store_->claim_by_code(Context::background(), claim->claim.code, platform::system_clock().now());
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "pending");
  auto bound = store_->bind_claim_to_user(Context::background(), (*row)->id, "user-1", "laptop");
  ASSERT_TRUE(bound);
  // The message body is empty and the subject carries just the claim's id, so the binding has to
  // be in the store before this is published.
  ASSERT_TRUE(bus_.publish_core(Context::background(), "cp.pair." + (*row)->id, ""));

  EXPECT_EQ(next_node("node.connected"), bound->id);
  // Checked without polling: by the time the node is connected, the agent must already have
  // dropped the claim file and saved the credential.
  EXPECT_FALSE(std::filesystem::exists(claim_file));
  EXPECT_FALSE(credential().empty());
  cancel();
  EXPECT_TRUE(done.get());
}

TEST_F(AgentGatewayIntegration, ClaimModeWithAMintedCode) {
  // The claim already names its user, so unlike interactive pairing no separate binding step
  // follows.
  auto minted = store_->create_claim(Context::background(),
                                     store::NodeClaim{.pair_key = "browser-made", .code = "QWERT", .status = "pending",
                                                      .claimed_by = "user-1",
                                                      .expires_at = platform::system_clock().now() + 5min});
  ASSERT_TRUE(minted);
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  // The padded code must still match the stored "QWERT", so this also covers trimming.
  auto done = start_agent(ctx, {.code = " QWERT "});
  const auto node_id = next_node("node.connected");
  ASSERT_FALSE(node_id.empty());
  auto claim = store_->claim_by_id(Context::background(), minted->id);
  ASSERT_TRUE(claim && *claim);
  EXPECT_EQ((*claim)->status, "claimed");
  EXPECT_EQ((*claim)->node_id, node_id);
  EXPECT_FALSE(credential().empty());
  cancel();
  EXPECT_TRUE(done.get());
}

// The gateway's refusals of a code reach the agent as its own sentinels and guidance.
TEST_F(AgentGatewayIntegration, ClaimCodeRefusalsMapToTheAgentsErrors) {
  stop_gateway();
  gw_cfg_.claim_attempts_per_ip = 1;
  start_gateway(0);
  cfg_.control_plane_url = url();
  struct Row {
    std::string name;
    const platform::Error* sentinel;
    std::string guidance;
  };
  const std::vector<Row> rows = {
      {"unknown code", &agentd::pair::ErrClaimCodeUnavailable, "配对码无效、已过期或已被使用，请在网页重新生成一张码"},
      {"second wrong code from the host", &agentd::pair::ErrClaimAttemptsExceeded,
       "配对码尝试次数过多，请稍等一分钟后再试，并使用最新的一张码"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // No cancel is needed because a refused code ends the loop. Were it retried, get() would
    // block, since nothing here advances the clock.
    auto st = start_agent(Context::background(), {.code = "ZZZZZ"}).get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(platform::is(st.error(), *r.sentinel)) << st.error().message();
    EXPECT_EQ(st.error().message(),
              "malvoss-agent: 使用 --code 配对失败：" + r.guidance + "：agentd: pair: " + r.sentinel->message());
  }
  EXPECT_FALSE(std::filesystem::exists(cfg_.credential_file));
}

// Close reasons of an interactive pairing: a replaced or expired pairing is retried after a
// backoff; a credential already issued to the pair key ends the loop.
TEST_F(AgentGatewayIntegration, PairModeCloseReasons) {
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  auto done = start_agent(ctx);
  const auto claim_file = agentd::pair::claim_path(cfg_.credential_file);
  const auto first = pending_claim();
  ASSERT_FALSE(first.id.empty());

  // Another connection with the agent's pair key takes the pairing over.
  platform::WebSocketDialOptions o;
  o.headers.emplace_back("Authorization", "Pair -");
  auto other = platform::dial_websocket(io_, Context::background(), url(), o);
  ASSERT_TRUE(other);
  // Doubled braces are fmt's escape for literal ones; for the key K the text ends in
  // "pair_key":"K"}}. The pair key travels in this hello, not in the Authorization header.
  ASSERT_TRUE(other->write(Context::background(), platform::WebSocketMessageType::Text,
                           fmt::format(R"({{"type":"hello","id":"h1","params":{{"node_name":"x","pair_key":"{}"}}}})",
                                       first.pair_key)));
  EXPECT_TRUE(logged("pair connection replaced"));

  // The agent comes back with the same key after its backoff and in turn replaces the other.
  clock_.finish_wait(1);
  {
    auto [rctx, rcancel] = platform::with_timeout(Context::background(), 5s);
    platform::Result<platform::WebSocketMessage> m;
    // Skips whatever messages arrive first and stops at the first error. If the 5 s run out
    // instead, the error is no close error and the ASSERT below fails.
    while ((m = other->read(rctx))) {
    }
    const auto* ce = m.error().as<platform::WebSocketCloseError>();
    ASSERT_NE(ce, nullptr) << m.error().message();
    EXPECT_EQ(ce->reason, "pair connection replaced");
  }
  // The retry must reuse the stored key; a fresh one would start another pairing instead of
  // replacing this connection.
  EXPECT_EQ(agentd::pair::read_claim(claim_file, clock_.now())->claim.pair_key, first.pair_key);
  // The control plane expires the claim.
  ASSERT_TRUE(store_->expire_pending_claim(Context::background(), first.id));
  ASSERT_TRUE(bus_.publish_core(Context::background(), "cp.pair." + first.id, ""));
  EXPECT_TRUE(logged("pairing expired"));
  // The agent is now in a backoff that the clock won't finish, so cancelling is what ends the
  // loop, and it counts as success.
  cancel();
  EXPECT_TRUE(done.get());
}

TEST_F(AgentGatewayIntegration, CredentialAlreadyIssuedEndsInteractivePairing) {
  const auto claim_file = agentd::pair::claim_path(cfg_.credential_file);
  std::string saved_claim;
  {
    auto [ctx, cancel] = platform::with_cancel(Context::background());
    auto done = start_agent(ctx);
    const auto claim = pending_claim();
    // Copied while the claim is pending, since successful pairing deletes the file.
    saved_claim = slurp(claim_file);
    auto bound = store_->bind_claim_to_user(Context::background(), claim.id, "user-1", "laptop");
    ASSERT_TRUE(bound);
    ASSERT_TRUE(bus_.publish_core(Context::background(), "cp.pair." + claim.id, ""));
    ASSERT_EQ(next_node("node.connected"), bound->id);
    cancel();
    EXPECT_TRUE(done.get());
    // Waits until the first session is gone, so the second run can't overlap with it.
    ASSERT_EQ(next_node("node.offline"), bound->id);
  }
  // The credential is lost while the old claim file comes back: the same pair key asks again.
  std::filesystem::remove(cfg_.credential_file);
  // The temporary stream flushes and closes at the end of this statement, before the agent starts.
  std::ofstream(claim_file) << saved_claim;
  auto st = start_agent(Context::background()).get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::is(st.error(), agentd::pair::ErrCredentialAlreadyIssued)) << st.error().message();
  EXPECT_NE(st.error().message().find("该节点已有凭证"), std::string::npos) << st.error().message();
  // The refused key's file must be gone, or the next start would present the same key again.
  EXPECT_FALSE(std::filesystem::exists(claim_file));
}

}  // namespace
}  // namespace malvoss::e2e
