/*
 * Builds the malvoss command tree over one State and holds the actions behind the server, worker,
 * agent, serve and opencode commands. Parsing writes flag values straight into State, the root's
 * persistent pre-run then loads the command-line configuration for the commands that use it, and
 * the action reads both. Flags and actions hold references into State, so it must outlive the
 * tree. Hooks and mode dependencies in State decide what an action starts; where they are missing,
 * most actions that need them report that the command is not available.
 */
#include "cmd/malvoss/commands.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <iostream>

#include "cmd/malvoss/agent_run/agent_run.hpp"
#include "cmd/malvoss/cli_config.hpp"
#include "cmd/malvoss/unified.hpp"
#include "cmd/malvoss/defaults.hpp"
#include "cmd/malvoss/opencode_tui.hpp"
#include "core/logs/logs.hpp"
#include "platform/text/text.hpp"

namespace malvoss::cmd {

namespace {

using namespace std::chrono_literals;
using platform::Command;
using platform::Status;

// A --config flag that fills the shared command-line configuration path.
class ConfigPathValue final : public platform::FlagValue {
 public:
  explicit ConfigPathValue(std::string& target) : target_(target) {}
  Status set(std::string_view text) override {
    target_ = std::string(text);
    return {};
  }
  // Gives the current path, so after parsing it shows the value set and not a default.
  std::string string() const override { return target_; }
  std::string type() const override { return "<file>"; }

