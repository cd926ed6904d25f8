// The session service on PostgreSQL and SQLite without any route guard in front: its access rule,
// create/update/list, the runtime status, the teammate look-ups, and the public message view.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/auth/identity.hpp"
#include "infra/db/session_dao.hpp"
#include "platform/json/json.hpp"
#include "service/conversation/session_service.hpp"
#include "service/conversation/test_support.hpp"

namespace malvoss::service::conversation {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;
namespace db = infra::db;

// The service takes its caller from the request Context, so a test picks its identity by deriving
// a new Context here. The fixture's own ctx_ carries no caller and therefore stands for an
// anonymous request.
platform::Context as(const platform::Context& base, types::Caller c) {
  return api::auth::with_context(base, std::make_shared<const types::Caller>(c), nullptr);
}
// The fields are uin, organisation, worker id, kind and auth state. A user has worker id 0 and a
// worker has uin 0, so a worker can never match a session's owner.
types::Caller user(std::uint64_t uin, std::uint64_t org) { return {uin, org, 0, "user", types::kAuthStateSucc}; }
types::Caller worker(std::uint64_t org, std::uint64_t worker_id) {
  return {0, org, worker_id, "worker", types::kAuthStateSucc};
}

// Flattens a result to "ok" or its error text so that tables can state one expected string. The
// value of a success is not looked at and needs its own checks.
template <class T>
std::string outcome(const platform::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Every test starts from the same rows: two members and three teammates in organisation 1, one of
// each in organisation 2, and one project with only bound_ bound to it.
class Sessions : public test::ConversationDbTest {
 protected:
  void SetUp() override {
    test::ConversationDbTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // rows below would be added to a database that may not be there.
    if (HasFatalFailure()) return;
    alice_ = add_member(1, "alice");
    bob_ = add_member(1, "bob");
    carol_ = add_member(2, "carol");
    fallback_ = add_assistant(1, "default", "", 1);  // the organisation's worker 1
    bound_ = add_assistant(1, "bound", "", 50);
    // Must come after bound_, whose row id it borrows. A binding check that compared worker ids
    // with teammate ids would wrongly let this worker in.
    unbound_ = add_assistant(1, "unbound", "", bound_.id);  // its worker id is another teammate's row id
    // Has worker id 1 like fallback_, so a worker id identifies a teammate only together with its
    // organisation.
    other_org_ = add_assistant(2, "elsewhere", "", 1);
    project_ = add_project(1, "p", alice_.uin());
    bind_assistant(project_, bound_.id, "editor");
    // Only the database and the test clock are set; the pointer dependencies stay null, and a test
    // of an operation that needs one must supply it. The service keeps a raw pointer to the clock.
    svc_.db = db_;
    svc_.clock = &clock_;
  }

  types::Session session_with(std::string type, std::optional<std::uint64_t> project, std::uint64_t owner,
                              std::uint64_t org = 1) {
    return add_session(org, owner, std::move(type), project);
  }

  test::Member alice_, bob_, carol_;
  types::DigitalAssistant fallback_, bound_, unbound_, other_org_;
  test::ProjectRows project_;
  SessionServiceImpl svc_;
};

// Runs each caller against both access checks. They differ only in the last three rows, where a
// worker may open the project session but not read its messages because its own teammate is not
// bound.
TEST_P(Sessions, AccessRule) {
  const auto task = session_with("task", project_.project.id, alice_.uin());
  const auto shared = session_with("project", project_.project.id, alice_.uin());
  // The session type alone does not open a session to the organisation: with project id 0 it falls
  // back to the owner-only rule.
  const auto no_project = session_with("project", 0, alice_.uin());
  const auto chat = session_with("chat", std::nullopt, alice_.uin());
  const auto foreign = session_with("chat", std::nullopt, carol_.uin(), 2);
  struct Case {
    std::string name;
    std::optional<types::Caller> caller;
    std::string session;
    std::string want;
    std::string want_messages;
  };
  const std::vector<Case> cases = {
      {"owner, private", user(alice_.uin(), 1), chat.public_id, "ok", "ok"},
      {"member, task session", user(bob_.uin(), 1), task.public_id, "ok", "ok"},
      {"member, project session", user(bob_.uin(), 1), shared.public_id, "ok", "ok"},
      {"member, project session without project", user(bob_.uin(), 1), no_project.public_id, "permission denied",
       "permission denied"},
      {"member, private", user(bob_.uin(), 1), chat.public_id, "permission denied", "permission denied"},
      {"other organisation", user(carol_.uin(), 2), chat.public_id, "permission denied", "permission denied"},
      {"other organisation's own", user(alice_.uin(), 1), foreign.public_id, "permission denied",
       "permission denied"},
      {"unknown", user(alice_.uin(), 1), "sess_none", "session not found", "session not found"},
      {"anonymous", std::nullopt, chat.public_id, "user not authenticated or org not set",
       "user not authenticated or org not set"},
      {"bound teammate's worker", worker(1, 50), shared.public_id, "ok", "ok"},
      {"bound teammate's worker, no project", worker(1, 50), no_project.public_id, "permission denied",
       "permission denied"},
      {"unbound worker", worker(1, 1), shared.public_id, "ok", "permission denied"},
      // The worker's id equals the bound teammate's row id, but its own teammate is not bound.
      {"worker id that is a teammate id", worker(1, bound_.id), shared.public_id, "ok", "permission denied"},
      {"worker without an id", worker(1, 0), shared.public_id, "ok", "permission denied"},
  };
  for (const auto& c : cases) {
    // Without a caller the bare ctx_ is used, which must fail on authentication before any session
    // rule applies.
    const auto ctx = c.caller ? as(ctx_, *c.caller) : ctx_;
    EXPECT_EQ(outcome(svc_.get_session_for_caller(ctx, c.session)), c.want) << c.name;
    EXPECT_EQ(outcome(svc_.get_session_messages_for_caller(ctx, c.session)), c.want_messages) << c.name;
  }
}

// The steps build on one another: "sess_given" is created, then collides with a second creation,
// is updated, and is deleted last.
TEST_P(Sessions, CreateAndUpdate) {
  const auto ctx = as(ctx_, user(alice_.uin(), 1));
  types::DigitalAssistant waiting = add_assistant(1, "waiting");
  // This deployment is written by hand so that the teammate has a worker that is still
  // provisioning, which is what the "not ready" row below relies on.
  types::WorkerDeployment d;
  d.public_id = "wrk_waiting";
  d.org_id = 1;
  d.digital_assistant_id = waiting.id;
  d.worker_id = 60;
  d.deployment_name = d.public_id;
  d.status = "provisioning";
  create(d);
  // Both teammates become private to Alice, the caller, so the "not ready" and "usable" rows
  // differ by deployment state and not by who owns the teammate.
  for (auto* a : {&bound_, &waiting}) {
    a->owner_id = alice_.uin();
    a->visibility = "private";
    auto st = sql::save(ctx_, db_, *a);
    ASSERT_TRUE(st) << st.error().message();
  }

  CreateSessionRequest req;
  req.type = "chat";
  // "0" means no teammate, just as an empty id does, so creation goes ahead without looking one
  // up.
  req.assistant_id = "0";
  req.session_id = "sess_given";
  auto made = svc_.create_session(ctx, req);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->session_id, "sess_given");
  EXPECT_EQ(made->title, "");
  EXPECT_EQ(made->status, "active");
  EXPECT_EQ(made->uin, alice_.uin());
  // Creation leaves the runtime status empty; get_session is the call that works it out.
  EXPECT_EQ(made->runtime_status, "");

  struct Case {
    std::string name;
    CreateSessionRequest req;
    // Matched as a part of the outcome, because the "not ready" error has more text around it.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"taken public id", {"sess_given", "chat"}, "session with this public_id already exists"},
      {"no type", {"", ""}, "type is required"},
      {"teammate not ready", {"sess_waiting", "chat", "assistant_waiting"}, "not ready"},
      {"other organisation's teammate", {"sess_x", "chat", other_org_.public_id},
       "digital assistant organization mismatch"},
      {"usable teammate, generated id", {"", "chat", bound_.public_id, "T"}, "ok"},
  };
  for (const auto& c : cases) {
    auto r = svc_.create_session(ctx, c.req);
    EXPECT_NE(outcome(r).find(c.want), std::string::npos) << c.name << ": " << outcome(r);
  }
  // Looks in the table itself: a refused teammate must not leave a row behind that would occupy
  // the public id for a later attempt.
  auto left = db::public_id_exists(ctx_, db_, db::unscoped, "sess_waiting", 0);
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left) << "a failed creation leaves no session";
  // A worker has an organisation but no uin, so there would be no user to own the session.
  EXPECT_EQ(outcome(svc_.create_session(as(ctx_, worker(1, 50)), {"", "chat"})),
            "user not authenticated or org not set");

