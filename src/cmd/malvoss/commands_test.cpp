#include "cmd/malvoss/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/malvoss/cli_config.hpp"
#include "cmd/malvoss/test_support.hpp"
#include "cmd/malvoss/unified.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::cmd {
namespace {

using namespace std::chrono_literals;
using test::CoutCapture;
using test::FakeEnv;
using test::Vars;
using test::LogCapture;

// One run of the command line against a fresh tree, with HOME in a temp dir.
struct Cli {
  testing::TempDir home = testing::TempDir::create("home").value();
  FakeEnv fake;
  LogCapture log;
  // Declared before `root` because the tree writes into this State: members are destroyed in
  // reverse order, so the tree goes first.
  State state;
  std::unique_ptr<platform::Command> root;
  std::ostringstream out, err;
  CoutCapture cout;  // the configuration reader's "[config] …" lines
  std::optional<worker::WorkerStart> started;  // what a `worker` command would run
  bool client_ran = false;

  // The steps depend on their order: HOME goes into the variables, the environment is taken from
  // them, the hooks are set, and then the tree is built. The hooks capture `this`, so the object
  // has to stay where it was constructed.
  explicit Cli(std::map<std::string, std::string> vars = {}) : fake(std::move(vars)) {
    (*fake.vars)["HOME"] = home.path().string();
    state.env = fake.env();
    // Left unset, this would fall back to the task worker that never returns, and the `worker`
    // cases would hang. Storing the start values lets a test inspect them after execute.
    state.run_worker = [this](worker::WorkerStart s) -> platform::Status {
      started = std::move(s);
      return {};
    };
    // A client command's work would reach a server and end the process: only note it.
    state.client.run = [this](cli::Work) -> platform::Status {
      client_ran = true;
      return {};
    };
    // Flag defaults such as the --token-file path are worked out from the environment while the
    // tree is built, so this has to follow the HOME setup. A later change of HOME needs a new
    // tree, as the `serve token` test shows.
    root = new_root_command(state);
    root->set_out(out);
    root->set_err(err);
  }
  // Writes the file that the pre-run hook finds without --config, so call it before execute. The
  // temporary stream closes at the end of its statement, which means the text is on disk when this
  // returns.
  void write_cli_config(const std::string& text) {
    std::filesystem::create_directories(home / ".malvoss");
    std::ofstream(home / ".malvoss" / "config.yaml") << text;
  }
  // Returns the full path, ready to be passed as a flag value. An existing file of that name is
  // overwritten.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(home / name) << text;
    return (home / name).string();
  }
  // Takes the arguments without the program name and reduces the result to success or failure; the
  // message of a failure is checked through `err`.
  bool execute(std::vector<std::string> args) { return static_cast<bool>(root->execute(args)); }
};

