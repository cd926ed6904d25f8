/*
 * Turns parsed command options into running services for three modes: control plane and agent
 * together (run_all), agent alone (run_agent) and control plane alone (run_control_plane). The
 * modes settle tokens and configuration first, then open or build the members through ModeDeps,
 * and only then ask for the stop context that run receives. Errors before that point return at
 * once. The configuration helpers fill blanks in a fixed order, and validation comes last so that
 * it sees the merged result. ModeDeps::process supplies the real constructors; other callers can
 * pass replacements.
 */
#include "cmd/malvoss/modes.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agentd/config/userdirs.hpp"
#include "agentd/credential/credential.hpp"
#include "cmd/malvoss/agent_run/launch.hpp"
#include "cmd/malvoss/agent_run/runtime.hpp"
#include "cmd/malvoss/control_plane.hpp"
#include "cmd/malvoss/services.hpp"
#include "cmd/malvoss/unified.hpp"
#include "core/lifecycle/lifecycle.hpp"
#include "core/logs/logs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/http/netaddr.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"

#ifndef MALVOSS_WORKSPACE_BASE_DIR
#define MALVOSS_WORKSPACE_BASE_DIR ""
#endif

namespace malvoss::cmd {

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::wrap;
namespace acfg = agentd::config;

namespace {

// text is passed on as it stands, so callers put the cause's message into it themselves; the cause
// is attached alongside.
Error wrapf(const Error& cause, std::string text) { return Error::with_causes(std::move(text), {cause}); }

// The node agent runtime as a service member.
class AgentMember final : public ServiceMember {
 public:
  // Takes ownership of rt, which must not be null because run and close use it unchecked.
  explicit AgentMember(std::unique_ptr<agent_run::AgentRuntime> rt) : rt_(std::move(rt)) {}
  Status run(const Context& ctx) override { return rt_->run(ctx); }
  Status close() override { return rt_->close(); }

 private:
  std::unique_ptr<agent_run::AgentRuntime> rt_;
};

}  // namespace

Result<std::string> derive_control_plane_url(std::string_view listen) {
  auto hp = platform::net::split_host_port(listen);
  if (!hp) {
    return fail(wrapf(hp.error(), fmt::format("derive control plane url from listen address {}: {}",
                                              platform::go_quote(listen), hp.error().message())));
  }
  const std::string& port = hp->second;
  // An empty port has no non-digit to find, so it needs its own test.
  const bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) {
    return fail(fmt::format("derive control plane url from listen address {}: invalid port {}",
                            platform::go_quote(listen), platform::go_quote(port)));
  }
  // A port made up of zeros asks the system to pick one at bind time, so there is no number yet to
  // put in the URL.
  if (port.find_first_not_of('0') == std::string::npos) {
    return fail(fmt::format("--listen port must be fixed in combined mode, got {}", platform::go_quote(listen)));
  }
  return "ws://" + controlplane::config::dial_addr_for(listen) + "/api/agent/connect";
}

std::string resolve_node_name() {
  // The buffer is zeroed and its last byte withheld from gethostname, so the name is terminated
  // even when it is cut short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "malvoss-local";
  std::string name(buf);
  if (platform::trim_space(name).empty()) return "malvoss-local";
  return name;
}

// $USER wins when it is not blank. Otherwise the name comes from the password entry of the real
// user id, copied at once because getpwuid may reuse its storage.
Result<std::string> os_username(const Environment& env) {
  const std::string user = env.get("USER");
  if (auto u = platform::trim_space(user); !u.empty()) return std::string(u);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return std::string(pw->pw_name);
  return fail(fmt::format("user: unknown userid {}", ::getuid()));
}