  UpdateSessionRequest titled;
  titled.title = "Named";
  auto up = svc_.update_session(ctx, "sess_given", titled);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(up->title_manually_set);
  // A title that is present but empty is ignored rather than stored, while the other fields of the
  // same request still apply. The name and its manual flag from the previous update must survive.
  UpdateSessionRequest blank;
  blank.title = "";
  blank.expired_at = clock_.now() + 1h;
  up = svc_.update_session(ctx, "sess_given", blank);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->title, "Named");
  EXPECT_TRUE(up->title_manually_set);
  ASSERT_TRUE(up->expired_at);

  // Bob is in the same organisation, but this is a chat without a project, so only its owner may
  // change it.
  EXPECT_EQ(outcome(svc_.update_session(as(ctx_, user(bob_.uin(), 1)), "sess_given", titled)), "permission denied");
  ASSERT_TRUE(svc_.delete_session(ctx, "sess_given"));
  EXPECT_EQ(outcome(svc_.get_session(ctx, "sess_given")), "session not found");
  // An empty id gets its own error instead of being looked up and reported as not found.
  EXPECT_EQ(outcome(svc_.get_session(ctx, "")), "session_id is required");
}

TEST_P(Sessions, List) {
  const auto ctx = as(ctx_, user(alice_.uin(), 1));
  // Alice can see this session and the 150 chats, 151 in all. Bob's chat is private to him and
  // must not be counted.
  session_with("project", project_.project.id, alice_.uin());
  for (int i = 0; i < 150; ++i) session_with("chat", std::nullopt, alice_.uin());
  session_with("chat", std::nullopt, bob_.uin());

  // Without a limit 150 items come back although total counts 151, and limit still reports the
  // request's own 0 rather than the number applied.
  auto all = svc_.list_sessions(ctx, {});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->total, 151);
  EXPECT_EQ(all->items.size(), 150u);
  EXPECT_EQ(all->limit, 0);

  // An unknown teammate resolves to id 0, which means no filter, so the total stays 151 instead of
  // dropping to 0.
  ListSessionsRequest unknown;
  unknown.assistant_id = "assistant_nobody";
  unknown.limit = 5;
  auto unfiltered = svc_.list_sessions(ctx, unknown);
  ASSERT_TRUE(unfiltered) << unfiltered.error().message();
  EXPECT_EQ(unfiltered->total, 151);
  EXPECT_EQ(unfiltered->limit, 5);

  // session_with names no teammate, so the single match is the project session, found through the
  // project's binding to bound_.
  ListSessionsRequest by_teammate;
  by_teammate.assistant_id = bound_.public_id;
  auto filtered = svc_.list_sessions(ctx, by_teammate);
  ASSERT_TRUE(filtered) << filtered.error().message();
  EXPECT_EQ(filtered->total, 1);

  // Unlike an unknown id, another organisation's teammate is an error and does not fall back to
  // the unfiltered list.
  ListSessionsRequest foreign;
  foreign.assistant_id = other_org_.public_id;
  EXPECT_EQ(outcome(svc_.list_sessions(ctx, foreign)), "digital assistant organization mismatch");
}

