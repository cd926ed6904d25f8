// A node call across a spawned cluster: two `malvoss serve` instances A and B on PostgreSQL and
// one nats-server, the agent dialing A. `GET /api/nodes/{id}/health` (answered by the agent
// without calling OpenCode) through B, forwarded over NATS, and through A, local; beside them a
// raw libnats request/reply of the forwarded bytes on the same nats-server (send-at-once on both
// connections). The forwarding cost is B minus A at p50; its goal is at most 1.5× raw's p50.
// Each benchmark reports p50_us and p99_us of its round trips; BM_Interleaved takes the three
// in a fresh random order every iteration, so that load from other work on the machine falls on
// all of them alike, and reports each one's p50 and p99.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <random>

#include "controlplane/node/node.hpp"
#include "floors/peers.hpp"
#include "platform/http/http_client.hpp"
#include "platform/json/json.hpp"
#include "testing/nats_server.hpp"
#include "testing/postgres_server.hpp"
#include "tests/e2e/spawned.hpp"

namespace {

namespace e2e = malvoss::e2e;
namespace http = malvoss::platform::http;
namespace testing = malvoss::testing;
using malvoss::platform::Context;
using namespace std::chrono_literals;

// Set-up failures throw, so that what the cluster had started is stopped as its members go.
[[noreturn]] void setup_failed(const std::string& what) { throw std::runtime_error(what); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cluster_route_bench: %s\n", what.c_str());
  std::exit(1);
}

void echo(natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
  natsConnection_Publish(nc, natsMsg_GetReply(m), natsMsg_GetData(m), natsMsg_GetDataLength(m));
  natsMsg_Destroy(m);
}

natsConnection* connect_raw(const std::string& url) {
  natsOptions* o = nullptr;
  natsConnection* nc = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, url.c_str());
  natsOptions_SetSendAsap(o, true);
  if (natsConnection_Connect(&nc, o) != NATS_OK) setup_failed("libnats connect failed");
  natsOptions_Destroy(o);
  return nc;
}

class Cluster {
 public:
  Cluster() {
    auto pg = testing::PostgresServer::shared();
    if (!pg) setup_failed(pg.error().message());
    auto db = (*pg)->create_database("cluster_bench");
    if (!db) setup_failed(db.error().message());
    auto n = testing::NatsServer::start();
    if (!n) setup_failed(n.error().message());
    nats_.emplace(std::move(*n));
    const std::string la = "127.0.0.1:" + std::to_string(e2e::free_port());
    const std::string lb = "127.0.0.1:" + std::to_string(e2e::free_port());
    a = "http://" + la;
    b = "http://" + lb;
    for (auto [m, listen, p, log] : {std::tuple{&ma_, la, &serve_a_, "a.log"}, std::tuple{&mb_, lb, &serve_b_, "b.log"}}) {
      auto s = m->start({"serve", "--listen", listen, "--nats-url", nats_->url(), "--database-url", *db,
                         "--enrollment-token", std::string(e2e::kToken)},
                        log);
      if (!s) setup_failed(s.error().message());
      p->emplace(std::move(*s));
      if (!e2e::eventually([&] { return (*p)->running() && e2e::slurp((*p)->log()).find("in a browser") != std::string::npos; }))
        setup_failed("serve did not start: " + (*p)->log_tail());
    }
    const std::string token = "enrollment_token: " + std::string(e2e::kToken) + "\n";
    auto ag = mn_.start({"agent", "--config", mn_.agent_config(la, "bench", token).string()}, "agent.log");
    if (!ag) setup_failed(ag.error().message());
    agent_.emplace(std::move(*ag));

    std::string pw;
    for (auto* m : {&ma_, &mb_}) {
      const std::string text = e2e::slurp(m->config() / "initial-admin-password.txt");
      if (auto at = text.find("password: "); at != std::string::npos) pw = text.substr(at + 10, text.find('\n', at) - at - 10);
    }
    auto login = send(a, "POST", "/api/auth/login", R"({"email":"admin","password":")" + pw + R"("})");
    if (login.status != 200) setup_failed("login: " + login.body);
    for (auto v : login.headers.values("Set-Cookie")) cookie_ = std::string(v.substr(0, v.find(';')));
    if (!e2e::eventually([&] {
          auto nodes = send(b, "GET", "/api/nodes");
          boost::system::error_code ec;
          auto v = boost::json::parse(nodes.body, ec);
          if (ec || !v.is_array() || v.as_array().empty()) return false;
          const auto& o = v.as_array()[0].as_object();
          if (!o.at("connected").as_bool()) return false;
          node = std::string(o.at("id").as_string());
          return true;
        }))
      setup_failed("the agent did not connect: " + agent_->log_tail());
    if (send(a, "POST", "/api/nodes/" + node + "/claim", "{}").status != 200) setup_failed("claim failed");
    if (!e2e::eventually([&] { return send(b, "GET", "/api/nodes/" + node + "/health").status == 200; }))
      setup_failed("no forwarded health: " + agent_->log_tail());

    raw_ = connect_raw(nats_->url());
    responder_ = connect_raw(nats_->url());
    natsConnection_Subscribe(&sub_, responder_, "bench.cluster.echo", echo, nullptr);
    natsConnection_Flush(responder_);
    // The bytes B puts on the bus for the call.
    malvoss::controlplane::node::ForwardRequest fr;
    fr.method = "opencode.status";
    payload = *malvoss::platform::json::encode(fr);
  }

