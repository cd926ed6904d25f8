// The dispatcher on a real nats-server: lanes, handlers, log fields and settlement.
#include "worker/command/dispatcher.hpp"

#include <nats/nats.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/logs/logs.hpp"
#include "infra/mq/nats_bus.hpp"
#include "infra/mq/nats_test_support.hpp"
#include "infra/mq/test_support.hpp"
#include "messaging/streams.hpp"
#include "messaging/subjects.hpp"
#include "testing/log_capture.hpp"
#include "worker/command/interaction/handler.hpp"
#include "worker/runtimehost/interaction_router.hpp"

namespace malvoss::worker::command {
namespace {

using infra::mq::testing::Got;
using infra::mq::testing::kPatience;
using infra::mq::testing::NatsPeer;
using infra::mq::testing::Running;
using platform::Context;
using platform::Status;

// The two ids differ, so swapping them would show up in subjects such as org.5.worker.7.cmd.run.
constexpr std::uint64_t kOrg = 5;
constexpr std::uint64_t kWorker = 7;

// Records each command it gets as "<lane> <command_type>" and logs "recorded <lane>" through
// the context it was handed, so the test sees that context's log fields.
class Recorder final : public RunHandler, public ControlHandler, public InteractionHandler, public FileHandler {
 public:
  // Filled from the lanes' callbacks while the test body waits on it and reads it.
  Got got;

  // The run lane is manual, so the recorder acknowledges the delivery itself; otherwise the later
  // check for "acked" on this lane could not hold.
  Status handle_run_command(const Context& ctx, messaging::WorkerCommandEnvelope env,
                            std::shared_ptr<infra::mq::ManualDelivery> delivery) override {
    (void)delivery->ack();
    return record(ctx, "cmd.run", env);
  }
  Status handle_control_command(const Context& ctx, messaging::WorkerCommandEnvelope env) override {
    return record(ctx, "cmd.control", env);
  }
  Status handle_interaction_command(const Context& ctx, messaging::WorkerCommandEnvelope env) override {
    return record(ctx, "cmd.interaction", env);
  }
  Status handle_file_command(const Context& ctx, messaging::WorkerCommandEnvelope env) override {
    return record(ctx, "cmd.file", env);
  }

 private:
  Status record(const Context& ctx, std::string_view lane, const messaging::WorkerCommandEnvelope& env) {
    // Logged before the command is added, so once wait_for has seen all the commands, their log
    // lines are there to be searched.
    core::logs::info_contextf(ctx, "recorded {}", lane);
    got.add(std::string(lane) + " " + env.body.command_type);
    return {};
  }
};

// The smallest envelope that parse_command accepts. The worker id is set in each one, while the
// request id, session id and assistant id stay empty until a test fills them.
messaging::WorkerCommandEnvelope command(std::string type, std::string id) {
  messaging::WorkerCommandEnvelope env;
  env.id = std::move(id);
  env.type = std::string(messaging::kMessageTypeWorkerCommand);
  env.body.command_type = std::move(type);
  env.route.org_id = kOrg;
  env.route.worker_id = kWorker;
  return env;
}

// Dereferences the result directly, as the ids are non-zero constants and the lanes are the known
// ones.
std::string subject(messaging::Lane lane) { return *messaging::worker_command_subject(kOrg, kWorker, lane); }

// The captured log line holding `needle`, or "".
std::string line_with(const std::string& text, std::string_view needle) {
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    // A last line without a newline runs to the end of the text. For "a\nb" the second round
    // starts at 2, takes "b" up to 3, and the next start of 4 ends the loop.
    if (end == std::string::npos) end = text.size();
    auto line = text.substr(at, end - at);
    if (line.find(needle) != std::string::npos) return line;
    at = end + 1;
  }
  return "";
}

// Tests the condition every 2 ms until kPatience has passed. The check after the loop still counts
// a condition that came true during the last sleep.
bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// Starts a server peer and a bus for each test. bus_ is declared after peer_ and therefore
// destroyed first, while the peer still exists.
class DispatcherIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.start();
    bus_ = peer_.bus();
    ASSERT_TRUE(bus_);
  }

  // Sends bytes as they are through JetStream, bypassing the envelope encoding, which is the way
  // to get broken JSON onto a lane. A failed ASSERT here leaves only this helper, not the calling
  // test.
  void publish_raw(messaging::Lane lane, std::string_view data) {
    jsErrCode jerr{};
    ASSERT_EQ(js_Publish(nullptr, peer_.js(), subject(lane).c_str(), data.data(), static_cast<int>(data.size()),
                         nullptr, &jerr),
              NATS_OK);
  }
  void publish(messaging::Lane lane, const messaging::WorkerCommandEnvelope& env) {
    ASSERT_TRUE(bus_->publish(Context::background(), subject(lane), env).has_value());
  }
  // Asks about the lane's durable consumer on the command stream, so it shows what the server
  // recorded and not what the handlers believe.
  std::string settled(messaging::Lane lane) {
    return peer_.settled(std::string(messaging::kWorkerCmdStream), messaging::worker_lane_consumer(kOrg, kWorker, lane),
                         true);
  }
  Dispatcher make(Handlers handlers) {
    auto d = Dispatcher::create(kOrg, kWorker, bus_.get(), std::move(handlers));
    // ASSERT_TRUE would not compile here, since it returns without a value and this function
    // returns a Dispatcher. The streamed error text is evaluated only when the check fails.
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return std::move(*d);
  }

  NatsPeer peer_;
  std::unique_ptr<infra::mq::NatsBus> bus_;
};

