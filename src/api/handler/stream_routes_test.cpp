// The two event streams through the API test assembly: the real guards, tokens and middleware on
// loopback. A scripted service shows the framing, the endings and what reaches the service; the
// real session service on nats-server carries a published run through to "run.completed".
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <nats/nats.h>

#include "api/apitest/answer.hpp"
#include "api/apitest/assembly.hpp"
#include "api/apitest/session.hpp"
#include "api/handler/session.hpp"
#include "api/handler/stream.hpp"
#include "messaging/streams.hpp"
#include "service/conversation/session_service.hpp"
#include "testing/fake_http_client.hpp"
#include "testing/nats_server.hpp"
#include "testing/run_publisher.hpp"

namespace malvoss::api::handler {
namespace {

namespace bj = boost::json;
namespace conv = service::conversation;
using apitest::Assembly;
using apitest::Member;
using namespace std::chrono_literals;

namespace fake {
using namespace malvoss::service::conversation;

// What the scripted streams were asked and how they ended.
struct Seen {
  std::string session_id;
  bool replay = false;
  std::string assistant_id;
  std::uint64_t org_id = 0, uin = 0, since = 0;
  // Zero or one, not a running total: a stream call starts the record afresh and sets it to 1, and
  // clear() puts it back to 0.
  int calls = 0;
  // Events the sink has accepted; one still waiting for room in the queue is not counted.
  int emitted = 0;
  bool returned = false;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// Plays the service on the /scripted routes. The script fields are read on the producer's thread
// without the mutex, so a test sets them before it opens a stream. What the streams record goes
// through note() under the mutex, and the waiting methods let a test block until the producer has
// reached a given point.
class ScriptedStreams final : public SessionService {
 public:
  // The session stream emits `events`, then fails with `failure` when set, else holds until its
  // context ends when `hold`, else returns. The global stream queues `notes` and holds.
  std::vector<SessionEvent> events;
  std::optional<std::string> failure;
  bool hold = false;
  std::vector<GlobalEventPayload> notes;

  Seen seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // True as soon as the latest stream has run to its end, false if that takes longer than
  // `patience`. The next call resets the flag.
  bool returned(std::chrono::milliseconds patience = 10s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, patience, [&] { return seen_.returned; });
  }
  bool called(std::chrono::milliseconds patience = 10s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, patience, [&] { return seen_.calls > 0; });
  }
  void clear() {
    std::lock_guard lk(mu_);
    seen_ = Seen{};
  }
  // Reaching n shows that n events went into the queue, not that the client received them.
  bool emitted_at_least(int n, std::chrono::milliseconds patience = 10s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, patience, [&] { return seen_.emitted >= n; });
  }

  Status stream_session_events(const Context& ctx, std::string_view session_id, bool replay,
                               std::string_view assistant_id, SessionEventSink& sink) const override {
    // The reset and the new arguments go in under one lock, so a waiter can't see this call mixed
    // with the counts of the one before.
    note([&](Seen& s) {
      s = Seen{};
      s.session_id = session_id;
      s.replay = replay;
      s.assistant_id = assistant_id;
      s.calls = 1;
    });
    Status out;
    for (const auto& e : events) {
      // A refused event ends the script, and the sink's error then outranks `failure` and `hold`,
      // which apply only while `out` is still a success.
      if (auto st = sink.emit_session_event(ctx, e); !st) {
        out = st;
        break;
      }
      note([](Seen& s) { ++s.emitted; });
    }
    if (out && failure) out = platform::fail(*failure);
    if (out && !failure && hold) {
      // Blocks as a live subscription would, so that only the end of the context lets the call
      // return.
      ctx.wait();
      out = platform::fail(*ctx.err());
    }
    note([](Seen& s) { s.returned = true; });
    return out;
  }
  Status stream_global_events(const Context& ctx, std::uint64_t org_id, std::uint64_t uin,
                              std::uint64_t replay_since_seq, GlobalEventQueue queue) const override {
    note([&](Seen& s) {
      s = Seen{};
      s.org_id = org_id;
      s.uin = uin;
      s.since = replay_since_seq;
      s.calls = 1;
    });
    // A failed send is ignored: if the context has ended, the wait below returns and the call
    // finishes with the context's error.
    for (const auto& n : notes) (void)queue.send(ctx, std::make_shared<const GlobalEventPayload>(n));
    ctx.wait();
    note([](Seen& s) { s.returned = true; });
    return platform::fail(*ctx.err());
  }

