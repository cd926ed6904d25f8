// The run coordinator: turns run submissions into executions of the run pipeline. Submissions
// of one session that arrive within the debounce window become one batch; each session's
// batches run one at a time in arrival order, sessions take turns, compute slots bound how many
// run at once (recovered runs hold at most half of them), and every caller whose submission
// went into a batch gets that batch's outcome. A run can be cancelled in any phase.
#pragma once

#include <atomic>
#include <semaphore>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/async/chan.hpp"
#include "platform/async/sync.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/time/time.hpp"
#include "worker/agentrun/domain/request.hpp"
#include "worker/agentrun/event_context.hpp"

namespace malvoss::utils {
template <class T>
class BatchDebouncer;
template <class T>
struct Expired;
}

namespace malvoss::worker::run {

using agentrun::EventContext;
using agentrun::domain::RunRequest;
using agentrun::domain::RunResult;

// "run requires a valid route (org_id, worker_id, session_id)"
extern const platform::Error& ErrRunRouteRequired;
// "run coordinator is closed"
extern const platform::Error& ErrCoordinatorClosed;
// "run expired before slot start"
extern const platform::Error& ErrNotAfterExpired;

struct RunMember {
  std::string run_id;
  std::string task_id;
  std::string session_id;
  std::vector<std::uint64_t> stream_seqs;
};

// One run command, or several merged ones.
struct RunSubmission {
  // Shared, never changed: merging appends to a clone.
  std::shared_ptr<const RunRequest> request;
  EventContext event_context;
  std::vector<std::uint64_t> delivery_seqs;  // bus stream sequences of the commands in it
  platform::TimePoint not_after = platform::kZeroTime;  // latest start; zero: no limit
  bool recovered = false;  // from the run inbox after a restart, not live

  // Set by the coordinator (Submit overwrites the first two and appends to the third).
  std::vector<std::string> member_run_ids;
  std::vector<RunMember> members;
  std::vector<std::uint64_t> waiter_ids;
};

struct RunOutcome {
  std::optional<RunResult> result;
  std::vector<std::uint64_t> delivery_seqs;  // of the whole batch that ran
};

// What an execution gave back: the result (none when the run never started) and the error.
struct ExecuteReturn {
  std::optional<RunResult> result;
  std::optional<platform::Error> err;
};

// What Submit gives back.
struct SubmitReturn {
  RunOutcome outcome;
  std::optional<platform::Error> err;
};

using ExecuteFunc = std::function<ExecuteReturn(const platform::Context&, const RunSubmission&)>;

struct RunningRun {
  std::string run_id;
  std::string task_id;
  std::string session_id;
  platform::TimePoint started_at = platform::kZeroTime;
};

struct WaitingRun {
  std::string run_id;
  std::string task_id;
  std::string session_id;
  std::vector<std::uint64_t> stream_seqs;
  std::string status;  // "debouncing", "slot_waiting" or "queued"
};

struct RunStatus {
  int max_concurrency = 0;
  int compute_busy_count = 0;         // compute slots held now
  int interaction_waiting_count = 0;  // interaction waits open now
  std::vector<RunningRun> running;
  std::vector<WaitingRun> waiting;     // queued or waiting for a slot
  std::vector<WaitingRun> debouncing;  // still inside the debounce window
};

class Coordinator;

// The compute slot of one batch (and its recovery slot, for a recovered batch). A run that
// waits for a person gives it back and takes it again afterwards, standing in line like any
// other run.
class ComputeSlotHandle {
 public:
  ComputeSlotHandle(Coordinator& coordinator, bool recovered) : coordinator_(coordinator), recovered_(recovered) {}
  // Gives the slots back; a second release does nothing.
  void release();
  // Takes the slots again (at once when held); fails with the context's error.
  platform::Status acquire(const platform::Context& ctx);
  bool recovered() const noexcept { return recovered_; }

