/*
 * Exercises server-sent event output over real loopback connections: handlers run on the server's
 * threads while the test thread plays the clients. The first fixture feeds one stream from a
 * channel, the second feeds many from a shared hub. Heartbeat time comes from a ManualClock, so a
 * ping is due only after a test advances it. Channels, atomics and the bytes a client has read put
 * the two sides in step, and state that settles later is polled with a deadline.
 */
#include "platform/httpd/sse_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <thread>

#include "platform/async/sync.hpp"
#include "platform/httpd/router.hpp"
#include "platform/httpd/sse_hub.hpp"
#include "testing/fake_http_client.hpp"

namespace malvoss::platform::httpd {
namespace {

using namespace std::chrono_literals;
using malvoss::testing::WireClient;
using ::testing::HasSubstr;

// Runs pred on the calling thread about once a millisecond, so whatever pred reads must be fit for
// use while server threads change it. The deadline is looked at only after pred has failed, so
// pred runs at least once.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SseWriter, FormatsEvents) {
  EXPECT_EQ(format_sse_event("{\"a\":1}"), "data: {\"a\":1}\n\n");
  // Both "\n" and "\r\n" end a line: "x\ny\r\nz" becomes three data lines under a single event
  // line, and the "\r" is not carried into the data.
  EXPECT_EQ(format_sse_event("x\ny\r\nz", "update"), "event: update\ndata: x\ndata: y\ndata: z\n\n");
  // An empty payload still yields one data line, not a bare blank line.
  EXPECT_EQ(format_sse_event(""), "data: \n\n");
}

class SseTest : public ::testing::Test {
 protected:
  // A test registers its own route before calling this, because the server gets its handler from
  // the router here.
  void start() {
    router.handle("GET /ok", [](Request&, Response& res) -> Awaitable<void> {
      res.write("ok");
      co_return;
    });
    server = std::make_unique<Server>(rt, router.handler());
    // Port 0 lets the system pick a free port, which the clients then learn from server->port().
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
  }
  // server is still null when a test stops before start().
  void TearDown() override {
    if (server) server->close();
    server.reset();
  }

