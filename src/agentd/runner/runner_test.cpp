/*
 * Runs Runner against an in-memory transport, a fake handler and a fake event source, and checks
 * both what it returns and which frames it writes. Harness owns those parts together with a
 * manually advanced clock. Tests with a fixed script queue their input first and block in
 * Harness::run; tests that react to frames or move time keep the future from Harness::start and
 * act while the session runs. Scripts usually push a welcome, then requests, then a read error,
 * because the session would otherwise have no reason to end.
 */
#include "agentd/runner/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "agentd/opencode/errors.hpp"
#include "agentd/runner/memory_transport.hpp"
#include "platform/async/conc_test_util.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::agentd::runner {
namespace {

using namespace std::chrono_literals;
using platform::Awaitable;
using platform::Chan;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using protocol::Event;
using protocol::Frame;

// Params, error and event keep their defaults, so a test that needs one sets it on the returned
// frame. An empty id is left empty, which is how the invalid request frame in SessionEndings is
// made.
Frame frame(std::string type, std::string id = "", std::string method = "", std::string result = "") {
  Frame f;
  f.type = std::move(type);
  f.id = std::move(id);
  f.method = std::move(method);
  f.result.text = std::move(result);
  return f;
}
Frame welcome(std::string result = R"({"node_id":"node-7"})") { return frame("welcome", "", "", std::move(result)); }
Frame request(std::string id, std::string method) { return frame("request", std::move(id), std::move(method)); }

// Answers requests from a table of lambdas. The runner calls handle on a pool thread and nothing
// here locks the table, so tests fill it before the session starts.
class FakeHandler final : public RequestHandler {
 public:
  std::map<std::string, std::function<Result<platform::json::RawJson>(const Context&, const std::string&)>> methods;
  // Buffered, so a test can queue terminal events before any session reads them. Copies share one
  // queue: pty_events returns a copy, yet events sent through this member reach the runner.
  Chan<Event> ptys{16};
  // Atomic because the session increments it on its own threads while the test thread reads it.
  // Tests expect exactly one close per session.
  std::atomic<int> closed{0};

  std::function<void()> on_close;
  void close_ptys() override {
    ++closed;
    if (on_close) on_close();
  }
  Result<platform::json::RawJson> handle(const Context& ctx, const std::string& method,
                                         const std::string& params) override {
    // The lookup is exact and case-sensitive: "Node.Info" does not find "node.info".
    auto it = methods.find(method);
    if (it == methods.end()) {
      // ErrUnknownMethod is attached as a cause, so the error can still be matched although its
      // text now names the method. The expected response code is then method_not_found; a plain
      // failure gives internal_error.
      return fail(Error::with_causes(std::string(ErrUnknownMethod.message()) + " \"" + method + "\"", {ErrUnknownMethod}));
    }
    return it->second(ctx, params);
  }
  Chan<Event> pty_events() override { return ptys; }
};

class FakeEvents final : public EventSource {
 public:
  // Called without a check, and an empty std::function would throw std::bad_function_call. Harness
  // therefore installs a default, which tests replace before the session starts.
  std::function<Result<Chan<OpenCodeEvent>>(const Context&)> subscribe;
  Result<Chan<OpenCodeEvent>> subscribe_events(const Context& ctx) override { return subscribe(ctx); }
};

// Holds everything Runner keeps references to, so a Harness must live until the session's future
// is ready. Runner takes its config by value: changes to cfg count only if made before the Runner
// is constructed.
struct Harness {
  platform::IoRuntime io{2};
  platform::BlockingPool pool{2};
  // Heartbeats and subscription pauses wait on this clock, so they come due only when a test
  // advances it, however long the test really takes.
  platform::ManualClock clock;
  MemoryTransport t;
  FakeHandler handler;
  FakeEvents events;
  Chan<OpenCodeEvent> oc{16};
  RunnerConfig cfg{.node_id = "laptop", .node_name = "laptop", .agent_version = "dev", .heartbeat = 10s};

