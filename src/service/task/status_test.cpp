/*
 * Checks the status table by trying every ordered pair from a list of statuses against a
 * separately written set of allowed moves, so a change to the table must be repeated here.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "service/task/task.hpp"

namespace malvoss::service::task {
namespace {

// Every move the status machine allows between two different statuses.
const std::set<std::string> kAllowed = {
    "created->pending_assignment",   "created->in_progress",          "created->cancelled",
    "pending_assignment->in_progress", "pending_assignment->cancelled",
    "in_progress->pending_approval", "in_progress->pending_acceptance", "in_progress->completed",
    "in_progress->failed",           "in_progress->cancelled",        "in_progress->paused",
    "pending_approval->in_progress", "pending_approval->pending_acceptance", "pending_approval->completed",
    "pending_approval->failed",      "pending_approval->cancelled",
    "pending_acceptance->in_progress", "pending_acceptance->completed", "pending_acceptance->cancelled",
    "paused->in_progress",           "paused->cancelled",
    "failed->in_progress",           "failed->cancelled",
};

TEST(TaskStatus, TransitionMatrix) {
  // The nine known statuses plus an unknown and an empty one give 121 pairs: 11 equal, 23 allowed
  // and 87 refused.
  const std::vector<std::string> statuses = {"created",   "pending_assignment", "in_progress",
                                             "pending_approval", "pending_acceptance", "completed",
                                             "failed",    "cancelled",          "paused",
                                             "archived" /* unknown */, ""};
  for (const auto& from : statuses) {
    for (const auto& to : statuses) {
      SCOPED_TRACE(from + " -> " + to);
      auto s = validate_task_status_transition(from, to);
      // Equal pairs pass before the set matters, so even "archived" to "archived" is expected to
      // succeed.
      if (from == to || kAllowed.contains(from + "->" + to)) {
        EXPECT_TRUE(s) << s.error().message();
        continue;
      }
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().is(ErrInvalidTaskStatusTransition));
      // With an empty status the text simply has nothing on that side of the arrow.
      EXPECT_EQ(s.error().message(), "invalid task status transition: " + from + " -> " + to);
    }
  }
}

}  // namespace
}  // namespace malvoss::service::task