  // The overrides from here on only satisfy the interface. A route that reached one by mistake
  // would get a failure rather than a plausible result.
  Result<Session> create_session(const Context& ctx, const CreateSessionRequest& req) const override {
    return platform::fail("unused");
  }
  Result<Session> get_session(const Context& ctx, std::string_view session_id) const override { return platform::fail("unused"); }
  Result<Session> update_session(const Context& ctx, std::string_view session_id, const UpdateSessionRequest& req) const override { return platform::fail("unused"); }
  Status delete_session(const Context& ctx, std::string_view session_id) const override { return platform::fail("unused"); }
  Result<SessionList> list_sessions(const Context& ctx, const ListSessionsRequest& req) const override { return platform::fail("unused"); }
  Result<SessionMessage> add_message(const Context& ctx, std::string_view session_id, AddMessageRequest req) const override { return platform::fail("unused"); }
  Result<NewMessageResponse> create_initial_message(const Context& ctx, NewMessageRequest req) const override { return platform::fail("unused"); }
  Result<MessageList> get_session_messages(const Context& ctx, std::string_view session_id, std::int64_t page, std::int64_t page_size) const override { return platform::fail("unused"); }
  Status delete_message(const Context& ctx, std::uint64_t message_id) const override { return platform::fail("unused"); }
  Status clear_session_messages(const Context& ctx, std::string_view session_id) const override { return platform::fail("unused"); }
  Status submit_approval(const Context& ctx, SubmitApprovalRequest req) const override { return platform::fail("unused"); }
  Status submit_question_answer(const Context& ctx, SubmitQuestionAnswerRequest req) const override { return platform::fail("unused"); }
  Result<CancelSessionRunResponse> cancel_session_run(const Context& ctx, std::string_view session_id, const CancelSessionRunRequest& req) const override { return platform::fail("unused"); }
  Status handle_session_run_started(const Context& ctx, const SessionRunStartedRequest* req) const override { return platform::fail("unused"); }
  Status set_session_stream_start_seq(const Context& ctx, std::string_view session_id, std::uint64_t stream_seq) const override { return platform::fail("unused"); }
  Status complete_session_message(const Context& ctx, const CompleteSessionMessageRequest& req) const override { return platform::fail("unused"); }
  Status failed_session_message(const Context& ctx, const FailedSessionMessageRequest& req) const override { return platform::fail("unused"); }
  Result<AfterCommit> handle_session_run_started_on(const Context& ctx, const platform::sql::Db& tx, const SessionRunStartedRequest* req) const override { return platform::fail("unused"); }
  Result<AfterCommit> complete_session_message_on(const Context& ctx, const platform::sql::Db& tx, const CompleteSessionMessageRequest& req) const override { return platform::fail("unused"); }
  Result<AfterCommit> failed_session_message_on(const Context& ctx, const platform::sql::Db& tx, const FailedSessionMessageRequest& req) const override { return platform::fail("unused"); }

 private:
  // Applies f to the record under the mutex and wakes the waiters after the lock is released, so
  // that a woken thread does not run straight into a held mutex. Every waiter is woken because
  // each may be waiting for a different condition.
  template <class F>
  void note(F f) const {
    {
      std::lock_guard lk(mu_);
      f(seen_);
    }
    cv_.notify_all();
  }
  // Mutable because the interface's stream methods are const and still have to record what they
  // saw.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable Seen seen_;
};
#pragma GCC diagnostic pop

SessionEvent event(std::string type, std::int64_t seq) {
  SessionEvent e;
  e.type = std::move(type);
  e.session_id = "s-1";
  e.sequence = seq;
  // Derived from seq so that a test can write out the expected JSON: seq 2 gives 1767312000002.
  e.timestamp = 1767312000000 + seq;
  return e;
}
}  // namespace fake

