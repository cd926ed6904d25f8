// Server assembly and lifecycle: create's checks, run and close with long-lived connections open
// (SQLite with the in-process bus, and PostgreSQL with nats-server), and the plain HTTP face
// of the server: health, JSON 404s under /api, the web applications' placeholders.
#include "controlplane/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>
#include <thread>

#include "controlplane/api/api_test_support.hpp"
#include "infra/mq/local/bus.hpp"
#include "infra/mq/nats_bus.hpp"
#include "testing/nats_server.hpp"
#include "testing/postgres_server.hpp"

namespace malvoss::controlplane {
namespace {

using namespace std::chrono_literals;
using api::testing::AgentCall;
using api::testing::AgentReply;
using api::testing::ApiTestServer;
using api::testing::ApiTestServerOptions;
using api::testing::ScriptedAgent;
using platform::Context;

// Drives the server from outside, either by calling Server::create directly or through
// ApiTestServer when a listening server is needed. The direct tests build on valid_config, the
// in-process bus and an in-memory store, and check which error comes back or what close() leaves
// behind. The two shutdown tests share one routine and differ in the store and bus beneath it, so
// both setups must meet the same expectations. The routing test sends a table of requests with and
// without an admin token. Port 0 in the settings lets the system pick a free port, so servers do
// not compete for a fixed one.
config::Config valid_config() {
  config::Config c;
  c.listen_addr = "127.0.0.1:0";
  c.enrollment_token = std::string(api::testing::kTestEnrollmentToken);
  return c;
}

TEST(ServerNew, ChecksSettingsStoreAndDepsInOrder) {
  infra::mq::local::Bus bus;
  auto store = store::Store::open(":memory:");
  ASSERT_TRUE(store);
  ServerOptions opt;
  // A non-empty value is taken as it is, so create() does not have to make a hash of its own.
  opt.dummy_hash = "x";
  // Starts each row from a complete set of dependencies and clears just the fields the row is
  // about, so no other missing field can cause the error.
  auto without = [&](auto field) {
    Deps d = Deps::of(bus);
    field(d);
    return d;
  };
  struct Row {
    std::string name;
    config::Config cfg;
    std::shared_ptr<store::Store> store;
    Deps deps;
    std::string want;  // error text prefix
  };
  // An empty enrollment token stands for any bad setting; the expected text stops after "invalid
  // config: ", which leaves the detail free to change.
  auto bad = valid_config();
  bad.enrollment_token.clear();
  // The row that clears both core and pull pins the order of the checks: with two fields missing,
  // the error must name Deps.Core, the earlier one.
  const Row rows[] = {
      {"invalid settings", bad, *store, Deps::of(bus), "controlplane: invalid config: "},
      {"no store", valid_config(), nullptr, Deps::of(bus), "controlplane: store is required"},
      {"no bus", valid_config(), *store, without([](Deps& d) { d.bus = nullptr; }), "controlplane: Deps.Bus is required"},
      {"core and pull missing", valid_config(), *store, without([](Deps& d) { d.core = nullptr, d.pull = nullptr; }),
       "controlplane: Deps.Core is required"},
      {"no core subscriber", valid_config(), *store, without([](Deps& d) { d.core_sub = nullptr; }),
       "controlplane: Deps.CoreSub is required"},
      {"no requester", valid_config(), *store, without([](Deps& d) { d.request = nullptr; }),
       "controlplane: Deps.Request is required"},
      {"no pull", valid_config(), *store, without([](Deps& d) { d.pull = nullptr; }),
       "controlplane: Deps.Pull is required"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = Server::create(r.cfg, r.store, r.deps, opt);
    ASSERT_FALSE(s);
    // rfind with start position 0 can match only at the very beginning, so this is a starts-with
    // check; the same text further along gives npos and fails.
    EXPECT_EQ(s.error().message().rfind(r.want, 0), 0u) << s.error().message();
  }
}

// Runs until cancelled with an event stream, an agent link and an idle connection open; run()
// still returns nil and close() is repeatable.
void run_and_stop_with_open_connections(ApiTestServer& srv) {
  auto health = srv.client().get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health.header("Content-Type"), "application/json");

  // The agent is a local of this function, so its link is still up when the server is told to stop
  // below.
  ScriptedAgent agent(srv, "box", [](const AgentCall&) { return AgentReply::ok("{}"); });
  auto who = srv.create_account("sse@example.com");

  // Written by the stream's thread and read by the polling loop, hence atomic.
  std::atomic<bool> connected{false};
  std::thread sse([&] {
    platform::http::Client client;
    platform::http::Request req;
    req.url = srv.base_url() + "/api/events";
    req.headers.set("Cookie", std::string(authn::kSessionCookieName) + "=" + who.session_token);
    platform::http::StreamHandlers h;
    h.on_data = [&](std::string_view chunk) {
      // A line starting with a colon is a comment in the event stream format, so this marker shows
      // that the stream is open without waiting for a real event.
      if (chunk.find(": connected") != std::string_view::npos) connected = true;
      return true;
    };
    (void)client.stream(Context::background(), req, h);
  });
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(
                                                                  srv.address().substr(srv.address().rfind(':') + 1)))});
  // Polls up to 500 times at 10 ms, about 5 seconds. Stopping before the stream is established
  // would not exercise shutdown with a live stream.
  for (int i = 0; i < 500 && !connected; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(connected);

  EXPECT_TRUE(srv.stop());
  // The join would hang if shutdown left the stream open, so it is part of the check as well as
  // cleanup.
  sse.join();  // the stream ended with the server
  EXPECT_TRUE(srv.server().close());
  EXPECT_TRUE(srv.server().close());
  EXPECT_FALSE(srv.store().list_nodes(Context::background())) << "the store is closed";
}

