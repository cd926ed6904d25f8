/*
 * Runs build_status_snapshot on hand-made coordinator states and an in-memory inbox. The snapshot
 * helper fills the inputs with fixed ids and a fixed time, which makes whole JSON encodings
 * comparable. The cases cover an idle worker, runs with and without a matching inbox record, a
 * waiting list over its cap, and an inbox whose reads fail.
 */
#include "worker/command/run/status_snapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/time/time.hpp"

namespace malvoss::worker::command::run {
namespace {

using platform::Context;
using platform::fail;
using worker::run::RunStatus;
using worker::run::WaitingRun;

// Both the records and the snapshot inputs use this topic; a record under another one would be
// neither counted nor listed by the fake.
constexpr const char* kTopic = "org.1.worker.2.cmd.run";

// An inbox of given records; `broken` makes every read fail.
class FakeInbox final : public inbox::RunInbox {
 public:
  std::vector<inbox::Record> records;
  bool broken = false;
  // Goes up before the broken check, so failed reads of the list count too. The fake does not
  // override find_non_terminal_runs, so enrichment uses the base class's version, which can reach
  // the records only through get_non_terminal.
  int list_reads = 0;

  platform::Status close() override { return {}; }
  platform::Result<std::int64_t> count_by_status(const Context&, const std::string& topic,
                                                 const inbox::Status& status) override {
    if (broken) return fail("database is locked");
    std::int64_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of matching records. The command text
    // is not looked at, so a record with unreadable JSON still counts.
    for (const auto& r : records) n += r.topic == topic && r.status == status;
    return n;
  }
  // This and the other operations that a snapshot has no need of return an error instead of
  // pretending to work.
  platform::Result<std::int64_t> delete_terminal_before(const Context&, const std::string&, platform::TimePoint) override {
    return fail("unused");
  }
  platform::Result<std::vector<inbox::Record>> get_non_terminal(const Context&, const std::string& topic) override {
    ++list_reads;
    if (broken) return fail("database is locked");
    std::vector<inbox::Record> out;
    for (const auto& r : records)
      if (r.topic == topic && !r.is_terminal()) out.push_back(r);
    return out;
  }
  platform::Status mark_completed(const Context&, std::uint64_t) override { return fail("unused"); }
  platform::Status mark_failed(const Context&, std::uint64_t, const std::string&) override { return fail("unused"); }
  platform::Status mark_processing(const Context&, std::uint64_t) override { return fail("unused"); }
  platform::Result<inbox::PutResult> put_if_absent(const Context&, const std::string&, std::uint64_t,
                                                   const messaging::WorkerCommandEnvelope&) override {
    return fail("unused");
  }
  platform::Status reset_processing(const Context&, const std::string&) override { return fail("unused"); }
};

// One number serves as both record id and stream sequence. The update time is five seconds after
// creation, as in 100 and 105, so a mix-up of the two would show in the encoded summary.
inbox::Record record(std::uint64_t seq, std::string envelope, const char* status = inbox::kStatusPending,
                     std::int64_t created = 0) {
  inbox::Record r;
  r.id = seq;
  r.topic = kTopic;
  r.stream_seq = seq;
  r.command = std::move(envelope);
  r.status = status;
  r.created_at = created;
  r.updated_at = created + 5;
  return r;
}

// The ids are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::string envelope(const std::string& id, const std::string& run_id) {
  return R"({"id":")" + id + R"(","type":"cmd.run","trace":{"trace_id":"t","run_id":")" + run_id +
         R"("},"payload":{"prompt":"x"}})";
}

// The inputs hold pointers to the status and the inbox, which both belong to the calling test and
// outlive the call.
messaging::WorkerStatusSnapshot snapshot(const RunStatus& cs, FakeInbox& inbox, std::int64_t admission = 0,
                                         std::size_t accepted = 0) {
  SnapshotInputs in;
  in.org_id = 1;
  in.worker_id = 2;
  in.now_unix = 1'760'000'000;
  in.coordinator = &cs;
  in.admission_waiters = admission;
  in.accepted = accepted;
  in.inbox = &inbox;
  in.topic = kTopic;
  return build_status_snapshot(Context::background(), in);
}

TEST(StatusSnapshot, IdleWorkerDoesNotReadTheRecordList) {
  RunStatus cs;
  cs.max_concurrency = 10;
  FakeInbox inbox;
  auto s = snapshot(cs, inbox);
  // With nothing running or waiting, enrich returns before it asks the inbox for records.
  EXPECT_EQ(inbox.list_reads, 0);
  // Comparing the whole text also fixes what is left out: counts of zero are written, while empty
  // task lists, the error list and a false degraded flag do not appear.
  EXPECT_EQ(platform::json::encode(s).value(),
            R"({"org_id":1,"worker_id":2,"max_concurrency":10,"running_count":0,"waiting_count":0,)"
            R"("debounce_waiting_count":0,"coordinator_waiting_count":0,"admission_waiting_count":0,)"
            R"("accepted_count":0,"compute_busy_count":0,"interaction_waiting_count":0,)"
            R"("inbox_pending_count":0,"inbox_processing_count":0,"snapshot_at":1760000000})");
}

