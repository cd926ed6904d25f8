/*
 * Checks the prompt store at two levels: a fresh Manager by itself, and the built-in prompts as
 * seen through builtin_prompts(), global_manager() and the free get(). One test pins the complete
 * key list and its order; another pins how the texts begin and end and how often certain fragments
 * occur in them. Expected values are literals, so a change to a key or to a pinned part of a text
 * has to be made here too.
 */
#include "prompts/prompts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace malvoss::prompts {
namespace {

using ::testing::ElementsAreArray;

// Overlapping matches count, because each search resumes one character after the last hit: "aa" is
// found twice in "aaa". An empty `what` would match at every position and give text.size() + 1.
int count(std::string_view text, std::string_view what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// An unknown key reads as an empty string, not as an error. Registering a key again replaces its
// text and leaves a single entry in keys().
TEST(Prompts, ManagerRegisterAndGet) {
  Manager m;
  EXPECT_EQ(m.get("never.registered"), "");
  m.register_prompt("k", "first");
  m.register_prompt("k", "second");
  EXPECT_EQ(m.get("k"), "second");
  EXPECT_THAT(m.keys(), ElementsAreArray({"k"}));
}

TEST(Prompts, BuiltinKeysInRegistrationOrder) {
  const char* want[] = {
      "agent.system.default",          "agent.native.task_completion",    "agent.native.tool_enforcement",
      "agent.native.skill_loading",    "agent.native.skill_usage_hint",   "agent.native.artifact_declaration",
      "agent.system.communication",    "agent.system.output_boundary",    "agent.system.memory_guidance",
      "agent.system.multi_speaker_context", "agent.scene.bid_comparison", "agent.system.platform.wechat",
      "agent.system.platform.feishu",  "agent.system.platform.slack",     "agent.system.platform.api",
      "event.orchestrator.header",     "event.orchestrator.task.default", "event.orchestrator.task.pull_request",
      "event.orchestrator.task.push",  "event.orchestrator.task.issue_comment", "feedback.summarize",
      "llm.test.connectivity",         "work.short_title.generate",       "assistant.evolution.instruction",
      "assistant.evolution.blocks_heading", "assistant.evolution.memories_heading", "skill.translation.metadata",
      "skill.translation.system",      "skill.translation.document",
  };
  // The match is element by element, so a prompt added in the middle of the built-in list needs
  // the same place in `want`.
  std::vector<std::string> order;
  for (const auto& p : builtin_prompts()) order.emplace_back(p.key);
  EXPECT_THAT(order, ElementsAreArray(want));

  // keys() comes back sorted, not in registration order, hence the sorted copy. The exact match
  // also means that no other test in this binary may leave an extra key in the global manager.
  std::vector<std::string> sorted(std::begin(want), std::end(want));
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(global_manager().keys(), sorted);
  EXPECT_EQ(get("no.such.key"), "");
}

// What the readers of each text rely on: its opening, its placeholders, its ending.
TEST(Prompts, BuiltinTextContracts) {
  // An empty `starts` or `ends` matches any text, so it marks an end that is not pinned: the
  // kFeedbackSummarize row fixes its two placeholders and its ending but not its opening.
  struct Row {
    std::string_view key;
    std::string_view starts;
    // Fixed fragments may stand here too. The metadata text must keep "80%%", the doubled sign
    // that a printf-style format needs for a literal percent, while the translation system text
    // has a single "80%".
    std::vector<std::string_view> placeholders;  // each exactly once
    std::string_view ends;
  } rows[] = {
      {kAgentSystemDefault, "<identity_override>\n你的名字是 tovrin。", {}, "</identity_override>"},
      {kAgentNativeTaskCompletion, "# 任务完成\n", {}, ""},
      {kAgentNativeToolEnforcement, "# Tool-use enforcement\n", {}, "</missing_context>"},
      {kAgentNativeSkillLoading, "# Skill 使用\n", {"{skills_data}"}, "</available_skills>"},
      {kAgentNativeSkillUsageHint, "## Skill 调用方式\n", {}, ""},
      {kAgentNativeArtifactDeclaration, "## 产物声明\n", {}, ""},
      {kAgentSystemCommunication, "## 沟通规范\n", {}, ""},
      {kAgentSystemOutputBoundary, "## 对外输出边界\n", {}, ""},
      {kAgentSystemMemoryGuidance, "## Memory 工具使用指导\n", {}, ""},
      {kAgentSystemMultiSpeakerContext, "## 对话上下文说明\n", {}, ""},
      {kAgentSceneBidComparison, "## 场景：标书对比\n", {}, ""},
      {kAgentSystemPlatformWechat, "## 平台格式约束\n\n当前渠道是微信。", {}, ""},
      {kAgentSystemPlatformFeishu, "## 平台格式约束\n\n当前渠道是飞书。", {}, ""},
      {kAgentSystemPlatformSlack, "## 平台格式约束\n\n当前渠道是 Slack。", {}, ""},
      {kAgentSystemPlatformApi, "## 平台格式约束\n\n当前渠道是 API。", {}, ""},
      {kEventOrchestratorHeader, "You are handling an external event inside Tovrin.", {}, "inside Tovrin."},
      {kEventOrchestratorTaskDefault, "Task:\n", {}, ""},
      {kFeedbackSummarize, "", {"{feedback_type}", "{content}"}, "JSON："},
      {kLlmTestConnectivity, "You are testing Tovrin LLM connectivity. Reply with only: ok", {}, "only: ok"},
      {kWorkShortTitleGenerate, "", {"{user_message}", "{assistant_message}"}, "JSON："},
      {kSkillTranslationMetadata, "你是严格的 Skill 界面本地化翻译器。", {"%d", "%s", "至少占 80%%。"}, "\n\n输入数据：\n%s"},
      {kSkillTranslationSystem, "你是严格遵守输出约束的简体中文界面翻译器。", {"（至少 80%）"}, "和代码标识符。"},
      {kSkillTranslationDocument, "Translate the following %d SKILL.md document(s)", {"%s"}, "\n\nDocuments:\n%s"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    std::string text = get(r.key);
    // get() returns "" for an unknown key, so this catches a missing text. As an ASSERT it ends
    // the whole test, and the rows after it are not checked.
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text.starts_with(r.starts));
    EXPECT_TRUE(text.ends_with(r.ends));
    for (auto ph : r.placeholders) EXPECT_EQ(count(text, ph), 1) << ph;
  }
  // The GitHub task lists extend the default list by one line.
  std::string base = get(kEventOrchestratorTaskDefault) + "\n- This is a GitHub ";
  // `base` already contains the newline and the opening words of the added line, so equal newline
  // counts leave room for that one line only. If the default text has 5 newlines, `base` has 6 and
  // each task text must have 6; a second added line or a trailing newline would make 7.
  for (auto key : {kEventOrchestratorTaskPullRequest, kEventOrchestratorTaskPush, kEventOrchestratorTaskIssueComment}) {
    std::string text = get(key);
    EXPECT_TRUE(text.starts_with(base)) << key;
    EXPECT_EQ(count(text, "\n"), count(base, "\n")) << key;
  }
}

}  // namespace
}  // namespace malvoss::prompts
