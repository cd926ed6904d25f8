/*
 * Checks the text helpers against fixed tables of input and expected output: quoting, UTF-8
 * validation and cutting, white space, case mapping, value printing and variable expansion. Most
 * tests declare a small row type, fill a vector with rows and run one loop over it, so a new case
 * is a new row. Many rows hold broken UTF-8 on purpose, since the helpers must give a defined
 * result for any bytes. Point and its fmt formatter sit between two halves of the namespace and
 * serve the value-printing test. Only the last test touches process state, through environment
 * variables.
 */
#include "platform/text/text.hpp"
#include "platform/text/fields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;

// The expected strings are raw literals where escapes should appear as text, and ordinary literals
// where the character itself must survive. The split shows which runes are printed as they are and
// which are escaped.
TEST(Text, GoQuote) {
  struct Case {
    std::string in, want;
  };
  // The row with a NUL passes an explicit length of 3, because a std::string built from the bare
  // literal would stop at the first byte and test nothing but "".
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},  // printable stays
      {"\u00a0|\u3000|\u2028", R"("\u00a0|\u3000|\u2028")"},                            // spaces other than ' '
      {"\u200b\ufeff\u0085", R"("\u200b\ufeff\u0085")"},                                 // format, control
      {"\ue000\u0378", R"("\ue000\u0378")"},                                             // private use, unassigned
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"\ufffd", "\"\ufffd\""},                       // a real U+FFFD is printable
      {"\xff\xfe", R"("\xff\xfe")"},                  // invalid bytes, one by one
      {"a\xe2\x82", R"("a\xe2\x82")"},                // cut sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
  };
  // The expected text is the failure message because the input may hold control bytes that would
  // garble the test log.
  for (const auto& c : cases) EXPECT_EQ(go_quote(c.in), c.want) << c.want;
}

// Counting and validation share one table, as both must agree on what a broken sequence is:
// "a\xe2\x82" counts 3, one for the letter and one for each stray byte, and is invalid.
TEST(Text, Utf8Measures) {
  struct Case {
    std::string s;
    size_t runes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", 0, true},
      {"h\u00e9llo", 5, true},
      {"\u20ac\U0001F600", 2, true},
      {"\xff\xfe", 2, false},
      {"a\xe2\x82", 3, false},  // each byte of a cut sequence counts
      {"\xed\xa0\x80", 3, false},
      {"\xf4\x90\x80\x80", 4, false},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rune_count(c.s), c.runes) << go_quote(c.s);
    EXPECT_EQ(valid_utf8(c.s), c.valid) << go_quote(c.s);
  }
  // ASCII is taken in runs of eight bytes: what follows a run is still checked wherever it falls.
  for (size_t lead = 0; lead <= 17; ++lead) {
    // Leads of 0 to 17 put the interesting bytes at every position within a run of eight, after
    // zero, one and two whole runs.
    const std::string ascii(lead, 'a');
    for (const auto& c : cases) {
      EXPECT_EQ(valid_utf8(ascii + c.s), c.valid) << lead << go_quote(c.s);
      // Trailing ASCII must not repair a cut sequence: an 'a' after "\xe2\x82" is no continuation
      // byte, so the verdict stays the same.
      EXPECT_EQ(valid_utf8(ascii + c.s + ascii), c.valid) << lead << go_quote(c.s);
    }
  }

  struct Prefix {
    std::string s;
    size_t max;
    std::string want;
  };
  const std::vector<Prefix> prefixes = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\u20acb", 1, "a"},
      {"a\u20acb", 2, "a"},  // inside the euro sign
      {"a\u20acb", 3, "a"},
      {"a\u20acb", 4, "a\u20ac"},
      {"\U0001F600x", 3, ""},
      {"a\xff\xfe", 2, "a\xff"},  // invalid bytes are not sequences
      {"", 0, ""},
  };
  for (const auto& p : prefixes) EXPECT_EQ(valid_utf8_prefix(p.s, p.max), p.want) << go_quote(p.s) << p.max;

  // The literals are split because a hex escape takes as many hex digits as follow: "\xfeb" would
  // be read as one oversized escape instead of a byte and a 'b'.
  EXPECT_EQ(to_valid_utf8("a\xff\xfe" "b\xe2\x82" "c", ""), "abc");
  EXPECT_EQ(to_valid_utf8("a\xff\xfe" "b", "\ufffd"), "a\ufffd" "b");  // one replacement per run
}

