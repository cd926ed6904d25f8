// Session event streams over nats-server, with the sessions on PostgreSQL.
//
// Live streams: 1,000 StreamSessionEvents calls (sharing their organisation's subscription), each
// on a session of its own, fed at 20 deltas/s
// per session (20,000 events/s) into counting sinks; beside 1,000 bare libnats subscriptions on
// the same subjects handing the same bytes to counting sinks, fed the same way in the same run.
// Reported: publish-to-sink p50/p99 and CPU per event (the process's CPU time without the
// publishing thread's, over the events delivered); for ours also the two halves either side of
// the shared subscription's callback. Beside them, one bare ordered JetStream consumer on the
// organisation's run subjects counting on its delivery thread: the JetStream hop alone; and the
// same consumer handing each event to its session's own thread, which counts it.
//
// Start/stop: 1,000 streams opened (until their consumer shows on the server) and closed one
// after another; the process's open fds and threads and the stream's consumers before and
// after.
//
// Global stream: 100 members each streaming the organisation's notifications; events/s queued
// across all of them while one project's notifications are published.
#include <benchmark/benchmark.h>

#include <nats/nats.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "api/auth/identity.hpp"
#include "core/logs/logs.hpp"
#include "infra/mq/nats_bus.hpp"
#include "messaging/run_event.hpp"
#include "messaging/streams.hpp"
#include "messaging/subjects.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/model.hpp"
#include "postgres_bench_db.hpp"
#include "service/conversation/session_service.hpp"
#include "testing/nats_server.hpp"
#include "types/accounts.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace {

using namespace malvoss;
using bench::must;
using namespace std::chrono_literals;
namespace sql = platform::sql;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 1000;
constexpr int kRatePerSession = 20;
constexpr auto kFeedFor = 6s;
constexpr int kMaxSeq = 200;
constexpr int kGlobalSubscribers = 100;
constexpr int kGlobalEvents = 200;

std::int64_t mono_ns() { return Clock::now().time_since_epoch().count(); }

// The session index of one of the bench's run subjects, or -1.
int bench_session_of(std::string_view subject) {
  constexpr std::string_view kPrefix = "org.1.session.sess_bench_";
  if (!subject.starts_with(kPrefix)) return -1;
  subject.remove_prefix(kPrefix.size());
  int i = 0;
  for (char ch : subject) {
    if (ch < '0' || ch > '9') break;
    i = i * 10 + (ch - '0');
  }
  return i < kSessions ? i : -1;
}


// The bus the service reads through: NatsBus, with the time each message reaches the shared
// subscription's callback noted per session and sequence (the feed numbers every session from
// 1 and a session's messages arrive in order), so the latency splits into the bus's part and
// the stream's own.
class NotingBus final : public infra::mq::EventBus {
 public:
  explicit NotingBus(std::shared_ptr<infra::mq::NatsBus> inner) : inner_(std::move(inner)) {}
  platform::Status publish(const platform::Context& ctx, std::string_view subject, infra::mq::JsonValue v) override {
    return inner_->publish(ctx, subject, v);
  }
  platform::Result<infra::mq::BusMessage> request(const platform::Context& ctx, std::string_view subject,
                                                  infra::mq::JsonValue v) override {
    return inner_->request(ctx, subject, v);
  }
  platform::Status subscribe(const platform::Context& ctx, std::string_view subject, std::string_view consumer,
                             infra::mq::MessageHandler h) override {
    return inner_->subscribe(ctx, subject, consumer, std::move(h));
  }
  platform::Status subscribe_manual_durable(const platform::Context& ctx, std::string_view subject,
                                            std::string_view consumer, infra::mq::MessageHandler h) override {
    return inner_->subscribe_manual_durable(ctx, subject, consumer, std::move(h));
  }
  platform::Status subscribe_from(const platform::Context& ctx, std::string_view subject, std::int64_t start,
                                  infra::mq::MessageHandler h) override {
    infra::mq::MessageHandler noted = [this, h = std::move(h)](const infra::mq::BusMessage& m) {
      note(m.subject);
      h(m);
    };
    return inner_->subscribe_from(ctx, subject, start, std::move(noted));
  }