  // The server is declared last and so destroyed first: the runtime, clock and router it works
  // with outlive it.
  IoRuntime rt{4};
  ManualClock clock;
  Router router;
  std::unique_ptr<Server> server;
};

TEST_F(SseTest, FramesGoOutOneByOneWithHeartbeatsUntilTheSourceCloses) {
  // Room for 16 frames lets the test thread send without waiting for the pump to take each one.
  Chan<std::string> frames(16);
  router.handle("GET /events", [&](Request& req, Response& res) -> Awaitable<void> {
    SseWriter sse(req, res);
    if (!co_await sse.open()) co_return;
    if (!co_await sse.write_frame(": connected\n\n")) co_return;
    co_await sse.pump(frames, clock, 15s);
  });
  start();

  auto c = WireClient::connect(server->port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c->read_until("\r\n\r\n");
  ASSERT_TRUE(head);
  for (const char* h : {"HTTP/1.1 200 OK\r\n", "Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                        "X-Accel-Buffering: no\r\n", "Transfer-Encoding: chunked\r\n"}) {
    EXPECT_THAT(*head, HasSubstr(h));
  }
  EXPECT_TRUE(c->read_until(": connected\n\n"));
  ASSERT_TRUE(frames.send(Context::background(), "data: one\n\n"));
  EXPECT_TRUE(c->read_until("data: one\n\n"));
  // The clock must not move before the pump has armed its ticker: the 15 s would then count from
  // the later moment and no ping would come.
  ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));  // the heartbeat ticker
  clock.advance(15s);
  EXPECT_TRUE(c->read_until(": ping\n\n"));
  ASSERT_TRUE(frames.send(Context::background(), "data: two\n\n"));
  EXPECT_TRUE(c->read_until("data: two\n\n"));
  // Closing the source ends the pump, the handler returns, and the server finishes the body with
  // the zero-length chunk awaited next.
  frames.close();
  EXPECT_TRUE(c->read_until("\r\n0\r\n\r\n"));
}

// Frames joined once go out exactly as gathered pieces would: one chunk on HTTP/1.1, the bare
// frames on HTTP/1.0; what the socket does not take at once follows through write_rest.
TEST_F(SseTest, JoinedFramesGoOutAsOneChunkOrAsTheyAre) {
  // More than the socket buffers hold while the client is not reading.
  const std::string big = "data: " + std::string(8 << 20, 'x') + "\n\n";
  // The joined text is the expected body: 9 bytes, then 8388608 + 8 for the big frame, then 11,
  // 8388636 in all.
  const std::vector<std::string_view> pieces = {"data: a\n\n", big, "data: end\n\n"};
  std::string frames_text;
  for (auto p : pieces) frames_text += p;
  std::atomic<bool> tried{false};
  std::atomic<std::size_t> left{0};
  router.handle("GET /events", [&](Request& req, Response& res) -> Awaitable<void> {
    SseWriter sse(req, res);
    if (!co_await sse.open()) co_return;
    SseFrames frames;
    frames.assign(pieces);
    std::string rest;
    // What the socket did not accept is handed back in rest, and write_rest sends it only after
    // the test has been told how much was left.
    const bool ok = static_cast<bool>(sse.try_write(frames, rest));
    // left is stored before tried, so a test that sees tried set reads the value of this run.
    left = rest.size();
    tried = true;
    if (ok) (void)co_await sse.write_rest(rest);
  });
  start();

  struct Case {
    const char* version;
    std::string body;  // what follows the head
    std::string end;   // the end of the body, found fast
  };
  char size[20];
  // The chunk size line is hexadecimal: 8388636 gives "80001c". to_chars writes no terminator,
  // hence the string built from size and r.ptr below.
  auto r = std::to_chars(size, size + sizeof size, frames_text.size(), 16);
  const Case cases[] = {
      {"HTTP/1.1", std::string(size, r.ptr) + "\r\n" + frames_text + "\r\n0\r\n\r\n", "\r\n0\r\n\r\n"},
      {"HTTP/1.0", frames_text, "data: end\n\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version);
    // Cleared before connecting, or the true left by the previous case would end the wait below at
    // once.
    tried = false;
    auto c = WireClient::connect(server->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(std::string("GET /events ") + tc.version + "\r\nHost: x\r\n\r\n"));
    // The client reads nothing until the handler has tried its write, which is what lets the
    // socket buffers fill up.
    ASSERT_TRUE(eventually([&] { return tried.load(); }));
    EXPECT_GT(left.load(), 0u) << "the socket took it all at once: the rest was not exercised";
    ASSERT_TRUE(c->read_until("\r\n\r\n"));
    auto body = c->read_until(tc.end);
    ASSERT_TRUE(body);
    // Comparing inside EXPECT_TRUE makes a failure print two sizes instead of two 8 MiB strings.
    EXPECT_TRUE(*body == tc.body) << body->size() << " bytes, wanted " << tc.body.size();
  }
}

TEST_F(SseTest, AThousandClientsVanishingLeaveNothingBehind) {
  std::atomic<int> ended{0};
  router.handle("GET /events", [&](Request& req, Response& res) -> Awaitable<void> {
    SseWriter sse(req, res);
    if (co_await sse.open() && co_await sse.comment("connected")) {
      // Nothing sends on this channel or closes it, so here the pump ends because its client has
      // gone.
      Chan<std::string> quiet(1);
      co_await sse.pump(quiet, clock, 15s);
    }
    // Reached only when the coroutine resumes after the pump, so the final count shows that each
    // handler ran to its end.
    ++ended;
  });
  start();

  constexpr int kClients = 1000;
  std::vector<WireClient> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    auto c = WireClient::connect(server->port());
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    clients.push_back(std::move(*c));
  }
  // Once a client has read the comment its handler is running, so the two counts below can be
  // checked exactly, without polling.
  for (auto& c : clients) ASSERT_TRUE(c.read_until(": connected\n\n"));
  EXPECT_EQ(server->stats().open_connections, static_cast<std::size_t>(kClients));
  EXPECT_EQ(server->stats().active_requests, static_cast<std::size_t>(kClients));

  for (int i = 0; i < kClients; ++i) {
    // Odd clients reset and even ones close, 500 of each, so both ways of leaving are covered.
    if (i % 2) {
      clients[i].reset();
    } else {
      clients[i].close();
    }
  }
  EXPECT_TRUE(eventually([&] {
    auto s = server->stats();
    return s.open_connections == 0 && s.active_requests == 0;
  })) << server->stats().open_connections << " connections still open";
  EXPECT_EQ(ended, kClients);
  EXPECT_EQ(clock.pending(), 0u) << "every heartbeat ticker stopped";

  // A new connection must still be served after the mass departure.
  auto c = WireClient::connect(server->port());
  ASSERT_TRUE(c);
  auto r = c->request("GET", "/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// A hub's streams on a sharded server: each handler subscribes ("?queue=2&close=1" set the
// queue's rule), waits for `go`, then pumps.
class SseHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.handle("GET /events", [this](Request& req, Response& res) -> Awaitable<void> {
      SseSubscriberOptions opts;
      if (auto q = req.query_value("queue"); !q.empty()) opts.queue = std::stoul(q);
      if (req.query_value("close") == "1") opts.overflow = SseOverflow::Close;
      // Subscribing comes before the "subscribed" comment goes out, so a client that has read the
      // comment is already in the hub and the next publish counts it.
      auto sub = hub.subscribe(opts);
      SseWriter sse(req, res);
      if (!co_await sse.open()) co_return;
      if (!co_await sse.comment("subscribed")) co_return;
      // Each handler takes one value, so one send on go releases one stream. Until then published
      // frames pile up in the subscription's queue.
      if (!co_await async_recv(go, req.context())) co_return;
      auto st = co_await sse.pump(sub, clock, 15s);
      // Added before sub is destroyed at the end of the handler, so once the hub has no
      // subscribers left the total is final.
      dropped += sub.dropped();
      if (!st && st.error().is(ErrSseSlowSubscriber)) co_await sse.event("{}", "resync");
    });
    server = std::make_unique<Server>(shards, router.handler());
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
  }
  // Returns only after the comment has arrived, so the caller may publish at once. The checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  WireClient subscribe(std::string_view query = "") {
    auto c = WireClient::connect(server->port());
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->send("GET /events" + std::string(query) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c->read_until(": subscribed\n\n"));
    return std::move(*c);
  }
  void TearDown() override {
    if (server) server->close();
    server.reset();
  }

