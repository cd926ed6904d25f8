/*
 * Builds the shell, read and write tools with their default settings and hands them to a registry
 * one at a time, stopping at the first refusal.
 */
#include "tools/node/node_tools.hpp"

namespace malvoss::tools::node {

std::vector<ToolPtr> new_tools() {
  return {std::make_shared<NodeShellTool>(), std::make_shared<NodeFileReadTool>(),
          std::make_shared<NodeFileWriteTool>()};
}

platform::Status register_tools(Registry* registry) {
  if (!registry) return platform::fail("tool registry is required");
  for (auto& tool : new_tools()) {
    if (auto s = registry->register_tool(std::move(tool)); !s) return s;
  }
  return {};
}

}  // namespace malvoss::tools::node
