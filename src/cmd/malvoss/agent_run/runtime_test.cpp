/*
 * Checks the pieces the runtime is put together from: how the OpenCode password and environment
 * are chosen, how an occupied port is judged, and how the guide and Python folder are found.
 * Process variables come from fixed maps, socket tables from files in a temporary folder, and most
 * listeners from fake HTTP servers. One test starts an OpenCode server and repeats the port
 * decision against it. AgentRuntime is only built here, never run, so its tests look at the
 * prepared environment and not at a live service.
 */
#include "cmd/malvoss/agent_run/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/malvoss/agent_run/launch.hpp"
#include "platform/fs/files.hpp"
#include "platform/http/http_client.hpp"
#include "testing/fake_http.hpp"
#include "testing/opencode_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::cmd::agent_run {
namespace {

namespace fs = std::filesystem;
using platform::Context;

// Stands in for the process environment: names missing from the map are reported as unset, so the
// machine's own variables cannot leak into a case.
EnvLookup fixed_env(EnvMap m) {
  return [m = std::move(m)](std::string_view n) -> std::optional<std::string> {
    if (auto it = m.find(std::string(n)); it != m.end()) return it->second;
    return std::nullopt;
  };
}

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST(OpenCodeEnv, PasswordAndServiceEnvironment) {
  struct Case {
    const char* name;
    std::optional<EnvMap> configured;
    EnvMap process;
    std::string password;  // "" means generated
    EnvMap want_env;       // without a generated password
  } cases[] = {
      {"empty configured value falls back to the process", EnvMap{{"OPENCODE_PASSWORD", ""}, {"X", "1"}},
       {{"OPENCODE_PASSWORD", "p1"}}, "p1", {{"X", "1"}}},
      {"server password from the process adds no entry", std::nullopt, {{"OPENCODE_SERVER_PASSWORD", "s1"}}, "s1", {}},
      {"OPENCODE_PASSWORD wins over the server password", EnvMap{{"OPENCODE_SERVER_PASSWORD", "s2"}},
       {{"OPENCODE_PASSWORD", "p2"}}, "p2", {{"OPENCODE_SERVER_PASSWORD", "s2"}}},
      {"values are not trimmed", EnvMap{{"OPENCODE_PASSWORD", " p3 "}}, {}, " p3 ", {{"OPENCODE_PASSWORD", " p3 "}}},
      {"nothing anywhere generates one", std::nullopt, {}, "", {}},
  };
  // Each case gives the configured map and the process variables separately. In the first, the
  // empty configured password is passed over for the process's "p1" and its entry is dropped from
  // the map, leaving just X=1.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = open_code_env(tc.configured, fixed_env(tc.process));
    ASSERT_TRUE(got) << got.error().message();
    if (tc.password.empty()) {
      EXPECT_TRUE(got->generated);
      // The value is random, so only its length and alphabet can be checked.
      EXPECT_EQ(got->password.size(), 43u);
      EXPECT_EQ(got->password.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
      // A generated password has to be handed to the service, so it becomes the single entry of an
      // otherwise empty environment. A password from the process adds no entry, as the second case
      // shows.
      EXPECT_EQ(env_slice(got->env), std::vector<std::string>{"OPENCODE_SERVER_PASSWORD=" + got->password});
      // The same input a second time has to give another password, which rules out a constant or
      // one derived from the input.
      auto again = open_code_env(tc.configured, fixed_env(tc.process));
      EXPECT_NE(again->password, got->password);
    } else {
      EXPECT_FALSE(got->generated);
      EXPECT_EQ(got->password, tc.password);
      EXPECT_EQ(got->env, tc.want_env);
    }
  }
  // Entries come out ordered by name, whatever order they were written in.
  EXPECT_EQ(env_slice({{"B", "2"}, {"A", "1"}}), (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_TRUE(env_slice({}).empty());
}

TEST(AgentRuntime, SupervisedOpenCodeDoesNotUpdateItselfUnlessConfigured) {
  // With nothing listening on the port, build has no foreign process to avoid.
  auto free = free_local_port();
  ASSERT_TRUE(free);
  const std::vector<std::pair<EnvMap, std::string>> cases = {
      {{}, "OPENCODE_DISABLE_AUTOUPDATE=1"},
      {{{"OPENCODE_DISABLE_AUTOUPDATE", "0"}}, "OPENCODE_DISABLE_AUTOUPDATE=0"},
  };
  for (const auto& [configured, want] : cases) {
    SCOPED_TRACE(want);
    config::Config cfg = config::default_config();
    // A placeholder: build does not dial, so nothing has to listen there.
    cfg.control_plane_url = "ws://127.0.0.1:1/api/agent/connect";
    cfg.node_name = "n";
    cfg.workspace_roots = {"/tmp"};
    cfg.opencode.port = *free;
    cfg.opencode.env = configured;
    BuildOptions bo;
    // A server password in the process environment makes build skip the published endpoint, so a
    // service file left on the machine cannot influence the test.
    bo.lookup = fixed_env({{"OPENCODE_SERVER_PASSWORD", "pw"}});
    // Set but empty, which turns the search for a bundled Python off.
    bo.python_dir = "";
    auto rt = AgentRuntime::build(Context::background(), cfg, bo);
    ASSERT_TRUE(rt) << rt.error().message();
    const auto& env = (*rt)->service_env();
    // Exactly one entry is expected, so the default must give way to a configured value and not be
    // added beside it.
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.starts_with("OPENCODE_DISABLE_AUTOUPDATE="); }),
              1);
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end());
  }
}

