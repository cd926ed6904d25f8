/*
 * Checks the notifier from event to HTTP request, with devices, clock and push service faked and a
 * real Expo sender in between. The plain fixture calls handle() directly, which has sent or
 * dropped the event by the time it returns, so bodies, request counts and warnings can be compared
 * at once. The local-bus fixture runs run() on a thread instead: start() must see a probe arrive
 * before a test publishes, and stop() must join the thread before the notifier goes away. The last
 * tests do the same over a NATS server they start themselves, to cover shared delivery and
 * reconnection.
 */
#include "controlplane/push/push.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "infra/mq/local/bus.hpp"
#include "infra/mq/nats_bus.hpp"
#include "testing/fake_http.hpp"
#include "testing/nats_server.hpp"

namespace malvoss::controlplane::push {
namespace {

using namespace std::chrono_literals;
using event::Event;
using testing::FakeHttpServer;
using testing::FakeReply;

// The manual clock starts here and the events carry this time, so every window and offset in the
// tests is an exact distance from one instant.
const platform::TimePoint kT0 = platform::TimePoint{} + std::chrono::seconds(1'750'000'000);
constexpr const char* kPath = "POST /--/api/v2/push/send";
constexpr const char* kOk = R"({"data":[{"status":"ok","id":"x"}]})";

// `count` devices per node ("tok-0", ...); none for nodes named "empty…" or "probe".
class FakeDevices : public DeviceSource {
 public:
  // With the default of one device, each event that notifies makes exactly one message and one
  // HTTP request, which is why tests can equate request counts with events.
  explicit FakeDevices(int count = 1) : count_(count) {}
  // The counters are atomic because, with run(), the notifier calls this on its own threads while
  // the test thread reads them.
  Result<std::vector<store::Device>> list_devices_for_node(const Context&, std::string_view node_id) override {
    calls++;
    // The flag proves that an event came through the bus as far as the device lookup. The empty
    // list returned next keeps a probe from ever adding to the request count.
    if (node_id == "probe") probed = true;
    if (node_id.starts_with("empty") || node_id == "probe") return std::vector<store::Device>{};
    // Stands for a failing store; tests expect the text back in the warning "push: list devices:
    // db down".
    if (node_id == "broken") return platform::fail("db down");
    std::vector<store::Device> out(count_);
    for (int i = 0; i < count_; ++i) out[i].push_token = "tok-" + std::to_string(i);
    return out;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> probed{false};

 private:
  int count_;
};

// The data goes in as raw text, unparsed, so a test can pass empty or wrongly shaped JSON as
// easily as a valid permission.
Event permission(std::string session, std::string data, std::string node = "n1") {
  Event e;
  e.node_id = std::move(node);
  e.session_id = std::move(session);
  e.type = "permission.asked";
  e.data = json::RawJson{std::move(data)};
  e.time = kT0;
  return e;
}

// A completion carries no id in its data, so its time is what tells one run's end from the next;
// callers vary it on purpose.
Event completion(std::string session, std::string type, platform::TimePoint at, std::string node = "n1") {
  Event e;
  e.node_id = std::move(node);
  e.session_id = std::move(session);
  e.type = std::move(type);
  e.time = at;
  return e;
}

// Counts the sends that have come back, so a test can wait for them before stopping.
class CountingSender : public Sender {
 public:
  explicit CountingSender(std::shared_ptr<Sender> inner) : inner_(std::move(inner)) {}
  Status send(const Context& ctx, const std::vector<Message>& messages) override {
    auto st = inner_->send(ctx, messages);
    // Counts after the inner send has returned, whether it succeeded or failed. A request can
    // therefore already show at the fake server while it is stalled and not yet counted here.
    done++;
    return st;
  }
  // Polls for at most 2000 × 5 ms = 10 s and then reports false, so a lost send fails the test
  // instead of hanging it.
  bool wait_done(int n) {
    for (int i = 0; i < 2000 && done.load() < n; ++i) std::this_thread::sleep_for(5ms);
    return done.load() >= n;
  }
  std::atomic<int> done{0};

 private:
  std::shared_ptr<Sender> inner_;
};

// Notifiers are locals of the test bodies, so they are destroyed before the clock, the warning
// list and the fake server they point into.
class NotifierTest : public ::testing::Test {
 protected:
  // Every test scripts the push service once.
  void serve(std::vector<FakeReply> replies = {FakeReply::json(200, kOk)}) { fake_.on(kPath, std::move(replies)); }

  // Clock and warning sink in the given options are overwritten; other settings, such as the queue
  // size, pass through. Each call also replaces sender_, so after two calls wait_done() sees the
  // second notifier's sends only.
  std::unique_ptr<Notifier> make(std::shared_ptr<FakeDevices> devices, NotifierOptions o = {},
                                 std::vector<NotifierOption> opts = {}) {
    o.clock = &clock_;
    // Under run() warnings come from the notifier's threads, hence the lock here and the copy made
    // under it in warnings().
    o.warn = [this](const std::string& w) {
      std::lock_guard lk(mu_);
      warnings_.push_back(w);
    };
    sender_ = std::make_shared<CountingSender>(new_expo_sender_with_endpoint(fake_.url() + "/--/api/v2/push/send"));
    // The label turns "n1" into "Box n1", which titles show when a session has no usable title of
    // its own.
    return std::make_unique<Notifier>(std::move(devices), sender_,
                                      [](std::string_view node) { return "Box " + std::string(node); }, o,
                                      std::move(opts));
  }
  std::vector<std::string> warnings() {
    std::lock_guard lk(mu_);
    return warnings_;
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.body);
    return out;
  }

  Context ctx_ = Context::background();
  platform::ManualClock clock_{kT0};
  FakeHttpServer fake_;
  std::shared_ptr<CountingSender> sender_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

// Pins the exact JSON sent, including member order, so any change to the wire format shows up
// here. Permissions carry a high priority and their own channel; completions carry a kind and no
// priority.
TEST_F(NotifierTest, GoldenBodies) {
  serve();
  // The title for s1 must arrive trimmed as "Fix login", while the blank one for other sessions
  // falls back to "Box n1". The empty function passed as a second option must leave the first one
  // in force, or s1 would lose its title.
  auto n = make(std::make_shared<FakeDevices>(2), {},
                {with_session_title([](std::string_view, std::string_view session) -> std::string {
                  return session == "s1" ? " Fix login\n" : "  ";
                }),
                 with_session_title({})});
  // The "extra" member must not leak into the message: only node, permission id and session appear
  // in its data.
  n->handle(ctx_, permission("s1", R"({"id":"p1","action":"edit","message":"readme","extra":3})"));
  n->handle(ctx_, completion("s2", "session.execution.failed", kT0));
  n->handle(ctx_, completion("s3", "session.execution.succeeded", kT0));
  const auto got = bodies();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0],
            R"([{"to":"tok-0","title":"需要审批 · Fix login","body":"edit · readme","data":{"node":"n1","permission_id":"p1","session":"s1"},"tag":"s1","channelId":"permissions","priority":"high"},)"
            R"({"to":"tok-1","title":"需要审批 · Fix login","body":"edit · readme","data":{"node":"n1","permission_id":"p1","session":"s1"},"tag":"s1","channelId":"permissions","priority":"high"}])");
  EXPECT_EQ(got[1],
            R"([{"to":"tok-0","title":"执行失败 · Box n1","body":"点开查看错误","data":{"kind":"failed","node":"n1","session":"s2"},"tag":"s2","channelId":"completions"},)"
            R"({"to":"tok-1","title":"执行失败 · Box n1","body":"点开查看错误","data":{"kind":"failed","node":"n1","session":"s2"},"tag":"s2","channelId":"completions"}])");
  // Only the part that differs from the failed case is compared: title, body and kind.
  EXPECT_NE(got[2].find(R"("title":"执行完成 · Box n1","body":"点开查看结果","data":{"kind":"done")"), std::string::npos);
  const auto req = fake_.requests()[0];
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(NotifierTest, EventsThatNotifyNobody) {
  serve();
  auto devices = std::make_shared<FakeDevices>();
  auto n = make(devices);
  // The first five must be turned away before any device lookup: no data, data that is not an
  // object, an empty permission id, an empty session, and a type that does not notify. The sixth
  // passes those checks and stops at an empty device list.
  const Event cases[] = {
      permission("s1", ""),
      permission("s1", R"("text")"),
      permission("s1", R"({"id":"","action":"edit"})"),
      permission("", R"({"id":"p1"})"),
      completion("s1", "session.updated", kT0),
      completion("s1", "session.execution.succeeded", kT0, "empty-node"),
  };
  for (const auto& e : cases) n->handle(ctx_, e);
  EXPECT_EQ(devices->calls.load(), 1);  // only the node without devices was asked
  EXPECT_EQ(fake_.request_count(), 0u);
}

// The " · " separator belongs only between two present parts. With neither part the push still
// goes out with an empty body. Each event has its own permission id, as a repeat would be dropped.
TEST_F(NotifierTest, BodyFromWhicheverPartIsPresent) {
  serve();
  auto n = make(std::make_shared<FakeDevices>());
  n->handle(ctx_, permission("s1", R"({"id":"p1","action":"edit"})"));
  n->handle(ctx_, permission("s1", R"({"id":"p2","message":"readme"})"));
  n->handle(ctx_, permission("s1", R"({"id":"p3"})"));
  const auto got = bodies();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find(R"("body":"edit",)"), std::string::npos);
  EXPECT_NE(got[1].find(R"("body":"readme",)"), std::string::npos);
  EXPECT_NE(got[2].find(R"("body":"",)"), std::string::npos);
}

TEST_F(NotifierTest, RepeatsWithinTheWindowAreDropped) {
  serve();
  auto n = make(std::make_shared<FakeDevices>());
  const Event p = permission("s1", R"({"id":"p1","action":"edit"})");
  n->handle(ctx_, p);
  n->handle(ctx_, p);
  // At 119 s the repeat is still dropped, and at 120 s it goes out. That also shows that a dropped
  // repeat does not extend the window: counted from the one at 119 s, only 1 s would have passed.
  clock_.advance(119s);
  n->handle(ctx_, p);
  EXPECT_EQ(fake_.request_count(), 1u);
  clock_.advance(1s);
  n->handle(ctx_, p);
  EXPECT_EQ(fake_.request_count(), 2u);

  // Completion times count in whole milliseconds: 5 ms and 5.999 ms are the same key, 6 ms is a
  // new one. Two of the three are sent, taking the count from 2 to 4.
  n->handle(ctx_, completion("s1", "session.execution.succeeded", kT0 + 5ms));
  n->handle(ctx_, completion("s1", "session.execution.succeeded", kT0 + 5ms + 999us));  // same millisecond
  n->handle(ctx_, completion("s1", "session.execution.succeeded", kT0 + 6ms));
  EXPECT_EQ(fake_.request_count(), 4u);
}

TEST_F(NotifierTest, FailedSendIsWarnedAndReleasesItsKey) {
  // The first request is refused and the second accepted. The key is given back after the refusal
  // and kept after the success, so three calls make two requests.
  serve({FakeReply::json(400, R"({"errors":[]})"), FakeReply::json(200, kOk)});
  auto n = make(std::make_shared<FakeDevices>());
  const Event p = permission("s1", R"({"id":"p1"})");
  n->handle(ctx_, p);
  n->handle(ctx_, p);  // the failed one may go again
  n->handle(ctx_, p);
  // A failed device lookup must give its key back too: both calls warn, where a held key would
  // have silenced the second.
  n->handle(ctx_, permission("s1", R"({"id":"p2"})", "broken"));
  n->handle(ctx_, permission("s1", R"({"id":"p2"})", "broken"));
  EXPECT_EQ(fake_.request_count(), 2u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"push: send 1 messages: expo push: unexpected status 400",
                                                  "push: list devices: db down", "push: list devices: db down"}));
}

