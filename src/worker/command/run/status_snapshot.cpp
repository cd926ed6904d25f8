/*
 * Fills a WorkerStatusSnapshot in a fixed order: the coordinator's running and waiting runs first,
 * then the details the inbox has for those runs, then the admission numbers and the inbox counts.
 * The enrichment looks runs up by the ids already in the lists, so it has to come after both are
 * built. An inbox read that fails leaves its fields as they were and goes through add_error, and
 * the later steps still run.
 */
#include "worker/command/run/status_snapshot.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/logs/logs.hpp"
#include "platform/time/time.hpp"

namespace malvoss::worker::command::run {

namespace logs = core::logs;

namespace {

using messaging::WorkerRunSummary;
using messaging::WorkerStatusSnapshot;

void add_error(WorkerStatusSnapshot& s, std::string_view code) {
  s.degraded = true;
  if (std::find(s.errors.begin(), s.errors.end(), code) == s.errors.end()) s.errors.emplace_back(code);
}

WorkerRunSummary waiting_summary(const worker::run::WaitingRun& w) {
  WorkerRunSummary r;
  r.run_id = w.run_id;
  r.task_id = w.task_id;
  r.session_id = w.session_id;
  // Takes the first delivery's sequence, so {77, 78} gives 77 and an empty list gives 0. A
  // matching inbox record replaces it in enrich.
  r.stream_seq = w.stream_seqs.empty() ? 0 : w.stream_seqs.front();
  r.status = w.status;
  return r;
}

void enrich(const platform::Context& ctx, const SnapshotInputs& in, WorkerStatusSnapshot& s) {
  if (s.running_tasks.empty() && s.waiting_tasks.empty()) return;
  std::vector<std::string> run_ids;
  run_ids.reserve(s.running_tasks.size() + s.waiting_tasks.size());
  for (const auto& sum : s.running_tasks) run_ids.push_back(sum.run_id);
  for (const auto& sum : s.waiting_tasks) run_ids.push_back(sum.run_id);
  auto refs = in.inbox->find_non_terminal_runs(ctx, in.topic, run_ids);
  // The summaries keep what the coordinator gave them, and the caller goes on to the inbox counts.
  if (!refs) {
    logs::warnf("status enrich inbox: {}", refs.error().message());
    add_error(s, messaging::kStatusErrInboxDetails);
    return;
  }
  // Keys and pointers refer into refs, which must stay alive and unchanged while the map is used.
  std::unordered_map<std::string_view, const inbox::RunRef*> by_run;
  // When two refs carry the same run id, the later one wins.
  for (const auto& ref : *refs) by_run.insert_or_assign(ref.run_id, &ref);
  auto apply = [&](WorkerRunSummary& sum) {
    auto it = by_run.find(sum.run_id);
    if (it == by_run.end()) return;
    sum.command_id = it->second->command_id;
    sum.stream_seq = it->second->stream_seq;
    sum.created_at = it->second->created_at;
    sum.updated_at = it->second->updated_at;
  };
  for (auto& sum : s.running_tasks) apply(sum);
  for (auto& sum : s.waiting_tasks) apply(sum);
}

}  // namespace

WorkerStatusSnapshot build_status_snapshot(const platform::Context& ctx, const SnapshotInputs& in) {
  WorkerStatusSnapshot s;
  s.org_id = in.org_id;
  s.worker_id = in.worker_id;
  s.snapshot_at = in.now_unix;

  const auto& cs = *in.coordinator;
  s.max_concurrency = cs.max_concurrency;
  s.compute_busy_count = cs.compute_busy_count;
  s.interaction_waiting_count = cs.interaction_waiting_count;

  s.running_tasks.reserve(cs.running.size());
  for (const auto& r : cs.running) {
    WorkerRunSummary sum;
    sum.run_id = r.run_id;
    sum.task_id = r.task_id;
    sum.session_id = r.session_id;
    sum.status = "running";
    // A zero start time leaves started_at at its default instead of reporting a converted zero.
    if (r.started_at != platform::kZeroTime) sum.started_at = platform::unix_seconds(r.started_at);
    s.running_tasks.push_back(std::move(sum));
  }
  s.waiting_tasks.reserve(std::min(cs.debouncing.size() + cs.waiting.size(), messaging::kStatusMaxWaitingTasks));
  std::size_t waiting = 0;
  auto add_waiting = [&](const worker::run::WaitingRun& w) {
    // The counter goes up for every run, even when the list is full. With a cap of 100 and 120
    // runs, waiting_count is 120, the list holds 100 and waiting_truncated is true.
    if (waiting++ < messaging::kStatusMaxWaitingTasks) s.waiting_tasks.push_back(waiting_summary(w));
  };
  // Debouncing runs come first and so take places in the capped list before the other waiting
  // runs.
  for (const auto& w : cs.debouncing) add_waiting(w);
  for (const auto& w : cs.waiting) add_waiting(w);
  s.debounce_waiting_count = static_cast<std::int64_t>(cs.debouncing.size());
  s.coordinator_waiting_count = static_cast<std::int64_t>(cs.waiting.size());
  s.running_count = static_cast<std::int64_t>(s.running_tasks.size());
  s.waiting_count = static_cast<std::int64_t>(waiting);
  s.waiting_truncated = waiting > messaging::kStatusMaxWaitingTasks;

  const platform::Context& rctx = ctx;
  enrich(rctx, in, s);

  s.admission_waiting_count = in.admission_waiters;
  s.accepted_count = static_cast<std::int64_t>(in.accepted);

  // The two counts are read separately, so one can fail and the other still be reported.
  auto pending = in.inbox->count_by_status(rctx, in.topic, inbox::kStatusPending);
  if (pending) s.inbox_pending_count = *pending;
  else add_error(s, messaging::kStatusErrInboxPendingCount);
  auto processing = in.inbox->count_by_status(rctx, in.topic, inbox::kStatusProcessing);
  if (processing) s.inbox_processing_count = *processing;
  else add_error(s, messaging::kStatusErrInboxProcessingCount);
  return s;
}

}  // namespace malvoss::worker::command::run
