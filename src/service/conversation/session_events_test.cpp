// The public event of every run-event type, live and as a stored chunk, against golden JSON.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "messaging/subjects.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "service/conversation/session_events.hpp"

namespace malvoss::service::conversation {
namespace {

namespace msg = messaging;

// As UTC this is 2023-11-14T22:13:20.123Z. The same instant is written out as the literal
// timestamp in head() and as created_at in the live artifact.declared case, so a new value here
// has to be carried to both.
constexpr std::int64_t kMillis = 1700000000123;

// Builds a live envelope with the fixture's run, session and assistant, then lets the case add
// only the details it is about. A case without a fill therefore tests what an event gives when its
// payload is left at its defaults.
msg::RunEventEnvelope live(std::string type, const std::function<void(msg::RunEventEnvelope&)>& fill = {}) {
  msg::RunEventEnvelope ev;
  ev.type = std::string(msg::kMessageTypeRunEvent);
  ev.created_at = platform::from_unix_millis(kMillis);
  ev.trace.run_id = "run_9";
  ev.route.session_id = "sess_1";
  ev.route.assistant_public_id = "assistant_a";
  // Live events use 3 and stored chunks 4, and each golden repeats its own number as the sequence.
  ev.body.seq = 3;
  ev.body.event = std::move(type);
  // The default fill is an empty std::function, which would throw if called. Running it last lets
  // a case overwrite any of the values set above.
  if (fill) fill(ev);
  return ev;
}

// The stored counterpart of live(). A chunk carries no session id, so StoredChunks hands that to
// the projection as a separate argument.
types::MessageChunk chunk(std::string type, std::string payload) {
  types::MessageChunk c;
  c.seq = 4;
  // Differs from seq on purpose of the check: the goldens expect sequence 4, so publishing
  // last_seq instead would show up as 6.
  c.last_seq = 6;
  c.type = std::move(type);
  c.timestamp = kMillis;
  // The payload is kept as raw text, which lets cases store an empty string or broken JSON such as
  // {"content": and see the chunk dropped.
  c.payload.text = std::move(payload);
  c.assistant_id = "assistant_a";
  return c;
}

// Folds the three outcomes, no event, encoded JSON and an encoding error, into one string so that
// each case needs a single comparison. An encoded event starts with a brace and so cannot be
// mistaken for "dropped", and an encoding error prints its message in the failed comparison.
std::string shown(const std::optional<SessionEvent>& ev) {
  if (!ev) return "dropped";
  auto text = platform::json::encode(*ev);
  return text ? *text : "encode failed: " + text.error().message();
}

// The common head of an event with the fixture's route, for a payload.
std::string head(std::string_view type, std::int64_t seq, std::string_view payload) {
  // Goldens are compared as exact text, so the order of the keys here is part of what is tested.
  // The type is inserted without escaping, so it must not hold quotes or backslashes.
  std::string out = R"({"type":")" + std::string(type) + R"(","session_id":"sess_1","assistant_id":"assistant_a")";
  // An empty payload leaves the key out altogether, which differs from passing "{}" or "[]". For
  // example, head("plan.published", 3, "") goes straight from assistant_id to "sequence":3.
  if (!payload.empty()) out += R"(,"payload":)" + std::string(payload);
  out += R"(,"sequence":)" + std::to_string(seq) + R"(,"timestamp":1700000000123})";
  return out;
}

// The event is built while the table is being filled, and want holds the whole encoded event
// rather than just its payload.
struct LiveCase {
  std::string name;
  msg::RunEventEnvelope event;
  std::string want;  // "dropped" when it does not project
};

// Many types appear twice, with and without their detail, because a missing detail has different
// results. Tool calls, artifacts and work titles are dropped, run.completed, plan.published and
// approval.requested go out with no payload key, and run.failed and run.cancelled get a payload
// made from the status and run id.
TEST(SessionEvents, LiveRunEvents) {
  const std::vector<LiveCase> cases = {
      {"run.started", live("run.started"), head("run.started", 3, "{}")},
      {"run.completed without a record", live("run.completed"), head("run.completed", 3, "")},
      {"run.completed with zero usage",
       live("run.completed",
            [](auto& e) {
              // Only the status is set, yet the golden has an empty result object and all five
              // usage counters at 0. Neither may be left out for being at its default.
              msg::RunCompletedPayload c;
              c.status = "completed";
              e.body.run_completed = c;
            }),
       head("run.completed", 3, R"({"status":"completed","result":{},"usage":{"total_tokens":0,"input_tokens":0,"output_tokens":0,"cache_input_tokens":0,"cache_output_tokens":0}})")},
      {"run.failed with an error",
       live("run.failed", [](auto& e) { e.body.error = msg::RunEventError{"E1", "model down"}; }),
       head("run.failed", 3, R"({"status":"failed","run_id":"run_9","message":"model down"})")},
      {"run.failed with nothing", live("run.failed"), head("run.failed", 3, R"({"status":"failed","run_id":"run_9"})")},
      {"run.cancelled with nothing", live("run.cancelled"),
       head("run.cancelled", 3, R"({"status":"cancelled","run_id":"run_9","message":"已取消"})")},
      {"run.cancelled with content", live("run.cancelled", [](auto& e) { e.body.payload.content = "user stop"; }),
       head("run.cancelled", 3, R"({"status":"cancelled","run_id":"run_9","message":"user stop"})")},
      {"message.delta",
       live("message.delta",
            [](auto& e) {
              // Usage is filled in here but absent from the golden, so this case fails if token
              // counts start to leak into deltas.
              e.body.payload.message_id = "m1";
              e.body.payload.role = "assistant";
              e.body.payload.content = "Hel";
              e.body.payload.usage = msg::UsagePayload{3, 1, 2, 0, 0};
            }),
       head("message.delta", 3, R"({"message_id":"m1","role":"assistant","content":"Hel"})")},
      {"reasoning.delta empty", live("reasoning.delta"), head("reasoning.delta", 3, R"({"content":""})")},
      {"message.completed is message.result", live("message.completed", [](auto& e) { e.body.payload.content = "Hi"; }),
       head("message.result", 3, R"({"content":"Hi"})")},
      {"tool_call.started without the call", live("tool_call.started"), "dropped"},
      {"tool_call.started",
       live("tool_call.started",
            [](auto& e) { e.body.payload.tool_call = msg::ToolCallPayload{"t1", "bash", {R"({"cmd": "ls"})"}}; }),
       head("tool_call.started", 3, R"({"tool_call_id":"t1","name":"bash","arguments":{"cmd":"ls"}})")},
      {"tool_call.finished without the result", live("tool_call.finished"), "dropped"},
      {"tool_call.finished JSON result, keys sorted",
       live("tool_call.finished",
            [](auto& e) {
              // The result text parses as JSON, so it is published as a nested value and not as a
              // quoted string. Its keys come out sorted, with a before z, and the trailing 5 has
              // no place in the public payload.
              e.body.payload.tool_result = msg::ToolCallResultPayload{"t1", "bash", {R"({"z":1,"a":[true]})"}, "", false, 5};
            }),
       head("tool_call.result", 3, R"({"tool_call_id":"t1","name":"bash","result":{"a":[true],"z":1},"status":"success"})")},
      {"tool_call.finished text result",
       live("tool_call.finished",
            [](auto& e) {
              // "total 0" is not valid JSON, so the text itself becomes a JSON string.
              e.body.payload.tool_result = msg::ToolCallResultPayload{"t1", "bash", {"total 0"}, "", false, 0};
            }),
       head("tool_call.result", 3, R"({"tool_call_id":"t1","name":"bash","result":"total 0","status":"success"})")},
      {"tool_call.finished error without result",
       live("tool_call.finished",
            [](auto& e) {
              // With no result to show, the error text takes its place, and the status turns to
              // "error".
              e.body.payload.tool_result = msg::ToolCallResultPayload{"t1", "bash", {}, "exit 1", true, 0};
            }),
       head("tool_call.result", 3, R"({"tool_call_id":"t1","name":"bash","result":"exit 1","status":"error"})")},
      {"tool_call.finished no result", live("tool_call.finished", [](auto& e) {
         // With neither result nor error the result key stays, as null, and the empty name is
         // written too. The status is still "success".
         e.body.payload.tool_result = msg::ToolCallResultPayload{"t1", "", {}, "", false, 0};
       }),
       head("tool_call.result", 3, R"({"tool_call_id":"t1","name":"","result":null,"status":"success"})")},
      {"todo.updated without todos", live("todo.updated"), head("todo.updated", 3, "[]")},
      {"todo.snapshot",
       live("todo.snapshot",
            [](auto& e) {
              // The second item's empty priority is left out of the golden while the first item's
              // "high" is kept.
              e.body.payload.todos = {{"1", "plan", "done", "high"}, {"2", "build", "pending", ""}};
            }),
       head("todo.snapshot", 3,
            R"([{"id":"1","title":"plan","status":"done","priority":"high"},{"id":"2","title":"build","status":"pending"}])")},
      {"plan.published without payload", live("plan.published"), head("plan.published", 3, "")},
      {"plan.published",
       live("plan.published",
            [](auto& e) {
              // The two line counts are not set, and the golden still expects them as 0.
              msg::PlanPublishedPayload p;
              p.file_id = "file_1";
              p.directive = "go";
              p.storage_key = "k";
              e.body.payload.plan_published = p;
            }),
       head("plan.published", 3, R"({"file_id":"file_1","directive":"go","summary_lines":0,"total_lines":0,"storage_key":"k"})")},
      {"question.asked",
       live("question.asked",
            [](auto& e) {
              // Empty strings are left out here, both the question's second field and the
              // option's, whereas multiple is written even when false.
              msg::QuestionRequestPayload q;
              q.request_id = "q1";
              q.questions = {{"Which?", "", {{"A", ""}}, false, true}};
              e.body.payload.question_request = q;
            }),
       head("question.asked", 3,
            R"({"request_id":"q1","questions":[{"question":"Which?","options":[{"label":"A"}],"multiple":false,"custom":true}]})")},
      {"question.answered",
       live("question.answered",
            [](auto& e) { e.body.payload.question_answer = msg::QuestionAnswerPayload{"q1", {{"A"}}}; }),
       head("question.answered", 3, R"({"request_id":"q1","answers":[["A"]]})")},
      {"approval.requested without payload", live("approval.requested"), head("approval.requested", 3, "")},
      {"approval.resolved",
       live("approval.resolved",
            [](auto& e) { e.body.payload.approval_decision = msg::ApprovalDecisionPayload{"a1", "allow", ""}; }),
       head("approval.resolved", 3, R"({"request_id":"a1","action":"allow"})")},
      {"artifact.declared without the artifact", live("artifact.declared"), "dropped"},
      {"artifact.declared: event time, four keys left out",
       live("artifact.declared",
            [](auto& e) {
              // Source, status, storage_key and original_name are filled in to prove that they do
              // not reach the public event. The artifact has no time of its own, so created_at
              // comes from the envelope.
              msg::ArtifactPayload a;
              a.artifact_id = "file_a";
              a.filename = "r.md";
              a.original_name = "orig.md";
              a.storage_key = "org/1/r.md";
              a.source = "worker";
              a.status = "ready";
              a.version_no = 2;
              e.body.payload.artifact = a;
            }),
       head("artifact.declared", 3,
            R"({"artifact_id":"file_a","filename":"r.md","created_at":"2023-11-14T22:13:20.123Z","version_no":2})")},
      {"work.title.updated without titles", live("work.title.updated"), "dropped"},
      {"work.title.updated",
       live("work.title.updated",
            [](auto& e) {
              e.body.payload.work_title = msg::WorkTitleUpdatedPayload{"prj_1", "P", "", "", "sess_1", "S"};
            }),
       head("work.title.updated", 3,
            R"({"project_id":"prj_1","project_name":"P","task_id":"","task_title":"","session_id":"sess_1","session_title":"S"})")},
      {"an unknown type", live("run.progress"), "dropped"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing case, identified by its
  // name.
  for (const auto& c : cases) {
    EXPECT_EQ(shown(project_run_event(c.event)), c.want) << c.name;
  }
}

// The chunk's type is the stored spelling, which can differ from the public type in want:
// tool_call.failed and tool_call.completed both come out as tool_call.result.
struct StoredCase {
  std::string name;
  types::MessageChunk chunk;
  std::string want;
};

// Stored payloads are JSON text, so this table also covers parsing and older shapes. An empty
// payload is fine for run.started but drops run.failed, although the live run.failed without
// details is published.
TEST(SessionEvents, StoredChunks) {
  // A bare member without outer braces, so that the run.cancelled golden can splice it in before
  // its closing brace. That case stores no usage and still expects the zero counters.
  const std::string zero_usage =
      R"("usage":{"total_tokens":0,"input_tokens":0,"output_tokens":0,"cache_input_tokens":0,"cache_output_tokens":0})";
  const std::vector<StoredCase> cases = {
      {"run.started needs no payload", chunk("run.started", ""), head("run.started", 4, "{}")},
      {"run.failed with an empty payload", chunk("run.failed", ""), "dropped"},
      {"run.completed: top-level message, usage summed",
       chunk("run.completed",
             R"({"status":"completed","message":"done","usage":{"total_tokens":0,"input_tokens":10,"output_tokens":5},"events":[{"seq":1,"type":"message.delta","payload":{"content":"x"}}],"metadata":{"runtime":"opencode"}})"),
       head("run.completed", 4,
            R"({"status":"completed","result":{"message":"done"},"usage":{"total_tokens":15,"input_tokens":10,"output_tokens":5,"cache_input_tokens":0,"cache_output_tokens":0},"events":[{"seq":1,"type":"message.delta","payload":{"content":"x"}}],"metadata":{"runtime":"opencode"}})")},
      {"run.cancelled: result message wins, error kept",
       chunk("run.cancelled", R"({"status":"cancelled","message":"top","result":{"message":"inner"},"error":"stopped"})"),
       head("run.cancelled", 4,
            R"({"status":"cancelled","result":{"message":"inner"},"error":"stopped",)" + zero_usage + "}")},
      {"message.complete", chunk("message.complete", R"({"content":"Hi","message":{"x":1}})"),
       head("message.result", 4, R"({"content":"Hi"})")},
      {"message.result", chunk("message.result", R"({"role":"assistant","content":"Hi"})"),
       head("message.result", 4, R"({"role":"assistant","content":"Hi"})")},
      {"Message.delta is not a type", chunk("Message.delta", R"({"content":"x"})"), "dropped"},
      {"message.delta not JSON", chunk("message.delta", R"({"content":)"), "dropped"},
      {"tool_call.failed: error as result",
       chunk("tool_call.failed", R"({"tool_call_id":"t1","name":"bash","error":"exit 1"})"),
       head("tool_call.result", 4, R"({"tool_call_id":"t1","name":"bash","result":"exit 1","status":"error"})")},
      {"tool_call.completed", chunk("tool_call.completed", R"({"tool_call_id":"t1","name":"bash","result":[1]})"),
       head("tool_call.result", 4, R"({"tool_call_id":"t1","name":"bash","result":[1],"status":"success"})")},
      {"todo.updated as a list", chunk("todo.updated", R"([{"id":"1","title":"a","status":"done"}])"),
       head("todo.updated", 4, R"([{"id":"1","title":"a","status":"done"}])")},
      {"todo.snapshot as an object with items",
       chunk("todo.snapshot", R"({"items":[{"id":"1","title":"a","status":"done"}]})"),
       head("todo.snapshot", 4, R"([{"id":"1","title":"a","status":"done"}])")},
      {"todo.updated empty", chunk("todo.updated", ""), "dropped"},
      {"tool_call.started", chunk("tool_call.started", R"({"tool_call_id":"t1","name":"read","arguments":{"p":1}})"),
       head("tool_call.started", 4, R"({"tool_call_id":"t1","name":"read","arguments":{"p":1}})")},
      {"artifact.declared keeps its own time",
       chunk("artifact.declared",
             R"({"artifact_id":"file_a","created_at":"2024-01-02T03:04:05Z","storage_key":"k","source":"s","status":"x","original_name":"o"})"),
       head("artifact.declared", 4, R"({"artifact_id":"file_a","created_at":"2024-01-02T03:04:05Z"})")},
      {"approval.requested", chunk("approval.requested", R"({"request_id":"a1","tool_name":"bash","description":"run"})"),
       head("approval.requested", 4, R"({"request_id":"a1","tool_name":"bash","description":"run"})")},
      {"work.title.updated", chunk("work.title.updated", R"({"session_id":"sess_1","session_title":"S"})"),
       head("work.title.updated", 4,
            R"({"project_id":"","project_name":"","task_id":"","task_title":"","session_id":"sess_1","session_title":"S"})")},
      {"an unknown type", chunk("run.progress", "{}"), "dropped"},
  };
  for (const auto& c : cases) {
    // The id passed here has to be the one head() writes, since the chunk has none of its own.
    EXPECT_EQ(shown(project_run_event_record("sess_1", c.chunk)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace malvoss::service::conversation
