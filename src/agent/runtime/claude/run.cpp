// One Claude Code process per run: its files, its start, and the run task with its two stream
// readers.
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/runtime/claude/claude.hpp"
#include "agent/runtime/claude/stream.hpp"
#include "agent/runtime/process/env.hpp"
#include "agent/runtime/process/process.hpp"
#include "core/logs/logs.hpp"
#include "platform/async/sync.hpp"
#include "platform/fs/paths.hpp"
#include "platform/json/json_record.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::claude {

namespace logs = core::logs;
using platform::fail;
using platform::trim_space;

const Error& ErrSessionNotFound = *new Error(Error::make("claude session not found"));

namespace {

constexpr std::size_t kEventCapacity = 32;

// The CLI refuses to resume a session it never saved (a run cut off before its first turn was
// written keeps no transcript, though its init line gave the id): before any init line, one
// result line whose errors hold this text with the id, the same text on standard error, exit 1.
std::string session_not_found_text(std::string_view id) {
  return "No conversation found with session ID: " + std::string(id);
}

struct ResultErrors {
  std::string type{};
  std::vector<std::string> errors{};
  static constexpr auto json_record() {
    using T = ResultErrors;
    return platform::json::record("resultErrors", platform::json::field("type", &T::type),
                                  platform::json::field("errors", &T::errors));
  }
};

bool refuses_resume(std::string_view line, const std::string& refusal) {
  auto got = platform::json::decode<ResultErrors>(line);
  if (!got || got->type != "result") return false;
  return std::find(got->errors.begin(), got->errors.end(), refusal) != got->errors.end();
}

// The CLI's standard input, written by the run task (the prompt) and the driver (answers), and
// closed once by whichever of its three closers comes first.
class Stdin final : public StdinWriter {
 public:
  Stdin(platform::PipeWriter pipe, Context ctx) : pipe_(std::move(pipe)), ctx_(std::move(ctx)) {}

  Status write(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (!pipe_.is_open()) return fail("write |1: file already closed");
    return pipe_.write(ctx_, data);
  }

  void close() {
    std::call_once(closed_, [this] {
      std::lock_guard lk(mu_);
      pipe_.close();
    });
  }

