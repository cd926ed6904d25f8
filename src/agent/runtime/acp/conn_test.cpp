// The connection against the scripted agent on the ACP SDK (testing/fake_acp_agent.mjs), which
// checks what it reads against the protocol's schemas, and the client's own answers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "agent/runtime/acp/acp.hpp"
#include "agent/runtime/acp/bridges.hpp"
#include "agent/runtime/acp/test_support.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agent::runtime::acp {
namespace {

using namespace std::chrono_literals;
using test::Frames;

Context bg() { return Context::background(); }

TEST(AcpStart, Defaults) {
  const Config cfg = normalized(Config{});
  EXPECT_EQ(cfg.binary, "opencode");
  EXPECT_EQ(cfg.args, std::vector<std::string>{"acp"});
  EXPECT_EQ(cfg.startup_timeout, 15s);
  EXPECT_EQ(cfg.shutdown_grace, 5s);
  // A blank program name gets the default, but arguments given with it are kept.
  EXPECT_EQ(normalized(Config{.binary = "  ", .args = {"x"}}).args, std::vector<std::string>{"x"});
  // Spaces around a real name are left as they are.
  EXPECT_EQ(normalized(Config{.binary = " my-agent "}).binary, " my-agent ");
}

// Each table row starts the scripted agent in a mode that fails the handshake. The agent's log
// gains a line per run, so its line count gives the number of attempts.
TEST(AcpStart, FailuresAndRetries) {
  auto dir = testing::TempDir::create("acp-start");
  ASSERT_TRUE(dir);

  // A missing program: one attempt, the program and "acp" named.
  auto missing = start(bg(), Config{.binary = "no-such-acp-agent"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrSpawnFailed));
  EXPECT_EQ(missing.error().message(),
            R"(acp spawn failed: no-such-acp-agent acp: exec: "no-such-acp-agent": executable file not found in $PATH)");
  // This is why the missing program was tried once.
  EXPECT_FALSE(retryable_start_error(missing.error()));

  struct Row {
    const char* mode;
    int attempts;
    const Error& sentinel;
    std::string text;
  } rows[] = {
      // Never answers initialize: each attempt ends at the start-up limit, with its stderr.
      {"mute", 2, ErrInitializeTimeout, "acp initialize timeout: context deadline exceeded: e2 | e3 | e4"},
      {"version2", 2, ErrInitializeFailed, "acp initialize failed: protocol version 2 is not supported (want 1)"},
      {"err32000", 1, ErrInitializeFailed, "acp initialize failed: Authentication required (code -32000)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    const auto log = dir->path() / (std::string(row.mode) + ".log");
    // The 15 s start-up limit passes on this clock without any real waiting.
    platform::ManualClock clock;
    Config cfg = test::fake_agent(row.mode, log);
    cfg.clock = &clock;
    const bool mute = std::string_view(row.mode) == "mute";
    // Only the mute agent needs time to pass: once per attempt, when that attempt's agent runs
    // and its handshake waits.
    auto pending = std::async(std::launch::async, [&] { return start(bg(), cfg); });
    int fired = 0;
    while (pending.wait_for(1ms) != std::future_status::ready) {
      // Both conditions matter: a new log line means this attempt's agent is running, and a
      // pending timer means its limit is set. Advancing before the timer exists would be lost on
      // it, and the attempt would not end. The first pass needs 1 line > 0 fired, the second 2 >
      // 1.
      if (mute && test::count_lines(log) > fired && clock.pending() > 0) {
        clock.advance(kDefaultStartupTimeout);
        ++fired;
      }
    }
    auto conn = pending.get();
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().is(row.sentinel)) << conn.error().message();
    // The full text is compared, which also checks that the mute agent's stderr is cut to its last
    // three lines, joined by " | ".
    EXPECT_EQ(conn.error().message(), row.text);
    EXPECT_EQ(test::count_lines(log), row.attempts);
    if (mute) {
      // The error matches both its own sentinel and the deadline beneath it, so callers can test
      // for either.
      EXPECT_TRUE(conn.error().is(platform::ErrDeadlineExceeded));
      EXPECT_EQ(fired, 2);
    }
    if (std::string_view(row.mode) == "err32000") {
      // The agent's error object must survive being wrapped, since the retry decision reads its
      // code.
      ASSERT_NE(conn.error().as<RpcError>(), nullptr);
      EXPECT_EQ(conn.error().as<RpcError>()->code, -32000);
    }
  }
}

TEST(AcpStart, HandshakeAndClose) {
  // An agent that ends at the end of its input: Close returns once it exited, the grace unused.
  platform::ManualClock clock;
  Frames frames;
  Config cfg = test::fake_agent();
  // Nothing advances this clock during the first close, so a close that depended on the grace
  // running out would get stuck here.
  cfg.clock = &clock;
  cfg.frame_sink = frames.sink();
  auto conn = start(bg(), cfg);
  ASSERT_TRUE(conn) << conn.error().message();
  const auto init = (*conn)->initialize_response();
  EXPECT_EQ(init.protocol_version, 1);
  ASSERT_TRUE(init.agent_info);
  EXPECT_EQ(init.agent_info->name, "fake-acp");
  EXPECT_GT((*conn)->pid(), 0);
  // Compared byte for byte, so a change to the handshake's parameters, their order or the first
  // request id shows up here.
  EXPECT_EQ(frames.lines("c2a", R"("method":"initialize")"),
            std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"elicitation":{"form":{}}},"clientInfo":{"name":"tovrin","version":"0.1.0"}}})"});
  EXPECT_EQ(frames.lines("a2c", R"("protocolVersion":1)").size(), 1u);
  EXPECT_TRUE((*conn)->close());
  EXPECT_FALSE((*conn)->done().recv(bg()));  // closed: the process has exited
  EXPECT_TRUE((*conn)->close());              // once

  // One that ignores its input and SIGTERM: killed after the grace.
  cfg = test::fake_agent("stubborn");
  cfg.clock = &clock;
  auto stubborn = start(bg(), cfg);
  ASSERT_TRUE(stubborn) << stubborn.error().message();
  Duration advanced{0};
  // Time moves in steps of 1 s while close() runs, and the total is gathered in advanced. A total
  // of at least the 5 s grace shows that the agent was not killed early.
  test::pump(clock, 1s, [&] { return (*stubborn)->close(); }, &advanced);
  EXPECT_GE(advanced, kDefaultShutdownGrace);
  EXPECT_FALSE((*stubborn)->done().recv(bg()));
  // A call on a closed connection has to fail at once with its own error instead of waiting for an
  // answer.
  auto dead = (*stubborn)->new_session(bg(), "/tmp", {});
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().is(ErrConnClosed)) << dead.error().message();
}