  // Arrival times by session and sequence; null when nobody notes.
  std::atomic<std::vector<std::atomic<std::int64_t>>*> arrived{nullptr};
  std::vector<std::int64_t> seqs = std::vector<std::int64_t>(kSessions, 0);

 private:
  void note(std::string_view subject) {
    auto* at = arrived.load(std::memory_order_acquire);
    const int i = bench_session_of(subject);
    if (!at || i < 0) return;
    const std::int64_t seq = ++seqs[static_cast<std::size_t>(i)];
    if (seq <= kMaxSeq) (*at)[static_cast<std::size_t>(i) * (kMaxSeq + 1) + seq].store(mono_ns(), std::memory_order_release);
  }
  std::shared_ptr<infra::mq::NatsBus> inner_;
};

struct World {
  std::unique_ptr<testing::NatsServer> nats;
  std::shared_ptr<infra::mq::NatsBus> bus;
  std::shared_ptr<NotingBus> noting;  // the service's
  natsConnection* nc = nullptr;  // raw: the feed and the floor
  jsCtx* js = nullptr;
  bench::CountedPostgres pg;
  service::conversation::SessionServiceImpl svc;
  platform::Context alice = platform::Context::background();
  std::uint64_t project_id = 0;
  std::vector<std::string> sessions;
  std::vector<std::string> subjects;  // each session's run.stream lane
  std::vector<std::uint64_t> members;

  template <class T>
  void create(T& row) {
    bench::check(sql::create(platform::Context::background(), pg.db, row), "seed");
  }

  World() {
    core::logs::set_level(core::logs::Level::Error);
    nats = std::make_unique<testing::NatsServer>(must(testing::NatsServer::start(), "nats"));
    bus = must(infra::mq::new_nats(nats->url()), "bus");
    if (natsConnection_ConnectTo(&nc, nats->url().c_str()) != NATS_OK) throw std::runtime_error("connect");
    if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) throw std::runtime_error("jetstream");
    pg = bench::open_counted_postgres("session_stream_bench", nullptr);

    types::User u;
    u.public_id = "usr_alice";
    u.name = "alice";
    u.email = "alice@example.com";
    create(u);
    types::UserOrg m;
    m.user_id = u.id;
    m.org_id = 1;
    create(m);
    types::Project p;
    p.public_id = "prj_bench";
    p.org_id = 1;
    p.owner_id = m.id;
    p.name = "bench";
    create(p);
    project_id = p.id;
    types::Resource r;
    r.org_id = 1;
    r.uin = m.id;
    r.type = std::string(types::kResourceTypeProject);
    r.biz_id = p.id;
    create(r);
    for (int i = 0; i < kSessions; ++i) {
      types::Session s;
      s.public_id = "sess_bench_" + std::to_string(i);
      s.type = "project";
      s.uin = m.id;
      s.org_id = 1;
      s.project_id = p.id;
      create(s);
      sessions.push_back(s.public_id);
      subjects.push_back(must(messaging::run_event_subject(1, s.public_id, messaging::kRunEventLaneStream), "subject"));
    }
    for (int i = 0; i < kGlobalSubscribers; ++i) {
      types::User mu;
      mu.public_id = "usr_m" + std::to_string(i);
      mu.name = mu.public_id;
      mu.email = mu.public_id + "@example.com";
      create(mu);
      types::UserOrg mo;
      mo.user_id = mu.id;
      mo.org_id = 1;
      create(mo);
      types::ResourceBinding b;
      b.org_id = 1;
      b.resource_id = r.id;
      b.uin = mo.id;
      b.role = "member";
      create(b);
      members.push_back(mo.id);
    }
    svc.db = pg.db;
    noting = std::make_shared<NotingBus>(bus);
    svc.eventbus = noting;
    types::Caller c{m.id, 1, 0, "user", types::kAuthStateSucc};
    alice = api::auth::with_context(platform::Context::background(), std::make_shared<const types::Caller>(c), nullptr);
  }

  // Consumers with a subscriber bound (ended ordered readers linger unbound for a while), of
  // `filter` only when given.
  int bound(std::string_view stream, const std::string& filter = {}) const {
    jsConsumerInfoList* list = nullptr;
    jsErrCode jerr{};
    if (js_Consumers(&list, js, std::string(stream).c_str(), nullptr, &jerr) != NATS_OK) return -1;
    int n = 0;
    for (int k = 0; k < list->Count; ++k) {
      const auto* ci = list->List[k];
      if (!ci->PushBound) continue;
      if (filter.empty() || (ci->Config && ci->Config->FilterSubject && filter == ci->Config->FilterSubject)) ++n;
    }
    jsConsumerInfoList_Destroy(list);
    return n;
  }
  int all_consumers(std::string_view stream) const {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    if (js_GetStreamInfo(&si, js, std::string(stream).c_str(), nullptr, &jerr) != NATS_OK) return -1;
    const int n = static_cast<int>(si->State.Consumers);
    jsStreamInfo_Destroy(si);
    return n;
  }
  template <class F>
  static void until(F f, std::chrono::milliseconds poll = 2ms, std::chrono::seconds patience = 60s) {
    const auto end = Clock::now() + patience;
    while (!f() && Clock::now() < end) std::this_thread::sleep_for(poll);
  }
};

