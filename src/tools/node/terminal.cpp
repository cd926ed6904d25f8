/*
 * Runs one shell command for a tool call and answers with a JSON object. The input is parsed and
 * trimmed, tested against the dangerous patterns, given a working directory and a bounded timeout,
 * then passed to the executor as a bash argument list. A blocked command and a timed-out one are
 * successful calls whose JSON says what happened; bad input, an unusable directory and executor
 * failures are returned as errors. Validation shares the parser with execution, so both report the
 * same input errors.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/text/text.hpp"
#include "tools/json.hpp"
#include "tools/node/node_tools.hpp"
#include "tools/node/paths.hpp"
#include "tools/node/security/security.hpp"
#include "tools/node/util/util.hpp"

namespace malvoss::tools::node {
namespace {

using platform::fail;
using platform::Result;

// The figures in the timeout description are fixed text and do not follow a ShellSettings passed
// to the tool, so changed defaults must be edited here too.
Schema shell_schema() {
  Schema s;
  s.type = "object";
  s.required = {"command"};
  s.properties["command"] = {"string", "Shell command to execute", {}, nullptr};
  s.properties["working_dir"] = {"string", "Working directory inside the workspace; defaults to the workspace root", {}, nullptr};
  s.properties["timeout"] = {"integer", "Timeout in seconds; defaults to 120 and is clamped to 5-600", {}, nullptr};
  return s;
}

struct ShellInput {
  std::string command;  // trimmed
  std::int64_t timeout = 0;
  bool has_working_dir = false;  // "working_dir" was a string
  std::string working_dir;       // trimmed
};

Result<ShellInput> parse_input(std::string_view raw) {
  auto decoded = decode_input(raw);
  if (!decoded) return fail(decoded.error());
  // Decoding can succeed and still hold no object, as it does for empty input; this must be tested
  // before the double dereference below.
  if (!*decoded) return fail("input is required");
  const boost::json::object& in = **decoded;
  ShellInput s;
  s.command = std::string(platform::trim_space(util::string_value(&in, "command")));
  if (s.command.empty()) return fail("command is required");
  // An absent timeout arrives as 0, which shell_timeout turns into the default. A string such as
  // "5" is refused and not converted.
  auto timeout = util::int_value(in.if_contains("timeout"));
  if (!timeout) return fail("timeout must be an integer");
  s.timeout = *timeout;
  // A working_dir of another type, such as 7, is treated as absent, whereas a blank string is an
  // error.
  if (const auto* wd = in.if_contains("working_dir"); wd && wd->is_string()) {
    s.working_dir = std::string(platform::trim_space(wd->get_string()));
    if (s.working_dir.empty()) return fail("working_dir must be a non-empty string");
    s.has_working_dir = true;
  }
  return s;
}

// A stream as the answer shows it: when the capture kept only its end, a line saying how much
// came before.
std::string shown_stream(const std::string& text, std::uint64_t dropped) {
  if (dropped == 0) return text;
  return fmt::format("[… {} bytes cut]\n{}", dropped, text);
}

}  // namespace

// With limits of 5, 120 and 600 seconds, 0 gives 120, -10 gives 5, 601 gives 600 and 42 stays 42.
// The upper bound is compared in whole seconds, before the request is converted to a Duration.
platform::Duration shell_timeout(std::int64_t requested_seconds, const ShellSettings& settings) {
  using std::chrono::seconds;
  platform::Duration limit;
  if (requested_seconds == 0) {
    limit = settings.default_timeout;
  } else if (requested_seconds < 0) {
    limit = settings.min_timeout;
  } else if (requested_seconds > std::chrono::duration_cast<seconds>(settings.max_timeout).count()) {
    limit = settings.max_timeout;  // also keeps huge requests from overflowing
  } else {
    limit = seconds(requested_seconds);
  }
  // Raises small requests, such as 1 to 5, and bounds the default too. std::clamp requires
  // min_timeout not to exceed max_timeout.
  return std::clamp(limit, settings.min_timeout, settings.max_timeout);
}

// The command stays a single argument, so bash itself interprets its quotes, pipes and variables.
std::vector<std::string> shell_command_args(std::string_view command) {
  return {"bash", "--noprofile", "--norc", "-c", std::string(command)};
}

NodeShellTool::NodeShellTool(std::shared_ptr<const NodeExecutor> executor, ShellSettings settings)
    : BaseTool("terminal", "Execute a shell command in the worker environment", shell_schema()),
      executor_(std::move(executor)),
      settings_(settings) {}

// Covers the input's form only; the pattern check, the directory and the executor are left to
// execute.
platform::Status NodeShellTool::validate(std::string_view input) const {
  if (auto in = parse_input(input); !in) return fail(in.error());
  return {};
}

Result<std::string> NodeShellTool::execute(const platform::Context& ctx, std::string_view input) const {
  if (!executor_) return fail("node executor is required");
  auto in = parse_input(input);
  if (!in) return fail(in.error());

  // Comes before the directory is resolved and anything is started, so a blocked command has no
  // effect.
  const security::ApprovalResult approval = security::check_dangerous_command(in->command);
  if (!approval.approved) {
    boost::json::object o;
    o["approved"] = false;
    o["command"] = in->command;
    o["description"] = approval.description;
    o["message"] = approval.message;
    o["pattern_key"] = approval.pattern_key;
    o["status"] = approval.status;
    return json_string(boost::json::value(std::move(o)));
  }

  auto dir = resolve_tool_work_dir(ctx, in->has_working_dir ? in->working_dir : "");
  if (!dir) return fail(platform::wrap(dir.error(), "resolve working directory"));

  const platform::Duration limit = shell_timeout(in->timeout, settings_);
  // Whole seconds for the answer only. A limit of 300 ms is reported as 0 while the executor still
  // gets the full 300 ms.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();

  NodeExecRequest req;
  req.args = shell_command_args(in->command);
  req.working_dir = *dir;
  req.timeout = limit;
  auto res = executor_->exec(ctx, req);
  if (!res) return fail(platform::wrap(res.error(), "execute node shell command"));

  boost::json::object o;
  o["command"] = in->command;
  o["timeout"] = seconds;
  o["working_dir"] = *dir;
  // A timed-out answer carries neither an exit code nor output, so callers must look at timed_out
  // first.
  if (res->timed_out) {
    o["message"] = fmt::format("command timed out after {}s", seconds);
    o["timed_out"] = true;
    return json_string(boost::json::value(std::move(o)));
  }

  const std::string out = shown_stream(res->stdout_text, res->stdout_dropped);
  const std::string err = shown_stream(res->stderr_text, res->stderr_dropped);
  // The line limit applies to the combined text only; "stdout" and "stderr" keep all that was
  // captured. For 120 lines, "output" shows the last 50 while "stdout" has them all.
  const util::TruncatedOutput shown = util::truncate_output(util::combine_output(out, err), kDefaultOutputMaxLines);
  std::string display = fmt::format("[exit_code={}]", res->exit_code);
  if (!shown.text.empty()) display.append("\n").append(shown.text);

  o["display"] = std::move(display);
  o["exit_code"] = res->exit_code;
  o["output"] = shown.text;
  o["stderr"] = err;
  o["stdout"] = out;
  o["total_lines"] = shown.total_lines;
  // Set when either limit took effect: lines dropped here, or bytes dropped earlier during
  // capture.
  o["truncated"] = shown.truncated || res->stdout_dropped > 0 || res->stderr_dropped > 0;
  return json_string(boost::json::value(std::move(o)));
}

}  // namespace malvoss::tools::node
