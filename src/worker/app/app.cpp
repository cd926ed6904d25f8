/*
 * Turns one Options value into a running set of parts, passing each step's result to the later
 * steps that need it. Runtimes gather in one map keyed by the normalised kind; the default is
 * chosen from that map, and the registry behind the executor is filled from it. A coding CLI that
 * cannot be built is normally noted and passed over, while a failure of the tools, the native
 * runtime, the skill repository or the session store ends the composition. The session store must
 * be opened before the preparer and the run service, as both receive it.
 */
#include "worker/app/app.hpp"

#include <algorithm>
#include <cstdlib>

#include "agent/agent.hpp"
#include "agent/runtime/claude/claude.hpp"
#include "agent/runtime/codex/codex.hpp"
#include "agent/runtime/native/native.hpp"
#include "agent/runtime/opencode/opencode.hpp"
#include "core/logs/logs.hpp"
#include "malvoss/workspace_root.hpp"
#include "platform/text/text.hpp"
#include "tools/artifact_declare/artifact_declare.hpp"
#include "tools/memory/memory.hpp"
#include "tools/node/node_tools.hpp"
#include "tools/registry.hpp"
#include "tools/skill_manage/skill_manage.hpp"
#include "tools/skill_use/skill_use.hpp"
#include "tools/todo/todo.hpp"
#include "worker/agentrun/context/context.hpp"
#include "worker/agentrun/journal.hpp"
#include "worker/agentrun/plan_publisher.hpp"
#include "worker/agentrun/preparer.hpp"
#include "worker/agentrun/provider_session.hpp"
#include "worker/agentrun/service.hpp"
#include "worker/agentrun/skill_preparer.hpp"
#include "worker/agentrun/tool_provider.hpp"
#include "worker/agentrun/workspace_manager.hpp"
#include "worker/identity/git_remote.hpp"
#include "worker/runtimehost/session_store.hpp"
#include "worker/skillsync/baseline_committer.hpp"
#include "worker/skillsync/processor.hpp"
#include "worker/skillsync/repository.hpp"

