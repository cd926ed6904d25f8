// The store's statement log: statements with their placeholders, never the bound values, so no
// password hash, token hash or pairing key can reach it.
//
// Levels: silent writes nothing; error writes failed statements; warn adds statements slower
// than the threshold; info writes every statement. The SQLite store logs at warn, the PostgreSQL
// store at silent (info when its database section asks for debug). A single-row read that finds
// nothing counts as failed, but it is an everyday answer (an unknown session, a first start), so
// below info it is written only while `debug` says the process logs at debug.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "platform/sql/statement_log.hpp"

namespace malvoss::controlplane::store {

enum class SqlLogLevel { silent = 1, error = 2, warn = 3, info = 4 };

using LogSink = std::function<void(std::string_view entry)>;

class SqlLog final : public platform::sql::StatementLogger {
 public:
  // `sink` null: standard output. `debug` null: never.
  SqlLog(SqlLogLevel level, LogSink sink, platform::Duration slow = std::chrono::milliseconds(200),
         std::function<bool()> debug = nullptr);

  bool enabled(platform::sql::LogLevel) const override { return level_ != SqlLogLevel::silent; }
  bool placeholders_only() const override { return true; }
  void write(const platform::Context& ctx, const platform::sql::StatementLine& line) override;

 private:
  SqlLogLevel level_;
  LogSink sink_;
  platform::Duration slow_;
  std::function<bool()> debug_;
};

}  // namespace malvoss::controlplane::store
