// The run-command outbox dispatcher: gives up rows past their deadline (failing their messages
// in the same transaction), leases due rows and publishes each payload on its subject (a leased
// page all at once, then its acknowledgements), retrying failed publishes on a back-off that
// never runs past the row's deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/automation.hpp"

namespace malvoss::infra::mq {
class Publisher;
class PendingPublish;
}

namespace malvoss::service::conversation {

// Told about rows just expired; an error rolls the expiry back.
class ReliableTaskExpiryProjector {
 public:
  virtual ~ReliableTaskExpiryProjector() = default;
  virtual platform::Status project_expired_reliable_tasks(const platform::Context& ctx,
                                                          std::span<const types::ReliableTask> rows) const = 0;
};

// A projector that can run inside the expiry transaction; preferred when offered.
class TransactionalReliableTaskExpiryProjector {
 public:
  virtual ~TransactionalReliableTaskExpiryProjector() = default;
  virtual platform::Status project_expired_reliable_tasks_tx(const platform::Context& ctx, const platform::sql::Db& tx,
                                                             std::span<const types::ReliableTask> rows) const = 0;
};

// Fails, with "queue_start_timeout", the messages of expired "session_message" rows that are
// still "pending"; messages a run took up keep their state.
class SessionMessageTaskExpiryProjector final : public ReliableTaskExpiryProjector,
                                                public TransactionalReliableTaskExpiryProjector {
 public:
  explicit SessionMessageTaskExpiryProjector(platform::sql::Db db) : db_(std::move(db)) {}
  platform::Status project_expired_reliable_tasks(const platform::Context& ctx,
                                                  std::span<const types::ReliableTask> rows) const override;
  platform::Status project_expired_reliable_tasks_tx(const platform::Context& ctx, const platform::sql::Db& tx,
                                                     std::span<const types::ReliableTask> rows) const override;

 private:
  platform::sql::Db db_;
};

struct ReliableTaskDispatcherOptions {
  platform::Duration scan_interval = std::chrono::seconds(1);
  platform::Duration lease = std::chrono::seconds(30);
  int page = 50;            // rows leased per scan
  int expiry_passes = 50;   // rows expired per scan, one transaction each
  // Delay after the n-th failed attempt (from 0); the last entry repeats.
  std::vector<platform::Duration> retry_schedule = {std::chrono::seconds(1), std::chrono::seconds(5),
                                                    std::chrono::seconds(15), std::chrono::seconds(60),
                                                    std::chrono::seconds(300)};
  std::string owner;  // "": "reliable-task-dispatcher-<Unix nanoseconds at construction>"
  // PostgreSQL: run also LISTENs for new rows, so a post committed by any instance wakes it;
  // a lost listening connection is tried again after `listen_retry` (and its return scans).
  bool listen = true;
  platform::Duration listen_retry = std::chrono::seconds(1);
  const platform::Clock* clock = nullptr;  // null: the system clock
};

// Several dispatchers may share one database: a row is leased by one of them at a time and an
// attempt is recorded only by its lease holder. Delivery is at least once (a publish whose
// record failed goes out again after the lease, with the same envelope id).
class ReliableTaskDispatcher {
 public:
  ReliableTaskDispatcher(platform::sql::Db db, std::shared_ptr<infra::mq::Publisher> publisher,
                         std::shared_ptr<const ReliableTaskExpiryProjector> expiry = nullptr,
                         ReliableTaskDispatcherOptions options = {});

  // Scans at once, then on every tick and every wake-up, until ctx ends; a scan that filled its
  // page scans again at once. On PostgreSQL a notification of a new row wakes it too. The
  // expiry passes run at most once per scan interval, so a burst of posts, each waking a
  // scan, is not slowed by them (a row past its deadline is never leased anyway). Never
  // throws.
  void run(const platform::Context& ctx);
  // Wakes run for a scan now (a committed post); wake-ups that find one waiting are dropped.
  void wake() const;

  // One scan at the clock's now: expiry passes, then lease and publish. True when the lease
  // filled its page (more rows may be due).
  bool scan(const platform::Context& ctx);
  // Up to the option's passes, one row and its projection per transaction; the rows expired.
  int expire_due(const platform::Context& ctx, platform::TimePoint now);
  void publish_one(const platform::Context& ctx, const types::ReliableTask& row);

  const std::string& owner() const noexcept { return options_.owner; }

 private:
  platform::Result<std::unique_ptr<infra::mq::PendingPublish>> send(const platform::Context& ctx,
                                                                    const types::ReliableTask& row);
  static platform::Status settle(const platform::Context& ctx,
                                 platform::Result<std::unique_ptr<infra::mq::PendingPublish>>& sent);
  // A scan of run: expiry passes only when a scan interval has passed since the last ones.
  bool run_scan(const platform::Context& ctx);
  // Lease and publish at `now`; true when the lease filled its page.
  bool dispatch_due(const platform::Context& ctx, platform::TimePoint now);
  // The row's next attempt on the retry schedule, capped at its deadline.
  platform::TimePoint next_attempt_after(const types::ReliableTask& row) const;
  void record_attempt(const platform::Context& ctx, const types::ReliableTask& row, const platform::Status& published);
  const platform::Clock& clock() const { return options_.clock ? *options_.clock : platform::system_clock(); }

  platform::sql::Db db_;
  std::shared_ptr<infra::mq::Publisher> publisher_;
  std::shared_ptr<const ReliableTaskExpiryProjector> expiry_;
  ReliableTaskDispatcherOptions options_;
  platform::Chan<bool> wake_{1};
  std::optional<platform::TimePoint> last_expiry_;  // run's own
};

}  // namespace malvoss::service::conversation
