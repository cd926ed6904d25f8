// The agent mode against a scripted gateway: a loopback server on accept_websocket that speaks
// the control plane's side of the agent frames (welcome with an issued credential, pending and
// result of a pairing, the close reasons of a refused claim).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "agentd/runner/runner.hpp"
#include "cmd/malvoss/agent_run/agent_run.hpp"
#include "platform/async/conc_test_util.hpp"
#include "platform/httpd/websocket_accept.hpp"
#include "platform/json/json_record.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::cmd::agent_run {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using agentd::protocol::Frame;
using platform::Awaitable;
using platform::Context;

// Makes awaited operations return their error code as a value, for structured bindings, instead of
// throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A file that cannot be opened reads as an empty string, so a content check fails rather than the
// helper.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The gateway side of the agent frames, scripted:
//   "Bearer enroll"  → welcome with node id "node-1" and credential "cred-1"
//   "Bearer cred-*"  → welcome with node id "node-1"
//   "Pair <key>", mode "pair"  → pair.pending (code ABCDE); pair.result once bind() is called
//   "Pair <key>", mode "claim" → pair.result for code GOOD, else a close with the code's reason
// After a welcome it sends one request ("node.info") and records what comes back.
class ScriptedGateway {
 public:
  // Recorded only after the upgrade succeeded and the first message decoded as a frame, so failed
  // handshakes leave no entry.
  struct Seen {
    std::string authorization;
    Frame hello;
  };

  // Port 0 lets the system choose a free port; a fixed one lets a test bring the gateway back at
  // the same address.
  ScriptedGateway(platform::IoRuntime& io, std::uint16_t port = 0)
      : io_(io), acceptor_(io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    // Must come before the spawn: the connections use ctx_, and stop() can end them only through
    // this cancellable context.
    std::tie(ctx_, cancel_) = platform::with_cancel(Context::background());
    io_.spawn(accept_loop(), "scripted gateway");
  }
  // The coroutines use this object's members, so destruction has to wait for them. The IoRuntime
  // must therefore still be running when a gateway goes out of scope.
  ~ScriptedGateway() { stop(); }

