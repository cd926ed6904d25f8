// Test helper: every log record the default logger writes while the object lives, as written.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logs/logs.hpp"

namespace malvoss::testing {

class CapturedLogs {
 public:
  // Records below `level` are not written.
  explicit CapturedLogs(core::logs::Level level = core::logs::Level::Info) : saved_(core::logs::environment()) {
    auto env = saved_;
    env.stdout_sink = [sink = sink_] { return sink; };
    core::logs::set_environment(env);
    core::logs::set_level(level);
  }
  ~CapturedLogs() {
    core::logs::set_environment(saved_);
    core::logs::set_level(core::logs::Level::Info);
  }
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  std::string text() const { return sink_->text(); }

  // The records as JSON objects, in order.
  std::vector<boost::json::object> records() const {
    std::vector<boost::json::object> out;
    for (const auto& r : sink_->lines()) out.push_back(boost::json::parse(r).as_object());
    return out;
  }
  // The `msg` of every record at `level` ("WARN", "INFO", ...).
  std::vector<std::string> messages(std::string_view level) const {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.at("lvl").as_string() == level) out.emplace_back(r.at("msg").as_string());
    return out;
  }
  // The `msg` of every record, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.emplace_back(r.at("msg").as_string());
    return out;
  }
  // Whether some record's `msg` is `line`, or begins with `prefix`.
  bool has(std::string_view line) const {
    for (const auto& m : messages())
      if (m == line) return true;
    return false;
  }
  bool has_prefix(std::string_view prefix) const {
    for (const auto& m : messages())
      if (m.starts_with(prefix)) return true;
    return false;
  }
  // Forgets what was captured so far.
  void clear() { sink_->clear(); }
  // How many records at `level` contain `text` in their `msg`.
  int count(std::string_view level, std::string_view text) const {
    int n = 0;
    for (const auto& m : messages(level))
      if (m.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  struct Sink final : core::logs::Sink {
    platform::Status write(std::string_view record) override {
      std::lock_guard lk(mu);
      all += record;
      records.emplace_back(record);
      return {};
    }
    std::string text() {
      std::lock_guard lk(mu);
      return all;
    }
    std::vector<std::string> lines() {
      std::lock_guard lk(mu);
      return records;
    }
    void clear() {
      std::lock_guard lk(mu);
      all.clear();
      records.clear();
    }
    std::mutex mu;
    std::string all;
    std::vector<std::string> records;
  };
  core::logs::Environment saved_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace malvoss::testing