// The frames of a finished stream: (name, data) each, in order; "" name for a comment.
std::vector<std::pair<std::string, std::string>> frames(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    auto end = body.find("\n\n");
    std::string_view f = body.substr(0, end);
    // Without a closing empty line the rest of the body counts as the last frame and is consumed
    // whole, which also ends the loop.
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 2);
    std::pair<std::string, std::string> p;
    // Splits at the first LF only, which suits an event line followed by one data line. In a frame
    // of a single line, find gives npos and npos + 1 wraps to 0, so both pieces are the whole line
    // and reading it twice changes nothing. A comment matches neither prefix and leaves the pair
    // empty.
    for (std::string_view line : {f.substr(0, f.find('\n')), f.substr(f.find('\n') + 1)}) {
      if (line.starts_with("event:")) p.first = line.substr(6);
      if (line.starts_with("data:")) p.second = line.substr(5);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Waits until a push consumer filtered to `filter` on the session run stream has its subscriber
// bound, so that a live stream sees what is published next.
bool wait_bound(const std::string& url, const std::string& filter) {
  // Both handles start null so that the cleanup at the end can tell which of them were created
  // when a connection step fails.
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  bool bound = false;
  if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK && natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    const std::string stream(messaging::kSessionRunStream);
    // Up to 2000 polls with 5 ms between them, so about 10 s of sleeping before it gives up, plus
    // the time the requests take.
    for (int i = 0; i < 2000 && !bound; ++i) {
      jsConsumerInfoList* list = nullptr;
      jsErrCode jerr{};
      if (js_Consumers(&list, js, stream.c_str(), nullptr, &jerr) == NATS_OK) {
        for (int k = 0; k < list->Count; ++k) {
          const auto* ci = list->List[k];
          // PushBound matters as well as the subject: a consumer can exist before its subscriber
          // is attached. The filter has to match as text, wildcards included.
          if (ci->PushBound && ci->Config && ci->Config->FilterSubject && filter == ci->Config->FilterSubject) bound = true;
        }
        jsConsumerInfoList_Destroy(list);
      }
      if (!bound) std::this_thread::sleep_for(5ms);
    }
  }
  // The context was made from the connection, so it is destroyed first.
  if (js) jsCtx_Destroy(js);
  if (nc) natsConnection_Destroy(nc);
  return bound;
}