 private:
  friend class Coordinator;
  Coordinator& coordinator_;
  const bool recovered_;
  std::mutex mu_;
  bool held_ = false;
};

// An open interaction wait; defined by the interaction waiter.
struct InteractionWait;
class InteractionWaiter;

// The debouncer's handler and the interaction wait timers reach the coordinator through this, so
// that close() can cut them off once none of them is running.
struct HandlerGate {
  std::mutex mu;
  Coordinator* self = nullptr;
};

class Coordinator {
 public:
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Blocks until the submission's batch has run, the caller's context ends (its error), the
  // run is cancelled, or the coordinator closes (ErrCoordinatorClosed).
  SubmitReturn submit(const platform::Context& ctx, RunSubmission submission);
  // Cancels the run in whichever phase it is; an empty run id does nothing. Never fails.
  platform::Status cancel(const platform::Context& ctx, std::uint64_t org_id, std::uint64_t worker_id,
                          const std::string& session_id, const std::string& run_id);
  RunStatus status() const;
  // Ends every waiter with ErrCoordinatorClosed, cancels every batch at work, drops what is
  // queued or debouncing, and returns once every thread it started has ended. Never fails.
  platform::Status close();

  // A running batch under its run key; both do nothing for an empty key.
  void register_run(const std::string& run_key, const std::string& run_id, const std::string& task_id,
                    const std::string& session_id, const std::vector<RunMember>& members,
                    platform::CancelFunc cancel);
  void unregister_run(const std::string& run_key);

  // `ctx` with an interaction wait observer for the run: a wait for a person gives the run's
  // compute slot back, holds an interaction-wait slot instead and takes the compute slot again
  // when it ends; a wait longer than the interaction wait time-out cancels the run through
  // `cancel_run`.
  platform::Context new_interaction_waiter(const platform::Context& ctx, const std::string& run_id,
                                           std::shared_ptr<ComputeSlotHandle> compute,
                                           platform::CancelFunc cancel_run);

  platform::Duration interaction_wait() const noexcept { return interaction_wait_; }
  platform::Clock& clock() const noexcept { return clock_; }

  int max_concurrency() const noexcept { return max_concurrency_; }
  int recovery_cap() const noexcept { return recovery_cap_; }

  struct Batch;

 private:
  friend class ComputeSlotHandle;
  friend class InteractionWaiter;
  friend platform::Result<std::unique_ptr<Coordinator>> new_coordinator(int, int, int, platform::Duration,
                                                                        platform::Duration, platform::Duration,
                                                                        ExecuteFunc, platform::Clock&);
  struct ActiveRun {
    std::string run_id, task_id, session_id;
    std::vector<RunMember> members;
    platform::CancelFunc cancel;
    platform::TimePoint started_at;
  };
  struct WaiterResult {
    RunOutcome outcome;
    std::optional<platform::Error> err;
  };
  using ResultQueue = platform::Chan<WaiterResult>;
  // A count that close() waits to reach zero. Counting in and out takes no lock (every submit
  // and batch does it) except the last step out: that one is made under the lock, so the waiter
  // sees zero only once the counter is done with this object (the coordinator may go next).
  struct WaitCount {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int> n{0};
    void add(int k = 1) { n.fetch_add(k); }
    void done() {
      for (int cur = n.load(); cur > 1;) {
        if (n.compare_exchange_weak(cur, cur - 1)) return;
      }
      std::lock_guard lk(mu);
      if (n.fetch_sub(1) == 1) cv.notify_all();
    }
    void wait() {
      std::unique_lock lk(mu);
      cv.wait(lk, [this] { return n.load() == 0; });
    }
  };

  Coordinator(int max_concurrency, int max_interaction_waits, platform::Duration interaction_wait,
              platform::Duration debounce_window, platform::Duration max_run_duration, ExecuteFunc execute,
              platform::Clock& clock);

  SubmitReturn schedule_and_wait(const platform::Context& ctx, const std::string& session_key,
                                 RunSubmission submission);
  void forget_run(const std::string& run_id, std::uint64_t waiter_id);
  void cancel_waiter(const std::string& run_id, std::uint64_t waiter_id);
  // The debouncer's handler: the submissions whose windows ended together become batches
  // queued under one lock, with one wake-up of the dispatcher.
  void enqueue_submissions(std::vector<utils::Expired<RunSubmission>> expired);
  void dispatch_loop();
  std::shared_ptr<Batch> dequeue_one();  // under queue_mu_
  void remove_from_order(const std::string& key);  // under queue_mu_
  void run_batch(const std::shared_ptr<Batch>& batch);
  bool has_any_live_waiter(const std::vector<std::uint64_t>& ids) const;
  platform::Result<std::shared_ptr<ComputeSlotHandle>> acquire_compute_slot(const platform::Context& ctx,
                                                                            bool recovered);
  void notify_waiters(const std::vector<std::uint64_t>& ids, const RunOutcome& outcome,
                      const std::optional<platform::Error>& err);
  std::vector<std::uint64_t> cancel_waiters_for_run(const std::string& run_id);
  void cancel_queued_for_key(std::uint64_t org_id, std::uint64_t worker_id, const std::string& session_id,
                             const std::string& run_id, const std::vector<std::uint64_t>& waiter_ids);
  void signal_dispatch() { (void)notify_.try_send(char{1}); }
  void start_batches(std::vector<std::shared_ptr<Batch>> batches);
  struct BatchWorker;
  void batch_thread(BatchWorker* self);

