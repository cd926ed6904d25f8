// Test helper: every log record the default logger writes while the object lives, as written.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/logs/logs.hpp"

namespace malvoss::testing {

class CapturedLogs {
 public:
  CapturedLogs() : saved_(core::logs::environment()) {
    auto env = saved_;
    env.stdout_sink = [sink = sink_] { return sink; };
    core::logs::set_environment(env);
    core::logs::set_level(core::logs::Level::Info);
  }
  ~CapturedLogs() {
    core::logs::set_environment(saved_);
    core::logs::set_level(core::logs::Level::Info);
  }
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  std::string text() const { return sink_->text(); }

 private:
  struct Sink final : core::logs::Sink {
    platform::Status write(std::string_view record) override {
      std::lock_guard lk(mu);
      all += record;
      return {};
    }
    std::string text() {
      std::lock_guard lk(mu);
      return all;
    }
    std::mutex mu;
    std::string all;
  };
  core::logs::Environment saved_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace malvoss::testing
