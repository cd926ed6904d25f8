// Interaction commands and run cancellation: what a worker's JetStream consumer receives on its
// interaction lane, the refusals that publish nothing, and the cancel fan-out over the
// project's bound teammates.
#include <gtest/gtest.h>

#include "api/auth/identity.hpp"
#include "infra/mq/nats_test_support.hpp"
#include "llm/llm.hpp"
#include "messaging/commands.hpp"
#include "platform/json/json.hpp"
#include "service/conversation/bus_recorder.hpp"
#include "service/conversation/session_service.hpp"
#include "service/conversation/test_support.hpp"

namespace malvoss::service::conversation {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;

// A caller whose authentication succeeded, acting in the given organisation. Whether the uin is a
// member there depends on the rows the fixture added.
types::Caller user(std::uint64_t uin, std::uint64_t org) { return {uin, org, 0, "user", types::kAuthStateSucc}; }

// Seeds two organisations and a service under test. eventbus is left unset on purpose: each test
// installs the bus it wants to observe, either a live NATS connection or a recorder.
class Interaction : public test::ConversationDbTest {
 protected:
  void SetUp() override {
    ConversationDbTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the seeding would go on against a database that is not ready.
    if (HasFatalFailure()) return;
    alice_ = add_member(1, "alice");
    bob_ = add_member(1, "bob");
    // nova is on worker 7 of organisation 1, which is where the expected subjects
    // "org.1.worker.7..." come from.
    nova_ = add_assistant(1, "nova", "", 7);
    idle_ = add_assistant(1, "idle");  // no deployment
    // Deployed on worker 9, but in organisation 2. It has a worker, so a refusal for it can come
    // only from the organisation check.
    elsewhere_ = add_assistant(2, "elsewhere", "", 9);
    apollo_ = add_project(1, "apollo", alice_.uin());
    session_ = add_session(1, alice_.uin(), "project", apollo_.project.id);
    // A chat without a project: bob is refused on it, and cancelling on it finds nothing to fan
    // out over.
    chat_ = add_session(1, alice_.uin(), "chat");
    svc_.db = db_;
    // The service reads time from the fixture's clock, which lets a test compare created_at
    // exactly.
    svc_.clock = &clock_;
  }

  // alice's request: HTTP request id and client address in the context.
  platform::Context as(types::Caller c) const {
    // The trace's request id "http-req-1" must reappear as the envelope's req_id, and the address
    // added below as the route's client address.
    auto ctx = api::auth::with_context(ctx_, std::make_shared<const types::Caller>(c),
                                       std::make_shared<const types::Trace>(types::Trace{"http-req-1", "t", {}}));
    return llm::with_ctx_string(ctx, llm::kCtxClientIP, "203.0.113.9");
  }
  platform::Context alice() const { return as(user(alice_.uin(), 1)); }