Result<std::string> default_workspace_root(const Environment& env) {
  // The base set at build time comes first, then MALVOSS_WORKSPACE_BASE, then the home directory.
  // With base "/data" and user "dev" the root is /data/dev/workspace; without a base and with home
  // /home/dev it is /home/dev/Malvoss/workspace.
  std::string base(platform::trim_space(MALVOSS_WORKSPACE_BASE_DIR));
  if (base.empty()) base = std::string(platform::trim_space(env.get("MALVOSS_WORKSPACE_BASE")));
  if (!base.empty()) {
    auto user = os_username(env);
    if (!user) return fail(user.error());
    // The name keeps users apart under a common base, so a blank one, which the password entry
    // could still give, must not reach the join.
    if (platform::trim_space(*user).empty()) return fail("current user is empty");
    return env.join({base, *user, "workspace"});
  }
  auto home = env.home_dir();
  if (!home) return fail(wrapf(home.error(), "determine home directory: " + home.error().message()));
  if (platform::trim_space(*home).empty()) return fail("home directory is empty");
  return env.join({*home, "Malvoss", "workspace"});
}

// Does nothing when roots are already set. Otherwise the folder is created and seeded before cfg
// is touched, so a failure leaves cfg without roots.
Status apply_default_workspace_roots(acfg::Config& cfg, const Environment& env) {
  if (!cfg.workspace_roots.empty()) return {};
  auto root = default_workspace_root(env);
  if (!root) return fail(wrap(root.error(), "determine default workspace root"));
  if (auto st = acfg::mkdir_all(*root, 0755); !st) {
    return fail(wrap(st.error(), fmt::format("create default workspace root {}", *root)));
  }
  if (auto st = agent_run::seed_workspace_agents(*root); !st) return fail(wrap(st.error(), "seed workspace AGENTS.md"));
  cfg.workspace_roots = {*root};
  return {};
}

Result<acfg::Config> load_base_agent_config(const AgentOverrides& o) {
  // A path the user named has to load: a missing file is an error here, whereas the default path
  // may be absent.
  if (o.config_path_explicit) {
    if (o.config_path.empty()) return fail("agent config path is empty");
    auto c = acfg::load(o.config_path);
    if (!c) return fail(wrap(c.error(), "load agent config"));
    return c;
  }
  struct stat st {};
  if (::stat(o.config_path.c_str(), &st) == 0) {
    auto c = acfg::load(o.config_path);
    if (!c) return fail(wrap(c.error(), "load agent config"));
    return c;
  }
  // Just a missing file means "use the defaults". Other stat failures, such as a denied folder,
  // are reported so that an existing configuration is not silently ignored.
  if (errno == ENOENT) return acfg::default_config();
  return fail(fmt::format("stat agent config {}: stat {}: {}", o.config_path, o.config_path, std::strerror(errno)));
}

// A configuration already held in o.base spares the file read, but an explicit path overrides it.
Result<acfg::Config> base_agent_config(const AgentOverrides& o) {
  if (!o.config_path_explicit && o.base) return *o.base;
  return load_base_agent_config(o);
}

// Values from the agent configuration come first, blanks are then filled from the control plane's
// settings and this machine, and the overrides for node name and workspace roots replace whatever
// is there. The enrollment token is copied from cp, so the caller must have resolved it
// beforehand.
Result<acfg::Config> resolve_agent_config(const AgentOverrides& o, const controlplane::config::Config& cp,
                                          const Environment& env) {
  auto cfg = base_agent_config(o);
  if (!cfg) return fail(cfg.error());
  if (cfg->control_plane_url.empty()) {
    auto url = derive_control_plane_url(cp.listen_addr);
    if (!url) return fail(url.error());
    cfg->control_plane_url = *url;
  }
  if (cfg->enrollment_token.empty()) cfg->enrollment_token = cp.enrollment_token;
  if (cfg->node_name.empty()) cfg->node_name = resolve_node_name();
  // With roots given as overrides the default is not computed, which avoids creating a folder that
  // the next step would discard.
  if (cfg->workspace_roots.empty() && o.workspace_roots.empty()) {
    if (auto st = apply_default_workspace_roots(*cfg, env); !st) {
      return fail(wrapf(st.error(), st.error().message() + " (pass --workspace-root to set it explicitly)"));
    }
  }
  if (!o.node_name.empty()) cfg->node_name = o.node_name;
  if (!o.workspace_roots.empty()) cfg->workspace_roots = o.workspace_roots;
  // A default root was already seeded when it was applied and passes through here again, so
  // seeding has to tolerate repetition.
  for (const auto& root : cfg->workspace_roots) {
    if (auto st = agent_run::seed_workspace_agents(root); !st) return fail(wrap(st.error(), "seed workspace AGENTS.md"));
  }
  if (auto st = cfg->validate(); !st) return fail(wrap(st.error(), "agent config"));
  return cfg;
}

