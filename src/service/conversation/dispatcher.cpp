/*
 * Moves reliable-task rows from the database to the message bus. A scan expires overdue rows,
 * leases a page of due ones, starts all their publishes, waits for the answers and writes each
 * outcome back under the owner's name. The loop in run repeats this on a tick or when a token
 * arrives in wake_, which callers and the PostgreSQL listener thread both fill. Failures along the
 * way are logged and left to a later scan, so the rows in the database, not memory, carry the
 * state of the work.
 */
#include "service/conversation/dispatcher.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <thread>
#include <utility>
#include <fmt/format.h>

#include "core/logs/logs.hpp"
#include "infra/db/run_dispatch_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/mq/bus.hpp"
#include "platform/async/select.hpp"
#include "platform/async/ticker.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/listen.hpp"

namespace malvoss::service::conversation {

namespace db = infra::db;
namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Status;
using platform::TimePoint;

Status SessionMessageTaskExpiryProjector::project_expired_reliable_tasks(
    const Context& ctx, std::span<const types::ReliableTask> rows) const {
  // A closed handle counts as success, since an error from a projector would roll the expiry back.
  // This variant writes through the projector's own handle, outside the caller's transaction.
  if (!db_.is_open()) return {};
  return project_expired_reliable_tasks_tx(ctx, db_, rows);
}

Status SessionMessageTaskExpiryProjector::project_expired_reliable_tasks_tx(
    const Context& ctx, const sql::Db& tx, std::span<const types::ReliableTask> rows) const {
  if (!tx.is_open()) return {};
  std::vector<std::uint64_t> ids;
  for (const auto& row : rows) {
    if (row.source_type != "session_message") continue;
    std::uint64_t id = 0;
    const auto* end = row.source_id.data() + row.source_id.size();
    auto [p, ec] = std::from_chars(row.source_id.data(), end, id);
    // The whole text must be a positive number: "42" passes, while "42x", "" and "0" are skipped.
    // A skipped row raises no error, so it still expires.
    if (ec != std::errc() || p != end || id == 0) continue;
    ids.push_back(id);
  }
  return db::fail_pending_session_messages(ctx, tx, ids, db::kReliableTaskExpiredError);
}

ReliableTaskDispatcher::ReliableTaskDispatcher(sql::Db db, std::shared_ptr<infra::mq::Publisher> publisher,
                                               std::shared_ptr<const ReliableTaskExpiryProjector> expiry,
                                               ReliableTaskDispatcherOptions options)
    : db_(std::move(db)), publisher_(std::move(publisher)), expiry_(std::move(expiry)), options_(std::move(options)) {
  // Leases and attempt records are tied to this name, so dispatchers sharing a database need
  // different ones.
  if (options_.owner.empty()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock().now().time_since_epoch()).count();
    options_.owner = fmt::format("reliable-task-dispatcher-{}", ns);
  }
  // next_attempt_after clamps its index to the last entry and so needs at least one.
  if (options_.retry_schedule.empty()) options_.retry_schedule = ReliableTaskDispatcherOptions{}.retry_schedule;
  // With a page of 0 an empty lease would count as full, and run would scan again without ever
  // waiting.
  if (options_.page <= 0) options_.page = 50;
  if (options_.expiry_passes <= 0) options_.expiry_passes = 50;
  if (options_.scan_interval <= platform::Duration::zero()) options_.scan_interval = std::chrono::seconds(1);
}

// Does not block: the channel holds one token, and one is enough because the scan it starts looks
// at all due rows.
void ReliableTaskDispatcher::wake() const { wake_.try_send(true); }

