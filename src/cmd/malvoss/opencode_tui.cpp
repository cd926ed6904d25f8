/*
 * Attaches an OpenCode terminal UI to the service that the user's node agent published. The
 * launcher reads the published address and password, waits until the service accepts them, finds
 * the program, and runs it with the password in its environment. These steps go through
 * OpenCodeTUIDeps, whose process() fills in the real ones, so the sequence itself touches no
 * global state. The first failing step ends the launch.
 */
#include "cmd/malvoss/opencode_tui.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "agentd/config/config.hpp"
#include "agentd/opencode/client.hpp"
#include "agentd/supervisor/process.hpp"
#include "cmd/malvoss/defaults.hpp"
#include "cmd/malvoss/unified.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

extern char** environ;

namespace malvoss::cmd {

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Status;

namespace {

Error wrap_with(const Error& cause, std::string text) { return Error::with_causes(std::move(text), {cause}); }

// Waits `d` on `clock`; false when the context ended first.
bool pause(const Context& ctx, platform::Clock& clock, platform::Duration d) {
  // Held by shared pointer because the callbacks own a copy too: one that runs late still finds a
  // live mutex and flag after this function has returned.
  struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto f = std::make_shared<Flag>();
  auto timer = clock.after(d, [f] {
    std::lock_guard lock(f->mu);
    f->fired = true;
    f->cv.notify_all();
  });
  auto hook = ctx.on_cancel([f] { f->cv.notify_all(); });
  std::unique_lock lock(f->mu);
  f->cv.wait(lock, [&] { return f->fired || ctx.done(); });
  hook.stop();
  timer->stop();
  // Cancellation wins when both happened: a timer that fired does not turn an ended context into a
  // full wait.
  return !ctx.done();
}

}  // namespace

std::string open_code_binary_from_env(const Environment& env) {
  // A value of only spaces counts as unset.
  std::string v(platform::trim_space(env.get("MALVOSS_OPENCODE_BIN")));
  return v.empty() ? "opencode" : v;
}

std::string configured_open_code_binary(const Environment& env) {
  // Best effort: a file that cannot be read leaves the agent's own default.
  if (auto file = load_config_file(resolve_config_path(env), false, env)) {
    // The first source that decodes decides, even if its binary is empty; the agent file is
    // consulted only when this one gives no usable configuration.
    if (auto text = agent_base(*file)) {
      if (auto cfg = agentd::config::decode(*text)) return cfg->opencode.binary;
    }
  }
  const std::string agent_file = default_agent_config_path(env);
  struct stat st {};
  if (::stat(agent_file.c_str(), &st) == 0) {
    if (auto cfg = agentd::config::load(agent_file)) return cfg->opencode.binary;
  }
  return "";
}

platform::Result<std::string> locate_open_code(std::string_view binary) {
  return agentd::supervisor::locate_binary(binary);
}

Status wait_service_ready(const Context& ctx, const agentd::servicefile::Info& info, ServiceReadiness s) {
  using namespace std::chrono_literals;
  // The settings are a private copy, so replacing zero or negative values here does not affect the
  // caller.
  if (s.timeout <= platform::Duration::zero()) s.timeout = 5s;
  if (s.poll <= platform::Duration::zero()) s.poll = 250ms;
  if (s.request <= platform::Duration::zero()) s.request = 2s;
  platform::Clock& clock = s.clock ? *s.clock : platform::system_clock();
  agentd::opencode::ClientOptions co;
  co.password = info.password;
  co.request_timeout = s.request;
  platform::http::ClientOptions ho;
  ho.timeout = s.request;
  agentd::opencode::Client client(info.url, platform::http::Client(ho), co);
  const auto deadline = clock.now() + s.timeout;
  for (;;) {
    // Each attempt gets its own limit under the caller's context, so one hanging request cannot
    // consume the whole wait.
    auto [rctx, cancel] = platform::with_timeout(ctx, s.request);
    auto st = client.health(rctx);
    cancel();
    if (st) return {};
    // Repeating the request with the same password would not help, so this leaves the loop at
    // once, while other failures are retried.
    if (platform::is(st.error(), agentd::opencode::ErrUnauthorized)) {
      return fail(wrap_with(st.error(), fmt::format("shared OpenCode service rejected credentials at {}: {}", info.url,
                                                st.error().message())));
    }
    // Checked only after a failed attempt, so at least one request is made however short the
    // timeout. The limit can be overrun by one request: with the defaults, an attempt begun at 4.9
    // s may last until about 6.9 s.
    if (clock.now() >= deadline) {
      return fail(wrap_with(st.error(), fmt::format("shared OpenCode service is not available at {}: {}", info.url,
                                                st.error().message())));
    }
    if (!pause(ctx, clock, s.poll)) {
      const Error e = ctx.err().value_or(platform::ErrCanceled);
      return fail(wrap_with(e, "wait for shared OpenCode service: " + e.message()));
    }
  }
}

Status run_open_code_tui_with(const Context& ctx, const OpenCodeTUIOptions& opts, const OpenCodeTUIDeps& deps) {
  auto info = deps.read_service();
  if (!info) {
    // A missing service file means that no agent is running, so the user gets an instruction;
    // other read errors keep their detail.
    if (platform::is(info.error(), platform::ErrNotExist)) {
      return fail("no running malvoss agent found for this user; start `malvoss agent` first");
    }
    return fail(platform::wrap(info.error(), "read malvoss agent service info"));
  }
  if (auto st = deps.wait_ready(ctx, *info); !st) return st;
  const std::string binary = opts.binary.empty() ? "opencode" : opts.binary;
  auto path = deps.look_path(binary);
  if (!path) {
    return fail(wrap_with(path.error(), fmt::format("find opencode executable {}: {}", platform::go_quote(binary),
                                                path.error().message())));
  }
  // The directory is positional and goes last, after the options. With a session and a directory
  // the result is: --server URL --session ses_1 /src/p.
  std::vector<std::string> args = {"--server", info->url};
  if (opts.cont) args.push_back("--continue");
  if (!opts.session_id.empty()) {
    args.push_back("--session");
    args.push_back(opts.session_id);
  }
  if (!opts.directory.empty()) args.push_back(opts.directory);
  std::vector<std::string> env;
  for (const auto& e : deps.environ) {
    // Both inherited variables are dropped before the published password is added. Otherwise the
    // child could receive two entries of the same name, or a shell password meant for another
    // server.
    if (e.starts_with("OPENCODE_PASSWORD=") || e.starts_with("OPENCODE_SERVER_PASSWORD=")) continue;
    env.push_back(e);
  }
  env.push_back("OPENCODE_PASSWORD=" + info->password);
  if (auto st = deps.run(ctx, *path, args, env); !st) return fail(platform::wrap(st.error(), "run opencode"));
  return {};
}

Status run_open_code_exec(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  platform::ProcessOptions o;
  o.program = path;
  o.args = args;
  o.env = env;
  o.in = platform::Redirect::inherit();
  o.out = platform::Redirect::inherit();
  o.err = platform::Redirect::inherit();
  o.wait_delay.reset();
  auto proc = platform::Process::start(ctx, std::move(o));
  if (!proc) return fail(proc.error());
  // The child runs in a process group of its own; a TUI needs the terminal's foreground, and
  // gets it back to us when it ends.
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  // Once the child's group owns the terminal, this process is in the background, and taking the
  // terminal back would raise SIGTTOU, which stops a process by default. It is ignored only after
  // the child has started, since an ignored signal would be inherited across exec.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  if (tty) {
    ::sigaction(SIGTTOU, &ignore, &old);
    ::tcsetpgrp(STDIN_FILENO, proc->pid());
  }
  auto st = proc->wait();
  if (tty) {
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    ::sigaction(SIGTTOU, &old, nullptr);
  }
  return st;
}

OpenCodeTUIDeps OpenCodeTUIDeps::process() {
  OpenCodeTUIDeps d;
  d.read_service = [] { return agentd::servicefile::read(); };
  // The lambda supplies the defaulted settings argument, because default arguments are not part of
  // a function's type.
  d.wait_ready = [](const Context& ctx, const agentd::servicefile::Info& info) { return wait_service_ready(ctx, info); };
  d.look_path = locate_open_code;
  d.run = run_open_code_exec;
  // Copies the strings now, so later changes to the process environment do not reach the launch.
  for (char** e = ::environ; e && *e; ++e) d.environ.emplace_back(*e);
  return d;
}

Status run_open_code_tui(const Context& ctx, const OpenCodeTUIOptions& opts) {
  return run_open_code_tui_with(ctx, opts, OpenCodeTUIDeps::process());
}

}  // namespace malvoss::cmd
