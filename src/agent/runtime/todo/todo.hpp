// The todo list of one execution (native runtime) or one invocation of an agent program
// (coding-CLI driver). Every list it receives is normalised, and every change reaches the
// observer as one event carrying the complete list, so the run only ever sees whole lists.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"

namespace malvoss::agent::runtime::todo {

class Tracker final : public TodoReporter {
 public:
  // `observer` may be null (changes are kept, nothing is emitted); it must outlive the tracker's
  // calls.
  Tracker(std::string_view run_id, NodeObserver* observer);

  // Replaces the list and emits "todo.snapshot".
  Status snapshot(const Context& ctx, std::vector<RuntimeTodoItem> items) override;
  // Merges into the list (or replaces it without `merge`) and emits "todo.updated".
  Status update(const Context& ctx, std::vector<RuntimeTodoItem> items, bool merge) override;
  std::vector<RuntimeTodoItem> list() const override;

 private:
  Status emit(const Context& ctx, NodeEvent event);

  const std::string run_id_;
  NodeObserver* const observer_;
  mutable std::mutex mu_;
  std::vector<RuntimeTodoItem> items_;
};

// Drops blank titles, trims, gives id-less entries their stable id, normalises statuses and
// folds repeated ids into the first one's position.
std::vector<RuntimeTodoItem> normalize_items(std::vector<RuntimeTodoItem> items);

// "todo_" and the first 12 hex digits of SHA-1 over "<position>:<title>".
std::string stable_id(std::size_t position, std::string_view title);

// "pending", "in_progress", "completed" or "cancelled".
std::string normalize_status(std::string_view status);

// Entries of `updates` replace the current entries with their id whole, or are appended.
std::vector<RuntimeTodoItem> merge_items(const std::vector<RuntimeTodoItem>& current,
                                         const std::vector<RuntimeTodoItem>& updates);

}  // namespace malvoss::agent::runtime::todo
