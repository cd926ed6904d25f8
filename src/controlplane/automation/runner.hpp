// The automation runner: every sweep it leases the due automations one at a time, asks the
// node's agent for a new session in the automation's directory, sends the prompt, and records
// the outcome with the next due time. Several runners (one per control-plane instance) share
// the store; the lease decides which of them runs an automation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "controlplane/store/store.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::controlplane::automation {

using platform::Context;
using platform::Duration;
using platform::Result;
using platform::TimePoint;

// Node access: a request to the node's agent, wherever it is connected. The node router
// serves it.
class Requester {
 public:
  virtual ~Requester() = default;
  // `params` and the result are raw JSON.
  virtual Result<std::string> request(const Context& ctx, std::string_view node_id, std::string_view method,
                                      std::string_view params) = 0;
};

struct RunnerOptions {
  platform::Clock* clock = nullptr;  // null: the store's clock
  std::string owner;                 // lease-owner identity; empty: a new UUID
  Duration sweep_interval = std::chrono::seconds(15);
  // Counted from each claim; longer than a run and its completion together, so a lease never
  // lapses while its run is still going.
  Duration lease = std::chrono::seconds(180);
  Duration run_timeout = std::chrono::seconds(120);
  Duration complete_timeout = std::chrono::seconds(5);
  std::int64_t batch = 10;
  // Where warnings go; null: the default logger.
  std::function<void(const std::string&)> warn;
};

class Runner {
 public:
  Runner(std::shared_ptr<store::Store> store, std::shared_ptr<Requester> requester, RunnerOptions options = {});

  // Sweeps at once, then on every tick (missed ticks dropped) until ctx ends.
  void run(const Context& ctx);
  // One sweep: lists up to `batch` due automations and runs each one it can claim.
  void sweep(const Context& ctx);

  const std::string& owner() const noexcept { return options_.owner; }

 private:
  void run_one(const Context& parent, const store::Automation& automation);
  Result<std::string> create_session(const Context& ctx, const store::Automation& automation);
  platform::Status prompt(const Context& ctx, std::string_view session_id, TimePoint due,
                          const store::Automation& automation);
  TimePoint now() const;
  void warn(const std::string& message) const;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Requester> requester_;
  RunnerOptions options_;
};

// The idempotency key of one run's prompt.
std::string idempotency_key(std::string_view automation_id, TimePoint due, std::string_view session_id);
// At most 500 bytes of the text, cut on a character boundary, then "…".
std::string trim_error(std::string_view text);

}  // namespace malvoss::controlplane::automation
