// The session run-state projector on PostgreSQL and nats-server.
//
// BM_ProjectorEvents: "run.completed" events (100 chunks per reply) published at once on the run
// state lane, applied by the projector (receipt and reply in one transaction, then the
// activity fields), events per second; beside BM_FloorEvents, a bare libnats JetStream push
// consumer (manual acknowledgement) running the projector's statements per event through libpq
// (receipt look-up and insert, session, savepoint, row lock, next sequence, reply insert, the
// answered message read and updated, commit, then the two activity updates). Each has its own
// nats-server and database.
// BM_ReplyCompletion/N: CompleteSessionMessage with N chunks beside BM_ReplyInsert/N, one INSERT
// of the same chunk JSON. BM_ReplyCompletion also runs that INSERT after every completion, so
// that both see the same load: "insert_ms" and "over_insert" (completion / INSERT) come from
// those, "statements" is what one completion issues (BEGIN and COMMIT not counted); beside them
// "round_trip_ms" (a bare SELECT 1) and "encode_ms" (the chunks encoded as JSON, which the floor
// does once beforehand), the parts of the difference.
// BM_StreamCatchUp: the stream-start consumer reading 100,000 retained stream events.
#include <benchmark/benchmark.h>

#include <libpq-fe.h>
#include <nats/nats.h>

#include <atomic>
#include <boost/json.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "postgres_bench_db.hpp"
#include "core/logs/logs.hpp"
#include "infra/mq/nats_bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/model.hpp"
#include "runnable/projectors.hpp"
#include "service/conversation/session_service.hpp"
#include "testing/nats_server.hpp"
#include "testing/run_publisher.hpp"
#include "types/work.hpp"

