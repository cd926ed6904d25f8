/*
 * Converts the cells of a database result row into C++ values and words the failures after Go's
 * database/sql. Each read overload picks its conversion from the kind stored in the cell, not from
 * the declared column type, and text or blob cells go through the small strict parsers at the top
 * or through parse_db_time. Row and Rows reach their column list through a pointer that may be
 * null, in which case a shared empty list stands in. Errors that concern a cell's content pass
 * through scan_error, which adds column index and name. A read that fails leaves its output
 * argument unchanged.
 */
#include "platform/sql/rows.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace malvoss::platform::sql {
namespace {

// Returned by reference from the noexcept columns() accessors, so the list has to be static: it
// outlives every caller and is built only once.
const std::vector<Column>& no_columns() {
  static const std::vector<Column> empty;
  return empty;
}

// Wording for error messages only. Numbers appear with their value, blobs only with their length.
std::string describe(const detail::Cell& c) {
  switch (c.kind) {
    case CellKind::null:
      return "NULL";
    case CellKind::integer:
      return fmt::format("int64 {}", c.i);
    case CellKind::real:
      return "float64 " + go_v(c.d);
    case CellKind::text:
      return "text";  // the content may be a credential: never echoed
    case CellKind::blob:
      return fmt::format("blob of {} bytes", c.s.size());
  }
  return "value";
}

// Succeeds only if the whole string is a decimal number: "12" gives 12, while "12a", "" and a lone
// "+" give nullopt. The plus is stripped by hand because from_chars does not accept one. The range
// flag lets the caller tell overflow from bad syntax: "9223372036854775808" is one above the int64
// maximum and sets it.
std::optional<std::int64_t> parse_int(std::string_view s, bool& range) {
  range = false;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) range = true;
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Same contract as parse_int. A leading minus is no valid pattern for an unsigned from_chars, so
// "-1" returns nullopt with range still false and is reported as invalid syntax, whereas an
// integer cell holding -1 is reported as out of range.
std::optional<std::uint64_t> parse_uint(std::string_view s, bool& range) {
  range = false;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) range = true;
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Has no range flag, so a number too large for a double, such as "1e999", looks the same to the
// caller as malformed text.
std::optional<double> parse_double(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

const std::vector<Column>& Row::columns() const noexcept { return columns_ ? *columns_ : no_columns(); }

const std::vector<Column>& Rows::columns() const noexcept { return columns_ ? *columns_ : no_columns(); }

// Linear, case-sensitive search. If two columns share a name, as after a join, the first one wins.
std::optional<std::size_t> Row::index(std::string_view column) const noexcept {
  const auto& cols = columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].name == column) return i;
  }
  return std::nullopt;
}

// An index past the end also answers null, so this result alone does not tell a NULL cell from a
// column that isn't there.
CellKind Row::kind(std::size_t i) const noexcept { return i < cells_.size() ? cells_[i].kind : CellKind::null; }

Error Row::missing_column(std::string_view column) const {
  return Error::make(fmt::format("sql: no column named {} in result", go_quote(column)));
}

Error Row::scan_count_error(std::size_t wanted) const {
  return Error::make(fmt::format("sql: expected {} destination arguments in Scan, not {}", size(), wanted));
}

namespace {

Error scan_error(const Row& row, std::size_t i, std::string_view what) {
  // The name is guarded separately because the column list can be empty or shorter than the cells;
  // the message then carries an empty name.
  std::string name = i < row.columns().size() ? row.columns()[i].name : "";
  return Error::make(fmt::format("sql: Scan error on column index {}, name {}: {}", i, go_quote(name), what));
}

}  // namespace

Error Row::range_error(std::size_t i, std::int64_t v) const {
  return scan_error(*this, i, fmt::format("converting {}: value out of range", v));
}

// Each reader first checks the index, then converts by the cell's kind.
#define MALVOSS_SQL_CELL(i)                                                                     \
  if ((i) >= cells_.size()) {                                                                   \
    return fail(fmt::format("sql: column index {} out of range [0, {})", (i), cells_.size())); \
  }                                                                                             \
  const detail::Cell& c = cells_[(i)]

Status Row::read(std::size_t i, std::string& out) const {
  // The macro returns from the enclosing function on a bad index and otherwise declares c, so it
  // must come before any use of c. With three cells, index 3 fails against the range [0, 3).
  MALVOSS_SQL_CELL(i);
  switch (c.kind) {
    case CellKind::null:
      return fail(scan_error(*this, i, "converting NULL to string is unsupported"));
    case CellKind::integer:
      out = std::to_string(c.i);
      return {};
    case CellKind::real:
      out = go_v(c.d);
      return {};
    case CellKind::text:
    case CellKind::blob:
      out = c.s;
      return {};
  }
  return {};
}

