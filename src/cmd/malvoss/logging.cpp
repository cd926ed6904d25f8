/*
 * Writes log records as single JSON lines on standard output. log() drops records below the level
 * held by set_level, then builds the line from level_name, timestamp and the escaped message. One
 * mutex guards both the level and the write, so threads sharing the object do not mix their lines.
 */
#include "cmd/malvoss/logging.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace malvoss::cmd {

namespace {

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
    case LogLevel::dpanic: return "DPANIC";
    case LogLevel::panic: return "PANIC";
    case LogLevel::fatal: return "FATAL";
  }
  return "INFO";
}

// Local time as 2026-12-16T20:41:32.123+0800.
std::string timestamp() {
  // Seconds and milliseconds come from this one reading, so they cannot fall on different sides of
  // a second boundary.
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  char out[64];
  // %03d keeps the fraction three digits wide: 7 ms becomes ".007".
  std::snprintf(out, sizeof out, "%s.%03d%s", date, static_cast<int>(ms), zone);
  return out;
}

}  // namespace

void StdoutLogging::log(LogLevel level, std::string_view message) {
  std::lock_guard lock(mu_);
  if (level < level_) return;
  std::string line = "{\"lvl\":\"";
  line += level_name(level);
  line += "\",\"ts\":\"" + timestamp() + "\",\"msg\":";
  // Serializing adds the quotes and escapes line breaks, so a message cannot split its record over
  // two lines.
  line += boost::json::serialize(boost::json::string(message));
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output may be a pipe, where stdio would otherwise hold records back until its buffer
  // fills.
  std::fflush(stdout);
}

void StdoutLogging::set_level(LogLevel level) {
  std::lock_guard lock(mu_);
  level_ = level;
}

platform::Status StdoutLogging::reload(std::string_view, const config::LogsConfig&) {
  return platform::fail("named loggers are not available in this build");
}

}  // namespace malvoss::cmd
