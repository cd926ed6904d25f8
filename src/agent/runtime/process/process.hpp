// Handles on running agent programs and the reader of their JSON-lines output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/text/line_scanner.hpp"

namespace malvoss::platform {
class Process;
class Signal;
}  // namespace malvoss::platform

namespace malvoss::agent::runtime::process {

using platform::Status;

// A running agent program.
class Process {
 public:
  virtual ~Process() = default;
  // The operating-system process id; 0 when there is none.
  virtual pid_t pid() const = 0;
  // Stops the program; never reports a failure.
  virtual Status stop() = 0;
};

inline constexpr platform::Duration kStopGrace = std::chrono::seconds(5);

// A started child (own process group) and the signal its runtime fires once the child's exit
// has been collected. stop() runs once: SIGTERM to the group, SIGKILL to the group when the
// program is still running after `grace` (measured on the clock the child was started with),
// then it waits for the done signal. Later calls, and calls for a child that was collected
// already, return at once.
class CmdProcess final : public Process {
 public:
  CmdProcess(std::shared_ptr<platform::Process> command, std::shared_ptr<platform::Signal> done,
             platform::Duration grace = kStopGrace);
  pid_t pid() const override;
  Status stop() override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<platform::Process> command_;
  std::shared_ptr<platform::Signal> done_;
  const platform::Duration grace_;
  bool closed_ = false;
};

// Why a scan of JSON lines stopped.
enum class ScanEnd {
  visitor,      // the visit function returned false
  end,          // end of input
  read_error,   // the read failed (ScanResult::err)
  line_too_long,  // a line with its "\n" did not fit into 4 MiB (ScanResult::err is ErrTooLong)
};

struct ScanResult {
  ScanEnd end = ScanEnd::end;
  std::optional<platform::Error> err;
};

inline constexpr platform::LineLimits kJsonLineLimits{65536, 4194304};

// Calls `visit` for every line of `read` in order, empty lines included ("\n" separated, a "\r"
// before it dropped, the last line also without "\n"), until it returns false, the input ends,
// a read fails or a line does not fit into 4 MiB with its "\n". A caller whose scan was cut
// reads the rest with discard_rest (a program must never block on a full pipe) and fails its
// run rather than report a short success.
ScanResult scan_json_lines(platform::ReadFn read, const std::function<bool(std::string_view line)>& visit);

// Reads `read` to its end (or its first error), throwing the bytes away.
void discard_rest(const platform::ReadFn& read);

}  // namespace malvoss::agent::runtime::process
