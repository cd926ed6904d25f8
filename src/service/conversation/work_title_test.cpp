// First-turn work titles: the pure steps, and the job against a fake OpenAI-compatible
// provider as the organisation's default model.
#include "service/conversation/work_title.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/auth/identity.hpp"
#include "chatflow/model.hpp"
#include "infra/db/llm_model_dao.hpp"
#include "llm/caller_http.hpp"
#include "llm/manager_db.hpp"
#include "llm/recorder.hpp"
#include "llmprotocol/adapter.hpp"
#include "messaging/run_event.hpp"
#include "modelrouter/invoker.hpp"
#include "platform/async/async.hpp"
#include "platform/http/outbound_guard.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/model.hpp"
#include "service/conversation/bus_recorder.hpp"
#include "service/conversation/session_service.hpp"
#include "service/conversation/test_support.hpp"
#include "testing/fake_llm.hpp"

namespace malvoss::service::conversation {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
using namespace std::chrono_literals;

// Each row gives a raw title and what must be left of it. "需求任务梳理" shows that the leading words
// are tried in a fixed order: "需求" is taken off, but "任务" comes before it in that order, so it is
// not tried again and "任务梳理" stays.
TEST(WorkTitle, Sanitize) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  // The limit of 20 counts characters, not bytes. A Chinese character takes three bytes in UTF-8,
  // so the cut title is 60 bytes long, and a cut by bytes could split a character.
  for (const Row& row : {
           Row{"final stop trimmed first, then the two leading words in turn", "请帮我分析一下登录页。", "登录页"},
           Row{"quotes and brackets on both ends", " 「“季度报告”」 ", "季度报告"},
           Row{"each leading word at most once, in order", "帮我 任务 需求 处理一下 清理日志", "清理日志"},
           Row{"a word out of order stays", "需求任务梳理", "任务梳理"},
           Row{"25 characters cut to 20", "一二三四五六七八九十一二三四五六七八九十一二三四五",
               "一二三四五六七八九十一二三四五六七八九十"},
           Row{"only punctuation", "。！？", ""},
           Row{"punctuation inside stays", "A.B测试", "A.B测试"},
       }) {
    EXPECT_EQ(sanitize_short_work_title(row.in), row.want) << row.name;
  }
}

TEST(WorkTitle, ParseAndRender) {
  // The parser has to take off the code fence and its language tag before decoding. The values are
  // sanitized on the way, so the full stop after "季度报告" is gone, while an empty title stays empty
  // and is no error.
  auto fenced = parse_generated_work_titles(
      "```json\n{\"project_title\":\"季度报告。\",\"task_title\":\"整理数据\",\"session_title\":\"\"}\n```");
  ASSERT_TRUE(fenced) << fenced.error().message();
  EXPECT_EQ(fenced->project_title, "季度报告");
  EXPECT_EQ(fenced->task_title, "整理数据");
  EXPECT_EQ(fenced->session_title, "");
  // Here the fence has no language tag and two of the three keys are absent. Neither makes parsing
  // fail.
  auto bare = parse_generated_work_titles("```{\"project_title\":\"A\"}```");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->project_title, "A");
  // Prose without JSON is an error, not a set of empty titles, so a caller can tell a useless
  // answer from titles left blank.
  auto bad = parse_generated_work_titles("Here are your titles");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse generated titles: ")) << bad.error().message();

  // One pass: inserted text is not scanned again.
  EXPECT_EQ(render_work_short_title_prompt("U={user_message} A={assistant_message} U={user_message}",
                                           "  says {assistant_message} ", "\nok\n"),
            "U=says {assistant_message} A=ok U=says {assistant_message}");
}