  test::Member alice_, bob_;
  types::DigitalAssistant nova_, idle_, elsewhere_;
  test::ProjectRows apollo_;
  types::Session session_, chat_;
  SessionServiceImpl svc_;
};

messaging::WorkerCommandEnvelope decode_envelope(std::string_view text) {
  auto env = platform::json::decode<messaging::WorkerCommandEnvelope>(text);
  // The message operand is evaluated only when the expectation fails, so error() is not called on
  // a good result. On failure an empty envelope is returned and the caller's comparisons fail in
  // turn instead of dereferencing an error.
  EXPECT_TRUE(env) << env.error().message();
  return env ? *env : messaging::WorkerCommandEnvelope{};
}

// Sends both commands through a live NATS peer and reads them back as the worker would, checking
// the wire form as well as the call results.
TEST_P(Interaction, WorkerConsumerReceivesApprovalAndAnswer) {
  infra::mq::testing::NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  std::shared_ptr<infra::mq::NatsBus> bus = peer.bus();
  ASSERT_TRUE(bus);
  svc_.eventbus = bus;
  // The worker's own consumer of its interaction lane, from the stream.
  natsSubscription* sub = nullptr;
  jsErrCode jerr{};
  ASSERT_EQ(js_SubscribeSync(&sub, peer.js(), "org.1.worker.7.cmd.interaction", nullptr, nullptr, &jerr), NATS_OK)
      << nats_GetLastError(nullptr);
  // Waits up to 5000 ms for a message. A timeout yields "", which decode_envelope then reports as
  // a failure. The text is copied out before the destroy because the data belongs to the message.
  auto next = [&]() -> std::string {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub, 5000) != NATS_OK) return "";
    std::string text(natsMsg_GetData(m), natsMsg_GetDataLength(m));
    natsMsg_Ack(m, nullptr);
    natsMsg_Destroy(m);
    return text;
  };

  // The reason is empty here, and the expected payload is {"action":"approve"}: an empty reason is
  // left out of the JSON, not sent as "".
  SubmitApprovalRequest approval{session_.public_id, "perm_1", "approve", "", nova_.public_id};
  ASSERT_TRUE(svc_.submit_approval(alice(), approval));
  SubmitQuestionAnswerRequest answer{session_.public_id, "question_req_2", {{"Yes"}, {"a", "b"}}, nova_.public_id};
  ASSERT_TRUE(svc_.submit_question_answer(alice(), answer));

  struct Want {
    std::string id_prefix, request_id, command_type, payload;
  };
  // Listed in publish order, since both commands share one subject and are read back one after the
  // other.
  const Want wants[] = {{"approval_", "perm_1", "approval.resolve", R"({"action":"approve"})"},
                        {"question_", "question_req_2", "question.answer", R"({"answers":[["Yes"],["a","b"]]})"}};
  for (const auto& w : wants) {
    auto env = decode_envelope(next());
    EXPECT_TRUE(env.id.starts_with(w.id_prefix)) << env.id;
    // The id must be longer than its prefix, which shows that a generated part was appended.
    EXPECT_GT(env.id.size(), w.id_prefix.size());
    EXPECT_EQ(env.type, "worker.command");
    EXPECT_EQ(env.created_at, clock_.now());
    // The two ids sit in separate slots: the approval or question id second, the HTTP request id
    // third.
    EXPECT_EQ(env.trace, (messaging::TraceContext{"", w.request_id, "http-req-1", "", "", ""}));
    EXPECT_EQ(env.route, (messaging::RouteContext{1, session_.public_id, 7, "", 0, "", "203.0.113.9"}));
    EXPECT_EQ(env.body.command_type, w.command_type);
    EXPECT_EQ(env.body.payload.text, w.payload);
  }
  natsSubscription_Destroy(sub);
}