// Compares the complete help text, so a new command, a reworded flag or a changed default has to
// be updated here as well.
TEST(RootCommand, HelpTexts) {
  Cli r(Vars{{"MALVOSS_ENROLLMENT_TOKEN", "tok-0123456789-secret"}});
  ASSERT_TRUE(r.execute({"--help"}));
  // The default of --token-file lies under HOME, which differs on each run, so the expected text
  // is joined around this path.
  const std::string home = r.home.path().string();
  EXPECT_EQ(r.out.str(), R"(Malvoss CLI — manage the Malvoss agent platform from the command line.

Core commands:
  agent      Run the Malvoss node agent
  opencode   Start an OpenCode TUI on the agent-managed service
  serve      Start the local control plane
  server     Start the HTTP API server
  worker     Start a background task worker
  chat       Start an interactive chat session with a running server
  session    List and inspect sessions
  project    Manage projects
  skill      Manage organization and project skills
  task       Manage tasks
  automation Manage scheduled automations

Run without a subcommand and malvoss starts the control plane and the node
agent in one process, so a single local install is usable end to end.

Examples:
  malvoss                                 # control plane + node agent in one process
  malvoss --config /etc/malvoss/malvoss.yaml
  malvoss --listen 127.0.0.1:8787
  malvoss agent --config /etc/malvoss/malvoss.yaml
  malvoss opencode ~/src/project          # TUI on the agent-managed service
  malvoss serve --enrollment-token <token>
  malvoss serve token
  malvoss server --config config.yaml
  malvoss worker --worker-id 1 --default-runtime tovrin
  malvoss worker claude --worker-id 1
  malvoss chat                            # interactive chat (server must be running)
  malvoss chat "Hello, what can you do?"  # one-shot message
  malvoss session ls --status active --limit 10
  malvoss session get <session-id>
  malvoss project ls
  malvoss task ls --project-id <id>
  malvoss automation ls

Authentication:
  malvoss login
  malvoss logout

Use "malvoss [command] --help" for more information about a command.

Usage:
  malvoss [options] [command]

Available Commands:
  agent           Run the Malvoss node agent
  automation      Manage automations
  chat            Start an interactive chat session with Malvoss
  completion      Generate the autocompletion script for the specified shell
  login           Log in to Malvoss
  logout          Log out of Malvoss
  opencode        Start an OpenCode TUI on the agent-managed service
  project         Manage projects
  serve           Start the local Malvoss control plane
  server          Start the Malvoss backend HTTP server
  session         Manage sessions
  skill           Manage project skills
  task            Manage tasks
  worker          Start the Malvoss background worker

Options:
      --agent-config string          path to agent.yaml (defaults to the platform default location) (default "/etc/malvoss/agent.yaml")
      --config <file>                config file (malvoss.yaml with controlplane: and agent: sections)
      --database-url string          PostgreSQL URL shared by control plane instances (defaults to database.url in the config file)
      --enrollment-token string      node enrollment token (defaults to MALVOSS_ENROLLMENT_TOKEN)
      --heartbeat-timeout duration   idle time after which a node is considered offline (default 35s)
  -h, --help                         help for malvoss
      --listen string                HTTP listen address (non-loopback requires the enrollment token) (default "127.0.0.1:8787")
      --nats-url string              NATS URL for cluster event fan-out (defaults to nats.url in the config file)
      --node-name string             override the node name for this process
      --request-timeout duration     timeout for a single node request (default 30s)
      --token-file string            path to the enrollment token file (defaults to MALVOSS_TOKEN_FILE) (default ")" +
                             home + R"(/.config/Malvoss/enrollment.token")
  -v, --version                      version for malvoss
      --window                       open the workbench in an app window after startup
      --workspace-root stringArray   workspace root the node agent may open (repeatable)

Use "malvoss [command] --help" for more information about a command.
)");
  // The token taken from the environment is the flag's value but never shown.
  EXPECT_EQ(r.state.root.enrollment_token, "tok-0123456789-secret");

  Cli w(Vars{{"MALVOSS_ENROLLMENT_TOKEN", "tok-0123456789-secret"}});
  ASSERT_TRUE(w.execute({"worker", "-h"}));
  EXPECT_EQ(w.out.str(), R"(Start the background worker service for processing asynchronous tasks and events.

Usage:
  malvoss worker [options] [command]

Available Commands:
  claude      Start a standalone task worker backed by the Claude runtime
  codex       Start a standalone task worker backed by the Codex runtime
  opencode    Start a standalone task worker backed by the OpenCode runtime

Options:
      --auth-token string        Worker auth token for server API calls (overrides config file)
      --bootstrap-token string   Worker bootstrap token used to request an auth token (overrides config file)
      --config <file>            CLI config file path
      --default-runtime string   Default agent runtime kind, for example malvoss, claude, codex, or opencode
  -h, --help                     help for worker
      --listen-addr string       Worker HTTP server listen address (MCP + model router) (default ":8081")
      --org-id uint              Organization ID (overrides config file)
      --server-addr string       Malvoss server address (overrides config file)
      --worker-id uint           Worker ID (overrides config file)
      --workspace-root string    Worker workspace root (overrides config file)

Use "malvoss worker [command] --help" for more information about a command.
)");
  // Searches for the first characters of the token instead of the whole value, so a shortened form
  // that keeps this beginning would be caught too.
  for (const char* cmd : {"serve", "agent", "opencode"}) {
    Cli s(Vars{{"MALVOSS_ENROLLMENT_TOKEN", "tok-0123456789-secret"}});
    ASSERT_TRUE(s.execute({cmd, "--help"}));
    EXPECT_EQ(s.out.str().find("tok-0123"), std::string::npos) << cmd;
  }
}

