/*
 * Drives the coordinator through its public calls, with a fake execution function in place of the
 * run pipeline, and checks what reaches that function, what each caller gets back and what is
 * logged. The fixture submits from separate threads, because submit blocks until the batch has its
 * outcome, then polls the coordinator's status to learn which phase a run has reached before
 * taking the next step. Gates in the fake function hold a chosen run in execution, which keeps its
 * slot and its session taken for as long as a test needs. A gate has to be set before the run is
 * submitted, and opened or cut short by a cancel or close before its caller is waited for. The
 * last test drops the gates and puts many sessions under load with random cancels.
 */
#include "worker/run/coordinator.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.hpp"

namespace malvoss::worker::run {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// Also the unit for settling times: a sleep of 3 * kWindow (60 ms) outlasts any window opened
// before it, so a batch that was wrongly free to start would have shown up by then.
constexpr auto kWindow = 20ms;

// Polls `cond` until it holds (up to 10 s, so a broken build fails instead of hanging).
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One more look after the last sleep, so a condition that became true during it still counts.
  return cond();
}

// A gate per run id that the test opens; an execution of a gated run waits for it (or for
// its context, and then answers as a cancelled run does).
class Recorder {
 public:
  // One entry per execution, not per submission: a merged batch leaves a single entry holding the
  // merged submission. `ended` keeps its zero value until the execution leaves its gate.
  struct Call {
    RunSubmission submission;
    std::chrono::steady_clock::time_point started, ended;
  };

  // The returned function keeps a pointer to this recorder, so the recorder has to outlive every
  // coordinator built with it.
  ExecuteFunc fn() {
    return [this](const Context& ctx, const RunSubmission& s) { return execute(ctx, s); };
  }
  // Takes the run id the batch executes under, which for a merged batch is that of its first
  // submission: gating "r1" holds a batch of r1 and r2. A run that is already past its gate is not
  // stopped.
  void gate(const std::string& run_id) {
    std::lock_guard lk(mu_);
    gated_.insert(run_id);
  }
  // Also works ahead of time: a run opened before it starts finds no gate and goes straight
  // through.
  void open(const std::string& run_id) {
    std::lock_guard lk(mu_);
    gated_.erase(run_id);
    cv_.notify_all();
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Run ids in the order their executions began, with merged members missing except for the one
  // that names the batch.
  std::vector<std::string> started_runs() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.submission.event_context.run_id);
    return out;
  }
  // Call it only while nothing executes, because an execution in its gate still holds an index
  // into the list that is cleared here.
  void reset() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }
  // Can be seen as true only for a run that was held at a gate: an ungated run enters and leaves
  // `active_` without letting go of the lock. For ungated runs look at calls() instead.
  bool running(const std::string& run_id) const {
    std::lock_guard lk(mu_);
    return active_.contains(run_id);
  }

 private:
  ExecuteReturn execute(const Context& ctx, const RunSubmission& s) {
    const std::string id = s.event_context.run_id;
    std::size_t index = 0;
    {
      std::unique_lock lk(mu_);
      // Recorded before the gate, so a run counts as started even while it is held, and a test can
      // tell that a gated run was wrongly dispatched.
      calls_.push_back(Call{s, std::chrono::steady_clock::now(), {}});
      // An index and not a reference: the wait below releases the lock, and other executions may
      // then append and move the vector's storage.
      index = calls_.size() - 1;
      active_.insert(id);
      while (gated_.contains(id) && !ctx.done()) cv_.wait_for(lk, 1ms);
      active_.erase(id);
      calls_[index].ended = std::chrono::steady_clock::now();
    }
    RunResult r;
    r.run_id = id;
    // The context is checked after the gate, so a run cancelled while held answers with both a
    // result ("cancelled") and the error. The tests use that pair to see whether an execution's
    // own answer reaches the caller.
    if (auto err = ctx.err()) {
      r.status = "cancelled";
      return {r, *err};
    }
    r.status = "completed";
    return {r, std::nullopt};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> gated_, active_;
  std::vector<Call> calls_;
};

