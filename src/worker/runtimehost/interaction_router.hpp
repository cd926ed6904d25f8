// The worker's one interaction router: a runtime that needs a person's approval or answers
// blocks in request_approval / request_answer until the interaction lane resolves the request
// id, the run's context ends, or the run's interaction wait observer refuses the wait.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "platform/async/chan.hpp"
#include "worker/command/handlers.hpp"

namespace malvoss::worker::runtimehost {

struct PendingApproval {
  agent::ApprovalRequest request;
  platform::Chan<agent::ApprovalDecision> result{1};
};

struct PendingQuestion {
  agent::QuestionRequest request;
  platform::Chan<agent::QuestionAnswer> result{1};
};

class InteractionRouter final : public agent::InteractionHandler, public command::Resolver {
 public:
  // Registers the request under its id (replacing an entry of that id), begins the context's
  // interaction wait and waits. Every way out removes the entry.
  platform::Result<agent::ApprovalDecision> request_approval(const platform::Context& ctx,
                                                            const agent::ApprovalRequest& request) override;
  platform::Result<agent::QuestionAnswer> request_answer(const platform::Context& ctx,
                                                        const agent::QuestionRequest& request) override;

  // "approval %s not found" when the id is not pending; "approval %s already resolved" when a
  // decision for it is already queued (the call never blocks).
  platform::Status resolve_approval(const std::string& request_id, const std::string& action,
                                    const std::string& reason) override;
  // "question %s not found" / "question %s already resolved", as above.
  platform::Status resolve_question(const std::string& request_id,
                                    const std::vector<std::vector<std::string>>& answers) override;

 private:
  std::mutex mu_;  // over both maps; never held while a queue is filled or read
  std::map<std::string, PendingApproval, std::less<>> pending_approval_;
  std::map<std::string, PendingQuestion, std::less<>> pending_question_;
};

}  // namespace malvoss::worker::runtimehost
