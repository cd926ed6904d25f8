/*
 * Checks the two ways a usage record reaches a Recorder: the HTTP route, driven by a real client
 * against a loopback server, and the bus consumer, driven by direct handler calls and by a
 * subscriber that refuses. MemRecorder is the recorder in both, so a test sends a record and then
 * looks at what was kept. Manual clocks make receipt times exactly comparable and let the
 * one-second retry be stepped instead of waited for.
 */
#include "llm/usage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/auth/identity.hpp"
#include "llm/recorder.hpp"
#include "platform/async/async.hpp"
#include "platform/http/http_client.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::llm {
namespace {

using namespace std::chrono_literals;

class MemRecorder final : public Recorder {
 public:
  Result<CallPage> list_calls(const Context&, std::uint64_t, std::int64_t, std::int64_t,
                              const ListCallsFilter&) override {
    return CallPage{};
  }
  Status record_call(const Context&, const CallRecord& r) override {
    // The route stores from the server's runtime while the test body runs on its own thread.
    std::lock_guard lk(mu);
    // One-shot: the next store fails and keeps nothing, and the one after it succeeds again.
    if (fail_next) {
      fail_next = false;
      return platform::fail("database is down");
    }
    records.push_back(r);
    return {};
  }
  Status shutdown(const Context&) override { return {}; }
  std::mutex mu;
  bool fail_next = false;
  std::vector<CallRecord> records;
};

// Requests carry their caller as "X-Test-Org" (absent: anonymous), as the API's caller
// middleware would establish it.
struct UsageRoute : ::testing::Test {
  std::shared_ptr<MemRecorder> rec = std::make_shared<MemRecorder>();
  // Stands still unless a test advances it, so a time of receipt can be compared with now() for
  // equality.
  platform::ManualClock clock{platform::TimePoint{} + std::chrono::seconds(1'750'000'000)};
  // Members are destroyed in reverse order, so the server goes before the router and the runtime
  // it was built on.
  platform::IoRuntime rt{1};
  platform::httpd::Router router;
  std::unique_ptr<platform::httpd::Server> server;

  void SetUp() override {
    router.use([](platform::httpd::Request& req, platform::httpd::Response&,
                  platform::httpd::Next& next) -> platform::Awaitable<void> {
      if (auto org = req.header("X-Test-Org"); !org.empty()) {
        auto caller = std::make_shared<types::Caller>();
        caller->org_id = std::stoull(std::string(org));
        caller->uin = 5;
        caller->state = types::kAuthStateSucc;
        req.set_context(api::auth::with_context(req.context(), caller, nullptr));
      }
      // Requests without the header go on as well, with no caller in their context, so the 401 has
      // to come from the route itself.
      co_await next();
    });
    auto v1 = router.group("/v1");
    register_usage_route(v1, rec, &clock);
    server = std::make_unique<platform::httpd::Server>(rt, router.handler());
    // Port 0 lets the system pick a free port; post() asks the server for the address it got.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
  }

  platform::http::Response post(std::string body, std::string org) {
    platform::http::Request req;
    req.method = "POST";
    req.url = "http://" + server->address() + "/v1/llm/usage";
    req.body = std::move(body);
    if (!org.empty()) req.headers.add("X-Test-Org", org);
    auto res = platform::http::Client{}.send(Context::background(), req);
    EXPECT_TRUE(res) << res.error().message();
    // A failed send has been reported by now; the empty response lets the test go on to its own
    // checks without dereferencing an error.
    return res ? *res : platform::http::Response{};
  }
};

TEST_F(UsageRoute, Answers) {
  struct Row {
    const char* name;
    std::string org, body;
    bool fail_store;
    int status;
    std::string want_body;  // a prefix of the answer
  };
  const std::vector<Row> rows = {
      {"anonymous", "", R"({"org_id":7})", false, 401, R"({"error":)"},
      {"malformed JSON", "7", R"({"org_id":)", false, 400, R"({"error":"unexpected end of JSON input"})"},
      {"another organisation", "7", R"({"org_id":8})", false, 403, R"({"error":)"},
      {"recorder failure", "7", R"({"org_id":7})", true, 500, R"({"error":"database is down"})"},
      {"success", "7", R"({"org_id":7,"model_id":3,"input":"hi","success":true,"started_at":"2025-01-02T03:04:05Z"})",
       false, 200, R"({"ok":true})"},
      {"too large", "7", std::string(kUsageReportMaxBody + 1, ' '), false, 413, R"({"error":)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Assigned for every row, so no row inherits the setting of the one before.
    rec->fail_next = row.fail_store;
    auto res = post(row.body, row.org);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(res.body.substr(0, row.want_body.size()), row.want_body) << res.body;
  }
  // Six requests leave one record: the four refused ones and the failed store must add nothing.
  ASSERT_EQ(rec->records.size(), 1u);
  const auto& r = rec->records[0];
  EXPECT_EQ(r.org_id, 7u);
  EXPECT_EQ(r.model_id, 3u);
  EXPECT_EQ(r.input, "hi");
  EXPECT_EQ(r.id, 0u);
  EXPECT_EQ(platform::format_rfc3339_nano(r.started_at), "2025-01-02T03:04:05Z");
  EXPECT_EQ(r.finished_at, clock.now());  // absent: the time of receipt
}

// With both times missing, start and finish both fall back to the route's clock.
TEST_F(UsageRoute, NoTimesTakeTheTimeOfReceipt) {
  auto res = post(R"({"org_id":7,"output":"x"})", "7");
  ASSERT_EQ(res.status, 200);
  ASSERT_EQ(rec->records.size(), 1u);
  EXPECT_EQ(rec->records[0].started_at, clock.now());
  EXPECT_EQ(rec->records[0].finished_at, clock.now());
}

// The handler's result is the acknowledgement: success ends the message, an error asks the bus to
// deliver it again.
TEST(UsageConsumer, HandlerStoresAndReportsWhatItCouldNot) {
  MemRecorder rec;
  auto handler = usage_message_handler(Context::background(), rec);
  CallRecord r;
  r.org_id = 7;
  r.input = "abc";
  auto text = encode_bus_record(r);
  ASSERT_TRUE(handler(*text));
  ASSERT_EQ(rec.records.size(), 1u);
  EXPECT_EQ(rec.records[0].input, "abc");

  rec.fail_next = true;  // a database outage: the error goes back to the bus
  EXPECT_FALSE(handler(*text));
  EXPECT_TRUE(handler("not json"));  // can never succeed: dropped and acknowledged
  // The flag was already used up by the outage, so a record made from the bad text would have been
  // kept and counted here.
  EXPECT_EQ(rec.records.size(), 1u);
}

// A bus that refuses every subscription.
struct RefusingSubscriber final : UsageSubscriber {
  // Incremented on the consumer's thread and polled from the test's.
  std::atomic<int> attempts{0};
  Status subscribe(const Context&, std::string_view subject, std::string_view consumer, UsageHandler) override {
    EXPECT_EQ(subject, "org.*.usage.llm");
    EXPECT_EQ(consumer, "llm-usage-consumer");
    ++attempts;
    return platform::fail("nats: connection closed");
  }
};

TEST(UsageConsumer, RestartsOncePerSecondOnTheClock) {
  MemRecorder rec;
  RefusingSubscriber sub;
  platform::ManualClock clock;
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  std::thread consumer([&, c = ctx] { start_usage_consumer(c, rec, sub, {.clock = &clock}); });
  auto wait_for = [&](int n) {
    for (int i = 0; i < 2000 && sub.attempts.load() < n; ++i) std::this_thread::sleep_for(1ms);
    // Seeing the attempt is not enough: the consumer must also be waiting on the clock, or an
    // advance made too early would not count towards its second.
    for (int i = 0; i < 2000 && clock.pending() == 0; ++i) std::this_thread::sleep_for(1ms);
  };
  wait_for(1);
  EXPECT_EQ(sub.attempts.load(), 1);
  // 999 ms leaves the wait 1 ms short; the sleep gives a premature attempt time to show up.
  clock.advance(999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sub.attempts.load(), 1);  // no attempt before the second is up
  clock.advance(1ms);
  wait_for(2);
  EXPECT_EQ(sub.attempts.load(), 2);
  // The consumer retries until its context is cancelled, so join would block without this. The
  // checks above are EXPECTs because an ASSERT would return past the join, and destroying a
  // joinable thread ends the process.
  cancel();
  consumer.join();
}

}  // namespace
}  // namespace malvoss::llm
