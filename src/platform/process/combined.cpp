#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/process.hpp"

namespace malvoss::platform {

std::vector<std::string> environment_with(std::span<const std::string> extra) {
  std::vector<std::string> env = environment_without_own_secrets();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

CombinedOutput run_combined(const Context& ctx, std::span<const std::string> argv, std::string_view dir,
                            std::optional<std::vector<std::string>> env) {
  CombinedOutput r;
  if (argv.empty()) {
    r.status = fail("exec: no command");
    return r;
  }
  ProcessOptions cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.dir = std::string(dir);
  // The worker's git commands run hooks from repositories an agent wrote: its tokens stay out.
  cmd.env = env ? std::move(env) : std::optional(environment_without_own_secrets());
  // The sink runs on the process's I/O thread; wait() returns only after the last call.
  auto out = std::make_shared<std::string>();
  cmd.out = Redirect::capture([out](std::string_view chunk) { out->append(chunk); });
  cmd.err = Redirect::to_stdout();
  auto p = Process::start(ctx, std::move(cmd));
  if (!p) {
    r.status = fail(p.error());
    return r;
  }
  r.status = p->wait();
  r.exit = p->exit_status();
  r.output = std::move(*out);
  return r;
}

}  // namespace malvoss::platform
