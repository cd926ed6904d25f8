// The client against the real OpenCode (`opencode acp` from the pinned @opencode/cli), its HOME
// and XDG folders in a temp dir and its one provider at the fake LLM provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/runtime/acp/acp.hpp"
#include "agent/runtime/acp/test_support.hpp"
#include "agent/runtime/acp/translator.hpp"
#include "testing/fake_llm.hpp"
#include "testing/opencode_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agent::runtime::acp {
namespace {

namespace fs = std::filesystem;

// Runs one prompt through the real agent process and checks the result at three levels: the raw
// response with its usage, the events the translator makes from session updates, and the recorded
// wire frames. The text set for the fake model is the expected value at the end, so a lost,
// doubled or reordered chunk shows up as a text mismatch.
TEST(AcpOpenCodeIntegration, PromptTurnBecomesEvents) {
  testing::FakeLlm llm;
  // Every request (the answer and OpenCode's own title requests) gets the same text.
  llm.on_chat([](const testing::RecordedRequest&) { return testing::FakeTurn::say("Hello from the fake model."); });
  auto bin = testing::OpenCodeServer::binary();
  ASSERT_TRUE(bin) << bin.error().message();
  auto home = testing::TempDir::create("acp-opencode");
  ASSERT_TRUE(home);
  testing::OpenCodeServer::Options opts;
  // Has to be set before write_config, which takes these options to point the agent's provider at
  // the fake server.
  opts.llm_base_url = llm.base_url();
  ASSERT_TRUE(testing::OpenCodeServer::write_config(home->path(), opts));
  const fs::path work = home->path() / "work";
  fs::create_directories(work);

  Config cfg;
  cfg.binary = bin->string();
  cfg.dir = work.string();
  // Each pair becomes one "NAME=value" string, so HOME and /tmp/x give "HOME=/tmp/x".
  for (const auto& [k, v] : testing::OpenCodeServer::environment(home->path(), "pw")) cfg.env.push_back(k + "=" + v);
  test::Frames frames;
  // Installed before start so that the handshake frames can be recorded too. frames is declared
  // before conn and so outlives it.
  cfg.frame_sink = frames.sink();
  auto conn = start(Context::background(), cfg);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->initialize_response().protocol_version, 1);

  auto session = (*conn)->new_session(Context::background(), work.string(), {});
  ASSERT_TRUE(session) << session.error().message() << "\n" << fmt::format("{}", fmt::join((*conn)->stderr_tail(0), "\n"));
  EXPECT_EQ(session->model_current_value(), "fake/fake-model");
  EXPECT_FALSE(session->config_option_values("model").empty());

  Translator translator((*conn)->stats());
  translator.set_work_dir(work.string());
  // Guards events, which the sink fills from a connection thread while the test thread reads it
  // below.
  std::mutex mu;
  std::vector<NodeEvent> events;
  (*conn)->client().set_update_sink([&](const SessionNotification& n) {
    auto out = translator.handle(n);
    std::lock_guard lk(mu);
    for (auto& e : out) events.push_back(std::move(e));
  });
  auto turn = session->prompt(Context::background(), "Say hello.");
  ASSERT_FALSE(turn.err) << turn.err->message();
  ASSERT_TRUE(turn.response);
  EXPECT_FALSE(turn.response->stop_reason.empty());
  ASSERT_TRUE(turn.response->usage);
  EXPECT_GT(turn.response->usage->input_tokens, 0);

  std::string text;
  {
    std::lock_guard lk(mu);
    for (const auto& e : events) {
      // The reply may come in several chunks, so their contents are joined in order before the
      // comparison; other event types are skipped.
      if (e.type != "message.update") continue;
      const auto* p = payload_as<MessageUpdatePayload>(e);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->role, "assistant");
      EXPECT_FALSE(p->message_id.empty());
      text += p->content;
    }
  }
  EXPECT_EQ(text, "Hello from the fake model.");
  EXPECT_EQ(translator.final_text(), "Hello from the fake model.");
  EXPECT_TRUE(llm.wait_for_chats(1));
  EXPECT_FALSE(frames.lines("a2c", "agent_message_chunk").empty());
  (*conn)->close();
  // After close, done() must yield no value, which is how the end of the connection is seen here.
  EXPECT_FALSE((*conn)->done().recv(Context::background()));
}

}  // namespace
}  // namespace malvoss::agent::runtime::acp
