// The logging operations the command entry relies on: write a record, set the global level,
// and build the named loggers of a `logger` map. The structured logging layer implements them;
// StdoutLogging is the stand-in the process uses until that layer is wired in: JSON records
// on standard output, no named loggers.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "config/worker.hpp"
#include "platform/error.hpp"

namespace malvoss::cmd {

enum class LogLevel : std::int8_t { debug = -1, info = 0, warn = 1, error = 2, dpanic = 3, panic = 4, fatal = 5 };

class Logging {
 public:
  virtual ~Logging() = default;
  virtual void log(LogLevel level, std::string_view message) = 0;
  virtual void set_level(LogLevel level) = 0;
  // Builds or rebuilds the named loggers of `module` from a `logger` map.
  virtual platform::Status reload(std::string_view module, const config::LogsConfig& loggers) = 0;
};

// One JSON record per line on standard output: {"lvl":"WARN","ts":"…","msg":"…"}.
class StdoutLogging final : public Logging {
 public:
  void log(LogLevel level, std::string_view message) override;
  void set_level(LogLevel level) override;
  platform::Status reload(std::string_view module, const config::LogsConfig& loggers) override;

 private:
  std::mutex mu_;
  LogLevel level_ = LogLevel::info;
};

}  // namespace malvoss::cmd
