// The session event stream endpoint over HTTP: the API assembly (PostgreSQL, the real guards
// and middleware, the real session service on nats-server) serving "/v1/SessionEvents" and
// "/v1/GlobalEvents" on loopback, read by raw-socket clients on the client cores.
//
// Streams: 1,000 open "/v1/SessionEvents" streams, one session each, fed over NATS at 20
// deltas/s per session for 6 s; beside the floor in the same run: 1,000 bare libnats
// subscriptions on the same subjects handing the same bytes to an epoll SSE server with one
// write() per frame (bench/floors/keyed_sse.hpp). Reported: publish-to-frame p50/p99 (the
// publish time travels in the delta's text) and CPU per delivered frame (the process's CPU time
// less the feeding thread's and the reading threads').
//
// Cycles: 1,000 streams opened (until the hub counts it) and dropped by the client one after
// another; the process's fds and threads and the run stream's consumers before and after.
//
// Global: 100 members each reading "/v1/GlobalEvents"; "message.created" frames/s across all
// of them while 200 notifications of their project are published.
#include <benchmark/benchmark.h>

#include <nats/nats.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "api/apitest/assembly.hpp"
#include "api/apitest/session.hpp"
#include "api/handler/session.hpp"
#include "api/handler/stream.hpp"
#include "core/logs/logs.hpp"
#include "floors/keyed_sse.hpp"
#include "floors/peers.hpp"
#include "messaging/run_event.hpp"
#include "messaging/streams.hpp"
#include "messaging/subjects.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/model.hpp"
#include "service/conversation/session_service.hpp"
#include "testing/nats_server.hpp"
#include "types/accounts.hpp"
#include "types/work.hpp"

