#include "cmd/malvoss/app.hpp"

#include <string>
#include <vector>

#include "cmd/malvoss/commands.hpp"
#include "cmd/malvoss/log_split.hpp"
#include "cmd/malvoss/logging.hpp"

#ifndef MALVOSS_VERSION
#define MALVOSS_VERSION "dev"
#endif

namespace malvoss::cmd {

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto finish = redirect_logs_to_stderr(args);
  StdoutLogging logging;
  State state;
  state.env = Environment::process();
  state.log = &logging;
  state.version = MALVOSS_VERSION;
  auto root = new_root_command(state);
  const bool ok = static_cast<bool>(root->execute(args));
  finish();
  return ok ? 0 : 1;
}

}  // namespace malvoss::cmd
