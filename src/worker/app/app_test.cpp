/*
 * Builds worker services through new_service and checks which runtimes, tools and stores they end
 * up with, and how construction fails. The Worker fixture gives a case its own workspace root and
 * search path, handed over through environment variables, so programs have to be installed before
 * new_service runs. Cases start from options() and change the fields they are about; some also
 * pass hooks that stand in for discovery, runtime building or store opening. Other tests call
 * strict_runtime_gate, build_mcp_servers_from_config, new_runtime and SkillPostRunAdapter
 * directly.
 */
#include "worker/app/app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/agent.hpp"
#include "memory/local/store.hpp"
#include "modelrouter/store.hpp"
#include "testing/log_capture.hpp"
#include "testing/tempdir.hpp"
#include "tools/registry.hpp"
#include "worker/agentrun/finalizer.hpp"
#include "worker/agentrun/prepared_run.hpp"
#include "worker/agentrun/run_tool_contexts.hpp"
#include "worker/runtimehost/interaction_router.hpp"

namespace malvoss::worker::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Four parent_path() calls climb from src/worker/app/app_test.cpp through app, worker and src to
// the folder that holds src, so moving this file to another depth means changing their number.
const fs::path kPinnedBin =
    fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "testing" / "node_modules" / ".bin";

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, since the pointer getenv returns may not survive the
    // change.
    if (const char* p = std::getenv(name)) saved_ = p;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass literals
  // or a constant.
  const char* name_;
  // Empty when the variable was not set before, which makes the destructor unset it instead of
  // leaving an empty value behind.
  std::optional<std::string> saved_;
};

// A workspace root of its own and a search path holding only the CLIs a case installs (and
// the system folders, which hold node and no coding CLI).
class Worker : public ::testing::Test {
 protected:
  Worker()
      : root_(*testing::TempDir::create("app-root")),
        bin_(*testing::TempDir::create("app-bin")),
        root_env_("MALVOSS_WORKSPACE_ROOT", root_.path().string()),
        path_env_("PATH", bin_.path().string() + ":/usr/bin:/bin") {}

  void install_pinned(const std::string& name) {
    // canonical() resolves the entry to an absolute path, so the link works from the temporary
    // folder, and it throws when the pinned program is not there.
    fs::create_symlink(fs::canonical(kPinnedBin / name), bin_.path() / name);
  }
  void install_script(const std::string& name, const std::string& body) {
    const auto path = bin_.path() / name;
    // The stream is a temporary that closes at the end of the statement, so the script is complete
    // on disk before anything runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Without the execute bit the script could not be started as a program.
    fs::permissions(path, fs::perms::owner_all);
  }

  // Each call makes a new router and new stores, so services built in one loop share none of them;
  // the memory folder under root_ is the same for the whole case.
  Options options() {
    Options o;
    o.interaction_router = std::make_shared<runtimehost::InteractionRouter>();
    o.model_store = std::make_shared<modelrouter::ModelStore>();
    o.memory_store = std::make_shared<const memory::local::Store>(
        *memory::local::new_store({.root_dir = (root_.path() / ".tovrin" / "memory").string()}));
    o.server_addr = "127.0.0.1:1";
    o.org_id = 7;
    o.worker_id = 9;
    o.auth_token = "worker-token";
    return o;
  }

  // The folders are declared before the variables that carry their paths: they exist when the
  // variables are set, and the environment is restored before they are destroyed.
  testing::TempDir root_;
  testing::TempDir bin_;
  EnvVar root_env_;
  EnvVar path_env_;
};

