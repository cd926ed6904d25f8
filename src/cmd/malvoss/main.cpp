// The one executable: the command tree selects the process mode.
#include "cmd/malvoss/app.hpp"

int main(int argc, char** argv) { return malvoss::cmd::run(argc, argv); }