// Pins down the order of checks as well as the texts. A wrong argument count, as in `session get`,
// fails before the configuration is loaded, while `skill remove pdf` loads it and then fails on
// the absent --project-id. The bare root prints its help because no modes are set. In the `agent
// claim` case the claim path comes from the credential path: /nonexistent/node.credential leads to
// /nonexistent/node.claim.
TEST(RootCommand, CommandsAndWhenTheCommandLineConfigurationIsRead) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    bool loads_cli_config;
    // Expected beginning of the standard output; an empty string means that nothing may be
    // printed.
    std::string out;
    std::string err;  // first line
  } cases[] = {
      {{}, true, false, "Malvoss CLI", ""},
      {{"--listen", "127.0.0.1:9"}, true, false, "Malvoss CLI", ""},
      {{"nope"}, false, true, "", "Error: unknown command \"nope\" for \"malvoss\""},
      {{"help"}, false, true, "", "Error: unknown command \"help\" for \"malvoss\""},
      {{"--version"}, true, false, "malvoss dev\n", ""},
      {{"agent", "--version"}, true, false, "malvoss agent dev\n", ""},
      {{"agent", "version"}, true, false, "malvoss agent dev\n", ""},
      {{"login", "any", "thing"}, true, true, "malvoss login is not implemented yet\n", ""},
      {{"logout"}, true, true, "malvoss logout is not implemented yet\n", ""},
      {{"server"}, false, true, "", "Error: malvoss server is not available in this build"},
      {{"worker"}, true, true, "", ""},
      {{"worker", "claude"}, true, true, "", ""},
      {{"worker", "codex"}, true, true, "", ""},
      {{"worker", "opencode"}, true, true, "", ""},
      {{"serve"}, false, false, "", "Error: malvoss serve is not available in this build"},
      {{"agent"}, false, false, "", "Error: malvoss agent is not available in this build"},
      {{"agent", "claim", "--credential-file", "/nonexistent/node.credential"}, false, false, "",
       "Error: no pending pairing found at /nonexistent/node.claim; run malvoss agent to start one"},
      {{"opencode", "a", "b"}, false, false, "", "Error: accepts at most 1 arg(s), received 2"},
      {{"chat", "hello"}, true, true, "", ""},
      {{"session", "ls"}, true, true, "", ""},
      {{"session", "get"}, false, false, "", "Error: accepts 1 arg(s), received 0"},
      {{"automation", "get"}, false, false, "", "Error: accepts 1 arg(s), received 0"},
      {{"skill", "remove", "pdf"}, false, true, "", "Error: --project-id is required"},
      {{"__help_disabled"}, true, false, "", ""},  // not runnable: its (empty) help
      {{"completion", "bash"}, true, false, "# bash completion for malvoss", ""},
  };
  for (const auto& tc : cases) {
    Cli r;
    // Present in every case, so an absent configuration afterwards means that the command skipped
    // loading, not that there was no file.
    r.write_cli_config("org_id: 5\n");
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    EXPECT_EQ(r.execute(tc.args), tc.ok);
    // Cuts the output to the length of the expected text: for "Malvoss CLI" the first 11
    // characters are compared and the rest of the help is ignored.
    EXPECT_EQ(r.out.str().substr(0, tc.out.size()), tc.out);
    // An empty prefix matches any output, so silence needs this separate check; the same goes for
    // `err` below.
    if (tc.out.empty()) {
      EXPECT_EQ(r.out.str(), "");
    }
    EXPECT_EQ(r.err.str().substr(0, tc.err.size()), tc.err);
    if (tc.err.empty()) {
      EXPECT_EQ(r.err.str(), "");
    }
    EXPECT_EQ(r.state.cli_config.has_value(), tc.loads_cli_config);
    if (tc.loads_cli_config) {
      // The value 5 comes from the file written above, which shows that the configuration was read
      // from the home directory and is not just a default object.
      EXPECT_EQ(r.state.cli_config->org_id, 5u);
    }
  }
}