TEST(StatusSnapshot, CountsListsAndInboxEnrichment) {
  RunStatus cs;
  cs.max_concurrency = 2;
  cs.compute_busy_count = 1;
  cs.interaction_waiting_count = 1;
  cs.running = {{"run_a", "task_a", "ses_a", platform::from_unix_seconds(1'759'999'000)}};
  // Of the two delivery sequences the summary first takes 77, and the inbox record then changes it
  // to 41.
  cs.debouncing = {{"run_b", "task_b", "ses_b", {77, 78}, "debouncing"}};
  // run_c has no delivery sequence and only a completed record, so it ends with neither a sequence
  // nor a command id. run_d has no record at all and keeps its delivery sequence, 9.
  cs.waiting = {{"run_c", "task_c", "ses_c", {}, "slot_waiting"}, {"run_d", "task_d", "ses_d", {9}, "queued"}};
  FakeInbox inbox;
  inbox.records = {
      record(5, envelope("cmd_a", "run_a"), inbox::kStatusProcessing, 100),
      record(40, envelope("cmd_b_old", "run_b"), inbox::kStatusPending, 200),
      record(41, envelope("cmd_b", "run_b"), inbox::kStatusPending, 300),  // the later record counts
      record(50, "{not json", inbox::kStatusPending, 400),                   // skipped
      record(51, R"({"id":"cmd_x","trace":{"trace_id":"t"}})", inbox::kStatusPending, 500),  // no run id
      record(60, envelope("cmd_c", "run_c"), inbox::kStatusCompleted, 600),  // finished: not listed
  };
  auto s = snapshot(cs, inbox, 3, 4);
  EXPECT_EQ(s.running_count, 1);
  // One debouncing run and two waiting ones make three.
  EXPECT_EQ(s.waiting_count, 3);
  EXPECT_EQ(s.debounce_waiting_count, 1);
  EXPECT_EQ(s.coordinator_waiting_count, 2);
  EXPECT_EQ(s.admission_waiting_count, 3);
  EXPECT_EQ(s.accepted_count, 4);
  EXPECT_EQ(s.compute_busy_count, 1);
  EXPECT_EQ(s.interaction_waiting_count, 1);
  // Records 40, 41, 50 and 51 are pending. The last two cannot be matched to a run, but the count
  // goes by topic and status alone.
  EXPECT_EQ(s.inbox_pending_count, 4);
  EXPECT_EQ(s.inbox_processing_count, 1);
  // Records that cannot be matched are passed over and do not count as an inbox error.
  EXPECT_FALSE(s.degraded);
  EXPECT_FALSE(s.waiting_truncated);

  auto json = [](const messaging::WorkerRunSummary& r) { return platform::json::encode(r).value(); };
  ASSERT_EQ(s.running_tasks.size(), 1u);
  EXPECT_EQ(json(s.running_tasks[0]),
            R"({"run_id":"run_a","task_id":"task_a","session_id":"ses_a","command_id":"cmd_a","stream_seq":5,)"
            R"("status":"running","created_at":100,"updated_at":105,"started_at":1759999000})");
  ASSERT_EQ(s.waiting_tasks.size(), 3u);
  // Debouncing first; the inbox record's sequence replaces the delivery's.
  EXPECT_EQ(json(s.waiting_tasks[0]),
            R"({"run_id":"run_b","task_id":"task_b","session_id":"ses_b","command_id":"cmd_b","stream_seq":41,)"
            R"("status":"debouncing","created_at":300,"updated_at":305})");
  EXPECT_EQ(json(s.waiting_tasks[1]),
            R"({"run_id":"run_c","task_id":"task_c","session_id":"ses_c","status":"slot_waiting"})");
  EXPECT_EQ(json(s.waiting_tasks[2]),
            R"({"run_id":"run_d","task_id":"task_d","session_id":"ses_d","stream_seq":9,"status":"queued"})");
}

// The 20 debouncing runs take the first places and leave 80 for the waiting ones, so the list ends
// at wait_79 although 120 runs are counted.
TEST(StatusSnapshot, WaitingListIsCutAtOneHundred) {
  RunStatus cs;
  for (int i = 0; i < 20; ++i) cs.debouncing.push_back({"deb_" + std::to_string(i), "", "", {}, "debouncing"});
  for (int i = 0; i < 100; ++i) cs.waiting.push_back({"wait_" + std::to_string(i), "", "", {}, "queued"});
  FakeInbox inbox;
  auto s = snapshot(cs, inbox);
  EXPECT_EQ(s.waiting_count, 120);
  EXPECT_EQ(s.debounce_waiting_count, 20);
  EXPECT_EQ(s.coordinator_waiting_count, 100);
  ASSERT_EQ(s.waiting_tasks.size(), 100u);
  EXPECT_EQ(s.waiting_tasks.front().run_id, "deb_0");
  EXPECT_EQ(s.waiting_tasks.back().run_id, "wait_79");
  EXPECT_TRUE(s.waiting_truncated);
}

// The errors are compared in order: the details code comes before the count codes because
// enrichment runs before the counts. The idle case has no details code, since with no run listed
// that read is not made.
TEST(StatusSnapshot, UnreadableInboxDegradesWithoutFailing) {
  struct Case {
    const char* name;
    bool listed;
    std::vector<std::string> errors;
  } cases[] = {
      {"idle", false, {"inbox_pending_count_unavailable", "inbox_processing_count_unavailable"}},
      {"a run listed", true,
       {"inbox_details_unavailable", "inbox_pending_count_unavailable", "inbox_processing_count_unavailable"}},
  };
  for (const auto& c : cases) {
    RunStatus cs;
    cs.max_concurrency = 3;
    // The start time is zero, which the snapshot treats as not known.
    if (c.listed) cs.running = {{"run_a", "", "", platform::kZeroTime}};
    FakeInbox inbox;
    inbox.broken = true;
    auto s = snapshot(cs, inbox, 0, 1);
    EXPECT_TRUE(s.degraded) << c.name;
    EXPECT_EQ(s.errors, c.errors) << c.name;
    // This and the checks below show that values which do not come from the inbox are still filled
    // in when every inbox read fails.
    EXPECT_EQ(s.max_concurrency, 3) << c.name;
    EXPECT_EQ(s.accepted_count, 1) << c.name;
    EXPECT_EQ(s.running_count, c.listed ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace malvoss::worker::command::run
