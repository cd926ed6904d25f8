// How much of a Markdown text is written in Chinese.
#pragma once

#include <string_view>

namespace malvoss::utils {

// The share, 0 to 1, of CJK characters among the visible characters of a Markdown text. Fenced
// and inline code are left out, links count only their text, table separator lines are dropped,
// and tab, line feed, carriage return and space are not counted. CJK means the Han script plus
// the common Chinese punctuation (full-width comma, ideographic full stop, corner brackets, …).
double cjk_ratio_markdown(std::string_view text);

// A Markdown table separator line such as "|---|:--:|": only spaces, '-', ':' and '|', with at
// least one '-' and one '|'.
bool is_table_sep_line(std::string_view line);

}  // namespace malvoss::utils