TEST(Text, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t a b \r\n", "a b"},
      {"\u3000x\u3000", "x"},
      {"\u0085\u00a0x\u2009\u202f\u205f", "x"},
      {"\u200bx\u180e", "\u200bx\u180e"},  // zero-width space and Mongolian vowel separator are not white space
      {"\xff x \xff", "\xff x \xff"},      // invalid bytes are not space
      {" \xe3\x80", "\xe3\x80"},           // a cut U+3000 is not space
      {"\t\u00a0 \u00e9\u3000 \n", "\u00e9"},  // ASCII and non-ASCII space mixed at both ends
      {"\x1f\x0ex\x0e", "\x1f\x0ex\x0e"},   // controls outside \t..\r are not space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << go_quote(c.in);
}

// Runs of white space count as one separator and blanks at the ends yield no empty field, so a
// string of blanks alone gives an empty list.
TEST(Text, FieldsSplitAtRunsOfUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n ", {}},
      {"5  * 1,15\t*", {"5", "*", "1,15", "*"}},
      {"\u3000a\u00a0b\u3000", {"a", "b"}},
      {"\xff x\xe3\x80", {"\xff", "x\xe3\x80"}},  // invalid bytes are not space
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Copied into std::string so that the result can be compared with the expected vector
    // directly.
    for (auto f : fields(c.in)) got.emplace_back(f);
    EXPECT_EQ(got, c.want) << go_quote(c.in);
  }
}

// The second argument is a set of bytes, not a suffix: "x. ;" loses ';', ' ' and '.' in turn,
// whatever their order in the set. Bytes at the front stay, as in "/a/b".
TEST(Text, TrimRightDropsOnlyTrailingCutsetBytes) {
  EXPECT_EQ(trim_right("http://h//", "/"), "http://h");
  EXPECT_EQ(trim_right("///", "/"), "");
  EXPECT_EQ(trim_right("/a/b", "/"), "/a/b");
  EXPECT_EQ(trim_right("x. ;", " ;."), "x");
  EXPECT_EQ(trim_right("", "/"), "");
}

// Lower-casing and folding are checked side by side because they differ in places: U+0130
// lower-cases to two runes but folds to itself. An invalid byte comes out of either one as U+FFFD.
TEST(Text, CaseMapping) {
  struct Lower {
    std::string in, lower, folded;
  };
  const std::vector<Lower> cases = {
      {"Hello WORLD", "hello world", "hello world"},
      {"\u00c0\u00c9\u00ce", "\u00e0\u00e9\u00ee", "\u00e0\u00e9\u00ee"},
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", "\u03bf\u03b4\u03bf\u03c3"},  // final sigma only when lower-casing
      {"\u0130", "i\u0307", "\u0130"},       // full lower-casing; simple folding leaves it
      {"Stra\u00dfe \u1e9e", "stra\u00dfe \u00df", "stra\u00dfe \u00df"},
      {"\u212a", "k", "k"},                  // Kelvin sign
      {"A\xffZ", "a\ufffdz", "a\ufffdz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(fold_case(c.in), c.folded) << c.in;
  }
  EXPECT_EQ(to_lower("ALL ASCII 123"), "all ascii 123");
  // Simple mapping, rune by rune: ß has no single upper-case rune; ı and ſ map into ASCII.
  EXPECT_EQ(to_upper("stra\u00dfe \u0131\u017f \u00e9x1"), "STRA\u00dfE IS \u00c9X1");
  EXPECT_EQ(to_upper("a\xffz"), "A\ufffdZ");

  struct Fold {
    std::string a, b;
    bool equal;
  };
  const std::vector<Fold> folds = {
      {"Go", "GO", true},
      {"\u03c3", "\u03c2", true},
      {"\u03a3", "\u03c2", true},
      {"\u212a", "k", true},
      {"\u1e9e", "\u00df", true},
      {"\u00df", "ss", false},  // simple folding only
      {"\u0130", "i", false},
      {"a", "a ", false},
      {"\xff", "\xfe", true},  // both read as U+FFFD
      {"\xff", "\ufffd", true},
      {"", "", true},
  };
  for (const auto& f : folds) EXPECT_EQ(equal_fold(f.a, f.b), f.equal) << f.a << " vs " << f.b;
}

// A type that go_v can print only through its fmt formatter; GoV puts two of them in a vector to
// check that path for elements.
struct Point {
  int x;
};

}  // namespace
}  // namespace malvoss::platform

// A specialisation has to be declared outside the malvoss namespace and before GoV first uses it,
// which is why the namespaces close above and reopen below. Format-spec parsing is inherited from
// the int formatter.
template <>
struct fmt::formatter<malvoss::platform::Point> : fmt::formatter<int> {
  auto format(const malvoss::platform::Point& p, fmt::format_context& ctx) const {
    // Doubled braces are fmt's escape for a literal brace, so x = 1 prints as "{1}".
    return fmt::format_to(ctx.out(), "{{{}}}", p.x);
  }
};