  Harness() {
    // Captures this, so the Harness must stay where it was built. Every subscription gets the same
    // channel; a test that closes it and needs a fresh stream supplies its own subscribe.
    events.subscribe = [this](const Context&) -> Result<Chan<OpenCodeEvent>> { return oc; };
  }
  // Returns at once with a future, leaving the test thread free to push frames and advance the
  // clock. The caller must keep r alive until that future is ready.
  std::future<Status> start(Runner& r, Context ctx) {
    return platform::testutil::start(io.executor(), r.run(std::move(ctx)));
  }
  Status run(Context ctx = Context::background()) {
    // The local Runner is safe to destroy on return because get() waits for run() to finish first.
    Runner r(t, &handler, &events, cfg, pool, clock);
    return start(r, std::move(ctx)).get();
  }
};

TEST(RunnerTest, HelloCarriesTheNodeAndItsFixedCapabilities) {
  Harness h;
  // An empty list must be written as [] and not null or left out, which the suffix check below
  // pins.
  h.cfg.workspace_roots = {};
  h.t.push(welcome());
  h.t.push_error("gone");
  ASSERT_FALSE(h.run());
  auto hello = h.t.sent().at(0);
  EXPECT_EQ(hello.type, "hello");
  EXPECT_TRUE(hello.id.starts_with("hello-"));
  // The prefix and suffix fix the field order and both ends of the capability list; the size check
  // catches an entry added or dropped in between.
  EXPECT_TRUE(hello.params.text.starts_with(
      R"({"node_name":"laptop","agent_version":"dev","os":"linux","arch":"amd64","capabilities":["node.info",)"))
      << hello.params.text;
  EXPECT_TRUE(hello.params.text.ends_with(R"("pty.resize","pty.close"],"workspace_roots":[]})"));
  EXPECT_EQ(capabilities().size(), 26u);
}

// Each row scripts one way for a session to end and names what run() returns.
TEST(RunnerTest, SessionEndings) {
  struct Row {
    std::string name;
    std::function<void(Harness&)> script;
    std::string want;  // empty: no error
    const Error* sentinel = nullptr;
  };
  // Builds a write_fails hook that breaks writes of one frame type and lets the others through, so
  // a row reaches exactly the write it is about. The type is captured by value because the hook
  // outlives this call.
  auto fail_type = [](std::string type) {
    return [type](const Frame& f) -> std::optional<Error> {
      if (f.type == type) return Error::make("broken pipe");
      return std::nullopt;
    };
  };
  std::vector<Row> rows = {
      {"hello not written", [&](Harness& h) { h.t.write_fails = fail_type("hello"); }, "agentd: send hello: broken pipe"},
      {"read failure before welcome", [](Harness& h) { h.t.push_error("reset"); },
       "agentd: read welcome: reset"},
      {"invalid frame before welcome", [](Harness& h) { h.t.push(frame("request")); },
       "agentd: invalid frame: request frame requires id"},
      {"welcome result not decodable", [](Harness& h) { h.t.push(welcome(R"({"node_id":7})")); },
       "agentd: decode welcome result: json: cannot unmarshal number into Go struct field WelcomeResult.node_id of type string"},
      {"credential sink failed",
       [](Harness& h) {
         // The sink's own text ends up in the message, while the sentinel still matches through
         // the cause chain.
         h.cfg.credential_sink = [](const std::string&) -> Status { return fail("disk full"); };
         h.t.push(welcome(R"({"node_id":"n","credential":"c"})"));
       },
       "agentd: persist node credential: disk full", &ErrCredentialPersist},
      {"read failure after welcome",
       [](Harness& h) {
         h.t.push(welcome());
         h.t.push_error("reset");
       },
       "agentd: read frame: reset"},
      {"invalid frame after welcome",
       [](Harness& h) {
         h.t.push(welcome());
         h.t.push(frame("bogus"));
       },
       "agentd: read frame: invalid frame: unknown frame type: bogus"},
      {"response not written",
       [&](Harness& h) {
         h.t.write_fails = fail_type("response");
         h.t.push(welcome());
         h.t.push(request("r1", "node.info"));
       },
       "agentd: write response: broken pipe"},
      {"opencode subscription refused",
       [](Harness& h) {
         // ErrUnauthorized ends the session, unlike ErrUnavailable, which
         // OpenCodeGoingAwayKeepsTheSession shows being retried.
         h.events.subscribe = [](const Context&) -> Result<Chan<OpenCodeEvent>> {
           return fail(platform::wrap(opencode::ErrUnauthorized, "opencode GET /api/event"));
         };
         h.t.push(welcome());
       },
       "agentd: subscribe opencode events: opencode GET /api/event: opencode: unauthorized", &opencode::ErrUnauthorized},
      {"opencode event not written",
       [&](Harness& h) {
         h.t.write_fails = fail_type("event");
         h.oc.try_send(OpenCodeEvent{.type = "session.idle"});
         h.t.push(welcome());
       },
       "agentd: write event: broken pipe"},
      {"opencode event without a type",
       [](Harness& h) {
         // No write is made to fail here: the frame is rejected by validation because its event
         // has no type.
         h.oc.try_send(OpenCodeEvent{.session_id = "s"});
         h.t.push(welcome());
       },
       "agentd: write event: agentd: invalid frame: event frame requires event type"},
      {"resync notice not written",
       [&](Harness& h) {
         h.t.write_fails = fail_type("event");
         // The stream is already over when the session subscribes, so the first event it tries to
         // write is the resync notice.
         h.oc.close();
         h.t.push(welcome());
       },
       "agentd: write resync event: broken pipe"},
      {"pty event not written",
       [&](Harness& h) {
         h.t.write_fails = fail_type("event");
         h.handler.ptys.try_send(Event{.type = "pty.exit"});
         h.t.push(welcome());
       },
       "agentd: write pty event: broken pipe"},
      {"pty channel closed",
       [](Harness& h) {
         // With no read error scripted, the closed terminal channel alone ends the session, and
         // without an error. A closed OpenCode stream, in contrast, leads to a resync notice and a
         // new subscription.
         h.handler.ptys.close();
         h.t.push(welcome());
       },
       ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh Harness per row keeps closed channels and failing writes from leaking into the next
    // one.
    Harness h;
    h.handler.methods["node.info"] = [](const Context&, const std::string&) -> Result<platform::json::RawJson> {
      return platform::json::RawJson{R"({"ok":true})"};
    };
    row.script(h);
    auto st = h.run();
    if (row.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), row.want);
      // Equal text does not prove that the cause survived wrapping, so rows with a sentinel check
      // that separately.
      if (row.sentinel) { EXPECT_TRUE(platform::is(st.error(), *row.sentinel)); }
    }
  }
}