TEST(AcpConn, NotificationsReachTheClientBeforeTheAnswer) {
  // Atomic because the sink need not run on the test's thread, and declared before the connection
  // so that it outlives it.
  std::atomic<int> seen{0};
  Config cfg = test::fake_agent();
  auto conn = start(bg(), cfg);
  ASSERT_TRUE(conn) << conn.error().message();
  auto session = (*conn)->new_session(bg(), "/tmp", {});
  ASSERT_TRUE(session) << session.error().message();
  (*conn)->client().set_update_sink([&](const SessionNotification&) { seen.fetch_add(1); });
  auto turn = session->prompt_with_options(bg(), "updates:1000", {});
  ASSERT_FALSE(turn.err) << turn.err->message();
  ASSERT_TRUE(turn.response);
  EXPECT_EQ(turn.response->stop_reason, "end_turn");
  // Read straight after the prompt returns, with no polling. It holds only if all 1000 updates
  // were applied before the answer was handed over.
  EXPECT_EQ(seen.load(), 1000);
  const auto snap = (*conn)->client().snapshot();
  EXPECT_EQ(snap.update_count, 1000u);
  EXPECT_EQ(snap.kinds.at("agent_message_chunk"), 1000);
  // Checks the order as well as the number: chunks are appended as they arrive.
  EXPECT_TRUE(snap.text.starts_with("u0 u1 u2 "));
  (*conn)->close();
}

