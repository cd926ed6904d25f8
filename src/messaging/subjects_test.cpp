/*
 * Tests the subject builders, the subject parser and the lane helpers as plain functions, without
 * a server. The first two tests walk tables of inputs with either an expected value or an exact
 * error text, and SCOPED_TRACE puts the row into the failure output. The third compares consumer
 * names and event lanes directly.
 */
#include "messaging/subjects.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace malvoss::messaging {
namespace {

using platform::Result;

// One builder call with its expected outcome. build defers the call until the loop reaches the
// row, and fails comes last with a default so that success rows can leave it out.
struct SubjectCase {
  const char* name;
  std::function<Result<std::string>()> build;
  const char* want;  // subject, or the error text when `fails`
  bool fails = false;
};

// Error rows with several bad arguments fix the order of the checks: worker 0 and an empty lane
// are passed along with org 0, yet only org_id is reported. Among the success rows,
// 18446744073709551615 is the largest 64-bit id, and the unicode row shows a three-byte space and
// a tab each becoming one underscore.
TEST(Subjects, BuildersAndTheirErrors) {
  const SubjectCase cases[] = {
      {"worker command", [] { return worker_command_subject(7, 12, kLaneRun); }, "org.7.worker.12.cmd.run"},
      {"run event", [] { return run_event_subject(7, "sess_abc", kRunEventLaneState); }, "org.7.session.sess_abc.run.state"},
      {"session id not sanitised", [] { return run_event_subject(7, "a.b", "run.stream"); }, "org.7.session.a.b.run.stream"},
      {"status", [] { return worker_ops_status_subject(3, 4); }, "org.3.worker.4.ops.status"},
      {"notify", [] { return project_notify_subject(3, 18446744073709551615u); }, "org.3.project.18446744073709551615.notify"},
      {"usage", [] { return llm_usage_subject(3); }, "org.3.usage.llm"},
      {"skill package", [] { return skill_package_uploaded_subject(12); }, "org.12.skill.package.uploaded"},
      {"cp request", [] { return control_plane_node_request_subject("n1"); }, "cp.node.n1.request"},
      {"cp pty", [] { return control_plane_pty_subject("n1", "t.1"); }, "cp.pty.n1.t_1"},
      {"cp close", [] { return control_plane_node_close_subject("n1"); }, "cp.node.n1.close"},
      {"cp events", [] { return control_plane_event_subject("n1"); }, "cp.events.node.n1"},
      {"cp live", [] { return control_plane_live_subject("n1"); }, "cp.live.node.n1"},
      {"cp pair", [] { return control_plane_pair_subject("c>1"); }, "cp.pair.c_1"},
      {"node id sanitised", [] { return control_plane_event_subject("a.b c>d*"); }, "cp.events.node.a_b_c_d_"},
      {"leading space replaced, not trimmed", [] { return control_plane_live_subject(" n"); }, "cp.live.node._n"},
      {"unicode space", [] { return control_plane_live_subject("a\u3000b\tc"); }, "cp.live.node.a_b_c"},
      {"other runes kept", [] { return control_plane_live_subject("节点-1"); }, "cp.live.node.节点-1"},

      {"org 0", [] { return worker_command_subject(0, 0, ""); }, "org_id is required", true},
      {"worker 0", [] { return worker_command_subject(1, 0, kLaneRun); }, "worker_id is required", true},
      {"empty lane", [] { return worker_command_subject(1, 2, ""); }, "lane is required", true},
      {"empty session", [] { return run_event_subject(1, "", ""); }, "session_id is required", true},
      {"run event lane", [] { return run_event_subject(1, "s", ""); }, "lane is required", true},
      {"status worker 0", [] { return worker_ops_status_subject(1, 0); }, "worker_id is required", true},
      {"project 0", [] { return project_notify_subject(1, 0); }, "project_id is required", true},
      {"usage org 0", [] { return llm_usage_subject(0); }, "org_id is required", true},
      {"skill org 0", [] { return skill_package_uploaded_subject(0); }, "org_id is required", true},
      {"blank node", [] { return control_plane_node_request_subject("  "); }, "node id is required", true},
      {"blank pty", [] { return control_plane_pty_subject("n1", ""); }, "pty id is required", true},
      {"node checked before pty", [] { return control_plane_pty_subject("\u3000", ""); }, "node id is required", true},
      {"blank claim", [] { return control_plane_pair_subject("\n"); }, "claim id is required", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.build();
    if (c.fails) {
      // An ASSERT, so that error() is read only from a failed result.
      ASSERT_FALSE(got);
      // The whole message is compared, so rewording an error in a builder also means changing its
      // rows.
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      // Stops the test before *got is read from a failed result.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Separates the two errors of the parser. A wrong number of tokens or a wrong fixed word is an
// invalid subject, while five tokens in the right shape with 0, x, +1 or nothing as the id are an
// invalid organisation. One trailing dot is accepted, two are not.
TEST(Subjects, OrgFromSkillPackageSubject) {
  // A null err marks a row that must succeed; want is not read in the others.
  struct Case {
    const char* subject;
    std::uint64_t want;
    const char* err;
  } cases[] = {
      {"org.12.skill.package.uploaded", 12, nullptr},
      {"org.12.skill.package.uploaded.", 12, nullptr},
      {"org.18446744073709551615.skill.package.uploaded", 18446744073709551615u, nullptr},
      {"org.0.skill.package.uploaded", 0, "invalid organization in Skill package subject \"org.0.skill.package.uploaded\""},
      {"org.x.skill.package.uploaded", 0, "invalid organization in Skill package subject \"org.x.skill.package.uploaded\""},
      {"org.+1.skill.package.uploaded", 0, "invalid organization in Skill package subject \"org.+1.skill.package.uploaded\""},
      {"org..skill.package.uploaded", 0, "invalid organization in Skill package subject \"org..skill.package.uploaded\""},
      {"org.12.skill.package", 0, "invalid Skill package subject \"org.12.skill.package\""},
      {"org.12.skill.package.uploaded.x", 0, "invalid Skill package subject \"org.12.skill.package.uploaded.x\""},
      {"org.12.skill.package.uploaded..", 0, "invalid Skill package subject \"org.12.skill.package.uploaded..\""},
      {"org.12.skill.packages.uploaded", 0, "invalid Skill package subject \"org.12.skill.packages.uploaded\""},
      {"", 0, "invalid Skill package subject \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto got = org_id_from_skill_package_subject(c.subject);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Known lanes shorten to one word in the consumer name and unknown ones pass through; event types
// are sorted by their exact text.
TEST(Subjects, LaneConsumersAndRunEventLanes) {
  EXPECT_EQ(worker_lane_consumer(3, 9, kLaneRun), "worker-o3-w9-run-consumer");
  EXPECT_EQ(worker_lane_consumer(3, 9, kLaneControl), "worker-o3-w9-control-consumer");
  EXPECT_EQ(worker_lane_consumer(3, 9, kLaneInteraction), "worker-o3-w9-interaction-consumer");
  EXPECT_EQ(worker_lane_consumer(3, 9, kLaneFile), "worker-o3-w9-file-consumer");
  EXPECT_EQ(worker_lane_consumer(3, 9, "x"), "worker-o3-w9-x-consumer");
  // Lanes are compared with case, so this one counts as unknown and keeps its dot.
  EXPECT_EQ(worker_lane_consumer(3, 9, "CMD.RUN"), "worker-o3-w9-CMD.RUN-consumer");

  // These are the eleven entries of kStateEvents; an event added there belongs in this list too.
  for (auto t : {kRunStarted, kRunFailed, kRunCancelled, kRunCompleted, kPlanPublished, kQuestionAsked,
                 kQuestionAnswered, kApprovalRequested, kApprovalResolved, kArtifactDeclared, kWorkTitleUpdated}) {
    EXPECT_EQ(classify_run_event(t), kRunEventLaneState) << t;
  }
  // message.completed travels with the deltas, although run.completed is a state event. The last
  // two values are written as string_view because a braced list in a range-based for needs one
  // element type.
  for (std::string_view t : {kMessageDelta, kReasoningDelta, kMessageCompleted, kToolCallStarted, kToolCallFinished,
                             kTodoUpdated, kTodoSnapshot, std::string_view("something.new"), std::string_view("")}) {
    EXPECT_EQ(classify_run_event(t), kRunEventLaneStream) << t;
  }
}

}  // namespace
}  // namespace malvoss::messaging