TEST(RunnerTest, ExitsOfTerminalsClosedAtTheEndWaitForTheNextSession) {
  Harness h;
  // As the real handler does: closing a terminal queues its exit.
  h.handler.on_close = [&] { h.handler.ptys.try_send(Event{.session_id = "s", .type = "pty.exit"}); };
  // The exit is queued only from close_ptys, at the session's end. Were the terminal forwarder
  // still reading then, it could take the event and lose it with the dying session.
  h.t.push(welcome());
  h.t.push_error("reset");
  ASSERT_FALSE(h.run());
  EXPECT_EQ(h.handler.closed.load(), 1);
  auto left = h.handler.ptys.try_recv();
  std::string sent;
  for (const auto& f : h.t.sent()) sent += f.type + (f.event ? ":" + f.event->type : "") + " ";
  ASSERT_TRUE(left) << sent;
  EXPECT_EQ(left->type, "pty.exit");
  for (const auto& f : h.t.sent()) EXPECT_NE(f.type, "event");
}

TEST(RunnerTest, HeartbeatFailureEndsTheSessionAfterOneInterval) {
  Harness h;
  h.cfg.heartbeat = 0s;  // becomes 10 s
  h.t.write_fails = [](const Frame& f) -> std::optional<Error> {
    if (f.type == "heartbeat") return Error::make("broken pipe");
    return std::nullopt;
  };
  h.t.push(welcome());
  // Without handler and event source the heartbeat is the only timer, so a pending count above
  // zero means that it is armed. Advancing earlier would move time before the wait began.
  Runner r(h.t, nullptr, nullptr, h.cfg, h.pool, h.clock);
  auto done = h.start(r, Context::background());
  ASSERT_TRUE(platform::testutil::eventually([&] { return h.clock.pending() > 0; }));
  h.clock.advance(9s);
  // 9 s is short of the 10 s default, so the session must still be running; the next second
  // completes the interval. This also shows that no heartbeat is written right after the welcome.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  h.clock.advance(1s);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agentd: write heartbeat: broken pipe");
}

