#include "cmd/malvoss/server.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

#include "adapter/account/edition.hpp"
#include "adapter/edition.hpp"
#include "api/router/setup.hpp"
#include "chatflow/model.hpp"
#include "cmd/malvoss/cli_config.hpp"
#include "cmd/malvoss/seed/seed.hpp"
#include "core/lifecycle/lifecycle.hpp"
#include "core/logs/behind.hpp"
#include "core/logs/logs.hpp"
#include "infra/db/database.hpp"
#include "infra/filestore/filestore.hpp"
#include "infra/mq/nats_bus.hpp"
#include "infra/sms/sms.hpp"
#include "llm/caller_http.hpp"
#include "llm/manager_db.hpp"
#include "llm/recorder.hpp"
#include "malvoss/workspace_root.hpp"
#include "modelrouter/invoker.hpp"
#include "platform/async/async.hpp"
#include "platform/http/outbound_guard.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/text/text.hpp"
#include "service/deployment/provisioning.hpp"
#include "worker/scheduler.hpp"

namespace malvoss::cmd {

namespace logs = core::logs;
using platform::Context;
using platform::Status;

namespace {

constexpr std::string_view kWorkspaceRootEnv = "MALVOSS_WORKSPACE_ROOT";
// The seed scripts, relative to the working directory.
constexpr std::string_view kSeedScriptDir = "deployments/dev/seed";
// Shares of the lifecycle's 15 s: HTTP drain first, then the launcher; the bus and the log sinks
// close at once.
constexpr auto kHttpShutdownLimit = std::chrono::seconds(10);
constexpr auto kLauncherShutdownLimit = std::chrono::seconds(3);
// Request handlers' blocking work (database, password hashes, model calls).
constexpr std::size_t kBlockingThreads = 64;

bool blank(std::string_view s) { return platform::trim_space(s).empty(); }

// Everything the server keeps until the process ends. Never destroyed: the lifecycle ends the
// process with threads still running on these objects.
struct Server {
  std::shared_ptr<infra::mq::NatsBus> shared_bus;
  std::unique_ptr<platform::BlockingPool> pool;
  std::unique_ptr<api::router::Composition> composition;
  std::unique_ptr<platform::IoShards> shards;
  std::unique_ptr<platform::httpd::Server> http;
};

}  // namespace

Status apply_server_workspace_root(const config::Config& cfg, const Environment& env) {
  std::string root(platform::trim_space(cfg.workspace_root));
  if (root.empty() && cfg.scheduler) root = std::string(platform::trim_space(cfg.scheduler->workspace_host_path_root));
  if (root.empty()) return {};
  if (!env.set) return platform::fail(fmt::format("set {}: no environment", kWorkspaceRootEnv));
  if (auto st = env.set(kWorkspaceRootEnv, root); !st) {
    return platform::fail(platform::wrap(st.error(), fmt::format("set {}", kWorkspaceRootEnv)));
  }
  logs::infof("Using server workspace root from config: {}", root);
  return {};
}

void run_server(ServerStart start) {
  // Every request logs its access line; the writing is done off the request threads.
  logs::write_fds_behind();
  auto& lc = core::lifecycle::std_lifecycle();
  const Context& ctx = lc.context();
  auto* s = new Server();  // kept until the process ends

  // 1. Configuration (and logging for "malvoss-server").
  auto loaded = load_config(start.config_path, start.env);
  if (!loaded) logs::fatalf("Failed to load config: {}", loaded.error().message());
  config::Config cfg = std::move(*loaded);

  // 2-3. The workspace root.
  if (!blank(start.workspace_root_flag)) {
    cfg.workspace_root = start.workspace_root_flag;
    logs::infof("Using workspace root from flag: {}", start.workspace_root_flag);
  }
  if (auto st = apply_server_workspace_root(cfg, start.env); !st) {
    logs::fatalf("Invalid server workspace config: {}", st.error().message());
  }

  // 4. The state folder under the root now in effect.
  if (auto dir = workspace_root::ensure_state_dir(); !dir) logs::fatalf("Failed to ensure state dir: {}", dir.error().message());

  // 5. The bus, before anything touches the database.
  const std::string nats_url = cfg.nats && !blank(cfg.nats->url) ? cfg.nats->url : std::string(config::kDefaultNATSURL);
  auto bus = infra::mq::new_nats(nats_url);
  if (!bus) logs::fatalf("Failed to create event publisher: {}", bus.error().message());
  s->shared_bus = std::shared_ptr<infra::mq::NatsBus>(std::move(*bus));

  // 6. The database.
  platform::sql::Db db;
  if (cfg.database && !blank(cfg.database->url)) {
    auto opened = infra::db::init_db(ctx, *cfg.database);
    if (!opened) logs::fatalf("Failed to initialize database: {}", opened.error().message());
    db = *opened;
    logs::infof("Database initialized successfully");
  } else {
    logs::warnf("No database configuration provided");
    logs::warnf("  - Database-dependent features (user persistence, etc.) will be unavailable");
    logs::warnf("  - To enable database, add database.url to your config file");
    logs::warnf("  - See example-config.yaml for database configuration example");
  }

  // 7. Object storage.
  if (auto st = infra::filestore::init(cfg.storage ? &*cfg.storage : nullptr); !st) {
    logs::fatalf("Failed to initialize storage: {}", st.error().message());
  }
  logs::infof("Storage initialized successfully");

  // 8. LLM access, only with a database. Model URLs are the organisations' choice: guarded.
  std::shared_ptr<modelrouter::Invoker> invoker;
  if (db.is_open()) {
    std::vector<std::string> allowed;
    if (cfg.server) allowed = cfg.server->outbound_allowed_networks;
    auto guard = platform::http::OutboundGuard::create(allowed);
    std::shared_ptr<const platform::http::OutboundGuard> g = guard ? *guard : nullptr;
    if (!guard) {
      auto none = platform::http::OutboundGuard::create({});
      g = none ? *none : nullptr;
    }
    auto registry = llm::new_manager(db, chatflow::new_chat_http_client(g));
    auto recorder = std::make_shared<llm::RecorderDb>(db);
    auto caller = std::make_shared<llm::CallerHTTP>(chatflow::new_chat_http_client(g), recorder);
    invoker = std::make_shared<modelrouter::ModelRouter>(registry, caller);
  }

  // 9. Worker provisioning, only with a database.
  std::shared_ptr<const service::deployment::WorkerProvisioningService> provisioning;
  if (db.is_open()) provisioning = std::make_shared<const service::deployment::WorkerProvisioningService>(db, cfg.scheduler);

  // 10-11. SMS and the account edition.
  adapter::account::Config ec;
  ec.db = db;
  if (cfg.server && cfg.server->jwt) ec.jwt_secret = cfg.server->jwt->secret;
  ec.iam = cfg.auth;
  ec.env = cfg.env;
  ec.worker_provisioning = provisioning;
  ec.sms_sender = infra::sms::new_sender(cfg.aliyun);
  ec.worker_auth = cfg.worker_auth;
  ec.aliyun = cfg.aliyun;
  auto edition = adapter::new_edition(ec);

  // 12. The seed, after the migration and the file store.
  if (db.is_open()) {
    seed::Options so;
    so.llm_config = cfg.llm;
    so.sql_script_dir = std::string(kSeedScriptDir);
    so.mcp_connectors = cfg.mcp_connectors;
    if (auto st = seed::run(ctx, db, edition.get(), so); !st) logs::fatalf("Failed to seed initial data: {}", st.error().message());
  }

  // 13. The composition; its consumers end with the lifecycle's context.
  s->pool = std::make_unique<platform::BlockingPool>(kBlockingThreads);
  api::router::SetupOptions opts;
  opts.pool = s->pool.get();
  opts.ctx = ctx;
  s->composition = api::router::setup_router(edition, s->shared_bus, s->shared_bus.get(), db, invoker, cfg, opts);

  // 14-15. The HTTP server on every core, with the platform's limits and no request time limit.
  const std::string addr = ":" + (cfg.server ? cfg.server->port : std::string());
  s->shards = std::make_unique<platform::IoShards>(0);
  platform::httpd::ServerOptions so;
  // Uploads stream through; the JSON routes keep their own, smaller limits.
  so.max_body_bytes = static_cast<std::uint64_t>(infra::filestore::kMaxUploadSize) + (std::uint64_t{1} << 20);
  s->http = std::make_unique<platform::httpd::Server>(*s->shards, s->composition->engine->handler(), so);
  logs::infof("Starting Malvoss backend service...");
  if (auto st = s->http->listen(addr); !st) logs::fatalf("Failed to start server: {}", st.error().message());
  logs::infof("Listening on {}", addr);
  s->shards->at(0).spawn(
      [](Server* srv) -> platform::Awaitable<void> {
        auto st = co_await srv->http->serve();
        if (!st && !st.error().is(platform::httpd::ErrServerClosed)) {
          logs::fatalf("Failed to start server: {}", st.error().message());
        }
      }(s),
      "server http");

  // 16. One closer, in order: requests drain before the launcher, the bus and the logs go, so a
  // post, approval or cancel in flight still reaches the bus.
  lc.add_close_func([s]() -> Status {
    {
      auto [hctx, cancel] = platform::with_timeout(Context::background(), kHttpShutdownLimit);
      if (auto st = s->http->shutdown(hctx); !st) logs::errorf("Server forced to shutdown: {}", st.error().message());
      cancel();
    }
    if (auto& launcher = s->composition->launcher) {
      logs::infof("Shutting down worker scheduler");
      auto [lctx, cancel] = platform::with_timeout(Context::background(), kLauncherShutdownLimit);
      if (auto st = launcher->shutdown(lctx); !st) logs::errorf("Worker scheduler shutdown error: {}", st.error().message());
      cancel();
    }
    (void)s->shared_bus->close();
    logs::close();
    return {};
  });

  // 17.
  lc.wait_exit();
}

}  // namespace malvoss::cmd