TEST_F(NotifierTest, ExpoTicketsAndBatches) {
  struct Case {
    FakeReply reply;
    std::string error;
  };
  // One rejected ticket fails the whole send, even beside an accepted one. The code in "details"
  // wins over the message, and the message is used when there is no code. The status is matched by
  // case, so "Error" is not a rejection, and unknown members are ignored.
  const Case cases[] = {
      {FakeReply::json(400, "{}"), "expo push: unexpected status 400"},
      {FakeReply::json(200, R"({"data":[{"status":"ok"},{"status":"error","message":"bad token","details":{}}]})"),
       "expo push ticket rejected: bad token"},
      {FakeReply::json(200, R"({"data":[{"status":"error","message":"m","details":{"error":"DeviceNotRegistered"}}]})"),
       "expo push ticket rejected: DeviceNotRegistered"},
      {FakeReply::json(200, R"({"data":[{"status":"Error"}],"other":1})"), ""},
      {FakeReply::json(200, "not json"), "decode push response: "},
  };
  std::vector<FakeReply> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  // The last scripted reply answers all further requests, so this one serves both batches sent at
  // the end.
  replies.push_back(FakeReply::json(200, kOk));
  serve(replies);
  auto sender = new_expo_sender_with_endpoint(fake_.url() + "/--/api/v2/push/send");
  for (const auto& c : cases) {
    auto st = sender->send(ctx_, {Message{"tok", "t", "b", {}, "", "", ""}});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.error;
      // Compared by prefix, because the decode error is followed by the parser's own text.
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
  }
  // An empty list succeeds without a request, which the unchanged count on the next line confirms.
  EXPECT_TRUE(sender->send(ctx_, {}));
  EXPECT_EQ(fake_.request_count(), std::size(cases));
  EXPECT_EQ(new_expo_sender()->endpoint(), "https://exp.host/--/api/v2/push/send");

  // Forgets the requests of the cases above, so that bodies() returns the two batches alone.
  fake_.clear_requests();
  // 150 tokens are split as 100 and 50, in order: tok-0 to tok-99 first, then tok-100 to tok-149.
  auto n = make(std::make_shared<FakeDevices>(150));
  n->handle(ctx_, permission("s1", R"({"id":"p1"})"));
  const auto got = bodies();
  ASSERT_EQ(got.size(), 2u);
  // Each message has one "to" member, so counting that key counts the messages in a body.
  auto count = [](const std::string& body) {
    std::size_t k = 0;
    for (auto pos = body.find("\"to\":"); pos != std::string::npos; pos = body.find("\"to\":", pos + 1)) ++k;
    return k;
  };
  EXPECT_EQ(count(got[0]), 100u);
  EXPECT_EQ(count(got[1]), 50u);
  EXPECT_NE(got[1].find(R"("to":"tok-149")"), std::string::npos);
}

