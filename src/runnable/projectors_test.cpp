// The three projectors on PostgreSQL and a real nats-server, fed by the test publisher: a whole
// run, redelivery, the failure table, the mends (one transaction per event, shared consumers),
// the failed and cancelled texts, the task projection and the stream start.
#include <gtest/gtest.h>

#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "messaging/subjects.hpp"
#include "platform/sql/model.hpp"
#include "runnable/test_support.hpp"
#include "testing/postgres_server.hpp"

namespace malvoss::runnable::test {
namespace {

namespace sql = platform::sql;
using malvoss::testing::completed_run;
using malvoss::testing::run_envelopes;

class Projectors : public ProjectorTest {};

// Publishes one run step by step, waiting for each change, then checks the reply, the asked
// message, the task and the skill record. Afterwards it sends every event again and compares with
// a snapshot, so that a second application would show as a changed count, status or sequence
// number.
TEST_P(Projectors, CompletedRunAppliedOnceThroughEveryProjector) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto w = add_work("report");
  const auto envs = run_envelopes(completed_run(route(w, "run-1")));
  const std::uint64_t started_seq = publish(envs[0]);
  ASSERT_TRUE(eventually([&] { return message(w.asked.id)->status == "processing"; }));
  EXPECT_EQ(extra(*message(w.asked.id), "state_start_seq"), std::to_string(started_seq));
  ASSERT_TRUE(eventually([&] { return task(w.task.id).status == "in_progress"; }));
  // State and stream events go to different consumers, so nothing orders one against the other.
  // The wait for "processing" above has to come first: a stream event that finds no processing
  // message records nothing and still uses up the session's one chance, as
  // StreamStartIsTheFirstStreamEvent shows.
  const std::uint64_t first_stream_seq = publish(envs[1]);
  ASSERT_TRUE(eventually([&] { return extra(*message(w.asked.id), "response_stream_start_seq") != "-"; }));
  EXPECT_EQ(extra(*message(w.asked.id), "response_stream_start_seq"), std::to_string(first_stream_seq));
  for (std::size_t i = 2; i < envs.size(); ++i) publish(envs[i]);
  ASSERT_TRUE(eventually([&] { return task(w.task.id).status == "pending_acceptance" && !replies(w.session).empty(); }));
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM tovrin_message_resource") == 1; }));

  auto reply = replies(w.session).at(0);
  EXPECT_EQ(reply.content, "done");
  EXPECT_EQ(reply.status, "completed");
  EXPECT_EQ(reply.run_id, "run-1");
  EXPECT_EQ(reply.assistant_id, nova_.id);
  EXPECT_EQ(reply.usage.total_tokens, 15) << "999 was sent";
  EXPECT_EQ(extra(reply, "tokens"), "15");
  EXPECT_EQ(extra(reply, "runtime"), "\"opencode\"");
  ASSERT_EQ(reply.chunks.size(), 4u);
  std::vector<std::int64_t> seqs;
  for (const auto& c : reply.chunks) seqs.push_back(c.seq);
  // The chunks cover sequence numbers 1 to 5. The second starts at 2 and ends at 3, so two events
  // were joined into one, and the next begins at 4.
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 4, 5}));
  EXPECT_EQ(reply.chunks[1].last_seq, 3);
  EXPECT_EQ(message(w.asked.id)->status, "completed");
  EXPECT_EQ(task(w.task.id).result_summary, "done");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tovrin_message_resource WHERE resource_key = 'Tovrin:pdf' AND "
                  "invoke_type = 'tool_call' AND resource_id = ''"),
            1);

  // Every event once more: nothing changes.
  auto snapshot = [&] {
    auto m = message(w.asked.id);
    auto t = task(w.task.id);
    // The counts would reveal a second reply, receipt or resource. A republished event has a new
    // stream sequence number, so the two start numbers would move if it were applied again.
    return std::to_string(count("SELECT COUNT(*) FROM tovrin_session_message")) + "/" +
           std::to_string(count("SELECT COUNT(*) FROM tovrin_projection_receipt")) + "/" +
           std::to_string(count("SELECT COUNT(*) FROM tovrin_message_resource")) + "/" + m->status + "/" +
           extra(*m, "state_start_seq") + "/" + extra(*m, "response_stream_start_seq") + "/" + t.status + "/" +
           t.result_summary;
  };
  const std::string before = snapshot();
  for (const auto& env : envs) republish(env);
  const std::string last_id = envs.back().id;
  ASSERT_TRUE(eventually([&] {
    return server_.seen->count(std::string(kSessionRunStateConsumer), last_id) == 1 &&
           server_.seen->count(std::string(kTaskRunStateConsumer), last_id) == 1 &&
           count("SELECT COUNT(*) FROM tovrin_projection_receipt") >= 0;
  }));
  // The redelivered copies are separate stream messages, each delivered once; wait for the last.
  ASSERT_TRUE(eventually([&] {
    return server_.seen->count(std::string(kSessionRunStateConsumer), envs.back().id) >= 1;
  }));
  // The check below is that nothing happens, which no condition can wait for. Three delays leave
  // time for a delivery that was put back to return first.
  std::this_thread::sleep_for(kNakDelay * 3);
  EXPECT_EQ(snapshot(), before);
}