TEST(ServeToken, FirstRunWritesTheFileLaterRunsPrintTheSameToken) {
  Cli first;
  ASSERT_TRUE(first.execute({"serve", "token"})) << first.err.str();
  // With no flag and no MALVOSS_TOKEN_FILE the token goes to this place under HOME, and the
  // directories above it are created on the way.
  const auto file = first.home / ".config" / "Malvoss" / "enrollment.token";
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string token = first.out.str();
  EXPECT_EQ(token.size(), 44u);  // 43 characters and a line break

  // Stands for a later run by the same user: it shares the first instance's home, so it has to
  // find the token file already there.
  Cli second;
  (*second.fake.vars)["HOME"] = first.home.path().string();
  // Both the environment and the tree are renewed because the constructor built them for the other
  // home, and the token path default was fixed at that point. The new tree also needs its output
  // attached again, or `second.out` would stay empty.
  second.state.env = second.fake.env();
  second.root = new_root_command(second.state);
  second.root->set_out(second.out);
  ASSERT_TRUE(second.execute({"serve", "token"}));
  EXPECT_EQ(second.out.str(), token);

  // An existing file named by --token-file is used as it is: its token is printed with a single
  // line break and no new one is generated.
  Cli flagged;
  const std::string path = flagged.write("mine.token", "given-token-0123456789\n");
  ASSERT_TRUE(flagged.execute({"serve", "token", "--token-file", path}));
  EXPECT_EQ(flagged.out.str(), "given-token-0123456789\n");
}

TEST(RootCommand, ServeAndAgentSilenceUsageOthersPrintIt) {
  // The first element gives the list its pair type, which the bare braces after it are converted
  // to. The unknown flag makes parsing fail, so no action runs; `serve`, `agent` and `opencode`
  // must then leave the usage text out of `err`, and `server` must include it.
  for (auto [cmd, usage] : {std::pair{"serve", false}, {"agent", false}, {"opencode", false}, {"server", true}}) {
    Cli r;
    r.execute({cmd, "--bogus"});
    EXPECT_EQ(r.err.str().find("Usage:") != std::string::npos, usage) << cmd << "\n" << r.err.str();
  }
}

TEST(RootCommand, ConfigFlagsAndStandaloneCommands) {
  Cli r;
  auto has_config = [&](std::vector<std::string> path) {
    platform::Command* c = r.root.get();
    for (const auto& p : path) c = c->find_child(p);
    platform::Flag* f = c->flags().lookup("config");
    return f ? f->value->type() : std::string("none");
  };
  EXPECT_EQ(has_config({}), "<file>");
  EXPECT_EQ(has_config({"worker"}), "<file>");
  EXPECT_EQ(has_config({"worker", "claude"}), "<file>");
  EXPECT_EQ(has_config({"worker", "codex"}), "<file>");
  EXPECT_EQ(has_config({"worker", "opencode"}), "<file>");
  EXPECT_EQ(has_config({"chat"}), "<file>");
  EXPECT_EQ(has_config({"login"}), "<file>");
  EXPECT_EQ(has_config({"server"}), "string");  // its own meaning: the server file
  EXPECT_EQ(has_config({"agent"}), "string");
  EXPECT_EQ(has_config({"opencode"}), "none");
  // Looked up among the persistent flags, because `serve` declares its --config for its
  // subcommands too.
  EXPECT_EQ(r.root->find_child("serve")->persistent_flags().lookup("config")->value->type(), "string");

  // The top-level command decides, not the command's own name: `worker opencode` belongs to
  // `worker` and is not standalone, although the root's `opencode` is. By the same rule `serve
  // token` counts through its parent.
  EXPECT_FALSE(is_standalone_command(*r.root->find_child("worker")->find_child("opencode")));
  EXPECT_FALSE(is_standalone_command(*r.root->find_child("worker")->find_child("claude")));
  EXPECT_TRUE(is_standalone_command(*r.root->find_child("serve")->find_child("token")));

  // Every --config of the client commands fills the one command-line configuration path.
  const std::string path = r.write("custom.yaml", "worker_id: 77\n");
  // The result is left unchecked, as the test is about the path and the loaded value. No file was
  // written at the home location, so the 77 can only come from the file named by the flag.
  r.execute({"worker", "claude", "--config", path});
  EXPECT_EQ(r.state.cli_config_path, path);
  EXPECT_EQ(r.state.cli_config->worker_id, 77u);
}