namespace malvoss::platform {
namespace {

TEST(Text, GoV) {
  EXPECT_EQ(go_v(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(go_v(std::vector<std::string>{}), "[]");
  EXPECT_EQ(go_v(std::vector<std::string>{"", ""}), "[ ]");
  EXPECT_EQ(go_v(std::vector<int>{1, -2}), "[1 -2]");
  EXPECT_EQ(go_v(std::vector<uint8_t>{7}), "[7]");  // bytes print as numbers
  EXPECT_EQ(go_v(std::vector<bool>{true, false}), "[true false]");
  EXPECT_EQ(go_v(std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}}), "[[a] [b c]]");
  EXPECT_EQ(go_v(std::map<std::string, std::string>{{"k2", "v2"}, {"k", "v"}}), "map[k:v k2:v2]");
  EXPECT_EQ(go_v(std::map<std::string, std::string>{}), "map[]");
  // An unordered_map iterates in no fixed order, so this row passes reliably only if go_v sorts
  // the keys itself; the std::map rows cannot show that.
  EXPECT_EQ(go_v(std::unordered_map<std::string, int>{{"b", 2}, {"a", 1}, {"c", 3}}), "map[a:1 b:2 c:3]");
  EXPECT_EQ(go_v(std::map<std::string, std::vector<std::string>>{{"x", {"1", "2"}}}), "map[x:[1 2]]");
  EXPECT_EQ(go_v(std::vector<std::chrono::nanoseconds>{1s, 90s}), "[1s 1m30s]");
  EXPECT_EQ(go_v(std::vector<Point>{{1}, {2}}), "[{1} {2}]");
  EXPECT_EQ(go_v(Error::make("boom")), "boom");

  struct Float {
    double v;
    std::string want;
  };
  // The rows bracket the change of notation: 100000 is plain and 1e6 takes an exponent, 0.0001 is
  // plain and 0.00001 takes one. Negative zero keeps its sign, and the exponent has at least two
  // digits.
  const std::vector<Float> floats = {
      {0, "0"},          {-0.0, "-0"},          {1, "1"},
      {0.5, "0.5"},      {100000, "100000"},    {1e6, "1e+06"},
      {1234567, "1.234567e+06"},                {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},                       {0.00001, "1e-05"},
      {1e21, "1e+21"},   {1e100, "1e+100"},     {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},       {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& f : floats) EXPECT_EQ(go_v(f.v), f.want) << f.want;
  // Widened to double before printing, the same value would come out as 0.10000000149011612.
  EXPECT_EQ(go_v(0.1f), "0.1");  // float32 keeps float32's shortest digits
}

TEST(Text, ExpandEnv) {
  // The transparent comparator std::less<> lets find take a string_view without building a string.
  // Keys such as "*", "1" and "FOO BAR" are there to be reached by the special and braced forms.
  const std::map<std::string, std::string, std::less<>> env = {
      {"HOME", "/home/u"}, {"A", "x"}, {"EMPTY", ""}, {"*", "star"}, {"1", "one"}, {"FOO BAR", "sp"}};
  // Returns nullopt for an unknown name and an empty string for a variable set to nothing; the
  // EMPTY and UNSET rows expect both to expand to no text.
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"no vars", "no vars"},
      {"$HOME/x", "/home/u/x"},
      {"${HOME}x", "/home/ux"},
      {"$A$A", "xx"},
      {"[$EMPTY]", "[]"},
      {"$UNSET.", "."},
      {"${UNSET}", ""},
      {"$HOME_1", ""},  // the name runs on over letters, digits and '_'
      {"$", "$"},
      {"a$", "a$"},
      {"$ x", "$ x"},
      {"x$.y", "x$.y"},
      {"$\u00e9", "$\u00e9"},
      {"$1x", "onex"},  // a digit is a one-character name
      {"$12", "one2"},
      {"${*}", "star"},
      {"$*", "star"},
      {"$-x", "x"},
      {"$$", ""},
      {"${", ""},         // unterminated: "${" is dropped
      {"${FOO", "FOO"},
      {"${A}${A", "xA"},
      {"${}", ""},        // empty name: "${}" is dropped
      {"${}x", "x"},
      {"${FOO BAR}", "sp"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_env(c.in, lookup), c.want) << c.in;

  ::setenv("MALVOSS_TEXT_TEST_VAR", "val", 1);
  ::unsetenv("MALVOSS_TEXT_TEST_UNSET");
  // Uses the real process environment, so the variable is set just before and removed right after,
  // leaving nothing behind for later tests in the same run.
  EXPECT_EQ(expand_env_os("<$MALVOSS_TEXT_TEST_VAR|${MALVOSS_TEXT_TEST_UNSET}>"), "<val|>");
  ::unsetenv("MALVOSS_TEXT_TEST_VAR");
}

}  // namespace
}  // namespace malvoss::platform