// The server stops between two events of a run and starts again: each event is applied once.
TEST_P(Projectors, RestartBetweenEvents) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto w = add_work("restart");
  const auto envs = run_envelopes(completed_run(route(w, "run-r")));
  publish(envs[0]);
  ASSERT_TRUE(eventually([&] { return message(w.asked.id)->status == "processing"; }));
  ASSERT_TRUE(eventually([&] { return task(w.task.id).status == "in_progress"; }));
  // Stopping once both projectors have applied run.started gives a known halfway point. The
  // remaining state events are published with no server running and reach the next one because the
  // run-state consumers are durable and keep their place in the stream.
  server_.stop();
  for (std::size_t i = 1; i < envs.size(); ++i) publish(envs[i]);
  republish(envs[0]);  // and the first once more
  Server again;
  ASSERT_NO_FATAL_FAILURE(again.start(nats_->url(), db_, &clock_));
  ASSERT_TRUE(eventually([&] { return replies(w.session).size() == 1 && task(w.task.id).status == "pending_acceptance"; }));
  // The count is 1 although run.started was sent twice: `again` has its own `seen`, and the first
  // copy was settled by the stopped server. This copy was published last, after the whole rest of
  // the run.
  ASSERT_TRUE(eventually([&] { return again.seen->count(std::string(kSessionRunStateConsumer), envs[0].id) == 1; }));
  std::this_thread::sleep_for(kNakDelay * 3);
  EXPECT_EQ(replies(w.session).size(), 1u);
  // run.started and run.completed, once each per consumer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tovrin_projection_receipt WHERE run_id = 'run-r'"), 4);
  EXPECT_EQ(message(w.asked.id)->status, "completed");
  again.stop();
}

// A cron task's run has an automation execution behind it, and the finished run must close both:
// the execution becomes "succeeded" and the task goes straight to "completed", where a general
// task would stop at "pending_acceptance".
TEST_P(Projectors, CronTaskExecutionFollowsTheRun) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto w = add_work("nightly", "in_progress", "cron");
  types::AutomationExecution e;
  e.public_id = "autoexec_1";
  e.automation_id = 1;
  e.org_id = 1;
  e.occurrence_key = "k1";
  e.status = "running";
  e.scheduled_at = clock_.now();
  e.task_id = w.task.id;
  create(e);
  w.task.automation_execution_id = e.id;
  ASSERT_TRUE(sql::save(ctx_, db_, w.task));
  for (const auto& env : run_envelopes(completed_run(route(w, "run-c")))) publish(env);
  ASSERT_TRUE(eventually([&] {
    auto found = sql::first<types::AutomationExecution>(ctx_, db_, sql::where("id = ?", {e.id}));
    return found && *found && (*found)->status == "succeeded";
  }));
  // The execution and the task are written by separate statements after the commit.
  EXPECT_TRUE(eventually([&] { return task(w.task.id).status == "completed"; })) << task(w.task.id).status;
}