TEST_F(Worker, EveryInstalledCLIIsRegisteredAndTheConfiguredDefaultIsNormalised) {
  install_pinned("claude");
  install_pinned("codex");
  install_pinned("opencode");
  auto opts = options();
  // The padding and the capital are there to be normalised: " Claude " has to come out as
  // "claude".
  opts.cli_config = config::CLIEnginesConfig{.default_runtime = " Claude "};
  auto svc = new_service(platform::Context::background(), opts);
  ASSERT_TRUE(svc) << svc.error().message();
  // The native "tovrin" runtime is registered beside the three installed CLIs, and the names are
  // expected in alphabetical order.
  EXPECT_EQ((*svc)->registered_runtimes(), (std::vector<std::string>{"claude", "codex", "opencode", "tovrin"}));
  EXPECT_TRUE((*svc)->unavailable_runtimes().empty());
  EXPECT_EQ((*svc)->default_runtime(), "claude");
  ASSERT_NE((*svc)->agent_run_service(), nullptr);
  EXPECT_FALSE((*svc)->has_post_run_processor());  // no skill publisher
  std::vector<std::string> tool_names;
  for (const auto& t : (*svc)->tool_registry()->list()) tool_names.emplace_back(t->name());
  EXPECT_EQ(tool_names, (std::vector<std::string>{"artifact_declare", "memory", "read", "skill_manage", "skill_use",
                                                  "terminal", "todo", "write"}));
  // The skill repository is a git baseline under the state directory.
  EXPECT_TRUE(fs::is_directory(root_.path() / ".tovrin" / "skills" / ".git"));
}

