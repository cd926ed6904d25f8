/*
 * Finds out which coding CLIs are on the search path and which version each one reports.
 * discover_available_cli runs detect_single_cli for every configured tool on a thread of its own;
 * that looks up the program and then asks get_cli_version to run its version command within the
 * probe timeout. A tool that cannot be found or probed still yields a status, so one bad CLI does
 * not hide the others.
 */
#include "worker/builtin/discovery.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/logs/logs.hpp"
#include "platform/base/context.hpp"
#include "platform/process/process.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"

namespace malvoss::worker::builtin {

namespace logs = core::logs;

namespace {

// The version the tool's version command reports, or why it could not be had.
platform::Result<std::string> get_cli_version(const CLIToolSpec& spec, platform::Duration timeout) {
  // No version command is not an error: the tool counts as installed with an empty version.
  if (spec.detect_cmd.empty()) return std::string();
  auto words = split_command(spec.detect_cmd);
  if (words.empty()) return std::string();
  auto [ctx, cancel] = platform::with_timeout(platform::Context::background(), timeout);
  auto out = platform::run_combined(ctx, words);
  if (!out.ok()) {
    // The deadline is checked first, so a command that ran out of time is reported as a timeout
    // and not by the exit status it ended with.
    if (auto err = ctx.err(); err && platform::is(*err, platform::ErrDeadlineExceeded)) return platform::fail(*err);
    return platform::fail(out.status.error());
  }
  cancel();
  const auto trimmed = std::string(platform::trim_space(out.output));
  if (!spec.version_regex.empty()) {
    auto re = platform::Regex::compile(spec.version_regex);
    if (re) {
      // Index 0 is the whole match and 1 the first group, so "opencode v1.0.0" gives "1.0.0". A
      // pattern that does not compile, match or have a group falls through to the whole trimmed
      // output.
      if (auto m = re->find_submatch(trimmed); m && m->size() >= 2) return (*m)[1];
    }
  }
  return trimmed;
}

}  // namespace

const std::vector<CLIToolSpec>& builtin_cli_tools() {
  // OpenCode's hint names the 2.1 line: the older "opencode-ai" package speaks another API,
  // which the OpenCode runtime's version gate refuses.
  static const std::vector<CLIToolSpec> tools = {
      {"claude", "Claude Code", "claude", "npm install -g @anthropic-ai/claude-code", "claude --version",
       R"(Claude CLI[,:]? v?(\d+\.\d+\.\d+))", true},
      {"codex", "Codex CLI", "codex", "npm install -g @openai/codex", "codex --version", R"((\d+\.\d+\.\d+))", false},
      {"opencode", "OpenCode", "opencode", "npm install -g @opencode/cli", "opencode --version", R"((\d+\.\d+\.\d+))",
       false},
  };
  return tools;
}

CLIToolStatus CLIDiscoveryService::detect_single_cli(const CLIToolSpec& spec) const {
  CLIToolStatus st;
  st.name = spec.name;
  st.display_name = spec.display_name;
  st.binary = spec.binary;
  st.install_cmd = spec.install_cmd;
  st.is_default = spec.is_default;
  auto path = platform::look_path(spec.binary);
  if (!path) {
    logs::debugf("CLI tool {} not found in PATH: {}", platform::go_quote(spec.binary), path.error().message());
    return st;
  }
  // Being found is enough to count as installed; a failed version command below only sets the
  // version to "unknown".
  st.installed = true;
  st.path = *path;
  if (auto version = get_cli_version(spec, opts_.probe_timeout)) {
    st.version = *version;
  } else {
    logs::warnf("Failed to get version for {}: {}", platform::go_quote(spec.binary), version.error().message());
    st.version = "unknown";
  }
  logs::infof("Detected CLI tool: {} ({}) v{} at {}", st.display_name, st.name, st.version, st.path);
  return st;
}

std::vector<CLIToolStatus> CLIDiscoveryService::discover_available_cli() const {
  std::mutex mu;
  std::vector<CLIToolStatus> found;
  std::vector<std::thread> probes;
  probes.reserve(opts_.tools.size());
  for (const auto& spec : opts_.tools) {
    // The spec is copied into the thread, while the mutex and the result list are taken by
    // reference, which holds because all threads are joined before this function returns.
    probes.emplace_back([&, spec] {
      CLIToolStatus st;
      try {
        st = detect_single_cli(spec);
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the process, so it becomes a "not
        // installed" status instead.
        logs::warnf("CLI detection of {} failed: {}", platform::go_quote(spec.binary), e.what());
        st = CLIToolStatus{spec.name, spec.display_name, spec.binary, false, "", "", spec.install_cmd, spec.is_default};
      }
      std::lock_guard lk(mu);
      found.push_back(std::move(st));
    });
  }
  for (auto& t : probes) t.join();
  // Puts tools flagged default first; the rest stay in the order in which their probes finished.
  std::stable_sort(found.begin(), found.end(),
                   [](const CLIToolStatus& a, const CLIToolStatus& b) { return a.is_default && !b.is_default; });
  return found;
}

// Splits on spaces outside quotes, without a shell: `a "b c"` gives `a` and `b c`. There are no
// escapes, runs of spaces and empty quotes add no word, and an unclosed quote takes the rest of
// the line.
std::vector<std::string> split_command(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ' ') {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before the next word is
      // built.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace malvoss::worker::builtin