// Runs a notifier on the in-process bus and waits until its consumer receives.
class LocalBusTest : public NotifierTest {
 protected:
  // The subscription is made on the other thread at an unknown moment, so probes are published
  // until one is seen to arrive, for at most 10 s of waiting. Each probe is a millisecond later
  // than the last; with equal times the notifier would drop them as repeats.
  void start(Notifier& n, FakeDevices& devices) {
    std::tie(run_ctx_, cancel_) = platform::with_cancel(ctx_);
    // The notifier is captured by reference and must outlive the thread. run_status_ is written
    // there without a lock and may be read only after the join in stop().
    runner_ = std::thread([&n, this, c = run_ctx_] { run_status_ = n.run(c, &bus_); });
    for (int i = 0; i < 2000 && !devices.probed; ++i) {
      ASSERT_TRUE(bus_.publish(ctx_, "cp.events.node.probe",
                               completion("p", "session.execution.succeeded", kT0 + std::chrono::milliseconds(i), "probe")));
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(devices.probed);
  }
  // run() blocks until its context ends, so cancelling must come before the join. Ending that way
  // counts as success.
  void stop() {
    cancel_();
    runner_.join();
    EXPECT_TRUE(run_status_);
  }
  // Publishes and reports that the call came back.
  void publish(const Event& e) { ASSERT_TRUE(bus_.publish(ctx_, "cp.events.node." + e.node_id, e)); }

  infra::mq::local::Bus bus_;
  Context run_ctx_ = Context::background();
  platform::CancelFunc cancel_;
  std::thread runner_;
  Status run_status_;
};

// Four sends can be under way at once. With all four stalled, the default queue has to hold the
// other 16 events, and after the release all 20 must come through without a warning.
TEST_F(LocalBusTest, BurstWaitsForStalledSenders) {
  std::vector<FakeReply> replies;
  for (int i = 0; i < 4; ++i) replies.push_back(FakeReply::json(200, kOk).with_fault(testing::Fault::stall));
  replies.push_back(FakeReply::json(200, kOk));
  serve(replies);
  auto devices = std::make_shared<FakeDevices>();
  auto n = make(devices);
  start(*n, *devices);
  for (int i = 0; i < 20; ++i) publish(permission("s" + std::to_string(i), R"({"id":"p1"})"));
  ASSERT_TRUE(fake_.wait_for_stalled(4));
  // Exactly four, though 20 events are waiting: a higher count would mean that more sends run side
  // by side than expected.
  EXPECT_EQ(fake_.request_count(), 4u);
  fake_.release();
  ASSERT_TRUE(sender_->wait_done(20));
  std::set<std::string> sessions;
  // The text from the tag onwards differs only by session here, so 20 distinct entries from 20
  // sends mean that each session was pushed once.
  for (const auto& r : fake_.requests()) sessions.insert(r.body.substr(r.body.find("\"tag\":")));
  EXPECT_EQ(sessions.size(), 20u);
  EXPECT_TRUE(warnings().empty());
  stop();
}

TEST_F(LocalBusTest, OverflowBeyondTheQueueIsDropped) {
  std::vector<FakeReply> replies;
  for (int i = 0; i < 4; ++i) replies.push_back(FakeReply::json(200, kOk).with_fault(testing::Fault::stall));
  replies.push_back(FakeReply::json(200, kOk));
  serve(replies);
  auto devices = std::make_shared<FakeDevices>();
  NotifierOptions o;
  // With four sends stuck and two slots, s4 and s5 wait in the queue while s6 and the completion
  // for s9 are dropped. That leaves 4 + 2 = 6 requests.
  o.queue = 2;
  auto n = make(devices, o);
  start(*n, *devices);
  // One at a time: four published at once can fill the two-slot queue before the senders take
  // them, and the test is about what comes after all four senders are stuck.
  for (int i = 0; i < 4; ++i) {
    publish(permission("s" + std::to_string(i), R"({"id":"p1"})"));
    ASSERT_TRUE(fake_.wait_for_stalled(static_cast<std::size_t>(i + 1)));
  }
  for (int i = 4; i < 7; ++i) publish(permission("s" + std::to_string(i), R"({"id":"p1"})"));
  publish(completion("s9", "session.execution.failed", kT0));
  // Arrives while the queue is full, yet must be reported as a decoding failure: the payload is
  // decoded before a slot is sought.
  ASSERT_TRUE(bus_.publish(ctx_, "cp.events.node.n1", std::string("not an event")));
  fake_.release();
  ASSERT_TRUE(sender_->wait_done(6));
  stop();
  EXPECT_EQ(fake_.request_count(), 6u);
  const auto w = warnings();
  ASSERT_EQ(w.size(), 3u) << ::testing::PrintToString(w);
  EXPECT_EQ(w[0], "push: queue full, dropping permission.asked");
  EXPECT_EQ(w[1], "push: queue full, dropping session.execution.failed");
  EXPECT_TRUE(w[2].starts_with("push: decode event payload: ")) << w[2];
}

// Events that notify nobody, however many, leave the queue to the ones that do.
TEST_F(LocalBusTest, BurstOfOtherEventsLeavesTheQueueFree) {
  std::vector<FakeReply> replies;
  for (int i = 0; i < 4; ++i) replies.push_back(FakeReply::json(200, kOk).with_fault(testing::Fault::stall));
  replies.push_back(FakeReply::json(200, kOk));
  serve(replies);
  auto devices = std::make_shared<FakeDevices>();
  NotifierOptions o;
  // Two slots are just enough for s4 and s5 at the end, so a single unrelated event taking one
  // would cause a drop and a warning.
  o.queue = 2;
  auto n = make(devices, o);
  start(*n, *devices);
  for (int i = 0; i < 4; ++i) publish(permission("s" + std::to_string(i), R"({"id":"p1"})"));
  ASSERT_TRUE(fake_.wait_for_stalled(4));
  // 400 events of types that notify nobody, sent while all senders are stuck. They must be sorted
  // out before the queue, not by the senders after it.
  for (const char* type : {"session.updated", "message.part.updated", "session.idle", "node.connected"}) {
    for (int i = 0; i < 100; ++i) publish(completion("busy", type, kT0));
  }
  publish(completion("", "session.execution.failed", kT0));  // no session: notifies nobody
  publish(permission("s4", R"({"id":"p1"})"));
  publish(completion("s5", "session.execution.failed", kT0));
  fake_.release();
  ASSERT_TRUE(sender_->wait_done(6));
  stop();
  EXPECT_EQ(fake_.request_count(), 6u);
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
}

// A missing subscriber must come back as an error at once, before run() blocks.
TEST_F(NotifierTest, RunNeedsASubscriber) {
  serve();
  auto n = make(std::make_shared<FakeDevices>());
  EXPECT_EQ(n->run(ctx_, nullptr).error().message(), "push: pull subscriber is required");
}

// The separate suite name lets a test filter pick or leave out the tests that start a NATS server.
class PushIntegration : public NotifierTest {};

TEST_F(PushIntegration, TwoNotifiersShareTheDurableConsumer) {
  auto server = testing::NatsServer::start();
  ASSERT_TRUE(server) << server.error().message();
  std::vector<std::unique_ptr<infra::mq::NatsBus>> buses;
  // One connection for each notifier and a third for publishing, so the notifiers share nothing
  // but the server, as two instances would.
  for (int i = 0; i < 3; ++i) {
    auto b = infra::mq::new_nats(server->url());
    ASSERT_TRUE(b) << b.error().message();
    buses.push_back(std::move(*b));
  }
  auto [ctx, cancel] = platform::with_cancel(ctx_);
  serve();
  auto d1 = std::make_shared<FakeDevices>();
  auto d2 = std::make_shared<FakeDevices>();
  auto n1 = make(d1);
  auto n2 = make(d2);
  Status s1, s2;
  // The statuses are written on these threads and read only after both joins.
  std::thread t1([&, c = ctx] { s1 = n1->run(c, buses[0].get()); });
  std::thread t2([&, c = ctx] { s2 = n2->run(c, buses[1].get()); });
  // The durable consumer starts with new messages: probe until both notifiers receive.
  for (int i = 0; i < 400 && !(d1->probed && d2->probed); ++i) {
    // A probe reaches just one of the two notifiers, so it can take several before both flags are
    // set. Times differ by a millisecond to keep probes from being dropped as repeats.
    ASSERT_TRUE(buses[2]->publish(ctx_, "cp.events.node.probe",
                                  completion("p", "session.execution.succeeded", kT0 + std::chrono::milliseconds(i), "probe")));
    std::this_thread::sleep_for(20ms);
  }
  // Kept for a check after the joins: leaving the test while the threads are still joinable would
  // terminate the process.
  const bool both = d1->probed && d2->probed;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(buses[2]->publish(ctx_, "cp.events.node.n1", permission("s" + std::to_string(i), R"({"id":"p"})")));
  }
  const bool all = fake_.wait_for_requests(12);
  std::this_thread::sleep_for(300ms);  // room for a duplicate delivery to show up
  cancel();
  t1.join();
  t2.join();
  EXPECT_TRUE(s1) << s1.error().message();
  EXPECT_TRUE(s2) << s2.error().message();
  EXPECT_TRUE(both);
  ASSERT_TRUE(all) << ::testing::PrintToString(warnings());
  std::set<std::string> tags;
  for (const auto& r : fake_.requests()) tags.insert(r.body.substr(r.body.find("\"tag\":")));
  // Both counts are needed: 12 requests rule out an event pushed by both notifiers, and 12
  // distinct tags rule out one sent twice in place of another lost.
  EXPECT_EQ(fake_.request_count(), 12u);
  EXPECT_EQ(tags.size(), 12u);
}

