// A worker's call travels as its usage record over a real nats-server into a history row on a
// real PostgreSQL, which this test stops and starts again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "infra/db/llm_model_dao.hpp"
#include "infra/mq/nats_bus.hpp"
#include "llm/caller_http.hpp"
#include "llm/recorder.hpp"
#include "llm/usage.hpp"
#include "platform/sql/model.hpp"
#include "testing/fake_llm.hpp"
#include "testing/nats_server.hpp"
#include "testing/postgres_server.hpp"

namespace malvoss::llm {
namespace {

using namespace std::chrono_literals;

TEST(UsagePipelineIntegration, WorkerCallsBecomeHistoryRows) {
  auto nats = testing::NatsServer::start();
  ASSERT_TRUE(nats) << nats.error().message();
  auto bus = infra::mq::new_nats(nats->url());
  ASSERT_TRUE(bus) << bus.error().message();
  auto pg = testing::PostgresServer::start();
  ASSERT_TRUE(pg) << pg.error().message();
  auto url = (*pg)->create_database("usage_pipeline");
  ASSERT_TRUE(url);
  const Context bg = Context::background();
  auto db = platform::sql::open_postgres(bg, *url);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(platform::sql::auto_migrate<types::LLMHistory>(bg, *db));

  // The server: the consumer over the bus into its database recorder.
  auto server_rec = std::make_shared<RecorderDb>(*db);
  BusUsageSubscriber sub(**bus, {.redeliver_delay = 200ms});
  auto [ctx, cancel] = platform::with_cancel(bg);
  std::thread consumer([&, c = ctx] { start_usage_consumer(c, *server_rec, sub); });

  // The worker: a raw caller whose records go out on the bus.
  auto publisher = std::make_shared<LLMUsagePublisher>(
      [&](const Context& c, std::string_view subject, const CallRecord& r) { return (*bus)->publish(c, subject, r); });
  CallerHTTP caller(platform::http::Client{}, std::make_shared<RecorderNATS>(publisher, 7));
  testing::FakeLlm llm;
  ModelConfig cfg;
  cfg.id = 3;
  cfg.org_id = 7;
  cfg.provider = "openai";
  cfg.model_name = "fake-model";
  cfg.base_url = llm.root_url();
  cfg.base_url_has_v1 = true;
  cfg.api_key = "sk-worker";
  const std::string body = R"({"model":"fake-model","messages":[{"role":"user","content":")" +
                           std::string(30000, 'a') + R"("}]})";

  auto rows = [&](std::size_t want) {
    std::vector<types::LLMHistory> got;
    for (int i = 0; i < 400; ++i) {
      auto page = infra::db::list_llm_history(bg, *db, 7, 0, 100, {});
      if (page && page->rows.size() >= want) return page->rows;
      std::this_thread::sleep_for(25ms);
    }
    return got;
  };

  ASSERT_TRUE(caller.call_raw(bg, 7, cfg, body).ok());
  auto first = rows(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].input, body.substr(0, 20000) + "...");
  EXPECT_TRUE(first[0].input_truncated);
  EXPECT_EQ(first[0].input_len, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(first[0].model_id, 3u);
  EXPECT_TRUE(first[0].success);

  // Rows holding `input`, once there are any (the outage may cost rows committed just before it:
  // the fixture's cluster runs without synchronous commits).
  auto rows_with = [&](const std::string& input) {
    for (int i = 0; i < 400; ++i) {
      auto page = infra::db::list_llm_history(bg, *db, 7, 0, 100, {});
      std::size_t n = 0;
      if (page) {
        for (const auto& r : page->rows) n += r.input == input ? 1 : 0;
      }
      if (n > 0) return n;
      std::this_thread::sleep_for(25ms);
    }
    return std::size_t{0};
  };

  // The database goes away before the next record: it is stored once the database is back.
  ASSERT_TRUE((*pg)->stop());
  const std::string second = R"({"model":"fake-model","messages":[{"role":"user","content":"2"}]})";
  ASSERT_TRUE(caller.call_raw(bg, 7, cfg, second).ok());
  std::this_thread::sleep_for(600ms);  // a few refused deliveries
  ASSERT_TRUE((*pg)->restart());
  EXPECT_EQ(rows_with(second), 1u);

  // A message that is no record is dropped and does not hold back the next one.
  ASSERT_TRUE((*bus)->publish_core(bg, "org.7.usage.llm", "not json"));
  const std::string third = R"({"model":"fake-model","messages":[{"role":"user","content":"3"}]})";
  ASSERT_TRUE(caller.call_raw(bg, 7, cfg, third).ok());
  EXPECT_EQ(rows_with(third), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rows_with(third), 1u);  // nothing stored twice
  EXPECT_EQ(rows_with(second), 1u);

  cancel();
  consumer.join();
  ASSERT_TRUE(server_rec->shutdown(bg));
}

// Counts the attempts of the consumer over the real bus.
struct CountingSubscriber final : UsageSubscriber {
  explicit CountingSubscriber(UsageSubscriber& inner) : inner(inner) {}
  Status subscribe(const Context& ctx, std::string_view subject, std::string_view consumer,
                   UsageHandler handler) override {
    ++attempts;
    return inner.subscribe(ctx, subject, consumer, std::move(handler));
  }
  UsageSubscriber& inner;
  std::atomic<int> attempts{0};
};

TEST(UsagePipelineIntegration, WithTheBusDownAttemptsComeOncePerSecond) {
  auto nats = testing::NatsServer::start();
  ASSERT_TRUE(nats) << nats.error().message();
  auto bus = infra::mq::new_nats(nats->url(), {.publish_timeout = 200ms});
  ASSERT_TRUE(bus) << bus.error().message();
  nats->kill();

  struct NullRecorder final : Recorder {
    Result<CallPage> list_calls(const Context&, std::uint64_t, std::int64_t, std::int64_t,
                                const ListCallsFilter&) override {
      return CallPage{};
    }
    Status record_call(const Context&, const CallRecord&) override { return {}; }
    Status shutdown(const Context&) override { return {}; }
  } rec;
  BusUsageSubscriber real(**bus);
  CountingSubscriber sub(real);
  platform::ManualClock clock;
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  std::thread consumer([&, c = ctx] { start_usage_consumer(c, rec, sub, {.clock = &clock}); });
  auto settle = [&](int n) {
    for (int i = 0; i < 2000 && (sub.attempts.load() < n || clock.pending() == 0); ++i) {
      std::this_thread::sleep_for(5ms);
    }
  };
  settle(1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sub.attempts.load(), 1);  // the failed attempt waits for the clock
  for (int n = 2; n <= 3; ++n) {
    clock.advance(1s);
    settle(n);
    EXPECT_EQ(sub.attempts.load(), n);
  }
  cancel();
  consumer.join();
}

}  // namespace
}  // namespace malvoss::llm
