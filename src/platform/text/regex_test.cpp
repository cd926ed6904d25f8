/*
 * Checks the regex wrappers from compiling through searching to replacing, mostly with tables of
 * pattern, text and expected result. The cases concentrate on what the wrappers add around RE2:
 * stepping past empty matches, expanding '$' references and turning compile failures into errors
 * or exceptions. The set tests also run the same patterns one by one, so the single pass and the
 * separate searches must agree.
 */
#include "platform/text/regex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace malvoss::platform {
namespace {

using Strings = std::vector<std::string>;

TEST(Regex, CompileErrors) {
  auto bad = Regex::compile("(a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "error parsing regexp: missing ): (a");
  EXPECT_FALSE(Regex::compile(R"((a)\1)").has_value());  // no backreferences
  EXPECT_THROW(Regex::must_compile("[a"), std::invalid_argument);

  auto ok = Regex::compile(R"(^q(\d+)(_custom)?$)");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->pattern(), R"(^q(\d+)(_custom)?$)");
  // The optional group counts as well, since the number comes from the pattern and not from a
  // match.
  EXPECT_EQ(ok->num_groups(), 2);
}

TEST(Regex, Matching) {
  struct Row {
    const char* pattern;
    const char* text;
    bool match;
    // Differs from match when the pattern covers only part of the text: "(?m)^b" finds the 'b' in
    // "a\nb", but a full match would have to begin at the 'a'.
    bool full;
  } rows[] = {
      {R"(\d+)", "abc123", true, false},
      {"^[A-Za-z_][A-Za-z0-9_]*$", "API_KEY_2", true, true},
      {"^[A-Za-z_][A-Za-z0-9_]*$", "2KEY", false, false},
      {"^.$", "\u00e9", true, true},  // one code point, two bytes
      {"^.$", "\u4e2d", true, true},
      {"a.b", "a\nb", false, false},
      {"(?s)a.b", "a\nb", true, true},
      {"^b", "a\nb", false, false},
      {"(?m)^b", "a\nb", true, false},
      {"(?i)hello", "HeLLo", true, true},
      {R"(\bword\b)", "a word.", true, false},
      {"x*", "", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " on " + r.text);
    auto re = Regex::must_compile(r.pattern);
    EXPECT_EQ(re.match(r.text), r.match);
    EXPECT_EQ(re.full_match(r.text), r.full);
  }
}

// For "a*" on "baaab" the search gives an empty match at 0, then "aaa" from 1 to 4. The empty
// match at 4 begins where "aaa" ended and is dropped, and the one at 5, the end of the text, is
// kept.
TEST(Regex, FindAndSubmatches) {
  const auto question = Regex::must_compile(R"(^q(\d+)(_custom)?$)");
  EXPECT_EQ(question.find_submatch("q12"), (Strings{"q12", "12", ""}));
  EXPECT_EQ(question.find_submatch("q7_custom"), (Strings{"q7_custom", "7", "_custom"}));
  EXPECT_EQ(question.find_submatch("q12x"), std::nullopt);

  const auto version = Regex::must_compile(R"((\d+)\.(\d+)\.(\d+))");
  // Only the leftmost match is returned, so 4.5.6 is left out.
  EXPECT_EQ(version.find_submatch("opencode v1.2.3 (go 4.5.6)"), (Strings{"1.2.3", "1", "2", "3"}));
  EXPECT_EQ(version.find("none"), std::nullopt);
  EXPECT_EQ(version.find("v10.20.30-rc"), "10.20.30");

  EXPECT_EQ(Regex::must_compile(R"(\d+)").find_all("a1b22c333"), (Strings{"1", "22", "333"}));
  EXPECT_EQ(Regex::must_compile(R"(\d+)").find_all("a1b22c333", 2), (Strings{"1", "22"}));
  // An empty match right after a match is skipped.
  EXPECT_EQ(Regex::must_compile("a*").find_all("baaab"), (Strings{"", "aaa", ""}));
  // Later searches start at offset 1 but still see the text before it, so '^' does not match again
  // there.
  EXPECT_EQ(Regex::must_compile("^a").find_all("aaa"), (Strings{"a"}));
}

// The fenced-block row needs the lazy ".+?": a greedy one would run from the first fence to the
// last and leave "ac". In "$$1 $ ${1" the "$$" becomes '$', and the other two '$' stay because no
// well-formed name follows them.
TEST(Regex, ReplaceAll) {
  struct Row {
    const char* pattern;
    const char* text;
    const char* repl;
    const char* want;
  } rows[] = {
      {R"(\[([^\]]*)\]\([^)]+\))", "see [docs](http://x) and [](y).", "$1", "see docs and ."},
      {"(?s)```.+?```", "a```x\ny```b```z```c", "", "abc"},
      {"(a)(b)", "ab ab", "$2$1", "ba ba"},
      {"(a)(b)", "ab", "${1}x", "ax"},
      {"(a)(b)", "ab", "$1x", ""},  // the reference is to a group named "1x"
      {"(?P<first>a)(b)", "ab", "${first}!$first", "a!a"},
      {"(a)", "a", "$$1 $ ${1", "$1 $ ${1"},
      {"(a)(z)?", "a", "[$2]", "[]"},
      {"a*", "baaab", "-", "-b-b-"},
      {"x*", "\u00e9", "-", "-\u00e9-"},  // empty matches step over whole characters
      {"^a", "aaa", "b", "baa"},
      {"b", "abc", "$", "a$c"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " on " + r.text + " with " + r.repl);
    EXPECT_EQ(Regex::must_compile(r.pattern).replace_all(r.text, r.repl), r.want);
  }

  const auto digits = Regex::must_compile(R"(\d+)");
  auto bracket = [](std::string_view m) { return "<" + std::string(m) + ">"; };
  EXPECT_EQ(digits.replace_all_func("a1b22", bracket), "a<1>b<22>");
  // Group 0 is the whole match, so "1" is inserted twice after the 'a'.
  EXPECT_EQ(digits.replace_all("a1", "$0$0"), "a11");
}

}  // namespace
}  // namespace malvoss::platform