// The failure table: what is logged, what the bus does with the message (seen through the
// delivery count: 1 acknowledged or terminated, 2 back after the delay), what is kept.
TEST_P(Projectors, FailureTable) {
  malvoss::testing::CapturedLogs logs;
  // PostgreSQL does not take back sequence numbers when a transaction rolls back, so they can
  // count attempts across redeliveries. The first attempt draws 1 and fails, the next draws 2 and
  // passes. A counter kept in a table would be rolled back with the failure and fail every time.
  ASSERT_TRUE(db_.exec(ctx_, "CREATE SEQUENCE fail_reply; CREATE SEQUENCE fail_receipt;"));
  // The receipt trigger names the consumer as well as the event, because the task projector writes
  // a receipt for the same event. Its insert could otherwise draw the 1 and fail in place of the
  // one under test.
  ASSERT_TRUE(db_.exec(ctx_, R"(
    CREATE FUNCTION fail_reply_once() RETURNS trigger AS $$
    BEGIN
      IF NEW.content = 'db fails once' AND nextval('fail_reply') = 1 THEN
        RAISE EXCEPTION 'injected reply failure';
      END IF;
      RETURN NEW;
    END $$ LANGUAGE plpgsql;
    CREATE FUNCTION fail_receipt_once() RETURNS trigger AS $$
    BEGIN
      IF NEW.event_id = 'receipt-fails:1' AND NEW.consumer = 'session-run-state-projector' AND
         nextval('fail_receipt') = 1 THEN
        RAISE EXCEPTION 'injected receipt failure';
      END IF;
      RETURN NEW;
    END $$ LANGUAGE plpgsql;
    CREATE TRIGGER fail_reply BEFORE INSERT ON tovrin_session_message FOR EACH ROW EXECUTE FUNCTION fail_reply_once();
    CREATE TRIGGER fail_receipt BEFORE INSERT ON tovrin_projection_receipt FOR EACH ROW EXECUTE FUNCTION fail_receipt_once();
  )"));
  ASSERT_NO_FATAL_FAILURE(start());

  struct Row {
    std::string name;
    std::function<std::string(const Work&)> send;  // publishes; returns the delivery key
    std::string log;                              // a warn line that begins so; empty: none
    std::uint64_t deliveries;
    // Whether the session run-state consumer holds a receipt for the event at the end. A malformed
    // message leaves none, while an event that was understood but could not be applied leaves one
    // and is not tried again.
    bool receipt;
    std::size_t replies;
  };
  const std::string state_subject_prefix = "org.1.session.";
  // Publishes the bytes as they are on the work's own subject, whatever session the envelope
  // names. The data itself is returned as the key, since text that cannot be decoded has no event
  // id to be counted by.
  auto raw = [&](const Work& w, const std::string& data) {
    EXPECT_TRUE(pub_->publish_raw(state_subject_prefix + w.session.public_id + ".run.state", data));
    return data;
  };
  // Starts from the run's last event, run.completed with sequence number 6, and lets the row
  // change it before encoding. The run name makes the id, so "wc" gives "wc:6". The id is read
  // after the edit, so a row may also replace it.
  auto event = [&](const Work& w, const std::string& run, auto edit) {
    auto envs = run_envelopes(completed_run(route(w, run)));
    msg::RunEventEnvelope env = envs.back();
    edit(env);
    auto data = platform::json::encode(env);
    EXPECT_TRUE(data);
    raw(w, *data);
    return env.id;
  };
  std::vector<Row> rows = {
      {"not json", [&](const Work& w) { return raw(w, "not json"); }, "discard malformed run state event: ", 1, false, 0},
      {"worker command",
       [&](const Work& w) { return event(w, "wc", [](msg::RunEventEnvelope& e) { e.type = "worker.command"; }); },
       "discard malformed run state event: <nil>", 1, false, 0},
      {"no session id",
       [&](const Work& w) { return event(w, "ns", [](msg::RunEventEnvelope& e) { e.route.session_id.clear(); }); },
       "discard malformed run state event: <nil>", 1, false, 0},
      {"no event id",
       [&](const Work& w) {
         // With the id cleared there is nothing to count this delivery by, so the row returns a
         // key that matches no event and expects 0. Its log line and the absent receipt and reply
         // are what it checks.
         event(w, "ni", [](msg::RunEventEnvelope& e) { e.id.clear(); });
         return std::string("no-key");
       },
       "discard malformed run state event: <nil>", 0, false, 0},
      {"receipt already present",
       [&](const Work& w) {
         // The receipt is stored before the event goes out, under the id that event() builds from
         // "seen" and 6. The delivery must then be settled without creating a reply.
         types::ProjectionReceipt r;
         r.consumer = std::string(kSessionRunStateConsumer);
         r.event_id = "seen:6";
         r.session_id = w.session.public_id;
         create(r);
         return event(w, "seen", [](msg::RunEventEnvelope&) {});
       },
       "", 1, true, 0},
      {"run.completed without its payload",
       [&](const Work& w) { return event(w, "np", [](msg::RunEventEnvelope& e) { e.body.run_completed.reset(); }); },
       "run completed missing run_completed payload: session_id=", 1, true, 0},
      {"run.started without reply ids",
       [&](const Work& w) {
         // Turns the event into a run.started that names no message to answer. The fault lies in
         // the event and not in the database, so another attempt could not help: it is logged,
         // given a receipt and delivered once.
         return event(w, "nr", [](msg::RunEventEnvelope& e) {
           e.body.event = "run.started";
           e.body.run_completed.reset();
           e.body.reply_to_message_ids.clear();
         });
       },
       "handle session run started failed: session_id=", 1, true, 0},
      {"unknown session",
       [&](const Work& w) {
         // Only the envelope names the unknown session; the subject is still that of `w`. The
         // receipt is stored under "sess_unknown", which is why the query below accepts either id.
         return event(w, "us", [](msg::RunEventEnvelope& e) { e.route.session_id = "sess_unknown"; });
       },
       "complete session message: session sess_unknown not found", 1, true, 0},
      {"event type without handler",
       [&](const Work& w) { return event(w, "ih", [](msg::RunEventEnvelope& e) { e.body.event = "question.asked"; }); },
       "", 1, true, 0},
      {"reply insert fails on the database",
       [&](const Work& w) {
         // This is the text the reply trigger looks for. The first transaction takes its receipt
         // down with it, so the redelivery is not mistaken for a repeat, and the outcome is two
         // deliveries, one receipt and one reply.
         return event(w, "db", [](msg::RunEventEnvelope& e) { e.body.run_completed->result.message = "db fails once"; });
       },
       "complete session message: create message for ", 2, true, 1},
      {"receipt insert fails",
       [&](const Work& w) { return event(w, "receipt-fails", [](msg::RunEventEnvelope& e) { e.body.seq = 1; e.id = "receipt-fails:1"; }); },
       "persist run event receipt id=receipt-fails:1: ", 2, true, 1},
  };
  std::vector<std::pair<Work, std::string>> sent;
  // All rows are sent before any is checked, so that their delays overlap and one sleep serves
  // them all. A work of its own for each row keeps the replies apart by session.
  for (const auto& r : rows) {
    auto w = add_work("t" + std::to_string(sent.size()));
    sent.emplace_back(w, r.send(w));
  }
  const std::string consumer(kSessionRunStateConsumer);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto& [w, key] = sent[i];
    // The wait ends as soon as the expected deliveries have come. The exact count is compared
    // after the sleep, when one too many would show. A row that expects 0 passes here at once.
    EXPECT_TRUE(eventually([&] { return server_.seen->count(consumer, key) >= rows[i].deliveries; }));
  }
  std::this_thread::sleep_for(kNakDelay * 4);  // anything that would come back has
  const auto warns = logs.messages("WARN");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto& [w, key] = sent[i];
    EXPECT_EQ(server_.seen->count(consumer, key), rows[i].deliveries);
    if (!rows[i].log.empty()) {
      EXPECT_TRUE(std::any_of(warns.begin(), warns.end(), [&](const std::string& m) { return m.rfind(rows[i].log, 0) == 0; }));
    }
    const bool receipt = count("SELECT COUNT(*) FROM tovrin_projection_receipt WHERE consumer = '" + consumer +
                               "' AND session_id IN ('" + w.session.public_id + "', 'sess_unknown') AND event_id = '" +
                               key + "'") == 1;
    EXPECT_EQ(receipt, rows[i].receipt);
    EXPECT_EQ(replies(w.session).size(), rows[i].replies);
  }
}

