// The prompt texts the system sends to language models, keyed by dotted names. The process-wide
// registry holds the built-in texts from its first use on. Readers fill the single-brace
// placeholders ("{skills_data}", "{content}", …) themselves; the registry does no templating.
#pragma once

#include <map>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace malvoss::prompts {

// Keys of the built-in texts.
inline constexpr std::string_view kAgentSystemDefault = "agent.system.default";
inline constexpr std::string_view kAgentNativeTaskCompletion = "agent.native.task_completion";
inline constexpr std::string_view kAgentNativeToolEnforcement = "agent.native.tool_enforcement";
inline constexpr std::string_view kAgentNativeSkillLoading = "agent.native.skill_loading";  // {skills_data}
inline constexpr std::string_view kAgentNativeSkillUsageHint = "agent.native.skill_usage_hint";
inline constexpr std::string_view kAgentNativeArtifactDeclaration = "agent.native.artifact_declaration";
inline constexpr std::string_view kAgentSystemCommunication = "agent.system.communication";
inline constexpr std::string_view kAgentSystemOutputBoundary = "agent.system.output_boundary";
inline constexpr std::string_view kAgentSystemMemoryGuidance = "agent.system.memory_guidance";
inline constexpr std::string_view kAgentSystemMultiSpeakerContext = "agent.system.multi_speaker_context";
inline constexpr std::string_view kAgentSceneBidComparison = "agent.scene.bid_comparison";
inline constexpr std::string_view kAgentSystemPlatformWechat = "agent.system.platform.wechat";
inline constexpr std::string_view kAgentSystemPlatformFeishu = "agent.system.platform.feishu";
inline constexpr std::string_view kAgentSystemPlatformSlack = "agent.system.platform.slack";
inline constexpr std::string_view kAgentSystemPlatformApi = "agent.system.platform.api";
inline constexpr std::string_view kEventOrchestratorHeader = "event.orchestrator.header";
inline constexpr std::string_view kEventOrchestratorTaskDefault = "event.orchestrator.task.default";
inline constexpr std::string_view kEventOrchestratorTaskPullRequest = "event.orchestrator.task.pull_request";
inline constexpr std::string_view kEventOrchestratorTaskPush = "event.orchestrator.task.push";
inline constexpr std::string_view kEventOrchestratorTaskIssueComment = "event.orchestrator.task.issue_comment";
inline constexpr std::string_view kFeedbackSummarize = "feedback.summarize";  // {feedback_type}, {content}
inline constexpr std::string_view kLlmTestConnectivity = "llm.test.connectivity";
inline constexpr std::string_view kWorkShortTitleGenerate =
    "work.short_title.generate";  // {user_message}, {assistant_message}
// The teammate evolution context appended to a teammate's system prompt: its instruction line
// and the headings of its two lists (each one line, without its line break).
inline constexpr std::string_view kAssistantEvolutionInstruction = "assistant.evolution.instruction";
inline constexpr std::string_view kAssistantEvolutionBlocksHeading = "assistant.evolution.blocks_heading";
inline constexpr std::string_view kAssistantEvolutionMemoriesHeading = "assistant.evolution.memories_heading";
// Skill display translation; the two user-message templates are printf-style ("%d", "%s", "%%").
inline constexpr std::string_view kSkillTranslationMetadata = "skill.translation.metadata";
inline constexpr std::string_view kSkillTranslationSystem = "skill.translation.system";
inline constexpr std::string_view kSkillTranslationDocument = "skill.translation.document";

struct BuiltinPrompt {
  std::string_view key;
  std::string_view text;
};

// The built-in texts in registration order: agent texts, event texts, feedback, connectivity,
// work title, teammate evolution context, Skill display translation.
std::span<const BuiltinPrompt> builtin_prompts();

class Manager {
 public:
  // Stores `text` under `key`, replacing an earlier registration.
  void register_prompt(std::string_view key, std::string_view text);
  // The text under `key`, or "" for a key never registered.
  std::string get(std::string_view key) const;
  // Registered keys, sorted.
  std::vector<std::string> keys() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> prompts_;
};

// The process-wide registry, holding every built-in text before its first reader sees it.
Manager& global_manager();

inline void register_prompt(std::string_view key, std::string_view text) {
  global_manager().register_prompt(key, text);
}
inline std::string get(std::string_view key) { return global_manager().get(key); }

}  // namespace malvoss::prompts