void ReliableTaskDispatcher::run(const Context& ctx) {
  if (!db_.is_open() || !publisher_) {
    core::logs::warn_contextf(ctx, "run dispatch outbox disabled: missing database or publisher");
    return;
  }
  platform::Ticker ticker(const_cast<platform::Clock&>(clock()), options_.scan_interval);
  // Rows posted through other instances of this database wake this one; the listener runs
  // as long as this loop.
  struct Listener {
    std::pair<Context, platform::CancelFunc> scope;
    std::thread thread;
    // Cancels before joining, because the listener works until its context ends. Without a
    // listener the thread is not joinable and the join is skipped.
    ~Listener() {
      scope.second();
      if (thread.joinable()) thread.join();
    }
  } listener{platform::with_cancel(ctx), {}};
  if (options_.listen && db_.dialect() == sql::Dialect::postgres) {
    sql::ListenOptions lo;
    lo.retry_delay = options_.listen_retry;
    lo.clock = const_cast<platform::Clock*>(&clock());
    lo.on_listening = [this] { wake(); };  // rows posted while nobody listened
    lo.on_error = [ctx](const platform::Error& e) {
      core::logs::warn_contextf(ctx, "reliable task listener: {}", e.message());
    };
    listener.thread = std::thread([this, lctx = listener.scope.first, lo = std::move(lo)] {
      // An exception that left the thread function would end the whole process.
      try {
        (void)sql::listen(lctx, db_, {std::string(db::kReliableTaskChannel)}, [this](const sql::Notification&) { wake(); },
                          lo);
      } catch (const std::exception& e) {
        core::logs::warn_contextf(lctx, "reliable task listener: {}", e.what());
      }
    });
  }
  for (;;) {
    try {
      // A full page means more rows may be due: drain before waiting.
      while (run_scan(ctx) && !ctx.err()) {
      }
    } catch (const std::exception& e) {
      core::logs::warn_contextf(ctx, "run dispatch scan: {}", e.what());
    }
    platform::RecvCase<TimePoint> tick(ticker.chan());
    platform::RecvCase<bool> woken(wake_);
    // False means that ctx ended. Which of the two cases fired does not matter, since both lead to
    // the same scan.
    if (!platform::select(ctx, tick, woken)) return;
  }
}

bool ReliableTaskDispatcher::scan(const Context& ctx) {
  const auto now = clock().now();
  // Unlike run_scan, this expires on each call and leaves last_expiry_ untouched.
  expire_due(ctx, now);
  return dispatch_due(ctx, now);
}

bool ReliableTaskDispatcher::run_scan(const Context& ctx) {
  const auto now = clock().now();
  // With a 1 s interval and the last passes at 10.0 s, a scan at 10.4 s skips them and one at 11.0
  // s runs them. The middle test covers a clock set back, which would otherwise stop expiry until
  // it caught up.
  if (!last_expiry_ || now < *last_expiry_ || now - *last_expiry_ >= options_.scan_interval) {
    // Set before the passes, so that passes that throw also wait out the interval.
    last_expiry_ = now;
    expire_due(ctx, now);
  }
  return dispatch_due(ctx, now);
}

bool ReliableTaskDispatcher::dispatch_due(const Context& ctx, TimePoint now) {
  auto leased = db::lease_reliable_tasks(ctx, db_, now, options_.owner, options_.lease, options_.page);
  if (!leased) {
    core::logs::warn_contextf(ctx, "lease run dispatches: {}", leased.error().message());
    return false;
  }
  // The whole page travels at once; the acknowledgements are collected, then each row's
  // attempt is recorded.
  std::vector<platform::Result<std::unique_ptr<infra::mq::PendingPublish>>> sent;
  sent.reserve(leased->size());
  // sent, outcomes and *leased share one order; the recording loop below pairs them by index.
  for (const auto& row : *leased) sent.push_back(send(ctx, row));
  std::vector<Status> outcomes;
  outcomes.reserve(sent.size());
  for (auto& one : sent) outcomes.push_back(settle(ctx, one));
  sent.clear();
  // The acknowledged rows are recorded together, the failed ones one by one.
  std::vector<db::PublishedReliableTask> published;
  published.reserve(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& row = (*leased)[i];
    if (!outcomes[i]) {
      record_attempt(ctx, row, outcomes[i]);
      continue;
    }
    // Holds a pointer into *leased, which therefore has to outlive the recording call below.
    published.push_back({row.id, next_attempt_after(row), row.attempt_count + 1, &row.payload.text});
  }
  if (auto st = db::record_reliable_task_publishes(ctx, db_, options_.owner, published); !st) {
    core::logs::warn_contextf(ctx, "record {} published reliable tasks: {}", published.size(), st.error().message());
  }
  // Counts leased rows, not published ones: with a page of 50, 50 rows give true and 49 give
  // false, whatever became of their publishes.
  return static_cast<int>(leased->size()) >= options_.page;
}

