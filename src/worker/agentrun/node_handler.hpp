// Node-event translation: the run's node observer. Each node event of the runtime becomes a run
// event recorded in the run's journal; ready plans go to the plan publisher and the runtime's
// own session id to the provider-session store.
//
// Events reach the handler one at a time (the executor's serial observer); it has no lock of
// its own besides the one guarding the captured plan failure.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent.hpp"
#include "worker/agentrun/journal.hpp"
#include "worker/agentrun/plan_publisher.hpp"
#include "worker/agentrun/provider_session.hpp"

namespace malvoss::worker::agentrun {

class NodeHandler final : public agent::NodeObserver {
 public:
  // Each part may be null: without a journal nothing is recorded, without a plan publisher
  // plans are ignored, without a store "agent.start" is. `provider` is the prepared execution's
  // runtime name; `session_key` its session key (may be empty).
  NodeHandler(std::shared_ptr<Journal> journal, std::shared_ptr<PlanPublisher> plan_publisher,
              std::shared_ptr<ProviderSessionStore> session_store, std::string provider, std::string session_key);

  // A payload of the wrong record: "node event <type> has payload <%T>". Journal errors and
  // "plan publisher: …" come back as they are.
  platform::Status observe(const platform::Context& ctx, const agent::NodeEvent& event) override;

  // The last PlanPublishError captured during the run.
  std::optional<platform::Error> plan_error() const;

 private:
  platform::Status handle_plan_ready(const platform::Context& ctx, const agent::NodeEvent& event);
  void handle_agent_start(const platform::Context& ctx, const agent::NodeEvent& event);

  const std::shared_ptr<Journal> journal_;
  const std::shared_ptr<PlanPublisher> plan_publisher_;
  const std::shared_ptr<ProviderSessionStore> session_store_;
  const std::string provider_;
  const std::string session_key_;
  mutable std::mutex mu_;
  std::optional<platform::Error> plan_err_;
};

}  // namespace malvoss::worker::agentrun
