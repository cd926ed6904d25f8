#include "platform/async/ticker.hpp"

#include <mutex>
#include <stdexcept>

namespace malvoss::platform {

struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  State(Clock& c, Duration p, Chan<TimePoint> ch) : clock(c), period(p), ch(std::move(ch)) {}

  // Called without mu: a clock may hold its own lock while it runs a due callback, so we
  // never call into the clock under ours.
  void schedule(TimePoint due) {
    auto t = clock.after(due - clock.now(), [w = weak_from_this()] {
      if (auto s = w.lock()) s->tick();
    });
    std::unique_lock lk(mu);
    if (stopped) {
      lk.unlock();
      t->stop();
      return;
    }
    // A short period may have fired this timer and scheduled the next one already.
    if (due < timer_due) return;
    timer_due = due;
    timer = std::move(t);
  }

  void tick() {
    TimePoint due;
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      auto now = clock.now();
      ch.try_send(now);  // a full slot means the consumer is behind: drop this tick
      next += period;
      if (next <= now) next += ((now - next) / period + 1) * period;
      due = next;
    }
    schedule(due);
  }

  std::mutex mu;
  Clock& clock;
  const Duration period;
  Chan<TimePoint> ch;
  TimePoint next;
  bool stopped = false;
  std::shared_ptr<Timer> timer;
  TimePoint timer_due;
};

Ticker::Ticker(Clock& clock, Duration period) {
  if (period <= Duration::zero()) throw std::invalid_argument("ticker: period must be positive");
  st_ = std::make_shared<State>(clock, period, ch_);
  st_->next = clock.now() + period;
  st_->schedule(st_->next);
}

Ticker::~Ticker() { stop(); }

void Ticker::stop() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
    timer = std::move(st_->timer);
  }
  if (timer) timer->stop();
}

}  // namespace malvoss::platform
