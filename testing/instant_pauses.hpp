// A clock for retry loops under test: pauses shorter than a second pass at once (each on a thread
// of its own, joined when the clock goes), longer timers such as deadlines never fire, and now()
// stands still.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/clock.hpp"

namespace malvoss::testing {

class InstantPauses final : public platform::Clock {
 public:
  ~InstantPauses() override {
    for (auto& t : threads_) t.join();
  }
  platform::TimePoint now() const override { return platform::TimePoint{}; }
  std::shared_ptr<platform::Timer> after(platform::Duration d, std::function<void()> fn) override {
    struct Never final : platform::Timer {
      bool stop() override { return false; }
    };
    if (d < std::chrono::seconds(1)) {
      std::lock_guard lk(mu_);
      threads_.emplace_back(std::move(fn));
    }
    return std::make_shared<Never>();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace malvoss::testing