  http::Response send(const std::string& base, const std::string& method, const std::string& path,
                      const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.url = base + path;
    req.headers.add("X-Forwarded-For", "203.0.113.7");
    if (!body.empty()) {
      req.headers.add("Content-Type", "application/json");
      req.body = body;
    }
    if (!cookie_.empty()) req.headers.add("Cookie", cookie_);
    auto r = client_.send(Context::background(), req);
    if (!r) return http::Response{.status = 0, .body = r.error().message()};
    return std::move(*r);
  }

  void raw_round_trip() {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, raw_, "bench.cluster.echo", payload.data(), static_cast<int>(payload.size()),
                               5000) != NATS_OK)
      die("raw request failed");
    natsMsg_Destroy(reply);
  }

  std::string a, b, node, payload;

 private:
  std::optional<testing::NatsServer> nats_;
  e2e::Machine ma_, mb_, mn_;
  std::optional<testing::ChildProcess> serve_a_, serve_b_, agent_;
  http::Client client_;
  std::string cookie_;
  natsConnection* raw_ = nullptr;
  natsConnection* responder_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

Cluster& cluster() {
  try {
    static Cluster c;
    return c;
  } catch (const std::exception& e) {
    die(e.what());
  }
}

// Times every round trip; the percentiles go out as counters.
template <class F>
void timed(benchmark::State& state, F round_trip) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    round_trip();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const auto p = bench::percentiles(std::move(us));
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

void health(benchmark::State& state, const std::string& base) {
  auto& c = cluster();
  const std::string path = "/api/nodes/" + c.node + "/health";
  timed(state, [&] {
    if (c.send(base, "GET", path).status != 200) die("health failed");
  });
}

void BM_HealthThroughB(benchmark::State& state) { health(state, cluster().b); }
void BM_HealthThroughA(benchmark::State& state) { health(state, cluster().a); }
void BM_RawNatsRequestReply(benchmark::State& state) {
  auto& c = cluster();
  timed(state, [&] { c.raw_round_trip(); });
}

void BM_Interleaved(benchmark::State& state) {
  auto& c = cluster();
  const std::string path = "/api/nodes/" + c.node + "/health";
  const char* names[] = {"B", "A", "raw"};
  std::vector<double> us[3];
  std::minstd_rand rng(1);
  int order[] = {0, 1, 2};
  for (auto _ : state) {
    std::shuffle(std::begin(order), std::end(order), rng);
    for (int k : order) {
      const auto t0 = std::chrono::steady_clock::now();
      if (k == 2)
        c.raw_round_trip();
      else if (c.send(k == 0 ? c.b : c.a, "GET", path).status != 200)
        die("health failed");
      us[k].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  for (int k = 0; k < 3; ++k) {
    const auto p = bench::percentiles(std::move(us[k]));
    state.counters[std::string(names[k]) + "_p50_us"] = p.p50;
    state.counters[std::string(names[k]) + "_p99_us"] = p.p99;
  }
}

// Run with --benchmark_enable_random_interleaving=true so that load from other work on the
// machine spreads over all three.
BENCHMARK(BM_HealthThroughB)->Iterations(2000)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_HealthThroughA)->Iterations(2000)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_RawNatsRequestReply)->Iterations(2000)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Interleaved)->Iterations(2000)->UseRealTime();

}  // namespace
