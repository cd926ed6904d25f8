// The tools of one worker process, by the exact name each tool gives.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "tools/tool.hpp"

namespace malvoss::tools {

class Registry {
 public:
  // Stores `tool` under its untrimmed name, replacing an earlier tool of that name (and logging
  // both types). Fails with "tool is nil" or "tool name is required".
  platform::Status register_tool(ToolPtr tool);

  // Exact lookup; "tool <name> not found".
  platform::Result<ToolPtr> get(std::string_view name) const;

  // The requested names that can be served: each trimmed, empty, repeated and unknown names
  // dropped, first-seen order kept.
  std::vector<std::string> available_tool_names(std::span<const std::string> names) const;

  // Every tool, by name in byte order.
  std::vector<ToolPtr> list() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ToolPtr, std::less<>> tools_;
};

std::shared_ptr<Registry> new_registry();

}  // namespace malvoss::tools