TEST(AcpConn, AgentRequests) {
  // This and the mutex come before the connection because the bridge's callback refers to both.
  std::vector<NodeEvent> asked;
  std::mutex mu;
  Config cfg = test::fake_agent();
  auto conn = start(bg(), cfg);
  ASSERT_TRUE(conn) << conn.error().message();
  auto session = (*conn)->new_session(bg(), "/tmp", {});
  ASSERT_TRUE(session);

  // Terminals are not offered: the agent reports the error object it got back.
  auto turn = session->prompt_with_options(bg(), "terminal", {});
  ASSERT_FALSE(turn.err) << turn.err->message();
  // The agent sends back as message text the error it received, so this checks the refusal after a
  // full trip through the pipe, with the refused method named in its data.
  EXPECT_EQ((*conn)->client().snapshot().text,
            R"({"code":-32601,"message":"Method not found","data":{"method":"terminal/create"}})");

  // A permission request the agent withdraws ends its wait: the agent gets "cancelled".
  auto bridge = std::make_shared<PermissionBridge>(session->id, [&](NodeEvent ev) -> Status {
    // The callback may run on another thread, so the list is locked here and again where it is
    // read below.
    std::lock_guard lk(mu);
    asked.push_back(std::move(ev));
    return {};
  });
  (*conn)->client().set_permission_bridge(bridge);
  turn = session->prompt_with_options(bg(), "permission-abort", {});
  ASSERT_FALSE(turn.err) << turn.err->message();
  // Message text adds up over turns and still begins with the first turn's error, hence the check
  // of the ending only.
  EXPECT_TRUE((*conn)->client().snapshot().text.ends_with(R"({"outcome":{"outcome":"cancelled"}})"));
  // Polled, since the bridge may drop its entry slightly after the turn has returned.
  EXPECT_TRUE(test::eventually([&] { return bridge->pending() == 0; }));
  std::lock_guard lk(mu);
  ASSERT_EQ(asked.size(), 1u);
  const auto* p = payload_as<ApprovalRequestedPayload>(asked[0]);
  ASSERT_NE(p, nullptr);
  // A decision that comes after the request was withdrawn must be refused as unknown.
  EXPECT_TRUE(bridge->write_decision(p->request_id, "approve").error().is(ErrUnknownRequestID));
  (*conn)->close();
}

TEST(AcpFrames, ALineIsRecordedOnceItIsComplete) {
  Frames frames;
  FrameTap tap(frames.sink(), std::make_shared<std::mutex>(), "c2a");
  // The JSON lacks its last brace and there is no newline, so nothing may be recorded yet.
  tap.observe(R"({"jsonrpc":"2.0","method":"a<b")");
  EXPECT_TRUE(frames.records().empty());
  // Three cases in one read: the end of the first line, a line of blanks to skip, and the start of
  // a line that must stay in the buffer.
  tap.observe("}\n  \n{\"tail\":");
  EXPECT_EQ(frames.records(),
            std::vector<std::string>{R"({"dir":"c2a","line":"{\"jsonrpc\":\"2.0\",\"method\":\"a\u003cb\"}"})"
                                     "\n"});
}

RequestPermissionRequest permission_request(std::vector<std::pair<std::string, std::string>> options) {
  RequestPermissionRequest req;
  req.session_id = "s";
  req.tool_call.tool_call_id = "t";
  // The id also serves as the option's name, as these tests look only at ids and kinds.
  for (auto& [id, kind] : options) req.options.push_back(PermissionOption{id, id, kind});
  return req;
}

TEST(AcpClient, PermissionPolicyWithoutABridge) {
  platform::ManualClock clock;
  Client client(std::make_shared<Stats>(), clock);
  // allow_always stands first on purpose: choosing by position would give "aa", where choosing by
  // kind gives "ao".
  const auto three = permission_request({{"aa", "allow_always"}, {"ao", "allow_once"}, {"ro", "reject_once"}});
  struct Row {
    const char* policy;
    RequestPermissionRequest req;
    std::string outcome;
    std::string option;
  } rows[] = {
      {"", three, "selected", "ao"},
      {"  Reject ", three, "selected", "ro"},
      {"", permission_request({{"x", "custom"}, {"y", "custom"}}), "selected", "x"},
      {"", permission_request({}), "cancelled", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.policy);
    client.set_permission_policy(row.policy);
    auto got = client.request_permission(bg(), row.req);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->outcome.outcome, row.outcome);
    EXPECT_EQ(got->outcome.option_id, row.option);
  }
  // One record for each of the four rows, the cancelled one included.
  EXPECT_EQ(client.snapshot().permissions.size(), 4u);
  auto [done, cancel] = platform::with_cancel(bg());
  cancel();
  // A cancelled context is an error, unlike the "cancelled" outcome given when there are no
  // options.
  EXPECT_TRUE(client.request_permission(done, three).error().is(platform::ErrCanceled));
}

