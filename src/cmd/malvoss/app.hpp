#pragma once

namespace malvoss::cmd {

// Runs the `malvoss` command line and returns the process exit status.
int run(int argc, char** argv);

}  // namespace malvoss::cmd
