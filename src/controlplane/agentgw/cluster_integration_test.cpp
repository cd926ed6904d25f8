// Two control-plane instances in one process sharing a real nats-server (JetStream) and a
// PostgreSQL store; the agent is connected to A, the callers sit on B.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "controlplane/agentgw/gateway.hpp"
#include "controlplane/agentgw/internal.hpp"
#include "infra/mq/nats_bus.hpp"
#include "platform/httpd/websocket.hpp"
#include "testing/nats_server.hpp"
#include "testing/postgres_server.hpp"

namespace malvoss::controlplane::agentgw {
namespace {

using platform::Context;
using platform::WebSocketConn;
using namespace std::chrono_literals;

// Each instance has its own bus connection, store handle, hub and registry, so A and B share
// nothing but the nats-server and the database. Both threads have to be joined before an Instance
// goes away, since destroying a joinable std::thread ends the process.
struct Instance {
  std::unique_ptr<infra::mq::NatsBus> bus;
  std::shared_ptr<store::Store> store;
  event::Hub hub;
  std::unique_ptr<event::Publisher> publisher;
  node::Registry registry;
  std::unique_ptr<node::Router> router;
  std::thread bridge;
  std::thread live;
};

// Only A sits behind a gateway. B has just a router, a hub and a store, so whatever a test sees or
// asks for on B has crossed the bus or the database.
class ClusterIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto nats = testing::NatsServer::start();
    ASSERT_TRUE(nats) << nats.error().message();
    nats_.emplace(std::move(*nats));
    auto pg = testing::PostgresServer::shared();
    ASSERT_TRUE(pg) << pg.error().message();
    auto url = (*pg)->create_database("cpcluster");
    ASSERT_TRUE(url) << url.error().message();
    // Made before the loop, because the threads started there run under run_ctx_ and stop when it
    // is cancelled.
    std::tie(run_ctx_, cancel_) = platform::with_cancel(Context::background());
    for (auto* in : {&a_, &b_}) {
      auto bus = infra::mq::new_nats(nats_->url());
      ASSERT_TRUE(bus) << bus.error().message();
      in->bus = std::move(*bus);
      auto st = store::Store::open_postgres(*url, false);
      ASSERT_TRUE(st) << st.error().message();
      in->store = *st;
      // The last argument becomes the owner stamped on events from this instance, which is how a
      // test tells who published one.
      in->publisher = std::make_unique<event::Publisher>(*in->bus, *in->bus, in == &a_ ? "ownerA" : "ownerB");
      in->router = std::make_unique<node::Router>(&in->registry, in->bus.get());
      // The bridge is built inside its thread and so lives exactly as long as its run. `in` points
      // at a fixture member, which outlives the thread because TearDown joins it.
      in->bridge = std::thread([this, in] { event::Bridge(*in->bus, in->hub, platform::system_clock(), 20ms).run(run_ctx_); });
      in->live = std::thread(
          [this, in] { (void)event::LiveSubscriber(&in->hub, platform::system_clock(), 20ms).run(run_ctx_, in->bus.get()); });
    }
    Config cfg;
    cfg.enrollment_token = "enroll";
    cfg.heartbeat_timeout = 30s;  // the scripted agent sends no heartbeats; a busy machine must not drop it
    gw_ = std::make_unique<Gateway>(cfg, Deps{a_.store.get(), &a_.registry, a_.publisher.get(), a_.bus.get(), &pool_, nullptr});
    server_ = std::make_unique<platform::httpd::Server>(io_, gw_->handler());
    // Port 0 lets the system pick a free port, so parallel runs don't collide; dial() asks the
    // server for the number.
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start();
  }

  // Links and server go first, while the bus and store they use still work. The cancel has to
  // precede the joins, as the threads run until run_ctx_ ends, and the stores close last.
  void TearDown() override {
    a_.registry.close_all();
    if (server_) (void)server_->shutdown(Context::background());
    cancel_();
    for (auto* in : {&a_, &b_}) {
      if (in->bridge.joinable()) in->bridge.join();
      if (in->live.joinable()) in->live.join();
      if (in->store) (void)in->store->close();
    }
  }