  // The hub and the clock are declared before the server and so outlive it, as its handlers use
  // both by reference.
  IoShards shards{2};
  ManualClock clock;
  SseHub hub;
  // The capacity exceeds the 600 values the largest test sends, so those sends do not depend on
  // handlers having taken earlier ones.
  Chan<bool> go{1024};
  std::atomic<std::size_t> dropped{0};
  Router router;
  std::unique_ptr<Server> server;
};

TEST_F(SseHubTest, QueuedFramesGoOutTogetherToEverySubscriber) {
  std::vector<WireClient> clients;
  for (int i = 0; i < 2; ++i) clients.push_back(subscribe());
  EXPECT_EQ(hub.subscribers(), 2U);
  // publish returns how many subscribers it reached. Both handlers still wait on go, so the three
  // frames stay queued.
  for (const char* d : {"1", "2", "3"}) EXPECT_EQ(hub.publish(make_sse_frame(format_sse_event(d))), 2U);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(go.send(Context::background(), true));
  // Each frame "data: N\n\n" is 9 bytes, so three make 27, which is 1b in the chunk's size line.
  // Separate writes would show 9 three times.
  for (auto& c : clients) {
    // One chunk: the three frames queued before the writer ran left in one write.
    EXPECT_TRUE(c.read_until("1b\r\ndata: 1\n\ndata: 2\n\ndata: 3\n\n\r\n"));
  }
  hub.publish(make_sse_frame(format_sse_event("4")));
  for (auto& c : clients) EXPECT_TRUE(c.read_until("data: 4\n\n"));
  // One ticker for each of the two streams must be armed before the clock moves, or a ping would
  // be missed.
  ASSERT_TRUE(eventually([&] { return clock.pending() == 2; }));  // the heartbeats
  clock.advance(15s);
  for (auto& c : clients) EXPECT_TRUE(c.read_until(": ping\n\n"));
  hub.close();
  for (auto& c : clients) EXPECT_TRUE(c.read_until("\r\n0\r\n\r\n"));
  EXPECT_TRUE(eventually([&] { return clock.pending() == 0 && server->stats().active_requests == 0; }));
}