// Without a usable CLI the service still starts on "tovrin". An unknown name and a refused one
// give different warnings, both quoting the configured text unchanged, as in " OpenCode" with its
// leading space; asking for nothing gives no warning.
TEST_F(Worker, DefaultFallsBackToTheNativeRuntime) {
  struct Case {
    const char* name;
    bool refused_opencode;  // an opencode the version gate refuses is installed
    std::string asked;
    const char* warning;
  };
  const Case cases[] = {
      {"nothing installed", false, "codex",
       R"(default agent runtime "codex" is not registered; falling back to "tovrin")"},
      {"nothing installed, nothing asked", false, "", nullptr},
      {"opencode refused", true, " OpenCode",
       R"(default agent runtime " OpenCode" is unavailable (opencode v2.1.x required, found 1.0.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script reports 1.0.0, which the gate for the 2.1 line turns down, so the program is
    // found on the search path and still not registered.
    if (c.refused_opencode) install_script("opencode", "echo 'opencode v1.0.0'");
    // A new capture for each case, made before the service, keeps the counts from including
    // warnings of earlier cases.
    testing::CapturedLogs logs;
    auto opts = options();
    opts.default_runtime = c.asked;
    auto svc = new_service(platform::Context::background(), opts);
    ASSERT_TRUE(svc) << svc.error().message();
    EXPECT_EQ((*svc)->registered_runtimes(), (std::vector<std::string>{"tovrin"}));
    EXPECT_EQ((*svc)->default_runtime(), "tovrin");
    if (c.warning != nullptr) {
      EXPECT_EQ(logs.count("WARN", c.warning), 1) << logs.text();
    } else {
      EXPECT_TRUE(logs.messages("WARN").empty()) << logs.text();
    }
    if (c.refused_opencode) {
      ASSERT_TRUE((*svc)->unavailable_runtimes().contains("opencode"));
      // A refused runtime is logged twice with different texts: once when it is left out, and once
      // when the default falls back.
      EXPECT_EQ(logs.count("WARN", R"(agent runtime "opencode" unavailable, continuing with remaining runtimes: )"), 1);
      // The search path is shared by the whole loop, so the script must not remain for a later
      // case.
      fs::remove(bin_.path() / "opencode");
    }
  }
}

// Each case leaves one requirement unmet and expects its message. With the gate set to "no", the
// same old opencode no longer stops construction, which the case proves by failing later, on the
// missing model store.
TEST_F(Worker, ConstructionFailures) {
  struct Case {
    const char* name;
    const char* installed;  // pinned program, or a refused opencode for "opencode-old"
    const char* strict;     // MALVOSS_STRICT_RUNTIME_GATE, or null
    bool router;
    bool model_store;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"strict gate refuses the whole worker", "opencode-old", "yes", true, true,
       R"(runtime "opencode" unavailable: opencode v2.1.x required, found 1.0.0)"},
      {"strict gate off", "opencode-old", "no", true, false, "model store is required"},
      {"no interaction router", "codex", nullptr, false, true, R"(interaction router is required for runtime "codex")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.installed) == "opencode-old")
      install_script("opencode", "echo 'opencode v1.0.0'");
    else
      install_pinned(c.installed);
    // The optional lives for one iteration, so the gate variable is restored before the next case;
    // with a null `strict` it is not touched.
    std::optional<EnvVar> gate;
    if (c.strict != nullptr) gate.emplace(kStrictRuntimeGateEnv, c.strict);
    auto opts = options();
    if (!c.router) opts.interaction_router = nullptr;
    if (!c.model_store) opts.model_store = nullptr;
    auto svc = new_service(platform::Context::background(), opts);
    ASSERT_FALSE(svc);
    EXPECT_TRUE(svc.error().message().starts_with(c.error_prefix)) << svc.error().message();
    // Empties the search path, so that the next case finds only its own program.
    for (const auto& e : fs::directory_iterator(bin_.path())) fs::remove(e.path());
  }
}

// Surrounding spaces and letter case do not matter, so " ON " counts as on. Other text leaves the
// gate off, even near misses such as "y" and "enabled".
TEST_F(Worker, StrictGateValues) {
  for (const char* on : {"1", " ON ", "yes", "True"}) {
    EnvVar gate(kStrictRuntimeGateEnv, on);
    EXPECT_TRUE(strict_runtime_gate()) << on;
  }
  for (const char* off : {"", "0", "y", "enabled"}) {
    EnvVar gate(kStrictRuntimeGateEnv, off);
    EXPECT_FALSE(strict_runtime_gate()) << off;
  }
}

// The worker's own MCP server reaches the CLI runtimes once: through the preparer (with each
// run's token) when there are run tokens, else through the runtime options.
TEST_F(Worker, WorkerMcpServerGoesThroughOnePathOnly) {
  // A stub that only has to be present: its existence is what switches the service to the
  // run-token path, and find() never knows a token.
  struct Contexts final : agentrun::RunToolContexts {
    std::string add(tools::ToolContext) override { return std::string(64, 'a'); }
    std::optional<tools::ToolContext> find(std::string_view) const override { return std::nullopt; }
    void remove(std::string_view) override {}
  };
  for (bool with_tokens : {false, true}) {
    SCOPED_TRACE(with_tokens ? "run tokens" : "no run tokens");
    auto opts = options();
    opts.cli_config = config::CLIEnginesConfig{
        .mcp = config::MCPConfig{.url = " http://127.0.0.1:9/mcp ", .bearer_token = " mcp-token "}};
    if (with_tokens) opts.run_tool_contexts = std::make_shared<Contexts>();
    // Discovery is replaced by one fixed entry, so no program is probed and exactly one CLI
    // runtime is built.
    opts.discover_cli_runtimes = [] {
      return std::vector<builtin::CLIToolStatus>{{.name = "claude", .installed = true, .path = "/opt/claude"}};
    };
    std::vector<agent::RuntimeAdapterOptions> seen;
    std::vector<std::string> paths;
    // Records what the service passes in, then builds the runtime with the real new_runtime. The
    // vectors are captured by reference and are declared before the service, so they outlive it.
    opts.build_cli_runtime =
        [&](std::string_view kind, const std::string& exe,
            const agent::RuntimeAdapterOptions& o) -> platform::Result<std::shared_ptr<agent::Runtime>> {
      seen.push_back(o);
      paths.push_back(exe);
      return new_runtime(kind, exe, o);
    };
    opts.progress_idle_timeout = 42s;
    auto svc = new_service(platform::Context::background(), opts);
    ASSERT_TRUE(svc) << svc.error().message();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(paths[0], "/opt/claude");
    EXPECT_EQ(seen[0].interaction_handler, opts.interaction_router);
    EXPECT_EQ(seen[0].progress_idle_timeout, 42s);
    if (with_tokens) {
      // With run tokens the options must carry no server, or the CLI would receive it a second
      // time next to the preparer's.
      EXPECT_TRUE(seen[0].mcp_servers.empty());
    } else {
      ASSERT_EQ(seen[0].mcp_servers.size(), 1u);
      EXPECT_EQ(seen[0].mcp_servers[0].name, "tovrin");
      // The configured URL and token are padded with spaces, which must be gone by the time they
      // reach the runtime.
      EXPECT_EQ(seen[0].mcp_servers[0].url, "http://127.0.0.1:9/mcp");
      EXPECT_EQ(seen[0].mcp_servers[0].bearer_token, "mcp-token");
    }
  }
}

// A URL of only spaces counts as none, and a bearer token alone does not produce a server.
TEST(McpServersFromConfig, NoneWithoutAUrl) {
  using config::CLIEnginesConfig;
  using config::MCPConfig;
  const std::optional<CLIEnginesConfig> none[] = {
      std::nullopt,
      CLIEnginesConfig{.default_runtime = "claude"},
      CLIEnginesConfig{.mcp = MCPConfig{.url = "  ", .bearer_token = "t"}},
  };
  for (const auto& c : none) EXPECT_TRUE(build_mcp_servers_from_config(c).empty());
}

// The kind is trimmed and lower-cased before it is checked: two spaces become the missing-kind
// error, and " Gemini" is reported as "gemini".
TEST(NewRuntime, KindChecks) {
  agent::RuntimeAdapterOptions o;
  auto empty = new_runtime("  ", "/bin/true", o);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "runtime kind is required");
  auto other = new_runtime(" Gemini", "/bin/true", o);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), R"(unsupported runtime "gemini")");
}

