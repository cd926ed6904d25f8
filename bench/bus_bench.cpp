// The bus's cost over libnats: plain publish with flush, JetStream publish with its
// acknowledgement, and request/reply, each through the NATS bus and through the raw libnats API
// in the same run, against one local nats-server (started here through the test fixture).
//
// Both sides connect with the same options (every write sent at once), publish the same bytes
// and talk to the same responder, so the difference is the bus's own work: JSON encoding of the
// value (done by the raw side too), locking, inboxes, error mapping. Round trips dominate and
// vary with the machine's load: compare medians of repeated, interleaved runs:
//   bus_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//             --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <nats/nats.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "infra/mq/nats_bus.hpp"
#include "platform/json/json_record.hpp"
#include "testing/nats_server.hpp"

namespace {

using malvoss::infra::mq::NatsBus;
using malvoss::platform::Context;

// What a bench publishes: a small record, encoded to JSON on both sides.
struct Event {
  std::string node;
  std::string type;
  std::int64_t seq = 0;
  static constexpr auto json_record() {
    using T = Event;
    namespace json = malvoss::platform::json;
    return json::record("Event", json::field("node", &T::node), json::field("type", &T::type),
                        json::field("seq", &T::seq));
  }
};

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
  if (natsConnection_Connect(&nc, o) != NATS_OK) std::abort();
  natsOptions_Destroy(o);
  return nc;
}

// One server, the bus, a raw client and an echo responder for the whole program.
struct World {
  World() {
    auto started = malvoss::testing::NatsServer::start();
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().message().c_str());
      std::abort();
    }
    server = std::make_unique<malvoss::testing::NatsServer>(std::move(*started));
    auto b = malvoss::infra::mq::new_nats(server->url());
    if (!b) std::abort();
    bus = std::move(*b);
    raw = connect_raw(server->url());
    natsConnection_JetStream(&js, raw, nullptr);
    responder = connect_raw(server->url());
    natsConnection_Subscribe(&echo_sub, responder, "bench.echo", echo, nullptr);
    natsConnection_Flush(responder);
  }

  std::unique_ptr<malvoss::testing::NatsServer> server;
  std::unique_ptr<NatsBus> bus;
  natsConnection* raw = nullptr;
  jsCtx* js = nullptr;
  natsConnection* responder = nullptr;
  natsSubscription* echo_sub = nullptr;
};

World* the_world = nullptr;

World& world() {
  static World* w = [] {
    // Lives to the end of the program; at exit the nats-server and its files go with it.
    the_world = new World();
    std::atexit([] { the_world->server.reset(); });
    return the_world;
  }();
  return *w;
}

const Context bg = Context::background();
const Event kEvent{"node-7f3a", "session.updated", 42};
const std::string kBytes = *malvoss::platform::json::encode(kEvent);

void BM_PublishCore_Bus(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    if (!w.bus->publish_core(bg, "bench.core", kBytes)) state.SkipWithError("publish_core failed");
  }
}
void BM_PublishCore_Raw(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    natsConnection_Publish(w.raw, "bench.core", kBytes.data(), static_cast<int>(kBytes.size()));
    if (natsConnection_FlushTimeout(w.raw, 5000) != NATS_OK) state.SkipWithError("flush failed");
  }
}

void BM_JsPublish_Bus(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    if (!w.bus->publish(bg, "cp.events.node.bench", kEvent)) state.SkipWithError("publish failed");
  }
}
void BM_JsPublish_Raw(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto data = malvoss::platform::json::encode(kEvent);
    jsPubAck* ack = nullptr;
    jsErrCode jerr{};
    if (js_Publish(&ack, w.js, "cp.events.node.bench", data->data(), static_cast<int>(data->size()), nullptr,
                   &jerr) != NATS_OK) {
      state.SkipWithError("js_Publish failed");
    }
    jsPubAck_Destroy(ack);
  }
}

void BM_Request_Bus(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto r = w.bus->request_bytes(bg, "bench.echo", kBytes);
    if (!r) state.SkipWithError("request_bytes failed");
    benchmark::DoNotOptimize(r);
  }
}
void BM_Request_Raw(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    natsMsg* m = nullptr;
    if (natsConnection_Request(&m, w.raw, "bench.echo", kBytes.data(), static_cast<int>(kBytes.size()), 5000) !=
        NATS_OK) {
      state.SkipWithError("request failed");
    }
    natsMsg_Destroy(m);
  }
}

BENCHMARK(BM_PublishCore_Bus)->UseRealTime();
BENCHMARK(BM_PublishCore_Raw)->UseRealTime();
BENCHMARK(BM_JsPublish_Bus)->UseRealTime();
BENCHMARK(BM_JsPublish_Raw)->UseRealTime();
BENCHMARK(BM_Request_Bus)->UseRealTime();
BENCHMARK(BM_Request_Raw)->UseRealTime();

}  // namespace
