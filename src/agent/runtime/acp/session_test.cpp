// Sessions and prompt turns against the scripted agent on the ACP SDK, with the idle watchdog,
// the cancel drain and the wall-clock limit on a manual clock.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/runtime/acp/acp.hpp"
#include "agent/runtime/acp/bridges.hpp"
#include "agent/runtime/acp/test_support.hpp"

namespace malvoss::agent::runtime::acp {
namespace {

using namespace std::chrono_literals;
using test::Frames;

Context bg() { return Context::background(); }

// A started agent connection with its own clock and frame log. The config points at clock, so
// clock and frames are declared before conn and outlive it when members are destroyed in reverse
// order.
struct Agent {
  platform::ManualClock clock;
  Frames frames;
  std::shared_ptr<Conn> conn;

  explicit Agent(std::string mode = "ok") {
    Config cfg = test::fake_agent(std::move(mode));
    cfg.clock = &clock;
    cfg.frame_sink = frames.sink();
    auto c = start(bg(), cfg);
    // Throws because gtest's fatal assertions cannot be used in a constructor. The destructor does
    // not run after a throw, so close() is never reached with conn unset.
    if (!c) throw std::runtime_error(c.error().message());
    conn = *c;
  }
  ~Agent() { conn->close(); }
  // Looks only at frames going to the agent, so a match proves that a request was sent, not that
  // it was answered.
  bool agent_got(std::string_view needle) const { return !frames.lines("c2a", needle).empty(); }
};

TEST(AcpSession, OpenResumeAndFallBack) {
  Agent a;
  auto& conn = *a.conn;
  // The blanks around the id must be gone both from the returned session and from the request
  // frame checked below.
  auto resumed = conn.resume_or_new_session(bg(), " s1 ", "/work", {});
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_TRUE(resumed->second);
  EXPECT_EQ(resumed->first.id, "s1");
  EXPECT_EQ(resumed->first.model_current_value(), "tovrin-provider/m1");
  EXPECT_EQ(a.frames.lines("c2a", "session/resume").size(), 1u);
  EXPECT_TRUE(a.agent_got(R"("params":{"sessionId":"s1","cwd":"/work"})"));

  // The resume of s2 is refused, so the result is a new session with an id of the agent's
  // choosing, and one fallback is counted.
  auto fallback = conn.resume_or_new_session(bg(), "s2", "/work", {});
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_FALSE(fallback->second);
  EXPECT_EQ(fallback->first.id, "s-new-1");
  EXPECT_EQ(conn.stats()->snapshot().resume_fallbacks, 1);
  // An empty server list must be sent as [], not left out or null.
  EXPECT_TRUE(a.agent_got(R"("params":{"cwd":"/work","mcpServers":[]})"));

  // A blank id goes straight to a new session: the resume count stays at the two requests made
  // above, and the fallback count stays at 1.
  auto fresh = conn.resume_or_new_session(bg(), "  ", "/work", {});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->second);
  EXPECT_EQ(a.frames.lines("c2a", "session/resume").size(), 2u);
  EXPECT_EQ(conn.stats()->snapshot().resume_fallbacks, 1);

