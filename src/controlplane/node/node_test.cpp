/*
 * Checks the node link classes without a network: scripted writers play the node agent, and
 * in-process buses play the instance that answers forwarded calls. The connection tests drive
 * request() through a writer whose callback hands the response back with deliver(), either inside
 * the write itself or from another thread. The registry test follows one node id through
 * replacement, removal and closing. The router tests compare forwarded answers and bus failures
 * with the exact results or error texts a caller sees, and then show a local connection serving a
 * call with no bus at all.
 */
#include "controlplane/node/node.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <thread>

#include "infra/mq/local/bus.hpp"

namespace malvoss::controlplane::node {
namespace {

using platform::Context;
using platform::Status;
using namespace std::chrono_literals;

// Records frames; `on_write` lets a test answer like an agent.
class FakeWriter final : public Writer {
 public:
  // Guards frames and closes, which the threads of the concurrent tests reach through write(),
  // close() and count().
  std::mutex mu;
  std::vector<Frame> frames;
  int closes = 0;
  // When set, close() reports it after counting the call, so a test can check both the number of
  // closes and the error passed on.
  std::optional<platform::Error> close_err;
  std::function<void(const Frame&)> on_write;

  Status close() override {
    std::lock_guard lk(mu);
    ++closes;
    if (close_err) return platform::fail(*close_err);
    return {};
  }
  Status write(const Context&, const Frame& f) override {
    {
      std::lock_guard lk(mu);
      frames.push_back(f);
    }
    // Runs after mu is released, so a callback may take its time or call count() without deadlock.
    // It runs before write() returns, so a test that answers here needs the request to be waiting
    // under its id before its frame is written.
    if (on_write) on_write(f);
    return {};
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return frames.size();
  }
};

// The result is raw JSON text, so a string result must bring its own quotes.
Frame response(std::string id, std::string result) {
  Frame f;
  f.type = "response";
  f.id = std::move(id);
  f.result.text = std::move(result);
  return f;
}

Frame error_response(std::string id, std::string code, std::string message) {
  Frame f;
  f.type = "response";
  f.id = std::move(id);
  f.error = agentd::protocol::FrameError{std::move(code), std::move(message)};
  return f;
}

TEST(ConnectionTest, NumbersRequestsAndDeliversResults) {
  auto w = std::make_shared<FakeWriter>();
  auto conn = std::make_shared<Connection>("n1", w);
  // The answer is given on the requesting thread, inside the write, so the test needs no second
  // thread. For "fail" the request's params carry the error code that the answer is to report.
  w->on_write = [&](const Frame& f) {
    EXPECT_EQ(f.type, "request");
    if (f.method == "echo") { EXPECT_TRUE(conn->deliver(response(f.id, f.params.text))); }
    if (f.method == "fail") { EXPECT_TRUE(conn->deliver(error_response(f.id, f.params.text, "x"))); }
  };
  auto r1 = conn->request(Context::background(), "echo", {R"({"a":1})"});
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->text, R"({"a":1})");
  EXPECT_EQ(w->frames[0].id, "req-1");

  struct Case {
    std::string code;
    std::string text;
  };
  // With a code the text reads "remote error busy: x"; with an empty one the code and the space
  // before it disappear, giving "remote error: x". The RemoteError payload is present in both
  // cases.
  for (const auto& c : std::vector<Case>{{"busy", "controlplane: remote error busy: x"},
                                         {"", "controlplane: remote error: x"}}) {
    auto r = conn->request(Context::background(), "fail", {c.code.empty() ? "" : c.code});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    ASSERT_NE(r.error().as<RemoteError>(), nullptr);
    EXPECT_EQ(r.error().as<RemoteError>()->code, c.code);
  }
  // The first "fail" request follows one "echo" request on the same connection, so it takes number
  // 2: a finished request does not give its number back.
  EXPECT_EQ(w->frames[1].id, "req-2");
  // Nobody waits any more: a late or repeated response is dropped.
  EXPECT_FALSE(conn->deliver(response("req-1", "1")));
  EXPECT_FALSE(conn->deliver(response("", "1")));
}

TEST(ConnectionTest, ConcurrentRequestsGetDistinctIds) {
  auto w = std::make_shared<FakeWriter>();
  auto conn = std::make_shared<Connection>("n1", w);
  // Answers with the request's own id as a JSON string, so each caller can tell from its result
  // which id it was given and whether it got its own answer.
  w->on_write = [&](const Frame& f) { conn->deliver(response(f.id, "\"" + f.id + "\"")); };
  std::vector<std::thread> ts;
  std::mutex mu;
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto r = conn->request(Context::background(), "m");
        // A failed ASSERT here leaves just this thread's lambda; the size check after the joins
        // then catches the missing ids.
        ASSERT_TRUE(r);
        std::lock_guard lk(mu);
        // insert() reports false for an id already in the set, so two requests sharing an id, or
        // one answer reaching two callers, would show up here.
        EXPECT_TRUE(ids.insert(r->text).second);
      }
    });
  for (auto& t : ts) t.join();
  // 8 threads with 20 requests each give 160 distinct ids.
  EXPECT_EQ(ids.size(), 160u);
}

