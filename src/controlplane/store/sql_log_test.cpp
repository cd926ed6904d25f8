/*
 * Checks which statements the log writes at which level, and the text of the entries. Each case
 * builds a fresh log whose sink appends to a local vector, feeds it hand-made statement lines
 * without a database, and compares the number of entries before their contents. The first test
 * crosses the four levels with a failed, a slow and a quick statement; the second covers the read
 * that finds nothing.
 */
#include "controlplane/store/sql_log.hpp"

#include <gtest/gtest.h>

namespace malvoss::controlplane::store {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;

TEST(SqlLog, LevelsAndSlowThreshold) {
  sql::StatementLine failed;
  failed.message = "SELECT * FROM users WHERE id = ? LIMIT 1";
  failed.error = platform::Error::make("database is locked");
  failed.duration = 1ms;
  sql::StatementLine slow;
  slow.message = "UPDATE nodes SET last_seen=? WHERE id = ?";
  slow.duration = 201ms;
  slow.rows = 1;
  sql::StatementLine quick;
  quick.message = "SELECT count(*) FROM users";
  quick.duration = 200ms;  // at the threshold: not slow
  const struct {
    SqlLogLevel level;
    bool failed, slow, quick;
  } cases[] = {
      {SqlLogLevel::silent, false, false, false},
      {SqlLogLevel::error, true, false, false},
      {SqlLogLevel::warn, true, true, false},
      {SqlLogLevel::info, true, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.level));
    std::vector<std::string> out;
    SqlLog log(tc.level, [&](std::string_view e) { out.emplace_back(e); });
    EXPECT_TRUE(log.placeholders_only());
    EXPECT_EQ(log.enabled(sql::LogLevel::debug), tc.level != SqlLogLevel::silent);
    for (const auto* line : {&failed, &slow, &quick}) log.write(platform::Context::background(), *line);
    // Each flag counts as 0 or 1: at warn, 1 + 1 + 0 asks for two entries.
    const std::size_t want = tc.failed + tc.slow + tc.quick;
    // Asserted rather than expected, because the checks below index into out and would read past
    // its end if an entry were missing.
    ASSERT_EQ(out.size(), want);
    // Entries arrive in the order the lines were written, so i moves on only past those this level
    // writes: at info the three sit at 0, 1 and 2.
    std::size_t i = 0;
    if (tc.failed) {
      EXPECT_EQ(out[i].rfind("\r\n", 0), 0u);
      EXPECT_NE(out[i].find("database is locked\n[1.000ms] [rows:0] SELECT * FROM users WHERE id = ? LIMIT 1"),
                std::string::npos)
          << out[i];
      ++i;
    }
    if (tc.slow) {
      EXPECT_NE(out[i].find("SLOW SQL >= 200ms\n[201.000ms] [rows:1] UPDATE nodes"), std::string::npos) << out[i];
      ++i;
    }
    if (tc.quick) { EXPECT_NE(out[i].find("[200.000ms] [rows:0] SELECT count(*)"), std::string::npos) << out[i]; }
  }
}

// A lookup that finds nothing is an everyday answer: below info it is written only while the
// process logs at debug.
TEST(SqlLog, NoRowsOnlyAtDebug) {
  sql::StatementLine none;
  none.message = "SELECT * FROM user_sessions WHERE token_hash = ? LIMIT 1";
  none.error = sql::ErrNoRows;
  // The last two rows pin the edges: info writes without asking for debug, and silent writes
  // nothing even with it.
  const struct {
    SqlLogLevel level;
    bool debug;
    bool written;
  } cases[] = {
      {SqlLogLevel::warn, false, false},
      {SqlLogLevel::warn, true, true},
      {SqlLogLevel::info, false, true},
      {SqlLogLevel::silent, true, false},
  };
  for (const auto& tc : cases) {
    // Puts both inputs in one number: warn with debug on shows as 31.
    SCOPED_TRACE(static_cast<int>(tc.level) * 10 + tc.debug);
    std::vector<std::string> out;
    const bool debug = tc.debug;
    SqlLog log(tc.level, [&](std::string_view e) { out.emplace_back(e); }, 200ms, [debug] { return debug; });
    log.write(platform::Context::background(), none);
    ASSERT_EQ(out.size(), tc.written ? 1u : 0u);
    if (tc.written) {
      EXPECT_NE(out[0].find("sql: no rows in result set\n"), std::string::npos) << out[0];
    }
  }
}

}  // namespace
}  // namespace malvoss::controlplane::store