TEST_P(Sessions, RuntimeStatusWindow) {
  const auto ctx = as(ctx_, user(alice_.uin(), 1));
  const auto s = session_with("chat", std::nullopt, alice_.uin());
  auto m = add_message(s, "user", "hi");
  // A pending user message is what makes the session count as responding.
  m.status = "pending";
  ASSERT_TRUE(sql::save(ctx_, db_, m));
  // The steps add up: the first look is at 30 minutes, still responding, and the second at 31
  // minutes, when the message is too old to count.
  const std::vector<std::pair<std::chrono::minutes, std::string>> at = {{30min, "responding"}, {1min, "idle"}};
  for (const auto& [step, want] : at) {
    clock_.advance(step);
    auto got = svc_.get_session(ctx, s.public_id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->runtime_status, want);
  }
}

TEST_P(Sessions, TeammateIdLookups) {
  struct Case {
    std::string public_id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"0", "0"}, {"", "0"}, {"assistant_nobody", "0"}, {bound_.public_id, std::to_string(bound_.id)},
      {other_org_.public_id, "digital assistant organization mismatch"}};
  for (const auto& c : cases) {
    auto r = resolve_assistant_by_public_id(ctx_, db_, 1, c.public_id);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.want) << c.public_id;
  }
  EXPECT_EQ(assistant_id_to_public_id(ctx_, &db_, bound_.id), bound_.public_id);
  EXPECT_EQ(assistant_id_to_public_id(ctx_, &db_, 0), "");
  // A missing database is treated like a missing row and gives an empty id, so callers need not
  // check first.
  EXPECT_EQ(assistant_id_to_public_id(ctx_, nullptr, bound_.id), "");
  EXPECT_EQ(worker_id_to_public_id(ctx_, &db_, 1, 50), "wrk_bound");
  // The worker look-up needs the right organisation: 0 finds nothing, and organisation 2 has no
  // worker 50.
  EXPECT_EQ(worker_id_to_public_id(ctx_, &db_, 0, 50), "");
  EXPECT_EQ(worker_id_to_public_id(ctx_, &db_, 2, 50), "");
}