TEST(ServerIntegration, RunStopsCleanlyOnSqliteAndTheInProcessBus) {
  ApiTestServer srv;
  run_and_stop_with_open_connections(srv);
}

TEST(ServerIntegration, RunStopsCleanlyOnPostgresAndNats) {
  auto pg = malvoss::testing::PostgresServer::shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto url = (*pg)->create_database("cpserver");
  ASSERT_TRUE(url) << url.error().message();
  auto store = store::Store::open_postgres(*url, false);
  ASSERT_TRUE(store) << store.error().message();
  auto nats = malvoss::testing::NatsServer::start();
  ASSERT_TRUE(nats) << nats.error().message();
  auto bus = infra::mq::new_nats(nats->url());
  ASSERT_TRUE(bus) << bus.error().message();
  {
    // Deps holds raw pointers into the bus, so the bus must outlive the server. The inner block
    // destroys srv while bus and nats are still alive.
    ApiTestServerOptions o;
    o.store = *store;
    o.deps = Deps::of(**bus);
    ApiTestServer srv(o);
    run_and_stop_with_open_connections(srv);
  }
}

// Covers a server that was created but never run: close() must still release the store. The test
// keeps its own shared pointer, so it can query the store afterwards and see the call fail.
TEST(ServerIntegration, CloseWithoutRunClosesTheStore) {
  infra::mq::local::Bus bus;
  auto store = store::Store::open(":memory:");
  ASSERT_TRUE(store);
  ServerOptions opt;
  opt.dummy_hash = "x";
  auto s = Server::create(valid_config(), *store, Deps::of(bus), opt);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->close());
  EXPECT_TRUE((*s)->close());
  EXPECT_FALSE((*store)->list_nodes(Context::background()));
}

TEST(ServerIntegration, AddressInUseFailsRun) {
  ApiTestServer first;
  infra::mq::local::Bus bus;
  auto store = store::Store::open(":memory:");
  ASSERT_TRUE(store);
  auto cfg = valid_config();
  // The first server is already listening here, so the second one cannot bind the same address.
  cfg.listen_addr = first.address();
  ServerOptions opt;
  opt.dummy_hash = "x";
  auto s = Server::create(cfg, *store, Deps::of(bus), opt);
  ASSERT_TRUE(s);
  // Called on the test's own thread with a context that never ends, so run() can return here only
  // because serving failed.
  auto st = (*s)->run(Context::background());
  ASSERT_FALSE(st);
  // Only the prefix is compared, because the system's own wording of the failure follows it.
  EXPECT_EQ(st.error().message().rfind("controlplane: serve " + first.address() + ": listen tcp", 0), 0u)
      << st.error().message();
  // A failed run() does not replace close(), which must still succeed afterwards.
  EXPECT_TRUE((*s)->close());
}

// The mounts, whether this binary embeds the web builds or only their placeholders (the pages
// themselves are the webui and workbench rooms' tests).
TEST(ServerIntegration, PlainHttpReachesBothWebAppsAndKeepsApiPathsJson) {
  ApiTestServer srv;
  srv.create_account("someone@example.com");  // past the first-run rule
  auto anyone = srv.client();
  auto admin = srv.admin_token();
  struct Row {
    std::string name;
    api::testing::TestClient* client;
    std::string method, path;
    int status;
    std::string content_type;
    std::string body_has;
  };
  const std::string json_404 = "{\"code\":\"not_found\",\"message\":\"not found\"}\n";
  // The /api rows show where authentication applies: without a principal, bare /api gives the JSON
  // 404 but /api/nope gives 401, while the admin gets the 404 for the same path. An empty
  // content_type skips that check, and an empty body_has matches any body, since searching for an
  // empty string succeeds at position 0.
  Row rows[] = {
      {"console page", &anyone, "GET", "/", 200, "text/html; charset=utf-8", "<html"},
      {"console missing file", &anyone, "GET", "/app.js", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"bare /api", &anyone, "GET", "/api", 404, "application/json", json_404},
      {"workbench bare prefix", &anyone, "GET", "/malvoss", 301, "", ""},
      {"workbench landing", &anyone, "GET", "/malvoss/", 200, "text/html; charset=utf-8", "<title>Malvoss"},
      {"workbench app", &anyone, "GET", "/malvoss/app.html", 200, "text/html; charset=utf-8", "<html"},
      {"workbench missing file", &anyone, "GET", "/malvoss/workspace.js", 404, "text/plain; charset=utf-8", ""},
      {"unknown api path", &admin, "GET", "/api/nope", 404, "application/json", json_404},
      {"unserved method", &admin, "GET", "/api/model-provider/test", 404, "application/json", json_404},
      {"post to the node list", &admin, "POST", "/api/nodes", 404, "application/json", json_404},
      {"unknown api path without principal", &anyone, "GET", "/api/nope", 401, "application/json", "unauthorized"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = r.client->request(r.method, r.path, {}, r.method == "GET" ? "" : "application/json");
    EXPECT_EQ(res.status, r.status);
    if (!r.content_type.empty()) { EXPECT_EQ(res.header("Content-Type"), r.content_type); }
    EXPECT_NE(res.body.find(r.body_has), std::string::npos) << res.body;
    // The 200 rows are all HTML pages; no-cache lets a browser keep a copy but makes it revalidate
    // before reuse, so a new build is picked up.
    if (r.status == 200) { EXPECT_EQ(res.header("Cache-Control"), "no-cache"); }
    if (r.status == 301) { EXPECT_EQ(res.header("Location"), "/malvoss/"); }
  }
}

}  // namespace
}  // namespace malvoss::controlplane