  // Both server forms pass the agent's schema check.
  std::vector<McpServer> servers = {
      McpServer{.name = "fs", .command = "npx", .args = {"-y", "fs-server"}, .env = {{"TOKEN", "t"}}},
      McpServer{.type = "http", .name = "web", .url = "https://mcp.example.com/mcp", .headers = {{"Authorization", "Bearer x"}}},
  };
  auto with_mcp = conn.new_session(bg(), "/work", servers);
  ASSERT_TRUE(with_mcp) << with_mcp.error().message();
  // On the wire, env and headers become lists of name and value objects, and only the http form
  // carries a type.
  EXPECT_TRUE(a.agent_got(
      R"("mcpServers":[{"name":"fs","command":"npx","args":["-y","fs-server"],"env":[{"name":"TOKEN","value":"t"}]},)"
      R"({"type":"http","name":"web","url":"https://mcp.example.com/mcp","headers":[{"name":"Authorization","value":"Bearer x"}]}])"));

  // The first three rows fail on argument checks before a request is made; the last carries the
  // agent's own error, with its code, under the method's prefix.
  struct Row {
    Result<Session> got;
    const char* text;
  } errors[] = {
      {conn.new_session(bg(), " ", {}), "acp session cwd is required"},
      {conn.resume_session(bg(), "", "/w"), "acp session/resume: sessionId is required"},
      {conn.resume_session(bg(), "s1", "\t"), "acp session/resume: cwd is required"},
      {conn.resume_session(bg(), "gone", "/w"), "acp session/resume: session not found: gone (code -32602)"},
  };
  for (const auto& row : errors) {
    ASSERT_FALSE(row.got);
    EXPECT_EQ(row.got.error().message(), row.text);
  }
  // Closing with an empty id is a success that sends nothing, whereas cancel treats the same input
  // as an error.
  EXPECT_TRUE(conn.close_session(bg(), ""));
  EXPECT_TRUE(conn.close_session(bg(), "s1"));
  EXPECT_TRUE(conn.cancel(bg(), "").error().message() == "acp cancel: sessionId is required");
}

// Builds a Session from options JSON alone. It is given no connection, so only the option readers
// may be called on it, not the prompt methods.
Session session_with(std::string_view options_json) {
  Session s;
  s.id = "s";
  auto opts = json::decode<std::vector<SessionConfigOption>>(options_json);
  if (!opts) throw std::runtime_error(opts.error().message());
  s.options = std::move(*opts);
  return s;
}

TEST(AcpSession, ModelAndOptions) {
  const Session none = session_with("[]");
  // A blank wish passes even without a model option; the named one below fails for lack of it.
  EXPECT_TRUE(none.require_model("  "));
  auto missing = none.require_model("tovrin-provider/m1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "acp config mismatch (model): configOptions has no model option");
  // The error carries the mismatch as a typed payload, so callers can read its fields instead of
  // parsing the text.
  ASSERT_NE(missing.error().as<ConfigMismatchError>(), nullptr);

  const Session grouped = session_with(R"([
    {"id":"mode","name":"Mode","type":"select","currentValue":"build","options":[{"value":"build","name":"Build"}]},
    {"id":"flag","name":"Flag","type":"boolean","currentValue":true},
    {"id":"model","name":"Model","type":"select","currentValue":"tovrin-provider/m2","options":[
      {"value":"loose","name":"Loose"},
      {"group":"a","name":"A","options":[{"value":"tovrin-provider/m1","name":"m1"},{"value":"tovrin-provider/m2","name":"m2"}]},
      {"group":"b","name":"B","options":[{"value":"other/x","name":"x"}]}]}])");
  // The loose value comes first, then each group's values in the groups' order.
  EXPECT_EQ(grouped.config_option_values("model"),
            (std::vector<std::string>{"loose", "tovrin-provider/m1", "tovrin-provider/m2", "other/x"}));
  // The flag exists but is a boolean, so a lookup meant for selects treats it as absent.
  EXPECT_TRUE(grouped.config_option_values("flag").empty());
  EXPECT_EQ(grouped.mode_current_value(), "build");
  EXPECT_EQ(grouped.model_current_value(), "tovrin-provider/m2");
  // Blanks around the wanted name are ignored.
  EXPECT_TRUE(grouped.require_model(" tovrin-provider/m2 "));
  auto wrong = grouped.require_model("tovrin-provider/m1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            R"(acp config mismatch (model): got "tovrin-provider/m2", want "tovrin-provider/m1")");
  EXPECT_EQ(wrong.error().as<ConfigMismatchError>()->got, "tovrin-provider/m2");
}

TEST(AcpTurn, EndsAndUsage) {
  Agent a;
  auto s = a.conn->new_session(bg(), "/work", {});
  ASSERT_TRUE(s);
  // The clock is not moved during this turn, so the agent's answer alone ends it.
  auto turn = s->prompt(bg(), "hello");
  ASSERT_FALSE(turn.err) << turn.err->message();
  ASSERT_TRUE(turn.response && turn.response->usage);
  EXPECT_EQ(turn.response->stop_reason, "end_turn");
  EXPECT_EQ(turn.response->usage->total_tokens, 5);
  EXPECT_TRUE(a.agent_got(R"("params":{"sessionId":"s-new-1","prompt":[{"type":"text","text":"hello"}]})"));
  // Empty content is refused before any request is built.
  EXPECT_EQ(s->prompt_blocks(bg(), {}, {}).err->message(), "acp prompt content is required");
}

TEST(AcpTurn, IdleWatchdog) {
  // Sets only the idle limit; the drain is left at its default.
  const PromptOptions idle{.idle_timeout = 1s};
  {
    // No sign of life: cancel, and the agent ends the turn within the drain.
    Agent a;
    auto s = a.conn->new_session(bg(), "/work", {});
    ASSERT_TRUE(s);
    // The prompt blocks, so pump moves the clock in 100 ms steps while it runs. Those steps are
    // small against the 1 s limit.
    auto turn = test::pump(a.clock, 100ms, [&] { return s->prompt_with_options(bg(), "mute", idle); });
    ASSERT_TRUE(turn.err);
    // The agent does answer the cancel, but a turn cancelled for idleness drops the response.
    EXPECT_FALSE(turn.response);
    // Here the result is ErrIdleTimeout itself. The killed turn in the next block has its own text
    // with ErrIdleTimeout as a cause, so it is checked with is() instead.
    EXPECT_TRUE(turn.err->same(ErrIdleTimeout));
    EXPECT_EQ(turn.err->message().size(), 71u);
    // The frame has no id: in JSON-RPC that makes it a notification, which gets no reply. The turn
    // ends through the answer to the prompt.
    EXPECT_TRUE(a.agent_got(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-new-1"}})"));
  }
  {
    // The cancel does not converge: the agent is killed after the drain.
    Agent a;
    auto s = a.conn->new_session(bg(), "/work", {});
    ASSERT_TRUE(s);
    auto turn = test::pump(a.clock, 100ms, [&] { return s->prompt_with_options(bg(), "mute-hard", idle); });
    ASSERT_TRUE(turn.err);
    EXPECT_TRUE(turn.err->is(ErrIdleTimeout));
    // The 5 s in the text is the drain that applies when the options name none.
    EXPECT_EQ(turn.err->message(), ErrIdleTimeout.message() + "（取消未在 5s 内收敛，已终止进程）");
    EXPECT_FALSE(a.conn->done().recv(bg()));  // the process is gone
  }
  {
    // Updates more often than the limit keep the turn going, however long it runs. The reader
    // may stamp an update just before the clock moves for the one before it, so an update's
    // stamp can lag by one step: the limit is four steps, not two.
    const PromptOptions steady_idle{.idle_timeout = 2s};
    // Declared before the agent so that it outlives the connection, whose update sink refers to
    // it. It is atomic because the sink and the pump may run on different threads.
    std::atomic<int> updates{0};
    int seen = 0;
    Agent a;
    auto s = a.conn->new_session(bg(), "/work", {});
    ASSERT_TRUE(s);
    a.conn->client().set_update_sink([&](const SessionNotification&) { updates.fetch_add(1); });
    Duration advanced{0};
    // The clock moves 500 ms only after new updates have been seen, so a slow machine cannot make
    // the turn look idle.
    auto turn = test::pump_when(
        a.clock, 500ms, [&] { return s->prompt_with_options(bg(), "steady:40", steady_idle); },
        [&] {
          // Several updates between two checks count as one step, so the total time advanced can
          // vary between runs.
          const int now = updates.load();
          if (now == seen) return false;
          seen = now;
          return true;
        },
        &advanced);
    ASSERT_FALSE(turn.err) << turn.err->message();
    EXPECT_EQ(turn.response->stop_reason, "end_turn");
    // 10 s is five times the 2 s limit, which shows that updates restart the idle measure and the
    // limit does not cover the whole turn.
    EXPECT_GE(advanced, 10s);
    EXPECT_FALSE(a.agent_got("session/cancel"));
  }
  {
    // A question nobody answers adds no activity: the turn ends for idleness.
    std::atomic<int> asked{0};
    Agent a;
    auto s = a.conn->new_session(bg(), "/work", {});
    ASSERT_TRUE(s);
    // The callback accepts the event and nothing ever submits an answer, so the question stays
    // open.
    auto forms = std::make_shared<FormBridge>(s->id, a.conn->stats(), [&](NodeEvent) -> Status {
      asked.fetch_add(1);
      return {};
    });
    a.conn->client().set_form_bridge(forms);
    // The clock stands still until the question has arrived; idleness before it could otherwise
    // end the turn and the test would prove nothing about questions.
    auto turn = test::pump_when(
        a.clock, 100ms, [&] { return s->prompt_with_options(bg(), "question", idle); },
        [&] { return asked.load() > 0; });
    ASSERT_TRUE(turn.err);
    EXPECT_TRUE(turn.err->same(ErrIdleTimeout));
    // Waiting out the limit must not put the question a second time.
    EXPECT_EQ(asked.load(), 1);
  }
}

TEST(AcpTurn, CallerContextAndWallClock) {
  {
    // The caller gives up: the agent is told, and its answer within the drain comes back with
    // the context's error.
    Agent a;
    auto s = a.conn->new_session(bg(), "/work", {});
    ASSERT_TRUE(s);
    auto [ctx, cancel] = platform::with_cancel(bg());
    // Runs on another thread because the prompt blocks while this one cancels the context.
    auto pending = std::async(std::launch::async, [&] { return s->prompt_with_options(ctx, "mute", {}); });
    // Cancelling before the request is out would test a prompt that never reached the agent.
    ASSERT_TRUE(test::eventually([&] { return a.agent_got("session/prompt"); }));
    cancel();
    // The clock is not moved here, so the drain does not run out and the agent's answer ends the
    // wait.
    auto turn = pending.get();
    ASSERT_TRUE(turn.err);
    EXPECT_TRUE(turn.err->is(platform::ErrCanceled));
    // Response and error come back together: the error says why the turn was given up, the
    // response how the agent closed it.
    ASSERT_TRUE(turn.response);
    EXPECT_EQ(turn.response->stop_reason, "cancelled");
    EXPECT_TRUE(a.agent_got("session/cancel"));
  }
  {
    // Prompt's limit (180 s) ends a turn the agent never answers, with the deadline error.
    Agent a;
    auto s = a.conn->new_session(bg(), "/work", {});
    ASSERT_TRUE(s);
    Duration advanced{0};
    // With 10 s steps the 180 s limit takes 18 of them, and the drain then needs more clock time,
    // so pumping goes on until the prompt returns.
    auto turn = test::pump(a.clock, 10s, [&] { return s->prompt(bg(), "mute-hard"); }, &advanced);
    ASSERT_TRUE(turn.err);
    // The caller's context never ends here; the deadline belongs to the prompt's own context, and
    // its error comes back through the worker.
    EXPECT_TRUE(turn.err->is(platform::ErrDeadlineExceeded)) << turn.err->message();
    EXPECT_FALSE(turn.response);
    EXPECT_GE(advanced, kDefaultPromptTimeout);
    // The unanswered prompt was sent once and not repeated when the limit passed.
    EXPECT_EQ(a.frames.lines("c2a", R"("prompt":[{"type":"text","text":"mute-hard"}])").size(), 1u);
  }
}

}  // namespace
}  // namespace malvoss::agent::runtime::acp