  // Drops every connection and stops listening, as a gateway that goes away.
  void stop() {
    // Lets a test stop the gateway itself and the destructor call this again without effect.
    if (stopped_.exchange(true)) return;
    cancel_();
    std::promise<void> closed;
    // The acceptor is closed on its own executor, where the pending accept lives. The lambda
    // refers to the local promise, so the wait below must stay.
    asio::post(acceptor_.get_executor(), [&] {
      acceptor_.close();
      closed.set_value();
    });
    closed.get_future().wait();
    EXPECT_TRUE(platform::testutil::eventually([&] { return live_ == 0 && loop_done_; }));
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/api/agent/connect", port_); }
  // Binds the pending claim: the store call and the "cp.pair.<claim>" notice of the control plane.
  void bind() { bound_.try_send(1); }
  // Returns a copy under the lock, because connections append from the runtime's threads while the
  // test polls.
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<Frame> responses() {
    std::lock_guard lk(mu_);
    return responses_;
  }

 private:
  Awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      // Closing the acceptor in stop() makes the accept fail, which is how this loop ends.
      if (ec) break;
      // Counted before the spawn, so a connection that has been accepted but has not yet run is
      // already visible to stop().
      ++live_;
      io_.spawn(serve(std::move(sock)), "scripted gateway connection");
    }
    loop_done_ = true;
  }

  Awaitable<void> send(platform::WebSocketConn& conn, Frame f) {
    auto text = platform::json::encode(f).value() + "\n";
    (void)co_await conn.async_write(ctx_, platform::WebSocketMessageType::Text, text);
  }

  Awaitable<void> serve(tcp::socket sock) {
    // Lowers the count on every exit path. Being the first local, it is destroyed last, after the
    // stream and the connection are gone.
    struct Done {
      std::atomic<int>& live;
      ~Done() { --live; }
    } done{live_};
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    // The upgrade request is read by hand so that its Authorization header can be kept;
    // accept_websocket then completes the handshake from the same request.
    auto [ec, n] = co_await bhttp::async_read(stream, buf, req, kTuple);
    if (ec) co_return;
    const std::string auth(req[bhttp::field::authorization]);
    auto conn = co_await platform::accept_websocket(ctx_, std::move(stream), req);
    if (!conn) co_return;
    auto first = co_await conn->async_read(ctx_);
    if (!first) co_return;
    auto hello = platform::json::decode<Frame>(first->data, {.first_value_only = true});
    if (!hello) co_return;
    {
      // The inner scope releases the mutex before the next co_await, so it is not held across a
      // suspension.
      std::lock_guard lk(mu_);
      seen_.push_back({auth, *hello});
    }
    if (auth.starts_with("Pair ")) {
      co_await pairing(*conn, *hello);
      co_return;
    }
    Frame welcome{.type = "welcome"};
    // Only the enrollment token is answered with a credential; a node that already has one gets
    // just its id.
    welcome.result.text = auth == "Bearer enroll" ? R"({"node_id":"node-1","credential":"cred-1"})" : R"({"node_id":"node-1"})";
    co_await send(*conn, welcome);
    Frame request{.type = "request", .id = "r1", .method = "node.info"};  // g++ 12: no braced temporary in co_await
    co_await send(*conn, request);
    // Runs until a read fails, through a closed connection or the cancelled context. Frames other
    // than responses are ignored.
    for (;;) {
      auto m = co_await conn->async_read(ctx_);
      if (!m) co_return;
      auto f = platform::json::decode<Frame>(m->data, {.first_value_only = true});
      if (f && f->type == "response") {
        std::lock_guard lk(mu_);
        responses_.push_back(*f);
      }
    }
  }

  Awaitable<void> pairing(platform::WebSocketConn& conn, const Frame& hello) {
    auto params = boost::json::parse(hello.params.text).as_object();
    if (params.at("mode").as_string() == "claim") {
      // The five refusals share one close code, so the agent can tell them apart only by these
      // reason strings. A code that is neither GOOD nor listed makes the lookup throw.
      static const std::map<std::string, std::string> reasons = {
          {"OLD", "pairing expired"},           {"USED", "claim code unavailable"},
          {"MANY", "claim code attempts exceeded"}, {"ISSUED", "credential already issued"},
          {"TWICE", "pair connection replaced"},
      };
      const std::string code(params.at("code").as_string());
      if (code == "GOOD") {
        Frame r{.type = "pair.result"};
        r.result.text = R"({"node_id":"node-2","credential":"cred-claimed"})";
        co_await send(conn, r);
        (void)co_await conn.async_write_close(ctx_, platform::kCloseNormal, "pair complete");
        co_return;
      }
      (void)co_await conn.async_write_close(ctx_, 4000, reasons.at(code));
      co_return;
    }
    Frame pending{.type = "pair.pending"};
    pending.result.text = R"({"claim_id":"claim-1","code":"ABCDE","expires_at":"2099-01-01T00:00:00Z"})";
    co_await send(conn, pending);
    (void)co_await platform::async_recv(bound_, ctx_);
    // Reached after bind(), but also when stop() cancels the wait; the results of the writes are
    // ignored in either case.
    Frame r{.type = "pair.result"};
    r.result.text = R"({"node_id":"node-3","credential":"cred-paired"})";
    co_await send(conn, r);
    (void)co_await conn.async_write_close(ctx_, platform::kCloseNormal, "pair complete");
  }

  platform::IoRuntime& io_;
  tcp::acceptor acceptor_;
  // Read back from the acceptor, which must be declared earlier, so that it holds the real port
  // even when 0 was requested.
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  Context ctx_ = Context::background();
  platform::CancelFunc cancel_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> live_{0};
  std::atomic<bool> loop_done_{false};
  // Room for one notice means a bind() that comes before the pairing coroutine starts waiting is
  // not lost.
  platform::Chan<int> bound_{1};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<Frame> responses_;
};