TEST_F(DispatcherIntegration, EachLaneReachesItsHandlerWithItsLogFields) {
  testing::CapturedLogs logs;
  auto rec = std::make_shared<Recorder>();
  // One recorder fills all four roles, so a single list shows which method each lane reached.
  auto dispatcher = make({rec, rec, rec, rec});
  // Declared after the dispatcher it refers to, and so destroyed before it.
  Running running([&](const Context& ctx) { return dispatcher.run(ctx); });

  // This command carries all four log fields; the control command below carries only the worker
  // id, which covers both the present and the absent case.
  auto run = command("agent.run", "c-run");
  run.trace.req_id = "req-1";
  run.route.session_id = "sess-1";
  run.route.assistant_id = 42;
  publish(messaging::kLaneRun, run);
  auto control = command("run.cancel", "c-ctl");  // only worker_id among the fields
  publish(messaging::kLaneControl, control);
  publish(messaging::kLaneInteraction, command("approval.resolve", "c-int"));
  publish(messaging::kLaneFile, command("project.file.restore", "c-file"));

  ASSERT_TRUE(rec->got.wait_for(4));
  auto got = rec->got.items();
  // The lanes run on separate threads, so the order of arrival is not fixed and the list is sorted
  // before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"cmd.control run.cancel", "cmd.file project.file.restore",
                                           "cmd.interaction approval.resolve", "cmd.run agent.run"}));
  const auto text = logs.text();
  // The first match is enough, as each lane gets one command in this test.
  auto run_line = line_with(text, "recorded cmd.run");
  EXPECT_NE(run_line.find(R"("req_id":"req-1")"), std::string::npos) << run_line;
  EXPECT_NE(run_line.find(R"("session_id":"sess-1")"), std::string::npos) << run_line;
  EXPECT_NE(run_line.find(R"("assistant_id":42)"), std::string::npos) << run_line;
  EXPECT_NE(run_line.find(R"("worker_id":7)"), std::string::npos) << run_line;
  auto control_line = line_with(text, "recorded cmd.control");
  EXPECT_NE(control_line.find(R"("worker_id":7)"), std::string::npos) << control_line;
  EXPECT_EQ(control_line.find("req_id"), std::string::npos) << control_line;
  EXPECT_EQ(control_line.find("session_id"), std::string::npos) << control_line;
  EXPECT_EQ(control_line.find("assistant_id"), std::string::npos) << control_line;
  // The sequence is 1 because the run command is the first message published to the new stream.
  EXPECT_NE(line_with(text, "worker received run cmd delivery: subject=org.5.worker.7.cmd.run stream_seq=1"), "");
  EXPECT_NE(line_with(text, "Command dispatcher starting lane cmd.run on topic org.5.worker.7.cmd.run (manual=true)"),
            "");
  EXPECT_NE(line_with(text, "starting lane cmd.file on topic org.5.worker.7.cmd.file (manual=false)"), "");

  // Cancelling ends all four lanes and run returns nothing.
  auto st = running.stop();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  // The state is kept by the server, so it can still be read after the dispatcher has stopped. The
  // run lane was acknowledged by the recorder, the others by the bus.
  for (auto lane : {messaging::kLaneRun, messaging::kLaneControl, messaging::kLaneInteraction, messaging::kLaneFile}) {
    EXPECT_EQ(settled(lane), "acked") << lane;
  }
}

