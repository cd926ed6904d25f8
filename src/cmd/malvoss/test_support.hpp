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
#include "testing/log_capture.hpp"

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
class LogCapture : public ::malvoss::testing::CapturedLogs {
 public:
  LogCapture() : CapturedLogs(core::logs::Level::Debug) {}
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