// A ManualClock that notes the loop's backoff waits (every wait but the 10 s and 15 s heartbeats).
class WaitClock final : public platform::Clock {
 public:
  platform::ManualClock manual;
  platform::TimePoint now() const override { return manual.now(); }
  std::shared_ptr<platform::Timer> after(platform::Duration d, std::function<void()> fn) override {
    // Armed before it is counted: a test that sees the wait may advance the clock at once.
    auto timer = manual.after(d, std::move(fn));
    // The next_backoff sequence of 1, 2, 4, 8, 16 and 30 s contains neither excluded value, so no
    // backoff wait is missed.
    if (d != 10s && d != 15s) waits_.fetch_add(1);
    return timer;
  }
  // Lets the loop's `n`th wait run out (waits are at most 30 s).
  void finish_wait(int n) {
    // The count runs over the clock's whole life, so `n` is not relative to the last call. A
    // failed assertion leaves only this helper, and the test continues.
    ASSERT_TRUE(platform::testutil::eventually([&] { return waits_.load() >= n; })) << "wait " << n << " never started";
    manual.advance(30s);
  }

 private:
  std::atomic<int> waits_{0};
};

// Holds everything one agent run needs. `deps` points at sibling members, so an Agent must stay
// where it was built. Tests declare it before the gateway, which is then destroyed first, while
// `io` still runs.
struct Agent {
  testing::TempDir dir = *testing::TempDir::create("agentgw");
  platform::IoRuntime io{2};
  platform::BlockingPool pool{2};
  WaitClock clock;
  std::ostringstream out;
  config::Config cfg;
  Deps deps;

  // The credential variable is cleared first, because a value from the developer's shell would be
  // picked up by find_credential.
  Agent() {
    ::unsetenv(std::string(kCredentialEnv).c_str());
    cfg.node_name = "laptop";
    cfg.workspace_roots = {"/srv"};
    cfg.credential_file = (dir / "node.credential").string();
    // Uses the real dialer, so the tests go over actual loopback sockets; the log is discarded and
    // printed text is captured in `out`.
    deps = Deps{.pool = &pool, .clock = &clock, .dial = default_dialer(), .log = [](LogLevel, const std::string&) {},
                .out = &out};
  }
  // Call it after cfg is filled in. Any credential path in `opts` is overwritten with the one in
  // the temporary directory.
  std::future<platform::Status> start(Context ctx, ConnectOptions opts = {}) {
    opts.credential_path = cfg.credential_file;
    return platform::testutil::start(io.executor(), reconnect(std::move(ctx), cfg, nullptr, nullptr, opts, deps));
  }
};

// Follows an enrollment token being exchanged for a credential, then checks that the credential is
// what the agent presents after a restart.
TEST(AgentRunGatewayIntegration, TokenThenIssuedCredentialAndARestartedGateway) {
  Agent a;
  auto gw = std::make_unique<ScriptedGateway>(a.io);
  const auto port = gw->port();
  a.cfg.control_plane_url = gw->url();
  a.cfg.enrollment_token = "enroll";
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  auto done = a.start(ctx);

  // The gateway sends its request after the welcome, so a recorded response shows the agent has
  // got past the welcome and the credential file can be checked.
  ASSERT_TRUE(platform::testutil::eventually([&] { return gw->responses().size() == 1; }));
  EXPECT_EQ(gw->responses()[0].error->code, "method_not_found");
  EXPECT_EQ(slurp(a.cfg.credential_file), "cred-1\n");
  struct stat st {};
  ::stat(a.cfg.credential_file.c_str(), &st);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The gateway goes away mid-session and comes back on the same port.
  gw->stop();
  // The new gateway is built before the assignment destroys the old one, so the port is free only
  // because stop() was called first.
  gw = std::make_unique<ScriptedGateway>(a.io, port);
  a.clock.finish_wait(1);
  ASSERT_TRUE(platform::testutil::eventually([&] { return gw->responses().size() == 1; }));
  // This gateway starts with empty records, so its single entry is the reconnect.
  auto seen = gw->seen();
  ASSERT_EQ(seen.size(), 1u);
  // The config still holds the token "enroll"; the saved credential has to win over it.
  EXPECT_EQ(seen[0].authorization, "Bearer cred-1");
  EXPECT_EQ(seen[0].hello.type, "hello");
  cancel();
  EXPECT_TRUE(done.get());
}