TEST(ConnectionTest, CloseFailsWaitersOnceAndLaterRequestsWriteNothing) {
  auto w = std::make_shared<FakeWriter>();
  // Makes the close itself fail, to show that its error is wrapped with the node id, kept, and
  // returned again by later calls.
  w->close_err = platform::Error::make("reset");
  auto conn = std::make_shared<Connection>("n1", w);
  std::vector<std::thread> ts;
  std::atomic<int> closed{0};
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      auto r = conn->request(Context::background(), "wait");
      // is() finds ErrConnectionClosed through any wrapping, so the count does not depend on the
      // message text.
      if (!r && platform::is(r.error(), ErrConnectionClosed)) ++closed;
    });
  while (w->count() < 3) std::this_thread::sleep_for(1ms);
  // Called once all three frames are recorded, so it meets requests that have been written and got
  // no answer. Closing earlier could refuse a thread before it wrote, and the frame counts here
  // would no longer hold.
  auto first = conn->close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(closed, 3);
  auto second = conn->close();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().message(), "controlplane: close connection \"n1\": reset");
  // same() asks for the identical error rather than an equal text: the second close() hands back
  // the stored outcome and does not reach the writer, as the single close below confirms.
  EXPECT_TRUE(first.error().same(second.error()));
  EXPECT_EQ(w->closes, 1);

  auto late = conn->request(Context::background(), "m");
  ASSERT_FALSE(late);
  EXPECT_TRUE(platform::is(late.error(), ErrConnectionClosed));
  // Still the three frames from before the close, so the late request was refused without a write.
  EXPECT_EQ(w->count(), 3u);
}

// Queues frames and settles them later on a thread of its own, like the WebSocket writer.
class PostingWriter final : public Writer {
 public:
  // When set, each posted frame is settled with this error and on_written is skipped, as a frame
  // that failed to go out gets no answer.
  std::optional<platform::Error> write_err;
  std::function<void(const Frame&)> on_written;
  std::vector<std::thread> io;

  // Destroying a std::thread that is still joinable ends the program, and the threads use this
  // object's members, so they are joined first.
  ~PostingWriter() override { join(); }
  void join() {
    for (auto& t : io) t.join();
    io.clear();
  }
  Status close() override { return {}; }
  // Fails on purpose: a connection that used the blocking path despite posts_writes() would fail
  // the "answered" case.
  Status write(const Context&, const Frame&) override { return platform::fail("blocking write used"); }
  bool posts_writes() const override { return true; }
  void post_write(const Context&, const Frame& f, std::function<void(Status)> done) override {
    // The frame is copied and the handler moved into the thread, because the caller's frame
    // reference need not outlive this call.
    io.emplace_back([this, f, done = std::move(done)] {
      if (write_err) return done(platform::fail(*write_err));
      // The write is settled before the answer is produced, so the request first learns that its
      // frame went out and then receives its response.
      done(Status{});
      if (on_written) on_written(f);
    });
  }
};

TEST(ConnectionTest, PostedWritesAnswerOnceWrittenOrFailTheRequest) {
  struct Case {
    std::string name;
    std::optional<platform::Error> write_err;
    std::string want;  // result text, or the error message
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"answered", std::nullopt, "\"req-1\"", true},
           {"write failed", platform::Error::make("broken pipe"), "controlplane: write request m: broken pipe", false}}) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<PostingWriter>();
    w->write_err = c.write_err;
    auto conn = std::make_shared<Connection>("n1", w);
    w->on_written = [&](const Frame& f) { EXPECT_TRUE(conn->deliver(response(f.id, "\"" + f.id + "\""))); };
    auto r = conn->request(Context::background(), "m");
    ASSERT_EQ(bool(r), c.ok);
    EXPECT_EQ(c.ok ? r->text : r.error().message(), c.want);
    // request() can return while the writer's thread is still inside deliver(). The callback holds
    // conn by reference, and conn is destroyed before w at the end of the loop body, so the thread
    // must be finished by here.
    w->join();
  }
}