// Builds a submission on the fixed route org 1, worker 2, so session "A" appears in the logs as
// session key "1:2:A". Each message brings one attachment named after it, for example "m1" with
// "m1.png", which lets a test check that merging joins both lists.
RunSubmission submission(std::string session, std::string run, std::vector<std::uint64_t> seqs = {},
                         std::vector<std::string> messages = {}, bool recovered = false) {
  RunSubmission s;
  s.event_context.org_id = 1;
  s.event_context.worker_id = 2;
  s.event_context.session_id = std::move(session);
  s.event_context.run_id = run;
  s.delivery_seqs = std::move(seqs);
  s.recovered = recovered;
  auto req = std::make_shared<RunRequest>();
  req->run_id = run;
  req->trace_id = "trace-" + run;
  for (auto& m : messages) {
    agentrun::domain::InputMessage im;
    im.content = m;
    req->input.messages.push_back(im);
    agentrun::domain::Attachment a;
    a.name = m + ".png";
    req->input.attachments.push_back(a);
  }
  s.request = std::move(req);
  return s;
}

// Empty for a submission without an error, so comparing it with an expected text also fails when
// there was no error at all.
std::string err_text(const SubmitReturn& r) { return r.err ? r.err->message() : ""; }

class Coord : public ::testing::Test {
 protected:
  // The zeros and empty durations select the coordinator's defaults; only the slot count, the
  // window and the clock matter to these tests. The fatal assertion leaves only this method, and
  // c_ then stays null.
  void make(int slots = 10, platform::Clock& clock = platform::system_clock()) {
    auto c = new_coordinator(slots, 0, 0, {}, kWindow, {}, rec_.fn(), clock);
    ASSERT_TRUE(c) << c.error().message();
    c_ = std::move(*c);
  }
  // Submits on a thread of its own. The future's destructor waits for that thread, so a test may
  // leave a future unread, provided the run can finish.
  std::future<SubmitReturn> go(RunSubmission s, Context ctx = Context::background()) {
    return std::async(std::launch::async,
                      [this, s = std::move(s), ctx]() mutable { return c_->submit(ctx, std::move(s)); });
  }
  // c_ is null when creation failed or a test has already dropped its coordinator. Tests that
  // close it themselves rely on a second close() being harmless.
  void TearDown() override {
    if (c_) c_->close();
  }
  // Adds one word per list entry, each followed by a space, and gives "" for a run in no list.
  // Comparing with exactly "running " therefore also proves that the run is listed once: a run
  // both running and waiting for a slot would give "running slot_waiting ".
  std::string status_of(const std::string& run_id) {
    auto st = c_->status();
    std::string out;
    for (const auto& r : st.running)
      if (r.run_id == run_id) out += "running ";
    for (const auto& w : st.waiting)
      if (w.run_id == run_id) out += w.status + " ";
    for (const auto& w : st.debouncing)
      if (w.run_id == run_id) out += w.status + " ";
    return out;
  }

  // Declared before the coordinator, so it is destroyed after it; the coordinator's execute
  // function points into it.
  Recorder rec_;
  std::unique_ptr<Coordinator> c_;
};