// Runs both services in one process. The token is resolved first and stored in opts.serve, from
// which resolve_agent_config hands the same token to an agent that has none of its own.
Status run_all(const Context& ctx, AllOptions opts, const Environment& env, const ModeDeps& deps) {
  auto token = controlplane::config::resolve_token(opts.explicit_token, opts.token_path);
  if (!token) return fail(wrap(token.error(), "resolve enrollment token"));
  opts.serve.enrollment_token = *token;
  auto agent_cfg = resolve_agent_config(opts.agent, opts.serve, env);
  if (!agent_cfg) return fail(agent_cfg.error());
  if (agent_cfg->credential_file.empty()) agent_cfg->credential_file = agentd::credential::default_path("");

  auto cp = deps.open_control_plane(opts.serve);
  if (!cp) return fail(cp.error());
  // Copied now because the configuration is moved into build_agent on the next line, while the log
  // message below still needs the URL.
  const std::string dial = agent_cfg->control_plane_url;
  auto agent = deps.build_agent(ctx, std::move(*agent_cfg), agent_run::ConnectOptions{});
  // run_services does not have the control plane yet, so it must be closed here; the agent's error
  // is the one returned.
  if (!agent) {
    (void)(*cp)->close();
    return fail(agent.error());
  }
  auto [sctx, stop] = deps.notify(ctx);
  core::logs::infof("malvoss: agent will dial {}", dial);
  maybe_open_window(opts.open_window, opts.serve.listen_addr, env, deps.window);
  // The callbacks capture these references, which stay valid because cp and agent live until this
  // function returns, after run_services.
  ServiceMember& c = **cp;
  ServiceMember& a = **agent;
  const std::vector<BackendService> group = {
      {"controlplane", [&c](const Context& g) { return c.run(g); }, [&c] { return c.close(); }},
      {"agent", [&a](const Context& g) { return a.run(g); }, [&a] { return a.close(); }},
  };
  auto st = run_services(sctx, group);
  stop();
  return st;
}

// Values that are blank after trimming count as not given, so a code together with a credential
// path of spaces passes.
Status validate(const agent_run::ConnectOptions& opts) {
  if (!platform::trim_space(opts.code).empty() && !platform::trim_space(opts.credential_path).empty()) {
    return fail("--code and --credential-file are mutually exclusive");
  }
  return {};
}

// Returns "" for a default path where no file exists, which tells run_agent to work from flags
// alone. On other stat errors the path is kept, so that loading it brings the problem to light.
std::string agent_config_in_use(const std::string& config_path, bool config_explicit) {
  if (config_explicit) return config_path;
  struct stat st {};
  if (::stat(config_path.c_str(), &st) != 0 && errno == ENOENT) return "";
  return config_path;
}