  // `auth` is the whole header value, scheme included. Something must follow the scheme, because
  // parse_authorization treats an empty value as no authorization; hence "Pair -" for a pairing
  // without a code.
  platform::Result<WebSocketConn> dial(std::string auth) {
    platform::WebSocketDialOptions o;
    o.headers.emplace_back("Authorization", std::move(auth));
    return platform::dial_websocket(io_, Context::background(),
                                    fmt::format("ws://127.0.0.1:{}/api/agent/connect", server_->port()), o);
  }
  // A failed ASSERT here returns from send() only: the test is marked failed, but the caller
  // carries on.
  static void send(WebSocketConn& ws, const std::string& text) {
    ASSERT_TRUE(ws.write(Context::background(), platform::WebSocketMessageType::Text, text));
  }
  // The timeout is per frame. An error can mean silence, a closed connection or text that is no
  // frame, so callers that care look at the error itself.
  static platform::Result<node::Frame> next(WebSocketConn& ws, platform::Duration d = 5s) {
    auto [ctx, cancel] = platform::with_timeout(Context::background(), d);
    auto m = ws.read(ctx);
    if (!m) return platform::fail(m.error());
    return json::decode<node::Frame>(m->data);
  }
  // Says hello as node "box"; the welcome's node id, empty when there was none.
  static std::string hello(WebSocketConn& ws) {
    send(ws, R"({"type":"hello","id":"h","params":{"node_name":"box"}})");
    auto welcome = next(ws);
    EXPECT_TRUE(welcome) << welcome.error().message();
    return welcome ? json::decode<WelcomeResult>(welcome->result.text)->node_id : std::string();
  }
  // Events of other types are taken off the subscription and lost, so a test must wait for events
  // in the order they are published. The deadline covers the whole search, not each event.
  static std::optional<event::Event> wait_for(event::Subscription& sub, std::string_view type, platform::Duration d = 5s) {
    auto [ctx, cancel] = platform::with_timeout(Context::background(), d);
    for (;;) {
      auto ev = sub.events.recv(ctx);
      if (!ev) return std::nullopt;
      if (ev->type == type) return *ev;
    }
  }
  // Until both bridges and live subscribers are subscribed.
  void wait_bridges(event::Subscription& sa, event::Subscription& sb) {
    // A separate publisher with its own owner name, so the probes use up none of ownerA's sequence
    // numbers; the test later expects A's first event to be number 1.
    event::Publisher probe(*a_.bus, *a_.bus, std::string("probe"));
    // Indexed by hub * 2 + live: 0 is A's bridge, 1 A's live subscriber, 2 B's bridge and 3 B's
    // live subscriber. A live event on B sets 1 * 2 + 1 = 3.
    bool ok[4] = {false, false, false, false};
    // A live probe sent before its subscriber exists is simply lost, so each round sends a fresh
    // pair. 200 rounds of 20ms give about four seconds before the test gives up.
    for (int i = 0; i < 200 && !(ok[0] && ok[1] && ok[2] && ok[3]); ++i) {
      event::Event s;
      s.node_id = "probe";
      s.type = "probe";
      ASSERT_TRUE(probe.publish_event(Context::background(), s));
      // This type travels as a live event, which is what fills the odd slots of `ok`.
      s.type = "session.tool.progress";
      ASSERT_TRUE(probe.publish_event(Context::background(), s));
      std::this_thread::sleep_for(20ms);
      for (int k = 0; k < 2; ++k) {
        auto& sub = k == 0 ? sa : sb;
        while (auto ev = sub.events.try_recv()) ok[k * 2 + (ev->live ? 1 : 0)] = true;
      }
    }
    ASSERT_TRUE(ok[0] && ok[1] && ok[2] && ok[3]) << "bridges never subscribed";
  }

