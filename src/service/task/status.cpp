/*
 * Decides whether a task may move from one status to another, using a fixed table of allowed moves
 * that is built on first use and only read afterwards.
 */
#include <fmt/format.h>

#include <map>
#include <set>
#include <string>

#include "service/task/task.hpp"

namespace malvoss::service::task {

namespace {

using Edges = std::map<std::string_view, std::set<std::string_view>, std::less<>>;

// Built once; final statuses have no row.
const Edges& allowed_task_status_transitions() {
  // The keys are views of constants that live as long as the program, so none can dangle.
  static const Edges edges = {
      {kTaskStatusCreated, {kTaskStatusPendingAssignment, kTaskStatusInProgress, kTaskStatusCancelled}},
      {kTaskStatusPendingAssignment, {kTaskStatusInProgress, kTaskStatusCancelled}},
      {kTaskStatusInProgress,
       {kTaskStatusPendingApproval, kTaskStatusPendingAcceptance, kTaskStatusCompleted, kTaskStatusFailed,
        kTaskStatusCancelled, kTaskStatusPaused}},
      {kTaskStatusPendingApproval,
       {kTaskStatusInProgress, kTaskStatusPendingAcceptance, kTaskStatusCompleted, kTaskStatusFailed,
        kTaskStatusCancelled}},
      {kTaskStatusPendingAcceptance, {kTaskStatusInProgress, kTaskStatusCompleted, kTaskStatusCancelled}},
      {kTaskStatusPaused, {kTaskStatusInProgress, kTaskStatusCancelled}},
      {kTaskStatusFailed, {kTaskStatusInProgress, kTaskStatusCancelled}},
  };
  return edges;
}

}  // namespace

platform::Status validate_task_status_transition(std::string_view from, std::string_view to) {
  if (from == to) return {};
  const Edges& edges = allowed_task_status_transitions();
  // A status without a row, whether final or unknown, allows no move: "completed" to "in_progress"
  // stops at the lookup.
  if (auto it = edges.find(from); it != edges.end() && it->second.contains(to)) return {};
  // The text names both statuses, while the attached cause keeps the error matchable with is().
  return platform::fail(platform::Error::with_causes(
      fmt::format("{}: {} -> {}", ErrInvalidTaskStatusTransition.message(), from, to), {ErrInvalidTaskStatusTransition}));
}

}  // namespace malvoss::service::task
