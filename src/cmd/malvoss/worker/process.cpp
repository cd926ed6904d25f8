/*
 * Starts a task worker, keeps it running and takes it down in order. Start-up is one long sequence
 * in which each step uses what earlier ones built: configuration and token, environment, HTTP
 * endpoint, bus, runtime service, run handler, then the dispatcher and status threads. The
 * long-lived parts hang on one Worker object that is never freed, so detached threads and closers
 * can hold plain pointers to it. Cancelling its run context stops the threads, and its signals put
 * the closers, which run side by side, in sequence. A failed step that the worker cannot do
 * without ends the process through a fatal log line.
 */
#include "cmd/malvoss/worker/process.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "api/auth/token.hpp"
#include "cmd/malvoss/worker/http_server.hpp"
#include "cmd/malvoss/worker/token.hpp"
#include "core/lifecycle/lifecycle.hpp"
#include "core/logs/logs.hpp"
#include "infra/mq/nats_bus.hpp"
#include "llm/caller_http.hpp"
#include "llm/recorder.hpp"
#include "llmprotocol/adapter.hpp"
#include "malvoss/workspace_root.hpp"
#include "memory/local/store.hpp"
#include "messaging/subjects.hpp"
#include "modelrouter/store.hpp"
#include "platform/async/async.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"
#include "platform/time/duration.hpp"
#include "skill/seed/cleanup.hpp"
#include "skill/seed/sync.hpp"
#include "worker/app/app.hpp"
#include "worker/builtin/bootstrap.hpp"
#include "worker/command/dispatcher.hpp"
#include "worker/command/interaction/handler.hpp"
#include "worker/command/projectfile/handler.hpp"
#include "worker/command/run/handler.hpp"
#include "worker/identity/git_remote.hpp"
#include "worker/identity/identity.hpp"
#include "worker/mcp/mcp.hpp"
#include "worker/parent_watcher.hpp"
#include "worker/runtimehost/interaction_router.hpp"
#include "worker/status/status.hpp"

namespace malvoss::cmd::worker {

namespace {

namespace logs = core::logs;
namespace w = ::malvoss::worker;
using namespace std::chrono_literals;
using platform::Context;
using platform::Status;

bool blank(std::string_view s) { return platform::trim_space(s).empty(); }

// Unset or blank gives the default silently. Text that does not parse, zero and negative values
// give it too, but with a warning, so "0s" does not switch the drain off.
platform::Duration drain_timeout_setting() {
  const char* v = std::getenv(kDrainTimeoutEnv);
  if (v == nullptr || blank(v)) return kDefaultDrainTimeout;
  auto d = platform::parse_duration(platform::trim_space(v));
  if (!d || *d <= platform::Duration::zero()) {
    logs::warnf("Ignoring {}={}: not a positive duration", kDrainTimeoutEnv, v);
    return kDefaultDrainTimeout;
  }
  return *d;
}

// Everything the worker keeps until the process ends. Never destroyed: the lifecycle ends the
// process with threads still running on these objects.
struct Worker {
  // The run handler is created with a reference to this runtime, so it has to be set first and
  // stay in place.
  std::unique_ptr<platform::IoRuntime> run_io;
  std::unique_ptr<WorkerHttpServer> http;
  // Handed out as a plain pointer to the publisher, the handlers, the dispatcher and the status
  // service, so it must not be replaced once set.
  std::unique_ptr<infra::mq::NatsBus> bus;
  std::unique_ptr<w::app::Service> runtime;
  std::shared_ptr<w::command::run::Handler> run_handler;
  std::unique_ptr<w::status::Service> status;
  std::shared_ptr<w::ParentWatcher> parent_watcher;
  // The real context is put here before the first service is created; what was built on the
  // initial one could not be cancelled.
  platform::Context run_ctx = Context::background();
  // Set together with run_ctx. abandon() calls it unchecked, so the fatal exits before that point
  // do not use abandon().
  platform::CancelFunc cancel_run;
  // Each fired once by its owner and waited on by others.
  platform::Signal dispatcher_done, status_done, drain_done, shutdown_done, http_done;