namespace {

using namespace malvoss;
using namespace std::chrono_literals;
namespace sql = platform::sql;
namespace conv = service::conversation;
using Clock = std::chrono::steady_clock;

// Runs the API, its clients and a bare comparison server in one process and measures how fast
// published events reach open streams. World, built once, holds the running assembly, the seeded
// sessions and members, and their ready-made HTTP requests. Readers opens those streams and takes
// the latency from the publish time found in each marked text; feed() writes that time, and
// measure() ties the two together for both the endpoint and the floor. The endpoint, cycle and
// global benchmarks first wait for streams left by an earlier run to drain, since their counts
// start from that state.
constexpr int kSessions = 1000;
constexpr int kRatePerSession = 20;
// With the two values above this makes 120 ticks of 1000 deltas, or 120,000 expected frames per
// run.
constexpr auto kFeedFor = 6s;
constexpr int kCycles = 1000;
constexpr int kGlobalUsers = 100;
constexpr int kGlobalEvents = 200;
// The delta's text: the marker, then "<seq> <publish ns> ", then padding.
constexpr std::string_view kMarker = "@@";

// User plus system time of the whole process, so the feeder and the readers are in it and
// measure() has to subtract them.
double process_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
// Covers the calling thread alone, so it must be called on the thread being measured: feed() calls
// it for itself, and each reader publishes its own value.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// On /proc/self/fd the count includes the descriptor the iterator itself holds open. It is there
// in both the before and after counts, so it cancels out of the difference.
std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
// Unwraps a result by moving the value out, or throws with `what` in front of the error, which
// ends the setup or benchmark at that step.
template <class T>
T must(platform::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
void must(const platform::Status& st, const char* what) {
  if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().message());
}
// Tests the condition before sleeping, so one that already holds costs no delay. On timeout it
// returns false and doesn't throw; a caller that ignores the result simply carries on.
template <class F>
bool until(F f, std::chrono::milliseconds poll, std::chrono::seconds patience = 60s) {
  const auto end = Clock::now() + patience;
  while (!f()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Requests are built ahead of time so that readers and cycles just write bytes. Content-Length is
// taken from the body, so "{}" sends 2.
std::string post_request(std::string_view path, std::string_view body, std::string_view token) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(token) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// `s` is started on `*a` and declared after it, so it is destroyed first.
struct World {
  std::unique_ptr<api::apitest::Assembly> a;
  std::unique_ptr<api::apitest::SessionFixture> s;
  natsConnection* nc = nullptr;  // raw: the feed, the floor's subscriptions and the consumer counts
  jsCtx* js = nullptr;
  std::uint64_t org_id = 0;
  std::uint64_t project_id = 0;
  std::vector<std::string> sessions;
  std::vector<std::string> subjects;  // each session's run.stream lane
  // Maps a session id to its position in `sessions` and `subjects`; the floor uses it to tell
  // which stream a request asks for.
  std::unordered_map<std::string, int> index;
  std::vector<std::string> session_requests;
  std::vector<std::string> global_requests;

  // Routes are registered before serve(), and the first account and session are then created over
  // HTTP, so the order of these steps matters. The remaining sessions are inserted straight into
  // the database.
  World() {
    core::logs::set_level(core::logs::Level::Error);
    a = must(api::apitest::Assembly::start({.name = "sse_endpoint_bench", .max_db_connections = 32}), "assembly");
    s = must(api::apitest::SessionFixture::start(*a), "session fixture");
    api::handler::PermGuards guards(s->perm(), a->pool(), api::handler::perm_caller_via_db(a->db()));
    auto& org = a->engine().org();
    api::handler::SessionHandler(s->service(), guards, a->pool()).register_routes(org);
    api::handler::register_session_event_routes(org, s->service(), guards);
    api::handler::GlobalEventsHandler(s->service()).register_routes(org);
    must(a->serve(), "serve");
    org_id = a->default_org().id;
    const std::string url = s->nats().url();
    if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) throw std::runtime_error("nats connect");
    if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) throw std::runtime_error("jetstream");

    auto alice = must(a->sign_up("alice@example.com"), "sign up");
    auto r = a->post("/v1/CreateInitialMessage", R"({"content":"write the report"})", alice.token);
    auto answer = boost::json::parse(r.body).as_object();
    if (!answer.contains("data")) throw std::runtime_error("CreateInitialMessage: " + r.body);
    const std::string first(answer.at("data").at("session_id").as_string());
    const auto bg = platform::Context::background();
    auto row = must(sql::first<types::Session>(bg, a->db(), sql::where("public_id = ?", {first})), "session");
    // A query that succeeds without finding a row is a separate case from a failed one, which
    // must() has already thrown for.
    if (!row) throw std::runtime_error("session row");
    project_id = row->project_id.value_or(0);
    for (int i = 0; i < kSessions; ++i) {
      // Session 0 is the one the API created. The others are copies of its row with a suffixed
      // public id, such as "<first>_7", and with the primary key and task cleared.
      std::string sid = first;
      if (i > 0) {
        types::Session copy = *row;
        copy.id = 0;
        copy.public_id = first + "_" + std::to_string(i);
        copy.type = "project";  // one session per task
        copy.task_id.reset();
        must(sql::create(bg, a->db(), copy), "seed session");
        sid = copy.public_id;
      }
      index[sid] = i;
      sessions.push_back(sid);
      subjects.push_back(must(messaging::run_event_subject(org_id, sid, messaging::kRunEventLaneStream), "subject"));
      // All sessions belong to the first user, so one token opens all 1000 streams.
      session_requests.push_back(post_request("/v1/SessionEvents", R"({"session_id":")" + sid + "\"}", alice.token));
    }

    // Members are bound to the resource row that stands for the project, not to the project id
    // itself.
    auto res = must(sql::first<types::Resource>(bg, a->db(), sql::where("type = ? AND biz_id = ?",
                                                                         {std::string(types::kResourceTypeProject),
                                                                          project_id})),
                    "project resource");
    if (!res) throw std::runtime_error("project resource row");
    global_requests.push_back(post_request("/v1/GlobalEvents", "{}", alice.token));
    // Starts at 1 because the first user already supplied a request above: 99 sign-ups make 100
    // readers.
    for (int i = 1; i < kGlobalUsers; ++i) {
      auto m = must(a->sign_up("member" + std::to_string(i) + "@example.com"), "sign up");
      types::ResourceBinding b;
      b.org_id = org_id;
      b.uin = m.uin;
      b.resource_id = res->id;
      b.role = "member";
      must(sql::create(bg, a->db(), b), "binding");
      global_requests.push_back(post_request("/v1/GlobalEvents", "{}", m.token));
    }
  }