Status Row::read(std::size_t i, Blob& out) const {
  MALVOSS_SQL_CELL(i);
  // Unlike the other readers, this one accepts NULL and yields empty data, so the caller cannot
  // tell NULL from a zero-length blob here. Other kinds take the string conversion, which turns an
  // integer cell 42 into the characters "42".
  if (c.kind == CellKind::null) {
    out.data.clear();
    return {};
  }
  return read(i, out.data);
}

Status Row::read(std::size_t i, bool& out) const {
  MALVOSS_SQL_CELL(i);
  switch (c.kind) {
    case CellKind::integer:
      if (c.i == 0 || c.i == 1) {
        out = c.i == 1;
        return {};
      }
      break;
    case CellKind::text:
    case CellKind::blob: {
      // The exact spellings that Go's strconv.ParseBool accepts; a mixed form such as "tRUE" is
      // refused.
      static constexpr std::string_view yes[] = {"1", "t", "T", "true", "TRUE", "True"};
      static constexpr std::string_view no[] = {"0", "f", "F", "false", "FALSE", "False"};
      for (auto y : yes) {
        if (c.s == y) {
          out = true;
          return {};
        }
      }
      for (auto n : no) {
        if (c.s == n) {
          out = false;
          return {};
        }
      }
      break;
    }
    case CellKind::null:
      return fail(scan_error(*this, i, "converting NULL to bool is unsupported"));
    // Reals are refused even when they equal 0 or 1.
    case CellKind::real:
      break;
  }
  return fail(scan_error(*this, i, fmt::format("converting {} to bool: invalid syntax", describe(c))));
}

Status Row::read(std::size_t i, double& out) const {
  MALVOSS_SQL_CELL(i);
  switch (c.kind) {
    case CellKind::null:
      return fail(scan_error(*this, i, "converting NULL to float64 is unsupported"));
    case CellKind::integer:
      // Integers beyond 2^53 in magnitude may round: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(c.i);
      return {};
    case CellKind::real:
      out = c.d;
      return {};
    case CellKind::text:
    case CellKind::blob:
      if (auto v = parse_double(c.s)) {
        out = *v;
        return {};
      }
      break;
  }
  return fail(scan_error(*this, i, fmt::format("converting {} to float64: invalid syntax", describe(c))));
}

Status Row::read(std::size_t i, float& out) const {
  double d = 0;
  // Goes through the double reader, so NULL and syntax errors come back in its words and name
  // float64.
  if (auto st = read(i, d); !st) return st;
  out = static_cast<float>(d);
  return {};
}

Status Row::read(std::size_t i, std::int64_t& out) const {
  MALVOSS_SQL_CELL(i);
  bool range = false;
  switch (c.kind) {
    case CellKind::null:
      return fail(scan_error(*this, i, "converting NULL to int64 is unsupported"));
    case CellKind::integer:
      out = c.i;
      return {};
    case CellKind::real:
      // Only whole numbers that fit are taken: 3.0 gives 3, 3.5 fails. The lower bound is -2^63,
      // which int64 can hold; the upper is 2^63, which it cannot, hence the strict comparison. NaN
      // fails the trunc test and infinities fail the bounds, so the cast below is always defined.
      if (std::trunc(c.d) == c.d && c.d >= -9.2233720368547758e18 && c.d < 9.2233720368547758e18) {
        out = static_cast<std::int64_t>(c.d);
        return {};
      }
      break;
    case CellKind::text:
    case CellKind::blob:
      if (auto v = parse_int(c.s, range)) {
        out = *v;
        return {};
      }
      break;
  }
  return fail(scan_error(*this, i, fmt::format("converting {} to int64: {}", describe(c),
                                                range ? "value out of range" : "invalid syntax")));
}

Status Row::read(std::size_t i, std::uint64_t& out) const {
  MALVOSS_SQL_CELL(i);
  bool range = false;
  switch (c.kind) {
    case CellKind::null:
      return fail(scan_error(*this, i, "converting NULL to uint64 is unsupported"));
    case CellKind::integer:
      if (c.i >= 0) {
        out = static_cast<std::uint64_t>(c.i);
        return {};
      }
      // Set by hand, since no parser ran: a negative integer is well formed but does not fit.
      range = true;
      break;
    case CellKind::real:
      // The upper bound is 2^64, excluded because the uint64 maximum is one less.
      if (std::trunc(c.d) == c.d && c.d >= 0 && c.d < 1.8446744073709552e19) {
        out = static_cast<std::uint64_t>(c.d);
        return {};
      }
      break;
    case CellKind::text:
    case CellKind::blob:
      if (auto v = parse_uint(c.s, range)) {
        out = *v;
        return {};
      }
      break;
  }
  return fail(scan_error(*this, i, fmt::format("converting {} to uint64: {}", describe(c),
                                                range ? "value out of range" : "invalid syntax")));
}