TEST_P(Projectors, DatabaseStoppedDuringRunCompleted) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto w = add_work("outage");
  const auto envs = run_envelopes(completed_run(route(w, "run-o")));
  auto pg = malvoss::testing::PostgresServer::shared();
  ASSERT_TRUE(pg);
  // The fixture's commits are asynchronous: put them on disk before the crash.
  ASSERT_TRUE(db_.exec(ctx_, "CHECKPOINT"));
  ASSERT_TRUE((*pg)->stop());
  publish(envs.back());
  const std::string consumer(kSessionRunStateConsumer);
  // Two deliveries while the database is still stopped show that a lost connection is treated like
  // a failed statement: the message goes back and returns after the delay, instead of being
  // acknowledged and lost.
  EXPECT_TRUE(eventually([&] { return server_.seen->count(consumer, envs.back().id) >= 2; }))
      << "the event did not come back while the database was down";
  ASSERT_TRUE((*pg)->restart());
  ASSERT_TRUE(eventually([&] { return replies(w.session).size() == 1; }, 30s));
  std::this_thread::sleep_for(kNakDelay * 4);
  EXPECT_EQ(replies(w.session).size(), 1u);
  EXPECT_TRUE(has_receipt(consumer, envs.back().id));
  EXPECT_EQ(message(w.asked.id)->status, "completed");
}