  // Consumers of `stream` with a subscriber bound.
  int bound(std::string_view stream) const {
    jsConsumerInfoList* list = nullptr;
    jsErrCode jerr{};
    // A failed listing counts as nothing bound, so a wait for zero also ends on an error.
    if (js_Consumers(&list, js, std::string(stream).c_str(), nullptr, &jerr) != NATS_OK) return 0;
    int n = 0;
    // Consumers whose subscriber has gone can still be listed, so the list's length would be too
    // high; PushBound picks out those in use.
    for (int k = 0; k < list->Count; ++k) n += list->List[k]->PushBound ? 1 : 0;
    jsConsumerInfoList_Destroy(list);
    return n;
  }
  // Counts unbound consumers too. It returns -1 on failure, which can't be mistaken for a drained
  // stream by a wait for 0.
  int all_consumers(std::string_view stream) const {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    if (js_GetStreamInfo(&si, js, std::string(stream).c_str(), nullptr, &jerr) != NATS_OK) return -1;
    const int n = static_cast<int>(si->State.Consumers);
    jsStreamInfo_Destroy(si);
    return n;
  }
  conv::SessionStreamHub& hub() const { return *s->service()->stream_hub; }
};

World& world() {
  // Built by the first benchmark that asks and shared by the rest, so setup is paid once. If the
  // constructor throws, the next call tries again.
  static World w;
  return w;
}

// Raw-socket readers spread over one thread per client core: each connection sends its request
// and counts the marked texts in what arrives ("<marker><seq> <publish ns> "), whatever the
// framing around them (a chunked body or a bare one).
class Readers {
 public:
  // Returns once every worker has connected and sent its requests. That doesn't mean the server
  // has accepted the streams, so callers wait for that separately.
  Readers(std::uint16_t port, const std::vector<std::string>& requests) {
    auto cpus = bench::cpu_list(bench::client_cpus());
    const std::size_t n = cpus.size();
    for (std::size_t t = 0; t < n; ++t) {
      auto w = std::make_unique<Worker>();
      // Deals the requests out in turn: with 4 cores, worker 1 gets requests 1, 5, 9 and so on.
      for (std::size_t i = t; i < requests.size(); i += n) w->requests.push_back(requests[i]);
      workers_.push_back(std::move(w));
    }
    for (std::size_t t = 0; t < n; ++t) {
      Worker* w = workers_[t].get();
      // Threads start after all workers exist. Each is held by unique_ptr, so the raw pointer
      // stays valid.
      w->thread = std::thread([this, w, port, cpu = cpus[t]] { w->run(stop_, port, cpu); });
    }
    for (auto& w : workers_) {
      while (!w->ready.load()) std::this_thread::sleep_for(5ms);
    }
  }
  ~Readers() { stop(); }
  // A running total since construction. Relaxed loads are enough because it is only compared with
  // a target and hands over no other data.
  std::uint64_t delivered() const {
    std::uint64_t n = 0;
    for (auto& w : workers_) n += w->delivered.load(std::memory_order_relaxed);
    return n;
  }
  // Sums what the workers last stored. An idle worker refreshes its figure about every 20 ms, so
  // the sum can lag by that much.
  double cpu() const {
    double c = 0;
    for (auto& w : workers_) c += w->cpu.load(std::memory_order_relaxed);
    return c;
  }
  // Joins before touching lat_ms, a plain vector its worker writes without a lock. The sockets are
  // closed as the threads end. Calling it again, as the destructor does, joins nothing and returns
  // the same latencies.
  std::vector<double> stop() {
    stop_ = true;
    std::vector<double> all;
    for (auto& w : workers_) {
      if (w->thread.joinable()) w->thread.join();
      all.insert(all.end(), w->lat_ms.begin(), w->lat_ms.end());
    }
    return all;
  }

 private:
  struct Conn {
    int fd = -1;
    // Unparsed bytes kept from one read to the next, because a marked text can be split anywhere.
    std::string carry;
  };
  // The atomics may be read while the thread runs; lat_ms may be read only after the join.
  struct Worker {
    std::vector<std::string> requests;
    std::thread thread;
    std::atomic<bool> ready{false};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<double> cpu{0};
    std::vector<double> lat_ms;