World& world() {
  static World w;
  return w;
}

// What each sink keeps: delivery count and publish-to-sink latencies.
struct Counting {
  std::atomic<std::int64_t> count{0};
  std::vector<std::int64_t> lat_ns;
  // Split where the subscription's callback was noted: publish to callback, callback to sink.
  std::vector<std::int64_t> bus_ns, own_ns;
  Counting() {
    lat_ns.reserve(kMaxSeq);
    bus_ns.reserve(kMaxSeq);
    own_ns.reserve(kMaxSeq);
  }
};

// Send times per session and sequence, written by the feed before it publishes.
struct SendTimes {
  std::vector<std::atomic<std::int64_t>> at;
  SendTimes() : at(static_cast<std::size_t>(kSessions) * (kMaxSeq + 1)) {}
  std::atomic<std::int64_t>& of(int session, std::int64_t seq) { return at[static_cast<std::size_t>(session) * (kMaxSeq + 1) + seq]; }
};

// Publishes one delta per session every 1/20 s for kFeedFor; returns its own CPU time.
double feed(World& w, SendTimes& sent, int& last_seq) {
  const double cpu0 = bench::thread_cpu_seconds();
  std::vector<std::string> bodies(kSessions);
  const auto period = std::chrono::nanoseconds(1s) / kRatePerSession;
  const int ticks = static_cast<int>(kFeedFor / period);
  auto next = Clock::now();
  for (int seq = 1; seq <= ticks && seq <= kMaxSeq; ++seq) {
    for (int i = 0; i < kSessions; ++i) {
      messaging::RunEventEnvelope env;
      env.id = "ev-" + std::to_string(i) + "-" + std::to_string(seq);
      env.type = "run.event";
      env.trace.run_id = "run-1";
      env.route.org_id = 1;
      env.route.session_id = w.sessions[i];
      env.body.seq = seq;
      env.body.event = "message.delta";
      env.body.payload.content = "a piece of the answer, about as long as a model streams at once";
      auto text = must(platform::json::encode(env), "encode");
      sent.of(i, seq).store(mono_ns(), std::memory_order_release);
      natsConnection_Publish(w.nc, w.subjects[i].c_str(), text.data(), static_cast<int>(text.size()));
    }
    last_seq = seq;
    next += period;
    std::this_thread::sleep_until(next);
  }
  natsConnection_Flush(w.nc);
  return bench::thread_cpu_seconds() - cpu0;
}

