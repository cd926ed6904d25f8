// The automation road through the API: an interval automation created over HTTP comes due on
// the assembly's ManualClock, the scheduler's loops plan and dispatch it, the instruction is
// posted with its outbox row, and the outbox dispatcher puts the run command on the worker's
// run lane on a real nats-server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "adapter/permission/service.hpp"
#include "adapter/user.hpp"
#include "api/apitest/answer.hpp"
#include "api/apitest/assembly.hpp"
#include "api/handler/automation.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/mq/nats_test_support.hpp"
#include "messaging/commands.hpp"
#include "messaging/streams.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/model.hpp"
#include "service/automation/scheduler.hpp"
#include "service/conversation/dispatcher.hpp"
#include "service/conversation/poster.hpp"
#include "types/catalogue.hpp"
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
    ASSERT_NO_FATAL_FAILURE(nats_.start());
    bus_ = nats_.bus();
    ASSERT_TRUE(bus_);
    const auto& db = a_->db();
    auto perm = adapter::permission::new_permission_service(db);
    AutomationHandler(am::new_automation_service({db, perm, &a_->clock()}), a_->pool())
        .register_routes(a_->engine().org());
    ASSERT_TRUE(a_->serve());
    ASSERT_TRUE(a_->add_teammate("default"));
    auto m = a_->sign_up("alice@example.com");
    ASSERT_TRUE(m) << m.error().message();
    alice_ = *m;
    add_default_model();

    // The server's posting path: the poster wakes the outbox dispatcher after each commit.
    conv::ReliableTaskDispatcherOptions outbox;
    outbox.clock = &a_->clock();
    outbox_ = std::make_shared<conv::ReliableTaskDispatcher>(db, bus_, nullptr, outbox);
    auto poster = std::make_shared<conv::MessagePoster>();
    poster->db = db;
    poster->perm = perm;
    poster->eventbus = bus_;
    poster->user_repo = adapter::new_user(db);
    poster->dispatch_enabled = true;
    poster->clock = &a_->clock();
    std::weak_ptr<conv::ReliableTaskDispatcher> wake = outbox_;
    poster->on_queued = [wake] {
      if (auto d = wake.lock()) d->wake();
    };
    poster_ = poster;
  }

  void TearDown() override {
    scope_.second();
    if (scheduler_) scheduler_->join();
    if (outbox_thread_.joinable()) outbox_thread_.join();
  }

  void add_default_model() {
    types::LLMModel m;
    m.org_id = alice_.org_id;
    m.code = "gpt";
    m.name = "GPT";
    m.provider = "openai";
    m.model_name = "gpt-4o";
    m.base_url = "https://api.example.com/v1";
    m.base_url_has_v1 = true;
    m.api_key_encrypted = "sk-test";
    m.max_tokens = 4096;
    m.is_default = true;
    ASSERT_TRUE(sql::create(a_->ctx(), a_->db(), m));
  }

  // The scheduler and the outbox dispatcher on the assembly's clock, as the server starts them.
  void start_loops() {
    am::AutomationSchedulerDeps deps;
    deps.db = a_->db();
    deps.poster = poster_;
    deps.clock = &a_->clock();
    scheduler_ = am::start_automation_scheduler(scope_.first, std::move(deps));
    ASSERT_TRUE(scheduler_);
    auto outbox = outbox_;
    auto ctx = scope_.first;
    outbox_thread_ = std::thread([outbox, ctx] { outbox->run(ctx); });
    // Every loop has made its first pass once its ticker is armed.
    ASSERT_TRUE(eventually([&] { return a_->clock().pending() >= 3; }));
  }

  boost::json::object data(std::string_view path, const std::string& body) const {
    auto r = a_->post(path, body, alice_.token);
    EXPECT_TRUE(answers(r, {})) << path;
    auto o = parse_answer(r);
    return o.contains("data") && o["data"].is_object() ? o["data"].as_object() : boost::json::object{};
  }

  std::unique_ptr<Assembly> a_;
  infra::mq::testing::NatsPeer nats_;
  std::shared_ptr<infra::mq::NatsBus> bus_;
  std::shared_ptr<conv::ReliableTaskDispatcher> outbox_;
  std::shared_ptr<const conv::MessagePoster> poster_;
  Member alice_;
  // The process context of the loops.
  std::pair<platform::Context, platform::CancelFunc> scope_ = platform::with_cancel(platform::Context::background());
  std::unique_ptr<am::AutomationScheduler> scheduler_;
  std::thread outbox_thread_;
};

TEST_F(AutomationRoadIntegration, AnIntervalAutomationIsPlannedDispatchedAndPosted) {
  auto created = data("/v1/CreateAutomation",
                      R"({"name":"Digest","instruction":"Summarise the news","schedule_mode":"interval",)"
                      R"("schedule":{"interval":{"interval_minutes":5}},"timezone":"Asia/Shanghai"})");
  const std::string id = str(created["public_id"]);
  ASSERT_FALSE(id.empty());
  const std::string id_body = R"({"public_id":")" + id + R"("})";
  ASSERT_NO_FATAL_FAILURE(start_loops());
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
  const std::string subject = "org." + std::to_string(alice_.org_id) + ".worker.1.cmd.run";
  messaging::WorkerCommandEnvelope command;
  ASSERT_TRUE(eventually([&] {
    natsMsg* got = nullptr;
    jsErrCode jerr{};
    if (js_GetLastMsg(&got, nats_.js(), std::string(messaging::kWorkerCmdStream).c_str(), subject.c_str(), nullptr,
                      &jerr) != NATS_OK)
      return false;
    auto st = platform::json::decode_into(std::string_view(natsMsg_GetData(got), natsMsg_GetDataLength(got)), command);
    natsMsg_Destroy(got);
    return static_cast<bool>(st);
  })) << "no run command on " << subject;
  EXPECT_EQ(command.trace.task_id, str(exec["task_public_id"]));
}

}  // namespace
}  // namespace malvoss::api::handler
