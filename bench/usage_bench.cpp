// Usage recording's cost beside its anchors, in the same run:
// - a worker bounding and publishing a record with a 1 MB input, against a raw JetStream
//   publish of the final bounded bytes (floor: at most 1.3x);
// - RecorderDb's sustained rows/s into PostgreSQL, against a bare loop of the same single-row
//   INSERTs (floor: at least 0.9x), with the p99 of the queue offer as a counter.
// One local nats-server and one PostgreSQL cluster, started here through the test fixtures.
#include <benchmark/benchmark.h>

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "infra/db/llm_model_dao.hpp"
#include "infra/mq/nats_bus.hpp"
#include "llm/recorder.hpp"
#include "platform/sql/model.hpp"
#include "testing/nats_server.hpp"
#include "testing/postgres_server.hpp"

namespace {

namespace llm = malvoss::llm;
using malvoss::platform::Context;

const Context bg = Context::background();

// Holds both servers and the connections to them. The NATS server comes up before the bus and the
// raw connection that use its URL, and the database is created before it is opened and migrated.
struct World {
  World() {
    auto started = malvoss::testing::NatsServer::start();
    if (!started) std::abort();
    nats = std::make_unique<malvoss::testing::NatsServer>(std::move(*started));
    auto b = malvoss::infra::mq::new_nats(nats->url());
    if (!b) std::abort();
    bus = std::move(*b);
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, nats->url().c_str());
    // Has the library write each message out at once instead of leaving it in a buffer for a later
    // flush, which would add to the publish time.
    natsOptions_SetSendAsap(o, true);
    if (natsConnection_Connect(&raw, o) != NATS_OK) std::abort();
    // The connection keeps its own copy of the options, so they can be freed once it is made.
    natsOptions_Destroy(o);
    natsConnection_JetStream(&js, raw, nullptr);

    auto p = malvoss::testing::PostgresServer::start();
    if (!p) std::abort();
    pg = std::move(*p);
    auto url = pg->create_database("usage_bench");
    if (!url) std::abort();
    auto d = malvoss::platform::sql::open_postgres(bg, *url);
    if (!d) std::abort();
    db = *d;
    if (!malvoss::platform::sql::auto_migrate<malvoss::types::LLMHistory>(bg, db)) std::abort();
  }
  std::unique_ptr<malvoss::testing::NatsServer> nats;
  std::unique_ptr<malvoss::infra::mq::NatsBus> bus;
  natsConnection* raw = nullptr;
  jsCtx* js = nullptr;
  std::unique_ptr<malvoss::testing::PostgresServer> pg;
  malvoss::platform::sql::Db db;
};

// std::atexit takes a plain function pointer, so its lambda cannot capture; it reaches the object
// through this global.
World* the_world = nullptr;
World& world() {
  static World* w = [] {
    the_world = new World();
    // The World is never deleted, so its destructor does not run. This handler resets the two
    // server fixtures at exit in its place.
    std::atexit([] {
      the_world->pg.reset();
      the_world->nats.reset();
    });
    return the_world;
  }();
  return *w;
}

// The input is 1048576 bytes and the output 4000. Both publish benchmarks start from this record,
// so their bytes stay comparable.
llm::CallRecord big_record() {
  llm::CallRecord r;
  r.org_id = 7;
  r.model_id = 3;
  r.provider = "openai";
  r.model_name = "gpt-bench";
  r.success = true;
  r.input = std::string(1 << 20, 'a');
  r.output = std::string(4000, 'b');
  return r;
}

void BM_PublishUsage_1MB(benchmark::State& state) {
  auto& w = world();
  llm::LLMUsagePublisher pub([&](const Context& c, std::string_view subject, const llm::CallRecord& r) {
    return w.bus->publish(c, subject, r);
  });
  const auto rec = big_record();
  for (auto _ : state) {
    if (!pub.publish_usage(bg, rec)) state.SkipWithError("publish_usage failed");
  }
}
void BM_JsPublish_RawBoundedBytes(benchmark::State& state) {
  auto& w = world();
  // Bounding and encoding happen once, before the loop, so only the publish is timed here, while
  // BM_PublishUsage_1MB pays for the whole path on each pass.
  const auto bytes = *llm::encode_bus_record(llm::bounded_usage_record(big_record())->record);
  for (auto _ : state) {
    jsPubAck* ack = nullptr;
    jsErrCode jerr{};
    // js_Publish waits for the server's acknowledgement, so an iteration is a full round trip. The
    // ack stays null on failure, which jsPubAck_Destroy accepts.
    if (js_Publish(&ack, w.js, "org.7.usage.llm", bytes.data(), static_cast<int>(bytes.size()), nullptr, &jerr) !=
        NATS_OK) {
      state.SkipWithError("js_Publish failed");
    }
    jsPubAck_Destroy(ack);
  }
}

llm::CallRecord row_record(int i) {
  llm::CallRecord r;
  r.org_id = 7;
  r.model_id = 3;
  r.provider = "openai";
  r.caller_type = "bench";
  r.success = true;
  r.input = "input " + std::to_string(i);
  r.output = "output";
  return r;
}

constexpr int kBatch = 2000;

void BM_RecorderDb_Rows(benchmark::State& state) {
  auto& w = world();
  std::vector<double> offers;
  // Room for 128000 samples, so up to 64 iterations add theirs without a reallocation inside the
  // timed loop.
  offers.reserve(static_cast<std::size_t>(kBatch) * 64);
  for (auto _ : state) {
    llm::RecorderDb rec(w.db);
    for (int i = 0; i < kBatch; ++i) {
      auto r = row_record(i);
      // The record is built before the clock starts, so a sample holds the record_call alone.
      auto t0 = std::chrono::steady_clock::now();
      if (!rec.record_call(bg, r)) state.SkipWithError("record_call failed");
      offers.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // The shutdown is inside the timed loop, so rows/s also counts the work the recorder still
    // does after the last offer.
    if (!rec.shutdown(bg)) state.SkipWithError("shutdown failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  std::sort(offers.begin(), offers.end());
  // One iteration gives 2000 offers and so index 1980; the check keeps an empty vector from being
  // indexed.
  if (!offers.empty()) state.counters["offer_p99_us"] = offers[offers.size() * 99 / 100];
}
void BM_BareInsertLoop_Rows(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // Uses the same row_record data as BM_RecorderDb_Rows, but each insert returns its result
      // before the next row is built.
      auto row = llm::history_from_record(row_record(i));
      if (!malvoss::infra::db::create_llm_history(bg, w.db, row)) state.SkipWithError("insert failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_PublishUsage_1MB)->UseRealTime();
BENCHMARK(BM_JsPublish_RawBoundedBytes)->UseRealTime();
// The time shown is for one iteration, a whole batch of 2000 rows; compare the two row benchmarks
// by items per second.
BENCHMARK(BM_RecorderDb_Rows)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareInsertLoop_Rows)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