void report(benchmark::State& state, std::vector<std::unique_ptr<Counting>>& sinks, double cpu, int last_seq) {
  std::vector<std::int64_t> all, bus, own;
  std::int64_t events = 0;
  for (auto& s : sinks) {
    events += s->count.load();
    all.insert(all.end(), s->lat_ns.begin(), s->lat_ns.end());
    bus.insert(bus.end(), s->bus_ns.begin(), s->bus_ns.end());
    own.insert(own.end(), s->own_ns.begin(), s->own_ns.end());
  }
  auto pct = [](std::vector<std::int64_t>& v, double q) {
    if (v.empty()) return 0.0;
    auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), at, v.end());
    return static_cast<double>(*at) / 1e6;
  };
  state.counters["events"] = static_cast<double>(events);
  state.counters["expected"] = static_cast<double>(static_cast<std::int64_t>(kSessions) * last_seq);
  state.counters["p50_ms"] = pct(all, 0.50);
  state.counters["p99_ms"] = pct(all, 0.99);
  if (!bus.empty()) {
    state.counters["bus_p50_ms"] = pct(bus, 0.50);
    state.counters["bus_p99_ms"] = pct(bus, 0.99);
    state.counters["own_p50_ms"] = pct(own, 0.50);
    state.counters["own_p99_ms"] = pct(own, 0.99);
  }
  state.counters["cpu_us_per_event"] = events ? cpu * 1e6 / static_cast<double>(events) : 0;
}

class CountingSink final : public service::conversation::SessionEventSink {
 public:
  CountingSink(Counting& c, SendTimes& sent, SendTimes& arrived, int session)
      : c_(c), sent_(sent), arrived_(arrived), session_(session) {}
  platform::Status emit_session_event(const platform::Context&, const service::conversation::SessionEvent& e) override {
    const std::int64_t now = mono_ns();
    if (e.sequence > 0 && e.sequence <= kMaxSeq) {
      const std::int64_t sent = sent_.of(session_, e.sequence).load(std::memory_order_acquire);
      c_.lat_ns.push_back(now - sent);
      if (const std::int64_t at = arrived_.of(session_, e.sequence).load(std::memory_order_acquire); at != 0) {
        c_.bus_ns.push_back(at - sent);
        c_.own_ns.push_back(now - at);
      }
    }
    c_.count.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

 private:
  Counting& c_;
  SendTimes& sent_;
  SendTimes& arrived_;
  int session_;
};

void BM_SessionStreams(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    SendTimes sent, arrived;
    std::vector<std::unique_ptr<Counting>> counts;
    std::vector<std::unique_ptr<CountingSink>> sinks;
    for (int i = 0; i < kSessions; ++i) {
      counts.push_back(std::make_unique<Counting>());
      sinks.push_back(std::make_unique<CountingSink>(*counts.back(), sent, arrived, i));
    }
    std::fill(w.noting->seqs.begin(), w.noting->seqs.end(), 0);
    w.noting->arrived.store(&arrived.at, std::memory_order_release);
    const int base = w.bound(messaging::kSessionRunStream);
    auto [ctx, cancel] = platform::with_cancel(w.alice);
    std::vector<std::thread> streams;
    for (int i = 0; i < kSessions; ++i) {
      streams.emplace_back([&, i, c = ctx] { (void)w.svc.stream_session_events(c, w.sessions[i], false, "", *sinks[i]); });
    }
    World::until([&] {
      return w.svc.stream_hub->watching() == kSessions && w.bound(messaging::kSessionRunStream) >= base + 1;
    }, 20ms);
    int last_seq = 0;
    const double cpu0 = bench::process_cpu_seconds();
    const double feed_cpu = feed(w, sent, last_seq);
    std::this_thread::sleep_for(500ms);
    const double cpu = bench::process_cpu_seconds() - cpu0 - feed_cpu;
    cancel();
    for (auto& t : streams) t.join();
    w.noting->arrived.store(nullptr, std::memory_order_release);
    report(state, counts, cpu, last_seq);
  }
}

