/*
 * Exercises both bridges end to end and their helper functions directly. Since the handlers block
 * until answered, the tests run them through std::async, pick the emitted event up from a channel,
 * and use its request id to write the answer from the test thread. The helpers build requests by
 * decoding JSON, so the protocol decoding is part of what runs. The rows and literals pin down
 * exact payloads, keys and error texts.
 */
#include "agent/runtime/acp/bridges.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/runtime/acp/acp.hpp"
#include "agent/runtime/acp/test_support.hpp"

namespace malvoss::agent::runtime::acp {
namespace {

using namespace std::chrono_literals;

Context bg() { return Context::background(); }

// Emitted events, for the test thread to pick up.
struct Events {
  // The emitter uses try_send and ignores its result, so it never blocks a bridge; the tests must
  // leave no more than 16 events unread. The returned function captures this, so the Events object
  // has to outlive the bridge's use of it.
  platform::Chan<NodeEvent> ch{16};
  EmitFn emit() {
    return [this](NodeEvent ev) -> Status {
      (void)ch.try_send(std::move(ev));
      return {};
    };
  }
  NodeEvent next() {
    // The timeout turns an event that never comes into an exception instead of a test that hangs.
    auto [ctx, cancel] = platform::with_timeout(bg(), 20s);
    auto ev = ch.recv(ctx);
    if (!ev) throw std::runtime_error("no event");
    return std::move(*ev);
  }
};

// The tool_call text is pasted in as JSON. allow_always stands first and the ids differ from the
// fallback ids "once" and "reject", so an "o1" or "r1" result shows that the option was chosen by
// kind, not by position or id.
RequestPermissionRequest permission(std::string_view tool_call) {
  auto req = json::decode<RequestPermissionRequest>(fmt::format(
      R"({{"sessionId":"s","toolCall":{},"options":[{{"optionId":"a1","name":"Always","kind":"allow_always"}},
          {{"optionId":"o1","name":"Once","kind":"allow_once"}},{{"optionId":"r1","name":"No","kind":"reject_once"}}]}})",
      tool_call));
  if (!req) throw std::runtime_error(req.error().message());
  return *req;
}

// Follows one bridge through a series of requests, so the rule stored by the first "always" is
// still in force for the later ones.
TEST(AcpPermissionBridge, AlwaysRulesAndDecisions) {
  Events events;
  PermissionBridge bridge("s", events.emit());
  // Runs one full round: the request waits on another thread while this one takes its event and
  // decides. The second write_decision checks that the first used up the id.
  auto ask = [&](const RequestPermissionRequest& req, std::string_view action) {
    auto answer = std::async(std::launch::async, [&] { return bridge.handle_permission(bg(), req); });
    const auto ev = events.next();
    EXPECT_EQ(ev.type, "approval.requested");
    const auto* p = payload_as<ApprovalRequestedPayload>(ev);
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(bridge.write_decision(p->request_id, std::string(action)));
    EXPECT_TRUE(bridge.write_decision(p->request_id, "approve").error().is(ErrUnknownRequestID));
    return answer.get();
  };
  const auto a_txt = permission(R"({"toolCallId":"t1","title":"Edit a","kind":"edit","rawInput":{"path":"src/a.txt"}})");
  auto first = ask(a_txt, "always");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->outcome.option_id, "o1");  // "always" answers once; the bridge keeps the rule

  // The same kind and target: approved at once, no event.
  auto again = bridge.handle_permission(
      bg(), permission(R"({"toolCallId":"t2","title":"x","kind":" Edit ","rawInput":{"filePath":"src/a.txt"}})"));
  // The tool call id, title, letter case of the kind and name of the path member all differ from
  // the first request, yet the key is the same.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome.option_id, "o1");
  EXPECT_FALSE(events.ch.try_recv());

  // Another target asks; "yes" and "" are refusals.
  EXPECT_EQ(ask(permission(R"({"toolCallId":"t3","kind":"edit","rawInput":{"path":"src/b.txt"}})"), "yes")
                ->outcome.option_id,
            "r1");
  // The refusal before this one stored nothing, so the same target is asked about again.
  EXPECT_EQ(ask(permission(R"({"toolCallId":"t4","kind":"edit","rawInput":{"path":"src/b.txt"}})"), "")
                ->outcome.option_id,
            "r1");

  // Nothing to name the target: no key, so "always" adds no rule.
  const auto bare = permission(R"({"toolCallId":"t5","kind":"execute"})");
  EXPECT_EQ(permission_key(bare.tool_call), "");
  ask(bare, "always");
  // Had the "always" above stored a rule, no event would come and events.next() would throw.
  ask(bare, "approve");  // asked again
  // The explicit length is needed because a plain C string would end at the NUL: 4 for "edit", 1
  // for the NUL and 9 for "src/a.txt" make 14.
  EXPECT_EQ(permission_key(a_txt.tool_call), std::string("edit\0src/a.txt", 14));
  // The trimmed cmd is preferred to the title "run": 7 + 1 + 2 = 10 characters.
  EXPECT_EQ(permission_key(permission(R"({"toolCallId":"t","title":"run","kind":"execute","rawInput":{"cmd":" ls "}})").tool_call),
            std::string("execute\0ls", 10));
}