Status Row::read(std::size_t i, TimePoint& out) const {
  MALVOSS_SQL_CELL(i);
  switch (c.kind) {
    case CellKind::null:
      return fail(scan_error(*this, i, "converting NULL to time is unsupported"));
    case CellKind::text:
    case CellKind::blob: {
      auto t = parse_db_time(c.s);
      // The parser knows nothing of columns, so its message is wrapped here to add index and name.
      if (!t) return fail(scan_error(*this, i, t.error().message()));
      out = *t;
      return {};
    }
    // Numbers are not interpreted as Unix timestamps.
    case CellKind::integer:
    case CellKind::real:
      break;
  }
  return fail(scan_error(*this, i, fmt::format("converting {} to time is unsupported", describe(c))));
}

#undef MALVOSS_SQL_CELL

// Walks the text once with the cursor p, which the two lambdas below share. Accepts a date alone
// or a date and time, with optional fraction and zone offset, then checks ranges and hands the
// fields to to_time.
Result<TimePoint> parse_db_time(std::string_view in) {
  std::string_view s = trim_space(in);
  auto bad = [&] { return fail(fmt::format("cannot read {} as a time", go_quote(in))); };
  std::size_t p = 0;
  // Consumes at most max digits and reports whether at least min were there. The cap also keeps
  // out from overflowing.
  auto digits = [&](std::size_t min, std::size_t max, int& out) {
    std::size_t start = p;
    out = 0;
    while (p < s.size() && p - start < max && s[p] >= '0' && s[p] <= '9') out = out * 10 + (s[p++] - '0');
    return p - start >= min;
  };
  // Moves the cursor only on a match, so it serves for required characters and, with the result
  // ignored, for optional ones.
  auto expect = [&](char c) {
    if (p < s.size() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  };
  CivilTime c;
  if (!digits(4, 6, c.year) || !expect('-') || !digits(2, 2, c.month) || !expect('-') || !digits(2, 2, c.day)) {
    return bad();
  }
  if (p < s.size() && (s[p] == ' ' || s[p] == 'T')) {
    ++p;
    if (!digits(2, 2, c.hour) || !expect(':') || !digits(2, 2, c.minute) || !expect(':') || !digits(2, 2, c.second)) {
      return bad();
    }
    if (expect('.')) {
      std::size_t start = p;
      int scale = 100000000;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        // The first digit is worth 100000000 ns, so ".25" gives 200000000 + 50000000. After nine
        // digits scale reaches 0, and further digits are consumed but dropped, not rounded.
        if (scale > 0) c.nanosecond += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      if (p == start) return bad();
    }
    if (expect('Z')) {
    } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
      int sign = s[p++] == '-' ? -1 : 1;
      int h = 0, m = 0, sec = 0;
      if (!digits(2, 2, h)) return bad();
      // Minutes and seconds of the offset are optional, and so are their colons: "+05:30" gives
      // 19800 and "-0330" gives -12600. A space ends the offset so that a " BC" suffix can follow.
      if (p < s.size() && s[p] != ' ') {
        expect(':');
        if (!digits(2, 2, m)) return bad();
        if (p < s.size() && s[p] != ' ') {
          expect(':');
          if (!digits(2, 2, sec)) return bad();
        }
      }
      c.offset_seconds = sign * (h * 3600 + m * 60 + sec);
    }
  }
  std::string_view rest = s.substr(p);
  // Tested before the leftover check, which would otherwise reject the suffix. Dates before year 1
  // all collapse to the zero time.
  if (rest == " BC") return kZeroTime;
  if (!rest.empty()) return bad();
  // digits() checked only the number of characters, so values such as month 13 are caught here.
  // Second 60 is let through for leap seconds.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour > 23 || c.minute > 59 || c.second > 60) {
    return bad();
  }
  auto t = to_time(c);
  // Go's zero time (stored as year 1) and anything else before TimePoint's span; a reading
  // inside the span's first year is an ordinary time.
  if (!t && c.year < 1678) return kZeroTime;
  return t;
}

}  // namespace malvoss::platform::sql
