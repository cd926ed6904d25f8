// How the terminal tool runs a program: one small interface, one implementation that starts a
// local process (its own process group) and captures both output streams in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::tools::node {

struct NodeExecRequest {
  std::vector<std::string> args;       // program, then its arguments
  std::optional<std::string> stdin_text;  // nullopt: no input
  std::string working_dir;             // blank: this process's working directory
  std::map<std::string, std::string> env;  // extra variables over the sanitised environment
  platform::Duration timeout{0};       // zero or less: none
};

struct NodeExecResult {
  // What the program wrote, each stream cut to its last capture_limit bytes.
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t stdout_dropped = 0;  // bytes cut from the front of standard output
  std::uint64_t stderr_dropped = 0;
  int exit_code = 0;  // -1 when timed out or unknown (a signal)
  bool timed_out = false;
};

class NodeExecutor {
 public:
  virtual ~NodeExecutor() = default;
  virtual platform::Result<NodeExecResult> exec(const platform::Context& ctx,
                                                const NodeExecRequest& req) const = 0;
};

struct ExecSettings {
  // Per stream; a command printing gigabytes keeps only its last part.
  std::size_t capture_limit = 256 * 1024;
  // How long the pipes may stay open after the program ended or was killed (a grandchild
  // outside the group can hold them forever).
  platform::Duration wait_delay = std::chrono::seconds(5);
};

// Runs the program with the sanitised environment. The time limit or the run's cancellation
// kills the program's whole process group. Outcomes, in this order: the caller's context ended
// (its error); the time limit passed (timed_out, exit code -1); the program exited non-zero (its
// code, no error); it could not be started (that error); else exit code 0.
class LocalExecutor final : public NodeExecutor {
 public:
  explicit LocalExecutor(ExecSettings settings = {}) : settings_(settings) {}
  platform::Result<NodeExecResult> exec(const platform::Context& ctx,
                                        const NodeExecRequest& req) const override;

 private:
  ExecSettings settings_;
};

}  // namespace malvoss::tools::node
