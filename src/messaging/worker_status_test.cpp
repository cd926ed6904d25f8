/*
 * Pins the JSON text of the worker status messages. The snapshot test encodes each case, compares
 * it with the exact text, then decodes that text and encodes the result again, so a member lost on
 * the way back shows up as a difference. The request test checks both ids in each direction.
 */
#include <gtest/gtest.h>

#include <string>

#include "messaging/worker_status.hpp"

namespace malvoss::messaging {
namespace {

TEST(WorkerStatus, SnapshotKeysInOrderAndEmptyOnesLeftOut) {
  struct Case {
    const char* name;
    WorkerStatusSnapshot snap;
    std::string want;
  };
  WorkerStatusSnapshot idle;
  idle.org_id = 7;
  idle.worker_id = 2;
  idle.max_concurrency = 4;
  idle.snapshot_at = 1'750'000'000;
  // Starts as a copy of `idle`, so the ids, the concurrency and the snapshot time are the same in
  // both expected texts.
  WorkerStatusSnapshot busy = idle;
  busy.running_count = 1;
  busy.waiting_count = 101;
  busy.degraded = true;
  busy.errors = {std::string(kStatusErrInboxDetails)};
  // Positional, in the order the fields are declared: the empty task id and the two zero times
  // have no key in the expected text.
  busy.running_tasks = {{"run_1", "", "sess_1", "cmd_1", 42, "running", 0, 0, 1'749'999'990}};
  busy.waiting_tasks = {{"run_2", "", "", "", 0, "", 0, 0, 0}};
  busy.waiting_truncated = true;
  const Case cases[] = {
      {"idle", idle,
       R"({"org_id":7,"worker_id":2,"max_concurrency":4,"running_count":0,"waiting_count":0,)"
       R"("debounce_waiting_count":0,"coordinator_waiting_count":0,"admission_waiting_count":0,)"
       R"("accepted_count":0,"compute_busy_count":0,"interaction_waiting_count":0,"inbox_pending_count":0,)"
       R"("inbox_processing_count":0,"snapshot_at":1750000000})"},
      {"busy", busy,
       R"({"org_id":7,"worker_id":2,"max_concurrency":4,"running_count":1,"waiting_count":101,)"
       R"("debounce_waiting_count":0,"coordinator_waiting_count":0,"admission_waiting_count":0,)"
       R"("accepted_count":0,"compute_busy_count":0,"interaction_waiting_count":0,"inbox_pending_count":0,)"
       R"("inbox_processing_count":0,"snapshot_at":1750000000,"degraded":true,)"
       R"("errors":["inbox_details_unavailable"],)"
       R"("running_tasks":[{"run_id":"run_1","session_id":"sess_1","command_id":"cmd_1","stream_seq":42,)"
       R"("status":"running","started_at":1749999990}],"waiting_tasks":[{"run_id":"run_2"}],)"
       R"("waiting_truncated":true})"},
  };
  for (const auto& c : cases) {
    auto text = json::encode(c.snap);
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
    auto back = json::decode<WorkerStatusSnapshot>(*text);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    // Compares texts because the snapshot has no equality operator of its own.
    EXPECT_EQ(json::encode(*back).value(), c.want) << c.name;
  }
}

TEST(WorkerStatus, RequestEncodesBothIds) {
  EXPECT_EQ(json::encode(WorkerStatusRequest{3, 9}).value(), R"({"org_id":3,"worker_id":9})");
  auto req = json::decode<WorkerStatusRequest>(R"({"org_id":3,"worker_id":9})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->org_id, 3u);
  EXPECT_EQ(req->worker_id, 9u);
}

}  // namespace
}  // namespace malvoss::messaging
