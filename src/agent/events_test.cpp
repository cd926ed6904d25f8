/*
 * Pins the exact JSON text of node events, then checks how payloads are read back and how loose
 * values become raw JSON. The golden rows encode an event and compare the whole string, so field
 * order, escaping and left-out fields all count. The helpers leave ids empty and the time at its
 * zero value, which keeps the expected text the same on each run. Later tests look up payloads by
 * record type, hold one through a shared pointer, and feed marshal_raw_json empty, absent and
 * unencodable values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/events.hpp"

namespace malvoss::agent {
namespace {

// The three ids are written even when empty, so they belong to the fixed head; the object stays
// open for golden to finish.
constexpr const char* kHead = R"({"id":"","execution_id":"","trace_id":"",)";
// The time of an event on which nobody set one. The rows match only while the new_*_event builders
// leave it unset too.
constexpr const char* kZero = R"("occurred_at":"0001-01-01T00:00:00Z",)";

NodeEvent event(std::string_view type, NodeEventPayload payload) {
  NodeEvent ev;
  ev.type = std::string(type);
  ev.payload = std::move(payload);
  return ev;
}

// Joins the parts in the encoder's field order. The payload is pasted in as it stands, so it must
// already be compact JSON: "null" gives an object ending in "payload":null}.
std::string golden(std::string_view type, std::string_view payload) {
  std::string out = kHead;
  out += R"("type":")";
  out += type;
  out += R"(",)";
  out += kZero;
  out += R"("payload":)";
  out += payload;
  out += "}";
  return out;
}

TEST(NodeEventJson, OneGoldenPerType) {
  QuestionAskedPayload asked;
  asked.request_id = "q1";
  asked.session_id = "s1";
  // The two trailing flags appear as MultiSelect true and Custom false. Keys inside a question are
  // capitalised in the expected text, unlike those around them.
  asked.questions = {{"Which db?", "DB", {{"pg", "PostgreSQL"}}, true, false}};
  asked.tool_call_id = "t1";
  asked.metadata = {{"engine", "claude"}};
  NodeEvent asked_ev = event(kEventQuestionAsked, asked);
  // The second answer list is empty and must come out as [], so that it keeps its place in
  // [["pg"],[]].
  NodeEvent answered_ev = event(kEventQuestionAnswered, QuestionAnsweredPayload{"q1", {{"pg"}, {}}});
  NodeEvent resolved_ev = event(kEventApprovalResolved, ApprovalResolvedPayload{"a1", "approve", ""});

  struct Row {
    NodeEvent event;
    std::string want;
  } rows[] = {
      {new_agent_start_event(""), golden("agent.start", R"({"provider_session_id":""})")},
      {new_message_update_event("m1", "a<b"),
       golden("message.update", R"({"message_id":"m1","role":"assistant","content":"a\u003cb"})")},
      {new_message_end_event("m1", "all", std::nullopt), golden("message.end", R"({"message_id":"m1","content":"all"})")},
      {new_message_end_event("m1", "all", Usage{.input_tokens = 3}),
       golden("message.end",
              R"({"message_id":"m1","content":"all","usage":{"total_tokens":0,"input_tokens":3,"output_tokens":0,"cache_input_tokens":0,"cache_output_tokens":0}})")},
      {new_reasoning_update_event("r1", "hm"), golden("reasoning.update", R"({"message_id":"r1","content":"hm"})")},
      {new_tool_execution_start_event("t1", "read", R"({"path": "a.txt"})"),
       golden("tool_execution.start", R"({"tool_call_id":"t1","name":"read","arguments":{"path":"a.txt"}})")},
      {new_tool_execution_start_event("t1", "read", ""), golden("tool_execution.start", R"({"tool_call_id":"t1","name":"read"})")},
      {new_tool_execution_end_event("t1", "read", std::map<std::string, int>{{"lines", 2}}, 0),
       golden("tool_execution.end", R"({"tool_call_id":"t1","name":"read","is_error":false,"result":{"lines":2}})")},
      {new_tool_execution_end_error_event("t1", "read", "no such file", 12),
       golden("tool_execution.end",
              R"({"tool_call_id":"t1","name":"read","is_error":true,"error":"no such file","elapsed_ms":12})")},
      {new_todo_updated_event({{"a", "A", "pending", ""}}),
       golden("todo.updated", R"({"items":[{"id":"a","title":"A","status":"pending"}]})")},
      {new_todo_snapshot_event({{"a", "A", "completed", "high"}}),
       golden("todo.snapshot", R"({"items":[{"id":"a","title":"A","status":"completed","priority":"high"}]})")},
      {new_plan_ready_event("/w/plan.md", "plan.md", ""),
       golden("plan.ready", R"({"path":"/w/plan.md","display_path":"plan.md"})")},
      {asked_ev,
       golden("question.asked",
              R"({"request_id":"q1","session_id":"s1","questions":[{"Question":"Which db?","Header":"DB","Options":[{"Label":"pg","Description":"PostgreSQL"}],"MultiSelect":true,"Custom":false}],"tool_call_id":"t1","message_id":"","metadata":{"engine":"claude"}})")},
      {answered_ev, golden("question.answered", R"({"request_id":"q1","answers":[["pg"],[]]})")},
      {new_approval_requested_event("a1", "bash", "t2", "run ls", json::RawJson{"[1, 2]"}, {{"engine", "codex"}}),
       golden("approval.requested",
              R"({"request_id":"a1","tool_name":"bash","tool_call_id":"t2","description":"run ls","arguments":[1,2],"metadata":{"engine":"codex"}})")},
      {resolved_ev, golden("approval.resolved", R"({"request_id":"a1","action":"approve"})")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.event.type);
    auto got = json::encode(r.event);
    // Stops the test before the dereference below; a mere text mismatch lets the remaining rows
    // run.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, r.want);
  }

  // With no payload the key is dropped altogether, while metadata set on the event itself follows
  // occurred_at.
  NodeEvent bare = event("custom", std::monostate{});
  bare.execution_id = "run-1";
  bare.metadata = {{"k", "v"}};
  EXPECT_EQ(*json::encode(bare),
            R"({"id":"","execution_id":"run-1","trace_id":"","type":"custom","occurred_at":"0001-01-01T00:00:00Z","metadata":{"k":"v"}})");
}

// payload_as gives a pointer only when the requested record type is the one held; another type or
// an empty payload gives null.
TEST(NodeEventJson, PayloadOfAnotherRecordIsVisible) {
  NodeEvent ev = new_message_update_event("m1", "x");
  EXPECT_NE(payload_as<MessageUpdatePayload>(ev), nullptr);
  EXPECT_EQ(payload_as<ReasoningUpdatePayload>(ev), nullptr);
  ev.payload = std::monostate{};
  EXPECT_EQ(payload_as<MessageUpdatePayload>(ev), nullptr);
  EXPECT_EQ(payload_type_name(ev.payload), "<nil>");
}

// A payload held by shared pointer reads and encodes just like one held by value. Only its type
// name tells them apart, through the leading asterisk.
TEST(NodeEventJson, PayloadByReference) {
  NodeEvent ev = event(kEventTodoUpdated, std::make_shared<const TodoUpdatedPayload>(
                                              TodoUpdatedPayload{{{"a", "A", "pending", ""}}}));
  ASSERT_NE(payload_as<TodoUpdatedPayload>(ev), nullptr);
  EXPECT_EQ(payload_as<TodoUpdatedPayload>(ev)->items.size(), 1u);
  EXPECT_EQ(*json::encode(ev), golden("todo.updated", R"({"items":[{"id":"a","title":"A","status":"pending"}]})"));
  EXPECT_EQ(payload_type_name(ev.payload), "*agent.TodoUpdatedPayload");

  // A null reference still knows its type: the key stays with the value null and the name is
  // unchanged, whereas std::monostate drops the key and is named <nil>.
  ev.payload = PayloadRef<TodoUpdatedPayload>{};
  EXPECT_EQ(payload_as<TodoUpdatedPayload>(ev), nullptr) << "a null reference holds no record";
  EXPECT_EQ(*json::encode(ev), golden("todo.updated", "null"));
  EXPECT_EQ(payload_type_name(ev.payload), "*agent.TodoUpdatedPayload");
  EXPECT_EQ(payload_type_name(TodoSnapshotPayload{}), "agent.TodoSnapshotPayload");
}

// Text is quoted and escaped, Bytes and RawJson pass through untouched, and absent values give
// empty text rather than null.
TEST(MarshalRawJson, Rows) {
  const std::string object = R"({"a": 1})";
  EXPECT_EQ(marshal_raw_json(std::string("ab")).text, R"("ab")");
  EXPECT_EQ(marshal_raw_json("ab").text, R"("ab")");
  // The space after the colon in object has to survive, which shows that the bytes were not
  // encoded again.
  EXPECT_EQ(marshal_raw_json(json::Bytes(object.begin(), object.end())).text, object) << "bytes copied as they are";
  EXPECT_EQ(marshal_raw_json(json::RawJson{"not json"}).text, "not json") << "raw JSON is not checked";
  EXPECT_EQ(marshal_raw_json(json::Bytes{}).text, "");
  EXPECT_EQ(marshal_raw_json(std::monostate{}).text, "");
  EXPECT_EQ(marshal_raw_json(nullptr).text, "");
  EXPECT_EQ(marshal_raw_json(std::optional<int>{}).text, "");
  EXPECT_EQ(marshal_raw_json(std::optional<int>{7}).text, "7");
  // std::map iterates in key order, so "a" comes before "b" although it was inserted second.
  EXPECT_EQ(marshal_raw_json(std::map<std::string, std::string>{{"b", "<"}, {"a", ""}}).text,
            R"({"a":"","b":"\u003c"})");
  // JSON has no form for NaN. The caller gets the same empty text as for an absent value and
  // cannot tell the two apart.
  EXPECT_EQ(marshal_raw_json(std::nan("")).text, "") << "an encoding failure gives nothing";
}

}  // namespace
}  // namespace malvoss::agent