TEST(RunnerTest, CancelledContextEndsWithoutErrorAndSendsNothingWhenEarly) {
  Harness h;
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  cancel();
  // The context is cancelled before run() starts, so not even the hello goes out, and cancellation
  // counts as a normal end.
  EXPECT_TRUE(h.run(ctx));
  EXPECT_TRUE(h.t.sent().empty());
}

// The handler sees a read failure queue up behind it and the context cancelled while it works:
// the cancellation wins, and the handler's terminals are closed.
TEST(RunnerTest, CancellationBeatsASimultaneousError) {
  Harness h;
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  h.handler.methods["session.prompt"] = [&, cancel = cancel](const Context&, const std::string&)
      -> Result<platform::json::RawJson> {
    // The handler runs on the blocking pool, so its sleep does not hold up the reader, which can
    // meet this error while the request is still being worked on.
    h.t.push_error("reset");
    std::this_thread::sleep_for(20ms);  // lets the reader report its error first
    cancel();
    return platform::json::RawJson{};
  };
  h.t.push(welcome());
  h.t.push(request("r1", "session.prompt"));
  EXPECT_TRUE(h.run(ctx));
  EXPECT_EQ(h.handler.closed.load(), 1);
}

TEST(RunnerTest, RequestsAreAnsweredAndUnknownMethodsDoNotEndTheSession) {
  Harness h;
  h.handler.methods["node.info"] = [](const Context&, const std::string& params) -> Result<platform::json::RawJson> {
    return platform::json::RawJson{params.empty() ? "null" : params};
  };
  h.handler.methods["session.delete"] = [](const Context&, const std::string&) -> Result<platform::json::RawJson> {
    return platform::json::RawJson{};
  };
  h.handler.methods["session.rename"] = [](const Context&, const std::string&) -> Result<platform::json::RawJson> {
    return fail("session.rename: title is required");
  };
  h.t.push(welcome());
  // A cancel frame is accepted but gets no response, so r0 is missing from the expected list.
  h.t.push(frame("cancel", "r0"));
  h.t.push(request("r1", "Node.Info"));
  auto info = request("r2", "node.info");
  info.params.text = R"({"a":1})";
  h.t.push(info);
  h.t.push(request("r3", "session.delete"));
  h.t.push(request("r4", "session.rename"));
  // Queued behind the requests, this ends the session only after all four have been answered.
  h.t.push_error("done");
  ASSERT_FALSE(h.run());
  std::vector<std::string> got;
  for (auto& f : h.t.sent()) {
    if (f.type != "response") continue;
    // Comparing encoded text also checks what is present on the wire: r3 returned empty JSON and
    // must still carry "result":null.
    got.push_back(platform::json::encode(f).value());
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"type":"response","id":"r1","error":{"code":"method_not_found","message":"agentd: unknown method \"Node.Info\""}})",
                     R"({"type":"response","id":"r2","result":{"a":1}})",
                     R"({"type":"response","id":"r3","result":null})",
                     R"({"type":"response","id":"r4","error":{"code":"internal_error","message":"session.rename: title is required"}})",
                 }));
}

