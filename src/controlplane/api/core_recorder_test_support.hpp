// Test support: records the plain messages published on one subject of the in-process bus.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "infra/mq/local/bus.hpp"
#include "platform/base/context.hpp"

namespace malvoss::controlplane::api::testing {

// Runs the subscription on its own thread and collects each payload in got_ under mu_. The
// constructor keeps publishing probes until one comes back, so a test that publishes afterwards
// has a live subscriber. Tests then read copies through messages(), and the destructor ends the
// subscription.
class CoreRecorder {
 public:
  // Returns once the subscription is live (a probe message went round).
  CoreRecorder(infra::mq::local::Bus& bus, std::string subject) : bus_(bus), subject_(std::move(subject)) {
    std::tie(ctx_, cancel_) = platform::with_cancel(platform::Context::background());
    thread_ = std::thread([this] {
      auto handler = [this](const platform::Context&, std::string_view payload) -> std::optional<std::string> {
        std::lock_guard lk(mu_);
        got_.emplace_back(payload);
        cv_.notify_all();
        return std::nullopt;
      };
      (void)bus_.subscribe_core(ctx_, subject_, "", handler);
    });
    std::unique_lock lk(mu_);
    while (got_.empty()) {
      // The handler takes mu_, so it is released while publishing, whichever thread delivers the
      // probe.
      lk.unlock();
      (void)bus_.publish_core(platform::Context::background(), subject_, kProbe);
      lk.lock();
      cv_.wait_for(lk, std::chrono::milliseconds(10), [&] { return !got_.empty(); });
    }
    // A probe still in flight can land after this, so messages() filters probes as well.
    got_.clear();
  }
  ~CoreRecorder() {
    // Cancelled before the join, which would otherwise wait for a subscription that nothing has
    // ended.
    cancel_();
    thread_.join();
  }
  CoreRecorder(const CoreRecorder&) = delete;
  CoreRecorder& operator=(const CoreRecorder&) = delete;

  std::vector<std::string> messages() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& m : got_) {
      if (m != kProbe) out.push_back(m);
    }
    return out;
  }

 private:
  static constexpr std::string_view kProbe = "\x01probe";

  infra::mq::local::Bus& bus_;
  std::string subject_;
  platform::Context ctx_ = platform::Context::background();
  platform::CancelFunc cancel_;
  // Started in the constructor's body, once the members declared below, which the handler uses,
  // exist.
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

}  // namespace malvoss::controlplane::api::testing