TEST(PortProbe, ListenerUidsFromProcTables) {
  auto dir = testing::TempDir::create("procnet");
  ASSERT_TRUE(dir);
  const std::string hdr = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Addresses and ports are in hexadecimal as in /proc/net/tcp, and state 0A means listening. Each
  // row has its own uid, so the result shows which rows were taken.
  std::ofstream(dir->path() / "tcp") << hdr
      << "   0: 0100007F:1000 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1\n"
      << "   1: 0100007F:1000 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        0 2\n"  // not listening
      << "   2: 0A00000F:1000 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 3\n"  // other address
      << "   3: 00000000:1001 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 4\n";
  std::ofstream(dir->path() / "tcp6") << hdr
      << "   0: 00000000000000000000000000000000:1000 00000000000000000000000000000000:0000 0A 00000000:00000000 "
         "00:00000000 00000000     0        0 5\n";
  // Port 0x1000 matches the loopback listener of uid 1000 in tcp and the wildcard listener of uid
  // 0 in tcp6, in that order. The connected socket of uid 1001 and the listener on another
  // address, uid 1002, are left out.
  EXPECT_EQ(listener_uids(dir->path().string(), 0x1000), (std::vector<uid_t>{1000, 0}));
  // A listener on the IPv4 wildcard address counts too, since it also accepts loopback
  // connections.
  EXPECT_EQ(listener_uids(dir->path().string(), 0x1001), (std::vector<uid_t>{1003}));
  EXPECT_TRUE(listener_uids(dir->path().string(), 0x1002).empty());
}

TEST(PortProbe, ForeignListenersGetNoPassword) {
  testing::FakeHttpServer fake;
  fake.on("GET /api/info", testing::FakeReply::json(200, "{}"));
  const int port = port_of(fake.url());
  auto bg = Context::background();
  PortProbe other_user;
  // The fake server runs as the current user, so an expected uid one higher is enough to make its
  // listener look like someone else's.
  other_user.uid = ::getuid() + 1;
  struct Case {
    const char* name;
    bool generated;
    PortProbe probe;
    bool foreign;
    std::size_t requests;
  } cases[] = {
      {"a password made by this run is never offered", true, {}, true, 0},
      {"another user's listener is foreign, nothing sent", false, other_user, true, 0},
      {"this user's listener that accepts the password is ours", false, {}, false, 1},
  };
  // Running total of requests the fake server should have seen: 0, 0 and then 1. It shows that the
  // first two cases are decided without sending anything.
  std::size_t seen = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(port_occupied_by_foreign(bg, port, "pw", tc.generated, tc.probe), tc.foreign);
    seen += tc.requests;
    EXPECT_EQ(fake.request_count(), seen);
  }
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Basic b3BlbmNvZGU6cHc=");  // opencode:pw

  // A listener of this user that refuses the password or does not know the path is foreign as
  // well, and the port has to move.
  for (int status : {401, 404}) {
    testing::FakeHttpServer refusing;
    refusing.on("GET /api/info", testing::FakeReply::text(status, "no"));
    const int p = port_of(refusing.url());
    auto [got, changed] = resolve_open_code_port(bg, p, "pw", false);
    EXPECT_TRUE(changed) << status;
    EXPECT_NE(got, p);
  }

  auto free = free_local_port();
  ASSERT_TRUE(free);
  // A free port is kept and reported as unchanged.
  EXPECT_EQ(resolve_open_code_port(bg, *free, "pw", false), std::make_pair(*free, false)) << "nothing listens";
}