TEST_P(Projectors, TwoProcessesShareTheConsumersAndApplyEachEventOnce) {
  malvoss::testing::CapturedLogs logs;
  ASSERT_NO_FATAL_FAILURE(start());
  auto second_db = sql::open_postgres(ctx_, url_, {});
  ASSERT_TRUE(second_db) << second_db.error().message();
  Server other;
  ASSERT_NO_FATAL_FAILURE(other.start(nats_->url(), *second_db, &clock_, false));
  std::this_thread::sleep_for(300ms);  // both bound
  std::vector<Work> works;
  for (int i = 0; i < 12; ++i) {
    works.push_back(add_work("shared" + std::to_string(i)));
    for (const auto& env : run_envelopes(completed_run(route(works.back(), "run-s" + std::to_string(i))))) publish(env);
  }
  for (const auto& w : works) {
    EXPECT_TRUE(eventually([&] { return replies(w.session).size() == 1 && task(w.task.id).status == "pending_acceptance"; }));
  }
  std::this_thread::sleep_for(kNakDelay * 3);
  for (const auto& w : works) EXPECT_EQ(replies(w.session).size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tovrin_message_resource"), 12);
  // A second server must be able to bind to durable consumers already in use. If it could not, the
  // first server alone might still satisfy the checks above, so the log is searched for the
  // subscription error.
  for (const auto& m : logs.messages("ERROR")) EXPECT_EQ(m.find("subscribe to"), std::string::npos) << m;
  // Each process took some of the events.
  std::size_t by_other = 0;
  // substr(6) drops "shared" from the title, so "shared7" leads to "run-s7:6", the run's last
  // event. Each comparison adds 1 if the second server saw that event. How the bus splits the
  // events is not fixed, so the check asks only for more than none.
  for (const auto& w : works) by_other += other.seen->count(std::string(kSessionRunStateConsumer), "run-s" + w.task.title.substr(6) + ":6") > 0;
  EXPECT_GT(by_other, 0u);
  other.stop();
}

// The failed and cancelled texts.
TEST_P(Projectors, FailedAndCancelledTexts) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string name;
    std::function<void(msg::RunEventBody&)> body;
    std::string content, status, error_msg, error_code;
  };
  auto completion = [](std::string status, std::string message) {
    msg::RunCompletedPayload rc;
    rc.status = std::move(status);
    rc.result.message = std::move(message);
    return rc;
  };
  // A completion that is cancelled with a message is read in two ways. Under run.failed the
  // message becomes the error text and the content is the fixed "已取消" ("cancelled"); under
  // run.cancelled the message is kept as the content.
  const std::vector<Case> cases = {
      {"failed: payload content", [](msg::RunEventBody& b) { b.event = "run.failed"; b.payload.content = "boom"; },
       "boom", "failed", "boom", "-"},
      {"failed: run_completed cancelled with a message",
       [&](msg::RunEventBody& b) { b.event = "run.failed"; b.run_completed = completion("cancelled", "stopped"); },
       "已取消", "cancelled", "stopped", "-"},
      {"failed: run_completed cancelled, empty message",
       [&](msg::RunEventBody& b) {
         // With an empty message the completion's "cancelled" status does not count: the reply
         // falls back to the payload's "boom" and stays "failed".
         b.event = "run.failed";
         b.payload.content = "boom";
         b.run_completed = completion("cancelled", "");
       },
       "boom", "failed", "boom", "-"},
      {"failed: error replaces the error text",
       [&](msg::RunEventBody& b) {
         // The error replaces the error text only and leaves the partial answer as the content.
         // Its code is read back as JSON text, hence the quotes in the expected value.
         b.event = "run.failed";
         b.run_completed = completion("failed", "partial answer");
         b.error = msg::RunEventError{"E_RT", "crashed"};
       },
       "partial answer", "failed", "crashed", "\"E_RT\""},
      {"cancelled without payload", [](msg::RunEventBody& b) { b.event = "run.cancelled"; }, "已取消", "cancelled",
       "run cancelled", "-"},
      {"cancelled, blank error message",
       [](msg::RunEventBody& b) { b.event = "run.cancelled"; b.error = msg::RunEventError{"X", "  "}; }, "已取消",
       "cancelled", "run cancelled", "-"},
      {"cancelled with message and error",
       [&](msg::RunEventBody& b) {
         // The leading space survives: a blank error text is replaced, but one with content is not
         // trimmed. The code "X" is not recorded for a cancelled run, unlike "E_RT" for the failed
         // one.
         b.event = "run.cancelled";
         b.run_completed = completion("cancelled", "half");
         b.error = msg::RunEventError{"X", " by user"};
       },
       "half", "cancelled", " by user", "-"},
  };
  std::vector<Work> works;
  for (const auto& c : cases) {
    works.push_back(add_work("txt" + std::to_string(works.size())));
    malvoss::testing::ScriptedRun run{.route = route(works.back(), "run-t" + std::to_string(works.size()))};
    msg::RunEventBody b;
    c.body(b);
    run.events.push_back(b);
    for (const auto& env : run_envelopes(run)) publish(env);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(eventually([&] { return replies(works[i].session).size() == 1; }));
    const auto r = replies(works[i].session)[0];
    EXPECT_EQ(r.content, cases[i].content);
    EXPECT_EQ(r.status, cases[i].status);
    EXPECT_EQ(r.error_msg, cases[i].error_msg);
    EXPECT_EQ(extra(r, "error_code"), cases[i].error_code);
    EXPECT_EQ(message(works[i].asked.id)->status, cases[i].status);
    // The task follows the event type, whatever the reply says.
    EXPECT_TRUE(eventually([&] {
      // The expected status is taken from the case name, so a new case must begin with "failed"
      // exactly when its event is run.failed. The second case ends with a cancelled reply and a
      // failed task.
      return task(works[i].task.id).status == (cases[i].name.starts_with("failed") ? "failed" : "cancelled");
    }));
  }
}