// The message id supplies both task_id and source_id: message 12 gives "msg_12" and "12". The one
// deadline also serves as the next attempt time.
types::ReliableTask outbox_row(std::uint64_t message_id, std::string status, std::string error,
                               platform::TimePoint deadline) {
  types::ReliableTask r;
  r.task_id = "msg_" + std::to_string(message_id);
  r.kind = "worker.run";
  r.destination = "org.1.worker.1.run";
  r.payload.text = "{}";
  r.source_type = "session_message";
  r.source_id = std::to_string(message_id);
  r.status = std::move(status);
  r.deadline_at = deadline;
  r.next_attempt_at = deadline;
  r.last_error = std::move(error);
  return r;
}

TEST_P(Sessions, MessageView) {
  const auto s = session_with("chat", std::nullopt, alice_.uin());
  auto queued = add_message(s, "user", "do it");
  // These are typed metadata fields, not entries in the extra map, so the view still leaves the
  // metadata out.
  queued.metadata.scene = "chat";
  queued.metadata.output_format = "md";
  queued.usage.input_tokens = 10;
  queued.usage.output_tokens = 5;
  ASSERT_TRUE(sql::save(ctx_, db_, queued));
  auto expired = add_message(s, "user", "late");
  // This fills the extra map, which is what makes the metadata appear in the view of this message.
  attach_reply_to_message_ids(expired.metadata, std::vector<std::string>{"7"});
  ASSERT_TRUE(sql::save(ctx_, db_, expired));
  auto reply = add_message(s, "assistant", "done", std::nullopt, "", bound_.id);
  reply.chunks = {
      {1, 0, "message.delta", 1000, {R"({"content":"do"})"}, "assistant_bound"},
      {2, 0, "run.progress", 1001, {"{}"}, "assistant_bound"},
      {3, 0, "todo.updated", 1002, {R"({"items":[{"id":"1","title":"a","status":"done"}]})"}, "assistant_bound"},
      {4, 0, "artifact.declared", 1003, {R"({"artifact_id":"file_late","version_no":9})"}, "assistant_bound"},
  };
  reply.artifacts = {types::MessageArtifact{"file_late", "", "r.md"}, types::MessageArtifact{"file_gone"}};
  ASSERT_TRUE(sql::save(ctx_, db_, reply));

  const auto deadline = clock_.now() + 30min;
  auto row = outbox_row(queued.id, "pending", "", deadline);
  create(row);
  auto late = outbox_row(expired.id, "expired", "queue_start_timeout", deadline);
  create(late);

  auto view = [&](const types::SessionMessage& m) { return svc_.convert_to_contract_session_message(ctx_, 1, m, s.public_id); };

  SessionMessage q = view(queued);
  EXPECT_EQ(q.dispatch_state, "pending");
  ASSERT_TRUE(q.queue_deadline_at);
  EXPECT_FALSE(q.metadata) << "metadata without extra is left out";
  EXPECT_EQ(q.usage.total_tokens, 15);
  // The message object is unchanged, so the new state can only come from reading the outbox row
  // again for each view.
  row.status = "published";
  ASSERT_TRUE(sql::save(ctx_, db_, row));
  EXPECT_EQ(view(queued).dispatch_state, "published");

  SessionMessage e = view(expired);
  EXPECT_EQ(e.dispatch_state, "expired");
  EXPECT_EQ(e.last_dispatch_error, "queue_start_timeout");
  ASSERT_TRUE(e.metadata);
  EXPECT_EQ(e.metadata->extra.at("reply_to_message_ids").text, R"(["7"])");

  // The reply's artifact reaches the project files 120 ms after the first look-up; the other never.
  std::atomic<bool> done{false};
  SessionMessage r;
  // The view blocks on the test clock between artifact look-ups, so it runs on its own thread
  // while this one moves the time.
  std::thread t([&] {
    r = view(reply);
    done = true;
  });
  platform::Duration waited{};
  bool stored = false;
  while (!done) {
    // Time moves only while the view is waiting on the clock. Otherwise the 120 ms could pass
    // before the first look-up and the retry would not be exercised.
    if (clock_.pending() == 0) {
      std::this_thread::yield();
      continue;
    }
    clock_.advance(10ms);
    waited += 10ms;
    // Look-ups come 50 ms apart, so those at about 0, 50 and 100 ms miss and the next finds
    // version 3, within the 8 retries. The flag keeps the file from being created twice.
    if (!stored && waited >= 120ms) {
      types::ProjectFile f;
      f.file_public_id = "file_late";
      f.org_id = 1;
      f.project_id = project_.project.id;
      f.relative_path = "r.md";
      f.version_no = 3;
      create(f);
      stored = true;
    }
  }
  // After the join, r is complete and can be read from this thread.
  t.join();
  EXPECT_EQ(r.dispatch_state, "");
  EXPECT_FALSE(r.queue_deadline_at);
  EXPECT_EQ(r.assistant_id, "assistant_bound");
  auto text = platform::json::encode(r.chunks);
  ASSERT_TRUE(text);
  // Sequences 1, 3 and 4 remain, keeping their stored numbers. The artifact's created_at comes
  // from its timestamp: 1003 ms after the epoch is 00:00:01.003.
  EXPECT_EQ(*text,
            R"([{"type":"message.delta","session_id":")" + s.public_id +
                R"(","assistant_id":"assistant_bound","payload":{"content":"do"},"sequence":1,"timestamp":1000},)"
                R"({"type":"todo.updated","session_id":")" + s.public_id +
                R"(","assistant_id":"assistant_bound","payload":[{"id":"1","title":"a","status":"done"}],"sequence":3,"timestamp":1002},)"
                R"({"type":"artifact.declared","session_id":")" + s.public_id +
                R"(","assistant_id":"assistant_bound","payload":{"artifact_id":"file_late","created_at":"1970-01-01T00:00:01.003Z","version_no":3},"sequence":4,"timestamp":1003}])");
  ASSERT_EQ(r.artifacts.size(), 2u);
  EXPECT_EQ(r.artifacts[0].version_no, 3);
  // An artifact whose file never turns up stays in the list with version 0 once its retries run
  // out.
  EXPECT_EQ(r.artifacts[1].version_no, 0);
}