namespace malvoss::platform {
namespace {

TEST(RegexSet, EveryMatchingPatternInOnePass) {
  // The position in this list is the index that the set reports.
  const std::vector<std::string_view> patterns = {R"(\brm\s+-[^\s]*r\b)", R"((?i)\bDELETE\s+FROM\b\s*;?\s*$)",
                                                  R"(\bgit\s+push\b.*(--force|-f)\b)", R"(rm)"};
  const RegexSet set = RegexSet::must_compile(patterns);
  EXPECT_EQ(set.size(), 4u);
  struct Row {
    std::string text;
    std::vector<std::size_t> want;
  } rows[] = {
      {"rm -r build", {0, 3}},
      {"echo delete FROM ;", {1}},
      {"delete from users", {}},
      {"git push --force-with-lease; rm x", {2, 3}},
      {"", {}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(set.matches(r.text), r.want) << r.text;
    // The same answer as the patterns one by one.
    std::vector<std::size_t> each;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (Regex::must_compile(patterns[i]).match(r.text)) each.push_back(i);
    }
    EXPECT_EQ(each, r.want) << r.text;
  }
  // The push comes first in the text, but patterns 0, 2 and 3 all match and the lowest index wins,
  // not the earliest position.
  EXPECT_EQ(set.first_match("git push -f; rm -r x"), 0u);
  EXPECT_EQ(set.first_match("ls"), std::nullopt);

  const std::vector<std::string_view> bad = {"ok", "(a"};
  // The valid "ok" before it does not matter; one bad pattern fails the whole set with that
  // pattern's own message.
  EXPECT_EQ(RegexSet::compile(bad).error().message(), "error parsing regexp: missing ): (a");
  EXPECT_THROW(RegexSet::must_compile(bad), std::invalid_argument);
}

}  // namespace
}  // namespace malvoss::platform