 private:
  // The root's flag and those of the subcommands refer to the same State::cli_config_path, so
  // pre_run finds the path in one place wherever --config was given. The string must outlive the
  // commands.
  std::string& target_;
};

// Gives, for example, "malvoss serve is not available in this build". It is both the initial
// action of a new command and the fallback of actions whose dependencies are not set.
Status not_built(Command& c, const Command::Args&) {
  return platform::fail(c.command_path() + " is not available in this build");
}

// Starts a command with an action that fails, so one whose run is never assigned reports an error
// instead of silently succeeding.
std::unique_ptr<Command> make(std::string use, std::string short_help, std::string long_help = {}) {
  auto c = platform::new_command(std::move(use), std::move(short_help), std::move(long_help));
  c->run = not_built;
  return c;
}

constexpr const char* kDeprecatedQR = "deprecated: ignored; the control plane no longer prints a pairing QR";
constexpr const char* kEnrollmentTokenHelp = "node enrollment token (defaults to MALVOSS_ENROLLMENT_TOKEN)";
constexpr const char* kTokenFileHelp = "path to the enrollment token file (defaults to MALVOSS_TOKEN_FILE)";

// An empty MALVOSS_TOKEN_FILE counts as unset. The result is worked out when the tree is built and
// becomes the flag's default.
std::string token_file_default(const Environment& env) {
  std::string v = env.get("MALVOSS_TOKEN_FILE");
  return v.empty() ? controlplane::config::default_token_path(config_host(env)) : v;
}

// The flags `serve` shares with the root.
void add_control_plane_flags(Command& c, std::string& listen, std::string& token, std::string& token_file,
                             platform::Duration& request_timeout, platform::Duration& heartbeat_timeout,
                             std::string& nats_url, std::string& database_url, std::string& public_url,
                             std::string& expo_url, bool& no_qr, bool& window, const Environment& env) {
  // The targets are State fields bound by reference. The root and serve pass separate ones, except
  // for window, which both bind to open_window_on_start.
  auto& f = c.flags();
  f.boolean(window, "window", false, "open the workbench in an app window after startup");
  f.string(listen, "listen", "127.0.0.1:8787", "HTTP listen address (non-loopback requires the enrollment token)");
  // The default comes from the environment; help must never show it.
  f.string(token, "enrollment-token", env.get("MALVOSS_ENROLLMENT_TOKEN"), kEnrollmentTokenHelp).def_value.clear();
  f.string(token_file, "token-file", token_file_default(env), kTokenFileHelp);
  f.duration(request_timeout, "request-timeout", 30s, "timeout for a single node request");
  f.duration(heartbeat_timeout, "heartbeat-timeout", 35s, "idle time after which a node is considered offline");
  f.string(nats_url, "nats-url", "", "NATS URL for cluster event fan-out (defaults to nats.url in the config file)");
  f.string(database_url, "database-url", "",
           "PostgreSQL URL shared by control plane instances (defaults to database.url in the config file)");
  // The deprecated flags stay registered, though hidden from help, so that command lines which
  // still pass them go on parsing.
  f.string(public_url, "public-url", "", kDeprecatedQR).hidden = true;
  f.string(expo_url, "expo-url", "", kDeprecatedQR).hidden = true;
  f.boolean(no_qr, "no-qr", false, kDeprecatedQR).hidden = true;
}

std::string root_long_help() {
  struct Row {
    const char* name;
    const char* text;
  };
  static constexpr Row core[] = {
      {"agent", "Run the Malvoss node agent"},
      {"opencode", "Start an OpenCode TUI on the agent-managed service"},
      {"serve", "Start the local control plane"},
      {"server", "Start the HTTP API server"},
      {"worker", "Start a background task worker"},
      {"chat", "Start an interactive chat session with a running server"},
      {"session", "List and inspect sessions"},
      {"project", "Manage projects"},
      {"skill", "Manage organization and project skills"},
      {"task", "Manage tasks"},
      {"automation", "Manage scheduled automations"},
  };
  struct Example {
    std::string args;
    const char* comment;
  };
  const Example examples[] = {
      {"", "# control plane + node agent in one process"},
      {"--config /etc/malvoss/malvoss.yaml", nullptr},
      {"--listen 127.0.0.1:8787", nullptr},
      {"agent --config /etc/malvoss/malvoss.yaml", nullptr},
      {"opencode ~/src/project", "# TUI on the agent-managed service"},
      {"serve --enrollment-token <token>", nullptr},
      {"serve token", nullptr},
      {"server --config config.yaml", nullptr},
      {"worker --worker-id 1 --default-runtime tovrin", nullptr},
      {"worker claude --worker-id 1", nullptr},
      {"chat", "# interactive chat (server must be running)"},
      {"chat \"Hello, what can you do?\"", "# one-shot message"},
      {"session ls --status active --limit 10", nullptr},
      {"session get <session-id>", nullptr},
      {"project ls", nullptr},
      {"task ls --project-id <id>", nullptr},
      {"automation ls", nullptr},
  };
  std::string s = "Malvoss CLI — manage the Malvoss agent platform from the command line.\n\nCore commands:\n";
  // The longest name, automation, has 10 letters, so a width of 11 leaves at least one space
  // before the text. A longer name needs a wider column.
  for (const auto& r : core) s += fmt::format("  {:<11}{}\n", r.name, r.text);
  s +=
      "\nRun without a subcommand and malvoss starts the control plane and the node\n"
      "agent in one process, so a single local install is usable end to end.\n\nExamples:\n";
  // Two passes align the remarks. The first finds the longest example that has one and adds two
  // spaces: the one-shot chat line is 40 characters long, so the remarks start after 42. Examples
  // without a remark are not measured and may run past that column.
  std::size_t column = 0;
  for (const auto& e : examples) {
    const std::string line = e.args.empty() ? "  malvoss" : "  malvoss " + e.args;
    if (e.comment) column = std::max(column, line.size() + 2);
  }
  for (const auto& e : examples) {
    std::string line = e.args.empty() ? "  malvoss" : "  malvoss " + e.args;
    // The inner braces take the width from the second argument, column, so the line is padded to
    // it before the remark is appended.
    if (e.comment) line = fmt::format("{:<{}}{}", line, column, e.comment);
    s += line + "\n";
  }
  s +=
      "\nAuthentication:\n  malvoss login\n  malvoss logout\n\n"
      "Use \"malvoss [command] --help\" for more information about a command.";
  return s;
}

// The hook that runs before every command's action.
Status pre_run(State& state, Command& cmd, const Command::Args& args) {
  // The root without arguments and the standalone commands do without this configuration, and
  // cli_config stays unset for them. The root with an argument, as in "malvoss foo", does load it
  // before its action rejects the word.
  if ((!cmd.parent() && args.empty()) || is_standalone_command(cmd)) return {};
  const std::string path = state.cli_config_path.empty() ? default_cli_config_path(state.env) : state.cli_config_path;
  // Environment values go over the file here. The worker's flags come later, in
  // load_worker_config, so the workspace root exported below is the file's or the home default and
  // does not reflect --workspace-root.
  state.cli_config = load_cli_config(path, state.env);
  apply_env_overrides(*state.cli_config, state.env);
  apply_workspace_root(*state.cli_config, state.env);
  // A logger map that fails to build does not stop the command: it is reported and log.level is
  // used instead. When a non-empty map is applied, log.level is not consulted.
  if (auto st = apply_logger_config("tovrin-worker", state.cli_config->logger, true); !st) {
    core::logs::warnf("Failed to configure worker logger: {}", st.error());
    apply_log_level(state.cli_config->log.level, state.env);
  } else if (state.cli_config->logger.empty()) {
    apply_log_level(state.cli_config->log.level, state.env);
  }
  return {};
}

// The root's action: local mode from its flags and the unified file.
Status run_local(State& state, Command& c) {
  const auto& r = state.root;
  // Tells a flag typed by the user from one that merely holds its default, which the value alone
  // cannot show. The helpers below take it to decide between flag and file.
  const FlagChanged changed = [&c](std::string_view n) { return c.flag_changed(n); };
  AllOptions o;
  o.agent.config_path = r.agent_config;
  o.agent.config_path_explicit = changed("agent-config");
  o.agent.node_name = r.node_name;
  o.agent.workspace_roots = r.workspace_roots;
  o.explicit_token = r.enrollment_token;
  o.token_path = r.token_file;
  o.open_window = state.open_window_on_start;
  // The search for a default file runs only if --config was not given. An explicitly empty
  // --config therefore stays empty and is still passed on as given by the user.
  std::string path = state.cli_config_path;
  if (path.empty() && !changed("config")) path = resolve_config_path(state.env);
  auto file = load_config_file(path, changed("config"), state.env);
  if (!file) return platform::fail(file.error());
  o.serve = controlplane::config::default_config(config_host(state.env));
  // The flag values, typed or default, are copied in first. The unified file is applied after
  // them, with `changed` at hand to recognise the typed ones, and the cluster flags come last.
  o.serve.listen_addr = r.listen;
  o.serve.request_timeout = r.request_timeout;
  o.serve.heartbeat_timeout = r.heartbeat_timeout;
  apply_control_plane(*file, o.serve, o.token_path, changed, state.env);
  apply_cluster_flags(o.serve, r.nats_url, r.database_url, changed);
  // An explicit --agent-config replaces the agent section of the unified file, which is then not
  // even decoded. Otherwise a section that does not decode stops the start.
  if (!o.agent.config_path_explicit) {
    if (auto text = agent_base(*file)) {
      auto base = agent_run::decode_agent_config(*text);
      if (!base) return platform::fail(base.error());
      o.agent.base = std::move(*base);
    }
  }
  // Needs state.modes to be set; the root's action checks that before it calls this function. The
  // options are moved, so o must not be used afterwards.
  return run_all(c.context(), std::move(o), state.env, *state.modes);
}

std::unique_ptr<Command> new_serve_command(State& state) {
  auto serve = make("serve", "Start the local Malvoss control plane",
                    "Start the local Malvoss control plane.\n"
                    "\n"
                    "The control plane listens on 127.0.0.1:8787 by default, accepts node agents over\n"
                    "an outbound WebSocket and serves the browser API. Binding a non-loopback address\n"
                    "exposes the browser API, which then requires the enrollment token.\n"
                    "\n"
                    "Agents enroll with the token from --enrollment-token or MALVOSS_ENROLLMENT_TOKEN.\n"
                    "When neither is set, the token is read from --token-file (or MALVOSS_TOKEN_FILE)\n"
                    "and generated there if missing. The token is never logged.\n"
                    "\n"
                    "Cluster settings come from --nats-url and --database-url, or from the top-level\n"
                    "nats: and database: sections of --config.\n"
                    "\n"
                    "Examples:\n"
                    "  malvoss serve --enrollment-token <token>\n"
                    "  malvoss serve token\n"
                    "  malvoss serve --nats-url nats://127.0.0.1:4222 \\\n"
                    "    --database-url postgres://malvoss@127.0.0.1:5432/malvoss");
  serve->args = platform::no_args();
  serve->silence_usage = true;
  auto& s = state.serve;
  // A persistent flag, so that "serve token" accepts the same --config and reads the same
  // variable. This is also why add_cli_config_flag passes over serve.
  serve->persistent_flags().string(s.config, "config", resolve_config_path(state.env),
                                   "unified config file (controlplane: and agent: sections)");
  add_control_plane_flags(*serve, s.listen, s.enrollment_token, s.token_file, s.request_timeout, s.heartbeat_timeout,
                          s.nats_url, s.database_url, s.public_url, s.expo_url, s.no_qr, state.open_window_on_start,
                          state.env);

  auto token = make("token", "Print the control plane enrollment token",
                    "Print the enrollment token that node agents must present.\n"
                    "\n"
                    "The token is read from the token file; if the file does not exist, a new token\n"
                    "is generated and written there so later runs print the same value.");
  token->args = platform::no_args();
  // The serve command's own --token-file is not persistent, so this subcommand registers one of
  // its own with a separate variable.
  token->flags().string(s.token_token_file, "token-file", token_file_default(state.env), kTokenFileHelp);
  token->run = [&state](Command& c, const Command::Args&) -> Status {
    auto& s = state.serve;
    auto file = load_config_file(s.config, c.flag_changed("config"), state.env);
    if (!file) return platform::fail(file.error());
    // The path in s.token_token_file may be changed here from the unified file, so this has to
    // come before the token is resolved.
    apply_token_file(*file, s.token_token_file, [&c](std::string_view n) { return c.flag_changed(n); }, state.env);
    auto tok = controlplane::config::resolve_token("", s.token_token_file);
    if (!tok) return platform::fail(platform::wrap(tok.error(), "resolve enrollment token"));
    // The output is the bare token and a newline, which lets a script capture it. Errors are
    // returned and do not appear in this stream.
    c.out() << *tok << "\n";
    return {};
  };
  serve->add_command(std::move(token));
  serve->run = [&state](Command& c, const Command::Args& args) -> Status {
    // Checked before the file is read, because the call at the end dereferences state.modes.
    if (!state.modes) return not_built(c, args);
    auto& s = state.serve;
    auto file = load_config_file(s.config, c.flag_changed("config"), state.env);
    if (!file) return platform::fail(file.error());
    auto cfg = controlplane::config::default_config(config_host(state.env));
    // These three fields start from the flags even when the user typed none, in which case they
    // hold the flag defaults. apply_control_plane then works on them with `changed`, so the
    // copying must stay ahead of it.
    cfg.listen_addr = s.listen;
    cfg.request_timeout = s.request_timeout;
    cfg.heartbeat_timeout = s.heartbeat_timeout;
    const FlagChanged changed = [&c](std::string_view n) { return c.flag_changed(n); };
    apply_control_plane(*file, cfg, s.token_file, changed, state.env);
    apply_cluster_flags(cfg, s.nats_url, s.database_url, changed);
    // The token and its file path are passed on separately from cfg. s.token_file may have been
    // replaced by apply_control_plane above, so it is read after that call.
    return run_control_plane(c.context(), s.enrollment_token, s.token_file, std::move(cfg), state.open_window_on_start,
                             state.env, *state.modes);
  };
  return serve;
}

std::unique_ptr<Command> new_agent_command(State& state) {
  auto agent = make("agent", "Run the Malvoss node agent",
                    "Run the Malvoss node agent on this machine.\n"
                    "\n"
                    "The agent dials the control plane over an outbound WebSocket, manages the local\n"
                    "OpenCode service, and relays sessions, events and permission decisions. It never\n"
                    "listens for inbound connections.\n"
                    "\n"
                    "Without a node credential and an enrollment token it starts pairing and prints a\n"
                    "QR code and a short code. --code presents a code minted in the web UI instead.\n"
                    "\n"
                    "--reset deletes the stored credential and pending pairing code and pairs again;\n"
                    "it does not stop an agent already running under the same operating-system user.");
  agent->example =
      "  malvoss agent --config /etc/malvoss/agent.yaml\n"
      "  malvoss agent --code ABC12\n"
      "  malvoss agent --control-plane-url ws://192.0.2.10:8787/api/agent/connect --code ABC12\n"
      "  malvoss agent --reset\n"
      "  malvoss agent claim\n"
      "  malvoss agent version";
  agent->args = platform::no_args();
  agent->silence_usage = true;
  agent->version = state.version;
  agent->version_template = "malvoss agent {{.Version}}\n";
  auto& a = state.agent;
  // Resolved once, while the tree is built, and used as the default of --config for both agent and
  // claim, so the two agree on the file.
  const std::string config_default = resolve_config_path(state.env);
  auto& f = agent->flags();
  f.string(a.config, "config", config_default, "path to malvoss.yaml or agent.yaml");
  f.string(a.control_plane_url, "control-plane-url", "",
           "control plane WebSocket URL (ws://HOST:PORT/api/agent/connect); overrides control_plane_url in the config, "
           "and without a config file the agent runs on this and its defaults");
  f.string(a.code, "code", "", "pair using a one-time code minted in the web UI (for machines you cannot reach with a camera)");
  f.boolean(a.no_qr, "no-qr", false, "do not print the pairing QR code; print the link and short code only");
  f.boolean(a.reset, "reset", false, "delete the local node credential and pending pairing code, then start pairing again");
  f.string(a.credential_file, "credential-file", "",
           "path to the node credential file (0600); defaults to credential_file in the config or next to it");
  agent->run = [&state](Command& c, const Command::Args& args) -> Status {
    const auto& a = state.agent;
    // The fields are filled by position: credential file, code, no-qr, reset. Reordering the
    // struct would swap the two booleans without a compile error.
    agent_run::ConnectOptions opts{a.credential_file, a.code, a.no_qr, a.reset};
    // Option checks come before the check for modes, so a bad set of flags is reported as such
    // even where the agent cannot run.
    if (auto st = validate(opts); !st) return st;
    if (!state.modes) return not_built(c, args);
    // Carries whether --config was typed, since a.config is filled from config_default otherwise
    // and does not show where its value came from.
    AgentStartFlags flags{c.flag_changed("config"), a.control_plane_url};
    return run_agent(c.context(), a.config, std::move(opts), state.env, *state.modes, flags);
  };

  auto version = make("version", "Print the agent version");
  version->args = platform::no_args();
  version->run = [&state](Command& c, const Command::Args&) -> Status {
    c.out() << "malvoss agent " << state.version << "\n";
    return {};
  };
  agent->add_command(std::move(version));

  auto claim = make("claim", "Reprint the pending node pairing code",
                    "Reprint the pending pairing code written by a running agent.\n"
                    "\n"
                    "The claim file lives next to the node credential (node.claim) and expires with\n"
                    "the control plane's pending claim. If the code has expired, run malvoss agent\n"
                    "again to start a new pairing.");
  claim->args = platform::no_args();
  claim->silence_usage = true;
  // The agent's flags are local to it and not inherited, so claim registers its own under the same
  // names with separate variables.
  auto& cf = claim->flags();
  cf.string(a.claim_config, "config", config_default, "path to malvoss.yaml or agent.yaml");
  cf.string(a.claim_credential_file, "credential-file", "",
            "path to the node credential file; the claim file lives in the same directory");
  cf.boolean(a.claim_no_qr, "no-qr", false, "do not print the QR code; print the link and code only");
  claim->run = [&state](Command& c, const Command::Args&) -> Status {
    const auto& a = state.agent;
    // An unreadable configuration only loses its credential_file; the default path still works.
    // Without a configuration file the claim is where such an agent keeps it, in the user's folder.
    const std::string config = agent_config_in_use(a.claim_config, c.flag_changed("config"));
    // Stays empty when there is no configuration, when it cannot be read or decoded, or when it
    // names no credential file. resolve_credential_path gets the flag, the configuration path and
    // this value to settle the location.
    std::string configured;
    if (!config.empty()) {
      if (auto text = load_agent_config(config, state.env)) {
        if (auto cfg = agent_run::decode_agent_config(*text)) configured = cfg->credential_file;
      }
    }
    const auto credential = agent_run::resolve_credential_path(a.claim_credential_file, config, configured);
    // Both tests are needed: output sent to another stream is not the terminal even if descriptor
    // 1 is one, and std::cout may itself be redirected to a file.
    const bool terminal = &c.out() == &std::cout && agent_run::is_terminal(STDOUT_FILENO);
    return agent_run::run_agent_claim(c.out(), terminal, credential, a.claim_no_qr, platform::system_clock().now());
  };
  agent->add_command(std::move(claim));
  return agent;
}

Status start_worker(State& state, std::string default_runtime) {
  // The settings are gathered at run time, after parsing and pre_run, so they include the flags
  // and the loaded configuration. A run_worker hook, when set, receives them in place of the real
  // worker.
  auto start = worker_start(state, std::move(default_runtime));
  if (state.run_worker) return state.run_worker(std::move(start));
  worker::run_task_worker(std::move(start));
}

std::unique_ptr<Command> new_worker_command(State& state) {
  auto worker = make("worker", "Start the Malvoss background worker",
                     "Start the background worker service for processing asynchronous tasks and events.");
  worker->args = platform::no_args();
  // The runtime is read from State when the command runs. Reading it while building the tree would
  // miss what --default-runtime sets later.
  worker->run = [&state](Command&, const Command::Args&) { return start_worker(state, state.worker.default_runtime); };
  auto& w = state.worker;
  // Persistent flags, so that codex, claude and opencode below accept them too and fill the same
  // fields.
  auto& f = worker->persistent_flags();
  f.string(w.listen_addr, "listen-addr", ":8081", "Worker HTTP server listen address (MCP + model router)");
  // Zero stands for "not given" in load_worker_config, so neither ID can be set to 0 through its
  // flag.
  f.uint64(w.org_id, "org-id", 0, "Organization ID (overrides config file)");
  f.uint64(w.worker_id, "worker-id", 0, "Worker ID (overrides config file)");
  f.string(w.server_addr, "server-addr", "", "Malvoss server address (overrides config file)");
  f.string(w.auth_token, "auth-token", "", "Worker auth token for server API calls (overrides config file)");
  f.string(w.bootstrap_token, "bootstrap-token", "",
           "Worker bootstrap token used to request an auth token (overrides config file)");
  f.string(w.workspace_root, "workspace-root", "", "Worker workspace root (overrides config file)");
  f.string(w.default_runtime, "default-runtime", "",
           "Default agent runtime kind, for example malvoss, claude, codex, or opencode");
  for (auto [use, runtime] : {std::pair{"codex", "Codex"}, {"claude", "Claude"}, {"opencode", "OpenCode"}}) {
    // The doubled braces are escapes for fmt: the help text shows {org_id} and {worker_id}
    // literally, and just the runtime name is substituted.
    auto sub = make(use, fmt::format("Start a standalone task worker backed by the {} runtime", runtime),
                    fmt::format("Start a standalone Malvoss worker that subscribes to "
                                "org.{{org_id}}.worker.{{worker_id}}.task and executes agent.run tasks "
                                "through the {} agent runtime.",
                                runtime));
    sub->args = platform::no_args();
    // The name is copied into a string owned by the action, and it wins over the inherited flag:
    // "worker claude --default-runtime codex" starts claude.
    sub->run = [&state, kind = std::string(use)](Command&, const Command::Args&) {
      return start_worker(state, kind);
    };
    worker->add_command(std::move(sub));
  }
  return worker;
}

std::unique_ptr<Command> new_opencode_command(State& state) {
  auto oc = make("opencode [directory]", "Start an OpenCode TUI on the agent-managed service",
                 "Start the OpenCode terminal UI on the OpenCode service that the node agent manages.\n"
                 "\n"
                 "The agent must already be running on this node and be enrolled with the control\n"
                 "plane. This command reads the endpoint and credential the agent published,\n"
                 "verifies the service, and starts opencode --server <url> in the current terminal.\n"
                 "\n"
                 "It works only for the agent's own service: running opencode directly, or\n"
                 "opencode --standalone, is not visible to the platform.");
  oc->example =
      "  malvoss opencode\n"
      "  malvoss opencode ~/src/project --session ses_123\n"
      "  malvoss opencode --continue --opencode /opt/opencode/bin/opencode";
  oc->args = platform::maximum_args(1);
  oc->silence_usage = true;
  // Trimmed, so a variable holding just spaces counts as unset and the default stays "opencode".
  std::string binary(platform::trim_space(state.env.get("MALVOSS_OPENCODE_BIN")));
  auto& o = state.opencode;
  oc->flags().string(o.binary, "opencode", binary.empty() ? "opencode" : binary,
                     "opencode executable path (defaults to $MALVOSS_OPENCODE_BIN or opencode)");
  oc->flags().string(o.session, "session", "", "OpenCode session ID to open", "s");
  oc->flags().boolean(o.cont, "continue", false, "continue the most recent OpenCode session", "c");
  oc->run = [&state](Command& c, const Command::Args& args) -> Status {
    const auto& o = state.opencode;
    // Unless named, the program is the one the node agent runs (its configured binary, found
    // where the agent looks for it).
    std::string binary = o.binary;
    // The order is --opencode, then the binary configured for the node agent, then
    // MALVOSS_OPENCODE_BIN, then plain "opencode". The last two are already in o.binary as the
    // flag's default.
    if (!c.flag_changed("opencode")) {
      if (auto configured = configured_open_code_binary(state.env); !configured.empty()) binary = configured;
    }
    // At most one argument gets this far, so args[0] is the directory if there is one. An empty
    // string stands for none given.
    OpenCodeTUIOptions opts{binary, args.empty() ? std::string() : args[0], o.session, o.cont};
    return run_open_code_tui(c.context(), opts);
  };
  return oc;
}

std::unique_ptr<Command> new_server_command(State& state) {
  auto server = make("server", "Start the Malvoss backend HTTP server",
                     "Start the HTTP server that handles API requests and publishes external events.");
  server->flags().string(state.server.config, "config", "", "Configuration file path");
  server->flags().string(state.server.workspace_root, "workspace-root", "",
                         "Default server workspace root for worker mounts");
  server->run = [&state](Command& c, const Command::Args&) -> Status {
    // The hook is supplied by the program's start-up code; a State without it still builds the
    // tree and shows help, but the command itself fails.
    if (!state.run_server) return not_built(c, {});
    return state.run_server(ServerStart{state.server.config, state.server.workspace_root, state.env});
  };
  return server;
}

std::unique_ptr<Command> placeholder(std::string name, std::string short_help) {
  auto c = make(name, std::move(short_help));
  // Arguments of every kind are accepted, so that "malvoss login name" also reaches the message.
  // The action succeeds, which makes the exit status 0.
  c->args = platform::arbitrary_args();
  c->run = [name](Command& self, const Command::Args&) -> Status {
    self.out() << "malvoss " << name << " is not implemented yet\n";
    return {};
  };
  return c;
}

// A client command, reaching the server named by the command-line configuration.
std::unique_ptr<Command> new_client_command(State& state,
                                            std::unique_ptr<Command> (*build)(cli::ClientCommands&)) {
  // The closure is evaluated when a client command asks for its server, after pre_run has filled
  // cli_config; computing the endpoint here would miss the configuration. Every call of this
  // function assigns the same closure to the shared client, so repeating it is harmless.
  state.client.endpoint = [&state] {
    cli::Endpoint ep{.server_addr = "127.0.0.1:8080"};
    if (state.cli_config) {
      // An empty address in the configuration keeps the local default, while the token is copied
      // even when empty.
      if (!state.cli_config->server_addr.empty()) ep.server_addr = state.cli_config->server_addr;
      ep.auth_token = state.cli_config->auth_token;
    }
    return ep;
  };
  return build(state.client);
}

void register_commands(Command& root, State& state) {
  root.add_command(new_server_command(state));
  root.add_command(new_worker_command(state));
  root.add_command(placeholder("login", "Log in to Malvoss"));
  root.add_command(placeholder("logout", "Log out of Malvoss"));
  root.add_command(new_client_command(state, cli::new_project_command));
  root.add_command(new_client_command(state, cli::new_task_command));
  root.add_command(new_client_command(state, cli::new_automation_command));
  root.add_command(new_client_command(state, cli::new_skill_command));
  root.add_command(new_client_command(state, cli::new_session_command));
  root.add_command(new_client_command(state, cli::new_chat_command));
  root.add_command(new_agent_command(state));
  root.add_command(new_opencode_command(state));
  root.add_command(new_serve_command(state));
  // Has to stay last: it walks the commands already attached, and one added after it would have no
  // --config flag from here.
  add_cli_config_flag(root, state);
}

}  // namespace

bool is_standalone_command(const Command& cmd) {
  // The top-level command decides: `worker opencode` is a worker, which reads the command-line
  // configuration like its siblings (it would otherwise dial the default bus and save a
  // configuration without the user's sections over theirs).
  const Command* top = &cmd;
  // The root has no parent and is not standalone. Returning here also guards the loop, which goes
  // through parent() to look at the grandparent.
  if (!top->parent()) return false;
  while (top->parent()->parent()) top = top->parent();
  // For "agent claim" the loop stops at agent and the result is true; for "project ls" it stops at
  // project and the result is false.
  const std::string n = top->name();
  return n == "agent" || n == "serve" || n == "opencode";
}

void add_cli_config_flag(Command& cmd, State& state) {
  for (Command* child : cmd.commands()) {
    const std::string n = child->name();
    // The names count at the top level alone, so "worker opencode" does get the flag. Skipping a
    // command also skips its subcommands, since the recursion below is not reached.
    if (!cmd.parent() && (n == "server" || n == "agent" || n == "opencode" || n == "serve")) continue;
    // Each command gets a flag object of its own, but they all write to the one path in State.
    child->flags().add("config", "", std::make_unique<ConfigPathValue>(state.cli_config_path), "CLI config file path");
    add_cli_config_flag(*child, state);
  }
}

// Lays the worker's flags over the file and environment values gathered by pre_run. With org_id 3
// in the file, MALVOSS_ORG_ID=5 and --org-id 7 the result is 7; without the flag it is 5. If
// pre_run loaded nothing, the flags go over a default configuration.
config::WorkerConfig load_worker_config(const State& state) {
  config::WorkerConfig c = state.cli_config.value_or(config::WorkerConfig{});
  const WorkerFlags& f = state.worker;
  // A flag holding just spaces is ignored like an empty one. Otherwise the text is taken as typed,
  // untrimmed.
  auto blank = [](const std::string& s) { return platform::trim_space(s).empty(); };
  if (f.org_id != 0) c.org_id = f.org_id;
  if (f.worker_id != 0) c.worker_id = f.worker_id;
  if (!blank(f.server_addr)) c.server_addr = f.server_addr;
  if (!blank(f.auth_token)) c.auth_token = f.auth_token;
  if (!blank(f.bootstrap_token)) c.bootstrap_token = f.bootstrap_token;
  if (!blank(f.workspace_root)) c.workspace_root = f.workspace_root;
  return c;
}

worker::WorkerStart worker_start(const State& state, std::string default_runtime) {
  worker::WorkerStart s;
  s.config = load_worker_config(state);
  s.listen_addr = state.worker.listen_addr;
  // The raw flag travels next to the merged configuration, where a root from the flag and one from
  // the file look the same.
  s.workspace_root_flag = state.worker.workspace_root;
  s.default_runtime = std::move(default_runtime);
  s.effective_config_path = default_cli_config_path(state.env);
  return s;
}

std::unique_ptr<Command> new_root_command(State& state) {
  auto root = std::make_unique<Command>();
  root->use = "malvoss";
  root->short_help = "Malvoss command line interface";
  root->long_help = root_long_help();
  root->version = state.version;
  root->version_template = "malvoss {{.Version}}\n";
  // Any arguments are let through so that an unknown word reaches the action below, which words
  // the error itself.
  root->args = platform::arbitrary_args();
  auto& r = state.root;
  // This flag belongs to the root alone; the subcommands get theirs from add_cli_config_flag or
  // define their own.
  root->flags().add("config", "", std::make_unique<ConfigPathValue>(state.cli_config_path),
                    "config file (malvoss.yaml with controlplane: and agent: sections)");
  add_control_plane_flags(*root, r.listen, r.enrollment_token, r.token_file, r.request_timeout, r.heartbeat_timeout,
                          r.nats_url, r.database_url, r.public_url, r.expo_url, r.no_qr, state.open_window_on_start,
                          state.env);
  root->flags().string(r.agent_config, "agent-config", default_agent_config_path(state.env),
                       "path to agent.yaml (defaults to the platform default location)");
  root->flags().string(r.node_name, "node-name", "", "override the node name for this process");
  root->flags().string_array(r.workspace_roots, "workspace-root", {},
                             "workspace root the node agent may open (repeatable)");
  // Set on the root as a persistent hook, so it runs ahead of the subcommands' actions as well and
  // gets the command that was actually chosen.
  root->persistent_pre_run = [&state](Command& c, const Command::Args& args) { return pre_run(state, c, args); };
  root->run = [&state](Command& c, const Command::Args& args) -> Status {
    // "malvoss foo" fails with: unknown command "foo" for "malvoss".
    if (!args.empty())
      return platform::fail(fmt::format("unknown command {} for {}", platform::go_quote(args[0]),
                                        platform::go_quote(c.name())));
    // A run_all hook replaces local mode entirely and is tried first, so it works even when modes
    // is not set. With neither, the root prints its help and succeeds.
    if (state.run_all) return state.run_all(c);
    if (!state.modes) {
      c.out() << c.help_string();
      return {};
    }
    return run_local(state, c);
  };
  register_commands(*root, state);
  // Takes the place of the library's own help subcommand with a hidden command under a name nobody
  // would type. The --help flag is not affected by this.
  auto help = std::make_unique<Command>();
  help->use = "__help_disabled";
  help->hidden = true;
  root->set_help_command(std::move(help));
  return root;
}

}  // namespace malvoss::cmd