  // Members are destroyed in reverse order: the server before the gateway its handler points into,
  // and the runtime and pool after both.
  platform::IoRuntime io_{4};
  platform::BlockingPool pool_{8};
  std::optional<testing::NatsServer> nats_;
  Instance a_, b_;
  std::unique_ptr<Gateway> gw_;
  std::unique_ptr<platform::httpd::Server> server_;
  Context run_ctx_ = Context::background();
  platform::CancelFunc cancel_;
};

TEST_F(ClusterIntegration, RoutingEventsAndPairingAcrossInstances) {
  // Subscribed before the agent dials, so "node.connected" cannot slip past.
  auto sa = a_.hub.subscribe(1024, {event::with_live});
  auto sb = b_.hub.subscribe(1024, {event::with_live});
  auto sb_plain = b_.hub.subscribe(1024);
  wait_bridges(sa, sb);
  // wait_bridges empties only the two subscriptions it is given, so this one's probes are cleared
  // here.
  while (sb_plain.events.try_recv()) {
  }

  auto ws = dial("Bearer enroll");
  ASSERT_TRUE(ws) << ws.error().message();
  const auto node_id = hello(*ws);
  ASSERT_FALSE(node_id.empty());

  // The state event reaches both hubs, stamped by A.
  for (auto* sub : {&sa, &sb}) {
    auto ev = wait_for(*sub, "node.connected");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->owner, "ownerA");
    EXPECT_EQ(ev->cluster_seq, 1);
  }
  // A live delta reaches only subscribers that asked for live events.
  send(*ws, R"({"type":"event","event":{"type":"session.text.delta","session_id":"s","data":{"d":"x"}}})");
  // Sent right behind the delta, so that the plain subscriber has a later event to wait for.
  send(*ws, R"({"type":"event","event":{"type":"session.updated","session_id":"s"}})");
  auto delta = wait_for(sb, "session.text.delta");
  ASSERT_TRUE(delta);
  EXPECT_TRUE(delta->live);
  EXPECT_TRUE(delta->owner.empty());
  auto first_plain = wait_for(sb_plain, "session.updated");
  ASSERT_TRUE(first_plain);
  // "node.connected" was 1 and this is 2: the live delta in between took no cluster sequence
  // number.
  EXPECT_EQ(first_plain->cluster_seq, 2);

  // Plays the agent: "echo" returns its params, "fail" returns an error, and other methods get no
  // answer. The loop ends when a read fails, which ws->close() below brings about.
  std::thread agent([&] {
    for (;;) {
      auto f = next(*ws, 10s);
      if (!f) return;
      if (f->type != "request") continue;
      if (f->method == "echo")
        send(*ws, fmt::format(R"({{"type":"response","id":"{}","result":{}}})", f->id, f->params.text));
      if (f->method == "fail")
        send(*ws, fmt::format(R"({{"type":"response","id":"{}","error":{{"code":"busy","message":"x"}}}})", f->id));
    }
  });
  // The node is registered only in A's registry, so B's router has to forward over the bus and A
  // has to relay the answer.
  auto r = b_.router->request(Context::background(), node_id, "echo", {R"({"n":1})"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, R"({"n":1})");
  auto e = b_.router->request(Context::background(), node_id, "fail");
  ASSERT_FALSE(e);
  // The agent's own code and message survive both hops instead of becoming a general failure.
  EXPECT_EQ(e.error().message(), "controlplane: remote error busy: x");
  // The agent stays silent on this method, so the caller's own 300ms deadline must end the wait.
  auto [short_ctx, c1] = platform::with_timeout(Context::background(), 300ms);
  auto silent = b_.router->request(short_ctx, node_id, "ignored");
  ASSERT_FALSE(silent);
  EXPECT_TRUE(platform::is(silent.error(), platform::ErrDeadlineExceeded)) << silent.error().message();

  ws->close();
  agent.join();
  // A stops its responder before it publishes this event, so once B has seen it the next request
  // finds nobody to answer.
  ASSERT_TRUE(wait_for(sb, "node.offline"));
  auto gone = b_.router->request(Context::background(), node_id, "echo");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(platform::is(gone.error(), node::ErrNodeOffline)) << gone.error().message();

  // Pending pairing on A, bound on B.
  auto pair = dial("Pair -");
  ASSERT_TRUE(pair);
  send(*pair, R"({"type":"hello","id":"p","params":{"node_name":"laptop","pair_key":"pk-cluster"}})");
  auto pending = next(*pair);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->type, "pair.pending");
  auto claim_id = json::decode<PairPendingResult>(pending->result.text)->claim_id;
  // Bound in the shared database first and announced second. The message body is empty, so it can
  // tell A no more than the claim id in its subject.
  auto bound = b_.store->bind_claim_to_user(Context::background(), claim_id, "user-1", "laptop");
  ASSERT_TRUE(bound) << bound.error().message();
  ASSERT_TRUE(b_.bus->publish_core(Context::background(), "cp.pair." + claim_id, ""));
  auto result = next(*pair);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->type, "pair.result");
  auto end = next(*pair);
  // After the result the gateway ends the link itself, with the normal closure code 1000 rather
  // than a dropped connection.
  ASSERT_FALSE(end);
  const auto* ce = end.error().as<platform::WebSocketCloseError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 1000);
}

