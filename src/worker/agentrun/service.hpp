// The run service: one run request taken through its phases (resolve the runtime, prepare,
// execute, check the captured plan, finalise, record the artifact events), every event
// recorded through the run's journal, and exactly one terminal event ("run.completed",
// "run.failed" or "run.cancelled") for every run that recorded "run.started".
//
// `run` blocks the calling thread (the run's own) until the run is over; several runs may use
// one Service at once. Error texts that leave it carry no model API key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/agentrun/domain/request.hpp"
#include "worker/agentrun/event_context.hpp"
#include "worker/agentrun/finalizer.hpp"
#include "worker/agentrun/journal.hpp"
#include "worker/agentrun/plan_publisher.hpp"
#include "worker/agentrun/preparer.hpp"
#include "worker/agentrun/provider_session.hpp"
#include "worker/agentrun/run_event_publisher.hpp"

namespace malvoss::worker::agentrun {

// The phases a failed run names in its metadata.
inline constexpr std::string_view kPhaseResolveRuntime = "resolve_runtime";
inline constexpr std::string_view kPhasePrepare = "prepare";
inline constexpr std::string_view kPhaseExecute = "execute";
inline constexpr std::string_view kPhasePlanPublish = "plan_publish";
inline constexpr std::string_view kPhaseFinalize = "finalize";
inline constexpr std::string_view kPhaseArtifactPublish = "artifact_publish";

// What replaces a secret in error texts.
inline constexpr std::string_view kRedacted = "[REDACTED]";

struct ServiceParts {
  std::shared_ptr<Preparer> preparer{};
  std::shared_ptr<const agent::Executor> executor{};
  std::shared_ptr<Finalizer> finalizer{};
  std::shared_ptr<JournalFactory> journal{};
  std::shared_ptr<PlanPublisher> plan_publisher{};        // optional: plans are ignored
  std::shared_ptr<ProviderSessionStore> session_store{};  // optional: nothing is stored
  platform::Clock* clock = nullptr;  // start and end times, generated run ids; nullptr: system
};

// A run's end: the result (none when the run never started) and the error (none on success).
struct RunReturn {
  std::optional<domain::RunResult> result;
  std::optional<platform::Error> err;
};

class Service {
 public:
  explicit Service(ServiceParts parts);

  // Works on a clone of `request`. Without a request: "run request is required"; with a part
  // missing: "agent run service dependencies are incomplete"; then "journal factory returned
  // nil journal" and "record run.started: …", all with no result and no event. From there on a
  // result always comes back; a failed or cancelled run's error is redacted and still matches
  // its cause.
  RunReturn run(const platform::Context& ctx, const domain::RunRequest* request,
                std::shared_ptr<RunEventPublisher> publisher, const EventContext& event_context) const;

 private:
  ServiceParts parts_;
};

// Every occurrence of each non-empty secret replaced by "[REDACTED]", secret by secret.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace malvoss::worker::agentrun