 private:
  std::mutex mu_;
  platform::PipeWriter pipe_;
  const Context ctx_;
  std::once_flag closed_;
};

struct Run {
  Context ctx = Context::background();
  std::shared_ptr<platform::Process> cmd;
  std::shared_ptr<platform::Signal> done;
  std::shared_ptr<Stdin> stdin_pipe;
  platform::PipeReader stdout_pipe;
  platform::PipeReader stderr_pipe;
  platform::Chan<NodeEvent> events{kEventCapacity};
  platform::Chan<cli::InvocationResult> result{1};
  bool approval = false;
  std::string prompt;
  std::string refusal;  // the CLI's text for a session it cannot resume; empty when not resuming
  std::string settings_path;
  std::string mcp_path;
};

void remove_file(const std::string& path) {
  if (!path.empty()) (void)std::remove(path.c_str());
}

bool send_event(const Context& ctx, const platform::Chan<NodeEvent>& events, NodeEvent ev) {
  return events.send(ctx, std::move(ev)).has_value();
}

NodeEvent plain_update(std::string id, std::string content) {
  NodeEvent ev;
  ev.type = std::string(kEventMessageUpdate);
  ev.payload = MessageUpdatePayload{std::move(id), "assistant", std::move(content)};
  return ev;
}

// The standard-error reader: every non-blank line is sent as part of one assistant message and
// kept for the failure text, except a line equal to `skip` (a refused resume, which the runtime
// answers with a fresh session). A line past the limit ends the reading of lines, not of the pipe.
std::string scan_plain_output(const Context& ctx, platform::PipeReader& pipe, const platform::Chan<NodeEvent>& events,
                              std::string_view skip) {
  cli::MessageIDMapper ids;
  std::string text;
  auto read = pipe.reader(ctx);
  auto scan = process::scan_json_lines(read, [&](std::string_view raw) {
    const auto line = trim_space(raw);
    if (line.empty() || (!skip.empty() && line == skip)) return true;
    if (!text.empty()) text += '\n';
    text += line;
    return send_event(ctx, events, plain_update(ids.current_or_new(), std::string(line)));
  });
  if (scan.end == process::ScanEnd::line_too_long) process::discard_rest(read);
  return text;
}

// Why standard output was cut before the result line, if it was.
struct StdoutEnd {
  std::optional<Error> cut;
  bool session_not_found = false;
};

StdoutEnd scan_claude_stdout(Run& run, ClaudeStreamState& state) {
  auto read = run.stdout_pipe.reader(run.ctx);
  StdoutEnd end;
  auto scan = process::scan_json_lines(read, [&](std::string_view line) {
    if (!run.refusal.empty() && state.session_id.empty() && refuses_resume(line, run.refusal)) {
      end.session_not_found = true;
      return true;
    }
    for (auto& ev : parse_claude_line_events(line, state)) {
      if (ev.type.empty()) continue;
      if (!send_event(run.ctx, run.events, std::move(ev))) return false;
    }
    return true;
  });
  if (scan.end == process::ScanEnd::line_too_long || scan.end == process::ScanEnd::read_error) {
    // Drained, so that the CLI never blocks on a full pipe, and its input closed, so that in
    // approval mode it does not wait for answers to what is no longer read; a run whose output
    // was cut before its result line is no success.
    if (state.close_stdin) state.close_stdin();
    process::discard_rest(read);
    if (!state.usage) end.cut = scan.err ? *scan.err : Error::make("read failed");
  }
  return end;
}

// "<detail> (<error>)": the detail is the result text, else the standard-error text.
std::string claude_failure_content(const std::optional<Error>& err, const ClaudeStreamState& state,
                                   std::string_view stderr_text) {
  std::string detail(trim_space(state.result));
  if (detail.empty()) detail = std::string(trim_space(stderr_text));
  if (err && !detail.empty()) return fmt::format("{} ({})", detail, err->message());
  if (err) return err->message();
  return detail;
}

void run_task(const std::shared_ptr<Run>& run) {
  struct Finally {
    Run& run;
    ~Finally() {
      remove_file(run.mcp_path);
      remove_file(run.settings_path);
      run.stdin_pipe->close();
      run.result.close();
      run.events.close();
    }
  } finally{*run};

  const auto prompt = trim_space(run->prompt);
  if (!prompt.empty()) {
    auto line = build_stream_user_message(prompt);
    line.push_back('\n');
    if (auto s = run->stdin_pipe->write(line); !s) {
      (void)run->result.try_send(cli::InvocationResult{.err = platform::wrap(s.error(), "write prompt")});
      return;
    }
  }

  ClaudeStreamState state;
  if (run->approval) {
    state.close_stdin = [pipe = run->stdin_pipe] { pipe->close(); };
  } else {
    run->stdin_pipe->close();
  }

  StdoutEnd out_end;
  std::string stderr_text;
  std::thread out_reader([&] {
    try {
      out_end = scan_claude_stdout(*run, state);
    } catch (const std::exception& e) {
      out_end.cut = Error::make(e.what());
      logs::warnf("claude stdout reader: {}", e.what());
    }
  });
  std::thread err_reader([&] {
    try {
      stderr_text = scan_plain_output(run->ctx, run->stderr_pipe, run->events, run->refusal);
    } catch (const std::exception& e) {
      logs::warnf("claude stderr reader: {}", e.what());
    }
  });
  const Status exit = run->cmd->wait();
  run->done->fire();
  out_reader.join();
  err_reader.join();

  cli::InvocationResult res;
  res.usage = state.usage;
  res.provider_session_id = state.session_id;
  res.message = first_non_empty_string({state.result, state.last_assistant_text});
  if (!exit) {
    if (auto ctx_err = run->ctx.err()) {
      res.err = *ctx_err;
    } else if (out_end.session_not_found && state.session_id.empty()) {
      res.err = Error::with_causes(fmt::format("{} ({})", run->refusal, exit.error().message()),
                                   {ErrSessionNotFound, exit.error()});
    } else {
      res.err = Error::with_causes(claude_failure_content(exit.error(), state, stderr_text), {exit.error()});
    }
  } else if (out_end.cut) {
    res.err = platform::wrap(*out_end.cut, "claude stdout");
  } else if (state.is_error) {
    res.message = state.result.empty() ? std::string("claude execution failed") : state.result;
    res.err = Error::make(res.message);
  } else if (state.result.empty() && !state.last_assistant_text.empty()) {
    // No result line: the last text closes the message, under the id its updates carried.
    if (!send_event(run->ctx, run->events,
                    new_message_end_event(state.last_text_message_id, state.last_assistant_text, Usage{}))) {
      return;
    }
  }
  (void)run->result.try_send(std::move(res));
}

}  // namespace