TEST(ConnectionTest, RequestRefusals) {
  auto w = std::make_shared<FakeWriter>();
  Connection conn("n1", w);
  Connection bare("n2", nullptr);
  // A context that has already ended when the request is made; the case must be refused before
  // anything is written.
  auto [done, cancel] = platform::with_cancel(Context::background());
  cancel();
  struct Case {
    std::string name;
    Connection* conn;
    Context ctx;
    std::string method;
    std::string want;
    std::chrono::milliseconds timeout{0};  // made at the call, so it runs out only after the write
  };
  const std::vector<Case> cases = {
      {"empty method", &conn, Context::background(), "", "controlplane: request method is required"},
      {"cancelled", &conn, done, "m", "controlplane: request m: context canceled"},
      {"no writer", &bare, Context::background(), "m", "controlplane: connection has no writer"},
      {"silent agent", &conn, Context::background(), "m", "controlplane: request m: context deadline exceeded", 50ms},
  };
  for (const auto& c : cases) {
    // The timeout starts here rather than when the table is built. The writer records the frame
    // and nobody answers, so after 50 ms the request ends with the context's error.
    auto ctx = c.timeout.count() > 0 ? platform::with_timeout(c.ctx, c.timeout).first : c.ctx;
    auto r = c.conn->request(ctx, c.method);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(w->count(), 1u);  // only the silent-agent case wrote
}

TEST(RegistryTest, ReplacementUnregisterAndCopies) {
  // A clock that moves only when told to, so the last_seen stamped at registration can be compared
  // exactly with now().
  platform::ManualClock clock;
  Registry reg(clock);
  auto w1 = std::make_shared<FakeWriter>();
  auto w2 = std::make_shared<FakeWriter>();
  auto c1 = std::make_shared<Connection>("a", w1);
  auto c2 = std::make_shared<Connection>("a", w2);
  // The info has no id, so the record is filed under the connection's node id, "a".
  reg.register_connection(c1, Info{.name = "one", .capabilities = std::vector<std::string>{"x"}});
  reg.register_connection(std::make_shared<Connection>("b", nullptr), Info{.id = "b"});
  reg.register_connection(c2, Info{.name = "two"});
  EXPECT_TRUE(c1->closed());
  EXPECT_EQ(w1->closes, 1);
  EXPECT_FALSE(reg.unregister("a", c1.get()));  // the old link's teardown keeps its successor
  // Removal compares the connection and not just the id: c1 no longer holds "a", so its late
  // teardown returns false and c2 stays reachable.
  EXPECT_EQ(reg.connection("a"), c2);

  auto info = reg.get("a");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->connected);
  EXPECT_EQ(info->last_seen, clock.now());
  // The first registration had capabilities and the second had none: a new record replaces the old
  // one whole, without merging.
  EXPECT_FALSE(info->capabilities.has_value());

  reg.register_connection(c2, Info{.name = "two", .capabilities = std::vector<std::string>{"x"}});
  auto list = reg.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[1].id, "b");
  // list() returns copies, so adding "y" to this one leaves the registry's record with its single
  // capability.
  list[0].capabilities->push_back("y");
  EXPECT_EQ(reg.get("a")->capabilities->size(), 1u);
  EXPECT_FALSE(c2->closed());  // registering the same connection again does not close it

  auto r = reg.request(Context::background(), "zz", "m");
  ASSERT_FALSE(r);
  // The registry returns ErrNodeOffline itself, unwrapped; the router is the one that adds the
  // node id around it.
  EXPECT_TRUE(r.error().same(ErrNodeOffline));

  EXPECT_TRUE(reg.unregister("a", c2.get()));
  EXPECT_FALSE(reg.get("a"));
  // "a" has been removed, but "b" is still held and has no writer, so close_all() has to cope with
  // a connection that has nothing to close.
  reg.close_all();
  EXPECT_TRUE(reg.list().empty());
}

