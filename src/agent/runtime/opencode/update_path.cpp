#include "agent/runtime/opencode/update_path.hpp"

#include "agent/runtime/acp/acp.hpp"
#include "core/logs/logs.hpp"

namespace malvoss::agent::runtime::opencode {

UpdatePath::UpdatePath(platform::Context ctx, std::shared_ptr<acp::Stats> stats, const std::string& work_dir,
                       std::size_t event_buffer, std::size_t update_buffer, std::function<void()> on_first_drop)
    : ctx_(std::move(ctx)),
      stats_(std::move(stats)),
      on_first_drop_(std::move(on_first_drop)),
      events_(event_buffer),
      updates_(update_buffer),
      translator_(stats_) {
  translator_.set_work_dir(work_dir);
}

UpdatePath::~UpdatePath() { close_updates(); }

void UpdatePath::start() {
  thread_ = std::thread([this] { translate(); });
}

void UpdatePath::sink(const acp::SessionNotification& n) {
  {
    std::lock_guard lk(mu_);
    if (updates_closed_) return;
    if (updates_.try_send(n)) {
      ++queued_;
      return;
    }
  }
  if (stats_) stats_->dropped_events.fetch_add(1);
  if (!dropped_once_.exchange(true) && on_first_drop_) on_first_drop_();
}

platform::Status UpdatePath::emit(NodeEvent ev) {
  {
    std::lock_guard lk(mu_);
    if (events_closed_) return {};
  }
  if (auto s = events_.send(ctx_, std::move(ev)); !s) {
    if (s.error().is(platform::ErrChanClosed)) return {};
    return s;
  }
  return {};
}

void UpdatePath::flush() {
  std::unique_lock lk(mu_);
  const std::uint64_t target = queued_;
  ++flushing_;
  cv_.wait(lk, [&] { return handled_.load() >= target || ended_; });
  --flushing_;
}

void UpdatePath::translate() {
  try {
    // Whatever queued up while the last batch was handed on is taken, translated and handed on
    // together: one wake-up per batch on either channel instead of one per update.
    std::vector<acp::SessionNotification> batch;
    std::vector<NodeEvent> out;
    batch.reserve(kBatch);
    for (;;) {
      batch.clear();
      if (!updates_.recv_all(platform::Context::background(), batch, kBatch)) break;
      out.clear();
      for (const auto& n : batch) {
        for (auto& e : translator_.handle(n)) out.push_back(std::move(e));
      }
      const bool sent = static_cast<bool>(events_.send_all(ctx_, out));
      // Counted once their events are on the stream, so that what a flush waited for is ahead of
      // whatever its caller emits next.
      handled_.fetch_add(batch.size());
      // Only a flush waits on the count; the lock orders this wake-up with its check.
      if (flushing_.load() > 0) {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      }
      if (!sent) break;
    }
  } catch (const std::exception& e) {
    core::logs::warnf("opencode acp translator: {}", e.what());
  }
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void UpdatePath::close_updates() {
  {
    std::lock_guard lk(mu_);
    updates_closed_ = true;
  }
  updates_.close();
  if (thread_.joinable()) thread_.join();
}

void UpdatePath::close_events() {
  {
    std::lock_guard lk(mu_);
    events_closed_ = true;
  }
  events_.close();
}

}  // namespace malvoss::agent::runtime::opencode