namespace {

using namespace malvoss;
using namespace std::chrono_literals;
namespace sql = platform::sql;
namespace msg = messaging;

// Event n goes to session n % 200, so a batch of 400 gives each session exactly two events.
constexpr int kSessions = 200;
constexpr int kEventsPerIteration = 400;

// Turns a failed set-up or publish step into an exception. Nothing in the benchmarks catches it,
// so a failure ends the program and no numbers are reported from a half-built fixture.
void need(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Counts handled durable deliveries.
class CountingBus final : public infra::mq::EventBus {
 public:
  explicit CountingBus(std::unique_ptr<infra::mq::NatsBus> bus) : bus_(std::move(bus)) {}
  platform::Status publish(const platform::Context& c, std::string_view s, infra::mq::JsonValue v) override {
    return bus_->publish(c, s, v);
  }
  platform::Result<infra::mq::BusMessage> request(const platform::Context& c, std::string_view s,
                                                  infra::mq::JsonValue v) override {
    return bus_->request(c, s, v);
  }
  platform::Status subscribe(const platform::Context& c, std::string_view s, std::string_view consumer,
                             infra::mq::MessageHandler h) override {
    // The wrapper owns the handler and adds to the count once it has returned; a handler that
    // throws is not counted. It captures this, so the bus must outlive the subscription.
    auto counted = [this, h = std::move(h)](const infra::mq::BusMessage& m) {
      h(m);
      handled.fetch_add(1);
    };
    return bus_->subscribe(c, s, consumer, counted);
  }
  // Passed through without counting: a consumer that subscribes this way never moves `handled`,
  // and a wait_for on that counter would time out.
  platform::Status subscribe_from(const platform::Context& c, std::string_view s, std::int64_t start,
                                  infra::mq::MessageHandler h) override {
    return bus_->subscribe_from(c, s, start, std::move(h));
  }
  platform::Status subscribe_manual_durable(const platform::Context& c, std::string_view s, std::string_view consumer,
                                            infra::mq::MessageHandler h) override {
    // Counts when the handler returns, whether or not it acknowledged the message. A message
    // delivered twice is therefore counted twice.
    auto counted = [this, h = std::move(h)](const infra::mq::BusMessage& m) {
      h(m);
      handled.fetch_add(1);
    };
    return bus_->subscribe_manual_durable(c, s, consumer, counted);
  }
  // Raised where the handlers run and polled by the benchmark thread, hence atomic. It is not
  // reset between iterations, so a caller that keeps one bus must wait for a running total.
  std::atomic<std::int64_t> handled{0};

 private:
  std::unique_ptr<infra::mq::NatsBus> bus_;
};

// The servers and seeded rows of one benchmark. `sessions` and `asked` run in parallel: asked[i]
// is the id of the user message in sessions[i], and the same index must be used for both.
struct Site {
  testing::NatsServer nats;
  bench::CountedPostgres pg;
  std::vector<types::Session> sessions;
  std::vector<std::uint64_t> asked;  // one user message per session
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  // Events numbered so far over all batches. It feeds the run ids, so it must keep growing from
  // batch to batch; starting again at 0 would repeat "run-0".
  std::int64_t published = 0;
};

// Builds the fixture in dependency order: servers, rows, stream, then the publishing connection.
// With no counter given, a null logger pointer goes to the database helper.
std::unique_ptr<Site> make_site(const std::string& name, std::shared_ptr<bench::CountingLogger> counter = nullptr) {
  auto nats = testing::NatsServer::start();
  need(bool(nats), "nats");
  auto site = std::unique_ptr<Site>(
      new Site{std::move(*nats), bench::open_counted_postgres(name, std::move(counter)), {}, {}});
  auto ctx = platform::Context::background();
  for (int i = 0; i < kSessions; ++i) {
    types::Session s;
    s.public_id = "sess_" + std::to_string(i);
    s.type = "chat";
    s.uin = 1;
    s.org_id = 1;
    // The insert has to fill in s.id, because the message below takes it as its session_id and the
    // copy kept in `sessions` is later used for inserts by row id.
    need(bool(sql::create(ctx, site->pg.db, s)), "session");
    types::SessionMessage m;
    m.session_id = s.id;
    m.role = "user";
    m.content = "q";
    // The question starts out as "processing" with sequence 1, so the first reply numbered by
    // MAX(sequence) + 1 gets 2.
    m.status = "processing";
    m.sequence = 1;
    need(bool(sql::create(ctx, site->pg.db, m)), "message");
    site->sessions.push_back(s);
    site->asked.push_back(m.id);
  }
  {
    // Connected only for that side effect, and dropped at the end of the block. It has to come
    // before the first JetStream publish, which needs a stream that takes the subject.
    auto pub = testing::RunPublisher::connect(site->nats.url());  // creates the stream
    need(bool(pub), "publisher");
  }
  need(natsConnection_ConnectTo(&site->nc, site->nats.url().c_str()) == NATS_OK, "connect");
  need(natsConnection_JetStream(&site->js, site->nc, nullptr) == NATS_OK, "js");
  return site;
}

// A "run.completed" envelope with `chunks` records.
std::string completed_event(const Site& site, std::int64_t n, int chunks) {
  // Sessions repeat but run ids do not: events 5, 205 and 405 all answer the question of session
  // 5, as run-5, run-205 and run-405.
  const int i = static_cast<int>(n % kSessions);
  testing::ScriptedRun run;
  run.route = testing::RunRoute{.org_id = 1, .session_id = site.sessions[i].public_id, .worker_id = 7,
                                .run_id = "run-" + std::to_string(n),
                                .reply_to_message_ids = {std::to_string(site.asked[i])}};
  msg::RunEventBody b;
  b.event = "run.completed";
  b.run_completed = msg::RunCompletedPayload{};
  b.run_completed->status = "completed";
  b.run_completed->result.message = "done";
  b.run_completed->usage = msg::UsagePayload{.total_tokens = 15, .input_tokens = 10, .output_tokens = 5};
  // Chunk numbers start at 1 and fill the first two fields of the record; the time grows by one
  // per chunk, so the records are in order by each of them.
  for (int c = 1; c <= chunks; ++c) {
    b.run_completed->events.push_back(msg::RunEventRecord{
        c, c, "message.delta", 1'750'000'000'000 + c,
        platform::json::RawJson{R"({"message_id":"m1","role":"assistant","content":"a piece of the answer, chunk )" +
                                std::to_string(c) + R"("})"},
        "assistant_nova"});
  }
  run.events.push_back(std::move(b));
  // The scripted run holds a single event, and only the last envelope made from it is published;
  // any envelope before that one is dropped.
  auto env = testing::run_envelopes(run).back();
  return *platform::json::encode(env);
}

