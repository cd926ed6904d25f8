/*
 * Decides whether a shell command is blocked by matching it against a fixed table of regular
 * expressions. The table is compiled twice on first use: into one set that finds the lowest
 * matching row in a single pass, and into a list of patterns with their names and severities.
 * check_dangerous_command trims the command, makes its bytes valid UTF-8, asks the set for a row
 * number and uses it as an index into the list. Both are built from kRows in the same order, and
 * that shared order is what makes the index correct.
 */
#include <string>
#include <vector>

#include "platform/text/text.hpp"
#include "tools/node/security/security.hpp"

namespace malvoss::tools::node::security {
namespace {

// `name` ends up in the result as its key and in both message texts, so renaming a row changes
// what callers see.
struct Row {
  const char* expr;
  const char* name;
  const char* severity;
};

// Written for POSIX shells; tried in this order, the first match decides.
constexpr Row kRows[] = {
    {R"(\brm\s+(-[^\s]*\s+)*/)", "delete in root path", "high"},
    {R"(\brm\s+-[^\s]*r\b)", "recursive delete", "high"},
    {R"(\brm\s+--recursive\b)", "recursive delete (long flag)", "high"},
    {R"(\bchmod\s+(-[^\s]*\s+)*(777|666|o\+[rwx]*w|a\+[rwx]*w)\b)", "world-writable permissions", "medium"},
    {R"(\bchown\s+(-[^\s]*)?R\s+root)", "recursive chown to root", "medium"},
    {R"(\bmkfs\b)", "format filesystem", "high"},
    {R"(\bdd\s+.*if=)", "disk copy", "high"},
    {R"(>\s*/dev/sd)", "write to block device", "high"},
    {R"((?i)\bDROP\s+(TABLE|DATABASE)\b)", "SQL DROP", "high"},
    {R"((?i)\bDELETE\s+FROM\b\s*;?\s*$)", "SQL DELETE without WHERE", "high"},
    {R"((?i)\bTRUNCATE\s+(TABLE)?\s*\w)", "SQL TRUNCATE", "high"},
    {R"(>\s*/etc/)", "overwrite system config", "high"},
    {R"((?i)\bsystemctl\s+(stop|disable|mask)\b)", "stop/disable system service", "high"},
    {R"(\bkill\s+-9\s+-1\b)", "kill all processes", "high"},
    {R"(\bpkill\s+-9\b)", "force kill processes", "high"},
    {R"(:\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;)", "fork bomb", "high"},
    {R"(\b(bash|sh|zsh|ksh)\s+-[^\s]*c(\s+|$))", "shell command via -c flag", "medium"},
    {R"(\b(python[23]?|perl|ruby|node)\s+-[ec]\s+)", "script execution via -e/-c flag", "medium"},
    {R"(\b(curl|wget)\b.*\|\s*(ba)?sh\b)", "pipe remote content to shell", "high"},
    {R"(\bxargs\s+.*\brm\b)", "xargs with rm", "high"},
    {R"(\bfind\b.*-exec\s+(/\S*/)?rm\b)", "find -exec rm", "high"},
    {R"(\bfind\b.*-delete\b)", "find -delete", "high"},
    {R"(\bkill\b.*\$\(\s*pgrep\b)", "kill process via pgrep expansion", "high"},
    {R"(\b(cp|mv|install)\b.*\s/etc/)", "copy/move file into /etc/", "high"},
    {R"(\bsed\s+-[^\s]*i.*\s/etc/)", "in-place edit of system config", "high"},
    {R"(\bgit\s+reset\s+--hard\b)", "git reset --hard", "medium"},
    {R"(\bgit\s+push\b.*(--force|-f)\b)", "git force push", "medium"},
    {R"(\bgit\s+clean\s+-[^\s]*f)", "git clean with force", "medium"},
    {R"(\bgit\s+branch\s+-D\b)", "git branch force delete", "medium"},
    {R"(\bchmod\s+\+x\b.*[;&|]+\s*\./)", "chmod +x followed by execution", "medium"},
};

// RE2 lets no character class (not even ".") match a byte that is not UTF-8, so "dd \xff if="
// would slip past "dd\s+.*if=". Each such byte is matched as U+FFFD instead, one rune per byte.
std::string with_replacement_runes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    const platform::DecodedRune r = platform::decode_rune(s);
    // Width 1 marks an undecodable byte. A U+FFFD really present in the command is three bytes
    // wide and is copied unchanged by the other branch.
    if (r.rune == platform::kRuneError && r.width == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

// Must keep one entry per row of kRows, in table order, since check_dangerous_command indexes it
// with a row number.
const std::vector<DangerousPattern>& dangerous_patterns() {
  static const std::vector<DangerousPattern> patterns = [] {
    std::vector<DangerousPattern> out;
    out.reserve(std::size(kRows));
    for (const auto& r : kRows) out.push_back({platform::Regex::must_compile(r.expr), r.name, r.severity});
    return out;
  }();
  return patterns;
}

namespace {

// All rows in one automaton: the lowest matching row is the first one in table order, found in
// one pass over the command instead of thirty.
const platform::RegexSet& pattern_set() {
  static const platform::RegexSet set = [] {
    std::vector<std::string_view> exprs;
    for (const auto& r : kRows) exprs.emplace_back(r.expr);
    return platform::RegexSet::must_compile(exprs);
  }();
  return set;
}

}  // namespace

// Any matching row blocks, "medium" as well as "high"; severity plays no part in the decision. "rm
// -r /tmp/x" matches the first two rows and is reported as "delete in root path", the earlier one.
// A blank command or one without a match gets the default result.
ApprovalResult check_dangerous_command(std::string_view command) {
  std::string_view cmd = platform::trim_space(command);
  if (cmd.empty()) return {};
  // Declared outside the branch because `cmd` may point into it until the match is done.
  std::string valid;
  if (!platform::valid_utf8(cmd)) {
    valid = with_replacement_runes(cmd);
    cmd = valid;
  }
  if (const auto row = pattern_set().first_match(cmd)) {
    const DangerousPattern& p = dangerous_patterns()[*row];
    ApprovalResult r;
    r.approved = false;
    r.status = "blocked";
    r.pattern_key = p.name;
    r.description = "命令存在风险: " + p.name;
    r.message = "BLOCKED: 命令被阻止 (危险模式: " + p.name + ")";
    return r;
  }
  return {};
}

}  // namespace malvoss::tools::node::security