// The router over the in-process bus, with a scripted answering side.
TEST(RouterTest, ForwardAnswersBecomeLocalErrors) {
  infra::mq::local::Bus bus;
  Router router(nullptr, &bus);
  // Ending this context is what stops the responder's subscription and lets its thread be joined.
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  std::string reply;
  std::string last_request;
  std::thread responder([&, c = ctx] {
    (void)bus.subscribe_core(c, "cp.node.n_1.request", "n.1",
                             [&](const Context&, std::string_view p) -> std::optional<std::string> {
                               last_request = std::string(p);
                               return reply;
                             });
  });
  // Until the responder is subscribed, the node is offline.
  for (int i = 0; i < 2000; ++i) {
    reply = R"({"result":true})";
    // Repeats the probe about once a millisecond, up to 2000 times, until one is answered; without
    // it the first case could run before the subscription exists and find the node offline.
    if (router.request(ctx, "n.1", "probe")) break;
    std::this_thread::sleep_for(1ms);
  }

  struct Case {
    std::string reply;
    std::string want_text;  // empty: success
    const platform::Error* want_is = nullptr;
    std::string remote_code{};
  };
  // An answer without an error member is a success even when it has no result. Two codes become
  // local errors, node_offline and agent_timeout, while the others stay RemoteError payloads with
  // their code. Text that is not JSON becomes a decode error.
  const std::vector<Case> cases = {
      {R"({"result":{"ok":1}})", ""},
      {R"({})", ""},
      {R"({"error":{"code":"node_offline","message":"node is offline"}})", "controlplane: node n.1: controlplane: node offline",
       &ErrNodeOffline},
      {R"({"error":{"code":"agent_timeout","message":"agent request timed out"}})",
       "controlplane: forward m to node n.1: context deadline exceeded", &platform::ErrDeadlineExceeded},
      {R"({"error":{"code":"bad_request","message":"invalid forward request"}})",
       "controlplane: remote error bad_request: invalid forward request", nullptr, "bad_request"},
      {R"({"error":{"code":"busy","message":"x"}})", "controlplane: remote error busy: x", nullptr, "busy"},
      {R"(nope)", "controlplane: decode forward response for m: invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    reply = c.reply;
    auto r = router.request(ctx, "n.1", "m");
    if (c.want_text.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want_text);
    if (c.want_is) { EXPECT_TRUE(platform::is(r.error(), *c.want_is)); }
    if (!c.remote_code.empty()) {
      ASSERT_NE(r.error().as<RemoteError>(), nullptr);
      EXPECT_EQ(r.error().as<RemoteError>()->code, c.remote_code);
    }
  }
  // No params were given, so the member is left out of the body rather than sent as null.
  EXPECT_EQ(last_request, R"({"method":"m"})");
  reply = R"({"result":1})";
  ASSERT_TRUE(router.request(ctx, "n.1", "m", {R"({"x":[1]})"}));
  EXPECT_EQ(last_request, R"({"method":"m","params":{"x":[1]}})");

  // The subscription must end before the join, or the responder's thread would not return. With no
  // listener left, the next request finds the node offline.
  cancel();
  responder.join();
  auto gone = router.request(Context::background(), "n.1", "m");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "controlplane: node n.1: controlplane: node offline");
  EXPECT_TRUE(platform::is(gone.error(), ErrNodeOffline));

  auto empty = router.request(Context::background(), " ", "m");
  ASSERT_FALSE(empty);
  // A blank node id is refused with the routing prefix; only that prefix is checked, not the
  // reason after it.
  EXPECT_EQ(empty.error().message().rfind("controlplane: route m: ", 0), 0u);

  Router alone(nullptr, nullptr);
  // With neither a registry nor a forwarder there is nowhere to send the call, so the node counts
  // as offline.
  EXPECT_TRUE(platform::is(alone.request(Context::background(), "n", "m").error(), ErrNodeOffline));
}

// A bus that answers by callback, from a thread of its own, with a scripted outcome.
class CallbackBus final : public infra::mq::CoreRequesterBytes {
 public:
  std::optional<platform::Error> send_err;
  platform::Result<std::string> answer = std::string("{}");
  std::string subject, body;

  // Fails so that a router waiting in the blocking call, instead of using the callback, is
  // noticed.
  platform::Result<std::string> request_bytes(const Context&, std::string_view, std::string_view) override {
    return platform::fail("request_bytes must not be used");
  }
  bool answers_by_callback() const override { return true; }
  Status send_request_then(const Context&, std::string_view subj, std::string_view data, AnswerHandler done) override {
    subject = std::string(subj);
    body = std::string(data);
    // Subject and body are already recorded at this point, so they can be checked after a failed
    // send too. The handler is not called in that case: the returned status is the whole outcome.
    if (send_err) return platform::fail(*send_err);
    // The detached thread owns the handler and a copy of the answer, so the next case may change
    // bus.answer while it is still running.
    std::thread([done = std::move(done), a = answer] { done(a); }).detach();
    return {};
  }
};