// Encodes the whole batch first and then publishes it, so the events reach the server in one
// burst. Both event benchmarks start their clock before this call, so the encoding counts in both
// results.
void publish_batch(Site& site, int count, int chunks) {
  std::vector<std::string> data;
  for (int k = 0; k < count; ++k) data.push_back(completed_event(site, site.published++, chunks));
  jsPubOptions po;
  jsPubOptions_Init(&po);
  for (int k = 0; k < count; ++k) {
    // `published` has already moved past the batch, so the event number is worked out backwards.
    // In the second batch it is 800, and k = 3 gives 800 - 400 + 3 = 403, session 3. This must
    // agree with completed_event, or the subject and the route would name different sessions.
    const auto& s = site.sessions[(site.published - count + k) % kSessions];
    const std::string subject = "org.1.session." + s.public_id + ".run.state";
    need(js_PublishAsync(site.js, subject.c_str(), data[k].data(), static_cast<int>(data[k].size()), &po) == NATS_OK,
         "publish");
  }
  // The publishes above are asynchronous; this waits until the server has answered the outstanding
  // ones.
  need(js_PublishAsyncComplete(site.js, nullptr) == NATS_OK, "publish complete");
}

// Polls every 200 microseconds, which can add about that much to a measured batch. A count beyond
// the target also ends the wait. The 120 seconds cover the whole wait, not a single event.
void wait_for(const std::atomic<std::int64_t>& n, std::int64_t target) {
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (n.load() < target) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("timed out");
    std::this_thread::sleep_for(200us);
  }
}

void BM_ProjectorEvents(benchmark::State& state) {
  // Raises the log threshold to errors, so that log output per event does not become part of the
  // measured time.
  core::logs::set_level(core::logs::Level::Error);
  auto site = make_site("projector_bench_ours");
  auto nb = infra::mq::new_nats(site->nats.url(), {});
  need(bool(nb), "bus");
  auto bus = std::make_shared<CountingBus>(std::move(*nb));
  auto svc = std::make_shared<service::conversation::SessionServiceImpl>();
  svc->db = site->pg.db;
  auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
  // The thread holds its own copy of the context but refers to svc, bus and site on this stack
  // frame. It must be joined before they go out of scope.
  std::thread projector([&, ctx = ctx] { runnable::start_session_run_state_projector(ctx, svc, bus, site->pg.db); });
  std::int64_t target = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    publish_batch(*site, kEventsPerIteration, 100);
    // The target adds up because the counter does: the third iteration waits for 1200 handled
    // events, not 400.
    target += kEventsPerIteration;
    wait_for(bus->handled, target);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
  // Cancel has to come before join: the projector runs on this context, and joining first would
  // wait for a thread that nobody has told to stop.
  cancel();
  projector.join();
}

// ---- The floor: libnats and libpq by hand ----

struct Floor {
  PGconn* pg = nullptr;
  // Incremented in the libnats callback and polled by the benchmark thread through wait_for.
  std::atomic<std::int64_t> handled{0};
};

// Runs one statement with text parameters and text results. The caller owns the result and must
// PQclear it; `run` below does so for statements whose rows are not needed.
PGresult* exec(PGconn* c, const char* sql, std::vector<std::string> params = {}) {
  // These pointers refer into the strings of `params`, which is taken by value and so stays alive
  // until PQexecParams has returned.
  std::vector<const char*> values;
  for (auto& p : params) values.push_back(p.c_str());
  PGresult* r = PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  const auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(c));
  return r;
}
void run(PGconn* c, const char* sql, std::vector<std::string> params = {}) { PQclear(exec(c, sql, std::move(params))); }

