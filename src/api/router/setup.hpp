// The server's composition: every business service built from the configuration and its
// collaborators, wired into its routes on one Engine, and the background consumers started.
//
//   auto composed = api::router::setup_router(edition, bus, bus.get(), db, invoker, cfg,
//                                             {.pool = &pool, .ctx = lc.context()});
//   httpd::Server server(shards, composed->engine->handler());
//   ...at shutdown: composed->launcher->shutdown(ctx)
//
// It never fails: a piece that cannot be built is logged and left out. The background consumers
// run on `ctx` until it ends; the composition's destructor joins them (cancel `ctx` first).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/router/engine.hpp"
#include "config/server.hpp"
#include "platform/async/async.hpp"
#include "platform/base/context.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::adapter::account {
class Edition;
}
namespace malvoss::adapter::permission {
class PermissionService;
}
namespace malvoss::infra::git {
class Client;
}
namespace malvoss::infra::mq {
class EventBus;
class CoreRequester;
}  // namespace malvoss::infra::mq
namespace malvoss::llm {
class RecorderDb;
}
namespace malvoss::modelrouter {
class Invoker;
}
namespace malvoss::worker {
class WorkerScheduler;
}
namespace malvoss::service::conversation {
struct MessagePoster;
class ReliableTaskDispatcher;
class SessionServiceImpl;
}  // namespace malvoss::service::conversation
namespace malvoss::service::automation {
class AutomationScheduler;
}
namespace malvoss::service::deployment {
class WorkerProvisioningService;
}
namespace malvoss::service::feedback {
class FeedbackService;
}
namespace malvoss::service::plugin {
class ManagedCredentialService;
class SkillDisplayTranslationService;
}  // namespace malvoss::service::plugin

namespace malvoss::api::router {

struct SetupOptions {
  platform::BlockingPool* pool = nullptr;  // runs every blocking service call; must outlive the composition
  // The background consumers run on it; cancelled at shutdown.
  platform::Context ctx = platform::Context::background();
  // `managed_credentials` service tokens are expanded from it; unset: the process environment.
  std::function<std::optional<std::string>(std::string_view)> env{};
  // The cloud-drive provider's OAuth host (scheme and host); empty: the provider's own.
  std::string cloud_drive_oauth_host{};
  // A larger run command fails the post; unset: the poster's default limit.
  std::optional<std::size_t> max_run_command_bytes{};
  // The Swagger document's "host".
  std::string swagger_host = "localhost:8080";
};

// What the composition built. Kept for the life of the server; tests read the pieces.
struct Composition {
  Composition();
  ~Composition();  // joins the background consumers (their context must have ended)
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  std::unique_ptr<Engine> engine;
  // Absent without a `scheduler` section or when it could not be made.
  std::shared_ptr<worker::WorkerScheduler> launcher;

  std::shared_ptr<const infra::git::Client> gitea;  // null: no Gitea
  std::shared_ptr<const service::deployment::WorkerProvisioningService> provisioning;
  std::shared_ptr<const service::plugin::ManagedCredentialService> managed_credentials;
  std::shared_ptr<const service::plugin::SkillDisplayTranslationService> display_translation;
  std::shared_ptr<const adapter::permission::PermissionService> permissions;
  std::shared_ptr<service::conversation::SessionServiceImpl> sessions;
  // The poster the session and automation families post through: the session service's
  // collaborators, its committed posts waking the dispatcher.
  std::shared_ptr<const service::conversation::MessagePoster> poster;
  std::shared_ptr<service::conversation::ReliableTaskDispatcher> dispatcher;  // null: consumers off
  std::shared_ptr<llm::RecorderDb> call_recorder;
  std::shared_ptr<service::feedback::FeedbackService> feedback;
  // Null when consumers are off or it declined (no database, disabled).
  std::unique_ptr<service::automation::AutomationScheduler> automation;

  std::vector<std::jthread> tasks;  // the background consumers
};

// Builds in a fixed order (each family's log line after its routes) and never fails. `bus` and
// `requester` must outlive the composition; `db` may be closed (no database), `invoker` null.
std::unique_ptr<Composition> setup_router(std::shared_ptr<const adapter::account::Edition> edition,
                                          std::shared_ptr<infra::mq::EventBus> bus,
                                          infra::mq::CoreRequester* requester, platform::sql::Db db,
                                          std::shared_ptr<modelrouter::Invoker> invoker, config::Config cfg,
                                          SetupOptions opts);

}  // namespace malvoss::api::router
