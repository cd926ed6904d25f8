// Reports node silence: every `interval` it compares each stored node's last-seen time with the
// heartbeat time-out and publishes one "node.offline" per silence, whichever instance held the
// node and however its link ended. Each instance runs its own over the shared store. With a
// claim pruner it also deletes pairing claims that lapsed unclaimed, on the same sweep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "controlplane/event/event.hpp"
#include "controlplane/store/records.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::controlplane {

class Reconciler {
 public:
  using NodeLister = std::function<platform::Result<std::vector<store::Node>>(const platform::Context&)>;
  // Deletes the claims lapsed before `now`; the rows deleted.
  using ClaimPruner = std::function<platform::Result<std::int64_t>(const platform::Context&, platform::TimePoint now)>;

  // A non-positive interval means 10 s.
  Reconciler(NodeLister nodes, event::EventPublisher* publisher, platform::Duration timeout, platform::Clock& clock,
             platform::Duration interval = std::chrono::seconds(10));

  // Sweeps at once, then at every tick, until ctx ends. Blocks.
  void run(const platform::Context& ctx);
  // One pass.
  void sweep(const platform::Context& ctx);
  void set_claim_pruner(ClaimPruner prune) { prune_claims_ = std::move(prune); }

 private:
  NodeLister nodes_;
  ClaimPruner prune_claims_;
  event::EventPublisher* publisher_;
  platform::Duration timeout_;
  platform::Clock& clock_;
  std::set<std::string, std::less<>> last_offline_;
  platform::Duration interval_;
};

}  // namespace malvoss::controlplane
