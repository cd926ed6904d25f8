/*
 * Checks the worker's configuration helpers and its HTTP server from the outside, mostly by
 * running tables of inputs against expected text or whole configuration values. The configuration
 * cases are pure calls, apart from the one that saves to a temporary folder and loads the file
 * again. The server case opens a real loopback port, so its steps depend on each other: the first
 * server has to be up before the requests are sent, and still up when the second start is tried.
 */
#include "cmd/malvoss/worker/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/malvoss/worker/http_server.hpp"
#include "config/load.hpp"
#include "modelrouter/store.hpp"
#include "platform/http/http_client.hpp"
#include "testing/tempdir.hpp"
#include "worker/mcp/mcp.hpp"

namespace malvoss::cmd::worker {
namespace {

namespace fs = std::filesystem;
using platform::Context;

// With both ids zero the worker text is expected, which pins the order of the two checks as well
// as their wording. A success is turned into an empty string, so one comparison covers both
// outcomes.
TEST(WorkerConfigCheck, IdsAreRequiredWorkerFirst) {
  const struct {
    std::uint64_t org, worker;
    std::string want;  // "" : fine
  } cases[] = {
      {0, 0, "worker.worker_id is required"},
      {1, 0, "worker.worker_id is required"},
      {0, 1, "worker.org_id is required"},
      {1, 1, ""},
  };
  for (const auto& tc : cases) {
    config::WorkerConfig c{.org_id = tc.org, .worker_id = tc.worker};
    auto st = validate_task_worker_config(&c);
    EXPECT_EQ(st ? std::string() : st.error().message(), tc.want) << tc.org << "/" << tc.worker;
  }
  EXPECT_EQ(validate_task_worker_config(nullptr).error().message(), "config is required");
}

TEST(WorkerConfigCheck, BusUrl) {
  const struct {
    std::optional<config::NATSConfig> nats;
    // A URL of two blanks has to fall back like a missing section, so a test for emptiness without
    // trimming would fail the second row.
    std::string want;
  } cases[] = {
      {std::nullopt, "nats://nats:4222"},
      {config::NATSConfig{.url = "  "}, "nats://nats:4222"},
      {config::NATSConfig{.url = "nats://127.0.0.1:4333"}, "nats://127.0.0.1:4333"},
  };
  for (const auto& tc : cases) {
    config::WorkerConfig c;
    c.nats = tc.nats;
    EXPECT_EQ(worker_nats_url(c), tc.want);
  }
}

TEST(WorkerConfigCheck, McpSettingsForTheCodingClis) {
  const struct {
    const char* name;
    std::optional<config::CLIEnginesConfig> cli;
    std::string listen;
    // The whole optional section is compared, so a changed default_runtime or an mcp record made
    // without a listen address fails too. In "url kept" the token goes from "old" to "tok" while
    // the URL stays.
    std::optional<config::CLIEnginesConfig> want;
  } cases[] = {
      {"made", config::CLIEnginesConfig{.default_runtime = "claude"}, ":9000",
       config::CLIEnginesConfig{.default_runtime = "claude",
                                .mcp = config::MCPConfig{"http://127.0.0.1:9000/v1/mcp", "tok"}}},
      {"url kept", config::CLIEnginesConfig{.mcp = config::MCPConfig{"http://mcp.example/v1/mcp", "old"}}, ":9000",
       config::CLIEnginesConfig{.mcp = config::MCPConfig{"http://mcp.example/v1/mcp", "tok"}}},
      {"no listen address", config::CLIEnginesConfig{.default_runtime = "codex"}, "",
       config::CLIEnginesConfig{.default_runtime = "codex"}},
      {"no cli section", std::nullopt, ":9000", std::nullopt},
  };
  for (const auto& tc : cases) {
    config::WorkerConfig c;
    c.cli = tc.cli;
    apply_worker_mcp_settings(c, tc.listen, "tok");
    EXPECT_EQ(c.cli, tc.want) << tc.name;
  }
}

TEST(WorkerConfigCheck, McpTokenIsTheConfiguredOneOrFresh) {
  config::WorkerConfig c;
  c.cli = config::CLIEnginesConfig{.mcp = config::MCPConfig{"", "  set-token "}};
  EXPECT_EQ(*choose_worker_mcp_token(c), "set-token");
  // A token of blanks counts as none, so both calls below have to generate one.
  c.cli->mcp->bearer_token = " ";
  auto a = choose_worker_mcp_token(c);
  auto b = choose_worker_mcp_token(c);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls on the same configuration must differ, which rules out a constant or remembered
  // token.
  EXPECT_NE(*a, *b);
}

TEST(WorkerConfigCheck, SavedConfigurationIsPrivateAndReadsBack) {
  auto dir = malvoss::testing::TempDir::create("worker-save").value();
  // Neither "home" nor ".malvoss" exists in the new temporary folder, so saving has to create both
  // levels.
  const fs::path path = dir.path() / "home" / ".malvoss" / "config.yaml";
  config::WorkerConfig c{.org_id = 1, .worker_id = 2, .server_addr = "api:8080", .auth_token = "obtained-token"};
  c.nats = config::NATSConfig{.url = "nats://127.0.0.1:4222"};
  save_effective_config(c, path.string());
  struct stat st {};
  // Saving returns nothing, so this stat is the first place where a failed write shows.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, and the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  config::WorkerConfig back;
  ASSERT_TRUE(config::load_yaml_local_file(path.string(), back));
  // Equality over the whole record also covers the fields left at their defaults, which have to
  // survive the trip through YAML.
  EXPECT_EQ(back, c);
}

TEST(WorkerHttp, Addresses) {
  const struct {
    const char* listen;
    const char* bind;
    const char* mcp;
  } cases[] = {
      {"", "127.0.0.1:8081", "http://127.0.0.1:8081/v1/mcp"},
      {":9000", "127.0.0.1:9000", "http://127.0.0.1:9000/v1/mcp"},
      {"127.0.0.1:9100", "127.0.0.1:9100", "http://127.0.0.1:9100/v1/mcp"},
      {"0.0.0.0:9000", "0.0.0.0:9000", "http://0.0.0.0:9000/v1/mcp"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(worker_listen_address(tc.listen), tc.bind) << tc.listen;
    EXPECT_EQ(build_worker_mcp_url(tc.listen), tc.mcp) << tc.listen;
  }
  // Surrounding blanks and the final slash go before the path is added, and a given scheme is
  // kept.
  EXPECT_EQ(build_worker_mcp_url(" https://worker.example:8443/ "), "https://worker.example:8443/v1/mcp");
  EXPECT_EQ(build_worker_mcp_url("http://10.1.2.3:9000"), "http://10.1.2.3:9000/v1/mcp");
}

TEST(WorkerHttp, ServesOnLoopbackAndRefusesATakenPort) {
  auto store = std::make_shared<modelrouter::ModelStore>();
  auto contexts = std::make_shared<::malvoss::worker::mcp::RunToolContexts>();
  const std::string port = std::to_string(*malvoss::testing::free_port());
  auto first = start_worker_http_server(":" + port, store, "mcp-token", contexts);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->address(), "127.0.0.1:" + port);

  platform::http::Client client;
  auto health = client.send(Context::background(), {.url = "http://127.0.0.1:" + port + "/health"});
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_NE(health->body.find("\"status\""), std::string::npos) << health->body;
  // The request carries no bearer token, so the 401 shows that the route exists and asks for one.
  auto mcp = client.send(Context::background(), {.method = "POST", .url = "http://127.0.0.1:" + port + "/v1/mcp"});
  ASSERT_TRUE(mcp);
  EXPECT_EQ(mcp->status, 401);

  // Written out in full, this is the address that ":" plus the port resolved to above, and the
  // first server still holds it.
  auto second = start_worker_http_server("127.0.0.1:" + port, store, "mcp-token", contexts);
  ASSERT_FALSE(second);
  // What follows the prefix comes from the system and varies, so just the prefix is compared.
  EXPECT_TRUE(second.error().message().starts_with("listen on 127.0.0.1:" + port + ": ")) << second.error().message();

  auto [ctx, cancel] = platform::with_timeout(Context::background(), std::chrono::seconds(5));
  EXPECT_TRUE((*first)->shutdown(ctx));
  cancel();
}

}  // namespace
}  // namespace malvoss::cmd::worker