// The floor: plain libnats subscriptions handing the bytes to counting sinks.
struct FloorSub {
  Counting* c;
  SendTimes* sent;
  int session;
  std::int64_t seq = 0;
};
void floor_cb(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* f = static_cast<FloorSub*>(closure);
  const std::int64_t now = mono_ns();
  std::string_view bytes(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
  benchmark::DoNotOptimize(bytes);
  const std::int64_t seq = ++f->seq;
  if (seq <= kMaxSeq) f->c->lat_ns.push_back(now - f->sent->of(f->session, seq).load(std::memory_order_acquire));
  f->c->count.fetch_add(1, std::memory_order_relaxed);
  natsMsg_Destroy(m);
}

void BM_BareLibnatsFloor(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    SendTimes sent;
    std::vector<std::unique_ptr<Counting>> counts;
    std::vector<std::unique_ptr<FloorSub>> closures;
    std::vector<natsSubscription*> subs;
    natsConnection* sub_nc = nullptr;
    if (natsConnection_ConnectTo(&sub_nc, w.nats->url().c_str()) != NATS_OK) throw std::runtime_error("connect");
    for (int i = 0; i < kSessions; ++i) {
      counts.push_back(std::make_unique<Counting>());
      closures.push_back(std::make_unique<FloorSub>(FloorSub{counts.back().get(), &sent, i}));
      natsSubscription* s = nullptr;
      if (natsConnection_Subscribe(&s, sub_nc, w.subjects[i].c_str(), floor_cb, closures.back().get()) != NATS_OK) {
        throw std::runtime_error("subscribe");
      }
      natsSubscription_SetPendingLimits(s, -1, -1);
      subs.push_back(s);
    }
    natsConnection_Flush(sub_nc);
    int last_seq = 0;
    const double cpu0 = bench::process_cpu_seconds();
    const double feed_cpu = feed(w, sent, last_seq);
    std::this_thread::sleep_for(500ms);
    const double cpu = bench::process_cpu_seconds() - cpu0 - feed_cpu;
    for (auto* s : subs) {
      natsSubscription_Unsubscribe(s);
      natsSubscription_Destroy(s);
    }
    natsConnection_Destroy(sub_nc);
    report(state, counts, cpu, last_seq);
  }
}

// Feeds the sessions while one bare ordered push consumer on the organisation's run subjects (as
// the hub's shared subscription) calls `cb`; returns the process's CPU time without the feed's.
double feed_to_ordered_consumer(World& w, SendTimes& sent, int& last_seq, natsMsgHandler cb, void* closure) {
  natsConnection* sub_nc = nullptr;
  jsCtx* sub_js = nullptr;
  if (natsConnection_ConnectTo(&sub_nc, w.nats->url().c_str()) != NATS_OK) throw std::runtime_error("connect");
  if (natsConnection_JetStream(&sub_js, sub_nc, nullptr) != NATS_OK) throw std::runtime_error("jetstream");
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Config.DeliverPolicy = js_DeliverNew;
  so.Ordered = true;
  natsSubscription* sub = nullptr;
  jsErrCode jerr{};
  if (js_Subscribe(&sub, sub_js, "org.1.session.*.run.>", cb, closure, nullptr, &so, &jerr) != NATS_OK) {
    throw std::runtime_error("js subscribe");
  }
  natsSubscription_SetPendingLimits(sub, -1, -1);
  natsConnection_Flush(sub_nc);
  const double cpu0 = bench::process_cpu_seconds();
  const double feed_cpu = feed(w, sent, last_seq);
  std::this_thread::sleep_for(500ms);
  const double cpu = bench::process_cpu_seconds() - cpu0 - feed_cpu;
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(sub_js);
  natsConnection_Destroy(sub_nc);
  return cpu;
}

