// Control-plane event hub: fan-out of one state event to 1, 100 and 1,000 subscribers that
// drain their queues on the same thread. items_per_second is deliveries per second on one core;
// the hub's share of an SSE delivery should stay at or below about 0.7 µs.
#include <benchmark/benchmark.h>

#include <vector>

#include "controlplane/event/event.hpp"

namespace {

using malvoss::controlplane::event::Event;
using malvoss::controlplane::event::Hub;
using malvoss::controlplane::event::Subscription;

void BM_HubFanOut(benchmark::State& state) {
  Hub hub;
  const auto n = static_cast<int>(state.range(0));
  std::vector<Subscription> subs;
  subs.reserve(n);
  for (int i = 0; i < n; ++i) subs.push_back(hub.subscribe(256));
  Event ev;
  ev.node_id = "node_0123456789abcdef";
  ev.session_id = "ses_1";
  ev.type = "session.updated";
  ev.data.text = R"({"title":"Fix the build","status":"busy"})";
  ev.owner = "0123456789abcdef";
  for (auto _ : state) {
    ++ev.cluster_seq;
    hub.publish(ev);
    for (auto& s : subs) benchmark::DoNotOptimize(s.events.try_recv());
  }
  state.SetItemsProcessed(state.iterations() * n);
  for (auto& s : subs) s.cancel();
}
BENCHMARK(BM_HubFanOut)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