// The task projection against the allowed statuses.
TEST_P(Projectors, TaskProjection) {
  // As in the failure table, the sequence outlives the rollback, so only the first update of
  // "flaky" fails. The trigger acts on updates alone and leaves the task's creation untouched.
  ASSERT_TRUE(db_.exec(ctx_, "CREATE SEQUENCE fail_task"));
  ASSERT_TRUE(db_.exec(ctx_, R"(
    CREATE FUNCTION fail_task_once() RETURNS trigger AS $$
    BEGIN
      IF NEW.title = 'flaky' AND nextval('fail_task') = 1 THEN RAISE EXCEPTION 'injected task failure'; END IF;
      RETURN NEW;
    END $$ LANGUAGE plpgsql;
    CREATE TRIGGER fail_task BEFORE UPDATE ON tovrin_task FOR EACH ROW EXECUTE FUNCTION fail_task_once();
  )"));
  ASSERT_NO_FATAL_FAILURE(start());
  // Each "汉" takes 3 bytes in UTF-8, so this is 5000 characters in 15000 bytes. The summary is cut
  // at 4000 characters, hence the expected 4000 * 3 = 12000 bytes. A cut at 4000 bytes would split
  // a character, after 1333 whole ones.
  std::string chinese;
  for (int i = 0; i < 5000; ++i) chinese += "汉";
  struct Case {
    std::string name, from, type, event, result, want, want_summary;
  };
  const std::vector<Case> cases = {
      {"started", "created", "general", "run.started", "", "in_progress", ""},
      {"started, awaiting acceptance", "pending_acceptance", "general", "run.started", "", "pending_acceptance", ""},
      {"started, completed", "completed", "general", "run.started", "", "completed", ""},
      {"started, failed", "failed", "general", "run.started", "", "failed", ""},
      {"completed, general", "in_progress", "general", "run.completed", "  all done  ", "pending_acceptance", "all done"},
      {"completed, cron", "in_progress", "cron", "run.completed", "ok", "completed", "ok"},
      {"completed, blank result", "in_progress", "general", "run.completed", "   ", "pending_acceptance", "kept"},
      {"completed, 5000 characters", "in_progress", "general", "run.completed", chinese, "pending_acceptance",
       chinese.substr(0, 4000 * 3)},
      {"failed, paused", "paused", "general", "run.failed", "", "failed", ""},
      {"cancelled, pending approval", "pending_approval", "general", "run.cancelled", "", "cancelled", ""},
      {"other event", "in_progress", "general", "artifact.declared", "", "in_progress", ""},
      {"already so", "in_progress", "general", "run.started", "", "in_progress", ""},
  };
  std::vector<types::Task> tasks;
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    auto t = add_task(1, project_.project.id, "p" + std::to_string(tasks.size()));
    t.status = c.from;
    t.task_type = c.type;
    // Gives the blank-result case a summary to lose: its three spaces trim to nothing and must
    // leave "kept" in place.
    t.result_summary = c.name == "completed, blank result" ? "kept" : "";
    ASSERT_TRUE(sql::save(ctx_, db_, t));
    msg::RunEventEnvelope env;
    env.id = "task-" + std::to_string(tasks.size()) + ":1";
    env.type = "run.event";
    env.trace.task_id = t.public_id;
    env.trace.run_id = "r";
    env.route.org_id = 1;
    env.route.session_id = "sess_x";
    env.body.seq = 1;
    env.body.event = c.event;
    if (!c.result.empty()) {
      env.body.run_completed = msg::RunCompletedPayload{};
      env.body.run_completed->result.message = c.result;
    }
    auto data = platform::json::encode(env);
    ASSERT_TRUE(pub_->publish_raw("org.1.session.sess_x.run.state", *data));
    tasks.push_back(t);
    ids.push_back(env.id);
  }
  // A blank session id, and a task update that fails once on the database.
  auto flaky = add_task(1, project_.project.id, "flaky");
  msg::RunEventEnvelope env;
  env.id = "flaky:1";
  env.type = "run.event";
  env.trace.task_id = " " + flaky.public_id + " ";
  env.route.org_id = 1;
  env.body.event = "run.started";
  ASSERT_TRUE(pub_->publish_raw("org.1.session.none.run.state", *platform::json::encode(env)));

  const std::string consumer(kTaskRunStateConsumer);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(eventually([&] { return server_.seen->count(consumer, ids[i]) >= 1; }));
    const auto t = task(tasks[i].id);
    EXPECT_EQ(t.status, cases[i].want);
    EXPECT_EQ(t.result_summary, cases[i].want_summary);
    // A receipt is stored even where the task did not change, as for artifact.declared or a task
    // already completed, so those events are settled too.
    EXPECT_TRUE(has_receipt(consumer, ids[i]));
  }
  ASSERT_TRUE(eventually([&] { return task(flaky.id).status == "in_progress"; }));
  // A delivery is counted once its handler has returned, just after its commit.
  EXPECT_TRUE(eventually([&] { return server_.seen->count(consumer, "flaky:1") >= 2; }));
  std::this_thread::sleep_for(kNakDelay * 3);
  EXPECT_EQ(server_.seen->count(consumer, "flaky:1"), 2u) << "the failed update came back once";
  // With no session id in the event, the receipt's session column holds "task:" and the task's
  // public id. A single row shows that the failed attempt left none behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tovrin_projection_receipt WHERE event_id = 'flaky:1' AND session_id = 'task:" +
                  flaky.public_id + "'"),
            1);
}

