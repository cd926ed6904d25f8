/*
 * Stops a child process once and splits a byte stream into lines for a visitor. Stopping marks the
 * handle closed under the mutex, then signals and waits on copies of the shared pointers, so pid()
 * can still answer during the grace. A scan reports why it ended.
 */
#include "agent/runtime/process/process.hpp"

#include <array>
#include <utility>

#include "platform/async/sync.hpp"
#include "platform/base/context.hpp"
#include "platform/process/process.hpp"

namespace malvoss::agent::runtime::process {

CmdProcess::CmdProcess(std::shared_ptr<platform::Process> command, std::shared_ptr<platform::Signal> done,
                       platform::Duration grace)
    : command_(std::move(command)), done_(std::move(done)), grace_(grace) {}

pid_t CmdProcess::pid() const {
  std::lock_guard lk(mu_);
  if (!command_) return 0;
  const pid_t p = command_->pid();
  return p > 0 ? p : 0;
}

Status CmdProcess::stop() {
  std::shared_ptr<platform::Process> command;
  std::shared_ptr<platform::Signal> done;
  {
    // The flag and the copies belong to one critical section: of two concurrent callers one goes
    // on to signal, the other returns without waiting for it.
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    command = command_;
    done = done_;
  }
  if (!command || command->pid() <= 0) return {};
  // Returns at once for a collected child; otherwise once the program has exited.
  command->stop(grace_);
  if (done) (void)done->wait(platform::Context::background());
  return {};
}

ScanResult scan_json_lines(platform::ReadFn read, const std::function<bool(std::string_view line)>& visit) {
  platform::LineScanner scanner(std::move(read), kJsonLineLimits);
  while (scanner.scan()) {
    if (!visit(scanner.line())) return {ScanEnd::visitor, std::nullopt};
  }
  // scan() returns false for a plain end and for failures alike; only the stored error tells them
  // apart.
  const auto& err = scanner.err();
  if (!err) return {ScanEnd::end, std::nullopt};
  if (err->is(platform::ErrTooLong)) return {ScanEnd::line_too_long, err};
  return {ScanEnd::read_error, err};
}

void discard_rest(const platform::ReadFn& read) {
  std::array<char, 65536> buf;
  while (true) {
    auto n = read(buf);
    if (!n || *n == 0) return;
  }
}

}  // namespace malvoss::agent::runtime::process