Invoker::Invoker(std::string binary, const std::map<std::string, std::string>& extra_env)
    : binary_(binary.empty() ? std::string("claude") : std::move(binary)),
      base_env_(process::build_base_env(extra_env)) {}

Result<cli::Invocation> Invoker::invoke(const Context& ctx, const cli::InvocationRequest& req) const {
  auto args = build_args(req);
  const std::string root = cli::task_runtime_root(req.task_dir, req.work_dir);

  auto run = std::make_shared<Run>();
  run->ctx = ctx;
  run->approval = approval_mode(req.permission_mode);
  run->prompt = req.prompt;
  if (req.resume && !req.session_id.empty()) run->refusal = session_not_found_text(req.session_id);

  // A missing home directory leaves the file out silently; a failed write says so.
  if (auto path = tovrin_settings_path(req.session_id)) {
    if (auto s = write_tovrin_settings(*path, build_tovrin_settings(req)); !s) {
      logs::warn_contextf(ctx, "write tovrin settings failed: {}", s.error().message());
    } else {
      run->settings_path = *path;
      args.emplace_back("--settings");
      args.push_back(*path);
    }
  }
  if (!req.mcp_servers.empty() && !req.task_dir.empty()) {
    if (auto path = write_mcp_config(platform::path::join(req.task_dir, ".claude"), req.mcp_servers); !path) {
      logs::warn_contextf(ctx, "write claude mcp config failed: {}", path.error().message());
    } else {
      run->mcp_path = *path;
      args.emplace_back("--mcp-config");
      args.push_back(*path);
    }
  }
  auto remove_files = [&] {
    remove_file(run->mcp_path);
    remove_file(run->settings_path);
  };

  auto env = process::build_run_env(base_env_, req.extra_env);
  env.push_back("CLAUDE_CONFIG_DIR=" + root);
  // As root the CLI refuses to skip permissions outside a sandbox it is told about.
  if (::geteuid() == 0 && bypasses_permissions(req.permission_mode)) env.push_back("IS_SANDBOX=1");

  platform::ProcessOptions opts;
  opts.program = binary_;
  opts.args = std::move(args);
  opts.env = std::move(env);
  opts.dir = req.work_dir;
  opts.in = platform::Redirect::pipe();
  opts.out = platform::Redirect::pipe();
  opts.err = platform::Redirect::pipe();
  opts.wait_delay = std::nullopt;  // the readers own the pipes and read them to their end
  opts.kill_descendants = true;     // the CLI runs its shell commands in groups of their own
  auto proc = platform::Process::start(ctx, std::move(opts));
  if (!proc) {
    remove_files();
    return fail(platform::wrap(proc.error(), "start claude"));
  }
  auto in = proc->take_stdin();
  auto out = proc->take_stdout();
  auto err = proc->take_stderr();
  if (!in || !out || !err) {
    remove_files();
    const char* what = !in ? "create claude stdin pipe" : !out ? "open claude stdout" : "open claude stderr";
    return fail(platform::wrap(Error::make("pipe not available"), what));
  }
  run->cmd = std::make_shared<platform::Process>(std::move(*proc));
  run->done = std::make_shared<platform::Signal>();
  run->stdin_pipe = std::make_shared<Stdin>(std::move(*in), ctx);
  run->stdout_pipe = std::move(*out);
  run->stderr_pipe = std::move(*err);

  cli::Invocation inv;
  inv.process = std::make_shared<process::CmdProcess>(run->cmd, run->done);
  inv.events = run->events;
  inv.result = run->result;
  if (run->approval) inv.responder = std::make_shared<ClaudeApprovalResponder>(run->stdin_pipe);

  std::thread([run] {
    try {
      run_task(run);
    } catch (const std::exception& e) {
      logs::warnf("claude run: {}", e.what());
    }
  }).detach();
  return inv;
}

}  // namespace malvoss::agent::runtime::claude