TEST(WorkTitle, ProvisionalTitlesAndMarkers) {
  struct Row {
    std::string current;
    bool want;
  };
  // A title counts as a placeholder when it is blank, equals the first message after trimming, or
  // has one of the stock forms. The stock form must fit the whole title: "与Nova对话" passes, while
  // "与Nova的对话记录" has more text around the same words and is kept as a real title.
  for (const Row& row : {Row{"", true}, Row{"   ", true}, Row{" 帮我整理季度报告 ", true}, Row{"新的队友对话", true},
                         Row{"新的队友任务", true}, Row{"与Nova对话", true}, Row{"与Nova的对话记录", false},
                         Row{"季度复盘", false}}) {
    EXPECT_EQ(is_auto_work_title_fallback(row.current, "帮我整理季度报告"), row.want) << row.current;
  }
  // An empty first message must not turn a real title into a placeholder.
  EXPECT_FALSE(is_auto_work_title_fallback("x", ""));

  // The marker is judged by its raw JSON. Null and a blank string count as no attempt; other
  // values do count, even false, because the marker's presence matters and not its truth.
  for (auto [raw, want] : {std::pair<std::string, bool>{"null", false}, {"\"  \"", false}, {"\"2025-01-01\"", true},
                           {"1", true}, {"false", true}}) {
    types::ObjectMetadata md;
    md.extra[std::string(kAutoTitleMarkerKey)] = platform::json::RawJson{raw};
    EXPECT_EQ(metadata_has_attempt(md), want) << raw;
  }
  types::ObjectMetadata md;
  EXPECT_FALSE(metadata_has_attempt(md));
  // 1700000000 seconds is 2023-11-14T22:13:20Z. The extra 5 nanoseconds check that the fraction is
  // written with nine digits and not rounded away. The stored text includes the JSON quotes.
  mark_auto_title_attempt(md, platform::TimePoint{} + std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  EXPECT_EQ(md.extra.at(std::string(kAutoTitleMarkerKey)).text, "\"2023-11-14T22:13:20.000000005Z\"");
  EXPECT_TRUE(metadata_has_attempt(md));
}

// Sets up one organisation in which a project, a task and a session all still carry the
// placeholder title, with one user message and one assistant reply: the state right after a first
// turn. Tests change single rows from there, choose a default model and an answer, run updater_,
// and read the outcome back with now(). The dialect parameter repeats each test on both databases.
class Titles : public test::ConversationDbTest {
 protected:
  void SetUp() override {
    ConversationDbTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // lines below would go on with a database that may not be there.
    if (HasFatalFailure()) return;
    llmprotocol::init(platform::system_clock());
    // One guard, given the loopback range, serves both the manager's chat client and the caller's
    // client.
    auto guard = platform::http::OutboundGuard::create({"127.0.0.0/8"});
    ASSERT_TRUE(guard);
    auto manager = std::make_shared<llm::ManagerDb>(db_, chatflow::new_chat_http_client(*guard), nullptr, &clock_);
    platform::http::ClientOptions opts;
    opts.outbound_guard = *guard;
    auto caller = std::make_shared<llm::CallerHTTP>(platform::http::Client(opts), std::make_shared<llm::RecorderDb>(db_));
    invoker_ = std::make_shared<modelrouter::ModelRouter>(manager, caller);
    bus_ = std::make_shared<test::BusRecorder>();

    alice_ = add_member(1, "alice");
    apollo_ = add_project(1, kFallback, alice_.uin());
    task_ = add_task(1, apollo_.project.id, kFallback);
    // add_session is given no title, so the placeholder is set and saved in a second step. Without
    // it the session would not start from the same title as the project and the task.
    session_ = add_session(1, alice_.uin(), "task", apollo_.project.id, task_.id);
    session_.title = kFallback;
    ASSERT_TRUE(sql::save(ctx_, db_, session_));
    add_message(session_, "user", kFirstMessage, alice_.uin());
    reply_ = add_message(session_, "assistant", "已整理完成", std::nullopt, "Nova", 5);

    updater_ = new_work_title_updater(db_, bus_, invoker_);
    // The updater reads the test clock, which lets a test state the exact time that ends up in
    // rows and events.
    updater_.clock = &clock_;
  }

  // Not part of SetUp, because one case needs an organisation without a default model. The updater
  // is never told a model name; it finds this row through the organisation and the default flag.
  void default_model() {
    types::LLMModel m;
    m.org_id = 1;
    m.code = "llm_fake";
    m.name = "fake-default";
    m.provider = "openai";
    m.model_name = "fake-default";
    m.base_url = llm::normalize_llm_base_url(llm_.root_url());
    m.base_url_has_v1 = true;
    m.api_key_encrypted = "sk-fake";
    m.status = "active";
    m.is_default = true;
    ASSERT_TRUE(db::create_llm_model(ctx_, db_, m));
  }
  // Scripts one model turn holding the three titles as JSON inside a code fence, so the tests also
  // pass through the fence handling of the parser.
  void answer(std::string project, std::string task, std::string session) {
    boost::json::object o{{"project_title", project}, {"task_title", task}, {"session_title", session}};
    llm_.script({testing::FakeTurn::say("```json\n" + boost::json::serialize(o) + "\n```")});
  }

  struct Now {
    types::Project project;
    types::Task task;
    types::Session session;
  };
  // Reads the rows again, since the fixture's own members are copies from before the update and do
  // not follow what the updater saves. The double dereference has no check of its own, so the
  // three rows must exist.
  Now now() {
    Now n;
    n.project = **sql::first<types::Project>(ctx_, db_, sql::where("id = ?", {apollo_.project.id}));
    n.task = **sql::first<types::Task>(ctx_, db_, sql::where("id = ?", {task_.id}));
    n.session = **sql::first<types::Session>(ctx_, db_, sql::where("id = ?", {session_.id}));
    return n;
  }

  static constexpr const char* kFallback = "表格 帮我整理季度报告";  // the first message as shown
  // The chip has a label, "表格", and a code, "xlsx". The label belongs to the title as shown and
  // the code to the prompt, so the tests can tell the two renderings apart.
  static constexpr const char* kFirstMessage = "<skill-chip data-code=\"xlsx\">表格</skill-chip> 帮我整理季度报告";

  // Declared first and therefore destroyed last, so the fake provider outlives the router and the
  // updater that send requests to it.
  testing::FakeLlm llm_;
  std::shared_ptr<modelrouter::ModelRouter> invoker_;
  std::shared_ptr<test::BusRecorder> bus_;
  test::Member alice_;
  test::ProjectRows apollo_;
  types::Task task_;
  types::Session session_;
  types::SessionMessage reply_;
  WorkTitleUpdater updater_;
};

TEST_P(Titles, AFirstReplyRenamesProjectTaskAndSession) {
  default_model();
  answer("季度报告", "整理季度数据。", "");
  // Moves the clock away from the time at which the rows were made. Otherwise the check on
  // updated_at could pass without the task having been saved.
  clock_.advance(5s);
  const auto at = clock_.now();
  ASSERT_TRUE(updater_.update_after_first_turn(ctx_, session_.public_id, "已整理完成"));

  auto n = now();
  EXPECT_EQ(n.project.name, "季度报告");
  EXPECT_EQ(n.task.title, "整理季度数据");
  EXPECT_EQ(n.session.title, "整理季度数据");  // no session title: the task's
  EXPECT_TRUE(metadata_has_attempt(n.project.metadata));
  EXPECT_TRUE(metadata_has_attempt(n.task.metadata));
  EXPECT_TRUE(metadata_has_attempt(n.session.metadata));
  EXPECT_EQ(n.task.updated_at, at);

  // A single request yields all three titles.
  auto chats = llm_.chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  auto body = boost::json::parse(chats[0].body).as_object();
  EXPECT_EQ(body.at("temperature").as_double(), 0.1);
  EXPECT_EQ(body.at("response_format").at("type").as_string(), "json_object");
  const std::string prompt(body.at("messages").at(0).at("content").as_string());
  EXPECT_NE(prompt.find("xlsx 帮我整理季度报告"), std::string::npos) << prompt;  // the chip as its code
  EXPECT_NE(prompt.find("已整理完成"), std::string::npos);

  // Announced on the session's state lane and the project's notify subject.
  ASSERT_EQ(bus_->sent.size(), 2u);
  EXPECT_EQ(bus_->sent[0].first, "org.1.session." + session_.public_id + ".run.state");
  auto env = platform::json::decode<messaging::RunEventEnvelope>(bus_->sent[0].second);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->body.event, "work.title.updated");
  // The session event uses the clock's milliseconds as its sequence number, and the same number
  // again in its id after the session's public id.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  EXPECT_EQ(env->body.seq, ms);
  EXPECT_EQ(env->id, "work-title:" + session_.public_id + ":" + std::to_string(ms));
  ASSERT_TRUE(env->body.payload.work_title);
  EXPECT_EQ(env->body.payload.work_title->project_name, "季度报告");
  EXPECT_EQ(bus_->sent[1].first, "org.1.project." + std::to_string(apollo_.project.id) + ".notify");
  auto global = platform::json::decode<GlobalEventPayload>(bus_->sent[1].second);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->type, "work.title.updated");
  // The project notification carries no sequence of its own, unlike the session event above.
  EXPECT_EQ(global->seq, 0);

  // Attempted once: a second run changes nothing and asks nobody.
  answer("别的", "别的", "别的");
  ASSERT_TRUE(updater_.update_after_first_turn(ctx_, session_.public_id, "已整理完成"));
  EXPECT_EQ(now().task.title, "整理季度数据");
  // The fake keeps counting across both runs, so a total of 1 means the second run sent no
  // request.
  EXPECT_EQ(llm_.chat_requests().size(), 1u);
}

