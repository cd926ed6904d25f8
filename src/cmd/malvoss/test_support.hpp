// Test doubles for the command entry: an environment held in a map and a logger that records.
#pragma once

#include <sys/stat.h>

#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/malvoss/environment.hpp"
#include "cmd/malvoss/logging.hpp"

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

struct RecordingLog final : Logging {
  std::vector<std::pair<LogLevel, std::string>> lines;
  std::vector<LogLevel> levels;
  std::vector<std::string> reloaded;  // module names
  platform::Status reload_result;

  void log(LogLevel level, std::string_view message) override { lines.emplace_back(level, std::string(message)); }
  void set_level(LogLevel level) override { levels.push_back(level); }
  platform::Status reload(std::string_view module, const config::LogsConfig&) override {
    reloaded.emplace_back(module);
    return reload_result;
  }
};

// Captures what is written to std::cout while alive (the configuration reader reports there).
struct CoutCapture {
  std::ostringstream text;
  std::streambuf* old = std::cout.rdbuf(text.rdbuf());
  ~CoutCapture() { std::cout.rdbuf(old); }
};

}  // namespace malvoss::cmd::test
