// The interaction waiter: while a run waits for a person's approval or answer it lends its
// compute slot to other runs and holds an interaction-wait slot instead.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "agent/agent.hpp"
#include "core/logs/logs.hpp"
#include "worker/run/coordinator.hpp"

namespace malvoss::worker::run {

using platform::Context;
namespace logs = core::logs;

// One wait, shared by the coordinator's map, the timer callback and the end function. It lives
// until the last of them lets go, so a late call can still read its flag and start time.
struct InteractionWait {
  std::string run_id;
  platform::TimePoint started;
  std::atomic<bool> ended{false};  // its interaction slot has been given back
};

// The timer callback and the end function both keep the waiter alive through shared_from_this, so
// it must be owned by a shared_ptr before a wait begins.
class InteractionWaiter final : public agent::InteractionWaitObserver,
                                public std::enable_shared_from_this<InteractionWaiter> {
 public:
  InteractionWaiter(Coordinator* coordinator, std::string run_id, std::shared_ptr<ComputeSlotHandle> compute,
                    platform::CancelFunc cancel_run)
      : coordinator_(coordinator),
        run_id_(std::move(run_id)),
        compute_(std::move(compute)),
        cancel_run_(std::move(cancel_run)) {}

  platform::Result<EndWait> begin_interaction_wait(const Context& ctx, const std::string& request_id,
                                                   const std::string& kind) override;

 private:
  // Removes the wait from the map; only the caller that marks it ended gives its slot back, so a
  // time-out racing the end function returns the slot once.
  void give_back(const std::string& request_id, const std::shared_ptr<InteractionWait>& wait);
  void time_out(const std::string& request_id, const std::string& kind, const std::shared_ptr<InteractionWait>& wait);
  platform::Status end_wait(const Context& ctx, const std::string& request_id, const std::string& kind,
                            const std::shared_ptr<InteractionWait>& wait);

  // Not owned. The timer checks the gate before it gets here, but the end function doesn't, so the
  // coordinator must still exist when the end function is called.
  Coordinator* const coordinator_;
  const std::string run_id_;
  const std::shared_ptr<ComputeSlotHandle> compute_;
  const platform::CancelFunc cancel_run_;
  std::atomic<bool> timed_out_{false};  // never cleared: later failures of the run are time-outs
};

platform::Result<InteractionWaiter::EndWait> InteractionWaiter::begin_interaction_wait(const Context& ctx,
                                                                                       const std::string& request_id,
                                                                                       const std::string& kind) {
  // Nothing has been taken yet, so this failure leaves no slot to give back.
  if (!coordinator_ || !compute_) return platform::fail("interaction waiter is not initialized");
  Coordinator& c = *coordinator_;
  // Taken without blocking and before the compute slot is released: a refused run still holds its
  // compute slot and can go on without the wait.
  if (!c.interaction_slots_.try_acquire()) {
    logs::warn_contextf(ctx,
                        "interaction wait capacity full: worker.run.interaction.wait.full request_id={} kind={} "
                        "run_id={} active_waits={} cap={}",
                        request_id, kind, run_id_, c.interaction_busy_.load(), c.max_interaction_waits_);
    return platform::fail(fmt::format("interaction wait capacity full (kind={})", kind));
  }
  // fetch_add returns the old count, so with no other wait running it gives 0 and active is 1.
  const int active = c.interaction_busy_.fetch_add(1) + 1;
  compute_->release();
  logs::info_contextf(ctx,
                      "interaction wait start: worker.run.interaction.wait.start request_id={} kind={} run_id={} "
                      "active_waits={} cap={}",
                      request_id, kind, run_id_, active, c.max_interaction_waits_);

  auto wait = std::make_shared<InteractionWait>();
  wait->run_id = run_id_;
  wait->started = c.clock_.now();
  {
    std::lock_guard lk(c.waits_mu_);
    // Stored before the timer is armed. Otherwise a time-out could run first, find nothing to
    // erase, and leave the entry behind for good. An older entry under the same request id is
    // replaced, but its wait lives on in its own callbacks.
    c.waits_[request_id] = wait;
  }

  // The gate keeps a late timer off a closed coordinator.
  auto timer = c.clock_.after(c.interaction_wait_, [self = shared_from_this(), gate = c.handler_gate_, request_id,
                                                    kind, wait] {
    try {
      // Held through the whole of time_out, not just the check, so code that clears gate->self
      // under this mutex first waits for a running time-out.
      std::lock_guard lk(gate->mu);
      if (gate->self) self->time_out(request_id, kind, wait);
    } catch (const std::exception& ex) {
      logs::errorf("interaction wait timeout threw: {}", ex.what());
    } catch (...) {
      logs::errorf("interaction wait timeout threw");
    }
  });

  return EndWait([self = shared_from_this(), ctx, request_id, kind, wait, timer]() -> platform::Status {
    // Stopping may come too late for a callback that has already started. That is harmless to the
    // slot count, because the ended flag picks one winner in give_back.
    timer->stop();
    return self->end_wait(ctx, request_id, kind, wait);
  });
}

void InteractionWaiter::give_back(const std::string& request_id, const std::shared_ptr<InteractionWait>& wait) {
  Coordinator& c = *coordinator_;
  {
    std::lock_guard lk(c.waits_mu_);
    // A later wait under the same request id keeps its entry.
    if (auto it = c.waits_.find(request_id); it != c.waits_.end() && it->second == wait) c.waits_.erase(it);
  }
  // exchange returns the old value, so the first caller sees false and later ones see true and
  // skip the return.
  if (!wait->ended.exchange(true)) {
    // Lowered before the slot is released. In the other order, with a cap of 1, a new wait could
    // take the slot and raise the count to 2 before this line ran.
    c.interaction_busy_.fetch_sub(1);
    c.interaction_slots_.release();
  }
}

void InteractionWaiter::time_out(const std::string& request_id, const std::string& kind,
                                 const std::shared_ptr<InteractionWait>& wait) {
  // Set before cancel_run_, because the cancellation wakes the end function, which reads this flag
  // to tell a time-out from an ordinary cancel.
  timed_out_.store(true);
  logs::warnf(
      "interaction wait timeout: worker.run.interaction.wait.timeout request_id={} kind={} run_id={} timeout_ms={}",
      request_id, kind, run_id_,
      std::chrono::duration_cast<std::chrono::milliseconds>(coordinator_->interaction_wait_).count());
  give_back(request_id, wait);
  // Ends the whole run, and with it the blocked interaction, whose end function then fails.
  cancel_run_();
}

platform::Status InteractionWaiter::end_wait(const Context& ctx, const std::string& request_id,
                                             const std::string& kind, const std::shared_ptr<InteractionWait>& wait) {
  // Comes before the line for the compute slot, so a run that already has its answer doesn't keep
  // others from starting a wait while it queues.
  give_back(request_id, wait);
  // Measured before acquire, so the time spent queueing for the compute slot is not counted.
  const auto wait_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(coordinator_->clock_.now() - wait->started).count();
  // May block until another run gives a slot back. It uses the run's own context, so cancelling
  // the run ends the queueing too.
  auto st = compute_->acquire(ctx);
  if (!st) {
    // Tested ahead of ErrCanceled because a time-out also cancels the run, and the error alone
    // would look like a plain cancel.
    if (timed_out_.load()) {
      logs::warn_contextf(ctx,
                          "interaction wait ended(timeout): worker.run.interaction.wait.timeout request_id={} "
                          "kind={} run_id={} wait_ms={}",
                          request_id, kind, run_id_, wait_ms);
    } else if (st.error().is(platform::ErrCanceled)) {
      logs::warn_contextf(ctx,
                          "interaction wait ended(cancelled): worker.run.interaction.wait.cancelled request_id={} "
                          "kind={} run_id={} wait_ms={} err={}",
                          request_id, kind, run_id_, wait_ms, st.error().message());
    } else {
      logs::warn_contextf(ctx,
                          "interaction wait reacquire_failed: worker.run.interaction.wait.reacquire_failed "
                          "request_id={} kind={} run_id={} wait_ms={} err={}",
                          request_id, kind, run_id_, wait_ms, st.error().message());
    }
    // The run holds no compute slot on this path, so the caller has to stop and not carry on as if
    // it had resumed.
    return st;
  }
  logs::info_contextf(ctx,
                      "interaction wait resumed: worker.run.interaction.wait.resumed request_id={} kind={} run_id={} "
                      "wait_ms={}",
                      request_id, kind, run_id_, wait_ms);
  return {};
}

Context Coordinator::new_interaction_waiter(const Context& ctx, const std::string& run_id,
                                            std::shared_ptr<ComputeSlotHandle> compute,
                                            platform::CancelFunc cancel_run) {
  // The waiter is reachable through the returned context alone; a run given the old ctx would not
  // find this observer and would keep its compute slot while waiting.
  return agent::with_interaction_wait_observer(
      ctx, std::make_shared<InteractionWaiter>(this, run_id, std::move(compute), std::move(cancel_run)));
}

}  // namespace malvoss::worker::run