// The JetStream hop alone: one ordered push consumer on the organisation's run subjects (as the
// hub's shared subscription), its callback reading the session from the subject and counting
// into the same sinks on the library's delivery thread.
struct JsFloor {
  std::vector<std::unique_ptr<Counting>>* counts;
  std::vector<std::int64_t> seqs;
  SendTimes* sent;
};
void js_floor_cb(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* f = static_cast<JsFloor*>(closure);
  const std::int64_t now = mono_ns();
  if (const int i = bench_session_of(natsMsg_GetSubject(m)); i >= 0) {
    auto& c = *(*f->counts)[static_cast<std::size_t>(i)];
    const std::int64_t seq = ++f->seqs[static_cast<std::size_t>(i)];
    if (seq <= kMaxSeq) c.lat_ns.push_back(now - f->sent->of(i, seq).load(std::memory_order_acquire));
    c.count.fetch_add(1, std::memory_order_relaxed);
  }
  natsMsg_Destroy(m);
}

void BM_JetStreamOrderedFloor(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    SendTimes sent;
    std::vector<std::unique_ptr<Counting>> counts;
    for (int i = 0; i < kSessions; ++i) counts.push_back(std::make_unique<Counting>());
    JsFloor f{&counts, std::vector<std::int64_t>(kSessions, 0), &sent};
    int last_seq = 0;
    const double cpu = feed_to_ordered_consumer(w, sent, last_seq, js_floor_cb, &f);
    report(state, counts, cpu, last_seq);
  }
}

class OneShot final : public service::conversation::SessionEventSink {
 public:
  platform::Status emit_session_event(const platform::Context&, const service::conversation::SessionEvent&) override {
    return {};
  }
};

void BM_StartStopCycles(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const auto stream = messaging::kSessionRunStream;
    World::until([&] { return w.all_consumers(stream) == 0; }, 50ms);
    const auto fds0 = bench::directory_entries("/proc/self/fd");
    const auto threads0 = bench::directory_entries("/proc/self/task");
    const int consumers0 = w.all_consumers(stream);
    OneShot sink;
    for (int i = 0; i < 1000; ++i) {
      const std::string filter = "org.1.session.*.run.>";
      auto [ctx, cancel] = platform::with_cancel(w.alice);
      std::thread t([&, i, c = ctx] { (void)w.svc.stream_session_events(c, w.sessions[i % kSessions], false, "", sink); });
      World::until([&] { return w.svc.stream_hub->watching() == 1 && w.bound(stream, filter) == 1; }, 1ms);
      cancel();
      t.join();
    }
    const int bound_at_end = w.bound(stream);
    const int lingering = w.all_consumers(stream);
    // Ended ordered readers are removed by the server once inactive.
    World::until([&] { return w.all_consumers(stream) == consumers0; }, 100ms, 120s);
    state.counters["fds_delta"] = static_cast<double>(bench::directory_entries("/proc/self/fd")) - static_cast<double>(fds0);
    state.counters["threads_delta"] = static_cast<double>(bench::directory_entries("/proc/self/task")) - static_cast<double>(threads0);
    state.counters["bound_at_end"] = bound_at_end;
    state.counters["unbound_at_end"] = lingering - consumers0;
    state.counters["consumers_delta"] = w.all_consumers(stream) - consumers0;
  }
}

void BM_GlobalStream100(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const auto stream = messaging::kGlobalNotifyStream;
    const int base = w.bound(stream);
    auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
    std::vector<service::conversation::GlobalEventQueue> queues;
    std::vector<std::thread> subs, drains;
    std::atomic<std::int64_t> got{0};
    for (int i = 0; i < kGlobalSubscribers; ++i) queues.emplace_back(1024);
    for (int i = 0; i < kGlobalSubscribers; ++i) {
      subs.emplace_back([&, i, c = ctx] { (void)w.svc.stream_global_events(c, 1, w.members[i], 0, queues[i]); });
      drains.emplace_back([&, i, c = ctx] {
        while (queues[i].recv(c)) got.fetch_add(1);
      });
    }
    World::until([&] { return w.bound(stream) >= base + kGlobalSubscribers; }, 20ms);
    const auto subject = must(messaging::project_notify_subject(1, w.project_id), "subject");
    const auto t0 = Clock::now();
    for (int i = 0; i < kGlobalEvents; ++i) {
      service::conversation::GlobalEventPayload ev{"message.created", w.project_id, "sess_bench_0", 0, 0,
                                                   platform::json::RawJson{R"({"content":"hi"})"}};
      auto text = must(platform::json::encode(ev), "encode");
      natsConnection_Publish(w.nc, subject.c_str(), text.data(), static_cast<int>(text.size()));
    }
    natsConnection_Flush(w.nc);
    const std::int64_t want = static_cast<std::int64_t>(kGlobalSubscribers) * kGlobalEvents;
    while (got.load() < want && Clock::now() - t0 < 60s) std::this_thread::sleep_for(1ms);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    cancel();
    for (auto& t : subs) t.join();
    for (auto& t : drains) t.join();
    state.counters["events"] = static_cast<double>(got.load());
    state.counters["events/s"] = static_cast<double>(got.load()) / secs;
  }
}

