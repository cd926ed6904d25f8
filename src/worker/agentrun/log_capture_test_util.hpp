// Test helper: the "msg" of every log record written while it is installed.
#pragma once

#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logs/logs.hpp"

namespace malvoss::worker::agentrun::test {

// Swaps the log environment for one that writes to its own sink, and puts the saved one back at
// the end of its scope. Nested captures must therefore end in reverse order.
class LogCapture {
 public:
  LogCapture() {
    saved_ = core::logs::environment();
    auto env = core::logs::default_environment();
    // The function holds a shared pointer, not this, so the sink lives as long as some environment
    // still refers to it.
    env.stdout_sink = [s = sink_] { return s; };
    core::logs::set_environment(env);
    core::logs::set_level(core::logs::Level::Info);
  }
  ~LogCapture() { core::logs::set_environment(saved_); }
  // A copy would restore the saved environment a second time.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }
  bool has(std::string_view line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool any_starts_with(std::string_view prefix) const {
    for (const auto& l : lines())
      if (l.starts_with(prefix)) return true;
    return false;
  }
  void clear() { sink_->clear(); }

 private:
  class Sink : public core::logs::Sink {
   public:
    platform::Status write(std::string_view record) override {
      std::lock_guard lk(mu_);
      // A record must be a JSON object with a string member msg; otherwise Boost.JSON throws out
      // of write.
      lines_.push_back(std::string(boost::json::parse(record).as_object().at("msg").as_string()));
      return {};
    }
    std::vector<std::string> lines() {
      std::lock_guard lk(mu_);
      return lines_;
    }
    void clear() {
      std::lock_guard lk(mu_);
      lines_.clear();
    }

   private:
    std::mutex mu_;
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  core::logs::Environment saved_;
};

}  // namespace malvoss::worker::agentrun::test
