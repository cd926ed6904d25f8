/*
 * Checks the JSON readers, the clamp, the output shaping and the line count against fixed inputs.
 * The calls are independent of each other, so a new case can go anywhere in a table.
 */
#include "tools/node/util/util.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>

namespace malvoss::tools::node::util {
namespace {

TEST(NodeUtil, ValuesFromInput) {
  const auto obj = boost::json::parse(
                       R"({"s":"x","n":2.7,"neg":-2.7,"i":7,"huge":1e300,"t":true,"null":null,"str":"3"})")
                       .as_object();
  EXPECT_EQ(string_value(&obj, "s"), "x");
  EXPECT_EQ(string_value(&obj, "n"), "");
  EXPECT_EQ(string_value(nullptr, "s"), "");

  // When ok is false, want is not compared; the error text is checked instead.
  struct Row {
    const char* key;
    std::int64_t want;
    bool ok;
  } rows[] = {{"missing", 0, true}, {"null", 0, true}, {"n", 2, true}, {"neg", -2, true}, {"i", 7, true},
              {"huge", std::numeric_limits<std::int64_t>::min(), true}, {"str", 0, false}, {"t", 0, false}};
  for (const auto& r : rows) {
    // A key that isn't in the object makes if_contains return nullptr, so the "missing" row covers
    // the null pointer and the "null" row a JSON null.
    auto got = int_value(obj.if_contains(r.key));
    ASSERT_EQ(got.has_value(), r.ok) << r.key;
    if (r.ok) {
      EXPECT_EQ(*got, r.want) << r.key;
    } else {
      EXPECT_EQ(got.error().message(), "invalid integer value");
    }
  }
  EXPECT_EQ(bool_value(obj.if_contains("t")).value(), true);
  EXPECT_EQ(bool_value(obj.if_contains("missing")).value(), false);
  EXPECT_EQ(bool_value(obj.if_contains("null")).value(), false);
  EXPECT_EQ(bool_value(obj.if_contains("str")).error().message(), "invalid boolean value");
  EXPECT_EQ(clamp_int(-10, 5, 600), 5);
  EXPECT_EQ(clamp_int(601, 5, 600), 600);
  EXPECT_EQ(clamp_int(7, 5, 600), 7);
}

TEST(NodeUtil, OutputShaping) {
  EXPECT_EQ(truncate_output(" \n ", 50).total_lines, 0);
  // Trimming leaves two lines, just the limit, so the text comes back whole and without a header.
  auto whole = truncate_output("\n a\nb \n", 2);
  EXPECT_EQ(whole.text, "a\nb");
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.total_lines, 2);
  // The final "\n" is trimmed before the split, so the total is 4 and not 5.
  auto cut = truncate_output("1\n2\n3\n4\n", 2);
  EXPECT_EQ(cut.text, "[输出共 4 行，显示最后 2 行]\n3\n4");
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.total_lines, 4);

  EXPECT_EQ(combine_output(" out\n", "\terr\n"), "out\nerr");
  EXPECT_EQ(combine_output("", " err "), "err");
  EXPECT_EQ(combine_output("out", " \n"), "out");

  struct Row {
    std::string content;
    std::int64_t lines;
  } rows[] = {{"", 0}, {"\n", 1}, {"\r\n", 1}, {"a", 1}, {"a\nb\n", 2}, {"a\r\nb\r\n", 2}, {"a\n\n", 2}, {"a\nb", 2}};
  // In "a\n\n" the last "\n" only ends the second, blank line, which is why it counts 2 and not 3.
  for (const auto& r : rows) EXPECT_EQ(count_content_lines(r.content), r.lines) << r.content;
}

}  // namespace
}  // namespace malvoss::tools::node::util
