/*
 * Checks how a stored message becomes a worker command, from the database rows to the finished
 * envelope. The fixture lays out one organisation; the database tests add messages to it, build
 * the command for a chosen teammate and read the payload back as JSON. One test compares the
 * entire envelope text, so a changed field name, order or omitted default shows up there, while
 * the others look at single fields. These tests run on PostgreSQL and on SQLite, and a last plain
 * test covers the run deadline without a database. Rows written within a test stay visible to its
 * later steps, so the order of steps matters.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "api/auth/identity.hpp"
#include "llm/llm.hpp"
#include "platform/json/json.hpp"
#include "platform/text/crypto.hpp"
#include "platform/time/time.hpp"
#include "service/conversation/run_command_parts.hpp"
#include "service/conversation/test_support.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::service::conversation {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
using test::ProjectRows;

using test::err_text;

// Keys in the order PostgreSQL's jsonb gives them back, so both dialects return the text as stored.
constexpr std::string_view kSkillDef = R"({"schema":"skill/v1","artifact":{"sha256":"s","file_upload_id":"f"}})";
// jsonb sorts keys by length before it compares bytes, which gives url, name, schema, transport.
constexpr std::string_view kMcpDef = R"({"url":"http://h/sse","name":"x","schema":"mcp/v1","transport":"sse"})";

// The envelope as JSON with its creation time masked.
std::string masked(const messaging::WorkerCommandEnvelope& env) {
  // A failed encoding is reported here and then compared as empty text, so the missing value is
  // not dereferenced. The pattern stops at the next quote and replaces nothing but the time.
  auto text = platform::json::encode(env);
  EXPECT_TRUE(text);
  return std::regex_replace(text ? *text : "", std::regex(R"("created_at":"[^"]*")"), R"("created_at":"*")");
}

// The body holds the payload as ready JSON text, so it has to be parsed separately. Text that is
// not a JSON object throws and fails the test.
boost::json::object payload_of(const WorkerTask& t) { return boost::json::parse(t.envelope.body.payload.text).as_object(); }

// An absent "plugins" key counts as an empty list. The order is kept, because the callers check
// it.
std::vector<std::string> plugin_codes(const boost::json::object& payload) {
  std::vector<std::string> out;
  if (auto* ps = payload.if_contains("plugins"))
    for (const auto& p : ps->as_array()) out.emplace_back(p.at("code").as_string());
  return out;
}

// The tests call world() themselves as their first step; until then the members below are blank.
class RunCommand : public test::ConversationDbTest {
 protected:
  // Org 1: alice (session owner) and bob; the default teammate on worker 1, Nova on worker 7 and
  // Orion on worker 8; project "apollo" with both members and both teammates bound, its task and a
  // task session; a model; skills "b" and "a" and an MCP plugin.
  void world() {
    alice_ = add_member(1, "alice");
    bob_ = add_member(1, "bob");
    default_ = add_assistant(1, "default", "", 1);
    // The spaces around the prompt let the golden text show that it is trimmed when the extension
    // is joined to it.
    nova_ = add_assistant(1, "nova", "  You are Nova.  ", 7);
    orion_ = add_assistant(1, "orion", "", 8);
    add_block(nova_.id, "identity", "Core", "Nova answers in tables.", 10);
    add_block(nova_.id, "skill", "Charts", "Asked to use Charts please, draw them.", 5);
    add_memory(nova_.id, "preference", "Alice likes short answers.", 0.9);
    apollo_ = add_project(1, "apollo", alice_.uin());
    bind_user(apollo_, alice_.uin(), "owner");
    bind_assistant(apollo_, nova_.id, "member");
    bind_user(apollo_, bob_.uin(), "member");
    // The golden text lists the members in the order of these four bindings: alice, nova, bob,
    // default. Orion gets no binding and so is not among the members, though he can still answer
    // in the session.
    bind_assistant(apollo_, default_.id, "member");
    task_ = add_task(1, apollo_.project.id, "t1");
    session_ = add_session(1, alice_.uin(), "task", apollo_.project.id, task_.id);
    add_model(1);
    // "b" goes in before "a", so the order a, b in the result can only come from sorting by code.
    add_plugin(1, apollo_.project.id, "b", "skill", std::string(kSkillDef));
    add_plugin(1, apollo_.project.id, "a", "skill", std::string(kSkillDef));
    add_plugin(1, apollo_.project.id, "m", "mcp", std::string(kMcpDef));
  }

  test::Member alice_, bob_;
  types::DigitalAssistant default_, nova_, orion_;
  ProjectRows apollo_;
  types::Task task_;
  types::Session session_;
};

// The whole envelope of a message in a task session after Nova's last answer: the window holds
// the later user message and Orion's reply, then the posted message; the project context names
// every member; MCP is withheld while two people are members.
TEST_P(RunCommand, GoldenEnvelope) {
  world();
  // Older than Nova's answer on the next line, so it must be missing from the window.
  add_message(session_, "user", "before nova", alice_.uin(), "alice");
  add_message(session_, "assistant", "nova said", std::nullopt, "", nova_.id);
  // The returned rows are kept for their ids, which the expected text needs.
  auto q = add_message(session_, "user", "bob asks", bob_.uin(), "bob");
  auto o = add_message(session_, "assistant", "orion said", std::nullopt, "", orion_.id);
  tick();
  // Filled in by hand because the expected text also depends on metadata, attachments and a known
  // sequence.
  types::SessionMessage posted;
  posted.session_id = session_.id;
  posted.role = "user";
  posted.content = R"(Use <skill-chip data-code="charts">Charts</skill-chip> please)";
  posted.sender_uin = alice_.uin();
  posted.sender_name = "alice";
  posted.message_type = "text";
  // Becomes the last part of the envelope id, "msg_<session id>_5".
  posted.sequence = 5;
  // The spaces here, in the output format and in the first attachment's role must be gone in the
  // envelope.
  posted.metadata.scene = " bid_comparison ";
  posted.metadata.output_format = "pdf ";
  posted.attachments.push_back({"file_1", "main.pdf", "application/pdf", 10, " Main ", "https://files/main.pdf", ""});
  posted.attachments.push_back({"file_2", "other.pdf", "application/pdf", 20, "compare", "https://files/other.pdf", ""});
  ASSERT_TRUE(db::create_message(ctx_, db_, posted));

  // Only a trace is supplied, since the organisation comes from the session. Its "http-req-1" must
  // come out as req_id, apart from the request_id that is derived from the message.
  auto http = api::auth::with_context(ctx_, nullptr, std::make_shared<const types::Trace>(types::Trace{"http-req-1", "t", {}}));
  http = llm::with_ctx_string(http, llm::kCtxClientIP, "203.0.113.9");
  MessageExecutionOptions opt;
  // Given with an offset of eight hours, while the expected not_after is the same instant written
  // in UTC.
  opt.queue_deadline = platform::ZonedTime{clock_.now() + std::chrono::minutes(30), 8 * 3600};
  opt.policy.require_approval = true;
  opt.policy.permission_mode = "ask";
  opt.policy.disabled_plugins.push_back({"skill", "x"});
  auto got = build(session_, posted, {nova_.id, 7}, "plan", {opt}, http);
  ASSERT_TRUE(got) << got.error().message();
  // Organisation 1 comes from the session and worker 7 from the routing, not from the teammate's
  // row.
  EXPECT_EQ(got->subject, "org.1.worker.7.cmd.run");

  const auto sid = std::to_string(session_.id);
  std::string want =
      R"({"id":"msg_)" + sid + R"(_5","type":"worker.command","created_at":"*",)"
      R"("trace":{"trace_id":")" + session_.public_id + R"(","request_id":"req_)" + std::to_string(posted.id) +
      R"(","req_id":"http-req-1","task_id":"task_t1","run_id":"req_)" + std::to_string(posted.id) + R"("},)"
      R"("route":{"org_id":1,"session_id":")" + session_.public_id +
      R"(","worker_id":7,"worker_public_id":"wrk_nova","assistant_id":)" + std::to_string(nova_.id) +
      R"(,"assistant_public_id":"assistant_nova","client_ip":"203.0.113.9"},)"
      R"("body":{"command_type":"agent.run","payload":{"task_type":"agent.run","execution_mode":"plan",)"
      R"("actor":{"user_id":")" + std::to_string(alice_.uin()) + R"(","channel":"session"},)"
      R"("execution":{"assistant_id":)" + std::to_string(nova_.id) +
      R"(,"assistant_public_id":"assistant_nova","assistant_name":"nova","assistant_desc":"nova helps",)"
      R"("system_prompt":"You are Nova.\n\n\u003cteammate_evolution_context\u003e\n)"
      R"(以下内容来自该 AI 队友的分层提示词和长期记忆，用于增强当前回答；若与当前用户明确要求冲突，以用户要求和核心身份边界为准。\n)"
      R"(\n## 动态能力片段\n- [identity] Core: Nova answers in tables.\n- [skill] Charts: Asked to use Charts please, draw them.\n)"
      R"(\n## 长期记忆\n- [preference/manual] Alice likes short answers.\n\u003c/teammate_evolution_context\u003e"},)"
      R"("workspace":{"project_id":"prj_apollo","task_id":"task_t1"},)"
      R"("project":{"name":"apollo","description":"apollo description","objective":"apollo objective","members":[)"
      R"({"member_id":)" + std::to_string(alice_.uin()) + R"(,"member_type":"user","member_role":"owner","name":"alice","is_current_user":true},)"
      R"({"member_id":)" + std::to_string(nova_.id) + R"(,"member_type":"assistant","member_role":"member","name":"nova","is_current_exec":true},)"
      R"({"member_id":)" + std::to_string(bob_.uin()) + R"(,"member_type":"user","member_role":"member","name":"bob"},)"
      R"({"member_id":)" + std::to_string(default_.id) + R"(,"member_type":"assistant","member_role":"member","name":"default","is_default":true}]},)"
      R"("input":{"type":"message","scene":"bid_comparison","output_format":"pdf","messages":[)"
      R"({"message_id":")" + std::to_string(q.id) + R"(","role":"user","content":"bob asks","sender_user_id":)" +
      std::to_string(bob_.uin()) + R"(,"sender_name":"bob"},)"
      R"({"message_id":")" + std::to_string(o.id) + R"(","role":"assistant","content":"orion said"},)"
      R"({"message_id":")" + std::to_string(posted.id) +
      R"(","role":"user","content":"Use \u003cskill-chip data-code=\"charts\"\u003eCharts\u003c/skill-chip\u003e please","sender_user_id":)" +
      std::to_string(alice_.uin()) + R"(,"sender_name":"alice"}],)"
      R"("attachments":[{"id":"file_1","name":"main.pdf","mime_type":"application/pdf","url":"https://files/main.pdf","attachment_role":"Main"},)"
      R"({"id":"file_2","name":"other.pdf","mime_type":"application/pdf","url":"https://files/other.pdf","attachment_role":"compare"}]},)"
      R"("model":{"model_id":MODEL_ID,"provider":"openai","model":"gpt-4o","base_url":"https://api.example.com/v1",)"
      R"("base_url_has_v1":true,"api_key":"sk-test-key-123456","vision":true,"temperature":0.5,"max_tokens":4096,"top_p":0.9,)"
      R"("context_limit":128000,"output_limit":8192},)"
      R"("runtime":{},"policy":{"require_approval":true,"permission_mode":"ask","disabled_plugins":[{"kind":"skill","code":"x"}]},)"
      R"("plugins":[{"plugin_id":"plugin_a","code":"a","kind":"skill","revision":1,"definition":)" + std::string(kSkillDef) +
      R"(},{"plugin_id":"plugin_b","code":"b","kind":"skill","revision":1,"definition":)" + std::string(kSkillDef) + R"(}],)"
      R"("project_id":)" + std::to_string(apollo_.project.id) + R"(,"session_id":)" + sid +
      R"(,"message_id":)" + std::to_string(posted.id) + R"(,"assistant_id":)" + std::to_string(nova_.id) +
      R"(,"assistant_public_id":"assistant_nova","uin":)" + std::to_string(alice_.uin()) +
      R"(,"not_after":")" + platform::format_rfc3339(clock_.now() + std::chrono::minutes(30)) + R"("}},)"
      R"("metadata":{"session_id":")" + session_.public_id + R"(","message_type":"text","sequence":5}})";
  // The model id is the only row id the text above does not know before the build.
  const auto model_id = payload_of(*got).at("model").at("model_id").as_int64();
  want = std::regex_replace(want, std::regex("MODEL_ID"), std::to_string(model_id));
  EXPECT_EQ(masked(got->envelope), want);

  // The prompt trace of that build: blocks and memory by id, the hash of the final prompt.
  auto traces = sql::find<types::AssistantPromptTrace>(ctx_, db_, sql::where("message_id = ?", {posted.id}));
  ASSERT_TRUE(traces);
  // Has to stay ahead of the second build below, which passes the same message through the trace
  // writer again.
  ASSERT_EQ(traces->size(), 1u);
  const auto exec = payload_of(*got).at("execution").as_object();
  // The prompt is taken from the parsed payload, so the hash covers the text the worker reads,
  // without JSON escapes.
  EXPECT_EQ((*traces)[0].prompt_hash,
            platform::crypto::sha256_hex(std::string(exec.at("system_prompt").as_string())));
  EXPECT_EQ((*traces)[0].core_prompt_version, 1);

  // With one human member left the MCP plugin travels too, in code order.
  auto bs = db::list_resource_bindings_by_resource_id(ctx_, db_, db::unscoped, apollo_.resource.id);
  ASSERT_TRUE(bs);
  // Removes only bob's binding, which leaves alice as the single human member; the two teammates
  // stay bound.
  for (const auto& b : *bs)
    if (b.uin && *b.uin == bob_.uin()) ASSERT_TRUE(db::delete_resource_binding(ctx_, db_, db::unscoped, b.id));
  // Every build creates its own ProjectLookups, so the deleted binding takes effect at once.
  got = build(session_, posted, {nova_.id, 7});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(plugin_codes(payload_of(*got)), (std::vector<std::string>{"a", "b", "m"}));
}

// The edge cases of one build, one row each, over a shared world.
TEST_P(RunCommand, EdgeCases) {
  world();
  const auto sid = std::to_string(session_.id);
  // A chat session has no history window, so the rows that use it depend only on the message they
  // post.
  types::Session chat = add_session(1, alice_.uin(), "chat");
  // Each row holds a function, so its inserts and updates happen when the loop reaches it and not
  // while the table is being built.
  struct Row {
    std::string name;
    std::function<Result<WorkerTask>()> run;
    // Compared with the complete error text; a row with an error here never reaches its check.
    std::string error;  // "" for success
    std::function<void(const WorkerTask&, const boost::json::object&)> check;
  };
  auto first = add_message(session_, "user", "first", alice_.uin(), "alice");
  // The rows share one database and run from top to bottom. The later ones delete Orion, overwrite
  // the model's config and finally blank its key, so a new row that needs any of these has to go
  // before them.
  std::vector<Row> rows = {
      {"worker id 0", [&] { return build(session_, first, {nova_.id, 0}); },
       "no assistant routing provided for worker task: session " + session_.public_id, nullptr},
      {"the first message to a teammate carries only itself",
       [&] {
         // Bob and Orion have written, but Nova has not answered in this session yet, so neither
         // message may reach her.
         add_message(session_, "user", "other", bob_.uin(), "bob");
         add_message(session_, "assistant", "orion", std::nullopt, "", orion_.id);
         auto m = add_message(session_, "user", "to nova", alice_.uin(), "alice");
         return build(session_, m, {nova_.id, 7});
       },
       "",
       [](const WorkerTask&, const boost::json::object& p) {
         const auto& msgs = p.at("input").at("messages").as_array();
         ASSERT_EQ(msgs.size(), 1u);
         EXPECT_EQ(msgs[0].at("content").as_string(), "to nova");
       }},
      {"a stored assistant message posted goes out as the user's",
       [&] { return build(session_, add_message(session_, "assistant", "odd"), {nova_.id, 7}); }, "",
       [](const WorkerTask&, const boost::json::object& p) {
         EXPECT_EQ(p.at("input").at("messages").as_array().back().at("role").as_string(), "user");
       }},
      {"no task: task_ + message id, no project: 0 and empty objects",
       [&] {
         // The type is "task", but neither a project nor a task is set, which is what triggers the
         // derived task id.
         types::Session s = add_session(1, alice_.uin(), "task");
         return build(s, add_message(s, "user", "hi"), {nova_.id, 7});
       },
       "",
       [](const WorkerTask& t, const boost::json::object& p) {
         // The expected id is built from the payload's own message id, and the workspace and the
         // trace must both carry it.
         const std::string want = "task_" + std::to_string(p.at("message_id").as_int64());
         EXPECT_EQ(p.at("workspace").at("task_id").as_string(), want);
         EXPECT_EQ(t.envelope.trace.task_id, want);
         // The number is written even when it is 0, whereas the project context shrinks to an
         // empty object and the plugin list disappears.
         EXPECT_EQ(p.at("project_id").as_int64(), 0);
         EXPECT_TRUE(p.at("project").as_object().empty());
         EXPECT_FALSE(p.contains("plugins"));
       }},
      {"PLAN is not plan", [&] { return build(chat, add_message(chat, "user", "x"), {nova_.id, 7}, "PLAN"); }, "",
       [](const WorkerTask&, const boost::json::object& p) {
         // The mode is matched with its case, and a text that does not match becomes "default".
         EXPECT_EQ(p.at("execution_mode").as_string(), "default");
       }},
      {"a deleted teammate",
       [&] {
         // The deletion lasts for the rest of the table; the rows after this one route to Nova.
         EXPECT_TRUE(db::delete_digital_assistant(ctx_, db_, db::unscoped, orion_.id));
         return build(chat, add_message(chat, "user", "x"), {orion_.id, 8});
       },
       "",
       [&](const WorkerTask& t, const boost::json::object& p) {
         // The build succeeds with the fallback identity: the execution part shows the numeric id
         // as public id, while the payload's own field and the route stay without one.
         const auto& e = p.at("execution").as_object();
         EXPECT_EQ(e.at("assistant_id").as_int64(), static_cast<std::int64_t>(orion_.id));
         EXPECT_EQ(e.at("assistant_public_id").as_string(), std::to_string(orion_.id));
         EXPECT_FALSE(e.contains("system_prompt"));
         EXPECT_FALSE(p.contains("assistant_public_id"));
         EXPECT_TRUE(t.envelope.route.assistant_public_id.empty());
       }},
      {"msg_42_3: run id equals request id",
       [&] {
         // Neither session nor message is stored. Fixed ids allow literal expectations: session 42
         // with sequence 3 gives "msg_42_3", and message 900 gives "req_900".
         types::Session s;
         s.id = 42;
         s.public_id = "sess_42";
         s.org_id = 1;
         s.uin = alice_.uin();
         s.type = "chat";
         types::SessionMessage m;
         m.id = 900;
         m.session_id = 42;
         m.sequence = 3;
         m.content = "x";
         return build(s, m, {nova_.id, 7});
       },
       "",
       [](const WorkerTask& t, const boost::json::object& p) {
         EXPECT_EQ(t.envelope.id, "msg_42_3");
         EXPECT_EQ(t.envelope.trace.run_id, "req_900");
         EXPECT_EQ(t.envelope.trace.request_id, t.envelope.trace.run_id);
         EXPECT_FALSE(p.contains("not_after"));  // no options
       }},
      {"vision as text",
       [&] {
         // The config keeps JSON text, so this string still has its quotes and does not equal the
         // bare word true. The new config also drops the limit entry, which is why context_limit
         // goes missing too.
         EXPECT_TRUE(db_.exec(ctx_, R"(UPDATE tovrin_llm_model SET config = '{"vision":"true"}')"));
         return build(chat, add_message(chat, "user", "x"), {nova_.id, 7});
       },
       "",
       [](const WorkerTask&, const boost::json::object& p) {
         EXPECT_FALSE(p.at("model").as_object().contains("vision"));
         EXPECT_FALSE(p.at("model").as_object().contains("context_limit"));
       }},
      {"a model without key",
       [&] {
         // Must remain the last row, because every build after it would fail on the blank key.
         EXPECT_TRUE(db_.exec(ctx_, "UPDATE tovrin_llm_model SET api_key_encrypted = ' '"));
         return build(chat, add_message(chat, "user", "x"), {nova_.id, 7});
       },
       "default llm model config is incomplete", nullptr},
  };
  for (const auto& r : rows) {
    // Adds the row's name to each failure message, including those raised inside its check.
    SCOPED_TRACE(r.name);
    auto got = r.run();
    if (!r.error.empty()) {
      EXPECT_EQ(err_text(got), r.error);
      continue;
    }
    // Leaves the whole test at the first unexpected error, so the remaining rows do not run. An
    // ASSERT inside a check leaves only that check.
    ASSERT_TRUE(got) << got.error().message();
    if (r.check) r.check(*got, payload_of(*got));
  }
}

// The window only starts after the answering teammate's last answer; the posted message is never
// repeated inside it.
TEST_P(RunCommand, HistoryWindowAfterTheLastAnswer) {
  world();
  add_message(session_, "user", "old", alice_.uin(), "alice");
  // Nova answers twice. The window must start at the second answer, so "u1", which lies between
  // the two, is left out along with "old".
  add_message(session_, "assistant", "nova 1", std::nullopt, "", nova_.id);
  add_message(session_, "user", "u1", alice_.uin(), "alice");
  add_message(session_, "assistant", "nova 2", std::nullopt, "", nova_.id);
  add_message(session_, "user", "u2", bob_.uin(), "bob");
  add_message(session_, "user", "u3", alice_.uin(), "alice");
  // Another teammate's answer does not end the window; it is part of what Nova has missed.
  add_message(session_, "assistant", "orion", std::nullopt, "", orion_.id);
  // Already stored when the build reads the window, so it could come back from that read as well
  // as being appended.
  auto posted = add_message(session_, "user", "now", alice_.uin(), "alice");
  auto got = build(session_, posted, {nova_.id, 7});
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> contents, roles;
  // Kept in a variable because the loop below refers into it; a temporary in the loop header would
  // be gone before the first pass.
  const auto payload = payload_of(*got);
  for (const auto& m : payload.at("input").at("messages").as_array()) {
    contents.emplace_back(m.at("content").as_string());
    roles.emplace_back(m.at("role").as_string());
  }
  // "now" appears once and last, after the three messages that followed Nova's second answer.
  EXPECT_EQ(contents, (std::vector<std::string>{"u2", "u3", "orion", "now"}));
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "user", "assistant", "user"}));
}

// Needs no database, so it is a plain test and runs once instead of once per dialect.
TEST(RunNotAfter, Rows) {
  // This instant is 2025-06-15T15:06:40Z, or 23:06:40 on a clock eight hours ahead; the result
  // must show the UTC form.
  const auto at = platform::TimePoint{} + std::chrono::seconds(1'750'000'000);
  MessageExecutionOptions none;
  MessageExecutionOptions shanghai;
  shanghai.queue_deadline = platform::ZonedTime{at, 8 * 3600};
  // One hour later and placed second in both rows that use it. If the second option were read,
  // 16:06:40Z would appear, even where the first option has no deadline.
  MessageExecutionOptions other;
  other.queue_deadline = platform::ZonedTime{at + std::chrono::hours(1), 0};
  struct Row {
    const char* name;
    std::vector<MessageExecutionOptions> options;
    std::string want;
  } rows[] = {
      {"no options", {}, ""},
      {"no deadline", {none, other}, ""},
      {"another zone, written in UTC; only the first option counts", {shanghai, other}, "2025-06-15T15:06:40Z"},
  };
  for (const auto& r : rows) EXPECT_EQ(run_not_after(r.options), r.want) << r.name;
}

// Runs each TEST_P above once per dialect, so expectations must hold for both databases.
INSTANTIATE_TEST_SUITE_P(Dialects, RunCommand, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::conversation