int ReliableTaskDispatcher::expire_due(const Context& ctx, TimePoint now) {
  int total = 0;
  // The two projector interfaces are unrelated, so this asks the object itself whether it also
  // offers the transactional one. Without a projector the result is null.
  const auto* tx_projector = dynamic_cast<const TransactionalReliableTaskExpiryProjector*>(expiry_.get());
  for (int pass = 0; pass < options_.expiry_passes; ++pass) {
    std::size_t expired = 0;
    auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      auto out = db::expire_reliable_tasks(ctx, tx, now, 1);
      if (out.error) return fail(*out.error);
      if (out.rows.empty()) return {};
      if (tx_projector != nullptr) {
        if (auto p = tx_projector->project_expired_reliable_tasks_tx(ctx, tx, out.rows); !p) return p;
      } else if (expiry_) {
        if (auto p = expiry_->project_expired_reliable_tasks(ctx, out.rows); !p) return p;
      }
      // Set only after the projection succeeded, so a failed or empty pass adds nothing to the
      // total.
      expired = out.rows.size();
      return {};
    });
    if (!st) {
      core::logs::warn_contextf(ctx, "expire reliable tasks: {}", st.error().message());
      // Leaves the remaining passes to a later scan.
      break;
    }
    if (expired == 0) break;
    total += static_cast<int>(expired);
    core::logs::warn_contextf(ctx, "expired {} queued reliable tasks", expired);
  }
  return total;
}

platform::Result<std::unique_ptr<infra::mq::PendingPublish>> ReliableTaskDispatcher::send(
    const Context& ctx, const types::ReliableTask& row) {
  if (!platform::json::valid(row.payload.text)) return fail("payload is not valid JSON");
  try {
    return publisher_->send_publish(ctx, row.destination, row.payload);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Status ReliableTaskDispatcher::settle(const Context& ctx,
                                      platform::Result<std::unique_ptr<infra::mq::PendingPublish>>& sent) {
  if (!sent) return fail(sent.error());
  try {
    return (*sent)->wait(ctx);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

void ReliableTaskDispatcher::publish_one(const Context& ctx, const types::ReliableTask& row) {
  // The row should be one this dispatcher has leased, because the attempt is recorded under its
  // owner name.
  auto sent = send(ctx, row);
  record_attempt(ctx, row, settle(ctx, sent));
}

TimePoint ReliableTaskDispatcher::next_attempt_after(const types::ReliableTask& row) const {
  const auto& schedule = options_.retry_schedule;
  // attempt_count is the number of earlier attempts. With the default schedule 0 gives 1 s, 3
  // gives 60 s, and 4 or more gives 300 s.
  const auto index = std::clamp<std::int64_t>(row.attempt_count, 0, static_cast<std::int64_t>(schedule.size()) - 1);
  auto next = clock().now() + schedule[static_cast<std::size_t>(index)];
  return next > row.deadline_at ? row.deadline_at : next;
}

void ReliableTaskDispatcher::record_attempt(const Context& ctx, const types::ReliableTask& row,
                                            const Status& published) {
  const auto attempt = row.attempt_count + 1;
  const auto next = next_attempt_after(row);
  std::string last_error;
  if (!published) {
    last_error = published.error().message();
    core::logs::warn_contextf(ctx, "publish reliable task task_id={} attempt={}: {}", row.task_id, attempt, last_error);
  }
  // The payload pointer is passed only for a successful publish; a failure passes null together
  // with the error text.
  auto st = db::record_reliable_task_attempt(ctx, db_, row.id, options_.owner, static_cast<bool>(published), next,
                                             attempt, last_error, published ? &row.payload.text : nullptr);
  if (!st) core::logs::warn_contextf(ctx, "record reliable task attempt task_id={}: {}", row.task_id, st.error().message());
}

}  // namespace malvoss::service::conversation
