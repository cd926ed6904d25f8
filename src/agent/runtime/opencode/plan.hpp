// Plan mode: OpenCode runs the "tovrin-plan" agent, which may only write Markdown under
// .opencode/plans and must end its turn with one Yes/No question. That question, with the
// plan file the agent wrote, becomes a "plan.ready" event followed by the question marked as a
// plan confirmation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "agent/runtime/opencode/config.hpp"

namespace malvoss::agent::runtime::opencode {

using platform::Status;

inline constexpr std::string_view kPlanAgent = "tovrin-plan";
inline constexpr std::string_view kPlanAgentDescription = "Tovrin plan mode";
inline constexpr std::string_view kPlanInteractionType = "plan_confirmation";
inline constexpr std::string_view kPlanConfirmYes = "Yes";
inline constexpr std::string_view kPlanConfirmNo = "No";

// The plan agent's instructions (11 lines) and the retry turn's instruction (7 lines).
extern const std::string kPlanAgentInstructions;
extern const std::string kPlanRetryInstruction;

// Selects the plan agent and adds its entry (instructions and permissions) to `agents`.
ConfigOption with_plan_mode();

// Mode "plan", a plan path, exactly one question with exactly the options "Yes" and "No"
// (trimmed, exact case).
bool is_plan_confirmation(std::string_view mode, std::string_view plan_path, const std::vector<QuestionItem>& questions);

// Errors, first failure wins: "plan path is empty", "plan path is relative and workDir is
// unavailable", "plan file must be a .md under a plans directory", "plan file is outside the
// workspace".
Status validate_plan_artifact(std::string_view path, std::string_view work_dir);

// The validated, cleaned path, its display form relative to the work directory ("resolve plan
// display path: <cause>" when that fails) and the session id.
Result<PlanReadyPayload> plan_ready_payload_for(std::string_view work_dir, std::string_view plan_path,
                                                std::string_view provider_session_id);

struct PlanConfirmation {
  std::vector<NodeEvent> events{};  // the "plan.ready" event when recognised
  QuestionAskedPayload payload{};   // marked "plan_confirmation" when recognised
  bool recognised = false;
};
PlanConfirmation plan_confirmation_bundle(std::string_view work_dir, std::string_view plan_path,
                                          std::string_view provider_session_id, std::string_view mode,
                                          const QuestionAskedPayload& question);

}  // namespace malvoss::agent::runtime::opencode