  const int max_concurrency_;
  const int recovery_cap_;
  const platform::Duration debounce_window_;
  const platform::Duration interaction_wait_;
  const platform::Duration max_run_duration_;
  platform::Clock& clock_;
  const ExecuteFunc execute_;

  platform::Semaphore slots_;
  platform::Semaphore recovery_slots_;
  platform::Semaphore interaction_slots_;
  std::atomic<int> compute_busy_{0};
  std::atomic<int> interaction_busy_{0};  // interaction slots taken now
  const int max_interaction_waits_;

  std::unique_ptr<utils::BatchDebouncer<RunSubmission>> debouncer_;
  std::shared_ptr<HandlerGate> handler_gate_;

  mutable std::mutex queue_mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Batch>>> queued_;
  std::unordered_set<std::string> session_busy_;
  std::vector<std::string> order_;
  std::size_t cursor_ = 0;
  platform::Chan<char> notify_{1};

  mutable std::shared_mutex active_runs_mu_;
  std::unordered_map<std::string, ActiveRun> active_runs_;
  mutable std::mutex member_to_batch_mu_;
  std::unordered_map<std::string, std::shared_ptr<Batch>> member_to_batch_;
  mutable std::mutex slot_waiting_mu_;
  std::unordered_map<std::string, std::shared_ptr<Batch>> slot_waiting_;

  mutable std::mutex waits_mu_;
  std::unordered_map<std::string, std::shared_ptr<InteractionWait>> waits_;  // by request id

  mutable std::mutex state_mu_;
  bool closed_ = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<ResultQueue>> pending_;
  std::uint64_t next_waiter_id_ = 0;
  std::unordered_map<std::string, std::vector<std::uint64_t>> run_to_waiters_;

  WaitCount dispatchers_;
  WaitCount runs_;
  WaitCount submissions_;
  std::mutex threads_mu_;
  std::thread dispatch_thread_;
  // Batch threads: one per batch at work. A thread whose batch has ended parks on its own
  // semaphore instead of ending, so a dispatch costs one wake-up of one thread and no lock that
  // the thread then needs; close() ends and joins them all.
  struct BatchWorker {
    std::binary_semaphore wake{0};
    std::shared_ptr<Batch> job;  // set before `wake` is released; empty: end the thread
    std::thread thread;
  };
  std::vector<std::unique_ptr<BatchWorker>> batch_workers_;
  std::vector<BatchWorker*> idle_workers_;  // most recently parked last
  bool batch_threads_closed_ = false;
  // Mirrors closed_ for the paths that must not queue on state_mu_: the dispatch loop and the
  // first check of every submit (which counts itself in before it reads the flag, and close()
  // sets the flag before it waits for the count, so one of the two always sees the other).
  std::atomic<bool> closed_flag_{false};

  platform::Context exec_ctx_ = platform::Context::background();
  platform::CancelFunc exec_cancel_;
};

// Values of 0 or less take the defaults: 10 slots, the in-flight limit (only logged) the slot
// count, 10 interaction waits, a 600 s interaction wait, a 1.5 s debounce window, a 4 h run.
// Fails with "execute function is required". Starts the dispatch loop. `clock` measures the
// windows, slot waits, not-after times and the run limit.
platform::Result<std::unique_ptr<Coordinator>> new_coordinator(int max_concurrency, int max_inflight,
                                                               int max_interaction_waits,
                                                               platform::Duration interaction_wait,
                                                               platform::Duration debounce_window,
                                                               platform::Duration max_run_duration,
                                                               ExecuteFunc execute,
                                                               platform::Clock& clock = platform::system_clock());

// The session key "<org>:<worker>:<trimmed session>", empty when the route is incomplete.
std::string session_key(const EventContext& ec);
// Submissions of one debounce key merged: `existing` first (see the README for the rules).
RunSubmission merge_submissions(RunSubmission existing, RunSubmission incoming);

}  // namespace malvoss::worker::run