TEST_F(Coord, SubmissionsInsideOneWindowMergeIntoOneExecution) {
  make();
  // The zeros and repeats are deliberate. From {1, 0, 1} and {2, 1, 0} the batch is expected to
  // report {1, 2}: zeros dropped, each sequence kept once, in order of first appearance.
  auto s1 = submission("A", "r1", {1, 0, 1}, {"m1"});
  s1.event_context.reply_to_message_ids = {"msg1"};
  auto s2 = submission("A", "r2", {2, 1, 0}, {"m2"});
  // Checks trimming, duplicates and blanks together: " msg2 " becomes "msg2", the second "msg1"
  // and the empty id disappear.
  s2.event_context.reply_to_message_ids = {" msg2 ", "msg1", ""};
  auto f1 = go(s1);
  ASSERT_TRUE(eventually([&] { return status_of("r1") == "debouncing "; }));
  // Taken before the second submission. Its arrival has to restart the window: a window still
  // counted from r1 would end less than 20 ms after this point and fail the check on `started`
  // below.
  const auto second = std::chrono::steady_clock::now();
  auto f2 = go(s2);
  auto r1 = f1.get();
  auto r2 = f2.get();

  auto calls = rec_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0].started - second, kWindow);
  const RunSubmission& ran = calls[0].submission;
  EXPECT_EQ(ran.event_context.run_id, "r1");
  EXPECT_EQ(ran.request->trace_id, "trace-r1");
  ASSERT_EQ(ran.request->input.messages.size(), 2u);
  EXPECT_EQ(ran.request->input.messages[1].content, "m2");
  ASSERT_EQ(ran.request->input.attachments.size(), 2u);
  EXPECT_EQ(ran.request->input.attachments[1].name, "m2.png");
  // The copies handed to go() share this request object, so merging in place would show here as
  // two messages.
  EXPECT_EQ(s1.request->input.messages.size(), 1u) << "the first caller's request is not changed";
  EXPECT_EQ(ran.member_run_ids, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(ran.event_context.reply_to_message_ids, (std::vector<std::string>{"msg1", "msg2"}));
  ASSERT_EQ(ran.members.size(), 2u);
  // The member keeps its own sequences as they were submitted, zeros and repeats included; only
  // the batch's list is cleaned up.
  EXPECT_EQ(ran.members[1].stream_seqs, (std::vector<std::uint64_t>{2, 1, 0}));

  for (const auto* r : {&r1, &r2}) {
    EXPECT_FALSE(r->err);
    ASSERT_TRUE(r->outcome.result);
    EXPECT_EQ(r->outcome.result->run_id, "r1");
    EXPECT_EQ(r->outcome.delivery_seqs, (std::vector<std::uint64_t>{1, 2}));
  }
}

TEST_F(Coord, OneSessionRunsOneBatchAtATimeInOrder) {
  struct Row {
    const char* name;
    bool second_recovered;
  };
  for (const Row& row : {Row{"a submission during its session's execution", false},
                         Row{"a recovered submission beside a live one", true}}) {
    SCOPED_TRACE(row.name);
    rec_.reset();
    make();
    rec_.gate("r1");
    auto f1 = go(submission("A", "r1", {1}));
    // The two rows need different starting points. The recovered submission must arrive while r1
    // is still debouncing, when a live one would have been merged; the live one must arrive once
    // r1 executes, when its window is over.
    if (row.second_recovered) {
      ASSERT_TRUE(eventually([&] { return status_of("r1") == "debouncing "; }));
    } else {
      ASSERT_TRUE(eventually([&] { return rec_.running("r1"); }));
    }
    auto f2 = go(submission("A", "r2", {2}, {}, row.second_recovered));
    // Long enough for r2's window to end, so from here only the busy session can be holding it
    // back.
    std::this_thread::sleep_for(3 * kWindow);
    EXPECT_EQ(rec_.started_runs(), (std::vector<std::string>{"r1"}));
    rec_.open("r1");
    EXPECT_FALSE(f1.get().err);
    auto r2 = f2.get();
    EXPECT_FALSE(r2.err);
    EXPECT_EQ(r2.outcome.delivery_seqs, (std::vector<std::uint64_t>{2})) << "never merged";
    auto calls = rec_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].submission.event_context.run_id, "r2");
    EXPECT_GE(calls[1].started, calls[0].ended);
    c_->close();
    c_.reset();
  }
}

