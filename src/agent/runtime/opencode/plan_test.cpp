/*
 * Checks the plan confirmation rules from the question's shape up to the finished bundle. Two
 * tables cover is_plan_confirmation and validate_plan_artifact on their own, and the last test
 * runs both through plan_confirmation_bundle. The paths are plain text under a made-up "/w"; the
 * tests create no files.
 */
#include "agent/runtime/opencode/plan.hpp"

#include <gtest/gtest.h>

namespace malvoss::agent::runtime::opencode {
namespace {

// The question text and header are fixed because is_plan_confirmation looks only at the number of
// questions and at the option labels.
QuestionItem question(std::vector<std::string> labels) {
  QuestionItem q{.question = "以下是当前计划，是否执行？", .header = "计划确认"};
  for (auto& l : labels) q.options.push_back({std::move(l), ""});
  return q;
}

TEST(OpenCodePlan, IsPlanConfirmationTable) {
  struct Row {
    const char* name;
    std::string mode;
    std::string plan;
    std::vector<QuestionItem> questions;
    bool want;
  };
  // The refused rows each break one condition. The accepted " /w/p.md " is not under a plans
  // folder, which shows that this function only wants a path that is not blank and leaves its
  // validation to resolve_plan_path.
  const Row rows[] = {
      {"Yes and No", "plan", "/w/.opencode/plans/p.md", {question({"Yes", "No"})}, true},
      {"labels trimmed", "plan", " /w/p.md ", {question({" Yes ", "No\t"})}, true},
      {"small letters", "plan", "/w/p.md", {question({"yes", "no"})}, false},
      {"reversed", "plan", "/w/p.md", {question({"No", "Yes"})}, false},
      {"three options", "plan", "/w/p.md", {question({"Yes", "No", "Maybe"})}, false},
      {"two questions", "plan", "/w/p.md", {question({"Yes", "No"}), question({"Yes", "No"})}, false},
      {"no plan file", "plan", "  ", {question({"Yes", "No"})}, false},
      {"another mode", "build", "/w/p.md", {question({"Yes", "No"})}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_plan_confirmation(row.mode, row.plan, row.questions), row.want) << row.name;
  }
}

TEST(OpenCodePlan, ValidatePlanArtifactTable) {
  struct Row {
    const char* path;
    const char* work_dir;
    const char* err;  // "" for none
  };
  const Row rows[] = {
      {"/w/.opencode/plans/plan.md", "/w", ""},
      {".opencode/plans/plan.md", "/w", ""},
      {"docs/plans/x.md", "/w", ""},  // any folder named "plans"
      {"/elsewhere/plans/x.md", "", ""},
      {"  ", "/w", "plan path is empty"},
      {".opencode/plans/plan.md", " ", "plan path is relative and workDir is unavailable"},
      {"/w/.opencode/plans/plan.MD", "/w", "plan file must be a .md under a plans directory"},
      {"/w/.opencode/plan.md", "/w", "plan file must be a .md under a plans directory"},
      {"/other/plans/x.md", "/w", "plan file is outside the workspace"},
      {"../plans/x.md", "/w", "plan file is outside the workspace"},
  };
  for (const auto& row : rows) {
    auto s = validate_plan_artifact(row.path, row.work_dir);
    if (*row.err == '\0') {
      EXPECT_TRUE(s) << row.path << ": " << s.error().message();
    } else {
      // Fatal, because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(s) << row.path;
      EXPECT_EQ(s.error().message(), row.err) << row.path;
    }
  }
}

TEST(OpenCodePlan, ConfirmationBundle) {
  QuestionAskedPayload q{.request_id = "r1", .session_id = "s1", .questions = {question({"Yes", "No"})}};
  auto got = plan_confirmation_bundle("/w", ".opencode/plans/plan.md", "ses_1", "plan", q);
  // Fatal like the size check after it, since events[0] is read below.
  ASSERT_TRUE(got.recognised);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0].type, "plan.ready");
  const auto* ready = payload_as<PlanReadyPayload>(got.events[0]);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->path, "/w/.opencode/plans/plan.md");
  EXPECT_EQ(ready->display_path, ".opencode/plans/plan.md");
  EXPECT_EQ(ready->provider_session_id, "ses_1");
  EXPECT_EQ(got.payload.interaction_type, "plan_confirmation");
  // The rest of the question must survive the marking.
  EXPECT_EQ(got.payload.request_id, "r1");

  // This path passes the .md and plans tests but lies outside "/w", so the question comes back as
  // an ordinary one instead of raising an error.
  auto outside = plan_confirmation_bundle("/w", "/x/plans/p.md", "ses_1", "plan", q);
  EXPECT_FALSE(outside.recognised);
  EXPECT_TRUE(outside.events.empty());
  EXPECT_EQ(outside.payload.interaction_type, "");

  // With a blank work directory the absolute path passes validation, and the failure comes from
  // the display path. Only the prefix is compared, as the cause after it is worded by
  // filepath::rel.
  auto ready_blank = plan_ready_payload_for(" ", "/x/plans/p.md", "s");
  ASSERT_FALSE(ready_blank);
  EXPECT_TRUE(ready_blank.error().message().starts_with("resolve plan display path: ")) << ready_blank.error().message();
}

}  // namespace
}  // namespace malvoss::agent::runtime::opencode