// Each case runs through both submit calls and expects the same text from both, because they fail
// in the shared target lookup before their own code differs.
TEST_P(Interaction, RefusalsPublishNothing) {
  auto rec = std::make_shared<test::BusRecorder>();
  svc_.eventbus = rec;
  struct Case {
    std::string name;
    platform::Context ctx;
    std::string session;
    std::string assistant;
    std::string want;
  };
  // Teammate failures carry the "resolve worker by assistant" prefix. The private session case has
  // none, since access is refused before the teammate is looked up.
  const std::vector<Case> cases = {
      {"no deployment", alice(), session_.public_id, idle_.public_id,
       "resolve worker by assistant: worker deployment not found for assistant: assistant_idle"},
      {"another organisation's teammate", alice(), session_.public_id, elsewhere_.public_id,
       "resolve worker by assistant: digital assistant not found: assistant_elsewhere"},
      {"unknown teammate", alice(), session_.public_id, "assistant_nobody",
       "resolve worker by assistant: digital assistant not found: assistant_nobody"},
      {"no teammate", alice(), session_.public_id, "", "resolve worker by assistant: publicID is empty"},
      {"another member's private session", as(user(bob_.uin(), 1)), chat_.public_id, nova_.public_id,
       "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = svc_.submit_approval(c.ctx, {c.session, "perm_1", "deny", "no", c.assistant});
    EXPECT_EQ(test::err_text(a), c.want);
    auto q = svc_.submit_question_answer(c.ctx, {c.session, "q_1", {{"x"}}, c.assistant});
    EXPECT_EQ(test::err_text(q), c.want);
  }
  // One recorder serves all cases, so this single check covers every refusal above.
  EXPECT_TRUE(rec->sent.empty());
}

TEST_P(Interaction, CancelSessionRun) {
  auto ghost = add_assistant(1, "ghost");  // bound, but no worker
  auto with_bindings = add_project(1, "bound", alice_.uin());
  bind_user(with_bindings, alice_.uin(), "owner");
  // nova can be reached and ghost cannot. Whichever is listed first, nova gets its command and
  // ghost's failure is the one returned.
  bind_assistant(with_bindings, nova_.id, "editor");
  bind_assistant(with_bindings, ghost.id, "editor");
  auto no_bindings = add_project(1, "empty", alice_.uin());
  // Created directly rather than through add_project, which is what leaves it without a resource
  // row.
  types::Project bare;  // a project without its permission resource
  bare.public_id = "prj_bare";
  bare.org_id = 1;
  bare.owner_id = alice_.uin();
  bare.name = "bare";
  create(bare);
  const auto fan_out = add_session(1, alice_.uin(), "project", with_bindings.project.id);
  const auto unbound = add_session(1, alice_.uin(), "project", no_bindings.project.id);
  const auto no_resource = add_session(1, alice_.uin(), "project", bare.id);

  struct Case {
    std::string name;
    std::string session;
    std::string assistant;
    std::string want;                   // status, or the error
    std::vector<std::string> subjects;  // where a "run.cancel" went, in order
  };
  // The last three rows separate similar situations: a project resource with no bindings answers
  // "cancelled", while a missing resource or a missing project answers "no_active_run". None of
  // them publishes.
  const std::vector<Case> cases = {
      {"named teammate, no run needed", session_.public_id, nova_.public_id, "cancelled",
       {"org.1.worker.7.cmd.control"}},
      {"named teammate of another organisation", session_.public_id, elsewhere_.public_id,
       "resolve worker by assistant: digital assistant not found: assistant_elsewhere", {}},
      {"bound teammates, second unresolvable", fan_out.public_id, "",
       "assistant worker not ready: worker deployment not found for assistant " + std::to_string(ghost.id),
       {"org.1.worker.7.cmd.control"}},
      {"no bindings", unbound.public_id, "", "cancelled", {}},
      {"no project resource", no_resource.public_id, "", "no_active_run", {}},
      {"no project", chat_.public_id, "", "no_active_run", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder per case keeps one case's commands out of the next one's subjects.
    auto rec = std::make_shared<test::BusRecorder>();
    svc_.eventbus = rec;
    auto r = svc_.cancel_session_run(alice(), c.session, {c.session, "run_1", c.assistant, "user stop"});
    if (r) {
      EXPECT_EQ(r->session_id, c.session);
      EXPECT_EQ(r->status, c.want);
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    // Fatal on purpose: the loop below assumes the right commands were recorded. A mismatch ends
    // the test, and the scoped trace names the case.
    ASSERT_EQ(rec->subjects(), c.subjects);
    for (const auto& [subject, payload] : rec->sent) {
      auto env = decode_envelope(payload);
      EXPECT_TRUE(env.id.starts_with("ctrl_")) << env.id;
      // A cancel leaves the second slot empty and carries the run id in the fifth.
      EXPECT_EQ(env.trace, (messaging::TraceContext{"", "", "http-req-1", "", "run_1", ""}));
      // Worker 7 fits every row, because nova's is the only worker that any of these cases
      // reaches.
      EXPECT_EQ(env.route, (messaging::RouteContext{1, c.session, 7, "", 0, "", "203.0.113.9"}));
      EXPECT_EQ(env.body.command_type, "run.cancel");
      EXPECT_EQ(env.body.payload.text, R"({"run_id":"run_1","reason":"user stop"})");
    }
  }
}

// Runs each test once on PostgreSQL and once on SQLite, so the queries behind the service must
// behave alike on both.
INSTANTIATE_TEST_SUITE_P(Dialects, Interaction, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::conversation
