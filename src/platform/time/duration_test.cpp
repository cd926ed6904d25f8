/*
 * Checks duration formatting and parsing against tables, then feeds one into the other. The tables
 * lean on the edges: zero, the largest and smallest int64 nanosecond counts, and the points where
 * the printed unit changes. Error cases compare the full message, so wording and quoting are part
 * of what is fixed here.
 */
#include "platform/time/duration.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;

// The minimum is one nanosecond further from zero than the maximum, so the two need separate rows:
// ...807 against ...808 in the last digits.
constexpr Duration kMax = Duration::max();
constexpr Duration kMin = Duration::min();

TEST(Duration, Format) {
  struct Case {
    Duration d;
    std::string want;
  };
  // From a minute up, smaller units are printed even when zero, as in "1m0s" and "1h0m0s", while
  // zeros at the end of a fraction are dropped. Below a second the unit itself shrinks.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {10ms, "10ms"},
      {3300ms, "3.3s"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {720h, "720h0m0s"},
      {-2s, "-2s"},
      {-1ns, "-1ns"},
      {-1500us, "-1.5ms"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want);
}

TEST(Duration, Parse) {
  struct Case {
    std::string in;
    Duration want;
  };
  // Units may come in any order, as "10.5s4m" shows. The last row has 21 fraction digits: the
  // parser keeps the first nineteen, 8301034832854775807, and skips the two zeros that no longer
  // fit. The rows at kMax and kMin must parse without losing a single nanosecond.
  const std::vector<Case> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1478s", 1478s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", Duration(9007199254740993)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.in);
    // ASSERT ends the test here on failure, so the result is not dereferenced below when it holds
    // an error.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }

  struct Bad {
    std::string in, message;
  };
  // In "1.1.1s" the number 1.1 is followed by a dot, which starts another number, so the unit is
  // empty and the message is about a missing unit. The 2^63 ns rows check both signs: plus 2^63
  // fails, and so does minus 2^63 + 1 in magnitude.
  const std::vector<Bad> bad = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.1.1s", R"(time: missing unit in duration "1.1.1s")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"2 s", R"(time: unknown unit " s" in duration "2 s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"\"x\"", R"(time: invalid duration "\"x\"")"},
      // The time package writes each byte of a non-ASCII or control character as \xNN.
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1s\n", R"(time: unknown unit "s\x0a" in duration "1s\x0a")"},
  };
  for (const auto& b : bad) {
    auto got = parse_duration(b.in);
    ASSERT_FALSE(got.has_value()) << b.in;
    EXPECT_EQ(got.error().message(), b.message);
  }
}

// Whatever format_duration prints must read back as the same count. kMin is the hard case, since
// its magnitude does not fit a positive Duration and must be carried as unsigned until the sign is
// applied.
TEST(Duration, RoundTrip) {
  for (Duration d : std::vector<Duration>{0ns, 1ns, 999ns, 1us, 1500us, 59s, 61s + 1ns, 25h + 1ms, -90min, kMax, kMin}) {
    auto back = parse_duration(format_duration(d));
    ASSERT_TRUE(back.has_value()) << format_duration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace malvoss::platform
