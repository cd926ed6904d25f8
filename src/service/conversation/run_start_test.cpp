// Run bookkeeping on stored messages: which messages a run start moves to "processing" and the
// bus positions it records, the stream start's first-wins rule and 30-minute window, the final
// status, and the assistant-reply announcement on the project's notify subject.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "infra/db/session_dao.hpp"
#include "platform/json/json.hpp"
#include "service/conversation/bus_recorder.hpp"
#include "service/conversation/posting.hpp"
#include "service/conversation/session_service.hpp"
#include "service/conversation/test_support.hpp"

namespace malvoss::service::conversation {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
using namespace std::chrono_literals;

// Runs the service against the test database and a clock the tests move by hand, with one member,
// one assistant and one project in org 1. SetUp assigns no event bus, so only the test that sets a
// recorder sees announcements.
class RunStart : public test::ConversationDbTest {
 protected:
  void SetUp() override {
    ConversationDbTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function. Without this check the rows
    // below would be added to a database that may not be ready.
    if (HasFatalFailure()) return;
    alice_ = add_member(1, "alice");
    nova_ = add_assistant(1, "nova", "", 7);
    apollo_ = add_project(1, "apollo", alice_.uin());
    svc_.db = db_;
    // The service shares the fixture's clock, so advancing clock_ moves the 30-minute window as
    // well.
    svc_.clock = &clock_;
  }

  // Adds a message, then overwrites its status and metadata and saves it again, which lets a test
  // start from states that normally take a run to reach. Values in extra are raw JSON: "5" is
  // stored as the number 5.
  types::SessionMessage message(const types::Session& s, std::string role, std::string status,
                                std::map<std::string, std::string> extra = {}) {
    auto m = add_message(s, std::move(role), "text");
    m.status = std::move(status);
    for (auto& [k, v] : extra) m.metadata.extra[k] = json::RawJson{v};
    auto st = sql::save(ctx_, db_, m);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(st) << st.error().message();
    return m;
  }

  // "status state=<n|-> stream=<n|->" as stored now.
  std::string stored(std::uint64_t id) {
    auto m = db::get_message_by_id(ctx_, db_, id);
    // A failed query and an absent row both read as "missing", which matches no expected text and
    // so fails the comparison.
    if (!m || !*m) return "missing";
    auto key = [&](std::string_view k) {
      auto it = (*m)->metadata.extra.find(std::string(k));
      // Shows the raw stored text, so a recorded 0 can be told from an absent key, shown as "-".
      return it == (*m)->metadata.extra.end() ? std::string("-") : it->second.text;
    };
    return (*m)->status + " state=" + key(kStateStartSeqKey) + " stream=" + key(kResponseStreamStartSeqKey);
  }