// Runs each test of the fixture once per database, so SQL that works on only one of them shows up
// here.
INSTANTIATE_TEST_SUITE_P(Dialects, Sessions, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

TEST(ReplyIDs, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> raw;
    std::string fallback;
    std::vector<std::uint64_t> want;
  };
  // The fallback counts only when the list yields no usable id: "req_5" is ignored beside 7 and 9,
  // while " req_42 " is trimmed and used after "x" and "0".
  const std::vector<Case> cases = {
      {"trimmed, deduplicated, zeros and junk dropped", {" 7", "x", "0", "7", "9"}, "req_5", {7, 9}},
      {"request id fallback", {}, "req_42", {42}},
      {"request id fallback after only junk", {"x", "0"}, " req_42 ", {42}},
      {"req_ alone", {}, "req_", {}},
      {"req_0", {}, "req_0", {}},
      {"a msg_ id", {}, "msg_12_3", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_message_ids(c.raw, c.fallback), c.want) << c.name;
  }
  EXPECT_EQ(normalized_reply_id_strings(std::vector<std::string>{" 7", "x", "7", "9"}),
            (std::vector<std::string>{"7", "9"}));

  // With no usable id the key is not written at all, not even as an empty list.
  types::ObjectMetadata untouched;
  attach_reply_to_message_ids(untouched, std::vector<std::string>{"x", "0", ""});
  EXPECT_TRUE(untouched.extra.empty());
  types::ObjectMetadata kept;
  kept.extra["other"] = platform::json::RawJson{"1"};
  // Ids keep the order given, 9 before 3, and entries already in the extra map stay.
  attach_reply_to_message_ids(kept, std::vector<std::string>{"9", "3"});
  EXPECT_EQ(kept.extra.at("reply_to_message_ids").text, R"(["9","3"])");
  EXPECT_EQ(kept.extra.at("other").text, "1");
}

}  // namespace
}  // namespace malvoss::service::conversation