TEST(AcpClient, FormsWithoutABridge) {
  platform::ManualClock clock;
  Client client(std::make_shared<Stats>(), clock);
  // One property for each way to find an answer: a skips a choice without "const" and takes "x", b
  // takes the first enum entry and keeps it a number, and c has neither and gets "yes".
  auto req = json::decode<CreateElicitationRequest>(R"({"sessionId":"s","mode":"form","message":"Fill in",
    "requestedSchema":{"type":"object","properties":{
      "a":{"type":"string","oneOf":[{"title":"none"},{"const":"x","title":"X"}]},
      "b":{"type":"number","enum":[3,4]},
      "c":{"type":"string"}}}})");
  ASSERT_TRUE(req) << req.error().message();
  // Moves time past the client's construction, so the last_activity check below can tell a fresh
  // stamp from the first one.
  clock.advance(1s);
  auto got = client.create_elicitation(bg(), *req);
  ASSERT_TRUE(got);
  EXPECT_EQ(*json::encode(*got), R"({"action":"accept","content":{"a":"x","b":3,"c":"yes"}})");
  EXPECT_EQ(client.last_activity(), clock.now());
  const auto snap = client.snapshot();
  ASSERT_EQ(snap.elicitations.size(), 1u);
  EXPECT_EQ(snap.elicitations[0].message, "Fill in");
  EXPECT_EQ(snap.elicitations[0].properties.size(), 3u);

  auto url = json::decode<CreateElicitationRequest>(
      R"({"sessionId":"s","mode":"url","message":"Sign in","url":"https://example.com","elicitationId":"e"})");
  ASSERT_TRUE(url);
  // Only forms can be filled in from a schema, so the url mode is declined when no bridge is set.
  EXPECT_EQ(client.create_elicitation(bg(), *url)->action, "decline");
}

TEST(AcpClient, UpdatesAreCountedByKind) {
  platform::ManualClock clock;
  auto stats = std::make_shared<Stats>();
  Client client(stats, clock);
  std::vector<std::string> sunk;
  client.set_update_sink([&](const SessionNotification& n) { sunk.push_back(n.update.session_update); });
  // Seven updates: three message chunks, one of them an image, a tool call with its update, a kind
  // the client doesn't list ("plan"), and a usage report.
  for (const char* line : {
           R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"he"}}})",
           R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA==","mimeType":"image/png"}}})",
           R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"llo"}}})",
           R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"ls","kind":"execute","status":"pending","rawInput":{"command":"ls"}}})",
           R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":{"out":"a"}}})",
           R"({"sessionId":"s","update":{"sessionUpdate":"plan","entries":[]}})",
           R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","used":1,"size":2}})",
       }) {
    auto n = json::decode<SessionNotification>(line);
    ASSERT_TRUE(n) << n.error().message();
    client.session_update(*n);
  }
  const auto snap = client.snapshot();
  EXPECT_EQ(snap.text, "hello");
  // The maps are compared whole, so a stray key such as "plan" would fail the test.
  EXPECT_EQ(snap.kinds, (std::map<std::string, std::int64_t>{
                            {"agent_message_chunk", 3}, {"tool_call", 1}, {"tool_call_update", 1}, {"unknown", 1},
                            {"usage_update", 1}}));
  EXPECT_EQ(stats->snapshot().unknown_updates, 1);
  ASSERT_EQ(snap.tool_calls.size(), 1u);
  // Title and raw input come from the first report and the status from the second, which shows
  // that an update merges into the entry and does not replace it.
  EXPECT_EQ(snap.tool_calls[0].title, "ls");
  EXPECT_EQ(snap.tool_calls[0].status, "completed");
  EXPECT_EQ(snap.tool_calls[0].raw_input.text, R"({"command":"ls"})");
  EXPECT_EQ(snap.tool_calls[0].raw_output.text, R"({"out":"a"})");
  // The sink gets each update, the unknown kind included.
  EXPECT_EQ(sunk.size(), 7u);
}

}  // namespace
}  // namespace malvoss::agent::runtime::acp
