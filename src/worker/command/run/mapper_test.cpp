/*
 * Builds RunTask values by hand, passes them to request_from_worker_task and checks the request
 * that comes back. One table test covers how blank identifiers fall back to others, and the
 * remaining tests start from the filled task of full_task. They check where each field ends up,
 * that later changes to the task do not reach the request, and what the mapper logs for
 * attachments.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.hpp"
#include "worker/command/run/task.hpp"

namespace malvoss::worker::command::run {
namespace {

// The assistant's public id is "route-asst" in the route and "asst" in the execution target, so a
// test can tell which of the two a request field was taken from.
RunTask full_task() {
  RunTask t;
  t.id = "env-1";
  t.trace.trace_id = "tr";
  t.trace.task_id = "t1";
  t.trace.run_id = "r1";
  t.trace.request_id = "rq";
  t.route.org_id = 3;
  t.route.session_id = "s1";
  t.route.assistant_public_id = "route-asst";
  t.route.worker_public_id = "wpub";
  t.execution.assistant_id = 9;
  t.execution.assistant_public_id = "asst";
  t.execution.skills = {"sk1"};
  t.execution.tools = {"read", "write"};
  // The first message has sender 42 and the second has sender 0, which the mapper turns into an
  // absent sender.
  t.input.messages = {{"m1", "user", "hi", 42, "Ann"}, {"m2", "assistant", "yo", 0, ""}};
  t.input.attachments = {{"a1", "f.png", "image/png", "https://x/f.png", "ref"}};
  t.project.members = {{7, "user", "owner", "Ann", true, false, true}};
  t.policy.disabled_plugins = {{"skill", "old"}};
  t.plugins = {{"p1", "code", "mcp", 2, {R"({"a":1})"}}};
  t.model.provider = "openai";
  t.model.api_key = "k";
  t.model.top_p = 0.5;
  t.project_id = 11;
  t.uin = 12;
  return t;
}

// A blank run id falls back to the task id and then to the envelope id, while a blank request id
// falls back straight to the envelope id. Blank includes spaces and tabs, but a usable value is
// not trimmed: " r1 " stays " r1 ".
TEST(RequestFromWorkerTask, Identifiers) {
  struct Row {
    const char* name;
    std::string run_id, task_id, env_id, request_id;
    std::string want_run_id, want_request_id;
  };
  const std::vector<Row> rows = {
      {"blank run id falls to task id", "   ", "t1", "e1", "rq", "t1", "rq"},
      {"run and task id empty: envelope id", "", "", "e1", "", "e1", "e1"},
      {"all blank: empty", " ", "\t", " ", "", "", ""},
      {"usable value kept with its blanks", " r1 ", "t1", "e1", "rq", " r1 ", "rq"},
      {"blank request id: envelope id", "r1", "", "e1", "  ", "r1", "e1"},
  };
  for (const auto& row : rows) {
    RunTask t;
    t.trace.run_id = row.run_id;
    t.trace.task_id = row.task_id;
    t.trace.request_id = row.request_id;
    t.id = row.env_id;
    auto r = request_from_worker_task(t);
    EXPECT_EQ(r.run_id, row.want_run_id) << row.name;
    EXPECT_EQ(r.workspace.request_id, row.want_request_id) << row.name;
  }
}

TEST(RequestFromWorkerTask, FieldsAndRouteKeys) {
  auto r = request_from_worker_task(full_task());
  EXPECT_EQ(r.task_id, "t1");
  EXPECT_EQ(r.workspace.task_id, "t1");
  EXPECT_EQ(r.workspace.org_id, 3u);
  EXPECT_EQ(r.conversation.id, "s1");
  // The task's two messages go to the request's input, so the conversation starts without any.
  EXPECT_TRUE(r.conversation.messages.empty());
  EXPECT_EQ(r.assistant.public_id, "asst");
  EXPECT_EQ(r.business_keys.assistant_public_id, "route-asst");
  EXPECT_EQ(r.business_keys.worker_public_id, "wpub");
  EXPECT_EQ(r.business_keys.project_pk_id, 11u);
  EXPECT_EQ(r.business_keys.uin_pk, 12u);
  ASSERT_EQ(r.input.messages.size(), 2u);
  EXPECT_EQ(r.input.messages[0].sender_user_id, std::optional<std::uint64_t>(42));
  EXPECT_FALSE(r.input.messages[1].sender_user_id.has_value());
  EXPECT_EQ(r.model.top_p, std::optional<double>(0.5));
  // full_task sets top_p but no presence penalty, and an option that was not set must stay absent.
  EXPECT_FALSE(r.model.presence_penalty.has_value());
  EXPECT_EQ(r.model.api_key, "k");
  ASSERT_EQ(r.input.attachments.size(), 1u);
  EXPECT_FALSE(r.input.attachments[0].has_data());
}

TEST(RequestFromWorkerTask, SharesNothingWithTheCommand) {
  RunTask t = full_task();
  auto r = request_from_worker_task(t);
  const auto before = r;
  t.execution.skills.push_back("x");
  t.execution.tools[0] = "changed";
  t.input.messages[0].content = "changed";
  t.input.attachments[0].name = "changed";
  t.project.members[0].name = "changed";
  t.policy.disabled_plugins[0].code = "changed";
  // Index 2 of {"a":1} is the letter a, so the task's text becomes {"b":1} while the request must
  // keep the old one.
  t.plugins[0].definition.text[2] = 'b';
  EXPECT_EQ(r.assistant.skills, before.assistant.skills);
  EXPECT_EQ(r.assistant.tools, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(r.input.messages[0].content, "hi");
  EXPECT_EQ(r.input.attachments[0].name, "f.png");
  EXPECT_EQ(r.project.members[0].name, "Ann");
  EXPECT_EQ(r.policy.disabled_plugins[0].code, "old");
  EXPECT_EQ(r.plugins[0].definition.text, R"({"a":1})");
  // Two lists of the same content, not one.
  EXPECT_EQ(r.capability.allowed_tools, r.assistant.tools);
  // Growing one list shows that the tools and the allowed tools are separate copies.
  r.assistant.tools.push_back("more");
  EXPECT_EQ(r.capability.allowed_tools, (std::vector<std::string>{"read", "write"}));
}

TEST(RequestFromWorkerTask, AttachmentRecords) {
  {
    // The inner block ends this capture before the next one begins, so the two halves of the test
    // do not read each other's output.
    testing::CapturedLogs logs;
    RunTask t = full_task();
    t.input.attachments.clear();
    auto r = request_from_worker_task(t);
    EXPECT_TRUE(r.input.attachments.empty());
    EXPECT_EQ(logs.text().find("[forensic][mapper]"), std::string::npos);
  }
  testing::CapturedLogs logs;
  (void)request_from_worker_task(full_task());
  // In a raw string the backslashes are literal, so the record is expected to hold escaped quotes.
  // It says only whether the URL is non-empty.
  EXPECT_NE(logs.text().find(
                R"([forensic][mapper] attachment from task: name=\"f.png\" mime=\"image/png\" attachment_role=\"ref\" url_nonempty=true)"),
            std::string::npos)
      << logs.text();
}

}  // namespace
}  // namespace malvoss::worker::command::run
