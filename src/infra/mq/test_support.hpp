// Test helpers for the bus tests: subscriptions running on their own threads, what handlers
// received, and captured log records. Header-only; tests include it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "core/logs/logs.hpp"
#include "platform/json/json.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::infra::mq::testing {

using namespace std::chrono_literals;

// Bounds a wait for something that must happen; no test waits this long when it passes.
inline constexpr auto kPatience = 10s;

// What handlers received, in order; waitable.
class Got {
 public:
  void add(std::string s) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  // True once at least n items arrived.
  bool wait_for(std::size_t n, std::chrono::steady_clock::duration patience = kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, patience, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> items() const {
    std::lock_guard lk(mu_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// A subscription call running on its own thread until stop().
class Running {
 public:
  explicit Running(std::function<platform::Status(const platform::Context&)> call,
                   const platform::Context& parent = platform::Context::background()) {
    auto [ctx, cancel] = platform::with_cancel(parent);
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, call = std::move(call)] {
      auto st = call(ctx);
      std::lock_guard lk(mu_);
      result_ = std::move(st);
      cv_.notify_all();
    });
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { stop(); }

  // Ends the subscription's ctx and returns what the call returned.
  platform::Status stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    return result_.value_or(platform::Status{});
  }
  // What the call returned once it returned by itself (a set-up error); nullopt while it runs.
  std::optional<platform::Status> returned(std::chrono::steady_clock::duration patience = kPatience) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, patience, [&] { return result_.has_value(); });
    return result_;
  }

 private:
  platform::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<platform::Status> result_;
};

// The text of a result: "ok" or the error's message.
template <class T>
std::string outcome(const platform::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Repeats `send` every few milliseconds until `seen` holds; false after kPatience.
inline bool until(const std::function<void()>& send, const std::function<bool()>& seen) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    send();
    for (int i = 0; i < 10; ++i) {
      if (seen()) return true;
      std::this_thread::sleep_for(1ms);
    }
  }
  return seen();
}

// Captures the process's log records, debug included, for the life of the object.
class Logs {
 public:
  struct Record {
    core::logs::Level level;
    std::string text;
  };
  Logs() : saved_(core::logs::environment()) {
    auto env = saved_;
    env.stdout_sink = [sink = sink_] { return sink; };
    core::logs::set_environment(env);
    core::logs::set_level(core::logs::Level::Debug);
  }
  ~Logs() {
    core::logs::set_environment(saved_);
    core::logs::set_level(core::logs::Level::Info);
  }
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;

  std::vector<Record> records() const { return sink_->records(); }
  // Messages at `level` that start with `prefix`.
  std::vector<std::string> find(core::logs::Level level, std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == level && std::string_view(r.text).starts_with(prefix)) out.push_back(r.text);
    }
    return out;
  }

 private:
  class Sink final : public core::logs::Sink {
   public:
    platform::Status write(std::string_view record) override {
      auto v = platform::json::parse(record);
      if (!v || !v->is_object()) return {};
      const auto& o = v->as_object();
      Record r;
      const std::string_view lvl = o.at("lvl").as_string();
      r.level = lvl == "DEBUG"  ? core::logs::Level::Debug
                : lvl == "INFO" ? core::logs::Level::Info
                : lvl == "WARN" ? core::logs::Level::Warn
                                : core::logs::Level::Error;
      r.text = std::string(o.at("msg").as_string());
      std::lock_guard lk(mu_);
      records_.push_back(std::move(r));
      return {};
    }
    std::vector<Record> records() const {
      std::lock_guard lk(mu_);
      return records_;
    }

   private:
    mutable std::mutex mu_;
    std::vector<Record> records_;
  };

  core::logs::Environment saved_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace malvoss::infra::mq::testing