TEST_F(Coord, RecoveryCap) {
  struct Row {
    int slots, want_slots, want_cap;
  };
  // The cap is half the slots rounded down, but at least 1: 5 slots give 2, and 1 slot gives 1
  // where halving would give 0. A slot count of 0 becomes the default 10, hence a cap of 5.
  for (const Row& r : {Row{1, 1, 1}, Row{5, 5, 2}, Row{0, 10, 5}}) {
    auto c = new_coordinator(r.slots, 0, 0, {}, kWindow, {}, rec_.fn());
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->max_concurrency(), r.want_slots) << r.slots;
    EXPECT_EQ((*c)->recovery_cap(), r.want_cap) << r.slots;
    EXPECT_EQ((*c)->status().max_concurrency, r.want_slots);
  }
  auto none = new_coordinator(1, 0, 0, {}, kWindow, {}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "execute function is required");
}

TEST_F(Coord, RecoveredBatchesHoldAtMostHalfTheSlots) {
  make(10);
  std::vector<std::future<SubmitReturn>> fs;
  // Each recovered run has its own session, so neither session order nor the 10 slots can hold any
  // of them back, only the cap of 5.
  for (int i = 0; i < 8; ++i) {
    std::string run = "rec" + std::to_string(i);
    rec_.gate(run);
    fs.push_back(go(submission("S" + std::to_string(i), run, {}, {}, true)));
  }
  ASSERT_TRUE(eventually([&] { return rec_.calls().size() == 5; }));
  rec_.gate("live");
  fs.push_back(go(submission("L", "live")));
  ASSERT_TRUE(eventually([&] { return rec_.running("live"); }));
  std::this_thread::sleep_for(3 * kWindow);
  auto st = c_->status();
  EXPECT_EQ(rec_.calls().size(), 6u);
  // Five recovered runs and the live one. The three recovered batches still waiting must not hold
  // compute slots meanwhile, or the count would be 9.
  EXPECT_EQ(st.compute_busy_count, 6);
  int slot_waiting = 0;
  for (const auto& w : st.waiting) slot_waiting += w.status == "slot_waiting";
  EXPECT_EQ(slot_waiting, 3);
  rec_.open("live");
  for (int i = 0; i < 8; ++i) rec_.open("rec" + std::to_string(i));
  for (auto& f : fs) EXPECT_FALSE(f.get().err);
  EXPECT_EQ(rec_.calls().size(), 9u);
}

TEST_F(Coord, SessionsTakeTurns) {
  make();
  rec_.gate("A1");
  rec_.gate("A2");
  auto a1 = go(submission("A", "A1"));
  ASSERT_TRUE(eventually([&] { return rec_.running("A1"); }));
  auto a2 = go(submission("A", "A2"));
  // A2 has to be out of its window before A3 is submitted; otherwise the two would merge into one
  // batch. The same wait for A3 makes sure both are queued ahead of B1.
  ASSERT_TRUE(eventually([&] { return status_of("A2") == "queued "; }));
  auto a3 = go(submission("A", "A3"));
  ASSERT_TRUE(eventually([&] { return status_of("A3") == "queued "; }));
  auto b1 = go(submission("B", "B1"));
  // B1 finishes while A1 is still held and two older batches of session A are queued, so a busy
  // session does not block the others.
  ASSERT_TRUE(b1.get().outcome.result);
  EXPECT_EQ(rec_.started_runs(), (std::vector<std::string>{"A1", "B1"}));
  rec_.open("A1");
  ASSERT_TRUE(eventually([&] { return rec_.running("A2"); }));
  std::this_thread::sleep_for(3 * kWindow);
  EXPECT_EQ(rec_.started_runs(), (std::vector<std::string>{"A1", "B1", "A2"}));
  rec_.open("A2");
  EXPECT_FALSE(a3.get().err);
  EXPECT_EQ(rec_.started_runs(), (std::vector<std::string>{"A1", "B1", "A2", "A3"}));
}

