/*
 * Drives NodeHandler through observe, with fakes in place of the journal, the plan publisher and
 * the session store, and then looks at what the fakes kept. Tables pair an event or a publisher
 * answer with the outcome wanted; an empty wanted text or list stands for nothing recorded, no
 * error or nothing stored. A row gets a new handler and new fakes, so it cannot see another row's
 * drafts, sessions or captured plan error. Parts a test does not need are passed as null, which
 * the handler accepts.
 */
#include "worker/agentrun/node_handler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "messaging/subjects.hpp"

namespace malvoss::worker::agentrun {
namespace {

namespace msg = messaging;
namespace json = platform::json;
using agent::NodeEvent;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

const Context bg = Context::background();

// Stores the draft before it fails, so a test can see what was handed over even when record
// returns an error. Its snapshot is empty because NodeHandler does not read one.
class FakeJournal final : public Journal {
 public:
  std::vector<RunEventDraft> drafts;
  std::optional<Error> fail_with;

  Status record(const Context&, const RunEventDraft& d) override {
    drafts.push_back(d);
    if (fail_with) return platform::fail(*fail_with);
    return {};
  }
  JournalSnapshot snapshot() const override { return {}; }
};

// Gives the preset answer whatever the event holds, so the plan test covers the handler's choices
// and not the reading of a plan.
class FakePlanPublisher final : public PlanPublisher {
 public:
  Result<std::optional<msg::RunEventBody>> answer;
  Result<std::optional<msg::RunEventBody>> publish(const Context&, const NodeEvent&) override { return answer; }
};

// An upsert is copied before the preset result is returned, so a refused one is kept too. The
// other two methods give fixed answers, as the handler calls neither.
class FakeSessionStore final : public ProviderSessionStore {
 public:
  std::vector<ProviderSessionBinding> upserts;
  Status upsert_result;