// Only the first stream event of a session counts in a process.
TEST_P(Projectors, StreamStartIsTheFirstStreamEvent) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto w = add_work("stream");
  auto idle = add_work("idle");
  const auto first = run_envelopes(completed_run(route(w, "run-1")));
  const auto second = run_envelopes(completed_run(route(w, "run-2")));
  // A session with no processing message: seen, nothing changes.
  publish(run_envelopes(completed_run(route(idle, "run-i")))[1]);
  publish(first[0]);
  ASSERT_TRUE(eventually([&] { return message(w.asked.id)->status == "processing"; }));
  const std::uint64_t seq = publish(first[1]);
  ASSERT_TRUE(eventually([&] { return extra(*message(w.asked.id), "response_stream_start_seq") != "-"; }));
  publish(first[2]);
  for (std::size_t i = 3; i < first.size(); ++i) publish(first[i]);
  ASSERT_TRUE(eventually([&] { return message(w.asked.id)->status == "completed"; }));
  // A second run of the session, answering the idle session's message moved to processing by hand.
  auto asked2 = add_message(w.session, "user", "again");
  // Set to "processing" by hand so that the projector would have a message to mark. Without it,
  // the "-" expected at the end would prove nothing about the second run.
  asked2.status = "processing";
  ASSERT_TRUE(sql::save(ctx_, db_, asked2));
  auto idle_msg = *message(idle.asked.id);
  idle_msg.status = "processing";
  ASSERT_TRUE(sql::save(ctx_, db_, idle_msg));
  publish(second[1]);
  // The idle session's first stream event found no message to mark, yet it counted as the first.
  // This later one therefore changes nothing, even though the message is now processing.
  publish(run_envelopes(completed_run(route(idle, "run-i2")))[1]);
  // A fresh session after them shows the earlier events were handled.
  auto probe = add_work("probe");
  publish(run_envelopes(completed_run(route(probe, "run-p")))[0]);
  ASSERT_TRUE(eventually([&] { return message(probe.asked.id)->status == "processing"; }));
  auto probe_stream = publish(run_envelopes(completed_run(route(probe, "run-p")))[1]);
  // The stream consumer is ordered, so once the probe's start is stored, the two events published
  // before it have been handled, and the checks for no change need no sleep. The probe has to be a
  // new session, since a used one would record nothing.
  ASSERT_TRUE(eventually([&] { return extra(*message(probe.asked.id), "response_stream_start_seq") == std::to_string(probe_stream); }));
  EXPECT_EQ(extra(*message(w.asked.id), "response_stream_start_seq"), std::to_string(seq));
  EXPECT_EQ(extra(*message(asked2.id), "response_stream_start_seq"), "-") << "a second run is passed over";
  EXPECT_EQ(extra(*message(idle.asked.id), "response_stream_start_seq"), "-");
}

// PostgreSQL is the only dialect given, as the tests rely on PL/pgSQL triggers, on sequences and
// on stopping the database server itself.
INSTANTIATE_TEST_SUITE_P(Postgres, Projectors, ::testing::Values(sql::Dialect::postgres),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::runnable::test
