/*
 * Decides for each finished statement whether it is logged, and formats the entry. The error is
 * looked at first, then the duration, then the level, so a statement that failed and was also slow
 * gets the error heading alone. The cases share one format, and the entry goes to the sink in a
 * single call or, without a sink, to standard output.
 */
#include "controlplane/store/sql_log.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "platform/time/duration.hpp"
#include "platform/time/time.hpp"

namespace malvoss::controlplane::store {

SqlLog::SqlLog(SqlLogLevel level, LogSink sink, platform::Duration slow, std::function<bool()> debug)
    : level_(level), sink_(std::move(sink)), slow_(slow), debug_(std::move(debug)) {}

void SqlLog::write(const platform::Context&, const platform::sql::StatementLine& line) {
  std::string head;
  if (line.error) {
    if (level_ < SqlLogLevel::error) return;
    // The callback is asked anew for each such statement and only below info, so its answer may
    // change while the process runs.
    if (level_ < SqlLogLevel::info && platform::is(*line.error, platform::sql::ErrNoRows) && !(debug_ && debug_())) {
      return;
    }
    head = line.error->message() + "\n";
  } else if (line.duration > slow_) {
    if (level_ < SqlLogLevel::warn) return;
    head = fmt::format("SLOW SQL >= {}\n", platform::format_duration(slow_));
  } else if (level_ < SqlLogLevel::info) {
    return;
  }
  const double ms = std::chrono::duration<double, std::milli>(line.duration).count();
  const std::string entry =
      fmt::format("\r\n{} {}[{:.3f}ms] [rows:{}] {}\n",
                  platform::format_time(platform::system_clock().now(), "2006/01/02 15:04:05",
                                        platform::local_location()),
                  head, ms, line.rows, line.message);
  if (sink_) {
    sink_(entry);
  } else {
    std::fwrite(entry.data(), 1, entry.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace malvoss::controlplane::store
