/*
 * Runs the automation runner through the real router, registry and connection, with only the
 * agent's end scripted. A sweep's request travels from the runner through RouterRequester and the
 * router to ScriptedAgent::write, which records the frame and delivers the scripted answer to the
 * connection. The tests then compare the recorded frames and the automation's stored row. The
 * clock is manual, so times are exact and a sweep happens only when a test calls for one.
 */
#include "controlplane/automation/router_requester.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "agentd/protocol/frame.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::controlplane::automation {
namespace {

using namespace std::chrono_literals;
using store::Automation;
namespace sql = platform::sql;
namespace protocol = agentd::protocol;
namespace json = platform::json;

const TimePoint kT0 = TimePoint{} + std::chrono::seconds(1'750'000'000);

// The agent's side of a node connection: answers each request frame from a script by method;
// a method without a script is left unanswered.
class ScriptedAgent : public node::Writer {
 public:
  struct Answer {
    std::string result;
    std::optional<protocol::FrameError> error;
  };
  // write() reads this without the lock, so a test may change it only while no sweep is running.
  std::map<std::string, Answer> script;
  node::Connection* conn = nullptr;  // the fixture owns it; the connection owns this writer

  platform::Status close() override { return {}; }
  platform::Status write(const Context&, const node::Frame& frame) override {
    {
      // Guards the record against a test thread that polls frames() while a sweep is writing. The
      // lock is released before the answer is delivered.
      std::lock_guard lk(mu_);
      frames_.push_back(frame);
    }
    auto it = script.find(frame.method);
    if (it == script.end()) return {};
    node::Frame resp;
    resp.type = std::string(protocol::kFrameResponse);
    // Echoing the request's id ties the answer to the request that waits for it.
    resp.id = frame.id;
    if (it->second.error) {
      resp.error = it->second.error;
    } else {
      resp.result = json::RawJson{it->second.result};
    }
    conn->deliver(resp);
    return {};
  }
  std::vector<node::Frame> frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<node::Frame> frames_;
};

// Connects one scripted agent as node n_1 and opens an in-memory store on the manual clock.
class RouterRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::StoreOptions o;
    o.clock = &clock_;
    o.log_sink = [](std::string_view) {};
    auto s = store::Store::open(":memory:", o);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    agent_ = std::make_shared<ScriptedAgent>();
    auto conn = std::make_shared<node::Connection>("n_1", agent_);
    // A raw pointer, because the connection already holds the agent through a shared pointer and
    // one in return would form a cycle. After SetUp the test relies on the registry to keep the
    // connection alive.
    agent_->conn = conn.get();
    node::Info info;
    info.id = "n_1";
    registry_.register_connection(conn, info);
    agent_->script["session.create"] = {R"({"id":"ses_1","title":""})", std::nullopt};
    agent_->script["session.prompt"] = {R"({"ok":true})", std::nullopt};
  }
  void TearDown() override {
    registry_.close_all();
    EXPECT_TRUE(store_->close());
  }
  void add(std::string id, std::string node = "n_1") {
    Automation a;
    a.id = std::move(id);
    a.user_id = "u1";
    a.name = "nightly";
    a.node_id = std::move(node);
    a.directory = "/srv/repo";
    a.prompt = "run the checks";
    a.interval_seconds = 600;
    a.enabled = true;
    a.next_run_at = kT0 - 1min;
    ASSERT_TRUE(store_->create_automation(ctx_, &a));
  }
  Automation load(std::string_view id) {
    auto a = sql::first<Automation>(ctx_, store_->db(), sql::where("id = ?", {id}));
    EXPECT_TRUE(a && *a);
    // A missing row yields a default Automation, so the test goes on to failed expectations
    // instead of dereferencing nothing.
    return a && *a ? **a : Automation{};
  }
  Runner runner() {
    RunnerOptions o;
    // Failed runs belong in the automation's row; a warning would mean the store itself failed, so
    // it fails the test.
    o.warn = [](const std::string& w) { ADD_FAILURE() << w; };
    return Runner(store_, requester_, o);
  }

  Context ctx_ = Context::background();
  platform::ManualClock clock_{kT0};
  std::shared_ptr<store::Store> store_;
  // Members are built in the order of declaration: the registry takes the clock, the router the
  // registry, the requester the router. Keep that order.
  node::Registry registry_{clock_};
  node::Router router_{&registry_, nullptr};
  std::shared_ptr<RouterRequester> requester_ = std::make_shared<RouterRequester>(router_);
  std::shared_ptr<ScriptedAgent> agent_;
};

