/*
 * Cuts text into lines and tab-separated cells, measures each cell once, then lays the lines out
 * recursively, one column per recursion level. The widths act as a stack: a level pushes the width
 * of its block, formats the block's lines for the next column, and pops it again. Lines are
 * written once no deeper column remains to be measured, so output grows from top to bottom.
 */
#include "platform/text/columns.hpp"

#include <vector>

#include "platform/text/text.hpp"

namespace malvoss::platform {

namespace {

struct Cell {
  std::string_view text;
  std::size_t width = 0;
};
using Line = std::vector<Cell>;

struct Aligner {
  const std::vector<Line>& lines;
  std::size_t padding;
  std::vector<std::size_t> widths;
  std::string out;

  void write_lines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const Line& line = lines[i];
      for (std::size_t j = 0; j < line.size(); ++j) {
        out += line[j].text;
        // The stacked width is the block's widest cell plus padding, so this leaves at least
        // `padding` spaces.
        if (j < widths.size() && j + 1 < line.size()) out.append(widths[j] - line[j].width, ' ');
      }
      if (i + 1 < lines.size()) out += '\n';
    }
  }

  // Lines [line0, line1) lie in the blocks of every column before widths.size().
  void format(std::size_t line0, std::size_t line1) {
    const std::size_t column = widths.size();
    for (std::size_t at = line0; at < line1; ++at) {
      if (column + 1 >= lines[at].size()) continue;
      // A block of this column starts here: lines before it are done.
      write_lines(line0, at);
      line0 = at;
      std::size_t width = 0;
      for (; at < line1 && column + 1 < lines[at].size(); ++at)
        width = std::max(width, lines[at][column].width + padding);
      // With padding 3 and first cells "a", "xx" and "longer" in one block, this pushes 6 + 3 = 9,
      // so "a" gets eight spaces.
      widths.push_back(width);
      format(line0, at);
      widths.pop_back();
      line0 = at;
      if (at == line1) break;
    }
    write_lines(line0, line1);
  }
};

}  // namespace

std::string elastic_columns(std::string_view text, std::size_t padding) {
  std::vector<Line> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string_view row = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    Line line;
    for (;;) {
      const std::size_t tab = row.find('\t');
      std::string_view cell = row.substr(0, tab);
      line.push_back({cell, rune_count(cell)});
      if (tab == std::string_view::npos) break;
      row.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  Aligner a{lines, padding, {}, {}};
  a.out.reserve(text.size() + text.size() / 2);
  a.format(0, lines.size());
  return std::move(a.out);
}

}  // namespace malvoss::platform
