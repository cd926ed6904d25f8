// Where a run hands the plans its runtime reports ("plan.ready").
#pragma once

#include <optional>
#include <string>

#include "agent/events.hpp"
#include "messaging/run_event.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::worker::agentrun {

class PlanPublisher {
 public:
  virtual ~PlanPublisher() = default;
  // The run event to record for the plan, or none.
  virtual platform::Result<std::optional<messaging::RunEventBody>> publish(const platform::Context& ctx,
                                                                           const agent::NodeEvent& event) = 0;
};

// The plan publisher's own failure ("validate", "read", "uri", "upload"): the runtime carries on
// and the run fails after execution. Recognised only as the error itself (Error::own_as), not
// when wrapped in another.
struct PlanPublishError {
  std::string phase;
  platform::Error err;
};

// "plan publish <phase>: <cause>", wrapping the cause and carrying a PlanPublishError.
platform::Error plan_publish_error(std::string phase, platform::Error cause);

}  // namespace malvoss::worker::agentrun