// The rows cover the sources of the tool name in turn: a mapped kind, the title, an unmapped kind,
// and the last resort "tool". Those without rawInput also show that arguments is left out of the
// encoded payload.
TEST(AcpPermissionBridge, PayloadsAndOptions) {
  struct Row {
    const char* tool_call;
    std::string payload;
  } rows[] = {
      {R"({"toolCallId":"t1","title":" npm test ","kind":"execute","rawInput":{"command":"npm test"}})",
       R"({"request_id":"r","tool_name":"bash","tool_call_id":"t1","description":"npm test","arguments":{"command":"npm test"},"metadata":{"engine":"opencode"}})"},
      {R"({"toolCallId":"t2","title":"mcp: fetch_url"})",
       R"({"request_id":"r","tool_name":"fetch_url","tool_call_id":"t2","description":"mcp: fetch_url","metadata":{"engine":"opencode"}})"},
      {R"({"toolCallId":"t3","kind":"fetch"})",
       R"({"request_id":"r","tool_name":"fetch","tool_call_id":"t3","description":"fetch","metadata":{"engine":"opencode"}})"},
      {R"({"toolCallId":"t4"})",
       R"({"request_id":"r","tool_name":"tool","tool_call_id":"t4","description":"tool","metadata":{"engine":"opencode"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool_call);
    EXPECT_EQ(*json::encode(permission_payload("r", permission(row.tool_call).tool_call)), row.payload);
  }
  // Without the wanted kinds, the fallback ids.
  const std::vector<PermissionOption> ids = {{"once", "Once", "x"}, {"always", "Always", "x"}, {"reject", "No", "x"}};
  // The kind "x" matches neither wanted kind, so the choice falls to the ids.
  EXPECT_EQ(permission_response("approve", ids).outcome.option_id, "once");
  EXPECT_EQ(permission_response(" DENY ", ids).outcome.option_id, "reject");
  // With neither a kind nor an id that fits, even an approval ends as "cancelled".
  EXPECT_EQ(permission_response("approve", {{"other", "Other", "x"}}).outcome.outcome, "cancelled");
}

TEST(AcpPermissionBridge, RequestsInFlightAndCancelled) {
  Events events;
  PermissionBridge bridge("s", events.emit());
  const auto req = permission(R"({"toolCallId":"t","title":"go","kind":"execute"})");
  auto first = std::async(std::launch::async, [&] { return bridge.handle_permission(bg(), req); });
  // Taking this event before the second request starts ties id1 to the first one. The id is copied
  // out before the temporary event is destroyed.
  const auto id1 = payload_as<ApprovalRequestedPayload>(events.next())->request_id;
  auto second = std::async(std::launch::async, [&] { return bridge.handle_permission(bg(), req); });
  const auto id2 = payload_as<ApprovalRequestedPayload>(events.next())->request_id;
  EXPECT_NE(id1, id2);
  EXPECT_TRUE(id1.starts_with("acp-"));
  EXPECT_EQ(bridge.pending(), 2u);
  // Each decision reaches its own request, whichever order they came in.
  ASSERT_TRUE(bridge.write_decision(id2, "deny"));
  ASSERT_TRUE(bridge.write_decision(id1, "approve"));
  EXPECT_EQ(first.get()->outcome.option_id, "o1");
  EXPECT_EQ(second.get()->outcome.option_id, "r1");

  // A request whose context ended is answered "cancelled"; a late decision is refused.
  auto [ctx, cancel] = platform::with_cancel(bg());
  auto third = std::async(std::launch::async, [&] { return bridge.handle_permission(ctx, req); });
  const auto id3 = payload_as<ApprovalRequestedPayload>(events.next())->request_id;
  cancel();
  EXPECT_EQ(third.get()->outcome.outcome, "cancelled");
  // third.get() has returned by now, so the handler's cleanup has already removed the id.
  EXPECT_TRUE(bridge.write_decision(id3, "approve").error().is(ErrUnknownRequestID));
  EXPECT_EQ(bridge.write_decision(id3, "approve").error().message(), "unknown approval request id: " + id3);
  EXPECT_EQ(bridge.pending(), 0u);

  // An event that cannot be delivered fails the request.
  PermissionBridge broken("s", [](NodeEvent) -> Status { return platform::fail("queue closed"); });
  EXPECT_EQ(broken.handle_permission(bg(), req).error().message(), "emit approval request: queue closed");
  // The entry was registered before the emit failed, so a count of zero shows that the error path
  // cleans up too.
  EXPECT_EQ(broken.pending(), 0u);
}

// Both arguments are inserted into the JSON unescaped: properties must be a complete JSON object,
// and message must not contain characters that need escaping.
CreateElicitationRequest form(std::string_view properties, std::string_view message = "Answer") {
  auto req = json::decode<CreateElicitationRequest>(fmt::format(
      R"({{"sessionId":"s","mode":"form","message":"{}","requestedSchema":{{"type":"object","properties":{}}}}})",
      message, properties));
  if (!req) throw std::runtime_error(req.error().message());
  return *req;
}

// Lists q2 before q1 to show ordering by index, and mixes in blank, null and missing members to
// show the fallbacks.
TEST(AcpFormBridge, QuestionSlots) {
  auto slots = question_slots(form(R"({"q2":{"type":"string","description":" Which? ","title":"Pick"},
      "q1":{"type":"string","oneOf":[{"const":"A","description":" first "},{"title":"B"},{"const":" "}]},
      "q1_custom":{"type":"string"},
      "q3":{"type":"array","enum":[1,null,"x",""]}})",
                                   "Fill in"));
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0].key, "q1");
  // The QuestionItem values are question, header, options, multi_select and custom. q1 has no
  // title or description, so it takes the form's message and its own key; the blank const gives no
  // option.
  EXPECT_EQ(slots[0].item, (QuestionItem{"Fill in", "q1", {{"A", "first"}, {"B", ""}}, false, true}));
  EXPECT_EQ(slots[1].item, (QuestionItem{"Which?", "Pick", {}, false, false}));
  EXPECT_EQ(slots[2].item, (QuestionItem{"Fill in", "q3", {{"1", ""}, {"x", ""}}, true, false}));
  EXPECT_TRUE(is_question_key("q12_custom"));
  EXPECT_FALSE(is_question_key("q"));
  EXPECT_FALSE(is_question_key("xq1"));
}

