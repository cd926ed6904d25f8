// Where a run hands the plans its runtime reports ("plan.ready").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/events.hpp"
#include "messaging/run_event.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::platform::http {
class Client;
}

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

// Plans larger than this are refused.
inline constexpr std::size_t kPlanFileLimit = 256 * 1024;

struct PlanPublisherConfig {
  std::string server_addr{};  // the API server (server_base_url's input)
  std::uint64_t org_id = 0;
  std::string auth_token{};  // the worker's bearer token, given by the composition
  // Sends the plan PUTs; null: one process-wide client without a time limit.
  std::shared_ptr<const platform::http::Client> http_client{};
  platform::Clock* clock = nullptr;  // the waits between upload attempts; nullptr: system
  int max_attempts = 3;
  platform::Duration first_backoff = std::chrono::seconds(1);  // doubled before each later attempt
};

// "plan.ready" → "plan.published": reads the plan file (at most kPlanFileLimit bytes), uploads
// it under "projects/<org>/sess/<provider session>/plans/<file id>.md" through a presigned URL
// (three attempts, 1 s and 2 s apart) and describes it with the ":::plan" directive of its first
// 20 lines. Other payloads give no body. Failures are PlanPublishErrors in "validate", "read",
// "uri" or "upload".
std::shared_ptr<PlanPublisher> new_plan_publisher(PlanPublisherConfig config);

}  // namespace malvoss::worker::agentrun