TEST_P(Titles, WhatIsReplaced) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string project_answer;
    std::string want_project, want_task, want_session;
  };
  // The lambdas capture the fixture and not its rows, so each one works on the project, task and
  // session made by the latest SetUp. A null function leaves the starting state as it is.
  const std::vector<Row> rows{
      {"a project named after a chat and an empty task title are replaceable",
       [this] {
         apollo_.project.name = "与Nova对话";
         ASSERT_TRUE(sql::save(ctx_, db_, apollo_.project));
         task_.title = "";
         ASSERT_TRUE(sql::save(ctx_, db_, task_));
       },
       "季度报告", "季度报告", "整理数据", "会话"},
      {"a name the user changed stays", [this] {
         apollo_.project.name = "Q3 财报";
         ASSERT_TRUE(sql::save(ctx_, db_, apollo_.project));
       },
       "季度报告", "Q3 财报", "整理数据", "会话"},
      {"a session titled by hand is not attempted", [this] {
         session_.title_manually_set = true;
         ASSERT_TRUE(sql::save(ctx_, db_, session_));
       },
       "季度报告", "季度报告", "整理数据", kFallback},
      {"not the project's first task: the project keeps its name", [this] {
         // Dating this task an hour ahead makes the one added next the older of the two. Only the
         // project's name depends on that; the task and the session are still renamed.
         task_.created_at = clock_.now() + 1h;
         ASSERT_TRUE(sql::save(ctx_, db_, task_));
         add_task(1, apollo_.project.id, "older");
       },
       "季度报告", kFallback, "整理数据", "会话"},
      {"an empty project title falls back to the task title", nullptr, "", "整理数据", "整理数据", "会话"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // GoogleTest calls SetUp once per test, so each row tears the fixture down and builds it
    // again. Without this the titles and markers of one row would decide the result of the next.
    TearDown();
    SetUp();
    default_model();
    // An ASSERT inside the lambda ends only the lambda. This macro makes such a failure end the
    // test too.
    if (row.arrange) ASSERT_NO_FATAL_FAILURE(row.arrange());
    answer(row.project_answer, "整理数据", "会话");
    ASSERT_TRUE(updater_.update_after_first_turn(ctx_, session_.public_id, "已整理完成"));
    auto n = now();
    EXPECT_EQ(n.project.name, row.want_project);
    EXPECT_EQ(n.task.title, row.want_task);
    EXPECT_EQ(n.session.title, row.want_session);
  }
}