  // Before a fatal line from the runtime service on: the run context, the service, the bus.
  void abandon() {
    // Cancelling first tells running work to stop before its service closes; the bus goes last
    // because the service may still publish through it.
    cancel_run();
    if (runtime) (void)runtime->close();
    if (bus) (void)bus->close();
  }
};

}  // namespace

// The first failed check decides the message. An id of 0 counts as not set.
Status validate_task_worker_config(const config::WorkerConfig* cfg) {
  if (cfg == nullptr) return platform::fail("config is required");
  if (cfg->worker_id == 0) return platform::fail("worker.worker_id is required");
  if (cfg->org_id == 0) return platform::fail("worker.org_id is required");
  return {};
}

// Blank only decides between the two; a configured URL is returned exactly as it was written.
std::string worker_nats_url(const config::WorkerConfig& cfg) {
  if (cfg.nats && !blank(cfg.nats->url)) return cfg.nats->url;
  return config::kDefaultNATSURL;
}

void apply_worker_mcp_settings(config::WorkerConfig& cfg, std::string_view listen_addr, std::string_view mcp_token) {
  if (!cfg.cli || listen_addr.empty()) return;
  if (!cfg.cli->mcp) cfg.cli->mcp = config::MCPConfig{};
  if (blank(cfg.cli->mcp->url)) cfg.cli->mcp->url = build_worker_mcp_url(listen_addr);
  cfg.cli->mcp->bearer_token = std::string(mcp_token);
}

// A configured token is trimmed and used, which keeps it the same across restarts; otherwise each
// start generates a new one. The result goes both to the endpoint and to the CLIs.
platform::Result<std::string> choose_worker_mcp_token(const config::WorkerConfig& cfg) {
  if (cfg.cli && cfg.cli->mcp) {
    std::string t(platform::trim_space(cfg.cli->mcp->bearer_token));
    if (!t.empty()) return t;
  }
  return api::auth::generate_bootstrap_token();
}

// Saving is a convenience: each failure is logged and ends the attempt, and the worker runs on.
// Modes 0700 and 0600 keep a newly made folder and the file to the account the worker runs under.
void save_effective_config(const config::WorkerConfig& cfg, const std::string& path) {
  const std::string dir = platform::filepath::dir(path);
  if (auto st = platform::mkdir_all(dir, 0700); !st) {
    logs::warnf("Cannot create CLI config dir {}: {}", dir, st.error().message());
    return;
  }
  std::string yaml;
  try {
    yaml = config::to_yaml(cfg);
  } catch (const std::exception& e) {
    logs::warnf("Failed to marshal effective config: {}", e.what());
    return;
  }
  if (auto st = platform::write_file_atomic(path, yaml, 0600); !st) {
    logs::warnf("Failed to write effective config to {}: {}", path, st.error().message());
    return;
  }
  logs::infof("Effective config persisted to {}", path);
}

// Does not return in normal use: it ends in wait_exit. The code relies on fatalf not returning,
// since results are dereferenced right after their failure check.
void run_task_worker(WorkerStart start) {
  auto& lc = core::lifecycle::std_lifecycle();
  config::WorkerConfig cfg = std::move(start.config);

  // The configuration, assembled by the command line, and its check.
  if (auto st = validate_task_worker_config(&cfg); !st) logs::fatalf("Invalid worker config: {}", st.error().message());

  // The auth token, on a context nothing cancels.
  if (auto st = ensure_worker_auth_token(Context::background(), &cfg); !st)
    logs::fatalf("Failed to prepare worker auth token: {}", st.error().message());

  // The environment first: it is written before the save thread starts, so no thread reads
  // it while it changes.
  if (!blank(start.workspace_root_flag)) ::setenv("MALVOSS_WORKSPACE_ROOT", start.workspace_root_flag.c_str(), 1);
  // Blank settings leave an inherited variable as it is; a set one replaces it, because the last
  // argument is 1.
  if (!blank(cfg.server_addr)) ::setenv("MALVOSS_SERVER_ADDR", cfg.server_addr.c_str(), 1);
  if (!blank(cfg.auth_token)) ::setenv("MALVOSS_AUTH_TOKEN", cfg.auth_token.c_str(), 1);
  // Read here, not at shutdown, so a bad value is warned about at start-up and getenv does not run
  // beside other threads later.
  const platform::Duration drain_limit = drain_timeout_setting();

  // A copy of the configuration as it stands now, saved in the background.
  std::thread([copy = cfg, path = start.effective_config_path] {
    // An exception that left the thread function would terminate the process. The copy was taken
    // before CLI discovery and the MCP settings, so a token generated further down does not reach
    // the saved file.
    try {
      save_effective_config(copy, path);
    } catch (const std::exception& e) {
      logs::warnf("Failed to save effective config: {}", e.what());
    }
  }).detach();

  // The state folder and the skills.
  if (auto dir = workspace_root::ensure_state_dir(); !dir)
    logs::fatalf("Failed to ensure state dir: {}", dir.error().message());
  // Neither the cleanup nor the skill sync is a condition for running, so their failures only
  // warn. A cleanup done in an earlier start logs nothing.
  if (auto report = skill::seed::cleanup_legacy_global_skill_links_once(); !report) {
    logs::warnf("Clean legacy global CLI Skill links failed: {}", report.error().message());
  } else if (!report->already_completed) {
    logs::infof("Legacy global CLI Skill link cleanup complete: removed={}", report->removed);
  }
  if (auto st = skill::seed::sync_to_tovrin_dir(""); !st)
    logs::warnf("Sync worker built-in skills failed: {}", st.error().message());

  // The identity the runs read.
  w::identity::set({.org_id = cfg.org_id,
                    .worker_id = cfg.worker_id,
                    .server_addr = cfg.server_addr,
                    .worker_addr = start.listen_addr});

  // The token of the worker's MCP endpoint.
  auto mcp_token = choose_worker_mcp_token(cfg);
  if (!mcp_token) logs::fatalf("Failed to generate worker MCP token: {}", mcp_token.error().message());

  // The model store and the HTTP endpoint over it.
  auto* worker = new Worker();  // see Worker
  llmprotocol::init(platform::system_clock());  // the router's entry and upstream wire adapters
  auto store = std::make_shared<modelrouter::ModelStore>(std::chrono::hours(1));
  store->set_org_id(cfg.org_id);
  // One instance is shared by the endpoint and, through the options below, the runtime service;
  // with two, the endpoint would not see the contexts of the runs.
  auto run_contexts = std::make_shared<w::mcp::RunToolContexts>();
  // Binding comes before the bus connection and the runtime, so a taken port ends the start before
  // any of them exists.
  auto http = start_worker_http_server(start.listen_addr, store, *mcp_token, run_contexts);
  if (!http) logs::fatalf("Failed to start worker HTTP server: {}", http.error().message());
  worker->http = std::move(*http);

  // The bus.
  auto bus = infra::mq::new_nats(worker_nats_url(cfg));
  if (!bus) logs::fatalf("Failed to create NATS client: {}", bus.error().message());
  worker->bus = std::move(*bus);
  // Stays valid for the callbacks and services below because the Worker that owns the bus is never
  // destroyed.
  infra::mq::NatsBus* nats = worker->bus.get();

  // The model store's caller: records go out on the bus as usage records.
  auto usage = std::make_shared<llm::LLMUsagePublisher>(
      [nats](const Context& c, std::string_view subject, const llm::CallRecord& r) { return nats->publish(c, subject, r); });
  auto recorder = std::make_shared<llm::RecorderNATS>(usage, cfg.org_id);
  // Goes in after the bus, as the recorder publishes each call record there under this worker's
  // organization.
  store->set_caller(std::make_shared<llm::CallerHTTP>(platform::http::Client{}, recorder));

  // The run context, derived from nothing.
  std::tie(worker->run_ctx, worker->cancel_run) = platform::with_cancel(Context::background());

  // The coding CLIs, then the MCP settings they are given.
  w::builtin::BootstrapService bootstrap(std::make_shared<const w::builtin::CLIDiscoveryService>());
  // The result replaces cfg.cli as a whole, so the MCP settings have to be applied after it;
  // before it they could be lost, or skipped for want of CLI settings.
  cfg.cli = bootstrap.bootstrap(cfg.cli);
  apply_worker_mcp_settings(cfg, start.listen_addr, *mcp_token);

  // The interaction router, the memory store and the state database path.
  auto interaction_router = std::make_shared<w::runtimehost::InteractionRouter>();
  auto memory = memory::local::new_store({});
  if (!memory) {
    worker->abandon();
    logs::fatalf("Failed to create memory store: {}", memory.error().message());
  }
  // One database file serves two users: the runtime's sessions and the run handler's inbox.
  auto db_path = workspace_root::join_workspace({".tovrin", "tovrin.db"});
  if (!db_path) {
    worker->abandon();
    logs::fatalf("Failed to resolve state db path: {}", db_path.error().message());
  }

  // The run limits in force.
  const config::RunConfig run = config::effective(cfg.run);
  logs::infof(
      "worker.run.scheduler.config max_concurrency={} max_inflight={} max_queued_commands={} "
      "queue_start_timeout_seconds={} max_run_duration_seconds={} max_interaction_waits={} "
      "interaction_timeout_seconds={} progress_idle_timeout_seconds={} debounce_ms={}",
      run.max_concurrency, run.max_inflight, run.max_queued_commands, run.queue_start_timeout_seconds,
      run.max_run_duration_seconds, run.max_interaction_waits, run.interaction_timeout_seconds,
      run.progress_idle_timeout_seconds, run.debounce_ms);

  // The runtime service.
  w::app::Options o;
  // Copied after the MCP settings were applied, so the runtime gets the endpoint's URL and token.
  o.cli_config = cfg.cli;
  o.default_runtime = start.default_runtime;
  o.gitea_cfg = cfg.gitea;
  o.env = cfg.env;
  // The interaction lane's handler below gets this same router, which is how a command arriving on
  // the bus reaches a run that waits for it.
  o.interaction_router = interaction_router;
  o.model_store = store;
  o.memory_store = std::make_shared<const memory::local::Store>(std::move(*memory));
  o.session_db_path = *db_path;
  o.server_addr = cfg.server_addr;
  o.org_id = cfg.org_id;
  o.worker_id = cfg.worker_id;
  o.auth_token = cfg.auth_token;
  // The post-run skill sync uploads through the server; a worker without one runs without it
  // rather than refusing to start.
  if (!blank(cfg.server_addr)) {
    // The empty deleter makes this a borrowed pointer: the bus belongs to the Worker, and a normal
    // deleter would delete it a second time.
    o.skill_publisher = std::shared_ptr<infra::mq::Publisher>(nats, [](infra::mq::Publisher*) {});
  } else {
    logs::warnf("No server address: post-run Skill synchronization is off");
  }
  o.progress_idle_timeout = std::chrono::seconds(run.progress_idle_timeout_seconds);
  o.run_tool_contexts = run_contexts;
  // The service is tied to the run context, so cancel_run reaches it. The options are moved in and
  // must not be read afterwards.
  auto runtime = w::app::new_service(worker->run_ctx, std::move(o));
  if (!runtime) {
    worker->abandon();
    logs::fatalf("Failed to create agent runtime service: {}", runtime.error().message());
  }
  worker->runtime = std::move(*runtime);

  // The run lane's handler, and the runs an earlier process left unfinished.
  w::command::run::Config rc = w::command::run::config_from_run(cfg.run);
  rc.org_id = cfg.org_id;
  rc.worker_id = cfg.worker_id;
  rc.env = cfg.env;
  rc.inbox_db_path = *db_path;
  // Has to exist before the handler, which is given a reference to it, and it lives in the Worker
  // so that it outlasts the handler.
  worker->run_io = std::make_unique<platform::IoRuntime>(2);
  auto handler = w::command::run::Handler::create(
      nats, w::command::run::agent_run_service(worker->runtime->agent_run_service()), rc, *worker->run_io);
  if (!handler) {
    worker->abandon();
    logs::fatalf("Failed to create run handler: {}", handler.error().message());
  }
  // Shared ownership lets the dispatcher hold the handler for two lanes while the closers keep
  // using it.
  worker->run_handler = std::shared_ptr<w::command::run::Handler>(std::move(*handler));
  // Runs before the dispatcher starts, so leftover runs are picked up before new commands arrive.
  // On failure the handler is closed first, since abandon() does not close it and goes on to close
  // the service and the bus that it uses.
  if (auto st = worker->run_handler->recover_non_terminal(worker->run_ctx); !st) {
    (void)worker->run_handler->close();
    worker->abandon();
    logs::fatalf("Failed to recover pending run commands: {}", st.error().message());
  }

  // The other lanes and the dispatcher over all four.
  auto interaction = std::make_shared<w::command::interaction::Handler>(interaction_router);
  // Replies go out over the same bus, which the publisher takes by reference.
  auto file = w::command::projectfile::new_handler(std::make_shared<w::command::projectfile::CoreReplyPublisher>(*nats),
                                                   w::identity::git_remote_env());
  if (!file) {
    worker->abandon();
    logs::fatalf("Failed to create project file handler: {}", file.error().message());
  }
  std::shared_ptr<w::command::FileHandler> file_handler = std::move(*file);
  // The run handler fills the first two places, so two lanes share one queue state and one set of
  // limits; the other two are interactions and project files. The order of the list matters.
  auto dispatcher = w::command::Dispatcher::create(
      cfg.org_id, cfg.worker_id, nats, {worker->run_handler, worker->run_handler, interaction, file_handler});
  if (!dispatcher) {
    worker->abandon();
    logs::fatalf("Failed to create command dispatcher: {}", dispatcher.error().message());
  }

  // The dispatcher task; its failure ends the worker.
  std::thread([worker, d = std::move(*dispatcher), &lc] {
    // A returned error and an exception are treated alike: both are logged and ask the lifecycle
    // to exit, since a worker without its dispatcher would take no more commands. A clean return
    // after cancel_run asks for nothing.
    try {
      if (auto st = d.run(worker->run_ctx); !st) {
        logs::errorf("Command dispatcher exited with error: {}", st.error().message());
        lc.exit();
      }
    } catch (const std::exception& e) {
      logs::errorf("Command dispatcher exited with error: {}", e.what());
      lc.exit();
    }
    // Fired after the try block, so it is reached on success, error and exception; the drain
    // closer waits for it without a time limit of its own.
    worker->dispatcher_done.fire();
  }).detach();

  // The status responder; its end does not end the worker.
  auto status = w::status::Service::create({.org_id = cfg.org_id, .worker_id = cfg.worker_id}, nats,
                                           worker->run_handler.get());
  if (!status) {
    worker->abandon();
    logs::fatalf("Failed to create worker status service: {}", status.error().message());
  }
  worker->status = std::move(*status);
  std::thread([worker] {
    try {
      // ErrCanceled is the ordinary end once cancel_run was called, so it is not logged.
      if (auto st = worker->status->start(worker->run_ctx); !st && !st.error().is(platform::ErrCanceled)) {
        logs::errorf("Worker status subscriber exited with error: {}", st.error().message());
      }
    } catch (const std::exception& e) {
      logs::errorf("Worker status subscriber exited with error: {}", e.what());
    }
    // Also fired after an error, because the drain closer waits for this thread just as it does
    // for the dispatcher.
    worker->status_done.fire();
  }).detach();

  // The parent watcher.
  worker->parent_watcher = w::start_parent_watcher();

  // The closers. They start together; the HTTP endpoint stays up until the drain has ended,
  // since running work still reaches its models through it, and the logs close last.
  lc.set_timeout(kExitTimeout);
  // Stops intake, lets running work finish, then closes what that work used. The order matters:
  // drain only makes sense once the dispatcher and status threads have ended and nothing new can
  // be queued.
  lc.add_close_func([worker, drain_limit]() -> Status {
    // Fires both signals on each way out, the early return and an exception included; otherwise
    // the other two closers would wait for them without end.
    struct Finally {
      Worker* w;
      ~Finally() {
        w->drain_done.fire();
        w->shutdown_done.fire();
      }
    } finally{worker};
    // Ends the dispatcher and the status thread, whose signals are awaited just below.
    worker->cancel_run();
    // Comes before the waits, so a command still in the dispatcher's hands cannot start new work
    // in the meantime.
    worker->run_handler->stop_admission();
    (void)worker->status_done.wait(Context::background());
    (void)worker->dispatcher_done.wait(Context::background());
    // After a timeout the handler, the service and the bus are left open, as runs are still using
    // them. Their inbox records stay non-terminal, and recover_non_terminal picks them up at the
    // next start.
    if (!worker->run_handler->drain(drain_limit)) {
      logs::warnf(
          "Worker drain timed out — exiting with non-terminal inbox records preserved for restart recovery");
      return {};
    }
    logs::infof("Worker drain complete, closing handler");
    // Fired before the closes instead of at the end, so the HTTP endpoint can shut down while they
    // run.
    worker->drain_done.fire();
    // Handler, service, bus: each uses the ones after it. The first two failures are only logged
    // so that the bus is closed in any case, and its status becomes the result.
    if (auto st = worker->run_handler->close(); !st) logs::errorf("Failed to close run handler: {}", st.error().message());
    if (auto st = worker->runtime->close(); !st) logs::errorf("Failed to close runtime service: {}", st.error().message());
    return worker->bus->close();
  });
  lc.add_close_func([worker]() -> Status {
    struct Finally {
      Worker* w;
      ~Finally() { w->http_done.fire(); }
    } finally{worker};
    (void)worker->drain_done.wait(Context::background());
    // The time limit is made only after the wait, so a long drain does not use up the time the
    // HTTP shutdown has.
    auto [ctx, cancel] = platform::with_timeout(Context::background(), kHttpShutdownTimeout);
    auto st = worker->http->shutdown(ctx);
    cancel();
    return st;
  });
  // Waits for both other closers, since either may still log while it works.
  lc.add_close_func([worker]() -> Status {
    (void)worker->shutdown_done.wait(Context::background());
    (void)worker->http_done.wait(Context::background());
    logs::close();
    return {};
  });

  // Announce the start, then wait for the lifecycle to end the process.
  auto subject = messaging::worker_command_subject(cfg.org_id, cfg.worker_id, messaging::kLaneRun);
  // The subject is built for this line only; if that fails, the topic is logged as empty and the
  // worker still runs.
  logs::infof("Agent worker started: org_id={} worker_id={} topic={}", cfg.org_id, cfg.worker_id,
              subject ? *subject : std::string());
  // Keeps the calling thread here while the detached threads do the work; closing begins when the
  // lifecycle is told to exit.
  lc.wait_exit();
}

}  // namespace malvoss::cmd::worker
