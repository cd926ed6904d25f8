/*
 * Keeps one local service available, either by attaching to one that already answers or by running
 * a child of its own. Public calls take mu_ and hold it to the end, and the helpers ending in
 * _locked expect it to be held. ensure_locked() does the central work: check health, attach or
 * spawn, then poll until the child answers or is given up. watch() runs alongside in a thread of
 * the caller's choice and uses the same path to bring a wanted service back, with growing pauses.
 * proc_ and attached_ tell the cases apart: a child of ours, a foreign service, or neither.
 */
#include "agentd/supervisor/supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "agentd/opencode/errors.hpp"
#include "platform/async/select.hpp"
#include "platform/time/duration.hpp"

namespace malvoss::agentd::supervisor {

using platform::fail;

Supervisor::Supervisor(const HealthChecker* client, std::shared_ptr<Spawner> spawner, ServiceConfig cfg,
                       SupervisorOptions options)
    : client_(client), spawner_(std::move(spawner)), cfg_(std::move(cfg)), opts_(std::move(options)) {
  // The defaults come first because the lookup of the binary and the base URL below are built from
  // them.
  if (cfg_.port == 0) cfg_.port = 4096;
  if (cfg_.binary.empty()) cfg_.binary = "opencode";
  if (auto located = locate_binary(cfg_.binary, opts_.host)) cfg_.binary = *located;
  base_url_ = fmt::format("http://{}:{}", "127.0.0.1", cfg_.port);
  if (!spawner_) spawner_ = std::make_shared<ExecSpawner>();
  if (opts_.poll_interval <= Duration::zero()) opts_.poll_interval = std::chrono::milliseconds(200);
  if (opts_.startup_timeout <= Duration::zero()) opts_.startup_timeout = std::chrono::seconds(30);
  status_ = ServiceStatus{false, "", base_url_};
}

Supervisor::~Supervisor() = default;

platform::Clock& Supervisor::clock() const { return opts_.clock ? *opts_.clock : platform::system_clock(); }

// Address and port are the same ones base_url_ is made of, so the child listens where the status
// says it does.
Spec Supervisor::spec() const {
  return Spec{cfg_.binary, {"serve", "--hostname", "127.0.0.1", "--port", std::to_string(cfg_.port)}, cfg_.env,
              cfg_.dir};
}

// The lock is held for the whole startup, so status() and stop() wait until it has succeeded or
// failed. wanted_ is set before the attempt, so watch() goes on trying after a failed one.
Result<ServiceStatus> Supervisor::ensure(const Context& ctx) {
  std::lock_guard lk(mu_);
  wanted_ = true;
  return ensure_locked(ctx);
}

Status Supervisor::restart(const Context& ctx) {
  std::lock_guard lk(mu_);
  wanted_ = true;
  // An attached service yields no process here, so it is not stopped, and ensure_locked() may
  // simply attach to it again.
  if (auto proc = forget_locked()) {
    if (auto s = proc->stop(ctx); !s) {
      return fail(Error::with_causes("agentd: stop opencode service: " + s.error().message(), {s.error()}));
    }
  }
  auto r = ensure_locked(ctx);
  if (!r) return fail(r.error());
  return {};
}

Status Supervisor::stop(const Context& ctx) {
  std::lock_guard lk(mu_);
  // Cleared even if the stop below fails, so watch() will not bring the service back. An attached
  // service is only forgotten and keeps running.
  wanted_ = false;
  if (auto proc = forget_locked()) {
    if (auto s = proc->stop(ctx); !s) {
      return fail(Error::with_causes("agentd: stop opencode service: " + s.error().message(), {s.error()}));
    }
  }
  return {};
}

ServiceStatus Supervisor::status() {
  std::lock_guard lk(mu_);
  forget_if_exited_locked();
  return status_;
}

// Resets the recorded state and hands the child to the caller, leaving proc_ null. Whoever
// receives the pointer must stop the child or let it be destroyed.
std::unique_ptr<Process> Supervisor::forget_locked() {
  status_ = ServiceStatus{false, "", base_url_};
  attached_ = false;
  return std::move(proc_);
}

void Supervisor::watch(const Context& ctx) {
  auto& clk = clock();
  Duration backoff = opts_.restart_backoff > Duration::zero() ? opts_.restart_backoff : std::chrono::seconds(1);
  const Duration first = backoff;
  // A maximum below the first pause is raised to it. With the defaults the pauses run 1, 2, 4, 8,
  // 16, 30 and then stay at 30 seconds.
  const Duration most = std::max(opts_.restart_backoff_max, first);
  const Duration every = opts_.watch_interval > Duration::zero() ? opts_.watch_interval : std::chrono::seconds(1);
  std::optional<platform::TimePoint> start_at;  // when a managed service is started again
  // The pause is taken without the lock, which is what lets the other calls in between rounds.
  while (platform::sleep_for(ctx, clk, every)) {
    std::lock_guard lk(mu_);
    if (!wanted_ || !client_) {
      start_at.reset();
      continue;
    }
    if (proc_) {
      if (!proc_->exited()) continue;
      // A child that ran long enough starts the back-off afresh; one that dies at once waits
      // longer each time.
      if (clk.now() - started_at_ >= most) backoff = first;
      (void)forget_locked();
      // Only a time is noted, not slept out, so a stop() in the meantime still takes effect: the
      // next round sees wanted_ false and drops the plan.
      start_at = clk.now() + backoff;
      backoff = std::min(backoff * 2, most);
      continue;
    }
    if (attached_) {
      // Not ours to start: reported down while it is, attached again once it answers.
      auto health = client_->health(ctx);
      // When the context has ended, the health result may only reflect that, so it is not recorded
      // as the service being down.
      if (ctx.done()) return;
      status_ = health ? ServiceStatus{true, "attached", base_url_} : ServiceStatus{false, "", base_url_};
      continue;
    }
    // Neither a child nor an attached service: an earlier attempt failed. The first round here
    // sets the time, later rounds wait for it, and it is cleared before the attempt so that
    // another failure plans a new one with a longer pause.
    if (!start_at) {
      start_at = clk.now() + backoff;
      backoff = std::min(backoff * 2, most);
      continue;
    }
    if (clk.now() < *start_at) continue;
    start_at.reset();
    auto up = ensure_locked(ctx);
    if (ctx.done()) return;
    if (!up && up.error().is(opencode::ErrUnauthorized)) wanted_ = false;  // someone else's service holds the port
  }
}

void Supervisor::forget_if_exited_locked() {
  // A child of ours that died is forgotten at once: nothing to stop, nothing to wait for.
  if (proc_ && proc_->exited()) {
    (void)forget_locked();
  }
}

// A failed stop is added to the original cause and does not replace it.
Error Supervisor::stop_into(const Context& ctx, Process& proc, Error cause) {
  if (auto s = proc.stop(ctx); !s) {
    Error stop_err = Error::with_causes("stop opencode service: " + s.error().message(), {s.error()});
    if (auto joined = platform::join({cause, stop_err})) return *joined;
  }
  return cause;
}

// Callers move proc_ into the argument, so forget_locked() has no child left to return and only
// resets the state.
Error Supervisor::abandon(const Context& ctx, std::unique_ptr<Process> proc, Error cause) {
  (void)forget_locked();
  if (proc) cause = stop_into(ctx, *proc, cause);
  return Error::with_causes("agentd: opencode service did not become healthy: " + cause.message(), {cause});
}

// Here the child, if there is one, is still in proc_ and is taken from there. With a foreign
// service there is nothing to stop.
Error Supervisor::reject_unauthorized(const Context& ctx, Error cause) {
  auto proc = forget_locked();
  if (proc) cause = stop_into(ctx, *proc, cause);
  return Error::with_causes(fmt::format("agentd: opencode service at {} rejected credentials: {}", base_url_,
                                        cause.message()),
                            {cause});
}

// Needs mu_ held. On return proc_ is either null or a child that has answered at least once; a
// child that fails while being waited for is stopped and forgotten.
Result<ServiceStatus> Supervisor::ensure_locked(const Context& ctx) {
  if (!client_) return fail("agentd: supervisor requires a health checker");
  // Must come before the health check: with a dead child still in proc_, another service answering
  // on the port would be reported as managed.
  forget_if_exited_locked();
  auto health = client_->health(ctx);
  if (health) {
    status_ = ServiceStatus{true, proc_ ? "managed" : "attached", base_url_};
    attached_ = !proc_;
    return status_;
  }
  if (health.error().is(opencode::ErrUnauthorized)) return fail(reject_unauthorized(ctx, health.error()));
  // Our child is alive but not answering. It gets one more startup period and is then stopped;
  // this call does not start a replacement.
  if (proc_) {
    auto waited = wait_healthy(ctx, proc_.get());
    if (waited) {
      status_ = ServiceStatus{true, "managed", base_url_};
      attached_ = false;
      return status_;
    }
    if (waited.error().is(opencode::ErrUnauthorized)) return fail(reject_unauthorized(ctx, waited.error()));
    return fail(abandon(ctx, std::move(proc_), waited.error()));
  }
  auto proc = spawner_->spawn(ctx, spec());
  if (!proc) return fail(Error::with_causes("agentd: spawn opencode service: " + proc.error().message(), {proc.error()}));
  if (!*proc) return fail("agentd: spawner returned no process");
  // The child outlives the request that started it: only a stop ends it.
  if (auto s = (*proc)->start(platform::without_cancel(ctx)); !s) {
    return fail(Error::with_causes("agentd: start opencode service: " + s.error().message(), {s.error()}));
  }
  // Stored before the wait because reject_unauthorized() finds the child to stop through proc_.
  proc_ = std::move(*proc);
  auto waited = wait_healthy(ctx, proc_.get());
  if (waited) {
    status_ = ServiceStatus{true, "managed", base_url_};
    attached_ = false;
    // Taken after the wait, so startup time does not count towards the run length that resets the
    // back-off in watch().
    started_at_ = clock().now();
    return status_;
  }
  if (waited.error().is(opencode::ErrUnauthorized)) return fail(reject_unauthorized(ctx, waited.error()));
  return fail(abandon(ctx, std::move(proc_), waited.error()));
}

// Asks at once and then after each poll interval. The limit is tested only after a failed check,
// so there is at least one check, and a slow one can carry the total past the limit.
Status Supervisor::wait_healthy(const Context& ctx, const Process* child) {
  auto& clk = clock();
  const auto start = clk.now();
  while (true) {
    auto h = client_->health(ctx);
    if (h) return {};
    // Returned unwrapped and without further polling: the callers look for this error and treat it
    // differently from a service that is merely not up yet.
    if (h.error().is(opencode::ErrUnauthorized)) return h;
    // A child that has exited will never answer: no need to wait out the limit.
    if (child && child->exited()) {
      return fail(Error::with_causes("opencode exited before it became healthy: " + h.error().message(), {h.error()}));
    }
    if (clk.now() - start >= opts_.startup_timeout) {
      return fail(Error::with_causes(fmt::format("opencode not healthy after {}: {}",
                                                 platform::format_duration(opts_.startup_timeout), h.error().message()),
                                     {h.error()}));
    }
    // A context that ends during the pause fails the wait, and ensure_locked() then gives up the
    // child.
    if (auto s = platform::sleep_for(ctx, clk, opts_.poll_interval); !s) {
      return fail(Error::with_causes("wait for opencode health: " + s.error().message(), {s.error()}));
    }
  }
}

}  // namespace malvoss::agentd::supervisor