// The project's fallbacks go in order: its own title, the task's, then the session's. The task has
// no such chain and keeps its name.
TEST_P(Titles, EmptyProjectAndTaskTitlesFallBackToTheSessionTitle) {
  default_model();
  answer("", "", "会话标题");
  ASSERT_TRUE(updater_.update_after_first_turn(ctx_, session_.public_id, ""));
  auto n = now();
  EXPECT_EQ(n.project.name, "会话标题");
  EXPECT_EQ(n.task.title, kFallback);  // an empty one leaves the title
  EXPECT_EQ(n.session.title, "会话标题");
}

TEST_P(Titles, NotAFirstTurn) {
  default_model();
  answer("季度报告", "整理数据", "会话");
  // The second assistant reply is what makes this a later turn. The updater then returns success
  // but leaves no marker, calls no model and publishes nothing.
  add_message(session_, "assistant", "second reply", std::nullopt, "Nova", 5);
  ASSERT_TRUE(updater_.update_after_first_turn(ctx_, session_.public_id, "second reply"));
  auto n = now();
  EXPECT_EQ(n.task.title, kFallback);
  EXPECT_FALSE(metadata_has_attempt(n.task.metadata));
  EXPECT_TRUE(llm_.chat_requests().empty());
  EXPECT_TRUE(bus_->sent.empty());
}