TEST(RunnerTest, WelcomeSetsNodeIdAndHandsOverTheCredential) {
  Harness h;
  std::string saved;
  h.cfg.credential_sink = [&](const std::string& c) -> Status {
    saved = c;
    return {};
  };
  h.t.push(frame("heartbeat"));  // before the welcome: discarded
  h.t.push(welcome(R"({"node_id":"node-7","credential":"cred-1","extra":1})"));
  const auto* shanghai = platform::load_location("Asia/Shanghai").value();
  // Must be set before the Runner below copies the config.
  h.cfg.location = shanghai;
  Runner r(h.t, &h.handler, &h.events, h.cfg, h.pool, h.clock);
  auto done = h.start(r, Context::background());
  h.oc.try_send(OpenCodeEvent{.type = "session.idle", .session_id = "s1", .data = {R"({"x":1})"}});
  auto ev = h.t.next_of("event").event.value();
  EXPECT_EQ(ev.node_id, "node-7");
  EXPECT_EQ(ev.session_id, "s1");
  EXPECT_EQ(ev.data.text, R"({"x":1})");
  // Event times carry the node's zone offset on the wire.
  EXPECT_EQ(ev.time, platform::in_zone(h.clock.now(), shanghai));
  EXPECT_EQ(ev.time.offset_seconds, 8 * 3600);
  // The time is the last field of an encoded event, so a suffix check is enough to see the zone as
  // written.
  EXPECT_TRUE(protocol::json::encode(ev).value().ends_with(platform::format_rfc3339_nano(ev.time) + R"("})"));
  EXPECT_TRUE(platform::format_rfc3339_nano(ev.time).ends_with("+08:00"));
  // A terminal event keeps its own node id and instant; one without gets the node's and now.
  const auto then = h.clock.now() - 1h;
  // The time is given at offset 0 and must arrive as the same instant at +08:00: the zone is
  // converted, the clock value is not replaced.
  h.handler.ptys.try_send(Event{.node_id = "other", .seq = 3, .type = "pty.output", .time = {then, 0}});
  h.handler.ptys.try_send(Event{.seq = 4, .type = "pty.exit"});
  auto a = h.t.next_of("event").event.value();
  auto b = h.t.next_of("event").event.value();
  EXPECT_EQ(a.node_id, "other");
  EXPECT_EQ(a.time, platform::in_zone(then, shanghai));
  EXPECT_EQ(b.node_id, "node-7");
  EXPECT_EQ(b.seq, 4);
  EXPECT_EQ(b.time, platform::in_zone(h.clock.now(), shanghai));
  h.oc.close();
  auto resync = h.t.next_of("event").event.value();
  EXPECT_EQ(resync.type, "agent.resync_required");
  EXPECT_TRUE(resync.session_id.empty());
  h.t.push_error("reset");
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agentd: read frame: reset") << "the stream's end did not end the session";
  EXPECT_EQ(saved, "cred-1");
  // Read only after done.get(), when no session task can still be changing the config.
  EXPECT_EQ(r.config().node_id, "node-7");
}

