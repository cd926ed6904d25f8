#include "cmd/malvoss/app.hpp"

#include <cstdio>
#include <string_view>

namespace malvoss::cmd {

namespace {
constexpr std::string_view kHelp =
    "malvoss runs AI coding agents: a local control plane with a browser workbench,\n"
    "a node agent, a multi-tenant API server, task workers and a model router.\n"
    "\n"
    "Usage:\n"
    "  malvoss [command]\n"
    "\n"
    "No process mode is available in this build yet.\n";
}  // namespace

int run(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
  return 0;
}

}  // namespace malvoss::cmd