// Makes the same decision against a started OpenCode server: its own password keeps the port, and
// a different one moves away from it.
TEST(PortProbeIntegration, RealOpenCodeWithItsOwnAndAnotherPassword) {
  testing::OpenCodeServer::Options o;
  o.password = "own-secret";
  auto oc = testing::OpenCodeServer::start(o);
  ASSERT_TRUE(oc) << oc.error().message();
  auto bg = Context::background();
  {
    // A fresh OpenCode answers 503 while it starts; wait until it is up.
    platform::http::Request warm;
    warm.url = oc->url() + "/api/info";
    warm.basic_auth = platform::http::BasicAuth{"opencode", "own-secret"};
    warm.timeout = std::chrono::seconds(30);
    int status = 0;
    // Up to 600 tries with 100 ms between them, so about a minute of waiting besides the requests.
    // A request that fails outright counts as status 0 and is tried again.
    for (int i = 0; i < 600 && status != 200; ++i) {
      auto r = platform::http::Client().send(bg, warm);
      status = r ? r->status : 0;
      if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(status, 200);
  }
  EXPECT_EQ(resolve_open_code_port(bg, oc->port(), "own-secret", false), std::make_pair(oc->port(), false));
  // The server is up and belongs to this user, so only the wrong password can make it foreign
  // here.
  auto [moved, changed] = resolve_open_code_port(bg, oc->port(), "someone-else", false);
  EXPECT_TRUE(changed);
  EXPECT_NE(moved, oc->port());
}

TEST(LaunchAids, WorkspaceGuideAndBundledPython) {
  auto dir = testing::TempDir::create("launch");
  ASSERT_TRUE(dir);
  const fs::path root = dir->path() / "ws";
  fs::create_directories(root);
  ASSERT_TRUE(seed_workspace_agents(root.string()));
  struct stat st {};
  ASSERT_EQ(::stat((root / "AGENTS.md").c_str(), &st), 0);
  // The exact mode is compared, so permissions beyond or short of 0644 fail the test.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(*platform::read_file((root / "AGENTS.md").string(), 1 << 16), workspace_guide());
  EXPECT_TRUE(workspace_guide().starts_with("# 工作区约定"));

  std::ofstream(root / "AGENTS.md", std::ios::trunc).close();  // the user's own, even empty
  ASSERT_TRUE(seed_workspace_agents(root.string()));
  // Size 0 shows that the second call went by the file's existence and not by its content.
  EXPECT_EQ(fs::file_size(root / "AGENTS.md"), 0u);
  EXPECT_EQ(seed_workspace_agents("").error().message(), "workspace root is empty");

  const fs::path exe = dir->path() / "app";
  // Puts a folder named python3 into the first place searched. It has to be passed over, both now
  // and when the second place is filled below.
  fs::create_directories(exe / "python" / "bin" / "python3");  // a folder does not count
  EXPECT_EQ(bundled_python_dir(exe.string()), "");
  fs::create_directories(exe / "resources" / "python" / "bin");
  // An empty file is enough, because the lookup only asks that the path exists and is not a
  // folder; it does not run it.
  std::ofstream(exe / "resources" / "python" / "bin" / "python3") << "";
  const std::string py = (exe / "resources" / "python" / "bin").string();
  EXPECT_EQ(bundled_python_dir(exe.string()), py);
  EXPECT_EQ(with_bundled_python({}, py, "/usr/bin")["PATH"], py + ":/usr/bin");
  // A PATH in the map wins over the process's: "/opt" follows the Python folder, and "/usr/bin"
  // does not appear.
  EXPECT_EQ(with_bundled_python({{"PATH", "/opt"}}, py, "/usr/bin")["PATH"], py + ":/opt");
  // Without a Python folder the map comes back as it was, with no PATH entry added.
  EXPECT_EQ(with_bundled_python({{"A", "1"}}, "", "/usr/bin"), (EnvMap{{"A", "1"}}));
}

}  // namespace
}  // namespace malvoss::cmd::agent_run
