#include "cmd/malvoss/app.hpp"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/malvoss/commands.hpp"
#include "cmd/malvoss/log_split.hpp"
#include "cmd/malvoss/server.hpp"
#include "core/lifecycle/lifecycle.hpp"
#include "core/logs/behind.hpp"
#include "core/logs/logs.hpp"

#ifndef MALVOSS_VERSION
#define MALVOSS_VERSION "dev"
#endif

namespace malvoss::cmd {

namespace {

// Standard-output log outputs write to descriptor 1 itself rather than to a copy of it: under
// the --json split descriptor 1 is the pipe, and the split's finisher can only end its copier
// when no copy of the pipe's write end is left open. Then the process default logger, built
// before the split, is rebuilt in its start-up form so that its records go through the split
// too.
void route_logs_through_stdout() {
  core::logs::Environment env = core::logs::environment();
  env.stdout_sink = [] { return std::make_shared<core::logs::FdSink>(STDOUT_FILENO, false); };
  core::logs::set_environment(std::move(env));
  core::logs::LogsConfig start_up;
  start_up.loggers["default"] = {};
  (void)core::logs::reload_config("-", start_up);
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto finish = redirect_logs_to_stderr(args);
  route_logs_through_stdout();
  // The lifecycle ends the process without running exit handlers: the split is drained by one
  // of its closers, after the command's work has written its output.
  core::lifecycle::std_lifecycle().add_close_func([finish] {
    core::logs::drain_fd_writes();  // queued records still go through the split
    finish();
    return platform::Status{};
  });
  State state;
  state.env = Environment::process();
  state.version = MALVOSS_VERSION;
  state.modes = ModeDeps::process(state.env, state.version);
  state.run_server = [](ServerStart start) -> platform::Status { run_server(std::move(start)); };
  auto root = new_root_command(state);
  const bool ok = static_cast<bool>(root->execute(args));
  finish();
  return ok ? 0 : 1;
}

}  // namespace malvoss::cmd
