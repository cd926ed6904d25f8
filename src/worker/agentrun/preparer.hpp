// Where a run is prepared before its runtime executes: workspace, skills, prompt, tools, MCP
// servers and model route.
#pragma once

#include <functional>
#include <memory>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/agentrun/domain/request.hpp"
#include "worker/agentrun/prepared_run.hpp"

namespace malvoss::worker::agentrun {

struct Preparation {
  std::shared_ptr<PreparedRun> run;  // null on failure
  // Undoes what preparation set up. May come also with a failure; whoever called prepare runs
  // it exactly once, after everything else of the run.
  std::function<void()> cleanup;
  platform::Status status;
};

class Preparer {
 public:
  virtual ~Preparer() = default;
  // `request` is the run's own copy; the prepared run keeps it as it was handed in.
  virtual Preparation prepare(const platform::Context& ctx, std::shared_ptr<const domain::RunRequest> request) = 0;
};

}  // namespace malvoss::worker::agentrun
