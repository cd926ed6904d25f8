// The run-event publisher: puts a run's envelopes on its session's subjects,
// "org.<org>.session.<session>.run.state" for what changes a run or conversation (start, end,
// plans, questions, approvals, artifacts, titles) and "…run.stream" for the live output
// (deltas, tool calls, todos, any other type).
//
// Each publish is bounded by `publish_timeout`. Terminal events ("run.completed", "run.failed",
// "run.cancelled") are published on a context that keeps the caller's values but not its
// cancellation, so a cancelled run still ends on the bus; a failed terminal publish is sent
// again, the same envelope under the same message id (the stream stores it once), until
// `terminal_attempts` were made, `terminal_retry_pause` apart, before the error goes back. A
// bus that is closed is not tried again.
//
// No state of its own: concurrent calls are as safe as the bus's.
#pragma once

#include <chrono>
#include <memory>

#include "infra/mq/bus.hpp"
#include "platform/base/clock.hpp"
#include "worker/agentrun/run_event_publisher.hpp"

namespace malvoss::worker::eventpub {

struct PublisherOptions {
  platform::Duration publish_timeout = std::chrono::seconds(5);  // per attempt
  int terminal_attempts = 3;
  platform::Duration terminal_retry_pause = std::chrono::seconds(1);
  platform::Clock* clock = nullptr;  // the pause's clock; null: the system clock
};

class NATSEventPublisher final : public agentrun::RunEventPublisher {
 public:
  // A null bus publishes nothing and reports no error. The bus outlives the publisher.
  explicit NATSEventPublisher(infra::mq::Publisher* bus, PublisherOptions opts = {});

  // Errors: "run event type is required", "build run event subject: …", "publish run event to
  // <subject>: …".
  platform::Status publish_run_event(const platform::Context& ctx,
                                     const messaging::RunEventEnvelope& envelope) override;

 private:
  infra::mq::Publisher* bus_;
  PublisherOptions opts_;
};

std::shared_ptr<NATSEventPublisher> new_nats_event_publisher(infra::mq::Publisher* bus, PublisherOptions opts = {});

}  // namespace malvoss::worker::eventpub