// Runs one server with every stream route mounted twice: under /v1 on the real session service and
// under /v1/scripted on fake_. Both mounts share the guards, so scripted requests need a real
// token and a real session too, which SetUp creates for alice.
class StreamRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Assembly::start({.name = "stream_routes"});
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    auto s = apitest::SessionFixture::start(*a_);
    ASSERT_TRUE(s) << s.error().message();
    s_ = std::move(*s);
    // The guards check against the fixture's real permission data, which is why bob is refused
    // alice's session even on a scripted route.
    PermGuards guards(s_->perm(), a_->pool(), perm_caller_via_db(a_->db()));
    auto& org = a_->engine().org();
    SessionHandler(s_->service(), guards, a_->pool()).register_routes(org);
    register_session_event_routes(org, s_->service(), guards);
    GlobalEventsHandler(s_->service()).register_routes(org);
    auto scripted = org.group("/scripted");
    register_session_event_routes(scripted, fake_, guards);
    // On the manual clock a keepalive comes only when a test advances ticks_; the handler
    // registered on the real service keeps the default system clock.
    GlobalEventsHandler(fake_, ticks_).register_routes(scripted);
    // Serving starts after the last route has been registered; the sign-ups and the first message
    // below need the running server.
    ASSERT_TRUE(a_->serve());
    alice_ = *a_->sign_up("alice@example.com");
    bob_ = *a_->sign_up("bob@example.com");
    // Goes through the real handler, so session_ is a stored session of alice's that the session
    // guard can find. The notification it causes is also the earlier one in the replay test.
    auto r = a_->post("/v1/CreateInitialMessage", R"({"content":"write the report"})", alice_.token);
    auto d = apitest::parse_answer(r);
    ASSERT_TRUE(d.contains("data")) << r.body;
    session_ = std::string(d.at("data").at("session_id").as_string());
    project_ = std::string(d.at("data").at("project_id").as_string());
  }

  // `extra` is pasted in before the closing brace and so must begin with a comma: ,"replay":true
  // gives an object with session_id and replay.
  std::string body(std::string_view extra = {}) const {
    return R"({"session_id":")" + session_ + "\"" + std::string(extra) + "}";
  }
  // Sends the request and leaves the answer on the wire.
  testing::WireClient open(const std::string& path, const std::string& body, const std::string& token) const {
    // EXPECT is used because ASSERT can't be used in a function that returns a value. The client
    // is returned with the connection open; resetting it is how a test plays a client that leaves.
    auto c = testing::WireClient::connect(a_->port());
    EXPECT_TRUE(c);
    std::string req = "POST /v1" + path + " HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + token +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    EXPECT_TRUE(c->send(req));
    return std::move(*c);
  }

  // Shared with the routes, so a test can change the script and read the record while the server
  // holds the same object.
  std::shared_ptr<fake::ScriptedStreams> fake_ = std::make_shared<fake::ScriptedStreams>();
  // Declared before a_ so that it is destroyed after the server, whose route keeps a pointer to
  // this clock. In the same way s_, started on top of a_, is declared after it and goes first.
  platform::ManualClock ticks_;
  std::unique_ptr<Assembly> a_;
  std::unique_ptr<apitest::SessionFixture> s_;
  Member alice_, bob_;
  std::string session_, project_;
};