    void run(const std::atomic<bool>& stop, std::uint16_t port, int core) {
      bench::pin_this_thread(core);
      int ep = ::epoll_create1(0);
      // Sized once and not grown afterwards, because epoll holds pointers to the elements.
      std::vector<Conn> conns(requests.size());
      for (std::size_t i = 0; i < conns.size(); ++i) {
        // Connecting and sending use a blocking socket. It becomes non-blocking just after, which
        // drain() needs in order to read until nothing is left.
        conns[i].fd = bench::connect_tcp(port);
        bench::write_all(conns[i].fd, requests[i]);
        ::fcntl(conns[i].fd, F_SETFL, ::fcntl(conns[i].fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &conns[i];
        ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
      }
      ready = true;
      std::vector<epoll_event> events(1024);
      std::vector<char> buf(1 << 16);
      while (!stop.load()) {
        // The 20 ms timeout limits how long a stop request goes unnoticed on quiet streams.
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
        for (int k = 0; k < n; ++k) drain(*static_cast<Conn*>(events[static_cast<std::size_t>(k)].data.ptr), buf);
        cpu.store(thread_cpu(), std::memory_order_relaxed);
      }
      for (auto& c : conns) ::close(c.fd);
      ::close(ep);
    }
    // Reads until the socket is empty, counting complete texts and carrying an incomplete one over
    // to the next read.
    void drain(Conn& c, std::vector<char>& buf) {
      for (;;) {
        auto n = ::read(c.fd, buf.data(), buf.size());
        if (n <= 0) return;
        c.carry.append(buf.data(), static_cast<std::size_t>(n));
        // One receive time serves all the texts in this read and is taken before parsing, so
        // parsing time stays out of their latency.
        const auto now = bench::now_ns();
        std::size_t at = 0;
        std::uint64_t got = 0;
        for (;;) {
          auto m = c.carry.find(kMarker, at);
          if (m == std::string::npos) {
            // The last byte may be the first half of a marker. With 10 bytes left, `at` becomes 10
            // - 2 + 1 = 9, so one byte is kept.
            at = c.carry.size() > kMarker.size() ? c.carry.size() - kMarker.size() + 1 : 0;
            break;
          }
          // Whole once the space after the publish time arrived.
          auto sp1 = c.carry.find(' ', m);
          // In "@@7 123456 " the first space ends the sequence number and the second the publish
          // time. Without the second, the digits might be cut short and give a wrong time.
          auto sp2 = sp1 == std::string::npos ? sp1 : c.carry.find(' ', sp1 + 1);
          if (sp2 == std::string::npos) {
            // Keeps everything from the marker on, so the next read can complete this text.
            at = m;
            break;
          }
          // atoll stops at the space found above and accepts the leading zeros that stamp()
          // writes.
          const long long ts = std::atoll(c.carry.c_str() + sp1 + 1);
          lat_ms.push_back(static_cast<double>(now - ts) / 1e6);
          ++got;
          at = sp2;
        }
        // Done once per read rather than per text, so the remaining bytes are moved a single time.
        c.carry.erase(0, at);
        delivered.fetch_add(got, std::memory_order_relaxed);
      }
    }
  };

  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Worker>> workers_;
};

// The publish time's place in a delta's text: fixed width, written just before the publish.
constexpr std::size_t kStampWidth = 19;
// Must stay exactly kStampWidth characters long: stamp() overwrites it in place, and the text's
// length doesn't change.
constexpr std::string_view kStampHolder = "0000000000000000000";

// Encodes the complete envelope with a placeholder where the publish time goes, so that sending
// needs just a short overwrite.
std::string delta_text(World& w, int session, int seq) {
  messaging::RunEventEnvelope env;
  env.id = "ev-" + std::to_string(session) + "-" + std::to_string(seq);
  env.type = "run.event";
  env.trace.run_id = "run-1";
  env.route.org_id = w.org_id;
  env.route.session_id = w.sessions[static_cast<std::size_t>(session)];
  env.body.seq = seq;
  env.body.event = "message.delta";
  // The space that starts the padding is needed: readers treat a text as complete once a space
  // follows the time.
  env.body.payload.content = std::string(kMarker) + std::to_string(seq) + " " + std::string(kStampHolder) +
                             " a piece of the answer, about as long as a model streams";
  return must(platform::json::encode(env), "encode");
}

// Works once per text, since the placeholder is gone afterwards; feed() encodes new texts for each
// tick.
void stamp(std::string& text) {
  const auto at = text.find(kStampHolder);
  auto digits = std::to_string(bench::now_ns());
  // Pads to the fixed width: 123456789 gets ten zeros in front. The subtraction requires a number
  // of at most 19 digits, which is as long as a positive signed 64-bit value gets.
  digits.insert(0, kStampWidth - digits.size(), '0');
  text.replace(at, kStampWidth, digits);
}

// One delta per session every 1/20 s for kFeedFor, each tick's texts encoded before it so that
// the stamps measure the path, not the feed; its own CPU time.
double feed(World& w, int& ticks_sent) {
  const double cpu0 = thread_cpu();
  const auto period = std::chrono::nanoseconds(1s) / kRatePerSession;
  // 1 s / 20 gives a 50 ms period, and 6 s / 50 ms gives 120 ticks.
  const int ticks = static_cast<int>(kFeedFor / period);
  std::vector<std::string> texts(kSessions);
  for (int i = 0; i < kSessions; ++i) texts[static_cast<std::size_t>(i)] = delta_text(w, i, 1);
  auto next = Clock::now();
  for (int seq = 1; seq <= ticks; ++seq) {
    for (int i = 0; i < kSessions; ++i) {
      auto& text = texts[static_cast<std::size_t>(i)];
      stamp(text);
      natsConnection_Publish(w.nc, w.subjects[static_cast<std::size_t>(i)].c_str(), text.data(),
                             static_cast<int>(text.size()));
    }
    // Waits for the server's reply, so the tick's messages have left the client's buffer before
    // the next texts are encoded.
    natsConnection_Flush(w.nc);
    ticks_sent = seq;
    // Prepares the next tick in the time left over from this one; the last tick has no successor
    // to prepare.
    for (int i = 0; i < kSessions && seq < ticks; ++i) texts[static_cast<std::size_t>(i)] = delta_text(w, i, seq + 1);
    // Advances a fixed schedule rather than sleeping for a period. After a late tick the next one
    // follows at once, so the average rate is made up.
    next += period;
    std::this_thread::sleep_until(next);
  }
  return thread_cpu() - cpu0;
}

// Feeds the open readers, waits for the frames, reports.
void measure(benchmark::State& state, World& w, Readers& r) {
  // Deltas are counted from here, so anything the readers received earlier is not credited to this
  // run.
  const std::uint64_t base = r.delivered();
  const double cpu0 = process_cpu();
  const double readers0 = r.cpu();
  int ticks = 0;
  const double feed_cpu = feed(w, ticks);
  const std::uint64_t want = base + static_cast<std::uint64_t>(kSessions) * static_cast<std::uint64_t>(ticks);
  // A timeout is not treated as an error: the shortfall shows as `frames` below `expected`.
  until([&] { return r.delivered() >= want; }, 5ms, 10s);
  // What remains is the serving side: the process total less the feeder and the readers. It has to
  // be read before stop() ends the reader threads.
  const double cpu = process_cpu() - cpu0 - feed_cpu - (r.cpu() - readers0);
  const std::uint64_t frames = r.delivered() - base;
  auto lat = bench::percentiles(r.stop());
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["expected"] = static_cast<double>(want - base);
  state.counters["p50_ms"] = lat.p50;
  state.counters["p99_ms"] = lat.p99;
  // For example, 2.4 s of CPU over 120,000 frames is 20 us per frame; with no frames it reports 0.
  state.counters["cpu_us_per_frame"] = frames ? cpu * 1e6 / static_cast<double>(frames) : 0;
}

void BM_SessionEventsEndpoint(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    until([&] { return w.bound(messaging::kSessionRunStream) == 0; }, 50ms, 60s);
    // Normally 0 after the wait above. If that timed out, the leftover consumers are allowed for
    // in the check below.
    const int base = w.bound(messaging::kSessionRunStream);
    Readers r(w.a->port(), w.session_requests);
    // Feeding starts once the hub watches all 1000 sessions and at least one more consumer is
    // bound, so early deltas find their readers in place.
    if (!until([&] { return w.hub().watching() == kSessions && w.bound(messaging::kSessionRunStream) >= base + 1; },
               20ms)) {
      state.SkipWithError(("streams watching: " + std::to_string(w.hub().watching())).c_str());
      return;
    }
    measure(state, w, r);
    // measure() has closed the sockets; this gives the hub time to let go of the streams before
    // the next run.
    until([&] { return w.hub().watching() == 0; }, 10ms, 30s);
  }
}

// The floor: bare libnats subscriptions writing "event:message.delta\ndata:<bytes>\n\n".
struct FloorSub {
  bench::KeyedSseFloor* server;
  int stream;
};
void floor_cb(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* f = static_cast<FloorSub*>(closure);
  std::string frame;
  const auto len = static_cast<std::size_t>(natsMsg_GetDataLength(m));
  // The framing adds 27 bytes (25 before the data, 2 after), so 32 spare bytes hold the frame in
  // one allocation.
  frame.reserve(len + 32);
  frame.append("event:message.delta\ndata:").append(natsMsg_GetData(m), len).append("\n\n");
  f->server->send(f->stream, frame);
  // The callback owns the message. It is released last because the frame is copied from its data.
  natsMsg_Destroy(m);
}

void BM_BareLibnatsEpollFloor(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const int port = *testing::free_port();
    // Tells the floor server which stream a request wants, or -1 if it names no known session.
    bench::KeyedSseFloor server(port, kSessions, [&w](std::string_view req) {
      auto at = req.find(R"("session_id":")");
      if (at == std::string_view::npos) return -1;
      // Skips the 14 characters of `"session_id":"` to land on the id, which runs up to the next
      // quote.
      at += 14;
      auto it = w.index.find(std::string(req.substr(at, req.find('"', at) - at)));
      return it == w.index.end() ? -1 : it->second;
    });
    // Subscriptions get a connection of their own, apart from the one that feeds.
    natsConnection* sub_nc = nullptr;
    if (natsConnection_ConnectTo(&sub_nc, w.s->nats().url().c_str()) != NATS_OK) throw std::runtime_error("connect");
    std::vector<std::unique_ptr<FloorSub>> closures;
    std::vector<natsSubscription*> subs;
    for (int i = 0; i < kSessions; ++i) {
      // Allocated one by one, so the pointer given to libnats survives the vector growing.
      closures.push_back(std::make_unique<FloorSub>(FloorSub{&server, i}));
      natsSubscription* sub = nullptr;
      if (natsConnection_Subscribe(&sub, sub_nc, w.subjects[static_cast<std::size_t>(i)].c_str(), floor_cb,
                                   closures.back().get()) != NATS_OK) {
        throw std::runtime_error("subscribe");
      }
      // Lifts the limits on queued messages and bytes; with limits, a burst could make libnats
      // drop messages and the frame count would fall short.
      natsSubscription_SetPendingLimits(sub, -1, -1);
      subs.push_back(sub);
    }
    // Makes sure the server has handled all subscriptions before anything is published to them.
    natsConnection_Flush(sub_nc);
    {
      // The inner scope ends the readers before the subscriptions are taken down.
      Readers r(static_cast<std::uint16_t>(port), w.session_requests);
      until([&] { return server.subscribers() == kSessions; }, 5ms);
      measure(state, w, r);
    }
    // Subscriptions are destroyed before their connection, while the closures and the server they
    // point to still exist.
    for (auto* sub : subs) {
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
    }
    natsConnection_Destroy(sub_nc);
  }
}

