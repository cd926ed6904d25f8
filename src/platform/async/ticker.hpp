// Ticker: a tick every period on a channel with one slot, like Go's time.Ticker. A consumer that
// falls behind finds one waiting tick, not a backlog: ticks that find the slot full are dropped.
//
//   Ticker heartbeat(clock, 10s);
//   for (;;) {
//     auto t = heartbeat.chan().recv(ctx);      // co_await async_recv(heartbeat.chan(), ctx)
//     if (!t) return;                           // ctx ended
//     send_heartbeat(*t);
//   }
//
// The schedule stays on the grid start + k * period however late a consumer is. Each tick
// carries the clock's time when it fired. Ticks come from the clock's timer callbacks, so a
// ManualClock drives a Ticker in tests.
#pragma once

#include <memory>

#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"

namespace malvoss::platform {

class Ticker {
 public:
  // The first tick comes one period from now. A period that is not positive throws
  // std::invalid_argument.
  Ticker(Clock& clock, Duration period);
  // Stops.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<TimePoint>& chan() const noexcept { return ch_; }
  // No tick is sent after stop() returns. The channel stays open.
  void stop();

 private:
  struct State;
  Chan<TimePoint> ch_{1};
  std::shared_ptr<State> st_;
};

}  // namespace malvoss::platform
