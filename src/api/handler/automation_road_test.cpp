// The automation road through the API: an interval automation created over HTTP comes due on
// the assembly's ManualClock, the scheduler's loops plan and dispatch it, the instruction is
// posted with its outbox row, the outbox dispatcher puts the run command on the worker's run
// lane on a real nats-server, and the run's events, played as a worker publishes them, move the
// execution and its cron task on through the server's run projectors.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/permission/service.hpp"
#include "adapter/user.hpp"
#include "api/apitest/answer.hpp"
#include "api/apitest/assembly.hpp"
#include "api/apitest/session.hpp"
#include "api/handler/automation.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/mq/nats_bus.hpp"
#include "messaging/commands.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/model.hpp"
#include "runnable/projectors.hpp"
#include "service/automation/scheduler.hpp"
#include "service/conversation/poster.hpp"
#include "service/conversation/session_service.hpp"
#include "testing/nats_server.hpp"
#include "testing/run_publisher.hpp"
#include "types/automation.hpp"
#include "types/work.hpp"

namespace malvoss::api::handler {
namespace {

using namespace std::chrono_literals;
namespace am = service::automation;
namespace conv = service::conversation;
namespace sql = platform::sql;
using apitest::answers;
using apitest::Assembly;
using apitest::Member;
using apitest::parse_answer;

std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

// Waits for the loops' threads until `ready` holds, at most ten seconds.
template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

class AutomationRoadIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Assembly::start({.name = "automation_road"});
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    auto s = apitest::SessionFixture::start(*a_);
    ASSERT_TRUE(s) << s.error().message();
    s_ = std::move(*s);
    const auto& db = a_->db();
    AutomationHandler(am::new_automation_service({db, s_->perm(), &a_->clock()}), a_->pool())
        .register_routes(a_->engine().org());
    ASSERT_TRUE(a_->serve());
    auto m = a_->sign_up("alice@example.com");
    ASSERT_TRUE(m) << m.error().message();
    alice_ = *m;

    // The automations' poster as the server builds it: the session family's collaborators, each
    // committed post waking the outbox dispatcher.
    auto poster = std::make_shared<conv::MessagePoster>();
    poster->db = db;
    poster->perm = s_->perm();
    poster->eventbus = std::shared_ptr<infra::mq::EventBus>(&s_->bus(), [](infra::mq::EventBus*) {});
    poster->user_repo = adapter::new_user(db);
    poster->dispatch_enabled = true;
    poster->clock = &a_->clock();
    auto* fixture = s_.get();
    poster->on_queued = [fixture] { fixture->wake(); };
    poster_ = poster;
  }

  void TearDown() override {
    scope_.second();
    if (scheduler_) scheduler_->join();
    for (auto& t : projectors_) t.join();
  }

  // The server's background work on the assembly's clock: the automation scheduler, then the
  // session and task run-state projectors.
  void start_server_loops() {
    am::AutomationSchedulerDeps deps;
    deps.db = a_->db();
    deps.poster = poster_;
    deps.clock = &a_->clock();
    scheduler_ = am::start_automation_scheduler(scope_.first, std::move(deps));
    ASSERT_TRUE(scheduler_);
    // The outbox dispatcher's ticker and both loops' are armed once each made its first pass.
    ASSERT_TRUE(eventually([&] { return a_->clock().pending() >= 3; }));
    auto bus = std::shared_ptr<infra::mq::EventBus>(&s_->bus(), [](infra::mq::EventBus*) {});
    std::shared_ptr<const conv::SessionService> sessions = s_->service();
    runnable::ProjectorOptions opts;
    opts.run.clock = &a_->clock();
    opts.clock = &a_->clock();
    const auto ctx = scope_.first;
    const auto db = a_->db();
    projectors_.emplace_back(
        [ctx, sessions, bus, db, opts] { runnable::start_session_run_state_projector(ctx, sessions, bus, db, opts); });
    projectors_.emplace_back([ctx, bus, db, opts] { runnable::start_task_run_state_projector(ctx, bus, db, opts); });
  }

  boost::json::object data(std::string_view path, const std::string& body) const {
    auto r = a_->post(path, body, alice_.token);
    EXPECT_TRUE(answers(r, {})) << path;
    auto o = parse_answer(r);
    return o.contains("data") && o["data"].is_object() ? o["data"].as_object() : boost::json::object{};
  }

  std::unique_ptr<Assembly> a_;
  std::unique_ptr<apitest::SessionFixture> s_;
  std::shared_ptr<const conv::MessagePoster> poster_;
  Member alice_;
  // The process context of the loops.
  std::pair<platform::Context, platform::CancelFunc> scope_ = platform::with_cancel(platform::Context::background());
  std::unique_ptr<am::AutomationScheduler> scheduler_;
  std::vector<std::thread> projectors_;
};