TEST_F(Coord, EndsBeforeExecution) {
  testing::CapturedLogs logs;
  make(1);
  // A caller gone before dispatch: its batch is skipped without taking a slot.
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  auto gone = go(submission("A", "gone"), ctx);
  // A moment well inside the 20 ms window, so the caller goes away while its submission is still
  // debouncing. The caller gets its error at once, but the batch is formed when the window ends
  // and is skipped then, hence the wait for the log line.
  std::this_thread::sleep_for(2ms);
  cancel();
  auto r = gone.get();
  EXPECT_TRUE(r.err && r.err->is(platform::ErrCanceled)) << err_text(r);
  ASSERT_TRUE(eventually([&] {
    return logs.text().find("coordinator batch all-waiters-cancelled, skipping: run_id=gone session_key=1:2:A "
                            "waiters=1") != std::string::npos;
  }));

  // A past not-after time: no execution, and the one slot is free again.
  auto late = submission("B", "late");
  late.not_after = platform::system_clock().now() - 1s;
  auto expired = c_->submit(Context::background(), late);
  EXPECT_EQ(err_text(expired), "run expired before slot start");
  EXPECT_TRUE(expired.err->is(ErrNotAfterExpired));
  EXPECT_NE(logs.text().find("run expired before slot start: run_id=late session_key=1:2:B not_after="),
            std::string::npos);

  // With a single slot, this call could not finish if the expired run had kept it.
  auto next = c_->submit(Context::background(), submission("C", "next"));
  EXPECT_FALSE(next.err);
  EXPECT_EQ(rec_.started_runs(), (std::vector<std::string>{"next"}));
  // The slot goes back once the callers have their outcome.
  EXPECT_TRUE(eventually([&] { return c_->status().compute_busy_count == 0; }));

  // Incomplete routes.
  for (auto bad : {submission("", "x"), submission(" \t", "x")}) {
    EXPECT_TRUE(c_->submit(Context::background(), bad).err->is(ErrRunRouteRequired));
  }
  auto no_org = submission("A", "x");
  no_org.event_context.org_id = 0;
  EXPECT_EQ(err_text(c_->submit(Context::background(), no_org)),
            "run requires a valid route (org_id, worker_id, session_id)");
}

// The level and message of each record whose message starts with `prefix`.
std::vector<std::string> records(const std::string& text, std::string_view prefix) {
  // Expects one JSON object per log line. The prefix "coordinator slot acquired" also matches
  // "coordinator slot acquired slow", so both levels come back in log order.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto obj = boost::json::parse(line).as_object();
    std::string msg(obj.at("msg").as_string());
    if (msg.starts_with(prefix)) out.push_back(std::string(obj.at("lvl").as_string()) + " " + msg);
  }
  return out;
}

TEST_F(Coord, SlowSlotWaitIsAWarning) {
  testing::CapturedLogs logs;
  // Time stands still except for advance(), so the waited_ms values below are exact however slow
  // the machine is.
  platform::ManualClock clock;
  make(1, clock);
  // The two sides of the limit: a wait of exactly 1000 ms is still logged as INFO, 1001 ms as
  // WARN.
  for (auto wait : {1000ms, 1001ms}) {
    rec_.gate("hold");
    auto hold = go(submission("H", "hold"));
    // Each advance must follow a status check. Moving the clock before the submission is in its
    // window, or before the waiter has begun to wait for its slot, would leave that time out of
    // what the coordinator measures.
    ASSERT_TRUE(eventually([&] { return status_of("hold") == "debouncing "; }));
    clock.advance(kWindow);
    ASSERT_TRUE(eventually([&] { return rec_.running("hold"); }));
    auto waiter = go(submission("W", "waiter"));
    ASSERT_TRUE(eventually([&] { return status_of("waiter") == "debouncing "; }));
    clock.advance(kWindow);
    ASSERT_TRUE(eventually([&] { return status_of("waiter") == "slot_waiting "; }));
    clock.advance(wait);
    rec_.open("hold");
    EXPECT_FALSE(hold.get().err);
    EXPECT_FALSE(waiter.get().err);
  }
  auto got = records(logs.text(), "coordinator slot acquired");
  EXPECT_EQ(got, (std::vector<std::string>{
                     "INFO coordinator slot acquired: slot.acquired run_id=hold session_key=1:2:H waited_ms=0 "
                     "active=1 cap=1",
                     "INFO coordinator slot acquired: slot.acquired run_id=waiter session_key=1:2:W waited_ms=1000 "
                     "active=1 cap=1",
                     "INFO coordinator slot acquired: slot.acquired run_id=hold session_key=1:2:H waited_ms=0 "
                     "active=1 cap=1",
                     "WARN coordinator slot acquired slow: slot.acquired run_id=waiter session_key=1:2:W "
                     "waited_ms=1001 active=1 cap=1"}));
}