TEST_F(RouterRunnerTest, AgentGetsCreateThenPrompt) {
  add("a1");
  runner().sweep(ctx_);
  const auto frames = agent_->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].method, "session.create");
  EXPECT_EQ(frames[0].params.text, R"({"directory":"/srv/repo"})");
  EXPECT_EQ(frames[1].method, "session.prompt");
  // The due time, not the time of the run, goes into the key: 1750000000 - 60 gives 1749999940.
  const auto due = std::chrono::floor<std::chrono::seconds>((kT0 - 1min).time_since_epoch()).count();
  EXPECT_EQ(frames[1].params.text, R"({"session_id":"ses_1","text":"run the checks","idempotency_key":"automation:a1:)" +
                                       std::to_string(due) + R"(:ses_1"})");
  const Automation a = load("a1");
  EXPECT_EQ(a.last_status, "ok");
  EXPECT_EQ(a.last_error, "");
  EXPECT_EQ(a.last_session_id, "ses_1");
  // The clock never moved, so the run ended at kT0 and the 600 s interval counts from there.
  EXPECT_EQ(a.next_run_at, kT0 + 10min);
}

TEST_F(RouterRunnerTest, FailuresAreRecorded) {
  // Asking the router directly captures its offline message, so the comparison below does not
  // depend on the wording.
  const auto offline = router_.request(ctx_, "n_gone", "session.create", json::RawJson{"{}"});
  ASSERT_FALSE(offline);
  add("off", "n_gone");
  runner().sweep(ctx_);
  Automation a = load("off");
  EXPECT_EQ(a.last_status, "error");
  EXPECT_EQ(a.last_error, offline.error().message());
  EXPECT_EQ(a.last_session_id, "");
  EXPECT_EQ(a.last_run_at, kT0);
  EXPECT_EQ(a.next_run_at, kT0 + 10min);

  agent_->script["session.prompt"] = {"", protocol::FrameError{"agent_error", "prompt refused"}};
  // "off" is now due ten minutes later, so this sweep picks up only the new automation.
  add("bad");
  runner().sweep(ctx_);
  a = load("bad");
  EXPECT_EQ(a.last_status, "error");
  EXPECT_NE(a.last_error.find("prompt refused"), std::string::npos) << a.last_error;
  // The session was made before the prompt failed, and its id must still be recorded.
  EXPECT_EQ(a.last_session_id, "ses_1");

  agent_->script["session.prompt"] = {"", protocol::FrameError{"agent_error", std::string(600, 'z')}};
  add("long");
  runner().sweep(ctx_);
  a = load("long");
  // 500 bytes of message plus the ellipsis, which takes three bytes in UTF-8.
  EXPECT_EQ(a.last_error.size(), 500u + 3u);
  EXPECT_TRUE(a.last_error.ends_with(std::string(10, 'z') + "\u2026")) << a.last_error;
}

TEST_F(RouterRunnerTest, CancelMidRequestStillRecords) {
  agent_->script.erase("session.create");  // the agent never answers
  add("a1");
  add("a2");
  auto [ctx, cancel] = platform::with_cancel(ctx_);
  std::thread t([&, c = ctx] { runner().sweep(c); });
  // Waits up to about 2 s for the first frame, so the cancel lands while the request is unanswered
  // and not before the sweep has begun.
  for (int i = 0; i < 2000 && agent_->frames().empty(); ++i) std::this_thread::sleep_for(1ms);
  cancel();
  t.join();
  const Automation a = load("a1");
  EXPECT_EQ(a.last_status, "error");
  EXPECT_NE(a.last_error.find("context canceled"), std::string::npos) << a.last_error;
  EXPECT_EQ(a.lock_owner, "");
  // The sweep checks the context before it claims the next automation, so a2 stays untouched for a
  // later sweep.
  EXPECT_EQ(load("a2").lock_owner, "");
  EXPECT_EQ(load("a2").last_run_at, std::nullopt);
  EXPECT_EQ(agent_->frames().size(), 1u);
}

}  // namespace
}  // namespace malvoss::controlplane::automation