TEST_F(AutomationRoadIntegration, AnIntervalAutomationRunsThroughToSucceeded) {
  auto created = data("/v1/CreateAutomation",
                      R"({"name":"Digest","instruction":"Summarise the news","schedule_mode":"interval",)"
                      R"("schedule":{"interval":{"interval_minutes":5}},"timezone":"Asia/Shanghai"})");
  const std::string id = str(created["public_id"]);
  ASSERT_FALSE(id.empty());
  const std::string id_body = R"({"public_id":")" + id + R"("})";
  ASSERT_NO_FATAL_FAILURE(start_server_loops());
  EXPECT_EQ(data("/v1/ListAutomationExecutions", id_body)["total"].to_number<std::int64_t>(), 0);

  a_->clock().advance(5min);
  boost::json::object exec;
  ASSERT_TRUE(eventually([&] {
    auto items = data("/v1/ListAutomationExecutions", id_body)["items"].as_array();
    if (items.size() != 1 || !items[0].as_object().contains("message_id")) return false;
    exec = items[0].as_object();
    return true;
  })) << "no dispatched execution";
  EXPECT_EQ(str(exec["trigger_type"]), "scheduled");
  EXPECT_EQ(str(exec["status"]), "queued");
  EXPECT_EQ(str(exec["scheduled_at"]), str(created["next_run_at"]));
  EXPECT_FALSE(str(exec["task_public_id"]).empty());

  // The instruction, posted as the owner's message with its outbox row.
  const auto message_id = exec["message_id"].to_number<std::uint64_t>();
  auto msgs = sql::find<types::SessionMessage>(a_->ctx(), a_->db(), sql::where("id = ?", {message_id}));
  ASSERT_TRUE(msgs && msgs->size() == 1);
  const auto& msg = msgs->front();
  EXPECT_EQ(msg.role, "user");
  EXPECT_EQ(msg.content, "Summarise the news");
  EXPECT_EQ(msg.sender_uin, alice_.uin);
  EXPECT_EQ(msg.metadata.type, "automation");
  ASSERT_TRUE(msg.metadata.extra.contains("source"));
  EXPECT_EQ(msg.metadata.extra.at("source").text, R"("automation")");
  auto rows = sql::find<types::ReliableTask>(a_->ctx(), a_->db(), sql::Query{});
  ASSERT_TRUE(rows && rows->size() == 1);

  // The outbox dispatcher puts the run command on the teammate's worker's run lane.
  auto command_text = s_->next_command(apitest::worker_lane(alice_.org_id, 1, "run"));
  ASSERT_TRUE(command_text) << command_text.error().message();
  auto command = platform::json::decode<messaging::WorkerCommandEnvelope>(*command_text);
  ASSERT_TRUE(command) << *command_text;
  EXPECT_EQ(command->trace.task_id, str(exec["task_public_id"]));

  // The worker plays the run: started, then the rest up to completed.
  auto pub = malvoss::testing::RunPublisher::connect(s_->nats().url());
  ASSERT_TRUE(pub) << pub.error().message();
  const auto& route = command->route;
  auto envelopes = malvoss::testing::run_envelopes(
      malvoss::testing::completed_run({.org_id = route.org_id,
                                       .session_id = route.session_id,
                                       .worker_id = route.worker_id,
                                       .worker_public_id = route.worker_public_id,
                                       .assistant_id = route.assistant_id,
                                       .assistant_public_id = route.assistant_public_id,
                                       .run_id = "run_road",
                                       .trace_id = command->trace.trace_id,
                                       .task_id = command->trace.task_id,
                                       .reply_to_message_ids = {std::to_string(message_id)}}));
  ASSERT_GE(envelopes.size(), 2u);
  ASSERT_EQ(envelopes.front().body.event, "run.started");
  ASSERT_EQ(envelopes.back().body.event, "run.completed");
  const std::string exec_body = R"({"public_id":")" + str(exec["public_id"]) + R"("})";
  auto status_becomes = [&](const std::string& want) {
    return eventually([&] { return str(data("/v1/GetAutomationExecution", exec_body)["status"]) == want; });
  };
  ASSERT_TRUE((*pub).publish_envelope(envelopes.front()));
  ASSERT_TRUE(status_becomes("running"));
  for (std::size_t i = 1; i < envelopes.size(); ++i) ASSERT_TRUE((*pub).publish_envelope(envelopes[i]));
  ASSERT_TRUE(status_becomes("succeeded"));

  auto done = data("/v1/GetAutomationExecution", exec_body);
  EXPECT_EQ(str(done["run_id"]), "run_road");
  EXPECT_TRUE(str(done["started_at"]).ends_with("Z"));
  EXPECT_TRUE(str(done["finished_at"]).ends_with("Z"));
  auto listed = data("/v1/ListAutomationExecutions", id_body)["items"].as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(str(listed[0].as_object()["status"]), "succeeded");
  auto automation = data("/v1/GetAutomation", id_body);
  EXPECT_EQ(str(automation["last_execution_status"]), "succeeded");
  EXPECT_FALSE(automation["has_active_execution"].as_bool());
  // The cron task ends "completed", not waiting for acceptance.
  std::string task_status;
  EXPECT_TRUE(eventually([&] {
    auto task = infra::db::get_task_by_public_id(a_->ctx(), a_->db(), alice_.org_id, str(exec["task_public_id"]));
    task_status = task && *task ? (*task)->status : "";
    return task_status == "completed";
  })) << task_status;
}

}  // namespace
}  // namespace malvoss::api::handler
