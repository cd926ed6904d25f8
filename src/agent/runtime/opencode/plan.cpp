/*
 * Adds a plan agent to an OpenCode configuration and recognises the question with which that agent
 * asks for approval of its plan. The option from with_plan_mode fills in the agent, and the
 * instruction texts ask for the very question that is_plan_confirmation looks for. When a question
 * arrives, plan_confirmation_bundle tests its shape first, then has plan_ready_payload_for check
 * the path, and only then builds the event and marks the payload.
 */
#include "agent/runtime/opencode/plan.hpp"

#include <fmt/format.h>

#include "agent/runtime/opencode/document.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::opencode {

namespace filepath = platform::filepath;
using platform::fail;
using platform::trim_space;

namespace {

// The flag, rather than a test for empty output, keeps a leading empty line: {"", "a"} gives a
// newline and then "a".
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (auto l : lines) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(l);
  }
  return out;
}

// Both instruction texts contain these four lines, so the first turn and the retry ask for the
// same question. The labels and their order must match kPlanConfirmYes and kPlanConfirmNo, or the
// answer to these instructions is not recognised.
constexpr std::string_view kTitleLine = "- title: 计划确认";
constexpr std::string_view kDescriptionLine = "- description: 以下是当前计划，是否执行？";
constexpr std::string_view kOptionsLine = "- options: exactly two options, in this order: \"Yes\" then \"No\"";
constexpr std::string_view kMultipleLine = "- multiple: false";

// The cleaned absolute (or, without a work directory, as given) plan path, or the validation
// error.
Result<std::string> resolve_plan_path(std::string_view path, std::string_view work_dir) {
  const std::string p(trim_space(path));
  if (p.empty()) return fail("plan path is empty");
  const std::string dir(trim_space(work_dir));
  std::string resolved = p;
  if (!filepath::is_abs(p)) {
    if (dir.empty()) return fail("plan path is relative and workDir is unavailable");
    resolved = filepath::join(dir, p);
  }
  // Cleaned before the checks so that they see ".." steps worked out: "../plans/x.md" under "/w"
  // becomes "/plans/x.md", which passes the folder test and fails the workspace test.
  resolved = filepath::clean(resolved);
  // The extension must match in case, and only the direct parent folder counts: "plans/a/x.md"
  // fails because its parent is "a".
  if (filepath::ext(resolved) != ".md" || filepath::base(filepath::dir(resolved)) != "plans") {
    return fail("plan file must be a .md under a plans directory");
  }
  if (dir.empty()) return resolved;
  auto rel = filepath::rel(dir, resolved);
  // Names that merely begin with two dots stay inside: "..notes/plans/x.md" is accepted.
  if (!rel || *rel == ".." || rel->starts_with("../")) return fail("plan file is outside the workspace");
  return resolved;
}

}  // namespace

// Adjacent literals without a comma between them form one line; a comma added there would change
// the line count.
const std::string kPlanAgentInstructions = join_lines({
    "You are the Tovrin plan agent.",
    "Write the implementation plan as Markdown to a file under .opencode/plans/ (for example "
    ".opencode/plans/plan.md).",
    "Do not modify files outside .opencode/plans. Do not call plan_exit; it does not exist in this runtime.",
    "",
    "MANDATORY FINAL STEP: once the plan file is written, you MUST call the question tool before",
    "producing any other output — it is the last action of this turn:",
    kTitleLine,
    kDescriptionLine,
    kOptionsLine,
    kMultipleLine,
    "Never end the turn without this question call. If the plan file is already written, call the question tool "
    "immediately.",
});

const std::string kPlanRetryInstruction = join_lines({
    "You did not call the question tool, so the user cannot confirm the plan yet.",
    "Call the question tool NOW with exactly these arguments:",
    kTitleLine,
    kDescriptionLine,
    kOptionsLine,
    kMultipleLine,
    "Do not rewrite the plan file and do not produce any other output.",
});

ConfigOption with_plan_mode() {
  return [](ConfigDocument& doc) {
    doc.default_agent = std::string(kPlanAgent);
    PlanAgentEntry plan;
    plan.mode = "primary";
    plan.description = std::string(kPlanAgentDescription);
    plan.system = kPlanAgentInstructions;
    plan.permissions = {
        {"question", "*", "allow"},           {"read", "*", "allow"},
        {"edit", "*", "deny"},                {"shell", "*", "deny"},
        {"external_directory", "*", "deny"},  {"edit", ".opencode/plans/*", "allow"},
    };
    // Replaces an entry already stored under this name.
    doc.agents.insert_or_assign(std::string(kPlanAgent), std::move(plan));
  };
}

bool is_plan_confirmation(std::string_view mode, std::string_view plan_path, const std::vector<QuestionItem>& questions) {
  if (mode != kExecutionModePlan || trim_space(plan_path).empty()) return false;
  // The sizes are checked before front(), options[0] and options[1] are read.
  if (questions.size() != 1 || questions.front().options.size() != 2) return false;
  const auto& options = questions.front().options;
  return trim_space(options[0].label) == kPlanConfirmYes && trim_space(options[1].label) == kPlanConfirmNo;
}

Status validate_plan_artifact(std::string_view path, std::string_view work_dir) {
  if (auto p = resolve_plan_path(path, work_dir); !p) return fail(p.error());
  return {};
}

Result<PlanReadyPayload> plan_ready_payload_for(std::string_view work_dir, std::string_view plan_path,
                                                std::string_view provider_session_id) {
  auto path = resolve_plan_path(plan_path, work_dir);
  if (!path) return fail(path.error());
  // A blank work directory lets an absolute path through resolve_plan_path but leaves nothing to
  // relate it to, so this step can fail where validate_plan_artifact succeeds.
  auto display = filepath::rel(trim_space(work_dir), *path);
  if (!display) return fail(platform::wrap(display.error(), "resolve plan display path"));
  return PlanReadyPayload{std::move(*path), std::move(*display), std::string(provider_session_id)};
}

PlanConfirmation plan_confirmation_bundle(std::string_view work_dir, std::string_view plan_path,
                                          std::string_view provider_session_id, std::string_view mode,
                                          const QuestionAskedPayload& question) {
  PlanConfirmation out;
  // Copied first, so that both early returns below hand the question on unmarked and without
  // events.
  out.payload = question;
  if (!is_plan_confirmation(mode, plan_path, question.questions)) return out;
  auto ready = plan_ready_payload_for(work_dir, plan_path, provider_session_id);
  if (!ready) return out;
  out.events.push_back(new_plan_ready_event(std::move(ready->path), std::move(ready->display_path),
                                            std::move(ready->provider_session_id)));
  out.payload.interaction_type = std::string(kPlanInteractionType);
  out.recognised = true;
  return out;
}

}  // namespace malvoss::agent::runtime::opencode
