/*
 * Pins the JSON form of bus messages character by character, key order and omitted members
 * included, since the server and its workers exchange this text. Commands are built with a manual
 * clock, encoded and compared with literal strings; the other direction decodes an envelope first
 * and then its raw payload. Broken definitions and payloads of the wrong shape have to come back
 * as errors with a known prefix. Run events are filled in by hand and compared in the same way.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "messaging/commands.hpp"
#include "messaging/run_event.hpp"
#include "messaging/subjects.hpp"
#include "platform/time/time.hpp"

namespace malvoss::messaging {
namespace {

using platform::Result;

platform::TimePoint at(std::string_view rfc3339) { return *platform::parse_rfc3339(rfc3339); }

// Turns a failed build or a failed encoding into "error: ..." text, so one string comparison
// covers both and a mismatch prints the cause.
std::string encoded(const Result<WorkerCommandEnvelope>& env) {
  if (!env) return "error: " + env.error().message();
  auto s = json::encode(*env);
  return s ? *s : "error: " + s.error().message();
}

// Each row pairs a builder call with the complete envelope expected. The rows show which members
// are written even when empty, such as trace_id and org_id, and which vanish at "" or 0. Adding a
// member without omitempty, or moving one within a json_record, breaks these strings.
TEST(Envelope, CommandBuildersEncodeKeyForKey) {
  // A local-offset instant: created_at is always written in UTC.
  platform::ManualClock clock(at("2025-03-04T06:06:07.123450000+01:00"));
  // 06:06:07 at +01:00 is 05:06:07 in UTC, and the fraction .123450000 loses its trailing zeros.
  // Every row splices this in, since all share the clock.
  const std::string t = R"("created_at":"2025-03-04T05:06:07.12345Z")";
  RouteContext route;
  route.org_id = 5;
  route.worker_id = 9;

  // Filled by position, so the values follow the order of the struct's members: trace_id,
  // request_id, req_id, task_id, run_id, parent_id. No member is empty here or in the route below,
  // so the run row shows each key in its place.
  TraceContext trace{"sess_1", "req_1", "http_1", "task_1", "req_1", "parent"};
  RouteContext full{7, "sess_1", 3, "wk_3", 11, "as_11", "10.0.0.1"};
  RunCommandPayload run;
  run.task_type = "agent.run";
  RunCommandMetadata seq_only;
  seq_only.sequence = 3;

  QuestionAnswerCommandPayload answers{{{"a", "b"}, {"c"}}};
  ProjectFileRestoreCommandPayload restore{"prj_1", "docs/a.md", "", "http://s/x?a=1&b=<2>", "", "a@b.c"};
  ProjectFileRestoreCommandPayload bounded{"prj_1", "a.md", "", "http://s/x", "", "", "2026-12-20T01:00:00Z"};

  struct Case {
    const char* name;
    std::function<Result<WorkerCommandEnvelope>()> build;
    std::string want;
  } cases[] = {
      {"cancel",
       [&] { return new_cancel_run_command("c1", route, {"r1", ""}, "r1", clock); },
       R"({"id":"c1","type":"worker.command",)" + t +
           R"(,"trace":{"trace_id":"","run_id":"r1"},"route":{"org_id":5,"worker_id":9},)"
           R"("body":{"command_type":"run.cancel","payload":{"run_id":"r1"}}})"},
      {"cancel with reason, org 0 still written",
       [&] { return new_cancel_run_command("c2", {}, {"r1", "user"}, "r9", clock); },
       R"({"id":"c2","type":"worker.command",)" + t +
           R"(,"trace":{"trace_id":"","run_id":"r9"},"route":{"org_id":0},)"
           R"("body":{"command_type":"run.cancel","payload":{"run_id":"r1","reason":"user"}}})"},
      {"run without metadata: objects always written, no metadata key",
       [&] { return new_run_command("msg_1_1", full, trace, run, std::nullopt, clock); },
       R"({"id":"msg_1_1","type":"worker.command",)" + t +
           R"(,"trace":{"trace_id":"sess_1","request_id":"req_1","req_id":"http_1","task_id":"task_1","run_id":"req_1","parent_id":"parent"},)"
           R"("route":{"org_id":7,"session_id":"sess_1","worker_id":3,"worker_public_id":"wk_3","assistant_id":11,"assistant_public_id":"as_11","client_ip":"10.0.0.1"},)"
           R"("body":{"command_type":"agent.run","payload":{"task_type":"agent.run","actor":{},"execution":{},"workspace":{},)"
           R"("project":{},"input":{"type":""},"model":{},"runtime":{},"policy":{},)"
           R"("project_id":0,"session_id":0,"message_id":0,"assistant_id":0,"uin":0}}})"},
      {"run with metadata holding only the sequence",
       [&] { return new_run_command("m", route, {}, run, seq_only, clock); },
       R"({"id":"m","type":"worker.command",)" + t +
           R"(,"trace":{"trace_id":""},"route":{"org_id":5,"worker_id":9},)"
           R"("body":{"command_type":"agent.run","payload":{"task_type":"agent.run","actor":{},"execution":{},"workspace":{},)"
           R"("project":{},"input":{"type":""},"model":{},"runtime":{},"policy":{},)"
           R"("project_id":0,"session_id":0,"message_id":0,"assistant_id":0,"uin":0}},"metadata":{"sequence":3}})"},
      {"approval",
       [&] { return new_approval_resolve_command("a1", route, {"allow", ""}, "approval_x", clock); },
       R"({"id":"a1","type":"worker.command",)" + t +
           R"(,"trace":{"trace_id":"","request_id":"approval_x"},"route":{"org_id":5,"worker_id":9},)"
           R"("body":{"command_type":"approval.resolve","payload":{"action":"allow"}}})"},
      {"question answers as a list of lists",
       [&] { return new_question_answer_command("q1", route, answers, "question_x", clock); },
       R"({"id":"q1","type":"worker.command",)" + t +
           R"(,"trace":{"trace_id":"","request_id":"question_x"},"route":{"org_id":5,"worker_id":9},)"
           R"("body":{"command_type":"question.answer","payload":{"answers":[["a","b"],["c"]]}}})"},
      {"restore: empty trace, html escaped",
       [&] { return new_project_file_restore_command("f1", route, restore, clock); },
       R"({"id":"f1","type":"worker.command",)" + t +
           R"(,"trace":{"trace_id":""},"route":{"org_id":5,"worker_id":9},)"
           R"("body":{"command_type":"project.file.restore","payload":{"project_public_id":"prj_1",)"
           R"("relative_path":"docs/a.md","download_url":"http://s/x?a=1\u0026b=\u003c2\u003e","author_email":"a@b.c"}}})"},
      {"restore with a deadline",
       [&] { return new_project_file_restore_command("f2", route, bounded, clock); },
       R"({"id":"f2","type":"worker.command",)" + t +
           R"(,"trace":{"trace_id":""},"route":{"org_id":5,"worker_id":9},)"
           R"("body":{"command_type":"project.file.restore","payload":{"project_public_id":"prj_1",)"
           R"("relative_path":"a.md","download_url":"http://s/x","not_after":"2026-12-20T01:00:00Z"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.build()), c.want);
  }
}

// Covers raw JSON and optional numbers in a run payload: builds a command, looks for three
// fragments in the payload text, decodes it back, then breaks the definition and builds again.
TEST(Envelope, RunCommandCarriesPluginDefinitionsAndRefusesBrokenOnes) {
  platform::ManualClock clock;
  RunCommandPayload run;
  run.task_type = "agent.run";
  // Raw JSON with blanks in it. Encoding compacts it to {"schema":"mcp/v1"}, which is also what
  // the decoded copy holds.
  run.plugins.push_back({"plg_1", "jira", "mcp", 2, {R"({ "schema" : "mcp/v1" })"}});
  run.model.temperature = 0.2;
  run.model.top_p = 0;  // set but zero: written
  run.input.messages.push_back({"42", "user", "hi", 8, ""});

  auto env = new_run_command("m", {}, {}, run, std::nullopt, clock);
  ASSERT_TRUE(env) << env.error().message();
  const std::string& payload = env->body.payload.text;
  EXPECT_NE(payload.find(R"("plugins":[{"plugin_id":"plg_1","code":"jira","kind":"mcp","revision":2,"definition":{"schema":"mcp/v1"}}])"),
            std::string::npos)
      << payload;
  EXPECT_NE(payload.find(R"("model":{"temperature":0.2,"top_p":0})"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("messages":[{"message_id":"42","role":"user","content":"hi","sender_user_id":8}])"),
            std::string::npos)
      << payload;

  // The worker gets the snapshot back as it was sent.
  auto back = decode_command_payload<RunCommandPayload>(&env->body);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->plugins.size(), 1u);
  EXPECT_EQ(back->plugins[0].definition.text, R"({"schema":"mcp/v1"})");
  // top_p was set to 0 and comes back as 0, while presence_penalty was never set and comes back
  // without a value, so a worker can tell the two apart.
  EXPECT_EQ(back->model.top_p, 0.0);
  EXPECT_FALSE(back->model.presence_penalty);

  // A definition that is not JSON makes the command fail instead of going out without payload.
  run.plugins[0].definition.text = "{not json";
  auto bad = new_run_command("m", {}, {}, run, std::nullopt, clock);
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, which makes it a prefix test; the cause
  // after the colon is left open.
  EXPECT_EQ(bad.error().message().rfind("encode agent.run payload: ", 0), 0u) << bad.error().message();
}

// Checks both steps of decoding. The payload decoder is tried on a null body, an empty payload and
// JSON of the wrong shape; then a whole envelope with unknown members is decoded, and its payload
// after it.
TEST(Envelope, DecodeCommandPayload) {
  WorkerCommandBody missing;
  // This and the next body hold valid JSON that does not fit the record: an array where an object
  // is due, and a number for the string run_id.
  WorkerCommandBody array{"run.cancel", {R"(["r1"])"}, ""};
  WorkerCommandBody wrong_kind{"run.cancel", {R"({"run_id":5,"reason":"x"})"}, ""};

  auto none = decode_command_payload<CancelRunCommandPayload>(nullptr);
  ASSERT_FALSE(none);
  // Compared as an error value, so callers can recognise a missing payload without matching its
  // text.
  EXPECT_TRUE(platform::is(none.error(), ErrCommandPayloadEmpty));
  EXPECT_EQ(none.error().message(), "command payload is empty");
  auto empty = decode_command_payload<CancelRunCommandPayload>(&missing);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "command payload is empty");

  for (const WorkerCommandBody* b : {&array, &wrong_kind}) {
    auto got = decode_command_payload<CancelRunCommandPayload>(b);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind("decode command payload: json: cannot unmarshal ", 0), 0u)
        << got.error().message();
  }

  // Unknown members are ignored, everywhere in the envelope.
  const std::string wire =
      R"({"id":"q1","type":"worker.command","created_at":"2025-03-04T05:06:07Z","extra":1,)"
      R"("trace":{"trace_id":"t","request_id":"question_x"},"route":{"org_id":5,"worker_id":9,"zone":"x"},)"
      R"("body":{"command_type":"question.answer","future":true,"payload":{ "answers" : [["a"]], "more": {} }}})";
  // extra, zone, future and more sit in the envelope, route, body and payload in turn, one unknown
  // member at each level. The payload is only kept as raw text at this step.
  auto env = json::decode<WorkerCommandEnvelope>(wire);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->created_at, at("2025-03-04T05:06:07Z"));
  EXPECT_EQ(env->trace.request_id, "question_x");
  EXPECT_EQ(env->route.worker_id, 9u);
  EXPECT_TRUE(env->metadata.empty());
  auto answers = decode_command_payload<QuestionAnswerCommandPayload>(&env->body);
  ASSERT_TRUE(answers) << answers.error().message();
  EXPECT_EQ(answers->answers, (std::vector<std::vector<std::string>>{{"a"}}));
  // Re-encoding compacts the raw payload.
  EXPECT_EQ(json::encode(env->body).value(),
            R"({"command_type":"question.answer","payload":{"answers":[["a"]],"more":{}}})");
}

// Encodes two events: a finished tool call as a full envelope, and a completed run as a bare body.
TEST(Envelope, RunEventEncodesKeyForKey) {
  RunEventEnvelope env;
  env.id = "evt_1";
  env.type = std::string(kMessageTypeRunEvent);
  env.created_at = at("2025-03-04T05:06:07.5Z");
  env.trace.trace_id = "sess_1";
  env.trace.run_id = "req_7";
  env.route = {7, "sess_1", 3, "", 11, "as_11", ""};
  env.body.seq = 12;
  env.body.event = std::string(kToolCallFinished);
  env.body.payload.message_id = "m1";
  // The result is raw JSON and is compacted. is_error is written although false, while the empty
  // string before it and the trailing 0 are dropped.
  env.body.payload.tool_result = ToolCallResultPayload{"call_1", "read", {R"({"ok": true})"}, "", false, 0};
  env.body.payload.todos = {{"1", "plan", "done", ""}};
  env.body.reply_to_message_ids = {"42"};
  env.body.assistant_id = "as_11";

  EXPECT_EQ(json::encode(env).value(),
            R"({"id":"evt_1","type":"run.event","created_at":"2025-03-04T05:06:07.5Z",)"
            R"("trace":{"trace_id":"sess_1","run_id":"req_7"},)"
            R"("route":{"org_id":7,"session_id":"sess_1","worker_id":3,"assistant_id":11,"assistant_public_id":"as_11"},)"
            R"("body":{"seq":12,"event":"tool_call.finished","payload":{"message_id":"m1",)"
            R"("tool_result":{"tool_call_id":"call_1","name":"read","result":{"ok":true},"is_error":false},)"
            R"("todos":[{"id":"1","title":"plan","status":"done"}]},"reply_to_message_ids":["42"],"assistant_id":"as_11"}})");

  // payload is written as {} even when it holds nothing, and so is result. Once usage is set, its
  // five counters appear although all are 0; the empty first member of error does not.
  RunEventBody done;
  done.seq = 13;
  done.event = std::string(kRunCompleted);
  done.run_completed = RunCompletedPayload{};
  done.run_completed->status = "completed";
  done.run_completed->usage = UsagePayload{};
  done.error = RunEventError{"", "late"};
  EXPECT_EQ(json::encode(done).value(),
            R"({"seq":13,"event":"run.completed","payload":{},)"
            R"("run_completed":{"status":"completed","result":{},"usage":{"total_tokens":0,"input_tokens":0,)"
            R"("output_tokens":0,"cache_input_tokens":0,"cache_output_tokens":0}},"error":{"message":"late"}})");
}

}  // namespace
}  // namespace malvoss::messaging
