/*
 * Exercises the projectors' helper functions directly, with no database or bus, so each rule can
 * be checked on plain values. Metadata is compared in its stored form, where every value is JSON
 * text: a string keeps its quotes and a flag or number has none.
 */
#include <gtest/gtest.h>

#include "runnable/projectors.hpp"

namespace malvoss::runnable {
namespace {

TEST(ExtractSkillName, ToolNamesAndArguments) {
  struct Case {
    std::string tool, args, want;
  };
  // Tool names match after trimming and without regard to case. A blank "skill" gives way to
  // "skill_name", and arguments that do not parse yield the empty string.
  const std::vector<Case> cases = {
      {"use_skill", R"({"skill":"pdf"})", "pdf"},
      {"  Invoke_Skill ", R"({"skill":" pdf "})", "pdf"},
      {"run_skill", R"({"skill":"  ","skill_name":"xlsx"})", "xlsx"},
      {"use_skill", R"({"skill_name":"docx"})", "docx"},
      {"bash", R"({"skill":"pdf"})", ""},
      {"", R"({"skill":"pdf"})", ""},
      {"use_skill", "not json", ""},
      {"use_skill", R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_skill_name(c.tool, c.args), c.want) << c.tool << " " << c.args;
}

TEST(CompletedMetadata, KeysOnlyWhenPresent) {
  messaging::RunCompletedPayload rc;
  EXPECT_FALSE(completed_metadata_to_object(nullptr));
  EXPECT_FALSE(completed_metadata_to_object(&rc)) << "no metadata: none";
  rc.metadata = messaging::RunMetadataPayload{.runtime = "codex", .phase = "final", .resume = true};
  auto m = completed_metadata_to_object(&rc);
  ASSERT_TRUE(m);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m->extra) keys.push_back(k + "=" + v.text);
  EXPECT_EQ(keys, (std::vector<std::string>{"phase=\"final\"", "resume=true", "runtime=\"codex\""}));
  // The total sent, 999, is ignored: 10 + 5 gives "15".
  rc.usage = messaging::UsagePayload{.total_tokens = 999, .input_tokens = 10, .output_tokens = 5};
  EXPECT_EQ(completed_metadata_to_object(&rc)->extra.at("tokens").text, "15");
}

TEST(TaskProjection, StatusesAndRunes) {
  types::Task general, cron;
  cron.task_type = "cron";
  EXPECT_EQ(projected_task_status(general, "run.completed"), "pending_acceptance");
  EXPECT_EQ(projected_task_status(cron, "run.completed"), "completed");
  EXPECT_EQ(projected_task_status(general, "run.stream"), std::nullopt);
  for (const char* s : {"created", "pending_assignment", "pending_approval", "in_progress", "paused"}) {
    EXPECT_TRUE(task_status_allows_run_projection(s)) << s;
  }
  for (const char* s : {"pending_acceptance", "completed", "failed", "cancelled", ""}) {
    EXPECT_FALSE(task_status_allows_run_projection(s)) << s;
  }
  // The limit counts code points and not bytes: the four kept here take 1 + 3 + 1 + 4 = 9 bytes.
  EXPECT_EQ(truncate_runes("a汉b😀c", 4), "a汉b😀");
  EXPECT_EQ(truncate_runes("ab", 4), "ab");
}

}  // namespace
}  // namespace malvoss::runnable
