/*
 * Keeps a map from name to tool that several threads may use at once: registration locks it
 * exclusively, lookups and listing share the lock. Callers receive shared pointers, so a tool they
 * hold stays alive after its entry is replaced.
 */
#include "tools/registry.hpp"

#include <fmt/format.h>

#include <mutex>
#include <unordered_set>
#include <utility>

#include "core/logs/logs.hpp"
#include "platform/text/text.hpp"

namespace malvoss::tools {

platform::Status Registry::register_tool(ToolPtr tool) {
  if (!tool) return platform::fail("tool is nil");
  std::string name = tool->name();
  if (name.empty()) return platform::fail("tool name is required");
  // Carries the replaced tool out of the locked block, so that logging runs without the lock.
  ToolPtr previous;
  {
    std::unique_lock lk(mu_);
    // For a name already present, try_emplace changes nothing and returns the old entry, which the
    // exchange then swaps for the new tool.
    auto [it, added] = tools_.try_emplace(name, tool);
    if (!added) previous = std::exchange(it->second, tool);
  }
  if (previous) {
    core::logs::infof("Overwrote tool registration: name={} previous={} current={}", name,
                      previous->type_name(), tool->type_name());
  } else {
    core::logs::infof("Registered tool: name={} current={}", name, tool->type_name());
  }
  return {};
}

platform::Result<ToolPtr> Registry::get(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return platform::fail(fmt::format("tool {} not found", name));
  return it->second;
}

std::vector<std::string> Registry::available_tool_names(std::span<const std::string> names) const {
  std::vector<std::string> out;
  // The views point into the strings of `names`, which outlive this set.
  std::unordered_set<std::string_view> seen;
  for (const auto& requested : names) {
    const std::string_view name = platform::trim_space(requested);
    if (name.empty() || seen.contains(name)) continue;
    // get() takes the shared lock itself, so this method must not hold mu_ while calling it.
    if (!get(name)) continue;
    seen.insert(name);
    out.emplace_back(name);
  }
  return out;
}

std::vector<ToolPtr> Registry::list() const {
  std::shared_lock lk(mu_);
  std::vector<ToolPtr> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool);  // std::map: byte order
  return out;
}

std::shared_ptr<Registry> new_registry() { return std::make_shared<Registry>(); }

}  // namespace malvoss::tools
