/*
 * Table-driven checks of the two public functions: a row holds an input and the result expected,
 * and one loop per test runs the rows. The ratio rows fix what is removed before counting, what
 * counts as visible and what counts as CJK; the separator rows call the line check directly.
 */
#include "utils/cjk.hpp"

#include <gtest/gtest.h>

namespace malvoss::utils {
namespace {

TEST(CjkRatioMarkdown, CountsVisibleCharacters) {
  // want is written as CJK characters over visible ones: in the separator row, "| 名称 | x |" leaves
  // 2 Han among 6 characters, pipes included.
  struct Row {
    const char* name;
    const char* text;
    double want;
  } rows[] = {
      {"empty", "", 0},
      {"two Han, a blank, a five-letter word", "汉字 hello", 2.0 / 7},
      {"only a fenced code block", "```go\nfmt.Println(\"中文\")\n```", 0},
      {"fenced code removed, prose kept", "说明\n```\nx := 1\n```\nok", 2.0 / 4},
      {"inline code removed", "中文 `code` ok", 2.0 / 4},
      {"backticks inside a fence go with the fence", "```\n`a` b\n```中", 1},
      {"link counts its text only", "[中文](https://example.com/very/long/path)", 1},
      {"empty link text", "[](https://example.com) 中", 1},
      {"table separator dropped", "| 名称 | x |\n|---|:-:|\n", 2.0 / 6},
      {"separator with blanks around", "中\n  | --- |  ", 1},
      {"hyphens without pipe are text", "---\n中", 1.0 / 4},
      {"full-width comma is CJK, ASCII comma not", "中，中,", 3.0 / 4},
      {"CJK punctuation", "《》「」『』【】…—・！（）．：；？～、。", 1},
      {"kana is not CJK", "かな", 0},
      {"Han outside the BMP", "\xF0\xA0\x80\x80", 1},
      {"ideographic space and no-break space count", "中\u3000a\u00A0", 1.0 / 4},
      {"only tab, newline, carriage return, space", " \t\r\n ", 0},
      {"invalid UTF-8 counts as a character", "中\xFF", 1.0 / 2},
  };
  for (const auto& r : rows) {
    EXPECT_DOUBLE_EQ(cjk_ratio_markdown(r.text), r.want) << r.name;
  }
}

// The tab row is false because the check itself accepts no tab inside a line.
TEST(CjkRatioMarkdown, TableSeparatorLine) {
  struct Row {
    const char* line;
    bool want;
  } rows[] = {
      {"", false},        {"|---|", true},  {"| :-: | --- |", true}, {"---", false},
      {"|||", false},     {"|a|-|", false}, {"|\t-|", false},        {":|-", true},
  };
  for (const auto& r : rows) EXPECT_EQ(is_table_sep_line(r.line), r.want) << '"' << r.line << '"';
}

}  // namespace
}  // namespace malvoss::utils