void BM_ConnectDisconnectCycles(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const auto stream = messaging::kSessionRunStream;
    // Consumers outlive their streams for a while, so both counts must reach zero for the baseline
    // below to be a quiet one.
    until([&] { return w.hub().watching() == 0 && w.all_consumers(stream) == 0; }, 50ms, 120s);
    const auto fds0 = entries("/proc/self/fd");
    const auto threads0 = entries("/proc/self/task");
    const int consumers0 = w.all_consumers(stream);
    int stuck = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kCycles; ++i) {
      const int fd = bench::connect_tcp(w.a->port());
      bench::write_all(fd, w.session_requests[static_cast<std::size_t>(i % kSessions)]);
      // The stream has to be seen open before it is dropped, and seen gone before the next starts.
      // Either timeout adds one, so a single cycle can add 2 to `stuck`.
      if (!until([&] { return w.hub().watching() == 1; }, 1ms, 10s)) ++stuck;
      ::close(fd);
      if (!until([&] { return w.hub().watching() == 0; }, 1ms, 10s)) ++stuck;
    }
    // Taken before the settling waits below, so cycles_per_s covers the cycles alone, including
    // their 1 ms polling steps.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Producer threads end just after their stream; ended consumers go once inactive.
    until([&] { return entries("/proc/self/task") <= threads0; }, 10ms, 10s);
    // Gives ended consumers up to 120 s to expire; whatever is still there then shows up in
    // consumers_delta.
    until([&] { return w.all_consumers(stream) == consumers0; }, 100ms, 120s);
    state.counters["cycles_per_s"] = kCycles / secs;
    state.counters["stuck"] = stuck;
    state.counters["fds_delta"] = static_cast<double>(entries("/proc/self/fd")) - static_cast<double>(fds0);
    state.counters["threads_delta"] =
        static_cast<double>(entries("/proc/self/task")) - static_cast<double>(threads0);
    state.counters["consumers_before"] = consumers0;
    state.counters["consumers_delta"] = w.all_consumers(stream) - consumers0;
  }
}

