// A child-process handle for test fixtures over platform::Process: start a server program, send its
// output to a log file, and make sure nothing it started outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/process/process.hpp"

namespace malvoss::testing {

// The absolute path of `name`, looked up in PATH unless it contains a slash.
// Fails with "<name>: executable not found in PATH".
platform::Result<std::filesystem::path> find_executable(std::string_view name);

// "exit status N" or "killed by signal N (SIGNAME)" for a waitpid()-style status.
std::string describe_wait_status(int status);

// Runs `node script args...` to its end and answers what it wrote on standard output (its
// standard error goes to the test's), or why it could not start or did not exit 0. `env` (nullopt:
// the test's own) is the program's whole environment. For the npm peers the tests compare with.
platform::Result<std::string> node_output(const std::filesystem::path& script, std::vector<std::string> args,
                                          std::optional<std::vector<std::string>> env = std::nullopt);

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv{};  // argv[0] is looked up in PATH
    std::vector<std::pair<std::string, std::string>> env{};  // set over the inherited environment
    std::filesystem::path cwd{};  // empty: the caller's
    std::filesystem::path log{};  // stdout and stderr appended here; empty: discarded
    std::chrono::milliseconds grace{5000};  // stop(): SIGTERM, then SIGKILL after this long
  };

  // Starts the program without a shell, in a process group of its own, stdin from /dev/null.
  static platform::Result<ChildProcess> spawn(Options opts);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // stop()

  // -1 once collected.
  pid_t pid() const noexcept { return proc_ ? proc_->pid() : -1; }
  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& log() const noexcept { return log_; }

  // True until the program has ended (does not collect it).
  bool running() const;

  // Blocks until the program ends. Either way, whatever else is left in its process group is
  // killed. Returns the status in waitpid() form; later calls return the same status.
  int wait();

  // SIGTERM to the process group, SIGKILL after the grace period, then wait().
  int stop();

  // The last `max_bytes` of the log, for error messages.
  std::string log_tail(std::size_t max_bytes = 4000) const;

 private:
  explicit ChildProcess(platform::Process proc) : proc_(std::move(proc)) {}

  std::optional<platform::Process> proc_;  // empty once collected
  int status_ = 0;
  std::string name_;
  std::filesystem::path log_;
  std::chrono::milliseconds grace_{0};
};

// Polls a TCP connect to 127.0.0.1:port until it succeeds or `timeout` passes. With `child`,
// fails as soon as the child ends, quoting its exit status and log tail.
platform::Status wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout,
                               ChildProcess* child = nullptr);

}  // namespace malvoss::testing