// Runs the agent against a control plane elsewhere. Without a file, text stays empty and decoding
// it gives the starting configuration. The URL flag replaces the file's value, then blanks are
// filled and the result is validated.
Status run_agent(const Context& ctx, const std::string& given_path, agent_run::ConnectOptions opts,
                 const Environment& env, const ModeDeps& deps, const AgentStartFlags& flags) {
  const std::string config_path = agent_config_in_use(given_path, flags.config_explicit);
  std::string text;
  if (!config_path.empty()) {
    auto t = load_agent_config(config_path, env);
    if (!t) return fail(t.error());
    text = std::move(*t);
  }
  auto cfg = agent_run::decode_agent_config(text);
  if (!cfg) return fail(cfg.error());
  if (auto url = platform::trim_space(flags.control_plane_url); !url.empty()) cfg->control_plane_url = std::string(url);
  // There is no local control plane to derive a URL from, so without a file the flag is required.
  // With a file, a blank node name is left for validate to judge.
  if (config_path.empty()) {
    // Flags alone: this machine is named as local mode names it.
    if (cfg->control_plane_url.empty()) {
      return fail(fmt::format("no agent config at {}: pass --control-plane-url (or --config)", given_path));
    }
    if (cfg->node_name.empty()) cfg->node_name = resolve_node_name();
  }
  if (cfg->workspace_roots.empty()) {
    if (auto st = apply_default_workspace_roots(*cfg, env); !st) {
      return fail(wrapf(st.error(), fmt::format("{} (set workspace_roots in {})", st.error().message(), given_path)));
    }
  }
  for (const auto& root : cfg->workspace_roots) {
    if (auto st = agent_run::seed_workspace_agents(root); !st) return fail(wrap(st.error(), "seed workspace AGENTS.md"));
  }
  if (auto st = cfg->validate(); !st) {
    return fail(wrap(st.error(), fmt::format("invalid agent config {}", config_path.empty() ? "(flags)" : config_path)));
  }
  // One path is settled here and written to both cfg and opts, so that the reset, the runtime's
  // configuration and its connect options refer to the same credential.
  const std::string cred = agent_run::resolve_credential_path(opts.credential_path, config_path, cfg->credential_file);
  cfg->credential_file = cred;
  // This has to come before build_agent, so that the runtime is not built on the pairing state
  // being removed.
  if (opts.reset) {
    if (auto st = agent_run::reset_credential_state(cred); !st) return st;
    core::logs::infof("malvoss-agent: --reset removed local pairing state at {}", cred);
  }
  opts.credential_path = cred;
  auto rt = deps.build_agent(ctx, std::move(*cfg), opts);
  if (!rt) return fail(rt.error());
  auto [sctx, stop] = deps.notify(ctx);
  auto st = (*rt)->run(sctx);
  (void)(*rt)->close();
  stop();
  return st;
}

// cfg is taken by value, so the resolved token goes into a private copy. The status returned is
// that of run; the result of close is dropped.
Status run_control_plane(const Context& ctx, std::string_view explicit_token, std::string_view token_path,
                         controlplane::config::Config cfg, bool open_window, const Environment& env,
                         const ModeDeps& deps) {
  auto token = controlplane::config::resolve_token(explicit_token, token_path);
  if (!token) return fail(wrap(token.error(), "resolve enrollment token"));
  cfg.enrollment_token = *token;
  auto cp = deps.open_control_plane(cfg);
  if (!cp) return fail(cp.error());
  maybe_open_window(open_window, cfg.listen_addr, env, deps.window);
  auto [sctx, stop] = deps.notify(ctx);
  auto st = (*cp)->run(sctx);
  stop();
  (void)(*cp)->close();
  return st;
}

// The functions capture version and env by value, so the returned ModeDeps may outlive the
// arguments.
ModeDeps ModeDeps::process(const Environment& env, std::string version) {
  ModeDeps d;
  d.version = version;
  d.window = WindowHost::process();
  d.notify = [](const Context& parent) { return core::lifecycle::notify_context(parent); };
  d.build_agent = [version](const Context& ctx, acfg::Config cfg,
                            agent_run::ConnectOptions opts) -> Result<std::unique_ptr<ServiceMember>> {
    // The connect options are not part of the build: they are set on the finished runtime before
    // it is wrapped as a service member, and so before run can be called.
    agent_run::BuildOptions bo;
    bo.deps.version = version;
    auto rt = agent_run::AgentRuntime::build(ctx, std::move(cfg), std::move(bo));
    if (!rt) return fail(rt.error());
    (*rt)->set_connect_options(std::move(opts));
    return std::unique_ptr<ServiceMember>(std::make_unique<AgentMember>(std::move(*rt)));
  };
  d.open_control_plane = [env](const controlplane::config::Config& cfg) -> Result<std::unique_ptr<ServiceMember>> {
    return cmd::open_control_plane(cfg, env);
  };
  return d;
}

}  // namespace malvoss::cmd