// With no code, token or credential the agent pairs interactively, then reconnects with what it
// was issued.
TEST(AgentRunGatewayIntegration, InteractivePairingBoundByTheControlPlane) {
  Agent a;
  ScriptedGateway gw(a.io);
  a.cfg.control_plane_url = gw.url();
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  auto done = a.start(ctx);
  const auto claim = agentd::pair::claim_path(a.cfg.credential_file);
  // The claim file appearing proves that pair.pending was handled, so the code can be inspected
  // before bind() completes the pairing.
  ASSERT_TRUE(platform::testutil::eventually([&] { return std::filesystem::exists(claim); }));
  EXPECT_THAT(slurp(claim), HasSubstr(R"("code":"ABCDE")"));
  gw.bind();
  ASSERT_TRUE(platform::testutil::eventually([&] { return gw.responses().size() == 1; }));
  // This is the non-terminal text of print_pending_pair; the exact match also proves that the code
  // never reached the output.
  EXPECT_EQ(a.out.str(), "Pairing information written to " + claim + "; run `malvoss agent claim` to reprint it.\n");
  EXPECT_FALSE(std::filesystem::exists(claim));
  EXPECT_EQ(slurp(a.cfg.credential_file), "cred-paired\n");
  auto seen = gw.seen();
  // Pairing and the working session are separate connections, hence two entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].authorization.starts_with("Pair "));
  EXPECT_EQ(seen[1].authorization, "Bearer cred-paired");
  cancel();
  EXPECT_TRUE(done.get());
}

TEST(AgentRunGatewayIntegration, ClaimModeWithACodeAndItsCloseReasons) {
  {
    Agent a;
    ScriptedGateway gw(a.io);
    a.cfg.control_plane_url = gw.url();
    auto [ctx, cancel] = platform::with_cancel(Context::background());
    // The gateway compares codes exactly, so the padded value succeeds only if the agent trims it.
    auto done = a.start(ctx, {.code = " GOOD "});
    ASSERT_TRUE(platform::testutil::eventually([&] { return gw.responses().size() == 1; }));
    EXPECT_EQ(slurp(a.cfg.credential_file), "cred-claimed\n");
    EXPECT_EQ(gw.seen().at(1).authorization, "Bearer cred-claimed");
    cancel();
    EXPECT_TRUE(done.get());
  }
  struct Row {
    std::string code;
    const platform::Error* sentinel;
    std::string guidance;
  };
  const std::vector<Row> rows = {
      {"OLD", &agentd::pair::ErrPairingExpired, "配对码已过期，请在网页重新生成一张码后再执行 malvoss agent --code"},
      {"USED", &agentd::pair::ErrClaimCodeUnavailable, "配对码无效、已过期或已被使用，请在网页重新生成一张码"},
      {"MANY", &agentd::pair::ErrClaimAttemptsExceeded, "配对码尝试次数过多，请稍等一分钟后再试，并使用最新的一张码"},
      {"ISSUED", &agentd::pair::ErrCredentialAlreadyIssued, "该节点已有凭证，请先在控制面删除该节点，再重新配对"},
      {"TWICE", &agentd::pair::ErrPairConnReplaced, "本次配对连接已被另一个连接接管，请重新执行 malvoss agent --code"},
  };
  // All rows share one agent and gateway. That works because a refused claim leaves no credential
  // behind; a saved one would turn later rows into conflicts.
  Agent a;
  ScriptedGateway gw(a.io);
  a.cfg.control_plane_url = gw.url();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    // The context is never cancelled, so get() returns only because a refused code ends the run
    // instead of being retried.
    auto st = a.start(Context::background(), {.code = r.code}).get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(platform::is(st.error(), *r.sentinel));
    // Pins the whole message: prefix, the advice from pair_failure_guidance, then the underlying
    // pairing error.
    EXPECT_EQ(st.error().message(), "malvoss-agent: 使用 --code 配对失败：" + r.guidance + "：agentd: pair: " + r.sentinel->message());
  }
  EXPECT_FALSE(std::filesystem::exists(a.cfg.credential_file));
}

}  // namespace
}  // namespace malvoss::cmd::agent_run
