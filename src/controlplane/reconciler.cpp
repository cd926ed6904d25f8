/*
 * Turns the last-seen times of a node listing into offline events. run() sweeps once and then at
 * each tick; sweep() prunes claims first, then compares and publishes. The ids already reported
 * stay in last_offline_ between sweeps, and no lock guards it, so sweeps of one object must not
 * overlap.
 */
#include "controlplane/reconciler.hpp"

#include <utility>

#include "core/logs/logs.hpp"
#include "platform/async/ticker.hpp"

namespace malvoss::controlplane {

namespace logs = core::logs;

Reconciler::Reconciler(NodeLister nodes, event::EventPublisher* publisher, platform::Duration timeout,
                       platform::Clock& clock, platform::Duration interval)
    : nodes_(std::move(nodes)),
      publisher_(publisher),
      timeout_(timeout),
      clock_(clock),
      interval_(interval > platform::Duration::zero() ? interval : std::chrono::seconds(10)) {}

void Reconciler::run(const platform::Context& ctx) {
  platform::Ticker ticker(clock_, interval_);
  sweep(ctx);
  while (!ctx.err()) {
    if (!ticker.chan().recv(ctx)) break;
    sweep(ctx);
  }
  ticker.stop();
}

void Reconciler::sweep(const platform::Context& ctx) {
  if (prune_claims_) {
    if (auto n = prune_claims_(ctx, clock_.now()); !n) logs::warnf("controlplane: delete lapsed claims: {}", n.error().message());
  }
  if (!nodes_ || publisher_ == nullptr) return;
  auto nodes = nodes_(ctx);
  if (!nodes) {
    logs::warnf("controlplane: reconcile nodes: {}", nodes.error().message());
    return;
  }
  auto now = clock_.now();
  std::set<std::string, std::less<>> silent;
  for (const auto& n : *nodes) {
    // A node that has never been seen counts as silent, whatever the time-out.
    bool never_seen = n.last_seen == platform::kZeroTime;
    if (!never_seen && now - n.last_seen <= timeout_) {
      last_offline_.erase(n.id);
      continue;
    }
    silent.insert(n.id);
    if (last_offline_.contains(n.id)) continue;
    event::Event ev;
    ev.node_id = n.id;
    ev.type = std::string(event::kTypeNodeOffline);
    ev.time = now;
    if (auto st = publisher_->publish_event(ctx, std::move(ev)); !st) {
      logs::warnf("controlplane: publish offline event for node {}: {}", n.id, st.error().message());
      // The id stays unrecorded, so the next sweep tries this node again.
      continue;
    }
    last_offline_.insert(n.id);
  }
  // Forgets nodes that left the listing, so one created again under the same id is reported
  // afresh.
  std::erase_if(last_offline_, [&](const std::string& id) { return !silent.contains(id); });
}

}  // namespace malvoss::controlplane