TEST(RouterTest, ForwardsWithoutAWaitingThread) {
  CallbackBus bus;
  Registry reg;
  Router router(&reg, &bus);
  boost::asio::io_context io;
  // Keeps io.run() from returning while no coroutine is pending, as between two cases.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto forward = [&](std::string node) {
    // The coroutine runs on the runner thread while the test thread blocks in get(); blocking the
    // runner itself would leave nobody to resume it.
    return boost::asio::co_spawn(io, router.async_forward(Context::background(), std::move(node), "m", {R"({"x":1})"}),
                                 boost::asio::use_future)
        .get();
  };

  struct Case {
    const char* name;
    std::optional<platform::Error> send_err;
    platform::Result<std::string> answer;
    std::string want;  // the result's text, or the error's
    const platform::Error* want_is = nullptr;
  };
  // Wrapped as a bus might report it, so the router has to recognise ErrNoResponders by is() and
  // not by its text.
  const platform::Error sent_nowhere = platform::wrap(infra::mq::ErrNoResponders, "request to subject 'x'");
  const platform::Error broke = platform::Error::make("nats: connection closed");
  // A missing listener can show up as a failed send or as a failed answer, and both must read as
  // the node being offline. Other bus errors keep their identity under a "forward m to node n.1"
  // prefix.
  const Case cases[] = {
      {"answered", std::nullopt, std::string(R"({"result":{"ok":1}})"), R"({"ok":1})"},
      {"the holder reports the node offline", std::nullopt,
       std::string(R"({"error":{"code":"node_offline","message":"node is offline"}})"),
       "controlplane: node n.1: controlplane: node offline", &ErrNodeOffline},
      {"nobody listening when sent", sent_nowhere, std::string("{}"), "controlplane: node n.1: controlplane: node offline",
       &ErrNodeOffline},
      {"nobody listening, told later", std::nullopt, platform::fail(sent_nowhere),
       "controlplane: node n.1: controlplane: node offline", &ErrNodeOffline},
      {"the wait fails", std::nullopt, platform::fail(broke),
       "controlplane: forward m to node n.1: nats: connection closed", &broke},
      {"the send fails", broke, std::string("{}"), "controlplane: forward m to node n.1: nats: connection closed", &broke},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus.send_err = c.send_err;
    bus.answer = c.answer;
    auto r = forward("n.1");
    EXPECT_EQ(r ? r->text : r.error().message(), c.want);
    if (c.want_is) {
      EXPECT_TRUE(!r && platform::is(r.error(), *c.want_is));
    }
  }
  // These come from the last case, whose send failed. The dot in "n.1" becomes an underscore,
  // because a dot would split the node id into two parts of the subject.
  EXPECT_EQ(bus.subject, "cp.node.n_1.request");
  EXPECT_EQ(bus.body, R"({"method":"m","params":{"x":1}})");

  // A node held here is not forwarded; nor is anything over a bus whose answers need a waiter.
  EXPECT_TRUE(router.forwards_without_waiting("n.1"));
  reg.register_connection(std::make_shared<Connection>("n.1", std::make_shared<FakeWriter>()), Info{});
  EXPECT_FALSE(router.forwards_without_waiting("n.1"));
  infra::mq::local::Bus local;
  EXPECT_FALSE(Router(nullptr, &local).forwards_without_waiting("n.2"));
  // Without the guard run() returns once its work is done, so the join can finish.
  work.reset();
  runner.join();
}

TEST(RouterTest, LocalConnectionIsUsedFirst) {
  Registry reg;
  auto w = std::make_shared<FakeWriter>();
  auto conn = std::make_shared<Connection>("n", w);
  w->on_write = [&](const Frame& f) { conn->deliver(response(f.id, "7")); };
  reg.register_connection(conn, Info{});
  // There is no forwarder, so the answer "7" can come only through the connection held in the
  // registry.
  Router router(&reg, nullptr);
  auto r = router.request(Context::background(), "n", "m");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "7");
}

}  // namespace
}  // namespace malvoss::controlplane::node