// OpenCode killed: its stream ends and cannot be opened for a while. The session stays up and
// answers requests, subscribes again on the back-off (1 s, 2 s, 4 s … on the session's clock),
// and a resync notice closes each gap once the stream is back.
TEST(RunnerTest, OpenCodeGoingAwayKeepsTheSession) {
  Harness h;
  std::atomic<int> attempts{0};
  std::atomic<bool> up{true};
  Chan<OpenCodeEvent> second{16};
  h.events.subscribe = [&](const Context&) -> Result<Chan<OpenCodeEvent>> {
    const int n = ++attempts;
    // The first attempt succeeds whatever up says, so clearing up right after start cannot spoil
    // it. Later attempts need a second channel, as the first one is closed by then.
    if (n == 1) return h.oc;
    if (!up) return fail(platform::wrap(opencode::ErrUnavailable, "opencode GET /api/event"));
    return second;
  };
  h.handler.methods["opencode.status"] = [](const Context&, const std::string&) -> Result<platform::json::RawJson> {
    return platform::json::RawJson{R"({"Running":false})"};
  };
  h.t.push(welcome());
  Runner r(h.t, &h.handler, &h.events, h.cfg, h.pool, h.clock);
  auto done = h.start(r, Context::background());
  // Cleared before the close, so that no new subscription can succeed early.
  up = false;
  h.oc.close();
  EXPECT_EQ(h.t.next_of("event").event.value().type, "agent.resync_required");
  // Down: each attempt waits twice as long as the one before.
  auto advance_until = [&](int n, platform::Duration step) {
    for (int i = 0; i < 200 && attempts.load() < n; ++i) {
      ASSERT_TRUE(platform::testutil::eventually([&] { return h.clock.pending() > 0; }));
      h.clock.advance(step);
      std::this_thread::sleep_for(2ms);
    }
  };
  advance_until(2, 1s);  // the pause after the stream's end
  EXPECT_EQ(attempts.load(), 2);
  advance_until(3, 1s);
  EXPECT_EQ(attempts.load(), 3);
  h.clock.advance(1s);  // 2 s are due now: one second is not enough
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(attempts.load(), 3);
  // Requests are answered meanwhile.
  h.t.push(request("r1", "opencode.status"));
  auto resp = h.t.next_of("response");
  EXPECT_EQ(resp.result.text, R"({"Running":false})");
  // Back: the stream is opened again, a resync notice first, then its events.
  up = true;
  advance_until(4, 1s);
  EXPECT_EQ(h.t.next_of("event").event.value().type, "agent.resync_required");
  second.try_send(OpenCodeEvent{.type = "session.idle", .session_id = "s1"});
  EXPECT_EQ(h.t.next_of("event").event.value().type, "session.idle");
  h.t.push_error("reset");
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agentd: read frame: reset");
}

// The gateway takes at most 8 MiB per message, the transport's newline included.
TEST(RunnerTest, ResponseCapCountsTheNewline) {
  // The probe's result is the two quotes of an empty string, so its encoded size is everything but
  // the filler.
  Frame probe = frame("response", "r1", "", R"("")");
  const std::size_t overhead = platform::json::encode(probe).value().size();
  for (std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    // The encoded frame is overhead + filler = kMaxMessageBytes - 1 + extra bytes, and the newline
    // adds one. With extra 0 the message is exactly 8388608 bytes and passes; with extra 1 it is
    // 8388609 and is replaced.
    const std::size_t filler = kMaxMessageBytes - 1 - overhead + extra;
    Harness h;
    h.handler.methods["file.read"] = [filler](const Context&, const std::string&) -> Result<platform::json::RawJson> {
      return platform::json::RawJson{"\"" + std::string(filler, 'x') + "\""};
    };
    h.t.push(welcome());
    h.t.push(request("r1", "file.read"));
    h.t.push_error("done");
    ASSERT_FALSE(h.run());
    Frame resp;
    for (auto& f : h.t.sent()) {
      if (f.type == "response") resp = f;
    }
    if (extra == 0) {
      EXPECT_EQ(platform::json::encode(resp).value().size() + 1, kMaxMessageBytes);
      EXPECT_FALSE(resp.error);
    } else {
      ASSERT_TRUE(resp.error);
      // The replacement must keep the request's id, or the caller could not match it to its
      // request.
      EXPECT_EQ(resp.id, "r1");
      EXPECT_EQ(resp.error->code, "response_too_large");
      EXPECT_EQ(resp.error->message, "response exceeds 8388608 bytes; narrow the request");
    }
  }
}

}  // namespace
}  // namespace malvoss::agentd::runner