TEST_F(DispatcherIntegration, UnparsableCommandsAreSettledWithoutReachingTheHandlers) {
  testing::CapturedLogs logs;
  auto rec = std::make_shared<Recorder>();
  auto dispatcher = make({rec, rec, rec, rec});
  Running running([&](const Context& ctx) { return dispatcher.run(ctx); });

  // Well-formed JSON with the wrong type passes the decoder and fails the type check; the control
  // message below fails in the decoder already. Together they cover both errors of parse_command.
  auto event = command("agent.run", "c-ev");
  event.type = "run.event";
  publish(messaging::kLaneRun, event);
  publish_raw(messaging::kLaneControl, "{not json");

  // The handlers are not called in this test, so there is nothing to wait for in the recorder; the
  // log lines are the sign that both messages were handled.
  ASSERT_TRUE(eventually([&] {
    auto t = logs.text();
    return t.find("Failed to parse run command") != std::string::npos &&
           t.find("Failed to parse control command") != std::string::npos;
  }));
  // Terminated and acknowledged: nothing pending, nothing delivered again.
  EXPECT_EQ(settled(messaging::kLaneRun), "acked");
  EXPECT_EQ(settled(messaging::kLaneControl), "acked");
  // The quotes around the type appear escaped because the message is itself a string inside a JSON
  // log line.
  EXPECT_NE(line_with(logs.text(), R"(Failed to parse run command: unexpected message type: \"run.event\")"), "")
      << logs.text();
  EXPECT_NE(line_with(logs.text(), "Failed to parse control command: unmarshal worker command: "), "");
  EXPECT_TRUE(running.stop().has_value());
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr{};
  ASSERT_EQ(js_GetConsumerInfo(&ci, peer_.js(), std::string(messaging::kWorkerCmdStream).c_str(),
                               messaging::worker_lane_consumer(kOrg, kWorker, messaging::kLaneRun).c_str(), nullptr,
                               &jerr),
            NATS_OK);
  // Zero shows that the message was terminated at once and not left to time out and come back.
  EXPECT_EQ(ci->NumRedelivered, 0);
  // The library allocates the consumer info, and the caller has to release it.
  jsConsumerInfo_Destroy(ci);
  EXPECT_EQ(rec->got.items(), std::vector<std::string>{});
}

TEST_F(DispatcherIntegration, InteractionLaneErrorsAreLoggedAndAcknowledged) {
  testing::CapturedLogs logs;
  auto rec = std::make_shared<Recorder>();
  auto router = std::make_shared<runtimehost::InteractionRouter>();
  // A real interaction handler with an empty router takes the third place, so the errors come from
  // the code used in the worker and not from the recorder.
  auto dispatcher = make({rec, rec, std::make_shared<interaction::Handler>(router), rec});
  Running running([&](const Context& ctx) { return dispatcher.run(ctx); });

  publish(messaging::kLaneInteraction, command("question.answer", "c-q"));  // no payload
  auto approval = command("approval.resolve", "c-a");                        // no trace request_id
  // The payload is valid, so this command gets past decoding and fails only at the lookup of the
  // approval.
  approval.body.payload = platform::json::RawJson{R"({"action":"approve"})"};
  publish(messaging::kLaneInteraction, approval);

  // Waits for the message of the second command; both use the same lane, and the lines of the
  // first are expected to be there by then.
  ASSERT_TRUE(eventually([&] { return logs.text().find("Failed to resolve approval") != std::string::npos; }));
  const auto text = logs.text();
  EXPECT_NE(line_with(text, "Failed to decode question payload: command payload is empty"), "") << text;
  // The handler logs the cause and also returns it, and the dispatcher logs the returned error a
  // second time under its own prefix.
  EXPECT_NE(line_with(text, "Interaction command handler error: command payload is empty"), "");
  // The two blanks are intended: the request id between them is empty.
  EXPECT_NE(line_with(text, "Failed to resolve approval: approval  not found"), "") << text;
  EXPECT_EQ(settled(messaging::kLaneInteraction), "acked");
  EXPECT_TRUE(running.stop().has_value());
}

// Needs no server, since create only checks its arguments.
TEST(Dispatcher, CreateChecksItsInputsInOrder) {
  // Never subscribed through: every case fails before.
  struct Unused final : infra::mq::Subscriber {
    Status subscribe(const Context&, std::string_view, std::string_view, infra::mq::MessageHandler) override {
      return platform::fail("unused");
    }
    Status subscribe_from(const Context&, std::string_view, std::int64_t, infra::mq::MessageHandler) override {
      return platform::fail("unused");
    }
    Status subscribe_manual_durable(const Context&, std::string_view, std::string_view,
                                    infra::mq::MessageHandler) override {
      return platform::fail("unused");
    }
  } unused;
  auto rec = std::make_shared<Recorder>();
  // Typed as the base pointer so that it can be placed in the table next to nullptr.
  infra::mq::Subscriber* sub = &unused;
  struct Case {
    std::uint64_t org, worker;
    infra::mq::Subscriber* sub;
    Handlers handlers;
    std::string want;
  };
  // The first three rows lack everything from the checked input onwards, so they also prove the
  // order: with nothing set at all, the org id is reported. The other rows leave out one handler
  // each.
  const std::vector<Case> cases = {
      {0, 0, nullptr, {}, "worker org_id is required"},
      {5, 0, nullptr, {}, "worker worker_id is required"},
      {5, 7, nullptr, {}, "subscriber is required"},
      {5, 7, sub, {nullptr, rec, rec, rec}, "run handler is required"},
      {5, 7, sub, {rec, nullptr, rec, rec}, "control handler is required"},
      {5, 7, sub, {rec, rec, nullptr, rec}, "interaction handler is required"},
      {5, 7, sub, {rec, rec, rec, nullptr}, "file handler is required"},
  };
  for (const auto& c : cases) {
    auto d = Dispatcher::create(c.org, c.worker, c.sub, c.handlers);
    // Stops before error() is read, which is only valid on a failed result.
    ASSERT_FALSE(d.has_value()) << c.want;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

}  // namespace
}  // namespace malvoss::worker::command