// Called by libnats on its delivery thread. One subscription delivers its messages one after
// another, which is what lets all of them share a single PGconn, a type that two threads may not
// use at once.
void floor_message(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* f = static_cast<Floor*>(closure);
  auto v = boost::json::parse(std::string_view(natsMsg_GetData(m), natsMsg_GetDataLength(m))).as_object();
  const std::string id(v.at("id").as_string());
  const auto& route = v.at("route").as_object();
  const auto& body = v.at("body").as_object();
  const std::string session(route.at("session_id").as_string());
  const std::string run_id(v.at("trace").as_object().at("run_id").as_string());
  const auto& rc = body.at("run_completed").as_object();
  const std::string content(rc.at("result").as_object().at("message").as_string());
  // The chunk array is written back to JSON text for the chunks column, so the floor also pays for
  // one parse and one serialisation per event.
  const std::string chunks = boost::json::serialize(rc.at("events"));
  const std::string reply(body.at("reply_to_message_ids").as_array().at(0).as_string());
  run(f->pg, "BEGIN");
  // The rows are thrown away: the floor pays for the look-up but takes no decision from it.
  run(f->pg, "SELECT * FROM tovrin_projection_receipt WHERE consumer = 'floor' AND event_id = $1 AND deleted_at IS NULL",
      {id});
  run(f->pg,
      "INSERT INTO tovrin_projection_receipt (consumer, event_id, run_id, session_id, event_type, created_at, "
      "updated_at) VALUES ('floor', $1, $2, $3, 'run.completed', now(), now()) ON CONFLICT DO NOTHING RETURNING id",
      {id, run_id, session});
  PGresult* s = exec(f->pg, "SELECT * FROM tovrin_session WHERE public_id = $1 AND deleted_at IS NULL", {session});
  const std::string sid = PQgetvalue(s, 0, 0);
  PQclear(s);
  run(f->pg, "SAVEPOINT reply");
  // The row lock comes before the sequence is read. Without it, two transactions replying in the
  // same session could both read the same maximum and pick the same next number.
  run(f->pg, "SELECT id FROM tovrin_session WHERE id = $1 FOR UPDATE", {sid});
  PGresult* q = exec(f->pg, "SELECT COALESCE(MAX(sequence), 0) + 1 FROM tovrin_session_message WHERE session_id = $1", {sid});
  const std::string seq = PQgetvalue(q, 0, 0);
  PQclear(q);
  // Metadata and usage are fixed literals; only the session, text, chunks, sequence and run id
  // change from event to event.
  run(f->pg,
      "INSERT INTO tovrin_session_message (session_id, role, content, message_type, status, chunks, metadata, usage, "
      "sequence, timestamp, run_id, created_at, updated_at) VALUES ($1, 'assistant', $2, 'text', 'completed', $3, "
      "'{\"extra\":{\"reply_to_message_ids\":[\"1\"]}}', "
      "'{\"total_tokens\":15,\"input_tokens\":10,\"output_tokens\":5,\"cache_input_tokens\":0,\"cache_output_tokens\":0}', "
      "$4, 1750000000000, $5, now(), now()) RETURNING id",
      {sid, content, chunks, seq, run_id});
  PGresult* u = exec(f->pg, "SELECT * FROM tovrin_session_message WHERE session_id = $1 AND id = $2",
                     {sid, reply});
  PQclear(u);
  // The role condition keeps an id that belongs to an assistant message from being touched. From
  // the second reply to the same question on, this writes the status that is already there.
  run(f->pg, "UPDATE tovrin_session_message SET status = 'completed', updated_at = now() WHERE id = $1 AND role = 'user'",
      {reply});
  run(f->pg, "RELEASE SAVEPOINT reply");
  run(f->pg, "COMMIT");
  // Both activity updates run after COMMIT, each as its own transaction, so a failure here leaves
  // the stored reply in place.
  run(f->pg, "UPDATE tovrin_session SET last_message_at = now(), updated_at = now() WHERE id = $1", {sid});
  run(f->pg, "UPDATE tovrin_session SET message_count = COALESCE(message_count, 0) + 1 WHERE id = $1", {sid});
  // Acknowledged only after the database work, so an event whose processing stops earlier can be
  // delivered again. The callback owns the message and must destroy it; the count comes last, so a
  // finished wait means finished events.
  natsMsg_Ack(m, nullptr);
  natsMsg_Destroy(m);
  f->handled.fetch_add(1);
}

