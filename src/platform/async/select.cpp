#include "platform/async/select.hpp"

#include <random>

namespace malvoss::platform {
namespace detail {

void WaitCore::notify() {
  std::move_only_function<void()> resume;
  {
    std::lock_guard lk(mu_);
    notified_ = true;
    resume = std::move(resume_);
  }
  // Outside the lock: a waiter woken under it would at once block on it again. The notifier
  // holds the core, so it outlives a waiter that returns meanwhile.
  cv_.notify_all();
  if (resume) resume();
}

bool WaitCore::notified() {
  std::lock_guard lk(mu_);
  return notified_;
}

void WaitCore::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return notified_; });
}

void WaitCore::on_notify(std::move_only_function<void()> resume) {
  {
    std::lock_guard lk(mu_);
    if (!notified_) {
      resume_ = std::move(resume);
      return;
    }
  }
  resume();
}

namespace {
// Where a select starts looking when several cases are ready.
std::size_t rotation(std::size_t n) {
  if (n < 2) return 0;
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng() % n;
}
}  // namespace

SelectOp::~SelectOp() { withdraw(); }

bool SelectOp::start() {
  if (auto err = ctx_.err()) {
    result_ = fail(*err);
    return true;
  }
  const std::size_t n = cases_.size();
  for (auto* c : cases_) c->reset();
  first_ = rotation(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = (first_ + k) % n;
    if (cases_[i]->poll()) {
      result_ = i;
      return true;
    }
  }

  core_ = std::make_shared<WaitCore>();
  for (std::size_t k = 0; k < n; ++k) {
    cases_[(first_ + k) % n]->arm(core_, static_cast<int>((first_ + k) % n));
    armed_ = k + 1;
    if (core_->fired() != WaitCore::kPending) break;
  }

  std::function<void()> hook;
  if (n == 1) hook = cases_[0]->cancel_hook(core_);
  if (!hook) {
    hook = [core = core_] {
      if (core->claim(WaitCore::kContextDone)) core->notify();
    };
  }
  // Registered after arming: it may run at once, here, when ctx just ended.
  hook_ = ctx_.on_cancel(std::move(hook));
  return false;
}

void SelectOp::withdraw() {
  if (withdrawn_ || !core_) return;
  withdrawn_ = true;
  hook_.stop();
  for (std::size_t k = 0; k < armed_; ++k) cases_[(first_ + k) % cases_.size()]->disarm();
}

Result<std::size_t> SelectOp::finish() {
  if (result_) return *result_;
  withdraw();
  int fired = core_->fired();
  if (fired == WaitCore::kContextDone) return fail(*ctx_.err());
  cases_[static_cast<std::size_t>(fired)]->collect();
  return static_cast<std::size_t>(fired);
}

Result<std::size_t> select_blocking(const Context& ctx, std::span<Case* const> cases) {
  SelectOp op(ctx, cases);
  if (!op.start()) op.core()->wait();
  return op.finish();
}

}  // namespace detail

void TimerCase::arm(const std::shared_ptr<detail::WaitCore>& core, int idx) {
  const Duration d = deadline_ ? *deadline_ - clock_.now() : d_;
  if (d <= Duration::zero()) {  // a deadline passed since poll()
    if (core->claim(idx)) core->notify();
    return;
  }
  timer_ = clock_.after(d, [core, idx] {
    if (core->claim(idx)) core->notify();
  });
}

void TimerCase::disarm() {
  if (timer_) {
    timer_->stop();
    timer_.reset();
  }
}

Status sleep_for(const Context& ctx, Clock& clock, Duration d) {
  TimerCase t(clock, d);
  return detail::wait_one(ctx, t);
}

}  // namespace malvoss::platform