  test::Member alice_;
  types::DigitalAssistant nova_;
  test::ProjectRows apollo_;
  SessionServiceImpl svc_;
};

// Each case gets a new session with the same four messages, so no case sees the changes of
// another. The expected rows are checked after errors too, which shows that a refused run start
// leaves its message pending with no positions.
TEST_P(RunStart, HandleSessionRunStarted) {
  struct Case {
    std::string name;
    // Ids by letter ("{a}" in a text): a, b pending users; c a processing user (state 5); d a pending assistant message.
    std::vector<std::string> reply;
    std::string request;  // "req_" + the letter's id, or as is
    std::uint64_t stream = 0, state = 0;
    std::string want;  // error, or "ok"
    std::map<char, std::string> stored;
  };
  const std::vector<Case> cases = {
      {"valid id among junk, stream unknown",
       {"{a}", " {a} ", "x", "0"},
       "req_{b}",
       0,
       120,
       "ok",
       {{'a', "processing state=120 stream=-"}, {'b', "pending state=- stream=-"}}},
      {"no reply ids: the request id's message", {}, "req_{b}", 33, 120, "ok",
       {{'a', "pending state=- stream=-"}, {'b', "processing state=120 stream=33"}}},
      {"processing and assistant messages unchanged", {"{c}", "{d}"}, "", 40, 120, "ok",
       {{'c', "processing state=5 stream=-"}, {'d', "pending state=- stream=-"}}},
      {"no usable id", {"x", "0"}, "run_1", 0, 120, "no reply message ids in stream event",
       {{'a', "pending state=- stream=-"}}},
      {"no state start", {"{a}"}, "", 0, 0, "state_start_seq is required", {{'a', "pending state=- stream=-"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = add_session(1, alice_.uin(), "project", apollo_.project.id);
    // Message c starts with state 5, so the case that names it with state start 120 would show 120
    // if the pending check were dropped. Message d does the same for the role check: it is pending
    // but belongs to the assistant.
    std::map<char, std::uint64_t> ids = {{'a', message(s, "user", "pending").id},
                                         {'b', message(s, "user", "pending").id},
                                         {'c', message(s, "user", "processing", {{"state_start_seq", "5"}}).id},
                                         {'d', message(s, "assistant", "pending").id}};
    // Real ids are known only once the rows exist, so the table uses letters. If a has id 12, "
    // {a} " becomes " 12 " with its spaces kept, and "req_{a}" becomes "req_12"; texts without a
    // mark pass unchanged.
    auto fill = [&](std::string t) {  // "{a}" → a's id
      for (auto& [l, id] : ids) {
        const std::string mark = std::string("{") + l + "}";
        if (auto pos = t.find(mark); pos != std::string::npos) t.replace(pos, mark.size(), std::to_string(id));
      }
      return t;
    };
    SessionRunStartedRequest req;
    req.session_id = s.public_id;
    for (const auto& r : c.reply) req.reply_to_message_ids.push_back(fill(r));
    req.request_id = fill(c.request);
    req.stream_start_seq = c.stream;
    req.state_start_seq = c.state;
    EXPECT_EQ(test::err_text(svc_.handle_session_run_started(ctx_, &req)), c.want);
    for (const auto& [letter, want] : c.stored) EXPECT_EQ(stored(ids[letter]), want) << letter;
  }

  // The state start is set to 1 so that the request passes the earlier checks and reaches the
  // session lookup. Clearing the session id afterwards shows that the empty id is refused before
  // any lookup.
  SessionRunStartedRequest unknown;
  unknown.session_id = "sess_nope";
  unknown.state_start_seq = 1;
  EXPECT_EQ(test::err_text(svc_.handle_session_run_started(ctx_, &unknown)), "session sess_nope not found");
  EXPECT_EQ(test::err_text(svc_.handle_session_run_started(ctx_, nullptr)), "request is required");
  unknown.session_id = "";
  EXPECT_EQ(test::err_text(svc_.handle_session_run_started(ctx_, &unknown)), "session_id is required");
}

// Sends the same run start to a project session and to a plain chat. Both must move their message
// to "processing", but only the first may publish.
TEST_P(RunStart, AssistantReplyAnnouncedToProjectOnly) {
  auto rec = std::make_shared<test::BusRecorder>();
  const std::string notify = "org.1.project." + std::to_string(apollo_.project.id) + ".notify";
  svc_.eventbus = rec;
  auto project_session = add_session(1, alice_.uin(), "project", apollo_.project.id);
  auto chat = add_session(1, alice_.uin(), "chat");
  auto a = message(project_session, "user", "pending");
  auto b = message(chat, "user", "pending");

  SessionRunStartedRequest req;
  req.session_id = project_session.public_id;
  req.reply_to_message_ids = {std::to_string(a.id)};
  req.state_start_seq = 9;
  req.run_id = "run_9";
  req.assistant_id = nova_.public_id;
  ASSERT_TRUE(svc_.handle_session_run_started(ctx_, &req));
  req.session_id = chat.public_id;
  req.reply_to_message_ids = {std::to_string(b.id)};
  ASSERT_TRUE(svc_.handle_session_run_started(ctx_, &req));
  // Skipping the announcement must not undo the bookkeeping: the chat's message has moved on and
  // holds state start 9.
  EXPECT_EQ(stored(b.id), "processing state=9 stream=-");

  // Comparing the whole list also proves that the chat run published nothing, on this or another
  // subject.
  ASSERT_EQ(rec->subjects(), std::vector<std::string>{notify});
  auto event = platform::json::decode<GlobalEventPayload>(rec->sent.back().second);
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(event->type, "message.created");
  EXPECT_EQ(event->project_id, apollo_.project.id);
  EXPECT_EQ(event->session_id, project_session.public_id);
  EXPECT_EQ(event->seq, 0);
  // The clock isn't advanced in this test, so the time of publishing can be compared exactly.
  EXPECT_EQ(event->timestamp,
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count());
  // Compares the encoded text, which fixes the field names and their order and shows that zero
  // numbers and the empty content are written out instead of being dropped.
  EXPECT_EQ(event->data.text,
            R"({"message_id":0,"sequence":0,"sender_type":"assistant","sender_name":"nova",)"
            R"("assistant_id":"assistant_nova","assistant_name":"nova","content":"","run_id":"run_9"})");
}

// One session holds a message for each outcome. Only fresh and zero take the position: stale is
// outside the window, pending has no run yet, and kept already holds 5.
TEST_P(RunStart, SetSessionStreamStartSeq) {
  auto s = add_session(1, alice_.uin(), "project", apollo_.project.id);
  auto stale = message(s, "user", "processing");
  // One minute past the 30-minute window. Only stale was stored before the jump, so only it falls
  // out of the lookup.
  clock_.advance(31min);
  auto pending = message(s, "user", "pending");
  auto fresh = message(s, "user", "processing", {{"state_start_seq", "3"}});
  auto kept = message(s, "user", "processing", {{"response_stream_start_seq", "5"}});
  auto zero = message(s, "user", "processing", {{"response_stream_start_seq", "0"}});
  ASSERT_TRUE(svc_.set_session_stream_start_seq(ctx_, s.public_id, 77));
  // By now fresh and zero hold 77, so 78 finds no message left to stamp.
  ASSERT_TRUE(svc_.set_session_stream_start_seq(ctx_, s.public_id, 78));  // the first start wins
  EXPECT_EQ(stored(stale.id), "processing state=- stream=-");
  EXPECT_EQ(stored(pending.id), "pending state=- stream=-");
  EXPECT_EQ(stored(fresh.id), "processing state=3 stream=77");
  EXPECT_EQ(stored(kept.id), "processing state=- stream=5");
  EXPECT_EQ(stored(zero.id), "processing state=- stream=77");

  // With no processing message at all the call takes its early exit, which must report success and
  // leave the waiting message as it was.
  auto only_pending = add_session(1, alice_.uin(), "project", apollo_.project.id);
  auto waiting = message(only_pending, "user", "pending");
  EXPECT_TRUE(svc_.set_session_stream_start_seq(ctx_, only_pending.public_id, 9));
  EXPECT_EQ(stored(waiting.id), "pending state=- stream=-");
  EXPECT_EQ(test::err_text(svc_.set_session_stream_start_seq(ctx_, "sess_nope", 9)), "session sess_nope not found");
}

// A run completing while its stream start is recorded: the stream start reads the completed
// message and leaves it, instead of writing back the "processing" it read before.
TEST_P(RunStart, StreamStartKeepsACompletionCommittedMeanwhile) {
  if (GetParam() != sql::Dialect::postgres) GTEST_SKIP() << "SQLite writers take the database lock at BEGIN";
  auto s = add_session(1, alice_.uin(), "project", apollo_.project.id);
  auto asked = message(s, "user", "processing");
  const std::vector<std::string> raw = {std::to_string(asked.id)};
  // The two promises fix the order of the threads. The first says the completion has written its
  // row, the second keeps that transaction open until the stream start is waiting on it.
  std::promise<void> written, release;
  std::thread completion([&] {
    EXPECT_TRUE(db_.transaction(ctx_, [&](const sql::Db& tx) -> Status {
      auto st = update_reply_message_status(ctx_, tx, s.id, raw, "completed");
      // Set whatever the update returned, because the main thread waits for it without a time
      // limit.
      written.set_value();
      release.get_future().wait();
      return st;
    }));
  });
  // From here the new status is written but not committed, so the stream start's first lookup
  // still finds the message as "processing" and goes on to its transaction.
  written.get_future().wait();
  // Written by the stream thread and read only after its join, so it needs no lock.
  Status recorded;
  std::thread stream([&] { recorded = svc_.set_session_stream_start_seq(ctx_, s.public_id, 12); });
  // Until the stream start waits on the completion's row lock.
  auto waiting = [&] {
    // Counts the connections to this database that wait for a lock. A failed query counts as 0, so
    // polling simply goes on.
    auto row = db_.query_row(ctx_,
                             "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                             "wait_event_type = 'Lock'");
    auto n = row ? row->get<long>(0) : platform::Result<long>(0L);
    return n && *n > 0;
  };
  // The limit keeps a stream start that never blocks from hanging the test; the final checks then
  // still decide the result.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!waiting() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // Has to come before the joins: the completion thread is blocked on this promise, and the stream
  // thread on the row that thread holds.
  release.set_value();
  completion.join();
  stream.join();
  EXPECT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(stored(asked.id), "completed state=- stream=-");
}

// The message marked "failed" becomes "completed", so the update isn't limited to pending or
// processing ones. The assistant message keeps its status although its id is in the list, and the
// unusable "x" is passed over without an error.
TEST_P(RunStart, UpdateReplyMessageStatus) {
  auto s = add_session(1, alice_.uin(), "project", apollo_.project.id);
  auto expired = message(s, "user", "failed");
  auto reply = message(s, "assistant", "complete");
  auto untouched = message(s, "user", "pending");
  const std::vector<std::string> raw = {std::to_string(expired.id), std::to_string(reply.id), "x"};
  ASSERT_TRUE(db_.transaction(ctx_, [&](const sql::Db& tx) {
    return update_reply_message_status(ctx_, tx, s.id, raw, "completed");
  }));
  EXPECT_EQ(stored(expired.id), "completed state=- stream=-");
  EXPECT_EQ(stored(reply.id), "complete state=- stream=-");
  EXPECT_EQ(stored(untouched.id), "pending state=- stream=-");
  // No id, not even via a request id: nothing.
  const std::vector<std::string> none = {"req_" + std::to_string(untouched.id)};
  // The "req_" form counts only as a request id, and inside the reply list it is not a usable id.
  // The call succeeds and the message stays pending.
  ASSERT_TRUE(update_reply_message_status(ctx_, db_, s.id, none, "failed"));
  EXPECT_EQ(stored(untouched.id), "pending state=- stream=-");
}

// Runs every test above once per database. The parameter also lets a test skip a dialect, as the
// concurrent completion test does for SQLite.
INSTANTIATE_TEST_SUITE_P(Dialects, RunStart, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::conversation