// A NATS restart ends the pull subscription; the notifier subscribes again and the durable
// consumer, kept in the server's store, delivers what came after.
TEST_F(PushIntegration, ANatsRestartDoesNotStopTheNotifier) {
  auto server = testing::NatsServer::start();
  ASSERT_TRUE(server) << server.error().message();
  auto sub = infra::mq::new_nats(server->url());
  auto pub = infra::mq::new_nats(server->url());
  ASSERT_TRUE(sub && pub);
  auto [ctx, cancel] = platform::with_cancel(ctx_);
  serve();
  auto devices = std::make_shared<FakeDevices>();
  auto n = make(devices);
  Status st;
  std::thread t([&, c = ctx] { st = n->run(c, sub->get()); });
  // The consumer must exist before the server is killed, since the test is about it surviving the
  // restart.
  for (int i = 0; i < 400 && !devices->probed; ++i) {
    ASSERT_TRUE((*pub)->publish(ctx_, "cp.events.node.probe",
                                completion("p", "session.execution.succeeded", kT0 + std::chrono::milliseconds(i), "probe")));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(devices->probed);

  server->kill();
  ASSERT_TRUE(server->restart());
  // Each round lets a waiting retry run (the notifier's clock is the test's) and publishes once
  // more: the publisher's own reconnection may drop a message or two.
  bool pushed = false;
  for (int i = 0; i < 300 && !pushed; ++i) {
    // The retry delay is measured on the manual clock, which stands still unless moved; without
    // this step a notifier waiting to subscribe again would wait forever. A new session name each
    // round keeps later events from being dropped as repeats.
    clock_.advance(std::chrono::seconds(1));
    (void)(*pub)->publish(ctx_, "cp.events.node.n1", permission("after-" + std::to_string(i), R"({"id":"p"})"));
    pushed = fake_.wait_for_requests(1, 50ms);
  }
  // Stops and joins before any expectation, whether or not the push arrived.
  cancel();
  t.join();
  EXPECT_TRUE(st) << st.error().message();
  // Whether the subscription ended (and was warned about) depends on how fast the server came
  // back; either way the push arrives.
  EXPECT_TRUE(pushed) << ::testing::PrintToString(warnings());
}

}  // namespace
}  // namespace malvoss::controlplane::push