TEST_F(Coord, CancelInEachPhase) {
  testing::CapturedLogs logs;
  make(1);
  // Nothing happens for an empty id; an unknown run is logged as not found.
  EXPECT_TRUE(c_->cancel(Context::background(), 1, 2, "A", ""));
  EXPECT_EQ(logs.text().find("cancel request"), std::string::npos);
  EXPECT_TRUE(c_->cancel(Context::background(), 1, 2, "A", "nobody"));
  EXPECT_NE(logs.text().find("coordinator cancel not found: run_id=nobody (may have completed or be in debounce)"),
            std::string::npos);

  // A batch waiting for its slot is found through its members first.
  struct Row {
    const char* phase;
    const char* log;
  };
  // The running row has to stay last: the recorder is not reset between rows, and after that row
  // "target" is rightly among the started runs, which would fail the check at the end of the other
  // rows.
  for (const Row& row : {Row{"debounce", "phase=debounce_or_queued waiters=1"}, Row{"queued", "phase=queued"},
                         Row{"slot wait", "phase=member_batch"}, Row{"running", "phase=active"}}) {
    SCOPED_TRACE(row.phase);
    const std::string phase = row.phase;
    // "busy" holds the only slot and, for the queued row, its session.
    const std::string busy_session = phase == "queued" ? "T" : "Busy";
    rec_.gate("busy");
    auto busy = go(submission(busy_session, "busy"));
    ASSERT_TRUE(eventually([&] { return rec_.running("busy"); }));
    rec_.gate("target");
    auto target = go(submission("T", "target"));
    if (phase == "debounce") {
      ASSERT_TRUE(eventually([&] { return status_of("target") == "debouncing "; }));
    }
    // With "busy" in session T too, the target's batch cannot be dispatched and stays queued. In
    // the slot wait row "busy" has another session, so the batch is dispatched and then waits for
    // the only slot.
    if (phase == "queued") {
      ASSERT_TRUE(eventually([&] { return status_of("target") == "queued "; }));
    }
    if (phase == "slot wait") {
      ASSERT_TRUE(eventually([&] { return status_of("target") == "slot_waiting "; }));
    }
    if (phase == "running") {
      // Frees the only slot so the target can start; its own gate then holds it until the cancel
      // ends its context.
      rec_.open("busy");
      ASSERT_TRUE(eventually([&] { return rec_.running("target"); }));
    }
    c_->cancel(Context::background(), 1, 2, "T", "target");
    auto r = target.get();
    EXPECT_TRUE(r.err && r.err->is(platform::ErrCanceled)) << err_text(r);
    if (phase == "running") {
      ASSERT_TRUE(r.outcome.result) << "the execution's own answer is passed on";
      EXPECT_EQ(r.outcome.result->status, "cancelled");
    }
    EXPECT_NE(logs.text().find(row.log), std::string::npos) << logs.text();
    rec_.open("busy");
    EXPECT_FALSE(busy.get().err);
    // Lets the window of a target cancelled while debouncing run out, so a batch that still came
    // from it would be recorded by now.
    std::this_thread::sleep_for(2 * kWindow);
    for (const auto& run : rec_.started_runs()) {
      if (phase != "running") {
        EXPECT_NE(run, "target");
      }
    }
  }
}

