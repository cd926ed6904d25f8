// The cost of reaching a node held by another control-plane instance: instance B's
// Router.request goes over NATS to A, whose gateway hands it to a loopback WebSocket agent that
// answers at once. Beside it, in the same run and on the same nats-server:
//   local  A's own Router.request to the same agent (no NATS)
//   raw    a libnats request/reply of the same payload to a responder that answers at once
//          (both connections send at once)
// The forwarding cost is B's round trip minus A's (p50); its goal is at most 1.5× raw's p50.
//
//   node_forward_main [round trips per round] [rounds]
//
// Rounds alternate the three so that load from other work on the machine spreads over all;
// prints p50/p99 (µs) of each over all rounds. Loopback traffic only.
#include <nats/nats.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/agentgw/gateway.hpp"
#include "controlplane/agentgw/internal.hpp"
#include "infra/mq/nats_bus.hpp"
#include "platform/httpd/websocket.hpp"
#include "testing/nats_server.hpp"

namespace {

namespace platform = malvoss::platform;
namespace json = malvoss::platform::json;
namespace testing = malvoss::testing;
namespace infra = malvoss::infra;
namespace store = malvoss::controlplane::store;
namespace node = malvoss::controlplane::node;
namespace event = malvoss::controlplane::event;
namespace agentgw = malvoss::controlplane::agentgw;
using platform::Context;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "node_forward: %s\n", what.c_str());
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
  if (natsConnection_Connect(&nc, o) != NATS_OK) die("libnats connect failed");
  natsOptions_Destroy(o);
  return nc;
}

long pct(std::vector<long> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto nats = testing::NatsServer::start();
  if (!nats) die(nats.error().message());
  auto bus_a = infra::mq::new_nats(nats->url());
  auto bus_b = infra::mq::new_nats(nats->url());
  if (!bus_a || !bus_b) die("bus connect failed");
  auto st = store::Store::open(":memory:");
  if (!st) die(st.error().message());

  node::Registry reg_a;
  node::Registry reg_b;
  event::Publisher pub_a(**bus_a, **bus_a, std::string("ownerA"));
  node::Router router_a(&reg_a, bus_a->get());
  node::Router router_b(&reg_b, bus_b->get());
  platform::IoRuntime io{2};
  platform::BlockingPool pool{8};
  agentgw::Config cfg;
  cfg.enrollment_token = "enroll";
  cfg.heartbeat_timeout = 600s;
  agentgw::Gateway gw(cfg, agentgw::Deps{st->get(), &reg_a, &pub_a, bus_a->get(), &pool, nullptr});
  platform::httpd::Server server(io, gw.handler());
  if (auto s = server.listen("127.0.0.1:0"); !s) die(s.error().message());
  server.start();

  // The agent: answers every request at once with its params.
  platform::IoRuntime agent_io{1};
  platform::WebSocketDialOptions o;
  o.headers.emplace_back("Authorization", "Bearer enroll");
  auto ws = platform::dial_websocket(agent_io, Context::background(),
                                     fmt::format("ws://127.0.0.1:{}/api/agent/connect", server.port()), o);
  if (!ws) die(ws.error().message());
  if (!ws->write(Context::background(), platform::WebSocketMessageType::Text,
                 R"({"type":"hello","id":"h1","params":{"node_name":"bench","os":"linux"}})"))
    die("hello failed");
  auto welcome = ws->read(Context::background());
  if (!welcome) die(welcome.error().message());
  auto w = json::decode<node::Frame>(welcome->data);
  if (!w || w->type != "welcome") die("no welcome: " + welcome->data);
  const std::string node_id = json::decode<agentgw::WelcomeResult>(w->result.text)->node_id;
  std::thread agent([&] {
    for (;;) {
      auto m = ws->read(Context::background());
      if (!m) return;
      auto f = json::decode<node::Frame>(m->data);
      if (!f || f->type != "request") continue;
      node::Frame resp;
      resp.type = "response";
      resp.id = f->id;
      resp.result = f->params;
      auto text = json::encode(resp);
      if (!text || !ws->write(Context::background(), platform::WebSocketMessageType::Text, *text)) return;
    }
  });

  natsConnection* raw = connect_raw(nats->url());
  natsConnection* responder = connect_raw(nats->url());
  natsSubscription* sub = nullptr;
  natsConnection_Subscribe(&sub, responder, "bench.forward.echo", echo, nullptr);
  natsConnection_Flush(responder);

  const json::RawJson params{R"({"path":"/session/ses_0123456789/message","method":"GET","query":{"limit":"50"}})"};
  // The bytes B puts on the bus for this call, so raw carries the same payload.
  node::ForwardRequest fr;
  fr.method = "proxy";
  fr.params = params;
  const std::string payload = *json::encode(fr);

  // Wait until A's responder for the node is subscribed.
  for (int i = 0; i < 500; ++i) {
    if (router_b.request(Context::background(), node_id, "proxy", params)) break;
    std::this_thread::sleep_for(10ms);
  }
  std::vector<long> via_b, local, raw_rt;
  auto time = [](auto&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < n; ++i)
      via_b.push_back(time([&] {
        if (!router_b.request(Context::background(), node_id, "proxy", params)) die("forwarded request failed");
      }));
    for (int i = 0; i < n; ++i)
      local.push_back(time([&] {
        if (!router_a.request(Context::background(), node_id, "proxy", params)) die("local request failed");
      }));
    for (int i = 0; i < n; ++i)
      raw_rt.push_back(time([&] {
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, raw, "bench.forward.echo", payload.data(), static_cast<int>(payload.size()),
                                   5000) != NATS_OK)
          die("raw request failed");
        natsMsg_Destroy(reply);
      }));
  }
  auto us = [](long ns) { return static_cast<double>(ns) / 1000.0; };
  std::printf("payload %zu bytes, %d round trips × %d rounds each\n", payload.size(), n, rounds);
  std::printf("%-22s %10s %10s\n", "", "p50 µs", "p99 µs");
  std::printf("%-22s %10.1f %10.1f\n", "B > NATS > A > agent", us(pct(via_b, 0.5)), us(pct(via_b, 0.99)));
  std::printf("%-22s %10.1f %10.1f\n", "A > agent", us(pct(local, 0.5)), us(pct(local, 0.99)));
  std::printf("%-22s %10.1f %10.1f\n", "raw libnats req/rep", us(pct(raw_rt, 0.5)), us(pct(raw_rt, 0.99)));
  const double cost = us(pct(via_b, 0.5)) - us(pct(local, 0.5));
  std::printf("forwarding cost p50 %.1f µs = %.2f× raw p50 (goal ≤ 1.5×)\n", cost, cost / us(pct(raw_rt, 0.5)));

  natsSubscription_Destroy(sub);
  natsConnection_Destroy(responder);
  natsConnection_Destroy(raw);
  ws->close();
  agent.join();
  reg_a.close_all();
  (void)server.shutdown(Context::background());
  (void)(*st)->close();
  return 0;
}
