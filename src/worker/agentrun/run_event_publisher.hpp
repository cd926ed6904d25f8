// Where a run's journal sends its envelopes, one at a time in sequence order.
#pragma once

#include "messaging/run_event.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::worker::agentrun {

class RunEventPublisher {
 public:
  virtual ~RunEventPublisher() = default;
  virtual platform::Status publish_run_event(const platform::Context& ctx,
                                             const messaging::RunEventEnvelope& envelope) = 0;
};

}  // namespace malvoss::worker::agentrun