TEST_F(SseHubTest, AFullQueueFollowsTheCallersRule) {
  // Four frames meet a queue of two while the handler waits. With close=1 the third ends the
  // subscription: nothing counts as dropped, and frames 1 and 2 still go out before the resync
  // event. Without it, frames 3 and 4 are dropped and counted, and the stream lives on to receive
  // 5.
  struct Case {
    const char* query;
    std::size_t dropped;
    const char* after;  // what the client sees once the queue is sent
  } cases[] = {
      {"?queue=2&close=1", 0, "event: resync\ndata: {}\n\n"},  // the stream ends itself
      {"?queue=2", 2, "data: 5\n\n"},                         // the stream goes on
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    // Handlers add to this counter, so each case starts it from zero.
    dropped = 0;
    auto c = subscribe(tc.query);
    for (const char* d : {"1", "2", "3", "4"}) hub.publish(make_sse_frame(format_sse_event(d)));
    ASSERT_TRUE(go.send(Context::background(), true));
    // The final "\r\n" closes the chunk, so nothing followed frame 2 in that write.
    EXPECT_TRUE(c.read_until("data: 1\n\ndata: 2\n\n\r\n"));
    if (tc.dropped > 0) {
      // Frames 1 and 2 have left the queue by now, so there is room for this one.
      EXPECT_EQ(hub.publish(make_sse_frame(format_sse_event("5"))), 1U);
    }
    auto rest = c.read_until(tc.after);
    ASSERT_TRUE(rest);
    EXPECT_THAT(*rest, ::testing::Not(HasSubstr("data: 3"))) << "a frame past the queue's bound";
    // Both cases share the hub, so only the last one may close it. The first stream has already
    // ended by itself.
    if (tc.dropped > 0) hub.close();
    EXPECT_TRUE(c.read_until("\r\n0\r\n\r\n"));
    EXPECT_TRUE(eventually([&] { return dropped.load() == tc.dropped && hub.subscribers() == 0; })) << dropped.load();
  }
}

// A subscriber that stops reading: its socket takes part of a write, the rest goes out before
// anything queued later, and the queue's bound holds meanwhile. Once it reads again it gets
// whole frames in publish order, and exactly the dropped ones are missing.
TEST_F(SseHubTest, AStalledSubscriberGetsWholeFramesInOrder) {
  dropped = 0;
  auto c = subscribe("?queue=4");
  ASSERT_TRUE(go.send(Context::background(), true));
  hub.publish(make_sse_frame(format_sse_event("ready")));
  // Reading through the chunk's closing "\r\n" leaves the client at a chunk boundary, where the
  // parsing loop below has to begin.
  ASSERT_TRUE(c.read_until("data: ready\n\n\r\n"));

  constexpr int kFrames = 800;  // 50 MiB: more than the socket buffers can hold
  const std::string pad(64 * 1024, 'x');
  for (int i = 0; i < kFrames; ++i) hub.publish(make_sse_frame(format_sse_event(std::to_string(i) + " " + pad)));
  // Closed before the client reads on: frames already queued still arrive, and the zero-size chunk
  // then ends the loop.
  hub.close();

  int received = 0;
  int last = -1;
  for (;;) {
    auto size_line = c.read_until("\r\n");
    ASSERT_TRUE(size_line);
    const std::size_t size = std::stoul(*size_line, nullptr, 16);
    // Frames hold "\n" but no "\r", so the first "\r\n" is the end of the chunk. After the size
    // line "0" this reads the empty line that ends the body.
    auto data = c.read_until("\r\n");
    ASSERT_TRUE(data);
    if (size == 0) break;
    ASSERT_EQ(data->size(), size + 2) << "a chunk cut or mixed with another";
    std::string_view frames(*data);
    frames.remove_suffix(2);
    // One chunk may carry several frames, each ended by a blank line. A frame cut between two
    // chunks would fail the search for "\n\n".
    while (!frames.empty()) {
      const auto end = frames.find("\n\n");
      ASSERT_NE(end, std::string_view::npos);
      const std::string_view frame = frames.substr(0, end);
      frames.remove_prefix(end + 2);
      ASSERT_TRUE(frame.starts_with("data: "));
      // The payload starts at offset 6: in "data: 17 xxx" the blank is at 8, so the number is the
      // two characters from 6.
      const auto blank = frame.find(' ', 6);
      const int n = std::stoi(std::string(frame.substr(6, blank - 6)));
      // Gaps are allowed, since frames may be dropped, but a repeated or earlier number fails.
      EXPECT_GT(n, last) << "out of order";
      EXPECT_EQ(frame.substr(blank + 1), pad) << "frame " << n;
      last = n;
      ++received;
    }
  }
  // Waiting for the subscription to go makes dropped final before it is compared.
  EXPECT_TRUE(eventually([&] { return hub.subscribers() == 0; }));
  EXPECT_GT(dropped.load(), 0U) << "the socket never filled: nothing tested";
  // Each of the 800 frames was either received or counted as dropped. "ready" was read before the
  // loop and is in neither number.
  EXPECT_EQ(static_cast<std::size_t>(received) + dropped.load(), static_cast<std::size_t>(kFrames));
}

