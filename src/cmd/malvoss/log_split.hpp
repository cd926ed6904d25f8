// Keeping log lines off standard output when the caller asked for machine-readable output.
//
// With "--json" on the command line, standard output becomes a pipe; a copier thread reads it
// line by line and sends structured log records to standard error and everything else (the
// command's own output) to the real standard output. Loggers keep writing to "standard
// output" and never need to know.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace malvoss::cmd {

// A JSON object whose member "lvl" (name matched without regard to case) is a non-empty text.
bool is_zap_log_line(std::string_view line);

// Installs the split when one of `args` is exactly "--json" ("--json=true" does not count).
// Returns the finisher, which drains the pipe and puts the real standard output back; it runs
// at most once (also at process exit, so no output is lost on an early exit). Without the
// switch, or when no pipe can be made, nothing changes and the finisher does nothing.
std::function<void()> redirect_logs_to_stderr(const std::vector<std::string>& args);

}  // namespace malvoss::cmd
