/*
 * Runs a folder of SQL scripts against a database and records how each attempt ended. The runner
 * migrates the record table, loads the environment and past records, then takes the sorted script
 * paths one by one, skipping those with a recorded success. A script is read, rendered if it is a
 * template, and split into numbered statements before the first of them executes. The number of a
 * failing statement goes into the attempt's record, and the next run reads it back as its starting
 * line. Progress between runs lives only in those records.
 */
#include "cmd/malvoss/seed/sql_scripts.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/logs/logs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/sql/model.hpp"
#include "platform/sql/schema.hpp"
#include "platform/text/text.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace malvoss::cmd::seed {

namespace sql = platform::sql;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// These strings are stored in exec_status and compared on later runs, so changing one would stop
// existing rows from being recognised.
constexpr std::string_view kSucc = "succ";
constexpr std::string_view kFail = "fail";
// A seed script is the operator's own file; this only keeps a stray huge file from exhausting
// memory.
constexpr std::size_t kMaxScriptBytes = 256u * 1024 * 1024;

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

bool is_dir(const std::string& p) {
  // stat follows symbolic links, so a link to a folder counts as one. A failed stat gives false,
  // which the caller reports as not found.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The text from the last "." of the name; a "/" or "\" after it means there is none.
std::string extension(std::string_view name) {
  // The test reads i before decrementing it, so index 0 is visited and the unsigned counter ends
  // the loop without a wrapped value reaching the body. "a.b.sql" gives ".sql".
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') return "";
    if (name[i] == '.') return std::string(name.substr(i));
  }
  return "";
}

bool has_suffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool has_prefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

double seconds_between(platform::TimePoint from, platform::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

// ---- The template engine ----

bool is_template_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

struct TemplatePart {
  std::string text;  // literal text, or the variable name of an action
  bool action = false;
  int line = 0;
  std::size_t column = 0;  // of the action's "."
};

// Counts the newlines before pos, so the first line is 1; pos must not exceed the text's length.
int line_at(std::string_view text, std::size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}
// A byte offset from 0. In "ab\n{{.X}}" the dot is at 5 and the newline at 2, so the column is 5 -
// 2 - 1 = 2.
std::size_t column_at(std::string_view text, std::size_t pos) {
  const auto nl = text.substr(0, pos).rfind('\n');
  return nl == std::string_view::npos ? pos : pos - nl - 1;
}

// Cuts the text into alternating literals and actions, in order. Empty literals are dropped, and
// the first malformed action abandons the whole parse. "a {{- .X -}} b" becomes "a", the action X,
// and "b".
Result<std::vector<TemplatePart>> parse_template(std::string_view text) {
  std::vector<TemplatePart> parts;
  std::size_t pos = 0;
  // Carries a right-hand trim mark over to the next round, where the literal it applies to is
  // first cut out.
  bool trim_next = false;
  auto parse_error = [&](std::size_t at, std::string_view what) {
    return Error::make(fmt::format("template: sql:{}: {}", line_at(text, at), what));
  };
  // Equality is allowed because pos lands on the size after an action that ends the text; that
  // round finds an empty literal and breaks.
  while (pos <= text.size()) {
    const auto open = text.find("{{", pos);
    std::string literal(text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
    if (trim_next) {
      const auto first = literal.find_first_not_of(" \t\r\n");
      literal.erase(0, first == std::string::npos ? literal.size() : first);
      trim_next = false;
    }
    if (open == std::string_view::npos) {
      if (!literal.empty()) parts.push_back({std::move(literal), false, 0, 0});
      break;
    }
    std::size_t inner = open + 2;
    // The dash is a trim mark only with white space after it. Both characters are skipped so that
    // the body starts behind them.
    if (inner + 1 < text.size() && text[inner] == '-' && is_template_space(text[inner + 1])) {
      const auto last = literal.find_last_not_of(" \t\r\n");
      literal.erase(last == std::string::npos ? 0 : last + 1);
      inner += 2;
    }
    if (!literal.empty()) parts.push_back({std::move(literal), false, 0, 0});
    const auto close = text.find("}}", inner);
    if (close == std::string_view::npos) return fail(parse_error(open, "unclosed action"));
    std::string_view body = text.substr(inner, close - inner);
    if (body.size() >= 2 && body.back() == '-' && is_template_space(body[body.size() - 2])) {
      body.remove_suffix(1);
      trim_next = true;
    }
    // This is npos for a blank body, but then word is empty too and the field check returns before
    // lead is used.
    const std::size_t lead = body.find_first_not_of(" \t\r\n");
    const std::string_view word = platform::trim_space(body);
    // The whole word must be one dot and one identifier, so ".A.B" or ".A | f" is refused rather
    // than partly understood.
    bool field = word.size() >= 2 && word[0] == '.' && is_ident_start(word[1]) &&
                 std::all_of(word.begin() + 1, word.end(), is_ident);
    if (!field) {
      return fail(parse_error(open, fmt::format("unsupported action {}; only {{{{.NAME}}}} is supported",
                                                platform::go_quote(text.substr(open, close + 2 - open)))));
    }
    const std::size_t dot = inner + lead;
    parts.push_back({std::string(word.substr(1)), true, line_at(text, dot), column_at(text, dot)});
    pos = close + 2;
  }
  return parts;
}

}  // namespace

Result<std::string> render_sql_template(std::string_view text, const EnvVars& vars) {
  auto parts = parse_template(text);
  if (!parts) return fail(platform::wrap(parts.error(), "parse sql template"));
  std::string out;
  out.reserve(text.size());
  for (const auto& p : *parts) {
    if (!p.action) {
      out += p.text;
      continue;
    }
    // A variable that is set but empty is found here and inserts nothing; only an absent name is
    // an error.
    auto it = vars.find(p.text);
    if (it == vars.end()) {
      auto cause = Error::make(fmt::format("template: sql:{}:{}: executing \"sql\" at <.{}>: map has no entry for key {}",
                                           p.line, p.column, p.text, platform::go_quote(p.text)));
      return fail(platform::wrap(cause, "render sql template (missing required variable?)"));
    }
    out += it->second;
  }
  return out;
}

// ---- Statements ----

void split_sql_chunk(std::string& pending, std::vector<SqlLine>& out, std::int64_t& start_line,
                     std::int64_t current_line) {
  std::string stmt;
  stmt.reserve(pending.size());
  // Holds the open quote character, or 0 outside a literal. Starting at 0 is right because pending
  // always begins at a statement's start: an unfinished statement is scanned again in full with
  // each new line, which reopens its literal.
  char quote = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const char c = pending[i];
    if (quote == 0) {
      if (c == '\'' || c == '"') {
        quote = c;
        stmt += c;
      } else if (c == ';') {
        // Stray semicolons such as ";;" leave blank text, which is not a statement.
        std::string text = trimmed(stmt);
        if (!text.empty()) out.push_back({std::move(text), start_line});
        stmt.clear();
        start_line = current_line;
      } else {
        stmt += c;
      }
      continue;
    }
    stmt += c;
    if (c != quote) continue;
    // A doubled quote stays in the statement as two characters and the literal stays open: in
    // 'it''s' only the last quote closes it.
    if (i + 1 < pending.size() && pending[i + 1] == quote) {
      stmt += c;
      ++i;
    } else {
      quote = 0;
    }
  }
  std::string rest = trimmed(stmt);
  // The blank keeps the last word of this line apart from the first word of the next after the
  // trim.
  if (!rest.empty()) rest += ' ';
  pending = std::move(rest);
}