// With hundreds of parked streams a shard, a publish hands them over in several groups and the
// shard writes while the rest are queued: every stream still gets each frame once, in order.
TEST_F(SseHubTest, StreamsHandedOverInGroupsGetEveryFrameOnceInOrder) {
  constexpr int kClients = 600;
  std::vector<WireClient> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(subscribe());
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(go.send(Context::background(), true));
  // Once a stream has sent this, it waits for more: the next frames go through its shard's writer.
  hub.publish(make_sse_frame(format_sse_event("0")));
  for (auto& c : clients) ASSERT_TRUE(c.read_until("data: 0\n\n"));
  for (const char* d : {"1", "2", "3"}) EXPECT_EQ(hub.publish(make_sse_frame(format_sse_event(d))), 600U);
  for (auto& c : clients) {
    auto got = c.read_until("data: 3\n\n");
    ASSERT_TRUE(got);
    // A missing frame gives npos, the largest value, so a lost frame 2 fails the second
    // comparison. Frame 3 is present because the read ended on it.
    const auto one = got->find("data: 1\n\n"), two = got->find("data: 2\n\n"), three = got->find("data: 3\n\n");
    ASSERT_NE(one, std::string::npos);
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_EQ(got->find("data: 1\n\n", one + 1), std::string::npos) << "a frame sent twice";
    EXPECT_EQ(got->find("data: 2\n\n", two + 1), std::string::npos) << "a frame sent twice";
  }
}

TEST_F(SseHubTest, VanishingSubscribersLeaveNothingBehind) {
  constexpr int kClients = 500;
  // The second round uses the same hub and server: a subscriber left over from the first would
  // push the publish count above 500.
  for (int round = 0; round < 2; ++round) {
    std::vector<WireClient> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(subscribe());
    // Half of the streams get to pump and the other half stay parked on go, so clients vanish in
    // both states.
    for (int i = 0; i < kClients / 2; ++i) ASSERT_TRUE(go.send(Context::background(), true));
    // Parked streams count too, as they subscribed before waiting.
    EXPECT_EQ(hub.publish(make_sse_frame(format_sse_event("x"))), static_cast<std::size_t>(kClients));
    clients.clear();
    EXPECT_TRUE(eventually([&] {
      auto s = server->stats();
      return s.open_connections == 0 && hub.subscribers() == 0 && clock.pending() == 0;
    })) << server->stats().open_connections << " open, " << hub.subscribers() << " subscribed";
  }
}

}  // namespace
}  // namespace malvoss::platform::httpd
