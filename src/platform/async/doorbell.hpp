// Waking a single-threaded io_context's thread from other threads to run one piece of work.
//
//   Doorbell bell(io, [weak] { if (auto w = weak.lock()) w->drain(); });   // on io's thread
//   bell.ring();                                                            // any thread
//
// A ring costs one eventfd write and holds no lock while it wakes the thread. A post from
// another thread wakes it with Asio's scheduler lock held, and a thread woken on the same core
// often runs at once and blocks on that lock: two more context switches per wake-up.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace malvoss::platform {

class Doorbell {
 public:
  // On the thread that runs `io`. `on_ring` runs there after a ring, once for all the rings
  // since it last started. It may run once more after the doorbell is gone (when rung just
  // before), and is destroyed with `io`'s handlers: it must own, or hold weakly, what it touches.
  // Without a descriptor to spare, ring() posts `on_ring` instead.
  Doorbell(boost::asio::io_context& io, std::function<void()> on_ring);
  // Any thread, also after `io` is gone.
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Any thread, while `io` exists.
  void ring() noexcept;

 private:
  struct Shared;
  struct Wait;
  int fd_ = -1;
  std::shared_ptr<Shared> shared_;
  boost::asio::io_context::executor_type ex_;
};

}  // namespace malvoss::platform
