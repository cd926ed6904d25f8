/*
 * Queues runs, merges those of one session that arrive close together, and executes them under a
 * limit on concurrent compute. submit() registers a waiter and hands the submission to the
 * debouncer; enqueue_submissions turns what expires there into batches, dispatch_loop picks them
 * round robin, one per session at a time, and run_batch takes a slot, calls execute_ and answers
 * the waiters. An answer is claimed by taking the waiter out of pending_ under state_mu_, which
 * the end of a run, cancel() and close() all do.
 */
#include "worker/run/coordinator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <unordered_set>
#include <utility>

#include "core/logs/logs.hpp"
#include "platform/text/text.hpp"
#include "utils/batch_debounce.hpp"

namespace malvoss::worker::run {

using platform::CancelFunc;
using platform::Context;
using platform::Duration;
using platform::Error;
namespace logs = core::logs;

// Allocated once and not freed, so the references stay valid while other statics are being
// destroyed.
const Error& ErrRunRouteRequired = *new Error(Error::make("run requires a valid route (org_id, worker_id, session_id)"));
const Error& ErrCoordinatorClosed = *new Error(Error::make("run coordinator is closed"));
const Error& ErrNotAfterExpired = *new Error(Error::make("run expired before slot start"));

namespace {

bool blank(std::string_view s) { return platform::trim_space(s).empty(); }

// Org 7, worker 3, session s1 and run r1 give "7:3:s1:r1". cancel() builds the same text by
// itself, so the two must change together. An empty run id gives an empty key, which keeps the run
// out of slot_waiting_ and active_runs_.
std::string run_key(const EventContext& ec) {
  if (ec.run_id.empty()) return "";
  return fmt::format("{}:{}:{}:{}", ec.org_id, ec.worker_id, ec.session_id, ec.run_id);
}

// Recovered and live submissions of one session get separate keys ("7:3:s1:recovered",
// "7:3:s1:live") and so are not merged: a batch has a single recovered flag, and it decides which
// slots the batch needs.
std::string debounce_key(const std::string& session, bool recovered) {
  return session + (recovered ? ":recovered" : ":live");
}

std::string task_id_of(const RunSubmission& s) {
  if (s.request && !blank(s.request->task_id)) return s.request->task_id;
  return s.event_context.task_id;
}

// Values are trimmed before they are compared: adding {" a", "b", ""} to {"a"} gives {"a", "b"}.
void append_unique_string(std::vector<std::string>& out, const std::vector<std::string>& incoming) {
  for (const auto& raw : incoming) {
    std::string v(platform::trim_space(raw));
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
}

// Clean-up steps run on the way out, the last added first.
class Cleanup {
 public:
  Cleanup() = default;
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      // A step that throws is logged and the rest still run; an exception leaving the destructor
      // would end the process.
      try {
        (*it)();
      } catch (const std::exception& ex) {
        logs::errorf("coordinator batch clean-up threw: {}", ex.what());
      } catch (...) {
        logs::errorf("coordinator batch clean-up threw");
      }
    }
  }
  void add(std::function<void()> fn) { steps_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

// One call of execute_ for one session, made from one or more merged submissions. The public
// fields are filled before the batch is queued and only read afterwards, so they need no lock;
// cancel is set later by the batch thread and has its own mutex.
struct Coordinator::Batch {
  std::string session_key;
  RunSubmission submission;
  Context ctx = Context::background();  // of the latest Submit merged into it

  void set_cancel(CancelFunc fn) {
    std::lock_guard lk(mu);
    cancel = std::move(fn);
  }
  // Absent while queued; set once work on the batch begins.
  std::optional<CancelFunc> get_cancel() const {
    std::lock_guard lk(mu);
    return cancel;
  }

 private:
  mutable std::mutex mu;
  std::optional<CancelFunc> cancel;
};

// An empty result means the route is incomplete. A key such as "7:3:s1" stands for the session in
// the debounce key, queued_, order_ and session_busy_.
std::string session_key(const EventContext& ec) {
  auto session = platform::trim_space(ec.session_id);
  if (ec.org_id == 0 || ec.worker_id == 0 || session.empty()) return "";
  return fmt::format("{}:{}:{}", ec.org_id, ec.worker_id, session);
}

// The earlier submission keeps its event context, not_after and recovered flag; the later one adds
// to the lists and the input. Delivery numbers lose zeros and duplicates, so {1, 2} and {2, 0, 3}
// give {1, 2, 3}. Waiter ids are joined, so each submitter gets the shared result.
RunSubmission merge_submissions(RunSubmission existing, RunSubmission incoming) {
  RunSubmission out = std::move(existing);
  std::vector<std::uint64_t> seqs;
  std::unordered_set<std::uint64_t> seen;
  for (const auto* list : {&out.delivery_seqs, &incoming.delivery_seqs}) {
    for (auto v : *list) {
      if (v == 0 || !seen.insert(v).second) continue;
      seqs.push_back(v);
    }
  }
  out.delivery_seqs = std::move(seqs);
  out.waiter_ids.insert(out.waiter_ids.end(), incoming.waiter_ids.begin(), incoming.waiter_ids.end());
  out.member_run_ids.insert(out.member_run_ids.end(), incoming.member_run_ids.begin(), incoming.member_run_ids.end());
  out.members.insert(out.members.end(), incoming.members.begin(), incoming.members.end());
  append_unique_string(out.event_context.reply_to_message_ids, incoming.event_context.reply_to_message_ids);
  append_unique_string(out.event_context.member_command_ids, incoming.event_context.member_command_ids);
  if (incoming.request) {
    // Appending goes to a clone, so whoever else holds the earlier request does not see it grow.
    std::shared_ptr<RunRequest> merged = out.request ? agentrun::domain::clone_request(out.request.get())
                                                     : std::make_shared<RunRequest>();
    const auto& in = incoming.request->input;
    merged->input.messages.insert(merged->input.messages.end(), in.messages.begin(), in.messages.end());
    merged->input.attachments.insert(merged->input.attachments.end(), in.attachments.begin(), in.attachments.end());
    out.request = std::move(merged);
  }
  return out;
}

// ---- compute slots ----

void ComputeSlotHandle::release() {
  // held_ makes a second release do nothing, so the clean-up in run_batch can call this whatever
  // state the handle is in.
  std::lock_guard lk(mu_);
  if (!held_) return;
  // Counted out first, so that the count never passes the slots while the next holder counts in.
  coordinator_.compute_busy_.fetch_sub(1);
  coordinator_.slots_.release();
  if (recovered_) coordinator_.recovery_slots_.release();
  held_ = false;
}

platform::Status ComputeSlotHandle::acquire(const Context& ctx) {
  std::lock_guard lk(mu_);  // held throughout: two calls on one handle never both wait
  if (held_) return {};
  // The recovery slot comes first, so a recovered run that waits for one holds no general slot
  // meanwhile. With 10 slots at most 5 recovered runs compute at once, which leaves 5 for live
  // ones.
  if (recovered_) {
    if (auto st = coordinator_.recovery_slots_.acquire(ctx); !st) return st;
  }
  if (auto st = coordinator_.slots_.acquire(ctx); !st) {
    // Without this the recovery slot would stay taken, as release() does nothing while held_ is
    // false.
    if (recovered_) coordinator_.recovery_slots_.release();
    return st;
  }
  coordinator_.compute_busy_.fetch_add(1);
  held_ = true;
  return {};
}

platform::Result<std::shared_ptr<ComputeSlotHandle>> Coordinator::acquire_compute_slot(const Context& ctx,
                                                                                       bool recovered) {
  auto handle = std::make_shared<ComputeSlotHandle>(*this, recovered);
  if (auto st = handle->acquire(ctx); !st) return platform::fail(st.error());
  return handle;
}

// ---- construction and close ----

Coordinator::Coordinator(int max_concurrency, int max_interaction_waits, Duration interaction_wait,
                         Duration debounce_window, Duration max_run_duration, ExecuteFunc execute,
                         platform::Clock& clock)
    : max_concurrency_(max_concurrency),
      recovery_cap_(std::max(1, max_concurrency / 2)),
      debounce_window_(debounce_window),
      interaction_wait_(interaction_wait),
      max_run_duration_(max_run_duration),
      clock_(clock),
      execute_(std::move(execute)),
      slots_(max_concurrency),
      recovery_slots_(std::max(1, max_concurrency / 2)),
      interaction_slots_(max_interaction_waits),
      max_interaction_waits_(max_interaction_waits) {
  // Parent of the batch contexts, so one cancel in close() ends them together.
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  exec_ctx_ = ctx;
  exec_cancel_ = cancel;
}

platform::Result<std::unique_ptr<Coordinator>> new_coordinator(int max_concurrency, int max_inflight,
                                                               int max_interaction_waits, Duration interaction_wait,
                                                               Duration debounce_window, Duration max_run_duration,
                                                               ExecuteFunc execute, platform::Clock& clock) {
  using namespace std::chrono_literals;
  // Zero or negative settings take defaults. max_inflight follows the max_concurrency settled just
  // before: 4 and 0 give 4 and 4.
  if (max_concurrency <= 0) max_concurrency = 10;
  if (max_inflight <= 0) max_inflight = max_concurrency;
  if (max_interaction_waits <= 0) max_interaction_waits = 10;
  if (interaction_wait <= Duration::zero()) interaction_wait = 600s;
  if (debounce_window <= Duration::zero()) debounce_window = 1500ms;
  if (max_run_duration <= Duration::zero()) max_run_duration = 4h;
  if (!execute) return platform::fail("execute function is required");

  std::unique_ptr<Coordinator> c(new Coordinator(max_concurrency, max_interaction_waits, interaction_wait,
                                                 debounce_window, max_run_duration, std::move(execute), clock));
  // The handler holds the gate and not the coordinator, so a call that comes after close() finds
  // self null and does nothing. The call into enqueue_submissions stays under the gate's mutex,
  // which lets close() wait it out.
  auto gate = std::make_shared<HandlerGate>();
  gate->self = c.get();
  utils::ExpiredHandler<RunSubmission> handler = [gate](std::vector<utils::Expired<RunSubmission>> expired) {
    std::lock_guard lk(gate->mu);
    if (gate->self) gate->self->enqueue_submissions(std::move(expired));
  };
  // The handler only queues the batches and wakes the dispatcher, so it runs on the clock's
  // timer thread: a hand-off to a pool would add a wake-up to every run's start.
  utils::Executor in_place = [](std::move_only_function<void()> fn) { fn(); };
  auto debouncer = utils::new_batch_debouncer<RunSubmission>(debounce_window, std::move(handler), merge_submissions,
                                                             clock, std::move(in_place));
  if (!debouncer) return platform::fail(debouncer.error());
  c->debouncer_ = std::move(*debouncer);
  c->handler_gate_ = gate;

  // Counted before the thread starts, so close() cannot see zero while the loop is still to begin.
  // The thread keeps a plain pointer: the object stays put when the unique_ptr is moved, and
  // close() joins the thread before the object goes.
  c->dispatchers_.add();
  c->dispatch_thread_ = std::thread([self = c.get()] {
    try {
      self->dispatch_loop();
    } catch (const std::exception& ex) {
      logs::errorf("coordinator dispatch loop threw: {}", ex.what());
    } catch (...) {
      logs::errorf("coordinator dispatch loop threw");
    }
    self->dispatchers_.done();
  });
  logs::infof(
      "scheduler config: worker.run.scheduler.config max_concurrency={} max_inflight={} max_interaction_waits={} "
      "interaction_timeout_seconds={} debounce_ms={}",
      max_concurrency, max_inflight, max_interaction_waits,
      std::chrono::duration_cast<std::chrono::seconds>(interaction_wait).count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(debounce_window).count());
  return c;
}

Coordinator::~Coordinator() { (void)close(); }

// The first call shuts the intake and cancels what runs; later calls skip that but still wait for
// the counts. It must not be called from inside execute_, since it would wait for the very run
// that called it.
platform::Status Coordinator::close() {
  std::vector<std::shared_ptr<ResultQueue>> taken;
  bool first = false;
  {
    std::lock_guard lk(state_mu_);
    if (!closed_) {
      closed_ = true;
      closed_flag_.store(true);
      first = true;
      // state_mu_ is held here and around the debouncer call in schedule_and_wait, so no
      // submission enters the debouncer after this.
      if (debouncer_) debouncer_->close();
      if (handler_gate_) {
        std::lock_guard g(handler_gate_->mu);  // waits out a handler that is running
        handler_gate_->self = nullptr;
      }
      exec_cancel_();
      // Emptying pending_ claims the answers: a run that still ends after this finds no waiter,
      // and its submitter gets ErrCoordinatorClosed.
      for (auto& [id, q] : pending_) taken.push_back(q);
      pending_.clear();
    }
  }
  if (first) {
    signal_dispatch();
    for (auto& q : taken) (void)q->try_send(WaiterResult{RunOutcome{}, ErrCoordinatorClosed});
  }
  // The order matters: only dispatch_loop adds to runs_, so that count can be waited out only once
  // the dispatcher is done.
  submissions_.wait();
  dispatchers_.wait();
  runs_.wait();

  // The threads are moved out and joined without the lock, because a worker needs threads_mu_ to
  // learn that it should end. The local vector keeps the worker objects alive until then.
  std::thread dispatcher;
  std::vector<std::unique_ptr<BatchWorker>> workers;
  {
    std::lock_guard lk(threads_mu_);
    dispatcher = std::move(dispatch_thread_);
    workers.swap(batch_workers_);
    // A worker still on its way to park sees the flag and ends; the parked ones are woken
    // with no job.
    batch_threads_closed_ = true;
    for (auto* w : idle_workers_) w->wake.release();
    idle_workers_.clear();
  }
  if (dispatcher.joinable()) dispatcher.join();
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  return {};
}

// ---- submit ----

SubmitReturn Coordinator::submit(const Context& ctx, RunSubmission submission) {
  const EventContext& ec = submission.event_context;
  if (ec.org_id == 0 || ec.worker_id == 0 || blank(ec.session_id)) return {RunOutcome{}, ErrRunRouteRequired};
  // Counted before the flag is read: either this call sees the flag, or close(), which sets it
  // first, waits for this call to leave.
  submissions_.add();
  struct Done {
    WaitCount& wc;
    ~Done() { wc.done(); }
  } done{submissions_};
  if (closed_flag_.load()) return {RunOutcome{}, ErrCoordinatorClosed};

  const std::string key = session_key(ec);
  // A submission starts with itself as its one member; merges add the others, so status() can
  // still list the runs one by one.
  submission.member_run_ids.clear();
  if (!ec.run_id.empty()) submission.member_run_ids.push_back(ec.run_id);
  submission.members = {RunMember{ec.run_id, task_id_of(submission), ec.session_id, submission.delivery_seqs}};
  logs::info_contextf(ctx, "coordinator submit: session_key={} run_id={} worker_id={} messages={}", key, ec.run_id,
                      ec.worker_id, submission.request ? submission.request->input.messages.size() : 0);
  if (key.empty()) return {RunOutcome{}, ErrRunRouteRequired};
  return schedule_and_wait(ctx, key, std::move(submission));
}

// Blocks until there is a result, a cancel, a close() or the end of ctx. The waiter id ties the
// queue in pending_ to the submission and survives merging, as merge_submissions joins the id
// lists.
SubmitReturn Coordinator::schedule_and_wait(const Context& ctx, const std::string& key, RunSubmission submission) {
  const std::string run_id = submission.event_context.run_id;
  auto queue = std::make_shared<ResultQueue>(1);  // made before the lock: every submit takes it
  std::string dkey = debounce_key(key, submission.recovered);
  std::uint64_t waiter_id = 0;
  {
    // Registration and the debouncer call share one hold of the lock, so close() comes either
    // before both, or after both and then answers this waiter.
    std::lock_guard lk(state_mu_);
    if (closed_) return {RunOutcome{}, ErrCoordinatorClosed};
    waiter_id = ++next_waiter_id_;
    pending_[waiter_id] = queue;
    submission.waiter_ids.push_back(waiter_id);
    if (!run_id.empty()) run_to_waiters_[run_id].push_back(waiter_id);
    logs::debugf("coordinator queue enqueued: queue.debounce.defer session_key={} waiter_id={} run_id={} recovered={}",
                 key, waiter_id, run_id, submission.recovered);
    debouncer_->call(ctx, std::move(dkey), std::move(submission));
  }
  // Whoever sent an answer has already removed the pending_ entry, so on success just the run
  // index is left to tidy. On failure the entry goes as well, which lets run_batch skip a batch
  // that nobody waits for.
  auto got = queue->recv(ctx);
  if (got) {
    forget_run(run_id, waiter_id);
    return {std::move(got->outcome), std::move(got->err)};
  }
  cancel_waiter(run_id, waiter_id);
  auto err = ctx.err();
  return {RunOutcome{}, err ? *err : got.error()};
}

void Coordinator::forget_run(const std::string& run_id, std::uint64_t waiter_id) {
  if (run_id.empty()) return;
  std::lock_guard lk(state_mu_);
  auto it = run_to_waiters_.find(run_id);
  if (it == run_to_waiters_.end()) return;
  auto& ids = it->second;
  ids.erase(std::remove(ids.begin(), ids.end(), waiter_id), ids.end());
  if (ids.empty()) run_to_waiters_.erase(it);
}

void Coordinator::cancel_waiter(const std::string& run_id, std::uint64_t waiter_id) {
  {
    std::lock_guard lk(state_mu_);
    pending_.erase(waiter_id);
  }
  forget_run(run_id, waiter_id);
}

// ---- queues and dispatch ----

void Coordinator::enqueue_submissions(std::vector<utils::Expired<RunSubmission>> expired) {
  // Runs in the debouncer's handler, under the gate's mutex. It must not take state_mu_: close()
  // holds that while it waits for the gate.
  std::vector<std::shared_ptr<Batch>> batches;
  batches.reserve(expired.size());
  for (auto& e : expired) {
    auto batch = std::make_shared<Batch>();
    batch->session_key = session_key(e.value.event_context);
    batch->ctx = std::move(e.ctx);
    batch->submission = std::move(e.value);
    batches.push_back(std::move(batch));
  }
  {
    std::lock_guard lk(queue_mu_);
    for (const auto& batch : batches) {
      // A session enters order_ when its queue goes from empty to not empty, so it stands there
      // once however many batches it has.
      auto& q = queued_[batch->session_key];
      if (q.empty()) order_.push_back(batch->session_key);
      q.push_back(batch);
    }
  }
  for (const auto& batch : batches) {
    logs::debugf("coordinator queue enqueued: queue.enqueued session_key={} run_id={} waiters={}", batch->session_key,
                 batch->submission.event_context.run_id, batch->submission.waiter_ids.size());
  }
  signal_dispatch();
}

// The caller holds queue_mu_. Erasing at the cursor moves the next session under it: {a, b, c}
// with the cursor at 1 loses b and then points at c. A cursor past the end goes back to 0.
void Coordinator::remove_from_order(const std::string& key) {
  auto it = std::find(order_.begin(), order_.end(), key);
  if (it == order_.end()) return;
  order_.erase(it);
  if (order_.empty() || cursor_ >= order_.size()) cursor_ = 0;
}

// Returns the next batch that may start, or null after one look at each session; the caller holds
// queue_mu_. Example: a has batches 1 and 2, b has 3, and the cursor is at 0. The first call gives
// 1 and moves on to b, the second gives 3, the third finds a busy and gives null. Batch 2 has to
// wait until run_batch frees the session.
std::shared_ptr<Coordinator::Batch> Coordinator::dequeue_one() {
  const std::size_t rounds = order_.size();
  for (std::size_t i = 0; i < rounds && !order_.empty(); ++i) {
    const std::size_t idx = cursor_ % order_.size();
    const std::string key = order_[idx];
    auto qit = queued_.find(key);
    if (qit == queued_.end() || qit->second.empty()) {
      if (qit != queued_.end()) queued_.erase(qit);
      remove_from_order(key);
      continue;
    }
    if (session_busy_.contains(key)) {
      cursor_ = (idx + 1) % order_.size();
      continue;
    }
    auto batch = qit->second.front();
    if (qit->second.size() == 1) {
      queued_.erase(qit);
      remove_from_order(key);
    } else {
      qit->second.erase(qit->second.begin());
      cursor_ = (idx + 1) % order_.size();
    }
    session_busy_.insert(key);
    return batch;
  }
  return nullptr;
}

void Coordinator::start_batches(std::vector<std::shared_ptr<Batch>> batches) {
  // Idle threads are taken (and new ones made) under one hold of threads_mu_; the wake-ups
  // come after it, so no woken thread finds the lock taken.
  std::vector<BatchWorker*> woken;
  {
    std::lock_guard lk(threads_mu_);
    for (auto& batch : batches) {
      if (!idle_workers_.empty()) {
        BatchWorker* w = idle_workers_.back();
        idle_workers_.pop_back();
        w->job = std::move(batch);
        woken.push_back(w);
      } else {
        // The pool grows when no thread is idle, since a batch keeps its thread even while it
        // waits for a slot. Workers sit behind unique_ptr, so pointers to them survive the growth
        // of the vector.
        auto& fresh = batch_workers_.emplace_back(std::make_unique<BatchWorker>());
        fresh->job = std::move(batch);
        fresh->thread = std::thread([this, self = fresh.get()] { batch_thread(self); });
      }
    }
  }
  for (auto* w : woken) w->wake.release();
}

void Coordinator::batch_thread(BatchWorker* self) {
  for (;;) {
    // Moving the job out leaves it null, so a later wake-up that brings no new job reads as the
    // order to end.
    std::shared_ptr<Batch> batch = std::move(self->job);
    if (!batch) return;  // ended by close()
    try {
      run_batch(batch);
    } catch (const std::exception& ex) {
      logs::errorf("coordinator batch threw: {}", ex.what());
    } catch (...) {
      logs::errorf("coordinator batch threw");
    }
    // An idle thread must not keep the last submission and its context alive.
    batch.reset();
    {
      // The flag is read under the lock that parks the worker, so either close() finds it in
      // idle_workers_ or the worker sees the flag.
      std::lock_guard lk(threads_mu_);
      if (batch_threads_closed_) return;
      idle_workers_.push_back(self);
    }
    self->wake.acquire();
  }
}

void Coordinator::dispatch_loop() {
  auto is_closed = [this] { return closed_flag_.load(std::memory_order_acquire); };
  std::vector<std::shared_ptr<Batch>> ready;
  for (;;) {
    while (!is_closed()) {
      // Every batch that can go now, in round-robin order, under one hold of queue_mu_.
      {
        std::lock_guard lk(queue_mu_);
        while (auto batch = dequeue_one()) ready.push_back(std::move(batch));
      }
      if (ready.empty()) break;
      // Counted before the threads start, since a short batch may call runs_.done() before
      // start_batches returns.
      runs_.add(static_cast<int>(ready.size()));
      start_batches(std::move(ready));
      ready.clear();
    }
    if (is_closed()) return;
    (void)notify_.recv(Context::background());
  }
}

bool Coordinator::has_any_live_waiter(const std::vector<std::uint64_t>& ids) const {
  std::lock_guard lk(state_mu_);
  return std::any_of(ids.begin(), ids.end(), [this](std::uint64_t id) { return pending_.contains(id); });
}

// Looking up and erasing under one hold of the lock gives each waiter at most one answer when
// cancel(), close() and the end of a run meet. The sends follow without the lock, into queues with
// room for that one answer.
void Coordinator::notify_waiters(const std::vector<std::uint64_t>& ids, const RunOutcome& outcome,
                                 const std::optional<Error>& err) {
  std::vector<std::shared_ptr<ResultQueue>> queues;
  {
    std::lock_guard lk(state_mu_);
    for (auto id : ids) {
      auto it = pending_.find(id);
      if (it == pending_.end()) continue;
      queues.push_back(std::move(it->second));
      pending_.erase(it);
    }
  }
  for (auto& q : queues) (void)q->try_send(WaiterResult{outcome, err});
}

// Takes a batch from its wait for a slot to its answer. The clean-up undoes the steps backwards:
// unregister the run, cancel its context, release the slot, drop the lookup entries, free the
// session and last count the run out. So the slot is back before the session's next batch can
// start, and close() does not pass runs_.wait() while the batch still uses shared state.
void Coordinator::run_batch(const std::shared_ptr<Batch>& batch) {
  Cleanup cleanup;
  const RunSubmission& sub = batch->submission;
  const EventContext& ec = sub.event_context;

  // The batch context: cancelled with the coordinator's executions or when the context the
  // batch was queued with ends.
  auto [bctx, bcancel] = platform::with_cancel(exec_ctx_);
  platform::AfterCancel watch = batch->ctx.on_cancel([bcancel] { bcancel(); });
  // Set before the batch appears in the lookup maps below, so cancel() finds a function to call
  // there.
  batch->set_cancel(bcancel);
  cleanup.add([this, watch, bcancel] {
    runs_.done();
    watch.stop();
    bcancel();
  });
  const auto started = clock_.now();
  cleanup.add([this, key = batch->session_key] {
    {
      std::lock_guard lk(queue_mu_);
      session_busy_.erase(key);
    }
    signal_dispatch();
  });

  // Submitters may have left or been cancelled while the batch was debounced or queued; then no
  // slot is spent on it.
  if (!has_any_live_waiter(sub.waiter_ids)) {
    logs::infof("coordinator batch all-waiters-cancelled, skipping: run_id={} session_key={} waiters={}", ec.run_id,
                batch->session_key, sub.waiter_ids.size());
    return;
  }

  const std::string rk = run_key(ec);
  if (!rk.empty()) {
    {
      std::lock_guard lk(slot_waiting_mu_);
      slot_waiting_[rk] = batch;
    }
    cleanup.add([this, rk, batch] {
      std::lock_guard lk(slot_waiting_mu_);
      auto it = slot_waiting_.find(rk);
      if (it != slot_waiting_.end() && it->second == batch) slot_waiting_.erase(it);
    });
  }
  {
    // Runs merged into this batch have no entry of their own in active_runs_; this map lets
    // cancel() find them by run id.
    std::lock_guard lk(member_to_batch_mu_);
    for (const auto& id : sub.member_run_ids) {
      if (!id.empty()) member_to_batch_[id] = batch;
    }
  }
  cleanup.add([this, batch] {
    std::lock_guard lk(member_to_batch_mu_);
    for (const auto& id : batch->submission.member_run_ids) {
      auto it = member_to_batch_.find(id);
      if (it != member_to_batch_.end() && it->second == batch) member_to_batch_.erase(it);
    }
  });

  logs::debug_contextf(bctx, "coordinator slot wait: slot.wait session_key={} run_id={} active={} cap={}",
                       batch->session_key, ec.run_id, compute_busy_.load(), max_concurrency_);
  auto handle = acquire_compute_slot(bctx, sub.recovered);
  if (!handle) {
    logs::info_contextf(bctx, "coordinator slot wait cancelled: run_id={} session_key={} err={}", ec.run_id,
                        batch->session_key, handle.error().message());
    notify_waiters(sub.waiter_ids, RunOutcome{}, platform::ErrCanceled);
    return;
  }
  cleanup.add([h = *handle] { h->release(); });

  const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started).count();
  if (waited_ms <= 1000) {
    logs::info_contextf(bctx,
                        "coordinator slot acquired: slot.acquired run_id={} session_key={} waited_ms={} active={} cap={}",
                        ec.run_id, batch->session_key, waited_ms, compute_busy_.load(), max_concurrency_);
  } else {
    logs::warn_contextf(
        bctx, "coordinator slot acquired slow: slot.acquired run_id={} session_key={} waited_ms={} active={} cap={}",
        ec.run_id, batch->session_key, waited_ms, compute_busy_.load(), max_concurrency_);
  }

  // Checked after the wait for a slot, which may have used up the time. A start exactly at
  // not_after still runs, and kZeroTime means no limit.
  if (sub.not_after != platform::kZeroTime && clock_.now() > sub.not_after) {
    logs::warn_contextf(bctx, "run expired before slot start: run_id={} session_key={} not_after={}", ec.run_id,
                        batch->session_key, platform::format_rfc3339(sub.not_after));
    notify_waiters(sub.waiter_ids, RunOutcome{}, ErrNotAfterExpired);
    return;
  }

  // The time limit starts here, with the slot held, so queueing does not count against it.
  auto [rctx, rcancel] = platform::with_timeout(bctx, clock_, max_run_duration_);
  cleanup.add([rcancel] { rcancel(); });
  if (!rk.empty()) {
    register_run(rk, ec.run_id, task_id_of(sub), ec.session_id, sub.members, rcancel);
    cleanup.add([this, rk] { unregister_run(rk); });
  }
  logs::info_contextf(rctx, "coordinator executing: run_id={} session_key={}", ec.run_id, batch->session_key);
  const Context run_ctx = new_interaction_waiter(rctx, ec.run_id, *handle, rcancel);

  ExecuteReturn ret;
  // A throw becomes an error result; otherwise the waiters would get no answer from this run.
  try {
    ret = execute_(run_ctx, sub);
  } catch (const std::exception& ex) {
    ret.err = Error::make(std::string("run execution threw: ") + ex.what());
  } catch (...) {
    ret.err = Error::make("run execution threw");
  }
  // The waiters are answered before the clean-up, so a submitter can have its result while
  // status() still lists the run. The delivery numbers are those of the whole merged batch.
  notify_waiters(sub.waiter_ids, RunOutcome{std::move(ret.result), sub.delivery_seqs}, ret.err);
}

// ---- active runs, cancel, status ----

void Coordinator::register_run(const std::string& key, const std::string& run_id, const std::string& task_id,
                               const std::string& session_id, const std::vector<RunMember>& members,
                               CancelFunc cancel) {
  if (key.empty()) return;
  std::unique_lock lk(active_runs_mu_);
  active_runs_[key] = ActiveRun{run_id, task_id, session_id, members, std::move(cancel), clock_.now()};
}

void Coordinator::unregister_run(const std::string& key) {
  if (key.empty()) return;
  std::unique_lock lk(active_runs_mu_);
  active_runs_.erase(key);
}

// Looks for the run from its latest stage back to its earliest and stops at the first hit:
// executing, member of a batch on a worker thread, waiting for a slot, then debounced or queued.
// An unknown run is no error. Cancelling a merged run through its batch ends the other members as
// well.
platform::Status Coordinator::cancel(const Context& ctx, std::uint64_t org_id, std::uint64_t worker_id,
                                     const std::string& session_id, const std::string& run_id) {
  if (run_id.empty()) return {};
  const std::string rk = fmt::format("{}:{}:{}:{}", org_id, worker_id, session_id, run_id);
  logs::info_contextf(ctx, "coordinator cancel request: cancel.request run_id={} session_id={}", run_id, session_id);

  std::optional<CancelFunc> fn;
  {
    std::shared_lock lk(active_runs_mu_);
    if (auto it = active_runs_.find(rk); it != active_runs_.end()) fn = it->second.cancel;
  }
  if (fn) {
    (*fn)();
    logs::info_contextf(ctx, "coordinator cancel resolved active: cancel.resolved run_id={} phase=active", run_id);
    return {};
  }

  std::shared_ptr<Batch> member;
  {
    std::lock_guard lk(member_to_batch_mu_);
    if (auto it = member_to_batch_.find(run_id); it != member_to_batch_.end()) member = it->second;
  }
  if (member) {
    if (auto c = member->get_cancel()) {
      (*c)();
      logs::info_contextf(ctx, "coordinator cancel resolved merged member: cancel.resolved run_id={} phase=member_batch",
                          run_id);
      return {};
    }
  }

  // run_batch fills slot_waiting_ just before member_to_batch_, so between those two steps the
  // batch can be found only here.
  std::shared_ptr<Batch> waiting;
  {
    std::lock_guard lk(slot_waiting_mu_);
    if (auto it = slot_waiting_.find(rk); it != slot_waiting_.end()) {
      waiting = it->second;
      slot_waiting_.erase(it);
    }
  }
  if (waiting) {
    if (auto c = waiting->get_cancel()) {
      (*c)();
      logs::info_contextf(ctx, "coordinator cancel resolved slotwait: cancel.resolved run_id={} phase=slot_wait",
                          run_id);
    }
    return {};
  }

  // A submission still in the debouncer is not pulled out. With its waiter gone run_batch later
  // skips it, unless it was merged with others that still wait.
  auto ids = cancel_waiters_for_run(run_id);
  cancel_queued_for_key(org_id, worker_id, session_id, run_id, ids);
  return {};
}

std::vector<std::uint64_t> Coordinator::cancel_waiters_for_run(const std::string& run_id) {
  std::vector<std::uint64_t> all;
  std::vector<std::shared_ptr<ResultQueue>> queues;
  {
    std::lock_guard lk(state_mu_);
    auto it = run_to_waiters_.find(run_id);
    if (it != run_to_waiters_.end()) {
      all = std::move(it->second);
      run_to_waiters_.erase(it);
    }
    for (auto id : all) {
      auto p = pending_.find(id);
      if (p == pending_.end()) continue;
      queues.push_back(std::move(p->second));
      pending_.erase(p);
    }
  }
  for (auto& q : queues) (void)q->try_send(WaiterResult{RunOutcome{}, platform::ErrCanceled});
  if (!queues.empty()) {
    logs::infof("coordinator cancel resolved pending: cancel.resolved run_id={} phase=debounce_or_queued waiters={}",
                run_id, queues.size());
  }
  return all;
}

// Drops a queued batch if the run leads it or one of the given waiters belongs to it. Example: r2
// with waiter 2 was merged into r1 with waiter 1. Cancelling r2 hits the batch through id 2, and
// waiter 1 gets ErrCanceled too; waiter 2 already had its answer from cancel_waiters_for_run and
// is skipped.
void Coordinator::cancel_queued_for_key(std::uint64_t org_id, std::uint64_t worker_id, const std::string& session_id,
                                        const std::string& run_id, const std::vector<std::uint64_t>& waiter_ids) {
  const std::string key = fmt::format("{}:{}:{}", org_id, worker_id, session_id);
  std::vector<std::uint64_t> remembered;
  bool removed_any = false;
  {
    std::lock_guard lk(queue_mu_);
    auto qit = queued_.find(key);
    if (qit != queued_.end()) {
      std::vector<std::shared_ptr<Batch>> keep;
      for (auto& b : qit->second) {
        const auto& w = b->submission.waiter_ids;
        const bool hit = b->submission.event_context.run_id == run_id ||
                         std::any_of(w.begin(), w.end(), [&](std::uint64_t id) {
                           return std::find(waiter_ids.begin(), waiter_ids.end(), id) != waiter_ids.end();
                         });
        if (!hit) {
          keep.push_back(std::move(b));
          continue;
        }
        removed_any = true;
        if (auto c = b->get_cancel()) {
          (*c)();
          logs::infof("coordinator cancel resolved batch: cancel.resolved run_id={} phase=slot_wait_or_active "
                      "merged_waiters={}",
                      run_id, w.size());
        } else {
          logs::infof("coordinator cancel resolved queued batch: cancel.resolved run_id={} phase=queued "
                      "merged_waiters={}",
                      run_id, w.size());
          remembered.insert(remembered.end(), w.begin(), w.end());
        }
      }
      if (keep.empty()) {
        queued_.erase(qit);
        remove_from_order(key);
      } else {
        qit->second = std::move(keep);
      }
    }
  }
  // Sent after queue_mu_ is released, since notify_waiters takes state_mu_. Holding both could
  // lock up with close(), which keeps state_mu_ while it waits for a handler that needs queue_mu_.
  if (!remembered.empty()) notify_waiters(remembered, RunOutcome{}, platform::ErrCanceled);
  if (!removed_any) {
    logs::infof("coordinator cancel not found: run_id={} (may have completed or be in debounce)", run_id);
  }
}

// The locks are taken one after another, so a run may change stage between the parts of the
// answer. Runs are listed per member: a batch of three merged runs gives three entries in running
// but counts once in compute_busy_count.
RunStatus Coordinator::status() const {
  RunStatus st;
  st.max_concurrency = max_concurrency_;
  st.compute_busy_count = compute_busy_.load();
  {
    std::lock_guard lk(waits_mu_);
    st.interaction_waiting_count = static_cast<int>(waits_.size());
  }
  // slot_waiting_ can keep a batch until it ends, so executing runs turn up there too; this set
  // filters them out.
  std::unordered_set<std::string> running;
  {
    std::shared_lock lk(active_runs_mu_);
    for (const auto& [key, run] : active_runs_) {
      std::vector<RunMember> members = run.members;
      if (members.empty()) members.push_back(RunMember{run.run_id, run.task_id, run.session_id, {}});
      for (const auto& m : members) {
        if (m.run_id.empty()) continue;
        st.running.push_back(RunningRun{m.run_id, m.task_id, m.session_id, run.started_at});
        running.insert(m.run_id);
      }
    }
  }
  // A run id is reported once, at the first stage that lists it: debouncing, slot waiting, then
  // queued.
  std::unordered_set<std::string> reported;
  auto add = [&](std::vector<WaitingRun>& out, const RunSubmission& s, const char* status) {
    std::vector<RunMember> members = s.members;
    if (members.empty()) {
      members.push_back(RunMember{s.event_context.run_id, task_id_of(s), s.event_context.session_id, s.delivery_seqs});
    }
    for (const auto& m : members) {
      if (m.run_id.empty() || running.contains(m.run_id) || !reported.insert(m.run_id).second) continue;
      out.push_back(WaitingRun{m.run_id, m.task_id, m.session_id, m.stream_seqs, status});
    }
  };
  if (debouncer_) {
    for (const auto& s : debouncer_->pending_values()) add(st.debouncing, s, "debouncing");
  }
  {
    std::lock_guard lk(slot_waiting_mu_);
    for (const auto& [key, b] : slot_waiting_) add(st.waiting, b->submission, "slot_waiting");
  }
  {
    std::lock_guard lk(queue_mu_);
    for (const auto& [key, q] : queued_) {
      for (const auto& b : q) add(st.waiting, b->submission, "queued");
    }
  }
  return st;
}

}  // namespace malvoss::worker::run