// The manager depends on the section being enabled, while access also needs an owner: the third
// case has an endpoint and a token but no owner, and gets a manager without access.
TEST_F(Worker, WorkspaceManagerFromTheGiteaSection) {
  struct Case {
    const char* name;
    std::optional<config::GiteaConfig> gitea;
    bool manager;
    bool access;
  };
  const Case cases[] = {
      {"no section", std::nullopt, false, false},
      {"disabled", config::GiteaConfig{.enabled = false, .endpoint = "http://g", .access_token = "t", .owner = "o"},
       false, false},
      {"enabled without owner", config::GiteaConfig{.enabled = true, .endpoint = "http://g", .access_token = "t"}, true,
       false},
      {"enabled and complete",
       config::GiteaConfig{.enabled = true, .endpoint = "http://g", .access_token = "t", .owner = "o"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = options();
    opts.gitea_cfg = c.gitea;
    auto svc = new_service(platform::Context::background(), opts);
    ASSERT_TRUE(svc) << svc.error().message();
    EXPECT_EQ((*svc)->has_workspace_manager(), c.manager);
    EXPECT_EQ((*svc)->has_gitea_access(), c.access);
  }
}

TEST_F(Worker, SessionStoreAndClose) {
  {
    auto opts = options();
    opts.session_db_path = "   ";
    // Shows whether the hook ran: a path of only spaces means no session store, so the opener must
    // not be called at all.
    bool opened = false;
    opts.open_session_store = [&](const std::string&) -> platform::Result<SessionStoreHandle> {
      opened = true;
      return SessionStoreHandle{};
    };
    auto svc = new_service(platform::Context::background(), opts);
    ASSERT_TRUE(svc) << svc.error().message();
    EXPECT_FALSE(opened);
    EXPECT_FALSE((*svc)->has_session_store());
    EXPECT_TRUE((*svc)->close());
  }
  {
    auto opts = options();
    // No opener is set here, so the default one creates a real database file; the path is padded
    // to show that it is trimmed first.
    opts.session_db_path = " " + (root_.path() / ".tovrin" / "tovrin.db").string() + " ";
    fs::create_directories(root_.path() / ".tovrin");
    auto svc = new_service(platform::Context::background(), opts);
    ASSERT_TRUE(svc) << svc.error().message();
    EXPECT_TRUE((*svc)->has_session_store());
    EXPECT_TRUE(fs::exists(root_.path() / ".tovrin" / "tovrin.db"));
    EXPECT_TRUE((*svc)->close());
  }
  {
    auto opts = options();
    opts.session_db_path = "/nowhere/tovrin.db";
    // The hook fails without touching the disk. Its message has to come back behind the "create
    // session store: " prefix, and the failure stops construction.
    opts.open_session_store = [](const std::string& path) -> platform::Result<SessionStoreHandle> {
      return std::unexpected(platform::Error::make("open " + path + ": no such directory"));
    };
    auto svc = new_service(platform::Context::background(), opts);
    ASSERT_FALSE(svc);
    EXPECT_EQ(svc.error().message(), "create session store: open /nowhere/tovrin.db: no such directory");
  }
}

TEST(SkillPostRunAdapter, RefusesMissingParts) {
  SkillPostRunAdapter without_processor(nullptr);
  agentrun::PreparedRun prepared;
  // The run gets a request, so the refusal comes from the null processor and not from an absent
  // request.
  prepared.request = std::make_shared<agentrun::domain::RunRequest>();
  auto st = without_processor.process(platform::Context::background(), &prepared, agentrun::domain::RunResult{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Skill post-run adapter context is required");
}

}  // namespace
}  // namespace malvoss::worker::app