void BM_FloorEvents(benchmark::State& state) {
  auto site = make_site("projector_bench_floor");
  Floor f;
  f.pg = PQconnectdb(site->pg.url.c_str());
  need(PQstatus(f.pg) == CONNECTION_OK, "pg");
  // The consumer gets its own connection, apart from the one publish_batch uses.
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  need(natsConnection_ConnectTo(&nc, site->nats.url().c_str()) == NATS_OK, "connect");
  need(natsConnection_JetStream(&js, nc, nullptr) == NATS_OK, "js");
  jsSubOptions so;
  // Init must run first because it resets the whole structure, including the fields set below.
  jsSubOptions_Init(&so);
  so.Config.Durable = "floor";
  so.Config.AckPolicy = js_AckExplicit;
  // Stops libnats from acknowledging by itself when the callback returns; floor_message does it
  // after its commit.
  so.ManualAck = true;
  natsSubscription* sub = nullptr;
  jsErrCode jerr{};
  // Each * stands for one token: "org.1.session.sess_5.run.state" matches, while the same
  // session's "run.stream" subject does not. The address of `f` is handed over as the closure, so
  // `f` must outlive the subscription.
  need(js_Subscribe(&sub, js, "org.*.session.*.run.state", floor_message, &f, nullptr, &so, &jerr) == NATS_OK, "subscribe");
  std::int64_t target = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    publish_batch(*site, kEventsPerIteration, 100);
    target += kEventsPerIteration;
    wait_for(f.handled, target);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
  // Torn down in reverse order of creation: the subscription, its JetStream context, the
  // connection. The PGconn goes last because the callback uses it.
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  PQfinish(f.pg);
}

// ---- One reply with many chunks ----

std::vector<types::MessageChunk> chunks_of(int n) {
  std::vector<types::MessageChunk> out;
  for (int c = 1; c <= n; ++c) {
    out.push_back({c, c, "message.delta", 1'750'000'000'000 + c,
                   platform::json::RawJson{R"({"message_id":"m1","role":"assistant","content":"a piece of the answer, chunk )" +
                                           std::to_string(c) + R"("})"},
                   "assistant_nova"});
  }
  return out;
}

// Created on first use and kept for the whole process. The same counter goes to the site's
// database and to statements_of, so the count sees what that database handle issues.
std::shared_ptr<bench::CountingLogger>& reply_statements() {
  static auto counter = std::make_shared<bench::CountingLogger>(false);
  return counter;
}

// One site serves both reply benchmarks at every chunk count, so the message table keeps growing
// from run to run.
std::unique_ptr<Site>& reply_site() {
  static auto site = make_site("projector_bench_reply", reply_statements());
  return site;
}

// The sequence is a constant, which spares the INSERT the look-up that numbering a reply would
// need.
const char* const kReplyInsert =
    "INSERT INTO tovrin_session_message (session_id, role, content, status, chunks, sequence, created_at, "
    "updated_at) VALUES ($1, 'assistant', 'done', 'completed', $2, 1000000, now(), now())";

void BM_ReplyCompletion(benchmark::State& state) {
  auto& site = reply_site();
  service::conversation::SessionServiceImpl svc;
  svc.db = site->pg.db;
  service::conversation::CompleteSessionMessageRequest req;
  req.content = "done";
  req.chunks = chunks_of(static_cast<int>(state.range(0)));
  req.usage = types::MessageUsage{.input_tokens = 10, .output_tokens = 5};
  auto ctx = platform::Context::background();
  PGconn* pg = PQconnectdb(site->pg.url.c_str());
  need(PQstatus(pg) == CONNECTION_OK, "pg");
  // Encoded once, outside the loop, so that insert_s leaves the encoding out; encode_s measures it
  // separately.
  const std::string chunks = *platform::json::encode(req.chunks);
  int i = 0;
  // Reads `i` by reference and does not advance it. The loop moves it on after the INSERT, so a
  // completion and the INSERT beside it hit the same session.
  auto complete = [&] {
    req.session_id = site->sessions[i % kSessions].public_id;
    req.reply_to_message_ids = {std::to_string(site->asked[i % kSessions])};
    need(bool(svc.complete_session_message(ctx, req)), "complete");
  };
  // Counted before the timed loop, while i is still 0, so session 0 gets a completion that appears
  // in no timing.
  state.counters["statements"] = bench::statements_of(*reply_statements(), complete);
  double completion_s = 0, insert_s = 0, round_trip_s = 0, encode_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    complete();
    auto t1 = std::chrono::steady_clock::now();
    run(pg, kReplyInsert, {std::to_string(site->sessions[i % kSessions].id), chunks});
    auto t2 = std::chrono::steady_clock::now();
    PQclear(exec(pg, "SELECT 1"));
    auto t3 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(platform::json::encode(req.chunks));
    auto t4 = std::chrono::steady_clock::now();
    ++i;
    completion_s += std::chrono::duration<double>(t1 - t0).count();
    insert_s += std::chrono::duration<double>(t2 - t1).count();
    round_trip_s += std::chrono::duration<double>(t3 - t2).count();
    encode_s += std::chrono::duration<double>(t4 - t3).count();
    // Only the completion is reported as the iteration time; the other three intervals appear as
    // counters alone.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["insert_ms"] = insert_s * 1e3 / n;
  state.counters["round_trip_ms"] = round_trip_s * 1e3 / n;
  state.counters["encode_ms"] = encode_s * 1e3 / n;
  // A ratio of totals, not a mean of ratios: 0.8 s of completions over 0.5 s of INSERTs gives 1.6.
  state.counters["over_insert"] = completion_s / insert_s;
  PQfinish(pg);
}