TEST_F(StreamRoutes, SessionStreamFramesAndEndings) {
  struct Case {
    const char* name;
    std::vector<conv::SessionEvent> events;
    std::optional<std::string> failure;
    std::string want;  // the body; "<error>" stands for the error frame
  };
  const std::string error = "<error>";
  const std::vector<Case> cases = {
      {"two events, then complete",
       {fake::event("message.delta", 1), fake::event("run.completed", 2)},
       std::nullopt,
       "event:message.delta\ndata:{\"type\":\"message.delta\",\"session_id\":\"s-1\",\"sequence\":1,"
       "\"timestamp\":1767312000001}\n\n"
       "event:run.completed\ndata:{\"type\":\"run.completed\",\"session_id\":\"s-1\",\"sequence\":2,"
       "\"timestamp\":1767312000002}\n\n"},
      {"ends without events", {}, std::nullopt, ""},
      {"fails at once", {}, "subscribe: nats: timeout", error},
      {"fails after an event",
       {fake::event("message.delta", 1)},
       "stream lost",
       "event:message.delta\ndata:{\"type\":\"message.delta\",\"session_id\":\"s-1\",\"sequence\":1,"
       "\"timestamp\":1767312000001}\n\n" + error},
      {"a line feed in the type",
       {fake::event("a\nb", 1)},
       std::nullopt,
       "event:a\\nb\ndata:{\"type\":\"a\\nb\",\"session_id\":\"s-1\",\"sequence\":1,\"timestamp\":1767312000001}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing the script between cases is possible because post returns with the whole answer:
    // that stream ended on the queue's close, which comes after the service call has returned.
    fake_->events = c.events;
    fake_->failure = c.failure;
    auto r = a_->post("/v1/scripted/SessionEvents", body(R"(,"replay":true,"assistant_id":"ai-7")"), alice_.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    std::string want = c.want;
    // The text before the marker is expected to match the body exactly, so the marker's offset in
    // `want` is also where the error frame starts in the body: 0 for "fails at once", the length
    // of the first frame for "fails after an event".
    if (auto at = want.find(error); at != std::string::npos) {
      // The internal-failure envelope with the request's id; the cause stays in the log.
      auto f = frames(std::string_view(r.body).substr(at));
      ASSERT_EQ(f.size(), 1u) << r.body;
      EXPECT_EQ(f[0].first, "error");
      auto env = bj::parse(f[0].second).as_object();
      EXPECT_EQ(env.at("code").as_int64(), 50001);
      EXPECT_EQ(env.at("message").as_string(), "网络错误，请稍后重试");
      EXPECT_FALSE(env.at("req_id").as_string().empty());
      // The text of the failure must not reach the client in any part of the body.
      EXPECT_EQ(r.body.find(*c.failure), std::string::npos);
      EXPECT_TRUE(std::string_view(r.body).ends_with("}\n\n")) << r.body;
      // Both strings are cut at the error frame, already checked above, so the comparison below
      // covers just the events before it.
      want.resize(at);
      r.body.resize(at);
    }
    EXPECT_EQ(r.body, want);
    auto seen = fake_->seen();
    EXPECT_EQ(seen.session_id, session_);
    EXPECT_TRUE(seen.replay);
    EXPECT_EQ(seen.assistant_id, "ai-7");
  }
}

TEST_F(StreamRoutes, SessionStreamRefusals) {
  struct Case {
    const char* name;
    std::string body;
    const Member* who;
    int status;
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"no session id", "{}", &alice_, 400, 40001},
      {"unknown session", R"({"session_id":"nope"})", &alice_, 404, 40401},
      {"another member's session", body(), &bob_, 403, 40301},
      {"replay not a boolean", body(R"(,"replay":"yes")"), &alice_, 400, 40001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a_->post("/v1/scripted/SessionEvents", c.body, c.who->token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(apitest::answer_code(r), c.code) << r.body;
  }
  // Still zero after all four cases: each was refused before the service was asked for a stream.
  EXPECT_EQ(fake_->seen().calls, 0);
}

// More events than the queue holds all arrive, in order; none is dropped.
TEST_F(StreamRoutes, SessionStreamDropsNothingPastTheQueue) {
  // 200 events against a queue of 16, so the producer can finish only if the writer keeps taking
  // events out while it runs.
  for (int i = 1; i <= 200; ++i) fake_->events.push_back(fake::event("message.delta", i));
  auto r = a_->post("/v1/scripted/SessionEvents", body(), alice_.token);
  auto f = frames(r.body);
  ASSERT_EQ(f.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(bj::parse(f[i].second).at("sequence").as_int64(), i + 1);
  }
}

// A client gone mid-stream ends the loop and releases the producer waiting on the full queue.
TEST_F(StreamRoutes, SessionStreamClientGoneReleasesProducer) {
  // The name goes out twice per frame, on the event line and as "type" in the JSON, so a frame is
  // over 512 KiB and all 64 come to more than 32 MiB.
  std::string big(256 * 1024, 'x');
  for (int i = 1; i <= 64; ++i) {
    auto e = fake::event(big, i);  // a large name keeps the socket from taking everything
    fake_->events.push_back(std::move(e));
  }
  auto c = open("/scripted/SessionEvents", body(), alice_.token);
  ASSERT_TRUE(c.read_until("event:"));
  // 16 accepted events are as many as the queue holds, so the producer is well into the script
  // before the client leaves.
  ASSERT_TRUE(fake_->emitted_at_least(16));
  c.reset();
  // The route's failed write breaks its loop, release_producer cancels the context, and the sink's
  // send then fails, which ends the script. Fewer than 64 accepted events show that it was cut
  // short and did not simply run out.
  ASSERT_TRUE(fake_->returned());
  EXPECT_LT(fake_->seen().emitted, 64);
}

TEST(ChannelSessionEventSink, WaitsAtCapacityAndNeverDrops) {
  auto q = std::make_shared<ChannelSessionEventSink::Queue>(kSessionEventQueue);
  ChannelSessionEventSink sink(q);
  // Exactly fills the queue. Nothing is receiving, so a queue smaller than 16 would block here for
  // good, the background context having no end.
  for (int i = 1; i <= 16; ++i) ASSERT_TRUE(sink.emit_session_event(platform::Context::background(), fake::event("e", i)));
  auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
  // Cancels from another thread because the next emit blocks this one. The delay gives that emit
  // time to start waiting; with the queue full it has no other way to end.
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto st = sink.emit_session_event(ctx, fake::event("e", 17));
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(platform::ErrCanceled)) << st.error().message();
  // The first 16 are still there in order and the cancelled 17th left no trace, as the empty
  // receive after the loop shows.
  for (int i = 1; i <= 16; ++i) EXPECT_EQ((*q->try_recv())->sequence, i);
  EXPECT_FALSE(q->try_recv());
  ChannelSessionEventSink none(nullptr);
  EXPECT_TRUE(none.emit_session_event(platform::Context::background(), fake::event("e", 1)));
}

// The real service: a scripted run published on nats-server arrives frame by frame, and the
// response ends after "run.completed".
TEST_F(StreamRoutes, SessionStreamCarriesAPublishedRun) {
  auto pub = testing::RunPublisher::connect(s_->nats().url());
  ASSERT_TRUE(pub) << pub.error().message();
  testing::RunRoute route;
  // The organisation and session must be those of alice's request, since the stream subscribes by
  // organisation and should deliver this session's events only.
  route.org_id = a_->default_org().id;
  route.session_id = session_;
  route.worker_id = 1;
  route.worker_public_id = s_->default_teammate().public_id;
  route.assistant_id = s_->default_teammate().id;
  route.assistant_public_id = s_->default_teammate().public_id;
  auto run = testing::completed_run(route);
  // Sent without waiting for the answer, because the stream must already be open when the run is
  // published and the answer ends only after that run.
  auto c = open("/SessionEvents", body(), alice_.token);
  // The live stream reads through its organisation's subscription: publish once it is bound.
  ASSERT_TRUE(wait_bound(s_->nats().url(), "org." + std::to_string(route.org_id) + ".session.*.run.>"));
  auto p = pub->publish(run);
  ASSERT_TRUE(p) << p.error().message();
  // Returns only when the response is complete, so it also shows that the service ended the stream
  // by itself after the last event.
  auto r = c.read_response();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  auto f = frames(r->body);
  ASSERT_FALSE(f.empty()) << r->body;
  EXPECT_EQ(f.back().first, "run.completed");
  for (const auto& [name, data] : f) {
    auto o = bj::parse(data).as_object();
    EXPECT_EQ(o.at("type").as_string(), name);
    EXPECT_EQ(o.at("session_id").as_string(), session_);
  }
}

TEST_F(StreamRoutes, GlobalStreamCallersAndReplay) {
  auto worker = a_->worker_token(1);
  ASSERT_TRUE(worker);
  auto r = a_->post("/v1/scripted/GlobalEvents", "", *worker);
  // The worker's token is valid but its caller is not a user, so the refusal comes before the
  // empty body is looked at.
  EXPECT_TRUE(apitest::answers(r, {401, 50001, "user not authenticated"})) << r.body;
  // Valid JSON of the wrong shape: an array where an object is expected is a bind error, unlike an
  // empty body.
  r = a_->post("/v1/scripted/GlobalEvents", "[1]", alice_.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(apitest::answer_code(r), 40001);
  EXPECT_EQ(fake_->seen().calls, 0);

  struct Case {
    std::string body;
    std::uint64_t since;
  };
  for (const auto& c : std::vector<Case>{{"", 0}, {"{}", 0}, {R"({"replay_since_seq":42})", 42}}) {
    SCOPED_TRACE(c.body);
    // Without the reset, called() would be satisfied at once by the record of the case before.
    fake_->clear();
    auto w = open("/scripted/GlobalEvents", c.body, alice_.token);
    ASSERT_TRUE(fake_->called());
    auto seen = fake_->seen();
    EXPECT_EQ(seen.since, c.since);
    EXPECT_EQ(seen.uin, alice_.uin);
    EXPECT_EQ(seen.org_id, a_->default_org().id);
    w.reset();
    // ticks_ stands still here, so no keepalive write can reveal the closed connection; the
    // request's context has to end instead. Waiting also keeps this stream from marking the next
    // case's record as returned.
    EXPECT_TRUE(fake_->returned());
  }
}

// A notification as one frame, then only ": keepalive" every period while idle.
TEST_F(StreamRoutes, GlobalStreamFramesAndKeepAlive) {
  // The last field is raw JSON and must appear in the frame as an object, not as a quoted string.
  conv::GlobalEventPayload note{"message.created", 9, "s-1", 3, 1767312000000, platform::json::RawJson{R"({"k":1})"}};
  fake_->notes = {note};
  auto w = open("/scripted/GlobalEvents", "", alice_.token);
  auto first = w.read_until("}\n\n");
  ASSERT_TRUE(first);
  // Compared from the end because what was read also holds the response head and the chunk
  // framing. The nested object closes with two braces, so the first match of the pattern is the
  // frame's real end.
  EXPECT_TRUE(first->ends_with(
      "event:message.created\ndata:{\"type\":\"message.created\",\"project_id\":9,\"session_id\":\"s-1\",\"seq\":3,"
      "\"timestamp\":1767312000000,\"data\":{\"k\":1}}\n\n"))
      << *first;
  // Waits up to 1 s (200 times 5 ms) for the route's ticker to show up on the manual clock; time
  // advanced before that would not count towards its period.
  for (int i = 0; i < 200 && ticks_.pending() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ticks_.pending(), 1u);
  for (int i = 0; i < 2; ++i) {
    // 14 s and then 1 s add up to the default period of 15 s, so each round brings one keepalive
    // and two rounds show that the ticker repeats.
    ticks_.advance(14s);
    ticks_.advance(1s);
    auto k = w.read_until(": keepalive\n\n");
    ASSERT_TRUE(k);
    // Only the chunk framing around the comment.
    EXPECT_EQ(k->find("event:"), std::string::npos) << *k;
  }
  w.reset();
  EXPECT_TRUE(fake_->returned());
}

// The real service: replayed from the start of the bus, each member sees the notification of
// their own project's new message and not the other's, which came first.
TEST_F(StreamRoutes, GlobalStreamReplaysMemberProjectsOnly) {
  // Published after alice's message from SetUp, so on the bus hers comes first and bob's second.
  auto r = a_->post("/v1/CreateInitialMessage", R"({"content":"bob's work"})", bob_.token);
  auto d = apitest::parse_answer(r);
  ASSERT_TRUE(d.contains("data")) << r.body;
  const std::string bobs(d.at("data").at("session_id").as_string());
  for (const auto& [who, session] : {std::pair{&alice_, session_}, std::pair{&bob_, bobs}}) {
    SCOPED_TRACE(session);
    // Replaying from 1 takes in both notifications. For bob the filter decides the result: without
    // it, the first frame he receives would be alice's.
    auto w = open("/GlobalEvents", R"({"replay_since_seq":1})", who->token);
    auto got = w.read_until("}\n\n");
    ASSERT_TRUE(got) << got.error().message();
    // Skips the response head and the chunk size in front of the first frame.
    auto f = frames(got->substr(got->find("event:")));
    ASSERT_EQ(f.size(), 1u) << *got;
    EXPECT_EQ(f[0].first, "message.created");
    EXPECT_EQ(bj::parse(f[0].second).at("session_id").as_string(), session);
    w.reset();
  }
}

}  // namespace
}  // namespace malvoss::api::handler