// The JetStream hop and the hand-over every live stream needs: one ordered push consumer on the
// organisation's run subjects (as the hub's shared subscription) whose callback queues each
// event for its session's own thread (the thread a stream call runs its sink on) and wakes it
// when it sleeps; 1,000 threads take their events and count them. The least a design that reads
// the run stream from JetStream and calls each sink on its stream's thread does.
struct HandOffQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> seqs;
  bool waiting = false;
  bool stop = false;
};
struct JsHandOff {
  std::vector<std::unique_ptr<HandOffQueue>>* queues;
  std::vector<std::int64_t> seqs;
};
void js_hand_off_cb(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* f = static_cast<JsHandOff*>(closure);
  if (const int i = bench_session_of(natsMsg_GetSubject(m)); i >= 0) {
    auto& q = *(*f->queues)[static_cast<std::size_t>(i)];
    const std::int64_t seq = ++f->seqs[static_cast<std::size_t>(i)];
    bool wake = false;
    {
      std::lock_guard lk(q.mu);
      q.seqs.push_back(seq);
      wake = q.waiting;
    }
    if (wake) q.cv.notify_one();
  }
  natsMsg_Destroy(m);
}

void BM_JetStreamHandOffFloor(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    SendTimes sent;
    std::vector<std::unique_ptr<Counting>> counts;
    std::vector<std::unique_ptr<HandOffQueue>> queues;
    for (int i = 0; i < kSessions; ++i) {
      counts.push_back(std::make_unique<Counting>());
      queues.push_back(std::make_unique<HandOffQueue>());
    }
    std::vector<std::thread> takers;
    for (int i = 0; i < kSessions; ++i) {
      takers.emplace_back([&, i] {
        HandOffQueue& q = *queues[static_cast<std::size_t>(i)];
        Counting& c = *counts[static_cast<std::size_t>(i)];
        std::vector<std::int64_t> got;
        for (;;) {
          {
            std::unique_lock lk(q.mu);
            while (q.seqs.empty() && !q.stop) {
              q.waiting = true;
              q.cv.wait(lk);
              q.waiting = false;
            }
            if (q.seqs.empty()) return;
            got.swap(q.seqs);
          }
          for (std::int64_t seq : got) {
            const std::int64_t now = mono_ns();
            if (seq <= kMaxSeq) c.lat_ns.push_back(now - sent.of(i, seq).load(std::memory_order_acquire));
            c.count.fetch_add(1, std::memory_order_relaxed);
          }
          got.clear();
        }
      });
    }
    JsHandOff f{&queues, std::vector<std::int64_t>(kSessions, 0)};
    int last_seq = 0;
    const double cpu = feed_to_ordered_consumer(w, sent, last_seq, js_hand_off_cb, &f);
    for (auto& q : queues) {
      {
        std::lock_guard lk(q->mu);
        q->stop = true;
      }
      q->cv.notify_one();
    }
    for (auto& t : takers) t.join();
    report(state, counts, cpu, last_seq);
  }
}

BENCHMARK(BM_BareLibnatsFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JetStreamOrderedFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JetStreamHandOffFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionStreams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartStopCycles)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobalStream100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