TEST_F(Coord, CancelOfAMergedMemberEndsTheWholeBatch) {
  make();
  rec_.gate("r1");
  auto f1 = go(submission("A", "r1", {1}));
  ASSERT_TRUE(eventually([&] { return status_of("r1") == "debouncing "; }));
  auto f2 = go(submission("A", "r2", {2}));
  ASSERT_TRUE(eventually([&] { return rec_.running("r1"); }));
  EXPECT_EQ(status_of("r1"), "running ");
  EXPECT_EQ(status_of("r2"), "running ");
  // Cancels by the id of the second member, although the batch runs as r1. Both callers get the
  // error, along with the sequences of the whole batch.
  c_->cancel(Context::background(), 1, 2, "A", "r2");
  for (auto* f : {&f1, &f2}) {
    auto r = f->get();
    EXPECT_TRUE(r.err && r.err->is(platform::ErrCanceled)) << err_text(r);
    EXPECT_EQ(r.outcome.delivery_seqs, (std::vector<std::uint64_t>{1, 2}));
  }
}

TEST_F(Coord, StatusListsEachRunOnceInItsList) {
  make(1);
  rec_.gate("run");
  rec_.gate("slot");
  auto running = go(submission("A", "run", {1}));
  ASSERT_TRUE(eventually([&] { return rec_.running("run"); }));
  // "queue" shares the running run's session and so stays queued; "slot" has a free session and
  // waits for the only slot.
  auto queued = go(submission("A", "queue", {2}));
  auto slot = go(submission("B", "slot", {3}));
  ASSERT_TRUE(eventually([&] { return status_of("queue") == "queued " && status_of("slot") == "slot_waiting "; }));
  auto debounce = go(submission("C", "deb", {4}));
  ASSERT_TRUE(eventually([&] { return status_of("deb") == "debouncing "; }));

  auto st = c_->status();
  EXPECT_EQ(st.compute_busy_count, 1);
  ASSERT_EQ(st.running.size(), 1u);
  EXPECT_EQ(st.running[0].run_id, "run");
  EXPECT_EQ(status_of("run"), "running ") << "not also under the slot-waiting batches";
  ASSERT_EQ(st.debouncing.size(), 1u);
  EXPECT_EQ(st.debouncing[0].stream_seqs, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(st.waiting.size(), 2u);
  // Either state will do: it depends on whether the dispatcher has already taken the batch.
  ASSERT_TRUE(eventually([&] { return status_of("deb") == "queued " || status_of("deb") == "slot_waiting "; }));
  rec_.open("run");
  rec_.open("slot");
  for (auto* f : {&running, &queued, &slot, &debounce}) EXPECT_FALSE(f->get().err);
}

// The ids of the process's threads. A thread just joined can still be listed for a moment
// (the kernel wakes the joiner before it takes the thread off the list), so callers wait for
// a leftover to go rather than compare at once.
std::set<std::string> thread_ids() {
  // An ordered set, because std::ranges::includes needs both of its ranges sorted the same way.
  std::set<std::string> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    }
    ::closedir(d);
  }
  return ids;
}

