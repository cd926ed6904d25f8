#include "agent/runtime/todo/todo.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::todo {

std::string stable_id(std::size_t position, std::string_view title) {
  // The position keeps equal titles apart: "0:Ship" and "1:Ship" give different ids.
  return "todo_" + platform::crypto::sha1_hex(fmt::format("{}:{}", position, title)).substr(0, 12);
}

std::string normalize_status(std::string_view status) {
  const std::string s = platform::to_lower(platform::trim_space(status));
  if (s == "in_progress" || s == "active" || s == "started" || s == "running") return "in_progress";
  if (s == "completed" || s == "complete" || s == "done" || s == "success") return "completed";
  if (s == "cancelled" || s == "canceled" || s == "failed" || s == "error" || s == "declined" || s == "deleted") {
    return "cancelled";
  }
  return "pending";
}

std::vector<RuntimeTodoItem> normalize_items(std::vector<RuntimeTodoItem> items) {
  std::vector<RuntimeTodoItem> out;
  out.reserve(items.size());
  std::unordered_map<std::string, std::size_t> index;
  for (auto& item : items) {
    std::string title(platform::trim_space(item.title));
    if (title.empty()) continue;
    std::string id(platform::trim_space(item.id));
    // Counts the entries kept so far, not the input index, so a dropped blank title before this
    // one doesn't change its id.
    if (id.empty()) id = stable_id(out.size(), title);
    RuntimeTodoItem entry{std::move(id), std::move(title), normalize_status(item.status),
                          std::string(platform::trim_space(item.priority))};
    // out.size() is the slot the entry takes if its id is new, so this must run before push_back.
    // For a known id the stored slot stays.
    auto [it, fresh] = index.try_emplace(entry.id, out.size());
    if (fresh) {
      out.push_back(std::move(entry));
    } else {
      out[it->second] = std::move(entry);
    }
  }
  return out;
}

std::vector<RuntimeTodoItem> merge_items(const std::vector<RuntimeTodoItem>& current,
                                         const std::vector<RuntimeTodoItem>& updates) {
  if (updates.empty()) return current;
  // Returned without folding repeated ids; update() passes a list that is already normalised.
  if (current.empty()) return updates;
  std::vector<RuntimeTodoItem> out = current;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < out.size(); ++i) index.emplace(out[i].id, i);
  for (const auto& u : updates) {
    auto [it, fresh] = index.try_emplace(u.id, out.size());
    if (fresh) {
      out.push_back(u);
    } else {
      out[it->second] = u;
    }
  }
  return out;
}

Tracker::Tracker(std::string_view run_id, NodeObserver* observer)
    : run_id_(platform::trim_space(run_id)), observer_(observer) {}

Status Tracker::snapshot(const Context& ctx, std::vector<RuntimeTodoItem> items) {
  auto normalized = normalize_items(std::move(items));
  {
    std::lock_guard lk(mu_);
    items_ = normalized;
  }
  return emit(ctx, new_todo_snapshot_event(std::move(normalized)));
}

Status Tracker::update(const Context& ctx, std::vector<RuntimeTodoItem> items, bool merge) {
  auto normalized = normalize_items(std::move(items));
  std::vector<RuntimeTodoItem> copy;
  {
    std::lock_guard lk(mu_);
    items_ = merge ? merge_items(items_, normalized) : std::move(normalized);
    // Copied under the same lock, so the event carries the list this change produced even when
    // another update follows at once.
    copy = items_;
  }
  return emit(ctx, new_todo_updated_event(std::move(copy)));
}

std::vector<RuntimeTodoItem> Tracker::list() const {
  std::lock_guard lk(mu_);
  return items_;
}

// Called with no lock held: an observer may read the list back.
Status Tracker::emit(const Context& ctx, NodeEvent event) {
  if (observer_ == nullptr) return {};
  event.execution_id = run_id_;
  // An observer's failure goes back to the caller, but the list has already changed and is not
  // rolled back.
  return observer_->observe(ctx, event);
}

}  // namespace malvoss::agent::runtime::todo