// A's responder takes the next forwarded request while earlier ones wait for the agent: the
// agent sees both requests before it answers either, and answers them in reverse order.
TEST_F(ClusterIntegration, ForwardedRequestsToOneNodeAreServedSideBySide) {
  auto ws = dial("Bearer enroll");
  ASSERT_TRUE(ws) << ws.error().message();
  const auto node_id = hello(*ws);
  ASSERT_FALSE(node_id.empty());
  // Forwarding works once A's responder is subscribed.
  std::jthread first_echo([&] {
    // Answers a single request and returns, which leaves the socket's reads to the main thread
    // from then on.
    for (auto f = next(*ws); f; f = next(*ws)) {
      if (f->type != "request") continue;
      send(*ws, fmt::format(R"({{"type":"response","id":"{}","result":{}}})", f->id, f->params.text));
      return;
    }
  });
  // Starts as a failure so that the loop below asks at least once.
  platform::Result<json::RawJson> probe = platform::fail("not asked");
  for (int i = 0; i < 250 && !probe; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    auto [ctx, cancel] = platform::with_timeout(Context::background(), 2s);
    probe = b_.router->request(ctx, node_id, "echo", {R"("probe")"});
  }
  ASSERT_TRUE(probe) << probe.error().message();
  // Joined before the main thread reads, so the socket has one reader at a time.
  first_echo.join();

  // Sized up front: each caller writes its own element, and the vector never reallocates under
  // them.
  std::vector<platform::Result<json::RawJson>> got(2, platform::fail("not asked"));
  std::vector<std::jthread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      auto [ctx, cancel] = platform::with_timeout(Context::background(), 10s);
      got[i] = b_.router->request(ctx, node_id, "echo", {std::to_string(i)});
    });
  }
  // Neither request is answered until both are here. If A served them one by one, the second would
  // never come and next() would fail after five seconds.
  std::vector<node::Frame> asked;
  while (asked.size() < 2) {
    auto f = next(*ws, 5s);
    ASSERT_TRUE(f) << "the agent saw " << asked.size() << " of 2 requests: " << f.error().message();
    if (f->type == "request") asked.push_back(std::move(*f));
  }
  // Reverse order shows that answers find their caller by frame id and not by arrival.
  for (auto it = asked.rbegin(); it != asked.rend(); ++it)
    send(*ws, fmt::format(R"({{"type":"response","id":"{}","result":{}}})", it->id, it->params.text));
  // Destroying a jthread joins it, so both results are written before they are read.
  callers.clear();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(got[i]) << got[i].error().message();
    EXPECT_EQ(got[i]->text, std::to_string(i));
  }
  ws->close();
}

}  // namespace
}  // namespace malvoss::controlplane::agentgw
