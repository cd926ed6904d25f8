// The saved file as the real OpenCode (npm @opencode/cli 2.1.2) reads it: a provider saved here
// at the fake LLM is the one OpenCode prompts, with the saved key and default model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agentd/opencode/client.hpp"
#include "controlplane/modelconfig/modelconfig.hpp"
#include "platform/async/async.hpp"
#include "testing/fake_llm.hpp"
#include "testing/opencode_server.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::controlplane::modelconfig {
namespace {

namespace fs = std::filesystem;
using malvoss::testing::OpenCodeServer;
using platform::Context;

// The save, the server start and the prompt run in this order, because OpenCode must find the
// finished file when it starts. The proof comes from the other end: the fake LLM records the chat
// requests it gets, and their headers and model are compared with what was saved.
TEST(ModelConfigOpenCodeIntegration, OpenCodePromptsTheSavedProvider) {
  malvoss::testing::FakeLlm llm;
  auto home = malvoss::testing::TempDir::create("oc-home");
  ASSERT_TRUE(home);
  const fs::path cfg = home->path() / ".config/opencode/opencode.json";
  fs::create_directories(cfg.parent_path());
  // OpenCode's own keys, kept through the save.
  std::ofstream(cfg) << R"({"autoupdate":false,"share":"disabled"})";
  // The default model is the second of the two listed, so the model check below would fail if
  // OpenCode simply took the first one.
  ASSERT_TRUE(save(cfg.string(), Provider{"relay", "Relay", llm.base_url(), "sk-roundtrip-key",
                                          {"fake-model", "fake-reasoner"}, "fake-reasoner"}));

  auto bin = OpenCodeServer::binary();
  ASSERT_TRUE(bin) << bin.error().message();
  auto port = malvoss::testing::free_port();
  ASSERT_TRUE(port);
  // The directory must exist before the spawn, since it is the child's working directory, and
  // later the session's.
  fs::create_directories(home->path() / "work");
  malvoss::testing::ChildProcess::Options o;
  o.argv = {bin->string(), "serve", "--hostname", "127.0.0.1", "--port", std::to_string(*port)};
  // XDG_CONFIG_HOME is $HOME/.config, so OpenCode reads the very file the save wrote.
  o.env = OpenCodeServer::environment(home->path(), "pw");
  o.cwd = home->path() / "work";
  o.log = home->path() / "opencode.log";
  auto proc = malvoss::testing::ChildProcess::spawn(std::move(o));
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE(malvoss::testing::wait_for_port(*port, std::chrono::seconds(60), &*proc)) << proc->log_tail();

  // The client holds pointers to the pool and the runtime, so both are declared before it and are
  // destroyed after it.
  platform::BlockingPool pool(4);
  platform::IoRuntime io(2);
  agentd::opencode::Client client("http://127.0.0.1:" + std::to_string(*port), std::nullopt,
                                  agentd::opencode::ClientOptions{.password = "pw", .pool = &pool, .io = &io});
  auto ctx = Context::background();
  bool healthy = false;
  // An open port does not yet mean a healthy server. 300 tries with 100 ms between them give it
  // about 30 seconds, plus the time of the calls themselves.
  for (int i = 0; i < 300 && !healthy; ++i) {
    healthy = client.health(ctx).has_value();
    if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(healthy) << proc->log_tail();
  auto session = client.create_session(ctx, (home->path() / "work").string());
  ASSERT_TRUE(session) << session.error().message();
  auto admitted = client.prompt(ctx, session->id, "say hi");
  ASSERT_TRUE(admitted) << admitted.error().message();
  // An admitted prompt says nothing yet about the model call, so the test waits until the fake has
  // seen a chat.
  ASSERT_TRUE(llm.wait_for_chats(1)) << proc->log_tail();
  auto chats = llm.chat_requests();
  ASSERT_FALSE(chats.empty());
  // One prompt may lead to more than one chat request; each recorded one must carry the saved key
  // and model.
  for (const auto& r : chats) {
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-roundtrip-key");
    EXPECT_EQ(malvoss::testing::FakeLlm::model_of(r), "fake-reasoner");
  }
  EXPECT_EQ(std::string(proc->log_tail()).find("sk-roundtrip-key"), std::string::npos);
}

}  // namespace
}  // namespace malvoss::controlplane::modelconfig