  Result<std::optional<ProviderSessionBinding>> get_provider_session(const Context&,
                                                                      const ProviderSessionKey&) override {
    return std::optional<ProviderSessionBinding>{};
  }
  Status mark_provider_session_failed(const Context&, const ProviderSessionKey&, const std::string&) override {
    return {};
  }
  Status upsert_provider_session(const Context&, ProviderSessionBinding& b) override {
    upserts.push_back(b);
    return upsert_result;
  }
};

// Besides type and payload it sets an id and metadata that must not turn up in the recorded body,
// and run_42, the execution id that serves as session id when no session key is given.
NodeEvent node(std::string type, agent::NodeEventPayload payload) {
  NodeEvent ev;
  ev.type = std::move(type);
  ev.payload = std::move(payload);
  ev.execution_id = "run_42";
  ev.id = "ignored";
  ev.metadata = {{"not", "carried"}};
  return ev;
}

// The same event with its payload handed over by reference.
NodeEvent by_reference(NodeEvent ev) {
  ev.payload = std::visit(
      [](const auto& p) -> agent::NodeEventPayload {
        using P = std::remove_cvref_t<decltype(p)>;
        // No payload, or one that is already a shared pointer, recognised by its element_type
        // member, goes through unchanged. Another record is copied into a new shared const object.
        if constexpr (std::is_same_v<P, std::monostate> || requires { typename P::element_type; }) {
          return p;
        } else {
          return std::make_shared<const P>(p);
        }
      },
      ev.payload);
  return ev;
}

// Runs each row twice, with the payload held by value and by reference, and wants the same result,
// since a node event may carry either form.
TEST(NodeHandler, MapsEveryNodeEventType) {
  agent::QuestionAskedPayload asked;
  asked.request_id = "q1";
  asked.session_id = "s1";
  // In order: question, header, options, multi-select and custom. The true must come out as
  // multiple and the false as custom, so swapping the two would show.
  asked.questions = {{"Which db?", "DB", {{"pg", "PostgreSQL"}}, true, false}};
  asked.tool_call_id = "t1";
  asked.interaction_type = "plan_confirmation";
  asked.metadata = {{"engine", "claude"}};
  agent::ToolExecutionEndPayload failed;
  failed.tool_call_id = "t1";
  failed.name = "read";
  failed.is_error = true;
  // No result is set, and the wanted JSON has no result member next to error and is_error.
  failed.error = "boom";
  failed.elapsed_ms = 12;

  // seq is 0 in the wanted texts because numbering is the real journal's work and the fake does
  // none. Empty strings, such as a missing role or priority, are left out of the JSON, while usage
  // counts are written even at zero. Message.Update differs from a known type just in its capitals
  // and so records nothing.
  struct Row {
    NodeEvent event;
    std::string want;  // the recorded body; "" for nothing recorded
  } rows[] = {
      {node("message.update", agent::MessageUpdatePayload{"m1", "", "hi"}),
       R"({"seq":0,"event":"message.delta","payload":{"message_id":"m1","content":"hi"}})"},
      {node("message.update", agent::MessageUpdatePayload{"m1", "user", "hi"}),
       R"({"seq":0,"event":"message.delta","payload":{"message_id":"m1","role":"user","content":"hi"}})"},
      {node("message.end", agent::MessageEndPayload{"m1", "all", agent::Usage{.input_tokens = 3, .output_tokens = 4}}),
       R"({"seq":0,"event":"message.completed","payload":{"message_id":"m1","role":"assistant","content":"all",)"
       R"("usage":{"total_tokens":7,"input_tokens":3,"output_tokens":4,"cache_input_tokens":0,"cache_output_tokens":0}}})"},
      {node("message.end", agent::MessageEndPayload{"m1", "all", std::nullopt}),
       R"({"seq":0,"event":"message.completed","payload":{"message_id":"m1","role":"assistant","content":"all",)"
       R"("usage":{"total_tokens":0,"input_tokens":0,"output_tokens":0,"cache_input_tokens":0,"cache_output_tokens":0}}})"},
      {node("reasoning.update", agent::ReasoningUpdatePayload{"r1", "hm"}),
       R"({"seq":0,"event":"reasoning.delta","payload":{"message_id":"r1","role":"assistant","content":"hm"}})"},
      {node("tool_execution.start", agent::ToolExecutionStartPayload{"t1", "read", json::RawJson{R"({"path": "a"})"}}),
       R"({"seq":0,"event":"tool_call.started","payload":{"tool_call":{"tool_call_id":"t1","name":"read","arguments":{"path":"a"}}}})"},
      {node("tool_execution.end", failed),
       R"({"seq":0,"event":"tool_call.finished","payload":{"tool_result":{"tool_call_id":"t1","name":"read","error":"boom","is_error":true,"elapsed_ms":12}}})"},
      {node("todo.updated", agent::TodoUpdatedPayload{{{"a", "A", "pending", ""}}}),
       R"({"seq":0,"event":"todo.updated","payload":{"todos":[{"id":"a","title":"A","status":"pending"}]}})"},
      {node("todo.snapshot", agent::TodoSnapshotPayload{{{"a", "A", "completed", "high"}}}),
       R"({"seq":0,"event":"todo.snapshot","payload":{"todos":[{"id":"a","title":"A","status":"completed","priority":"high"}]}})"},
      {node("approval.requested", agent::ApprovalRequestedPayload{"a1", "bash", "t2", "run ls", json::RawJson{"[1, 2]"},
                                                                  {{"engine", "codex"}}}),
       R"({"seq":0,"event":"approval.requested","payload":{"approval_request":{"request_id":"a1","tool_name":"bash",)"
       R"("tool_call_id":"t2","description":"run ls","arguments":[1,2],"metadata":{"engine":"codex"}}}})"},
      {node("approval.resolved", agent::ApprovalResolvedPayload{"a1", "approve", "fine"}),
       R"({"seq":0,"event":"approval.resolved","payload":{"approval_decision":{"request_id":"a1","action":"approve","reason":"fine"}}})"},
      {node("question.asked", asked),
       R"({"seq":0,"event":"question.asked","payload":{"question_request":{"request_id":"q1","session_id":"s1",)"
       R"("questions":[{"question":"Which db?","header":"DB","options":[{"label":"pg","description":"PostgreSQL"}],)"
       R"("multiple":true,"custom":false}],"tool_call_id":"t1","interaction_type":"plan_confirmation",)"
       R"("metadata":{"engine":"claude"}}}})"},
      {node("question.answered", agent::QuestionAnsweredPayload{"q1", {{"pg"}, {}}}),
       R"({"seq":0,"event":"question.answered","payload":{"question_answer":{"request_id":"q1","answers":[["pg"],[]]}}})"},
      {node("tool_execution.update", agent::ToolExecutionStartPayload{}), ""},
      {node("Message.Update", agent::MessageUpdatePayload{"m1", "", "hi"}), ""},
      {node("custom.thing", std::monostate{}), ""},
  };
  for (const auto& r : rows) {
    for (bool ref : {false, true}) {
      SCOPED_TRACE(r.event.type + (ref ? " by reference" : " by value"));
      auto journal = std::make_shared<FakeJournal>();
      NodeHandler h(journal, nullptr, nullptr, "claude", "sess_1");
      NodeEvent ev = ref ? by_reference(r.event) : r.event;
      ev.occurred_at = platform::from_unix_millis(5000);
      ASSERT_TRUE(h.observe(bg, ev));
      if (r.want.empty()) {
        EXPECT_TRUE(journal->drafts.empty());
        continue;
      }
      ASSERT_EQ(journal->drafts.size(), 1u);
      // Comparing the whole body catches a field that was added by mistake as well as one that is
      // missing.
      EXPECT_EQ(*json::encode(journal->drafts[0].body), r.want);
      EXPECT_EQ(journal->drafts[0].occurred_at, platform::from_unix_millis(5000));
    }
  }
}

TEST(NodeHandler, RefusesPayloadsOfAnotherRecord) {
  struct Row {
    NodeEvent event;
    std::string want;
  } rows[] = {
      {node("todo.updated", agent::TodoSnapshotPayload{}), "node event todo.updated has payload agent.TodoSnapshotPayload"},
      {node("message.update", agent::PayloadRef<agent::MessageUpdatePayload>{}),
       "node event message.update has payload *agent.MessageUpdatePayload"},
      {node("message.end", std::make_shared<const agent::MessageUpdatePayload>()),
       "node event message.end has payload *agent.MessageUpdatePayload"},
      {node("question.asked", std::monostate{}), "node event question.asked has payload <nil>"},
  };
  for (const auto& r : rows) {
    auto journal = std::make_shared<FakeJournal>();
    NodeHandler h(journal, nullptr, nullptr, "claude", "");
    auto st = h.observe(bg, r.event);
    ASSERT_FALSE(st) << r.want;
    EXPECT_EQ(st.error().message(), r.want);
    EXPECT_TRUE(journal->drafts.empty());
  }
}

TEST(NodeHandler, JournalErrorsGoBackUnchanged) {
  auto journal = std::make_shared<FakeJournal>();
  journal->fail_with = Error::make("publish run event to org.7.session.s1.run.stream: timeout");
  NodeHandler h(journal, nullptr, nullptr, "claude", "");
  auto st = h.observe(bg, agent::new_message_update_event("m1", "x"));
  ASSERT_FALSE(st);
  // The journal's error must come back without an added prefix, unlike plan publisher errors,
  // which get one.
  EXPECT_TRUE(st.error().same(*journal->fail_with));
}

TEST(NodeHandler, PlanReady) {
  // The handler passes the event on without looking at this payload itself.
  const NodeEvent plan = node("plan.ready", std::make_shared<const agent::PlanReadyPayload>(
                                                agent::PlanReadyPayload{"/w/plan.md", "plan.md", "p1"}));
  {
    auto journal = std::make_shared<FakeJournal>();
    NodeHandler h(journal, nullptr, nullptr, "", "");
    EXPECT_TRUE(h.observe(bg, plan)) << "no publisher: ignored";
    EXPECT_TRUE(journal->drafts.empty());
  }
  const Error upload = plan_publish_error("upload", Error::make("status 500"));
  EXPECT_EQ(upload.message(), "plan publish upload: status 500");
  msg::RunEventBody published;
  published.event = "plan.published";
  // A failed publish has two outcomes. The error made by plan_publish_error is captured and
  // observe succeeds. The same error wrapped with late is returned behind the prefix "plan
  // publisher: ", as is the plain boom, and nothing is captured. A draft is recorded just for the
  // published body.
  struct Row {
    const char* name;
    Result<std::optional<msg::RunEventBody>> answer;
    std::string want_error;  // "" for success
    bool captured;
    bool recorded;
  } rows[] = {
      {"published", std::optional<msg::RunEventBody>(published), "", false, true},
      {"nothing to publish", std::optional<msg::RunEventBody>{}, "", false, false},
      {"plan publish error captured", platform::fail(upload), "", true, false},
      {"wrapped plan publish error returned", platform::fail(platform::wrap(upload, "late")),
       "plan publisher: late: plan publish upload: status 500", false, false},
      {"plain error returned", platform::fail("boom"), "plan publisher: boom", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto journal = std::make_shared<FakeJournal>();
    auto pp = std::make_shared<FakePlanPublisher>();
    pp->answer = r.answer;
    NodeHandler h(journal, pp, nullptr, "", "");
    auto st = h.observe(bg, plan);
    if (r.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), r.want_error);
    }
    // Success alone does not tell a captured failure from an empty answer; plan_error does.
    EXPECT_EQ(h.plan_error().has_value(), r.captured);
    if (r.captured) {
      EXPECT_TRUE(h.plan_error()->same(upload));
      // Stops the test if the payload is gone, since the next line dereferences the pointer.
      ASSERT_NE(h.plan_error()->own_as<PlanPublishError>(), nullptr);
      EXPECT_EQ(h.plan_error()->own_as<PlanPublishError>()->phase, "upload");
    }
    EXPECT_EQ(journal->drafts.size(), r.recorded ? 1u : 0u);
  }
}

TEST(NodeHandler, AgentStartStoresTheProviderSession) {
  // The provider session id is stored untrimmed, as the " p1" row shows, while a blank provider
  // name turns into unknown. An empty session key falls back to run_42. A blank provider session
  // id or another record stores nothing and still counts as success.
  struct Row {
    const char* name;
    agent::NodeEventPayload payload;
    std::string provider, session_key;
    std::vector<std::string> want;  // internal session, provider, provider session, status
  } rows[] = {
      {"stored", agent::AgentStartedPayload{"p1"}, "claude", "sess_1", {"sess_1", "claude", "p1", "active"}},
      {"by reference", std::make_shared<const agent::AgentStartedPayload>(agent::AgentStartedPayload{"p1"}), "codex",
       "sess_1", {"sess_1", "codex", "p1", "active"}},
      {"no provider name", agent::AgentStartedPayload{" p1"}, " ", "sess_1", {"sess_1", "unknown", " p1", "active"}},
      {"no session key: the run id", agent::AgentStartedPayload{"p1"}, "claude", "", {"run_42", "claude", "p1", "active"}},
      {"blank provider session", agent::AgentStartedPayload{" \t"}, "claude", "sess_1", {}},
      {"another record", agent::MessageUpdatePayload{}, "claude", "sess_1", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto journal = std::make_shared<FakeJournal>();
    auto store = std::make_shared<FakeSessionStore>();
    NodeHandler h(journal, nullptr, store, r.provider, r.session_key);
    ASSERT_TRUE(h.observe(bg, node("agent.start", r.payload)));
    // A start event does not become a run event, whether or not a session was stored.
    EXPECT_TRUE(journal->drafts.empty());
    if (r.want.empty()) {
      EXPECT_TRUE(store->upserts.empty());
      continue;
    }
    ASSERT_EQ(store->upserts.size(), 1u);
    const auto& b = store->upserts[0];
    // The inner parentheses keep the commas between the braces from being read as separate macro
    // arguments.
    EXPECT_EQ((std::vector<std::string>{b.internal_session_id, b.provider, b.provider_session_id, b.status}), r.want);
  }

  auto store = std::make_shared<FakeSessionStore>();
  store->upsert_result = platform::fail("database is locked");
  // The journal is null here as well, so this also shows that a start event needs just the store.
  NodeHandler h(nullptr, nullptr, store, "claude", "sess_1");
  EXPECT_TRUE(h.observe(bg, agent::new_agent_start_event("p1"))) << "a failed upsert is only logged";
}

}  // namespace
}  // namespace malvoss::worker::agentrun