// Uses one choice list in two forms: single choice with custom text allowed, and multiple choice
// without it.
TEST(AcpFormBridge, AnswerContent) {
  const QuestionSlot single{"q1", QuestionItem{"?", "q1", {{"A", ""}, {"B", ""}}, false, true}};
  const QuestionSlot multi{"q1", QuestionItem{"?", "q1", {{"A", ""}, {"B", ""}}, true, false}};
  auto content = [](const QuestionSlot& slot, std::vector<std::vector<std::string>> answers) {
    return *json::encode(accept_elicitation({slot}, answers));
  };
  EXPECT_EQ(content(single, {{" B ", "other"}}), R"({"q1":"B","q1_custom":"other"})");
  EXPECT_EQ(content(single, {{"other"}}), R"({"q1":"other","q1_custom":"other"})");
  EXPECT_EQ(content(single, {}), R"({"q1":""})");
  // "C" is not a label and this slot takes no custom text, so it is dropped while the order of the
  // others is kept.
  EXPECT_EQ(content(multi, {{"A", "C", "B"}}), R"({"q1":["A","B"]})");
  EXPECT_EQ(content(multi, {{"C"}}), R"({"q1":[]})");
}

TEST(AcpFormBridge, FormsAndAnswers) {
  Events events;
  auto stats = std::make_shared<Stats>();
  FormBridge bridge("sess-1", stats, events.emit());

  // Not question forms: declined and counted.
  EXPECT_EQ(bridge.handle_form(bg(), form(R"({"q1":{"type":"string"},"name":{"type":"string"}})"))->action, "decline");
  EXPECT_EQ(bridge.handle_form(bg(), form("{}"))->action, "decline");
  auto url = json::decode<CreateElicitationRequest>(R"({"sessionId":"s","mode":"url","message":"m","url":"https://x","elicitationId":"e"})");
  EXPECT_EQ(bridge.handle_form(bg(), *url)->action, "decline");
  // One each for a foreign property name, an empty property set and a URL request.
  EXPECT_EQ(stats->snapshot().form_declines, 3);

  // With a question tool call pending, a form with other keys too counts as a question form.
  bridge.set_pending_question_tool_call(" call-7 ");
  auto answer = std::async(std::launch::async, [&] {
    return bridge.handle_form(bg(), form(R"({"q1":{"type":"string","enum":["red","blue"]},"note":{"type":"string"}})"));
  });
  const auto ev = events.next();
  ASSERT_EQ(ev.type, "question.asked");
  const auto* p = payload_as<QuestionAskedPayload>(ev);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->request_id.starts_with("acp-q-"));
  EXPECT_EQ(p->session_id, "sess-1");
  EXPECT_EQ(p->tool_call_id, "call-7");
  EXPECT_EQ(p->metadata, (NodeEventMetadata{{"engine", "opencode"}}));
  // The "note" property lets the form through but is not itself a question, so only q1 is asked.
  ASSERT_EQ(p->questions.size(), 1u);
  EXPECT_EQ(bridge.pending(), 1u);
  ASSERT_TRUE(bridge.write_answer(p->request_id, {{"blue"}}));
  EXPECT_TRUE(bridge.write_answer(p->request_id, {{"red"}}).error().is(ErrUnknownRequestID));
  auto got = answer.get();
  ASSERT_TRUE(got);
  // Only slots produce content, so "note" is missing from the reply.
  EXPECT_EQ(*json::encode(*got), R"({"action":"accept","content":{"q1":"blue"}})");
  // The wrong id must leave the marker alone; the right one clears it, as the empty tool_call_id
  // of the next event confirms.
  bridge.resolve_question_tool_call("other");
  bridge.resolve_question_tool_call("call-7");

  // A form whose request is cancelled while it waits: "cancel", and its id is forgotten.
  auto [ctx, cancel] = platform::with_cancel(bg());
  // No tool call is pending any more, so this form is accepted because its only key is a question
  // key.
  auto waiting = std::async(std::launch::async, [&] { return bridge.handle_form(ctx, form(R"({"q1":{"type":"string"}})")); });
  const auto asked = events.next();
  const auto id = payload_as<QuestionAskedPayload>(asked)->request_id;
  EXPECT_EQ(payload_as<QuestionAskedPayload>(asked)->tool_call_id, "");  // resolved above
  cancel();
  EXPECT_EQ(waiting.get()->action, "cancel");
  EXPECT_TRUE(bridge.write_answer(id, {{"x"}}).error().is(ErrUnknownRequestID));
}

}  // namespace
}  // namespace malvoss::agent::runtime::acp