TEST_F(Coord, CloseEndsWaitersAndLeavesNoThread) {
  {
    // Threads made once per process (the clock's timer thread, the debouncer's pool) first.
    make();
    // A full submission, not just a start and stop, so that threads created on first use exist
    // before the baseline is taken.
    EXPECT_FALSE(c_->submit(Context::background(), submission("W", "warm")).err);
    c_->close();
    c_.reset();
  }
  const auto before = thread_ids();
  make(1);
  rec_.gate("run");
  auto running = go(submission("A", "run"));
  ASSERT_TRUE(eventually([&] { return rec_.running("run"); }));
  auto waiting = go(submission("B", "wait"));
  auto debouncing = go(submission("C", "deb"));
  ASSERT_TRUE(eventually([&] { return status_of("wait") == "slot_waiting "; }));
  // The gate of "run" is never opened; its execution ends because close() cancels its context. Its
  // caller still gets the closed error and not the execution's own cancelled answer.
  c_->close();
  for (auto* f : {&running, &waiting, &debouncing}) EXPECT_EQ(err_text(f->get()), "run coordinator is closed");
  EXPECT_EQ(err_text(c_->submit(Context::background(), submission("D", "late"))), "run coordinator is closed");
  EXPECT_TRUE(c_->close());
  // Every thread there is now was there before (a thread parked for good never goes).
  EXPECT_TRUE(eventually([&] { return std::ranges::includes(before, thread_ids()); }));
}

TEST_F(Coord, StressManySessionsWithCancels) {
  constexpr int kSessions = 200, kPerSession = 5, kThreads = 50, kSlots = 8;
  std::mutex mu;
  std::map<std::string, int> in_session;
  std::atomic<int> running{0}, max_running{0}, overlaps{0};
  auto exec = [&](const Context& ctx, const RunSubmission& s) -> ExecuteReturn {
    const std::string session = s.event_context.session_id;
    {
      // Counts the executions inside each session; a count above 1 means two batches of one
      // session ran at the same time.
      std::lock_guard lk(mu);
      if (++in_session[session] > 1) overlaps++;
    }
    int now = ++running;
    // Raises the maximum without a lock. A failed exchange reloads m, and the loop stops once the
    // stored value is at least `now`.
    for (int m = max_running.load(); now > m && !max_running.compare_exchange_weak(m, now);) {
    }
    (void)ctx.wait_for(std::chrono::microseconds(200 + std::hash<std::string>{}(s.event_context.run_id) % 800));
    --running;
    {
      std::lock_guard lk(mu);
      --in_session[session];
    }
    return {};
  };
  // A 1 ms window makes the cancels below, after 0.5 or 1 ms, land close to the step from
  // debouncing to dispatch.
  auto c = new_coordinator(kSlots, 0, 0, {}, 1ms, {}, exec);
  ASSERT_TRUE(c);
  c_ = std::move(*c);

  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      // Thread 7 submits runs 7, 57, 107 and so on up to 957, 20 in all. Session s7 gets runs 7,
      // 207, 407, 607 and 807.
      for (int i = t; i < kSessions * kPerSession; i += kThreads) {
        const std::string session = "s" + std::to_string(i % kSessions);
        const std::string run = "r" + std::to_string(i);
        auto [ctx, cancel] = platform::with_cancel(Context::background());
        // Seeded by thread number, so each thread draws the same choices every time. About one run
        // in ten loses its caller's context and another one in ten is cancelled through the
        // coordinator.
        const int dice = static_cast<int>(rng() % 10);
        std::thread canceller;
        if (dice == 0) canceller = std::thread([cancel] { std::this_thread::sleep_for(1ms), cancel(); });
        if (dice == 1) {
          canceller = std::thread([&, session, run] {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            c_->cancel(Context::background(), 1, 2, session, run);
          });
        }
        // i + 1 keeps the sequence of run 0 from being zero, a value that merging drops.
        auto r = c_->submit(ctx, submission(session, run, {static_cast<std::uint64_t>(i + 1)}));
        (void)r;
        returned++;
        // Joined before the next round, since destroying a std::thread that is still joinable ends
        // the process.
        if (canceller.joinable()) canceller.join();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(returned.load(), kSessions * kPerSession);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_LE(max_running.load(), kSlots);
  const auto start = std::chrono::steady_clock::now();
  // Closed here and not left to TearDown, because `exec` refers to locals of this test and must
  // not run once they are gone.
  c_->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(c_->status().compute_busy_count, 0);
}

}  // namespace
}  // namespace malvoss::worker::run