// A failed attempt is returned as an error, yet the markers are saved on all three rows, the
// project keeps its name and no event is sent.
TEST_P(Titles, AFailedGenerationStillRecordsTheAttempt) {
  struct Row {
    const char* name;
    bool model;
    std::string error_prefix;
  };
  for (const Row& row : {Row{"no default model", false, "no default LLM model configured for org 1"},
                         Row{"the model fails", true, "generate title: "}}) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    if (row.model) {
      default_model();
      llm_.script({testing::FakeTurn::fail(500, "upstream down")});
    }
    auto st = updater_.update_after_first_turn(ctx_, session_.public_id, "已整理完成");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(row.error_prefix)) << st.error().message();
    auto n = now();
    EXPECT_EQ(n.project.name, kFallback);
    EXPECT_TRUE(metadata_has_attempt(n.project.metadata));
    EXPECT_TRUE(metadata_has_attempt(n.task.metadata));
    EXPECT_TRUE(metadata_has_attempt(n.session.metadata));
    EXPECT_TRUE(bus_->sent.empty());
  }
}

TEST_P(Titles, TheTaskKeepsWhatTheProjectorWroteMeanwhile) {
  default_model();
  answer("季度报告", "整理数据", "会话");
  // The run's completion lands between the job's read and its save.
  updater_.generate = [this](const platform::Context& ctx, const sql::Db& handle, modelrouter::Invoker* inv,
                             const WorkTitleGenerationInput& in) {
    EXPECT_TRUE(sql::update<types::Task>(ctx_, db_, sql::where("id = ?", {task_.id}),
                                         {sql::set("status", "pending_acceptance"),
                                          sql::set("result_summary", "报告已生成")}));
    return generate_short_work_titles_with_llm(ctx, handle, inv, in);
  };
  ASSERT_TRUE(updater_.update_after_first_turn(ctx_, session_.public_id, "已整理完成"));
  auto n = now();
  EXPECT_EQ(n.task.title, "整理数据");
  EXPECT_EQ(n.task.status, "pending_acceptance");
  EXPECT_EQ(n.task.result_summary, "报告已生成");
}

TEST_P(Titles, TheJobRunsOnlyForTaskSessionsAndOutlivesTheRequest) {
  default_model();
  answer("季度报告", "整理数据", "会话");
  SessionServiceImpl svc;
  svc.db = db_;
  svc.eventbus = bus_;
  svc.model_invoker = invoker_;
  svc.clock = &clock_;
  // Two sessions that must not start a job: one is not of type "task", the other is but has no
  // task bound to it.
  auto chat = add_session(1, alice_.uin(), "project", apollo_.project.id);
  auto unbound = add_session(1, alice_.uin(), "task", apollo_.project.id);
  {
    // The inner block destroys the pool before the checks, which count on its jobs being finished
    // by then.
    platform::BlockingPool pool(1);
    for (const auto* s : {&chat, &unbound}) schedule_first_turn_work_title_update(ctx_, &svc, pool, *s, &reply_, true);
  }
  EXPECT_TRUE(llm_.chat_requests().empty());

  auto [request, end] = platform::with_cancel(ctx_);
  {
    platform::BlockingPool pool(1);
    schedule_first_turn_work_title_update(request, &svc, pool, session_, &reply_, true);
    end();  // the request is over before the job runs
  }
  // The title has changed although the request was cancelled, so the job cannot be running under
  // the request's own cancellation.
  EXPECT_EQ(now().task.title, "整理数据");
  auto chats = llm_.chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  // The text comes from reply_, which shows that the scheduler hands the reply's content on to the
  // prompt.
  EXPECT_NE(chats[0].body.find("已整理完成"), std::string::npos);
}

// Runs each TEST_P above once per dialect, with the dialect in the test's name.
INSTANTIATE_TEST_SUITE_P(Dialects, Titles, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::conversation