void BM_ReplyInsert(benchmark::State& state) {
  auto& site = reply_site();
  PGconn* pg = PQconnectdb(site->pg.url.c_str());
  need(PQstatus(pg) == CONNECTION_OK, "pg");
  const std::string chunks = *platform::json::encode(chunks_of(static_cast<int>(state.range(0))));
  int i = 0;
  for (auto _ : state) run(pg, kReplyInsert, {std::to_string(site->sessions[i++ % kSessions].id), chunks});
  PQfinish(pg);
}

// ---- Stream-start catch-up ----

void BM_StreamCatchUp(benchmark::State& state) {
  constexpr int kRetained = 100'000;
  auto site = make_site("projector_bench_stream");
  // Retained stream events of 1,000 sessions (the fixture's first 200 exist).
  const std::string delta = [] {
    // A template without a session id, encoded once; the loop below patches the text instead of
    // encoding 100,000 envelopes.
    msg::RunEventEnvelope env;
    env.id = "r:2";
    env.type = "run.event";
    env.route.org_id = 1;
    env.body.seq = 2;
    env.body.event = "message.delta";
    env.body.payload.content = "a piece of the answer";
    return *platform::json::encode(env);
  }();
  jsPubOptions po;
  jsPubOptions_Init(&po);
  for (int k = 0; k < kRetained; ++k) {
    const std::string session = "sess_" + std::to_string(k % 1000);
    std::string data = delta;
    // Replaces the 10 characters of "org_id":1 with the same text plus a session id. This relies
    // on the encoder writing no space after the colon; if the text were not found, replace would
    // throw std::out_of_range.
    data.replace(data.find("\"org_id\":1"), 10, "\"org_id\":1,\"session_id\":\"" + session + "\"");
    const std::string subject = "org.1.session." + session + ".run.stream";
    need(js_PublishAsync(site->js, subject.c_str(), data.data(), static_cast<int>(data.size()), &po) == NATS_OK, "publish");
  }
  need(js_PublishAsyncComplete(site->js, nullptr) == NATS_OK, "publish complete");
  auto svc = std::make_shared<service::conversation::SessionServiceImpl>();
  svc->db = site->pg.db;
  for (auto _ : state) {
    // A new bus per iteration starts its counter at 0, so the target stays kRetained instead of
    // adding up.
    auto nb = infra::mq::new_nats(site->nats.url(), {});
    need(bool(nb), "bus");
    auto bus = std::make_shared<CountingBus>(std::move(*nb));
    auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
    const auto start = std::chrono::steady_clock::now();
    std::thread projector([&, ctx = ctx] { runnable::start_session_run_stream_projector(ctx, svc, bus); });
    wait_for(bus->handled, kRetained);
    // Taken before the cancel, so shutting down is not measured, while starting the thread and
    // subscribing are.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cancel();
    projector.join();
  }
  state.SetItemsProcessed(state.iterations() * kRetained);
}

}  // namespace

// A fixed 10 iterations give this benchmark and the floor the same 4,000 events, 20 per session,
// so their tables grow alike.
BENCHMARK(BM_ProjectorEvents)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorEvents)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplyCompletion)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);
// Without UseManualTime the library times the whole loop body, which here is just the INSERT.
BENCHMARK(BM_ReplyInsert)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamCatchUp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