namespace malvoss::worker::app {

namespace logs = core::logs;
using platform::Error;
using platform::go_quote;
using platform::go_v;

// Discovery, configuration and the environment variable go through this same step, so " Claude "
// and "claude" meet as one map key.
std::string normalize_runtime_kind(std::string_view kind) { return platform::to_lower(platform::trim_space(kind)); }

bool strict_runtime_gate() {
  // getenv answers null for an unset variable, and a std::string must not be built from null; the
  // empty string then matches none of the accepted words, so the gate is off.
  const char* v = std::getenv(kStrictRuntimeGateEnv);
  const std::string s = normalize_runtime_kind(v ? v : "");
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// The result holds at most one server, which new_service relies on when it takes only the front
// element.
std::vector<agent::MCPServerConfig> build_mcp_servers_from_config(const std::optional<config::CLIEnginesConfig>& cli) {
  if (!cli || !cli->mcp) return {};
  std::string url(platform::trim_space(cli->mcp->url));
  if (url.empty()) return {};
  agent::MCPServerConfig server;
  server.name = std::string(kNativeRuntime);
  server.url = std::move(url);
  // A missing token does not drop the server: only a blank URL does, and the entry then carries an
  // empty token.
  server.bearer_token = std::string(platform::trim_space(cli->mcp->bearer_token));
  return {std::move(server)};
}

platform::Result<std::shared_ptr<agent::Runtime>> new_runtime(std::string_view kind, const std::string& executable,
                                                              const agent::RuntimeAdapterOptions& options) {
  const std::string k = normalize_runtime_kind(kind);
  if (k.empty()) return std::unexpected(Error::make("runtime kind is required"));
  // The kind is checked before it becomes part of a path, so only these three names can form a
  // data directory: " Codex " passes as "codex" and gives ".codex".
  if (k != "claude" && k != "codex" && k != "opencode") {
    return std::unexpected(Error::make(fmt::format("unsupported runtime {}", go_quote(k))));
  }
  auto data_dir = workspace_root::join_workspace({"." + k});
  if (!data_dir) return std::unexpected(data_dir.error());
  if (k == "claude") return agent::runtime::claude::new_runtime(executable, options, *data_dir);
  if (k == "codex") return agent::runtime::codex::new_runtime(executable, options, *data_dir);
  // Only "opencode" can reach this line, because the check above let three kinds through and two
  // have returned.
  return agent::runtime::opencode::new_runtime(executable, options, *data_dir);
}

platform::Status SkillPostRunAdapter::process(const platform::Context& ctx, const agentrun::PreparedRun* prepared,
                                              const agentrun::domain::RunResult& result) {
  // The request is read through the prepared run, so both must exist; a missing processor is
  // reported the same way instead of being passed over.
  if (!processor_ || prepared == nullptr || !prepared->request) {
    return std::unexpected(Error::make("Skill post-run adapter context is required"));
  }
  const auto& req = *prepared->request;
  // Any status other than completed counts as not completed: it turns publishing off and also
  // selects the detached context below.
  const bool completed = result.status == agentrun::domain::kRunStatusCompleted;
  skillsync::RunContext run{
      .run_id = req.run_id,
      .project_id = req.business_keys.project_pk_id,
      .actor_uin = req.business_keys.uin_pk,
      .publish_changes = completed,
      .local_only_skill_codes = agentrun::connector_skill_codes(req.plugins),
      .task_skill_dir = prepared->workspace.skill_dir,
  };
  if (completed) return processor_->process(ctx, run);
  // A failed or cancelled run still restores the skill tree, but its own context may already
  // be over and nobody waits for it long.
  auto [bounded, cancel] = platform::with_timeout(platform::without_cancel(ctx), detached_limit_);
  auto status = processor_->process(bounded, run);
  // Processing has returned by now, so ending the bounded context cannot cut it short.
  cancel();
  return status;
}

Service::Service() = default;
Service::~Service() = default;

platform::Status Service::close() {
  // Without a session database path both members are empty and closing succeeds. The closer is
  // tested as well because calling an empty std::function throws.
  if (!session_store_.store || !session_store_.close) return {};
  return session_store_.close();
}

namespace {

// Registration stops at the first failure, leaving the tools before it in the registry;
// new_service then gives up, so no run sees the partial set.
platform::Status register_tools(tools::Registry* reg, const Options& opts) {
  // The failing step's name is added first and the common text second, so the error tells both
  // which tool failed and during which phase.
  auto wrap = [](platform::Status st, std::string_view what) -> platform::Status {
    if (st) return {};
    return std::unexpected(platform::wrap(platform::wrap(st.error(), what), "register runtime tools"));
  };
  if (auto st = wrap(reg->register_tool(tools::artifact_declare::new_tool()), "register artifact declare tool"); !st) {
    return st;
  }
  if (auto st = wrap(tools::skill_use::register_tool(reg), "register skill use tool"); !st) return st;
  if (auto st = wrap(tools::skill_manage::register_tool(reg), "register skill manage tool"); !st) return st;
  if (auto st = wrap(tools::memory::register_with_store(reg, opts.memory_store), "register memory tool"); !st) {
    return st;
  }
  if (auto st = wrap(tools::todo::register_tool(reg), "register todo tool"); !st) return st;
  return wrap(tools::node::register_tools(reg), "register node tools");
}

// The reasons in `unavailable` are kept by normalised kind, so that select_default_runtime can
// explain a fallback and the service can report them later.
struct CLIRegistration {
  std::vector<std::string> kinds;
  std::map<std::string, std::string> unavailable;
};

// Adds to the caller's map, which already holds the native runtime. An error return may leave some
// CLI runtimes in it; new_service abandons the whole map in that case.
platform::Result<CLIRegistration> register_cli_runtimes(
    const Options& opts, std::map<std::string, std::shared_ptr<agent::Runtime>>& runtimes) {
  const auto statuses = opts.discover_cli_runtimes ? opts.discover_cli_runtimes()
                                                   : builtin::CLIDiscoveryService{}.discover_available_cli();
  const RuntimeBuildFunc build = opts.build_cli_runtime ? opts.build_cli_runtime : RuntimeBuildFunc(new_runtime);
  // Read once before the loop, so one setting applies to every CLI of this pass.
  const bool strict = strict_runtime_gate();
  CLIRegistration out;
  for (const auto& st : statuses) {
    // A CLI that is not installed is not recorded as unavailable. If it was chosen as the default,
    // the later warning therefore says "not registered" and gives no build error.
    if (!st.installed) continue;
    // Checked inside the loop so that a worker without any installed CLI can do without a router.
    // The error is returned whether or not the strict gate is on.
    if (!opts.interaction_router) {
      return std::unexpected(
          Error::make(fmt::format("interaction router is required for runtime {}", go_quote(st.name))));
    }
    const std::string kind = normalize_runtime_kind(st.name);
    // The worker's own MCP server goes to the runs through the preparer, which gives each run its
    // token; handed here as well it would shadow the run's entry.
    agent::RuntimeAdapterOptions options{
        .interaction_handler = opts.interaction_router,
        .mcp_servers = opts.run_tool_contexts ? std::vector<agent::MCPServerConfig>{}
                                              : build_mcp_servers_from_config(opts.cli_config),
        .progress_idle_timeout = opts.progress_idle_timeout,
    };
    auto runtime = build(kind, st.path, options);
    if (!runtime) {
      // With the gate on, one installed CLI that fails to build stops the start-up; otherwise the
      // worker carries on with the runtimes that did build.
      if (strict) {
        return std::unexpected(platform::wrap(runtime.error(), fmt::format("runtime {} unavailable", go_quote(kind))));
      }
      logs::warnf("agent runtime {} unavailable, continuing with remaining runtimes: {}", go_quote(kind),
                  runtime.error().message());
      out.unavailable[kind] = runtime.error().message();
      continue;
    }
    // Assignment, not insertion: if discovery reports two entries with the same normalised kind,
    // the later one replaces the earlier.
    runtimes[kind] = *runtime;
    out.kinds.push_back(kind);
    logs::infof("Registering agent runtime: {} (version={} path={})", kind, st.version, st.path);
  }
  return out;
}

// The command line wins over the configuration, and the native runtime is the last choice; blank
// text counts as unset at both levels. With " Codex " on the command line and a codex build that
// failed, the kind becomes "codex", its stored reason is logged, and the answer is "tovrin".
std::string select_default_runtime(const Options& opts,
                                   const std::map<std::string, std::shared_ptr<agent::Runtime>>& runtimes,
                                   const std::map<std::string, std::string>& unavailable) {
  std::string selected = std::string(kNativeRuntime);
  if (!platform::trim_space(opts.default_runtime).empty()) {
    selected = opts.default_runtime;
  } else if (opts.cli_config && !platform::trim_space(opts.cli_config->default_runtime).empty()) {
    selected = opts.cli_config->default_runtime;
  }
  const std::string kind = normalize_runtime_kind(selected);
  // The native runtime is already in the map when new_service calls this, so a worker with no
  // default configured returns here without a warning.
  if (runtimes.contains(kind)) return kind;
  if (auto it = unavailable.find(kind); it != unavailable.end()) {
    logs::warnf("default agent runtime {} is unavailable ({}); falling back to {}", go_quote(selected), it->second,
                go_quote(kNativeRuntime));
  } else {
    logs::warnf("default agent runtime {} is not registered; falling back to {}", go_quote(selected),
                go_quote(kNativeRuntime));
  }
  return std::string(kNativeRuntime);
}

// The default SessionStoreOpener, used when the options bring none.
platform::Result<SessionStoreHandle> open_sqlite_session_store(const std::string& path) {
  auto opened = runtimehost::new_sqlite_session_store(path);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<runtimehost::SQLiteSessionStore> store = std::move(*opened);
  // The closer holds its own reference to the store, so the object is still there to close even if
  // the other holders have let go of it.
  return SessionStoreHandle{.store = store, .close = [store] { return store->close(); }};
}

}  // namespace

platform::Result<std::unique_ptr<Service>> new_service(const platform::Context& ctx, Options opts) {
  // Filled step by step and handed out only at the end, so a caller never receives a half-composed
  // service.
  auto svc = std::make_unique<Service>();

  // 1. Tools.
  svc->env_ = tools::new_registry();
  // The registry must be complete before the tool provider is built over it in step 11.
  if (auto st = register_tools(svc->env_.get(), opts); !st) return std::unexpected(st.error());
  logs::infof("Loaded {} tools for runtime", svc->env_->list().size());

  // 2. Context builder.
  auto builder = std::make_shared<agentrun::context::ContextBuilder>();
  builder->session_messages = std::make_shared<agentrun::context::PassthroughSessionMessageProvider>();
  builder->memory = agentrun::context::memory_reader(opts.memory_store);

  // 3. Native runtime.
  std::map<std::string, std::shared_ptr<agent::Runtime>> runtimes;
  auto native = agent::runtime::native::new_runtime();
  // Unlike a CLI, the native runtime may not be missing: select_default_runtime falls back to it
  // without checking again.
  if (!native) return std::unexpected(native.error());
  runtimes[std::string(kNativeRuntime)] = *native;
  logs::infof("Registering agent runtime: {}", kNativeRuntime);

  // 4. Coding-CLI runtimes.
  auto cli = register_cli_runtimes(opts, runtimes);
  if (!cli) return std::unexpected(cli.error());
  // Kept in the service because the default selection below and the later queries both read it.
  svc->unavailable_ = cli->unavailable;

  // 5.
  for (const auto& [kind, _] : runtimes) svc->runtimes_.push_back(kind);  // map order: sorted
  logs::infof("agent runtimes ready={} unavailable={}", go_v(svc->runtimes_), go_v(svc->unavailable_));

  // 6. Default runtime.
  svc->default_runtime_ = select_default_runtime(opts, runtimes, svc->unavailable_);

  // 7. Workspace manager.
  std::shared_ptr<agentrun::WorkspaceManager> workspace_manager;
  // With the section absent or disabled, the manager stays null and goes to the preparer like
  // that, and the process-wide git credential is left untouched.
  if (opts.gitea_cfg && opts.gitea_cfg->enabled) {
    const auto& g = *opts.gitea_cfg;
    workspace_manager = agentrun::new_workspace_manager(opts.env, g.endpoint, g.owner, g.access_token);
    svc->has_workspace_manager_ = true;
    // The same test that new_workspace_manager is declared to apply. An enabled section with an
    // empty owner thus gives a manager without access: has_workspace_manager() is true and
    // has_gitea_access() false.
    svc->has_gitea_access_ = !g.endpoint.empty() && !g.owner.empty() && !g.access_token.empty();
    // Clone, pull and push take the credential from the environment of those git commands only.
    identity::set_git_remote({.endpoint = g.endpoint, .owner = g.owner, .token = g.access_token});
  }

  // 8. Skill repository.
  auto skills_root = workspace_root::join_workspace({workspace_root::kStateDirName, "skills"});
  if (!skills_root) return std::unexpected(platform::wrap(skills_root.error(), "resolve worker Skill repository"));
  auto repo = skillsync::Repository::open(*skills_root);
  if (!repo) return std::unexpected(repo.error());
  // Run before the baseline committer and the post-run processor are built over this repository.
  if (auto st = repo->ensure(ctx); !st) {
    return std::unexpected(platform::wrap(st.error(), "initialize worker Skill repository"));
  }

  // 9. Skill preparer.
  auto skill_preparer = agentrun::new_plugin_skill_preparer({
      .server_addr = opts.server_addr,
      .auth_token = opts.auth_token,
      .baseline_committer = skillsync::new_baseline_committer(*repo),
      .skills_root = {},
  });

  // 10.
  if (!opts.model_store) return std::unexpected(Error::make("model store is required"));

  // 15 comes before 11: the preparer takes the store.
  std::string db_path(platform::trim_space(opts.session_db_path));
  // For a blank path the handle stays empty, and the preparer and the run service below both
  // receive a null store.
  if (!db_path.empty()) {
    // The opener gets the trimmed path, whether it is the caller's or the SQLite one.
    const SessionStoreOpener open = opts.open_session_store ? opts.open_session_store : open_sqlite_session_store;
    auto handle = open(db_path);
    if (!handle) return std::unexpected(platform::wrap(handle.error(), "create session store"));
    // The service owns the handle from here on, which is how Service::close() reaches the
    // database.
    svc->session_store_ = std::move(*handle);
  }

  // 11. Preparer.
  agentrun::PreparerParts parts{
      .builder = builder,
      .model_store = opts.model_store,
      .workspace_manager = workspace_manager,
      .attachment_ingestor = agentrun::new_attachment_ingestor(),
      .tool_provider = agentrun::new_registry_tool_provider(svc->env_),
      .session_store = svc->session_store_.store,
      .skill_preparer = skill_preparer,
  };
  // The counterpart of the choice in register_cli_runtimes: with run_tool_contexts set, the
  // adapters got no server and the preparer gets it here; without it, the adapters already have it
  // and the preparer gets none. Emptiness is tested before front() is used.
  if (auto mcp = build_mcp_servers_from_config(opts.cli_config); !mcp.empty() && opts.run_tool_contexts) {
    parts.worker_mcp = std::move(mcp.front());
    parts.run_tool_contexts = opts.run_tool_contexts;
  }
  auto preparer = agentrun::new_preparer(std::move(parts));

  // 12. Finaliser.
  agentrun::FinalizerOptions fin{.auth_token = opts.auth_token};
  // Without a publisher the finaliser gets no post-run step, and has_post_run_processor() stays
  // false.
  if (opts.skill_publisher) {
    auto processor = skillsync::Processor::create(opts.org_id, opts.worker_id, opts.server_addr, opts.auth_token,
                                                  &*repo, opts.skill_publisher.get());
    if (!processor) return std::unexpected(platform::wrap(processor.error(), "create Skill post-run processor"));
    // The processor keeps the publisher's address; the adapter keeps the publisher alive.
    std::shared_ptr<const skillsync::Processor> shared(
        processor->release(), [publisher = opts.skill_publisher](const skillsync::Processor* p) { delete p; });
    // The deleter removes the processor in its body, and its captured publisher reference goes
    // only afterwards, so the publisher outlasts the processor that holds its address.
    fin.post_run_processor = std::make_shared<SkillPostRunAdapter>(std::move(shared));
    svc->has_post_run_processor_ = true;
  }
  auto finalizer = agentrun::new_finalizer(std::move(fin));

  // 13. Runtime registry and executor.
  auto registry = std::make_shared<agent::Registry>();
  // The default can be named before anything is registered because select_default_runtime answers
  // only with a kind from the same map the next line registers.
  registry->set_default(svc->default_runtime_);
  for (const auto& [kind, runtime] : runtimes) registry->register_runtime(kind, runtime);
  auto executor = std::make_shared<const agent::Executor>(registry);

  // 14. Plan publisher.
  auto plan_publisher = agentrun::new_plan_publisher({
      .server_addr = opts.server_addr,
      .org_id = opts.org_id,
      .auth_token = opts.auth_token,
      .http_client = nullptr,  // the process-wide client
  });

  // 16. Run service.
  svc->agent_run_svc_ = std::make_shared<agentrun::Service>(agentrun::ServiceParts{
      .preparer = preparer,
      .executor = executor,
      .finalizer = finalizer,
      .journal = agentrun::new_journal_factory(),
      .plan_publisher = plan_publisher,
      .session_store = svc->session_store_.store,
  });
  return svc;
}

}  // namespace malvoss::worker::app
