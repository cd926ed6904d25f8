// Test doubles for the command entry: an environment held in a map and captured log records.
#pragma once

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/malvoss/environment.hpp"
#include "core/logs/logs.hpp"

namespace malvoss::cmd::test {

using Vars = std::map<std::string, std::string>;

struct FakeEnv {
  std::shared_ptr<std::map<std::string, std::string>> vars = std::make_shared<std::map<std::string, std::string>>();

  explicit FakeEnv(std::map<std::string, std::string> init = {}, std::string os = "linux") : os_(std::move(os)) {
    *vars = std::move(init);
  }

  Environment env() const {
    Environment e;
    e.os = os_;
    e.lookup = [v = vars](std::string_view n) -> std::optional<std::string> {
      auto it = v->find(std::string(n));
      if (it == v->end()) return std::nullopt;
      return it->second;
    };
    e.set = [v = vars](std::string_view n, std::string_view value) -> platform::Status {
      (*v)[std::string(n)] = std::string(value);
      return {};
    };
    e.exists = [](const std::string& p) {
      struct stat st {};
      return ::stat(p.c_str(), &st) == 0;
    };
    return e;
  }

 private:
  std::string os_;
};

// While alive, standard-output log outputs built write here, and the process default logger is
// one of them at debug level. Named loggers that a test configures stay registered afterwards,
// so each test case names its own.
class LogCapture {
 public:
  LogCapture() {
    auto env = saved_;
    env.stdout_sink = [s = sink_] { return s; };
    core::logs::set_environment(std::move(env));
    core::logs::set_level(core::logs::Level::Debug);
  }
  ~LogCapture() {
    core::logs::set_environment(saved_);
    core::logs::set_level(core::logs::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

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

 private:
  class Sink final : public core::logs::Sink {
   public:
    platform::Status write(std::string_view record) override {
      std::lock_guard lock(mu_);
      lines_.emplace_back(record);
      return {};
    }
    std::vector<std::string> lines() const {
      std::lock_guard lock(mu_);
      return lines_;
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  core::logs::Environment saved_ = core::logs::environment();
};

// The lowest level the process default logger writes.
inline core::logs::Level default_level() {
  using core::logs::Level;
  for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error, Level::DPanic, Level::Panic})
    if (core::logs::default_logger().enabled(l)) return l;
  return Level::Fatal;
}

// Captures what is written to std::cout while alive (the configuration reader reports there).
struct CoutCapture {
  std::ostringstream text;
  std::streambuf* old = std::cout.rdbuf(text.rdbuf());
  ~CoutCapture() { std::cout.rdbuf(old); }
};

}  // namespace malvoss::cmd::test
