// The run's tools: every tool of the worker's registry, wrapped as the runtime's Tool and bound
// to the facts of the run (its ToolContext, the same for every tool of the run).
#pragma once

#include <memory>
#include <vector>

#include "agent/agent.hpp"
#include "platform/base/error.hpp"
#include "tools/registry.hpp"
#include "worker/agentrun/domain/request.hpp"
#include "worker/agentrun/prepared_run.hpp"

namespace malvoss::worker::agentrun {

class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
  // Fails with "tool request is required" for a null request.
  virtual platform::Result<std::vector<std::shared_ptr<agent::Tool>>> tools_for(
      const domain::RunRequest* request, const WorkspacePreparation& workspace) const = 0;
};

// The run's facts for its tools: ids, the actor, the work directory; the repository, manifest,
// skill directory and model settings only when the workspace has a repository, manifest or
// skill directory.
tools::ToolContext run_tool_context(const domain::RunRequest& request, const WorkspacePreparation& workspace);

// Over `registry`, listed in name order; tools with a blank name are left out. A null registry
// fails every call with "tool registry is required". A wrapped tool never fails the runtime's
// call: a validator's refusal or the tool's failure is a result with is_error set.
std::shared_ptr<ToolProvider> new_registry_tool_provider(std::shared_ptr<const tools::Registry> registry);

}  // namespace malvoss::worker::agentrun