void BM_GlobalEvents100Users(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const auto stream = messaging::kGlobalNotifyStream;
    // The last run's readers stay bound for a moment after their streams end.
    until([&] { return w.bound(stream) == 0; }, 50ms, 60s);
    const int base = w.bound(stream);
    Readers r(w.a->port(), w.global_requests);
    // Here one bound consumer per member is required, whereas the session benchmark asks for just
    // one more in total.
    if (!until([&] { return w.bound(stream) >= base + kGlobalUsers; }, 20ms)) {
      state.SkipWithError("global streams not bound");
      return;
    }
    const auto subject = must(messaging::project_notify_subject(w.org_id, w.project_id), "subject");
    const double cpu0 = process_cpu();
    const double readers0 = r.cpu();
    const auto t0 = Clock::now();
    for (int i = 0; i < kGlobalEvents; ++i) {
      // Yields content such as "@@5 <ns> hi", the shape drain() looks for; the space before "hi"
      // marks the time as complete. The time is taken before the payload is encoded, so latency
      // includes that encoding.
      const std::string data = R"({"content":")" + std::string(kMarker) + std::to_string(i) + " " +
                               std::to_string(bench::now_ns()) + R"( hi"})";
      conv::GlobalEventPayload ev{"message.created", w.project_id, w.sessions[0], 0, 0, platform::json::RawJson{data}};
      auto text = must(platform::json::encode(ev), "encode");
      natsConnection_Publish(w.nc, subject.c_str(), text.data(), static_cast<int>(text.size()));
    }
    natsConnection_Flush(w.nc);
    // One publish reaches every member: 100 readers x 200 events = 20,000 frames.
    const std::uint64_t want = static_cast<std::uint64_t>(kGlobalUsers) * kGlobalEvents;
    until([&] { return r.delivered() >= want; }, 1ms, 60s);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The publishing thread is not subtracted here as it is in measure(), so this figure also
    // includes encoding and sending the 200 events.
    const double cpu = process_cpu() - cpu0 - (r.cpu() - readers0);
    const auto got = r.delivered();
    auto lat = bench::percentiles(r.stop());
    state.counters["frames"] = static_cast<double>(got);
    state.counters["expected"] = static_cast<double>(want);
    // Based on the frames that arrived, so a run that timed out still gives a true rate for what
    // it delivered.
    state.counters["frames_per_s"] = static_cast<double>(got) / secs;
    state.counters["p50_ms"] = lat.p50;
    state.counters["p99_ms"] = lat.p99;
    state.counters["cpu_us_per_frame"] = got ? cpu * 1e6 / static_cast<double>(got) : 0;
  }
}

// One iteration is a complete run with its own setup and waits, and the counters hold that run's
// figures, so the library must not pick the iteration count.
BENCHMARK(BM_BareLibnatsEpollFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionEventsEndpoint)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectDisconnectCycles)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobalEvents100Users)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
