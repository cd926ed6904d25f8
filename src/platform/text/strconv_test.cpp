/*
 * Runs one table of inputs through both parse_uint and parse_int with the default base 0, then
 * checks explicit bases, booleans and further error texts one by one. Each row gives the expected
 * value per parser, with nullopt standing for a failure.
 */
#include "platform/text/strconv.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace malvoss::platform {
namespace {

TEST(Strconv, ParsesLikeGo) {
  const struct {
    std::string in;
    std::optional<std::uint64_t> u;
    std::optional<std::int64_t> i;
    // Compared only when `u` is nullopt; it is the parse_uint text, not the parse_int one.
    std::string uerr;
  } cases[] = {
      {"42", 42, 42, ""},
      {"0x1F", 31, 31, ""},
      {"0o17", 15, 15, ""},
      {"017", 15, 15, ""},
      {"0b101", 5, 5, ""},
      {"1_000", 1000, 1000, ""},
      {"0", 0, 0, ""},
      {"-5", std::nullopt, -5, R"(strconv.ParseUint: parsing "-5": invalid syntax)"},
      {"", std::nullopt, std::nullopt, R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {"1__0", std::nullopt, std::nullopt, R"(strconv.ParseUint: parsing "1__0": invalid syntax)"},
      {"_1", std::nullopt, std::nullopt, R"(strconv.ParseUint: parsing "_1": invalid syntax)"},
      {"09", std::nullopt, std::nullopt, R"(strconv.ParseUint: parsing "09": invalid syntax)"},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), std::nullopt, ""},
      {"18446744073709551616", std::nullopt, std::nullopt,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"-9223372036854775808", std::nullopt, std::numeric_limits<std::int64_t>::min(),
       R"(strconv.ParseUint: parsing "-9223372036854775808": invalid syntax)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto u = parse_uint(tc.in);
    if (tc.u) {
      ASSERT_TRUE(u);
      EXPECT_EQ(*u, *tc.u);
    } else {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().message(), tc.uerr);
    }
    // Only value or failure is compared here, so parse_int messages need their own checks below.
    auto i = parse_int(tc.in);
    EXPECT_EQ(i ? std::optional<std::int64_t>(*i) : std::nullopt, tc.i);
  }
  // 2^63 without a sign is one past the int64 maximum.
  EXPECT_EQ(parse_int("9223372036854775808").error().message(),
            R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)");
  EXPECT_EQ(parse_int("12", 10).value(), 12);
  // An explicit base turns prefix detection off, so 'x' counts as digit 33 and is rejected.
  EXPECT_FALSE(parse_int("0x12", 10));
  EXPECT_TRUE(parse_bool("T").value());
  EXPECT_FALSE(parse_bool("False").value());
  EXPECT_EQ(parse_bool("yes").error().message(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

}  // namespace
}  // namespace malvoss::platform