Result<std::vector<SqlLine>> parse_sql_statements(platform::ReadFn read) {
  platform::LineScanner scanner(std::move(read), platform::LineLimits{.initial = 4096, .max = 64 * 1024});
  std::vector<SqlLine> out;
  std::string pending;
  std::int64_t start_line = 0;
  std::int64_t line_no = 0;
  while (scanner.scan()) {
    // Counted before the skip below, so blank and comment lines still advance the numbering.
    ++line_no;
    const std::string_view line = platform::trim_space(scanner.line());
    if (line.empty() || has_prefix(line, "--") || has_prefix(line, "#") ||
        (has_prefix(line, "/*") && has_suffix(line, "*/"))) {
      continue;
    }
    // With nothing carried over, the statement begins here; otherwise the earlier start line must
    // survive.
    if (pending.empty()) start_line = line_no;
    pending.append(line);
    pending += ' ';
    split_sql_chunk(pending, out, start_line, line_no);
  }
  // scan() also returns false on a read error, so this check keeps a cut-off script from passing
  // as a complete one.
  if (scanner.err()) return fail(*scanner.err());
  // The final statement may lack its semicolon.
  std::string last = trimmed(pending);
  if (!last.empty()) out.push_back({std::move(last), start_line});
  return out;
}

Result<std::vector<SqlLine>> parse_sql_statements(std::string_view text) {
  std::size_t at = 0;
  // The lambda keeps its own offset between calls, and the count falls to 0 once the text is used
  // up. It holds only a view, which suffices because the text is read within this call.
  return parse_sql_statements([text, at](std::span<char> buf) mutable -> Result<std::size_t> {
    const std::size_t n = std::min(buf.size(), text.size() - at);
    std::memcpy(buf.data(), text.data() + at, n);
    at += n;
    return n;
  });
}

// ---- Files ----

Result<std::vector<std::string>> build_seed_file_list(std::string_view dir) {
  auto entries = platform::filepath::read_dir(dir);
  if (!entries) return fail(entries.error());
  std::vector<std::string> paths;
  for (const auto& e : *entries) {
    if (e.is_dir()) continue;
    const std::string ext = platform::to_lower(extension(e.name));
    if (ext == ".sql" || ext == ".sqltpl") paths.push_back(platform::filepath::join(dir, e.name));
  }
  // The paths share one folder, so the names decide, compared as text: "10.sql" runs before
  // "2.sql".
  std::sort(paths.begin(), paths.end());
  return paths;
}