// Numbers that don't parse, such as "x7" or "-8", leave the file's 1 and 2 in place, and an empty
// variable counts as unset. When both server variables are set, MALVOSS_SERVER_URL wins over
// MALVOSS_SERVER_ADDR.
TEST(PreRun, EnvironmentOverrides) {
  const struct {
    std::map<std::string, std::string> vars;
    std::uint64_t org, worker;
    std::string server_addr, auth, bootstrap;
  } cases[] = {
      {{}, 1, 2, "file:1", "file-auth", ""},
      {{{"MALVOSS_ORG_ID", "7"}, {"MALVOSS_WORKER_ID", "8"}}, 7, 8, "file:1", "file-auth", ""},
      {{{"MALVOSS_ORG_ID", "x7"}, {"MALVOSS_WORKER_ID", "-8"}}, 1, 2, "file:1", "file-auth", ""},
      {{{"MALVOSS_ORG_ID", ""}, {"MALVOSS_AUTH_TOKEN", ""}}, 1, 2, "file:1", "file-auth", ""},
      {{{"MALVOSS_SERVER_ADDR", "addr:2"}}, 1, 2, "addr:2", "file-auth", ""},
      {{{"MALVOSS_SERVER_ADDR", "addr:2"}, {"MALVOSS_SERVER_URL", "http://url:3"}}, 1, 2, "http://url:3", "file-auth", ""},
      {{{"MALVOSS_AUTH_TOKEN", "a"}, {"MALVOSS_WORKER_BOOTSTRAP_TOKEN", "b"}}, 1, 2, "file:1", "a", "b"},
  };
  for (const auto& tc : cases) {
    // These stand for values read from the file; bootstrap_token stays empty, so a value there can
    // only come from the variable.
    config::WorkerConfig c;
    c.org_id = 1;
    c.worker_id = 2;
    c.server_addr = "file:1";
    c.auth_token = "file-auth";
    apply_env_overrides(c, FakeEnv(tc.vars).env());
    EXPECT_EQ(c.org_id, tc.org);
    EXPECT_EQ(c.worker_id, tc.worker);
    EXPECT_EQ(c.server_addr, tc.server_addr);
    EXPECT_EQ(c.auth_token, tc.auth);
    EXPECT_EQ(c.bootstrap_token, tc.bootstrap);
  }
}

// A non-empty variable is kept, then comes the configured root, then .malvoss under HOME. A blank
// configured value counts as absent, although one with content keeps its surrounding spaces.
// FakeEnv is used without Cli because Cli sets HOME, and the last case needs it missing.
TEST(PreRun, WorkspaceRootExport) {
  const struct {
    std::map<std::string, std::string> vars;
    std::string configured;
    // Empty means that the variable must stay unset, which is different from being set to an empty
    // string.
    std::optional<std::string> want;
  } cases[] = {
      {{{"MALVOSS_WORKSPACE_ROOT", "/set"}, {"HOME", "/h"}}, "/cfg", "/set"},
      {{{"HOME", "/h"}}, " /cfg ", " /cfg "},  // exported as written
      {{{"HOME", "/h"}}, "  ", "/h/.malvoss"},
      {{{"HOME", "/h"}, {"MALVOSS_WORKSPACE_ROOT", ""}}, "", "/h/.malvoss"},
      {{}, "", std::nullopt},
  };
  for (const auto& tc : cases) {
    FakeEnv fake(tc.vars);
    config::WorkerConfig c;
    c.workspace_root = tc.configured;
    apply_workspace_root(c, fake.env());
    // Looks through a newly taken environment, so the export must have reached the variables
    // behind `fake` and not just the object passed in.
    auto got = fake.env().lookup("MALVOSS_WORKSPACE_ROOT");
    EXPECT_EQ(got, tc.want);
  }
}

