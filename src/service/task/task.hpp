// Tasks: the status machine of a task.
#pragma once

#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::service::task {

inline const platform::Error ErrInvalidTaskStatusTransition =
    platform::Error::make("invalid task status transition");
inline const platform::Error ErrTaskNotPendingAcceptance = platform::Error::make("task is not pending acceptance");

inline constexpr std::string_view kTaskStatusCreated = "created";
inline constexpr std::string_view kTaskStatusPendingAssignment = "pending_assignment";
inline constexpr std::string_view kTaskStatusInProgress = "in_progress";
inline constexpr std::string_view kTaskStatusPendingApproval = "pending_approval";
inline constexpr std::string_view kTaskStatusPendingAcceptance = "pending_acceptance";
inline constexpr std::string_view kTaskStatusCompleted = "completed";
inline constexpr std::string_view kTaskStatusFailed = "failed";
inline constexpr std::string_view kTaskStatusCancelled = "cancelled";
inline constexpr std::string_view kTaskStatusPaused = "paused";

// Equal statuses always pass, whatever they are; otherwise the move must be an edge of the
// table, else "invalid task status transition: <from> -> <to>" (matching
// ErrInvalidTaskStatusTransition). "completed" and "cancelled" are final.
platform::Status validate_task_status_transition(std::string_view from, std::string_view to);

}  // namespace malvoss::service::task