EnvVars load_env_vars(const Context&) {
  EnvVars vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // When a name occurs twice, the later entry wins.
    vars[trimmed(entry.substr(0, eq))] = trimmed(entry.substr(eq + 1));
  }
  return vars;
}

Status run_seed_file(const Context& ctx, const sql::Db& db, std::string_view path, const EnvVars& vars,
                     std::int64_t first_line, types::SeedRecord& attempt) {
  auto content = platform::read_file(path, kMaxScriptBytes);
  if (!content) return fail(content.error());
  std::string text = std::move(*content);
  if (has_suffix(platform::to_lower(path), ".sqltpl")) {
    auto rendered = render_sql_template(text, vars);
    if (!rendered) return fail(rendered.error());
    text = std::move(*rendered);
  }
  // Numbers refer to the rendered text, so a value containing newlines, or a trim mark that
  // removes some, shifts them from the template's own lines.
  auto statements = parse_sql_statements(std::string_view(text));
  if (!statements) return fail(statements.error());
  for (const auto& s : *statements) {
    // Numbers start at 1, so a first_line of 0 runs everything. With statements at 1, 4 and 9 and
    // a first_line of 4, only the first is skipped.
    if (s.number < first_line) continue;
    if (auto r = db.exec_raw(ctx, s.line); !r) {
      attempt.fail_line_at = s.number;
      return fail(platform::wrap(r.error(), fmt::format("line {}", s.number)));
    }
  }
  return {};
}

Status run_sql_scripts(const Context& ctx, const sql::Db& db, std::string_view dir_in, platform::Clock* clock) {
  const std::string dir = trimmed(dir_in);
  if (!db.is_open() || dir.empty()) return {};
  if (!is_dir(dir)) {
    core::logs::warn_contextf(ctx, "seed: sql dir {} not found, skip sql seed", dir);
    return {};
  }
  platform::Clock& now = clock != nullptr ? *clock : platform::system_clock();
  // Must come before the queries below, which read this table.
  if (auto st = sql::auto_migrate<types::SeedRecord>(ctx, db); !st) {
    return fail(platform::wrap(st.error(), "migrate seed record table"));
  }
  const EnvVars vars = load_env_vars(ctx);
  auto files = build_seed_file_list(dir);
  if (!files) return fail(platform::wrap(files.error(), fmt::format("list seed files in {}", dir)));

  auto rows = sql::find<types::SeedRecord>(ctx, db);
  if (!rows) return fail(rows.error());
  std::map<std::string, std::string> marks;
  for (const auto& r : *rows) {
    auto& mark = marks[r.file_name];
    // One success settles a file whatever the order of its rows; a later failure row cannot undo
    // it.
    if (mark != kSucc) mark = r.exec_status;
  }

  for (const auto& path : *files) {
    // Records are keyed by the bare file name, so moving the folder keeps the history while
    // renaming a script makes it new.
    const std::string name = platform::filepath::base(path);
    sql::Query newest_q = sql::where("file_name = ?", {name});
    newest_q.order = "id DESC";
    auto newest = sql::first<types::SeedRecord>(ctx, db, newest_q);
    if (!newest) return fail(platform::wrap(newest.error(), fmt::format("query seed record for {}", name)));
    if (auto it = marks.find(name); it != marks.end() && it->second == kSucc) {
      core::logs::info_contextf(ctx, "seed: skip already executed file {}", name);
      continue;
    }
    // Only a failed newest attempt supplies a resume line; a file without records starts from the
    // top.
    const std::int64_t first_line = *newest && (*newest)->exec_status == kFail ? (*newest)->fail_line_at : 0;

    types::SeedRecord attempt;
    attempt.file_name = name;
    // Failure is assumed until the script has run through, so the error branch only adds times and
    // message.
    attempt.exec_status = std::string(kFail);
    attempt.start_time = now.now();
    if (auto st = run_seed_file(ctx, db, path, vars, first_line, attempt); !st) {
      attempt.end_time = now.now();
      attempt.exec_time = seconds_between(attempt.start_time, attempt.end_time);
      attempt.error_message = st.error().message();
      const std::string head = fmt::format("execute seed file {}", name);
      // The failure row is saved before returning because the next run takes its resume line from
      // it. If saving fails too, the message carries both errors and the script's own error stays
      // the cause.
      if (auto saved = sql::create(ctx, db, attempt); !saved) {
        return fail(Error::with_causes(
            fmt::format("{}: {} (persist fail record: {})", head, st.error().message(), saved.error().message()),
            {st.error()}));
      }
      return fail(platform::wrap(st.error(), head));
    }
    attempt.exec_status = std::string(kSucc);
    attempt.end_time = now.now();
    attempt.exec_time = seconds_between(attempt.start_time, attempt.end_time);
    // This row is what stops the script from running again, so failing to save it ends the run
    // with an error.
    if (auto saved = sql::create(ctx, db, attempt); !saved) {
      return fail(platform::wrap(saved.error(), fmt::format("save seed record {}", name)));
    }
    core::logs::info_contextf(ctx, "seed: executed file {}", name);
  }
  return {};
}

}  // namespace malvoss::cmd::seed
