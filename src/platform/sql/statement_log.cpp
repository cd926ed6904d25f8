/*
 * Turns a finished statement into one log line. trace_statement takes the level from the error and
 * asks the logger about it before any text work, then hands over the filled line. The message
 * comes from render_statement, which cuts the text at its placeholders, finds the column behind
 * each one and has render_value write the argument or its mask into the gap. Nothing is kept
 * between calls.
 */
#include "platform/sql/statement_log.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "platform/sql/statement.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace malvoss::platform::sql {
namespace {

constexpr std::size_t kMaxRenderedText = 1024;

// NULL is tested before the mask, so a null credential still reads NULL. The mask comes before the
// kind, so a masked list is one '***' whatever its length, while the items of an unmasked list are
// each tested for their own secret flag.
void render_value(std::string& out, const Value& v, bool masked) {
  if (v.is_null()) {
    out += "NULL";
    return;
  }
  if (masked || v.is_secret()) {
    out += "'***'";
    return;
  }
  switch (v.kind()) {
    case Value::Kind::null:
      out += "NULL";
      break;
    case Value::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::int64:
      out += std::to_string(v.as_int64());
      break;
    case Value::Kind::uint64:
      out += std::to_string(v.as_uint64());
      break;
    case Value::Kind::float64:
      out += go_v(v.as_double());
      break;
    case Value::Kind::text: {
      std::string_view s = v.as_string();
      bool cut = s.size() > kMaxRenderedText;
      // The limit counts bytes before quotes are doubled, so many quotes can make the output
      // longer than the limit.
      if (cut) s = valid_utf8_prefix(s, kMaxRenderedText);
      out += '\'';
      for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
      }
      if (cut) out += fmt::format("...({} bytes)", v.as_string().size());
      out += '\'';
      break;
    }
    case Value::Kind::blob:
      out += "'<binary>'";
      break;
    case Value::Kind::time:
      out += '\'';
      out += format_time(v.as_time(), "2006-01-02 15:04:05.999");
      out += '\'';
      break;
    case Value::Kind::list: {
      const auto& items = v.as_list();
      if (items.empty()) out += "NULL";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        render_value(out, items[i], masked);
      }
      break;
    }
  }
}

}  // namespace

bool is_credential_column(std::string_view column) {
  static constexpr std::array<std::string_view, 11> words = {
      "password", "passwd", "pwd", "secret", "token", "key", "apikey", "credential", "credentials", "encrypted",
      "cookie"};
  std::string name = to_lower(column);
  std::string_view rest = name;
  while (!rest.empty()) {
    // Without a "_" left, substr(0, npos) takes the whole rest. "api_key" yields "api", then
    // "key", which matches; "input_tokens" yields "input" and "tokens", and neither equals a
    // listed word.
    std::size_t cut = rest.find('_');
    std::string_view word = rest.substr(0, cut);
    for (auto w : words) {
      if (word == w) return true;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return false;
}

std::string render_statement(std::string_view sql, Dialect dialect, std::span<const Value> args) {
  detail::SplitStatement split = detail::split_statement(sql, dialect);
  std::vector<std::string> columns = detail::placeholder_columns(split);
  std::string out = split.parts[0];
  // There is one gap fewer than there are parts. A gap without an argument keeps its "?" and
  // surplus arguments are ignored, so a statement with a wrong argument count still renders.
  for (std::size_t k = 0; k + 1 < split.parts.size(); ++k) {
    if (k < args.size()) {
      render_value(out, args[k], is_credential_column(columns[k]));
    } else {
      out += '?';
    }
    out += split.parts[k + 1];
  }
  return out;
}

void trace_statement(StatementLogger& logger, const Context& ctx, std::string_view sql, Dialect dialect,
                     std::span<const Value> args, Duration elapsed, std::int64_t rows,
                     const std::optional<Error>& error) {
  LogLevel level = error ? LogLevel::warn : LogLevel::debug;
  if (!logger.enabled(level)) return;
  StatementLine line;
  line.level = level;
  line.message = logger.placeholders_only() ? std::string(sql) : render_statement(sql, dialect, args);
  if (const std::string* id = ctx.value(kRequestIdKey)) line.req_id = *id;
  line.elapsed = fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  line.duration = elapsed;
  line.rows = rows;
  line.error = error;
  logger.write(ctx, line);
}

}  // namespace malvoss::platform::sql
