// Injectable time source. Everything that reads "now" or waits for an interval takes a Clock,
// so that tests drive time with ManualClock instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace malvoss::platform {

using TimePoint = std::chrono::system_clock::time_point;  // nanosecond resolution on Linux
using Duration = std::chrono::nanoseconds;

// A pending callback scheduled with Clock::after.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running. True if it had not fired and now never will.
  virtual bool stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Runs `fn` once, `d` from now, on a thread of the clock's choosing (never the caller's,
  // except ManualClock, which runs due callbacks inside advance()).
  virtual std::shared_ptr<Timer> after(Duration d, std::function<void()> fn) = 0;
};

// The real wall clock; one shared timer thread serves after().
Clock& system_clock();

// A clock that moves only when told. advance() runs every callback that falls due, in due
// order, on the calling thread, with the clock reading each callback's due time while it runs.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(24 * 365 * 56));
  ~ManualClock() override;
  TimePoint now() const override;
  std::shared_ptr<Timer> after(Duration d, std::function<void()> fn) override;
  void advance(Duration d);
  void set(TimePoint t);  // advance to t (never backwards)
  // Number of timers scheduled and not yet fired or stopped.
  size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace malvoss::platform
