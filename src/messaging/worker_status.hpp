// The worker status query: the request the server sends on worker_ops_status_subject and the
// snapshot the worker's status responder answers with. Bare JSON objects, no envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_record.hpp"

namespace malvoss::messaging {

namespace json = platform::json;

// Codes of the snapshot parts that could not be read.
inline constexpr std::string_view kStatusErrInboxDetails = "inbox_details_unavailable";
inline constexpr std::string_view kStatusErrInboxPendingCount = "inbox_pending_count_unavailable";
inline constexpr std::string_view kStatusErrInboxProcessingCount = "inbox_processing_count_unavailable";
inline constexpr std::string_view kStatusErrQueryBusy = "status_query_busy";

// At most this many waiting runs are listed; waiting_truncated tells there were more.
inline constexpr std::size_t kStatusMaxWaitingTasks = 100;

struct WorkerStatusRequest {
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;

  static constexpr auto json_record() {
    using T = WorkerStatusRequest;
    return json::record("WorkerStatusRequest", json::field("org_id", &T::org_id),
                        json::field("worker_id", &T::worker_id));
  }
};

// One command being run or waiting. Times are Unix seconds.
struct WorkerRunSummary {
  std::string run_id{};
  std::string task_id{};
  std::string session_id{};
  std::string command_id{};  // the envelope id of the command
  std::uint64_t stream_seq = 0;
  std::string status{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t started_at = 0;

  static constexpr auto json_record() {
    using T = WorkerRunSummary;
    return json::record("WorkerRunSummary", json::field("run_id", &T::run_id, json::omitempty),
                        json::field("task_id", &T::task_id, json::omitempty),
                        json::field("session_id", &T::session_id, json::omitempty),
                        json::field("command_id", &T::command_id, json::omitempty),
                        json::field("stream_seq", &T::stream_seq, json::omitempty),
                        json::field("status", &T::status, json::omitempty),
                        json::field("created_at", &T::created_at, json::omitempty),
                        json::field("updated_at", &T::updated_at, json::omitempty),
                        json::field("started_at", &T::started_at, json::omitempty));
  }
};

struct WorkerStatusSnapshot {
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  std::int64_t max_concurrency = 0;            // compute slots of the coordinator
  std::int64_t running_count = 0;              // entries of running_tasks
  std::int64_t waiting_count = 0;              // debouncing plus coordinator-waiting, before truncation
  std::int64_t debounce_waiting_count = 0;     // runs still in their session's quiet window
  std::int64_t coordinator_waiting_count = 0;  // runs queued or waiting for a compute slot
  std::int64_t admission_waiting_count = 0;    // accepted commands waiting for an admission token
  std::int64_t accepted_count = 0;             // accepted commands not yet finished
  std::int64_t compute_busy_count = 0;         // compute slots in use
  std::int64_t interaction_waiting_count = 0;  // runs waiting for an approval or an answer
  std::int64_t inbox_pending_count = 0;
  std::int64_t inbox_processing_count = 0;
  std::int64_t snapshot_at = 0;  // Unix seconds
  bool degraded = false;         // a part could not be read, or the reply is a busy one
  std::vector<std::string> errors;  // codes above, each at most once
  std::vector<WorkerRunSummary> running_tasks;
  std::vector<WorkerRunSummary> waiting_tasks;  // at most kStatusMaxWaitingTasks
  bool waiting_truncated = false;

  static constexpr auto json_record() {
    using T = WorkerStatusSnapshot;
    return json::record("WorkerStatusSnapshot", json::field("org_id", &T::org_id),
                        json::field("worker_id", &T::worker_id),
                        json::field("max_concurrency", &T::max_concurrency),
                        json::field("running_count", &T::running_count),
                        json::field("waiting_count", &T::waiting_count),
                        json::field("debounce_waiting_count", &T::debounce_waiting_count),
                        json::field("coordinator_waiting_count", &T::coordinator_waiting_count),
                        json::field("admission_waiting_count", &T::admission_waiting_count),
                        json::field("accepted_count", &T::accepted_count),
                        json::field("compute_busy_count", &T::compute_busy_count),
                        json::field("interaction_waiting_count", &T::interaction_waiting_count),
                        json::field("inbox_pending_count", &T::inbox_pending_count),
                        json::field("inbox_processing_count", &T::inbox_processing_count),
                        json::field("snapshot_at", &T::snapshot_at),
                        json::field("degraded", &T::degraded, json::omitempty),
                        json::field("errors", &T::errors, json::omitempty),
                        json::field("running_tasks", &T::running_tasks, json::omitempty),
                        json::field("waiting_tasks", &T::waiting_tasks, json::omitempty),
                        json::field("waiting_truncated", &T::waiting_truncated, json::omitempty));
  }
};

}  // namespace malvoss::messaging
