/*
 * Turns SQL text with "?" placeholders into the text and argument list a driver runs, and works
 * out which column each placeholder belongs to. One left-to-right scan cuts the text at its
 * placeholders into two parallel forms: parts, the exact text, and shapes, the same with string
 * literals and comments blanked. Binding joins the parts again around the dialect's own markers;
 * column lookup reads the shapes, so words inside a literal or comment cannot mislead it. The scan
 * recognises only quoting, comments and placeholders and is no SQL parser, so an unrecognised
 * pattern gives an empty column name, not an error.
 */
#include "platform/sql/statement.hpp"

#include <fmt/format.h>

#include <cctype>

namespace malvoss::platform::sql::detail {
namespace {

// Bytes from 0x80 up count as identifier characters, which keeps a UTF-8 name in one piece. The
// cast matters: a negative char passed to isalnum is undefined.
bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Works byte by byte, so the result has the length of the input; insert_columns relies on that to
// use one set of positions in both texts.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Length of a PostgreSQL dollar-quote opener ("$$", "$tag$") at s[i], or 0.
std::size_t dollar_tag(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  // A tag cannot start with a digit, so "$1" yields 0, while "$tag$" yields 5.
  if (j < s.size() && (std::isalpha(static_cast<unsigned char>(s[j])) || s[j] == '_')) {
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
  }
  if (j < s.size() && s[j] == '$') return j + 1 - i;
  return 0;
}

}  // namespace

SplitStatement split_statement(std::string_view sql, Dialect dialect) {
  SplitStatement out;
  // Starts with one empty piece, so n placeholders give n + 1 pieces: "a = ? AND b = ?" becomes "a
  // = ", " AND b = " and "".
  out.parts.emplace_back();
  out.shapes.emplace_back();
  const bool pg = dialect == Dialect::postgres;
  const bool my = dialect == Dialect::mysql;

  // Copies s[from, to) into the text, and either the same or one blank into the shape.
  auto take = [&](std::size_t from, std::size_t to, bool blank) {
    out.parts.back().append(sql.substr(from, to - from));
    if (blank) {
      out.shapes.back().push_back(' ');
    } else {
      out.shapes.back().append(sql.substr(from, to - from));
    }
  };
  // End (one past the closing quote) of a quoted run starting at s[i].
  auto quoted_end = [&](std::size_t i, char q, bool backslash) {
    std::size_t j = i + 1;
    while (j < sql.size()) {
      if (backslash && sql[j] == '\\') {
        // May step past the end when the text stops at a backslash; the loop then ends and the run
        // is closed at sql.size().
        j += 2;
        continue;
      }
      if (sql[j] == q) {
        // A doubled quote is content, so 'it''s' is one run.
        if (j + 1 < sql.size() && sql[j + 1] == q) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    // An unterminated quote takes the rest of the text, and a "?" in it is not a placeholder.
    return sql.size();
  };

  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    const bool after_ident = i > 0 && ident_char(sql[i - 1]);
    if (c == '\'') {
      bool backslash = my;
      // PostgreSQL honours backslashes only in E'...' strings. The character before the E is
      // checked because in LIKE'a' the E merely ends a word.
      if (pg && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && !(i > 1 && ident_char(sql[i - 2]))) {
        backslash = true;
      }
      std::size_t end = quoted_end(i, '\'', backslash);
      take(i, end, true);
      i = end;
    } else if (c == '"') {
      std::size_t end = quoted_end(i, '"', my);
      take(i, end, my);  // an identifier, except in MySQL, where it is a string
      i = end;
    } else if (c == '`' && !pg) {
      std::size_t end = quoted_end(i, '`', false);
      take(i, end, false);
      i = end;
    } else if ((c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') || (c == '#' && my)) {
      // The line break stays out of the comment and is copied by the next pass.
      std::size_t end = sql.find('\n', i);
      end = end == std::string_view::npos ? sql.size() : end;
      take(i, end, true);
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      std::size_t j = i + 2;
      int depth = 1;
      while (j < sql.size() && depth > 0) {
        if (pg && sql[j] == '/' && j + 1 < sql.size() && sql[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (sql[j] == '*' && j + 1 < sql.size() && sql[j + 1] == '/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      take(i, j, true);
      // PostgreSQL identifiers may contain "$", so one that follows an identifier character opens
      // no quote.
      i = j;
    } else if (c == '$' && pg && !after_ident && dollar_tag(sql, i) > 0) {
      std::size_t n = dollar_tag(sql, i);
      std::string_view tag = sql.substr(i, n);
      std::size_t close = sql.find(tag, i + n);
      std::size_t end = close == std::string_view::npos ? sql.size() : close + n;
      take(i, end, true);
      i = end;
    } else if (c == '?') {
      if (i + 1 < sql.size() && sql[i + 1] == '?') {
        out.parts.back().push_back('?');
        out.shapes.back().push_back('?');
        ++out.escaped_questions;
        i += 2;
      } else {
        out.parts.emplace_back();
        out.shapes.emplace_back();
        ++i;
      }
    } else {
      out.parts.back().push_back(c);
      out.shapes.back().push_back(c);
      ++i;
    }
  }
  return out;
}

// The result points at the caller's values instead of copying them, so args must outlive the
// returned statement. A list counts as one argument here, however many markers it expands to.
Result<BoundStatement> bind_statement(std::string_view sql, Dialect dialect, std::span<const Value> args) {
  SplitStatement split = split_statement(sql, dialect);
  if (split.placeholders() != args.size()) {
    return fail(fmt::format("sql: expected {} arguments, got {}", split.placeholders(), args.size()));
  }
  if (split.escaped_questions > 0 && dialect != Dialect::postgres) {
    return fail(fmt::format("sql: \"??\" stands for the \"?\" operator of PostgreSQL and has no meaning in {}",
                            dialect_name(dialect)));
  }
  BoundStatement out;
  out.text.reserve(sql.size() + 8 * args.size());
  int n = 0;
  auto placeholder = [&] {
    // Numbering runs on through list items: "a = ? AND b IN (?)" with a scalar and a list of three
    // becomes "a = $1 AND b IN ($2, $3, $4)".
    ++n;
    if (dialect == Dialect::postgres) {
      out.text += '$';
      out.text += std::to_string(n);
    } else {
      out.text += '?';
    }
  };
  out.text += split.parts[0];
  for (std::size_t k = 0; k < args.size(); ++k) {
    const Value& arg = args[k];
    if (arg.kind() == Value::Kind::list) {
      const auto& items = arg.as_list();
      // Keeps "IN (?)" valid SQL for an empty list; IN (NULL) is true for no row.
      if (items.empty()) out.text += "NULL";
      for (std::size_t j = 0; j < items.size(); ++j) {
        if (items[j].kind() == Value::Kind::list) return fail("sql: nested list values are not supported");
        if (j > 0) out.text += ", ";
        placeholder();
        out.args.push_back(&items[j]);
      }
    } else {
      placeholder();
      out.args.push_back(&arg);
    }
    out.text += split.parts[k + 1];
  }
  return out;
}

namespace {

// The column named just before a comparison or assignment that ends `shape`, or "".
std::string column_before(std::string_view s) {
  std::size_t j = s.size();
  auto skip_space = [&] {
    while (j > 0 && space(s[j - 1])) --j;
  };
  auto word_before = [&] {
    std::size_t end = j;
    while (j > 0 && ident_char(s[j - 1])) --j;
    return lower(s.substr(j, end - j));
  };
  skip_space();
  if (j > 0 && s[j - 1] == '(') {
    --j;
    skip_space();
  }
  bool op = false;
  while (j > 0 && (s[j - 1] == '=' || s[j - 1] == '<' || s[j - 1] == '>' || s[j - 1] == '!')) {
    --j;
    op = true;
  }
  if (!op) {
    std::size_t keep = j;
    std::string w = word_before();
    if (w == "like" || w == "ilike" || w == "in") {
      op = true;
      skip_space();
      std::size_t before_not = j;
      // The word before the operator was already the column, so step back to read it again below.
      if (word_before() != "not") j = before_not;
    } else {
      j = keep;
    }
  }
  if (!op) return "";
  skip_space();
  if (j > 0 && (s[j - 1] == '"' || s[j - 1] == '`')) {
    char q = s[j - 1];
    std::size_t end = j - 1;
    std::size_t open = s.rfind(q, end == 0 ? 0 : end - 1);
    // A lone quote with no partner names nothing.
    if (open == std::string_view::npos || open == end) return "";
    return lower(s.substr(open + 1, end - open - 1));
  }
  return word_before();
}

// Position of `word` as a whole word in `s` at or after `from`, or npos.
std::size_t find_word(const std::string& s, std::string_view word, std::size_t from) {
  // The search is case-sensitive, so callers pass lowered text. Hits inside a longer word, such as
  // "values" in "old_values", are skipped.
  for (std::size_t p = s.find(word, from); p != std::string::npos; p = s.find(word, p + 1)) {
    bool left = p == 0 || !ident_char(s[p - 1]);
    bool right = p + word.size() >= s.size() || !ident_char(s[p + word.size()]);
    if (left && right) return p;
  }
  return std::string::npos;
}

std::string unquote_column(std::string_view c) {
  while (!c.empty() && space(c.front())) c.remove_prefix(1);
  while (!c.empty() && space(c.back())) c.remove_suffix(1);
  // Drops the qualifier before the quotes: t."Name" gives name.
  if (auto dot = c.rfind('.'); dot != std::string_view::npos) c = c.substr(dot + 1);
  if (c.size() >= 2 && (c.front() == '"' || c.front() == '`') && c.back() == c.front()) {
    c = c.substr(1, c.size() - 2);
  }
  return lower(c);
}

// Maps the placeholders of "INSERT ... (c1, c2) VALUES (?, ?), (?, ?)" to their columns.
void insert_columns(const SplitStatement& split, std::vector<std::string>& out) {
  std::string full;
  for (std::size_t k = 0; k < split.shapes.size(); ++k) {
    // Marks each placeholder with a control byte, so the loops below can count them in the joined
    // text.
    if (k > 0) full.push_back('\x01');
    full += split.shapes[k];
  }
  std::string low = lower(full);
  std::size_t start = 0;
  while (start < low.size() && space(low[start])) ++start;
  if (low.compare(start, 6, "insert") != 0 && low.compare(start, 7, "replace") != 0) return;
  std::size_t into = find_word(low, "into", start);
  if (into == std::string::npos) return;
  std::size_t values = find_word(low, "values", into);
  if (values == std::string::npos) return;
  std::size_t open = full.find('(', into);
  // Without a column list ahead of VALUES there is nothing to map, and the names found so far
  // stay.
  if (open == std::string::npos || open > values) return;
  std::size_t close = full.find(')', open);
  if (close == std::string::npos || close > values) return;
  std::vector<std::string> cols;
  std::string_view list(full.data() + open + 1, close - open - 1);
  for (std::size_t p = 0;;) {
    std::size_t comma = list.find(',', p);
    cols.push_back(unquote_column(list.substr(p, comma == std::string_view::npos ? list.npos : comma - p)));
    if (comma == std::string_view::npos) break;
    p = comma + 1;
  }

  // Placeholders ahead of VALUES are counted first, so that marker remains the index into out.
  std::size_t marker = 0;
  for (std::size_t p = 0; p < values; ++p) {
    if (full[p] == '\x01') ++marker;
  }
  int depth = 0;
  std::size_t idx = 0;
  for (std::size_t p = values + 6; p < full.size(); ++p) {
    char c = full[p];
    if (c == '\x01') {
      // Only a placeholder directly inside a tuple is mapped; in "(lower(?), ?)" the first sits at
      // depth 2 and is left alone, yet the second still gets the second column. Names already
      // found are kept.
      if (depth == 1 && idx < cols.size() && out[marker].empty()) out[marker] = cols[idx];
      ++marker;
    } else if (c == '(') {
      // Each new tuple starts again at the first column, so two rows of (a, b) map to a, b, a, b.
      if (++depth == 1) idx = 0;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 1) {
      ++idx;
    } else if (depth == 0 && c != ',' && !space(c)) {
      break;  // past the value tuples (ON CONFLICT, RETURNING, ...)
    }
  }
}

}  // namespace

std::vector<std::string> placeholder_columns(const SplitStatement& split) {
  std::vector<std::string> out(split.placeholders());
  // Shape k ends exactly where placeholder k stood. This pass must come first, because
  // insert_columns fills only the entries left empty.
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = column_before(split.shapes[k]);
  insert_columns(split, out);
  return out;
}

}  // namespace malvoss::platform::sql::detail