// One unusable output rejects the whole logger map: in the `cli_bad` case output 0 is fine, but
// output 1 (counted from zero) is not, so a warning is logged and log.level applies again.
// MALVOSS_DEV turns on debug for "1" but not for "yes", and a configured log.level needs no such
// variable.
TEST(PreRun, LoggingFromTheConfiguration) {
  using L = core::logs::Level;
  const struct {
    std::string file;
    std::map<std::string, std::string> vars;
    L level;  // of the process default logger afterwards
    std::vector<std::string> warnings;
    std::string probe;   // a logger name
    std::string module;  // the module its records carry ("": not a configured logger)
  } cases[] = {
      {"log: {level: Warn}\n", {}, L::Warn, {}, "", ""},
      {"log: {level: verbose}\n", {}, L::Info, {"Invalid log.level \"verbose\"; using default level info"}, "", ""},
      {"", {{"MALVOSS_DEV", "1"}}, L::Debug, {}, "", ""},
      {"", {{"MALVOSS_DEV", "yes"}}, L::Info, {}, "", ""},
      // A usable logger map wins over log.level.
      {"log: {level: error}\nlogger: {cli_ok: [{writer: \" Stdout \", level: Warn}]}\n", {}, L::Info, {}, "cli_ok",
       "tovrin-worker"},
      {"log: {level: error}\nlogger: {cli_bad: [{writer: stdout}, {writer: syslog}]}\n", {}, L::Error,
       {R"(Failed to configure worker logger: logger "cli_bad" output 1 has unsupported writer "syslog")"}, "cli_bad",
       ""},
      // What the logging layer could not build falls back the same way instead of ending the command.
      {"log: {level: error}\nlogger: {cli_enc: [{writer: stdout, encoder: json}]}\n", {}, L::Error,
       {R"(Failed to configure worker logger: logger "cli_enc" output 0 has unsupported encoder "json")"}, "cli_enc",
       ""},
      {"log: {level: error}\nlogger: {cli_cls: [{writer: cls, tencent_cls: {topic_id: t, secret_id: i, secret_key: k, "
       "endpoint: 'ftp://x'}}]}\n",
       {}, L::Error,
       {R"(Failed to configure worker logger: logger "cli_cls" output 0 has invalid tencent_cls endpoint "ftp://x")"},
       "cli_cls", ""},
  };
  for (const auto& tc : cases) {
    Cli r(tc.vars);
    r.write_cli_config(tc.file);
    // `login` serves as the carrier: it goes through the pre-run hook, and its own action just
    // prints a line.
    ASSERT_TRUE(r.execute({"login"}));
    EXPECT_EQ(test::default_level(), tc.level) << tc.file;
    EXPECT_EQ(r.log.messages("WARN"), tc.warnings) << tc.file;
    if (tc.probe.empty()) continue;
    // Logged as an error because the fallback cases leave the level at Error, where a lower record
    // would be dropped.
    core::logs::get(tc.probe).errorf("probe");
    const auto records = r.log.records();
    ASSERT_FALSE(records.empty());
    // A null pointer here means that the record has no module, which is compared as the empty
    // string.
    const auto* module = records.back().if_contains("module");
    EXPECT_EQ(module ? std::string(module->as_string()) : "", tc.module) << tc.file;
  }
  // The name is matched without regard to case or surrounding spaces. An empty level also yields
  // true as the second value, which fits the cases above where a missing level brings no warning.
  EXPECT_EQ(resolve_log_level(" ERROR ", FakeEnv().env()), std::pair(L::Error, true));
  EXPECT_EQ(resolve_log_level("", FakeEnv(Vars{{"MALVOSS_DEV", "true"}}).env()), std::pair(L::Debug, true));
}

// For the control plane and the local node agent: a flag set on the command line, then the
// unified file, then the flag's default (from a MALVOSS_ variable where it has one), then the
// built-in default.
TEST(Precedence, ControlPlaneValues) {
  // Goes through the layers by hand instead of starting the control plane: parse the flags, load
  // the file, seed the settings from the flags, then lay the file and the cluster flags over them.
  const struct {
    std::vector<std::string> args;
    std::string file;
    std::map<std::string, std::string> vars;
    std::string listen;
    std::string token_path;  // "~" stands for the home directory
    platform::Duration request_timeout;
    // Three outcomes are told apart: no value when neither the file nor a flag mentions NATS, an
    // empty string when the file's url is blank, and otherwise the trimmed url.
    std::optional<std::string> nats;
    std::optional<config::DatabaseConfig> database;
  } cases[] = {
      {{}, "", {{"MALVOSS_TOKEN_FILE", "/env/tok"}}, "127.0.0.1:8787", "/env/tok", 30s, std::nullopt, std::nullopt},
      {{}, "", {}, "127.0.0.1:8787", "~/.config/Malvoss/enrollment.token", 30s, std::nullopt, std::nullopt},
      {{},
       "controlplane: {listen: ' 0.0.0.0:9000 ', token_file: ~/tok, request_timeout: 2m}\n",
       {{"MALVOSS_TOKEN_FILE", "/env/tok"}},
       "0.0.0.0:9000",
       "~/tok",
       120s,
       std::nullopt,
       std::nullopt},
      {{"--listen", "1.2.3.4:1", "--token-file", "/flag/tok", "--request-timeout=5s"},
       "controlplane: {listen: 0.0.0.0:9000, token_file: /file/tok, request_timeout: 2m}\n",
       {{"MALVOSS_TOKEN_FILE", "/env/tok"}},
       "1.2.3.4:1",
       "/flag/tok",
       5s,
       std::nullopt,
       std::nullopt},
      {{}, "controlplane: {token_file: '~\\tok'}\nnats: {url: '  '}\n", {}, "127.0.0.1:8787", "~\\tok", 30s, "",
       std::nullopt},
      {{"--nats-url", " nats://flag:4222 "}, "nats: {url: nats://file:4222}\n", {}, "127.0.0.1:8787",
       "~/.config/Malvoss/enrollment.token", 30s, "nats://flag:4222", std::nullopt},
      {{"--database-url", "postgres://flag"}, "database: {url: postgres://file, debug: true}\n", {}, "127.0.0.1:8787",
       "~/.config/Malvoss/enrollment.token", 30s, std::nullopt, config::DatabaseConfig{"postgres://flag", true}},
      {{"--database-url", "postgres://flag"}, "", {}, "127.0.0.1:8787", "~/.config/Malvoss/enrollment.token", 30s,
       std::nullopt, config::DatabaseConfig{"postgres://flag", false}},
  };
  for (const auto& tc : cases) {
    Cli r(tc.vars);
    SCOPED_TRACE(tc.file);
    // Parses without executing, so neither the pre-run hook nor a mode runs, yet the root's flag
    // values in State are filled in.
    ASSERT_TRUE(r.root->parse_flags(tc.args));
    auto file = load_config_file(r.write("malvoss.yaml", tc.file), true, r.state.env);
    ASSERT_TRUE(file) << file.error().message();
    controlplane::config::Config s;
    // At this point the values may be given flags or mere defaults; the file step has to tell them
    // apart through `changed`.
    s.listen_addr = r.state.root.listen;
    s.request_timeout = r.state.root.request_timeout;
    s.heartbeat_timeout = r.state.root.heartbeat_timeout;
    std::string token_path = r.state.root.token_file;
    // Reports whether a flag was really given. Without it the default of 30s would look like a
    // choice and block the file: in the third case the file's 2m becomes 120s, while in the fourth
    // --request-timeout=5s holds against the same 2m.
    auto changed = [&](std::string_view n) { return r.root->flag_changed(n); };
    apply_control_plane(*file, s, token_path, changed, r.state.env);
    apply_cluster_flags(s, r.state.root.nats_url, r.state.root.database_url, changed);
    std::string want_token = tc.token_path;
    // Expands the expected path as the code under test should: "~/tok" becomes the home path plus
    // "/tok". The backslash form has no "~/" at its start and must come through unchanged.
    if (want_token.rfind("~/", 0) == 0) want_token = r.home.path().string() + want_token.substr(1);
    EXPECT_EQ(s.listen_addr, tc.listen);
    EXPECT_EQ(token_path, want_token);
    EXPECT_EQ(s.request_timeout, tc.request_timeout);
    // No case sets this one, so it has to keep the flag's default through both steps.
    EXPECT_EQ(s.heartbeat_timeout, 35s);
    EXPECT_EQ(s.nats ? std::optional(s.nats->url) : std::nullopt, tc.nats);
    EXPECT_EQ(s.database, tc.database);
  }
}

// For `worker` and the client commands: the configuration file, then the MALVOSS_ variables,
// then the worker flags.
TEST(Precedence, WorkerValues) {
  // The worker id shows the three layers: 2 from the file, 3 once the variable is set, 4 once the
  // flag is given. In the last case the flags are 0 and a blank, which count as not given, so the
  // id falls back to the file's 2 and the address to the variable's env:2.
  const struct {
    std::vector<std::string> flags;
    std::map<std::string, std::string> vars;
    std::uint64_t worker_id;
    std::string server_addr, workspace_root;
  } cases[] = {
      {{}, {}, 2, "file:1", "/file/ws"},
      {{}, {{"MALVOSS_WORKER_ID", "3"}, {"MALVOSS_SERVER_URL", "env:2"}}, 3, "env:2", "/file/ws"},
      {{"--worker-id", "4", "--server-addr", "flag:3", "--workspace-root", "/flag/ws"},
       {{"MALVOSS_WORKER_ID", "3"}, {"MALVOSS_SERVER_URL", "env:2"}},
       4,
       "flag:3",
       "/flag/ws"},
      {{"--worker-id", "0", "--server-addr", " "}, {{"MALVOSS_SERVER_URL", "env:2"}}, 2, "env:2", "/file/ws"},
  };
  for (const auto& tc : cases) {
    Cli r(tc.vars);
    r.write_cli_config("org_id: 1\nworker_id: 2\nserver_addr: file:1\nworkspace_root: /file/ws\n");
    std::vector<std::string> args{"worker", "claude"};
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    // Has to come before load_worker_config, which reads the configuration that the pre-run hook
    // stored in State, with the variables already applied.
    r.execute(args);
    const config::WorkerConfig c = load_worker_config(r.state);
    EXPECT_EQ(c.org_id, 1u);
    EXPECT_EQ(c.worker_id, tc.worker_id);
    EXPECT_EQ(c.server_addr, tc.server_addr);
    EXPECT_EQ(c.workspace_root, tc.workspace_root);
  }
}

// What each `worker` command starts with: its runtime kind, the configuration it read and the
// home configuration file it saves to.
TEST(WorkerCommand, StartsWithItsRuntimeAndTheHomeConfigPath) {
  // A subcommand's own name beats --default-runtime: `worker claude --default-runtime codex` still
  // starts claude, whereas bare `worker` takes the flag's codex.
  const struct {
    std::vector<std::string> args;
    std::string runtime;
    std::uint64_t org_id, worker_id;
    std::string listen;
  } cases[] = {
      {{"worker", "claude", "--worker-id", "1", "--default-runtime", "codex"}, "claude", 9, 1, ":8081"},
      {{"worker", "--worker-id", "1", "--default-runtime", "codex", "--listen-addr", ""}, "codex", 9, 1, ""},
      {{"worker", "opencode", "--org-id", "3"}, "opencode", 3, 0, ":8081"},
      {{"worker", "opencode", "--config", "OTHER"}, "opencode", 5, 6, ":8081"},
      {{"worker", "codex", "--config", "OTHER", "--listen-addr", "127.0.0.1:9100"}, "codex", 5, 6, "127.0.0.1:9100"},
  };
  for (const auto& tc : cases) {
    Cli r;
    r.write_cli_config("org_id: 9\n");
    const std::string other = r.write("other.yaml", "org_id: 5\nworker_id: 6\n");
    std::vector<std::string> args = tc.args;
    // OTHER stands in for the second file, whose path is not known until the temporary home of
    // this case exists.
    for (auto& a : args)
      if (a == "OTHER") a = other;
    ASSERT_TRUE(r.execute(args)) << r.err.str();
    // Stops the test if the worker hook was not reached, since the checks below dereference
    // `started`.
    ASSERT_TRUE(r.started) << args[1];
    EXPECT_EQ(r.started->default_runtime, tc.runtime);
    EXPECT_EQ(r.started->config.org_id, tc.org_id);
    // Zero means that no layer supplied an id, as in the --org-id 3 case: the flag replaces the
    // file's 9, and neither source names a worker.
    EXPECT_EQ(r.started->config.worker_id, tc.worker_id);
    // An empty --listen-addr is passed on as empty and not replaced by the default :8081, unlike
    // the blank server address, which gives way to the layer below.
    EXPECT_EQ(r.started->listen_addr, tc.listen);
    // Holds for the OTHER cases too: --config changes where the settings are read from, but this
    // path stays in the home directory.
    EXPECT_EQ(r.started->effective_config_path, (r.home.path() / ".malvoss" / "config.yaml").string());
  }
}

}  // namespace
}  // namespace malvoss::cmd
