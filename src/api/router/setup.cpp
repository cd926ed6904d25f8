/*
 * Assembles the server API into one Composition: it builds the services from the edition, the
 * database, the bus and the configuration, registers their routes on the engine, and starts the
 * background consumers. Each service is made just before the routes that use it, and a
 * registered() call after each family files its routes in the API document. The session service,
 * the permission service, the bus and the database handle are shared between the routes and the
 * consumer threads. The message poster is wired after the dispatcher, because a queued message
 * wakes it, and the Swagger routes come last. Destroying the Composition joins the threads before
 * the services go.
 */
#include "api/router/setup.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "adapter/account/edition.hpp"
#include "adapter/permission/service.hpp"
#include "api/handler/account.hpp"
#include "api/handler/automation.hpp"
#include "api/handler/feedback.hpp"
#include "api/handler/file.hpp"
#include "api/handler/storage.hpp"
#include "api/handler/auth.hpp"
#include "api/handler/guard.hpp"
#include "api/handler/handler.hpp"
#include "api/handler/llm_model.hpp"
#include "api/handler/marketplace.hpp"
#include "api/handler/plugin.hpp"
#include "api/handler/project.hpp"
#include "api/handler/project_file.hpp"
#include "api/handler/frontend_event.hpp"
#include "api/handler/session.hpp"
#include "api/handler/small_routes.hpp"
#include "api/handler/stream.hpp"
#include "api/handler/task.hpp"
#include "api/handler/teammate.hpp"
#include "chatflow/model.hpp"
#include "core/logs/logs.hpp"
#include "infra/filestore/filestore.hpp"
#include "infra/git/gitea.hpp"
#include "infra/mq/bus.hpp"
#include "infra/providers/baidunetdisk/baidunetdisk.hpp"
#include "llm/manager_db.hpp"
#include "llm/model_service.hpp"
#include "llm/recorder.hpp"
#include "llm/usage.hpp"
#include "modelrouter/invoker.hpp"
#include "platform/http/outbound_guard.hpp"
#include "service/automation/scheduler.hpp"
#include "service/conversation/dispatcher.hpp"
#include "service/conversation/poster.hpp"
#include "runnable/projectors.hpp"
#include "service/conversation/session_service.hpp"
#include "service/conversation/work_title.hpp"
#include "service/deployment/provisioning.hpp"
#include "service/deployment/reconciler.hpp"
#include "service/deployment/resolution.hpp"
#include "service/deployment/status_query.hpp"
#include "service/feedback/feedback.hpp"
#include "service/file/file.hpp"
#include "service/plugin/access.hpp"
#include "service/plugin/connector_oauth.hpp"
#include "service/plugin/managed_credentials.hpp"
#include "service/plugin/service.hpp"
#include "service/plugin/skill_package_consumer.hpp"
#include "service/plugin/skill_translation.hpp"
#include "service/project/project.hpp"
#include "service/task/task.hpp"
#include "service/teammate/assistant.hpp"
#include "service/teammate/template.hpp"
#include "worker/scheduler.hpp"
#include "worker/scheduler/scheduler.hpp"

namespace malvoss::api::router {

namespace logs = core::logs;
namespace conv = service::conversation;
namespace deployment = service::deployment;
namespace plugin = service::plugin;
using platform::Context;
using platform::Status;

namespace {

// The LLM model routes' organisation-creator check, over the edition's organisation repository.
class OrgRepoCreatorChecker final : public llm::OrgCreatorChecker {
 public:
  explicit OrgRepoCreatorChecker(std::shared_ptr<const adapter::account::OrgRepository> orgs)
      : orgs_(std::move(orgs)) {}
  platform::Result<bool> is_org_creator(const Context& ctx, std::uint64_t org_id, std::uint64_t uin) override {
    // Without a repository the answer is an error and not false, so the caller can tell "cannot
    // say" from "not the creator".
    if (!orgs_) return platform::fail("organization repository unavailable");
    return orgs_->is_org_creator(ctx, org_id, uin);
  }

 private:
  std::shared_ptr<const adapter::account::OrgRepository> orgs_;
};

// A project switching a plugin on asks the plugin catalogue's access rule.
class PluginCatalogueAccess final : public service::project::ProjectPluginAccess {
 public:
  Status require_action(const Context& ctx, const platform::sql::Db& db, std::uint64_t org, std::uint64_t uin,
                        const types::Plugin& p, std::string_view action) const override {
    // The rule runs on the database handle the caller passes in, and its status goes back
    // unchanged, so a refusal stops the switch-on with the catalogue's own reason.
    return plugin::require_plugin_action(ctx, db, org, uin, p, action);
  }
};

// The guard every client that reaches a tenant-chosen address goes through.
std::shared_ptr<const platform::http::OutboundGuard> outbound_guard(const config::Config& cfg) {
  std::vector<std::string> allowed;
  if (cfg.server) allowed = cfg.server->outbound_allowed_networks;
  // If create() refuses the list, none of the configured networks is kept, not even the valid
  // ones: the fallback below starts from an empty list, the same one a missing server section
  // gives.
  auto g = platform::http::OutboundGuard::create(allowed);
  if (g) return *g;
  logs::errorf("Invalid server.outbound_allowed_networks, internal addresses stay refused: {}", g.error().message());
  auto none = platform::http::OutboundGuard::create({});
  // Null is left for the case that even the empty list is refused.
  return none ? *none : nullptr;
}

// A background consumer on a thread of its own; nothing it throws leaves the thread.
std::jthread background(std::string name, std::function<void()> body) {
  // The closure owns the name and the body, since the caller's copies are gone once this returns.
  // The catches are needed because an exception that leaves a thread function ends the process
  // through std::terminate.
  return std::jthread([name = std::move(name), body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      logs::errorf("{} stopped: {}", name, e.what());
    } catch (...) {
      logs::errorf("{} stopped", name);
    }
  });
}

}  // namespace

Composition::Composition() = default;

Composition::~Composition() {
  // The consumers end with their context; join them before the services they use go.
  automation.reset();
  // Nothing here cancels the context: the owner of opts.ctx has to do that first, or join() waits
  // on a consumer that is still running. std::jthread would join by itself, but during member
  // destruction, when services declared after the list would already be gone.
  for (auto& t : tasks) {
    // Joining a thread that is not joinable throws, and an exception leaving a destructor ends the
    // process.
    if (t.joinable()) t.join();
  }
}

// The edition and opts.pool must be non-null, because both are dereferenced without a check. A
// worker launcher or a Gitea client that cannot be set up leaves a null member and the server
// still comes up without it. The numbered steps are not in numeric order where a later one is
// needed earlier: the token parser of step 5 has to exist before the engine of step 1.
std::unique_ptr<Composition> setup_router(std::shared_ptr<const adapter::account::Edition> edition,
                                          std::shared_ptr<infra::mq::EventBus> bus,
                                          infra::mq::CoreRequester* requester, platform::sql::Db db,
                                          std::shared_ptr<modelrouter::Invoker> invoker, config::Config cfg,
                                          SetupOptions opts) {
  auto out = std::make_unique<Composition>();
  Composition& c = *out;
  platform::BlockingPool& pool = *opts.pool;
  // Without a server section the consumers run; only an explicit true turns them off.
  const bool consumers_off = cfg.server && cfg.server->disable_event_consumers;
  // The session service and the poster both get this flag, so they agree with step 16 on whether a
  // dispatcher runs in this process.
  const bool dispatch_enabled = !consumers_off;
  // Refers to a parameter of this function, so the thread closures below capture it by value and
  // each holds its own Context; a captured reference would dangle after the return.
  const Context& bg = opts.ctx;
  // One guard serves the chat clients, the plugin service and the marketplace, so the same
  // networks are open to all of them.
  auto guard = outbound_guard(cfg);

  // 1. The engine with its health route; 6. the six global middleware (the engine's chain).
  // 5. From the edition, once.
  auto token_parser = edition->token_parser();
  auto auth_provider = edition->auth();
  auto user_repo = edition->user();
  auto org_repo = edition->org();
  EngineOptions eo;
  eo.token_parser = token_parser;
  // The engine throws std::invalid_argument if the parser or the pool is null. The extra CORS
  // origins are not set here, so the allowed ones come from the environment.
  eo.pool = &pool;
  eo.client_update = cfg.client_update;
  eo.swagger_host = opts.swagger_host;
  c.engine = std::make_unique<Engine>(std::move(eo));
  Engine& engine = *c.engine;

  // 2. The worker launcher.
  if (cfg.scheduler) {
    auto launcher = worker::scheduler::new_scheduler(cfg.scheduler);
    if (launcher) {
      c.launcher = std::shared_ptr<worker::WorkerScheduler>(std::move(*launcher));
    } else {
      // Not fatal: the launcher stays null, the assistant service is handed that null, and the
      // deployment reconciler of step 16 is not started.
      logs::errorf("Worker scheduler initialization failed: {}", launcher.error().message());
    }
  }

  // 3. Worker provisioning, only with a database.
  if (db.is_open()) c.provisioning = std::make_shared<const deployment::WorkerProvisioningService>(db, cfg.scheduler);

  // 4. Gitea: version-checked, or none.
  c.gitea = infra::git::client_from_config(cfg.gitea, nullptr, &bg);
  // Null without a Gitea client; the session service, the project service and the poster are all
  // given the same pointer.
  auto repositories = c.gitea ? service::project::new_gitea_repository_client(c.gitea) : nullptr;
  // Copied to the heap because cfg is a parameter and ends with this function, while the session
  // service and the poster share this section.
  auto gitea_cfg = cfg.gitea ? std::make_shared<const config::GiteaConfig>(*cfg.gitea) : nullptr;

  // 7. Skill display translation.
  auto translator = plugin::new_default_skill_description_translator(db, chatflow::new_chat_http_client(guard));
  // Filled in before it is shared: the plugin service, the marketplace and the project service all
  // translate through this one object.
  auto display = std::make_shared<plugin::SkillDisplayTranslationService>();
  display->db = db;
  display->translator = translator;
  c.display_translation = display;

  // 8. Managed credentials: "quelbo" from the edition's issuer, then the configured entries.
  c.managed_credentials =
      plugin::build_managed_credential_service(edition->api_key_issuer(), cfg.managed_credentials, opts.env);

  // 9. The cloud-drive OAuth manager.
  infra::providers::baidunetdisk::ClientOptions drive;
  // An empty override keeps the default host. The options are used again for the marketplace's
  // manager, so an override holds for both.
  if (!opts.cloud_drive_oauth_host.empty()) drive.oauth_host = opts.cloud_drive_oauth_host;
  // The plugin service and the poster's token refresher share this manager, so tokens are
  // refreshed by the one that also serves the plugin routes.
  auto oauth = plugin::new_connector_oauth_manager(drive);

  // 10. The plugin service; the file service.
  auto plugins = std::make_shared<plugin::PluginServiceImpl>();
  plugins->db = db;
  plugins->api_key_issuer = edition->api_key_issuer();
  plugins->managed_credentials = c.managed_credentials;
  plugins->user_repo = user_repo;
  plugins->oauth = oauth;
  plugins->display_translation = display;
  plugins->outbound_guard = guard;
  // One handler registers twice: the anonymous reads on the open group here, the upload route on
  // the organisation group in step 13.
  handler::FileHandler files(service::file::new_file_service(db), pool);

  // 11. The anonymous "/v1" families.
  auto& v1 = engine.v1();
  handler::PluginHandler(plugins, pool).register_oauth_callback_routes(v1);
  // Has to follow its routes directly, because it files whatever was registered since the last
  // call. Without it the callback routes would be listed under "Auth".
  engine.registered("Plugins", "Plugin OAuth callback routes registered successfully");
  handler::AuthHandler(auth_provider, pool).register_routes(v1);
  engine.registered("Auth", "Auth routes registered successfully");
  handler::WorkerAuthHandler(token_parser, pool).register_routes(v1);
  engine.registered("Workers", "Worker auth routes registered successfully");
  handler::register_client_update_routes(v1, cfg.client_update);
  engine.registered("ClientUpdate", "Client update routes registered successfully");
  handler::register_frontend_event_routes(v1);
  engine.registered("FrontendEvents", "Frontend event routes registered successfully");
  handler::register_global_routes(v1, *edition, cfg.auth ? &*cfg.auth : nullptr);
  engine.registered("Global", "Global routes registered successfully");
  files.register_anonymous_routes(v1);
  engine.registered("Files", "File anonymous read routes registered successfully");
  // Kept in the Composition because the report route and the usage consumer of step 16 record
  // through the same object.
  c.call_recorder = std::make_shared<llm::RecorderDb>(db);
  llm::register_usage_route(v1, c.call_recorder);
  engine.registered("LLMUsage", "LLM usage report route registered successfully");

  // 12. Permissions; the organisation-required group.
  c.permissions = adapter::permission::new_permission_service(db);
  // The session, project, project file and task handlers all take these guards, so one permission
  // service decides for the four.
  handler::PermGuards guards(c.permissions, pool, handler::perm_caller_via_db(db));
  auto& org = engine.org();

  // 13. The organisation families, each service just before its routes.
  handler::DigitalAssistantHandler(
      service::teammate::new_digital_assistant_service(db, c.launcher, c.provisioning, user_repo), pool)
      .register_routes(org);
  engine.registered("DigitalAssistants", "Digital assistant routes registered successfully");
  handler::AITeammateTemplateHandler(service::teammate::new_ai_teammate_template_service(db), pool)
      .register_routes(org);
  engine.registered("AITeammateTemplates", "AI teammate template routes registered successfully");
  auto models = llm::new_manager(db, chatflow::new_chat_http_client(guard));
  handler::LLMModelHandler(
      std::make_shared<llm::ContractAdapter>(models, std::make_shared<OrgRepoCreatorChecker>(org_repo)), pool)
      .register_routes(org);
  engine.registered("LLMModels", "LLM model routes registered successfully");

  // Shared by the session service, the project service and the poster, so all three infer the same
  // assistant.
  auto inferrer = std::make_shared<const deployment::DefaultAssistantInferrer>(1);
  c.sessions = conv::new_session_service(db, c.permissions, bus, inferrer, repositories, gitea_cfg, cfg.env, invoker,
                                         user_repo, org_repo, dispatch_enabled);
  // Set after construction because the hook is made from the finished service.
  c.sessions->first_turn_title = conv::first_turn_work_title_hook(c.sessions, pool);
  handler::SessionHandler(c.sessions, guards, pool).register_routes(org);
  // Three sets of routes are registered before a single registered() call, so they all appear
  // under "Sessions".
  handler::register_session_event_routes(org, c.sessions, guards);
  handler::GlobalEventsHandler(c.sessions).register_routes(org);
  engine.registered("Sessions", "Session routes registered successfully");

  service::project::ProjectServiceDeps pd;
  pd.db = db;
  pd.perm = c.permissions;
  pd.inferrer = inferrer;
  pd.gitea_client = repositories;
  pd.gitea_cfg = cfg.gitea;
  pd.env = cfg.env;
  pd.publisher = bus;
  pd.user_repo = user_repo;
  pd.plugin_access = std::make_shared<const PluginCatalogueAccess>();
  pd.display_translation = plugin::project_skill_display_translator(display);
  // The dependencies are moved out here; pd must not be read afterwards.
  auto projects = service::project::new_project_service(std::move(pd));
  handler::ProjectHandler(projects, guards, pool).register_routes(org);
  engine.registered("Projects", "Project routes registered successfully");

  handler::PermissionHandler(handler::new_permission_batch_checker(c.permissions), pool).register_routes(org);
  engine.registered("Permissions", "Permission routes registered successfully");
  handler::ProjectFileHandler(projects, guards, pool).register_routes(org);
  engine.registered("ProjectFiles", "Project file routes registered successfully");

  service::task::TaskServiceDeps td;
  td.db = db;
  // The task service needs the session service for its messenger, so the session family has to be
  // built first.
  td.perm = c.permissions;
  // The rework message goes through the session family's AddMessage.
  td.messenger = conv::new_session_task_messenger(c.sessions);
  handler::TaskHandler(service::task::new_task_service(std::move(td)), guards, pool).register_routes(org);
  engine.registered("Tasks", "Task routes registered successfully");

  handler::AutomationHandler(service::automation::new_automation_service({db, c.permissions, nullptr}), pool)
      .register_routes(org);
  engine.registered("Automations", "Automation routes registered successfully");
  files.register_routes(org);
  engine.registered("Files", "File upload route registered successfully");

  handler::OrgHandler(edition->org(), pool).register_routes(org);
  engine.registered("Organizations", "Organization routes registered successfully");
  handler::DepartmentHandler(edition->department(), pool).register_routes(org);
  engine.registered("Departments", "Department routes registered successfully");
  handler::UserHandler(edition->user(), pool).register_routes(org);
  engine.registered("Users", "User routes registered successfully");
  handler::PluginHandler(plugins, pool).register_routes(org);
  // The tag was already used for the OAuth callbacks. registered() lists it once and files both
  // sets of routes under it; "Files" works the same way.
  engine.registered("Plugins", "Plugin repository routes registered successfully");

  // The official marketplace: a plugin service of its own, without managed credentials or users.
  auto marketplace = std::make_shared<plugin::PluginServiceImpl>();
  marketplace->db = db;
  marketplace->oauth = plugin::new_connector_oauth_manager(drive);
  marketplace->display_translation = display;
  marketplace->outbound_guard = guard;
  handler::MarketplaceHandler(marketplace, pool).register_routes(org);
  engine.registered("Marketplace", "Official plugin marketplace routes registered successfully");

  // 14. Feedback.
  c.feedback = service::feedback::new_feedback_service(db, service::file::new_file_service(db), cfg.feishu, invoker,
                                                       user_repo);
  // On the open group, so a caller without an organisation is not turned away by
  // require_caller_org.
  handler::register_feedback_routes(v1, c.feedback, pool);
  engine.registered("Feedback", "Feedback routes registered successfully");

  // 15. Worker status.
  handler::WorkerOpsHandler(std::make_shared<const deployment::WorkerOpsService>(requester, std::chrono::seconds(3)),
                            pool)
      .register_routes(org);
  engine.registered("WorkerOps", "Worker ops routes registered successfully");

  // 16. Background consumers.
  if (consumers_off) {
    // On this branch c.dispatcher stays null, the five consumers below are not started, and step
    // 17 leaves out the wake-up and the automation scheduler.
    logs::infof("Session event consumers disabled by config");
  } else {
    c.dispatcher = std::make_shared<conv::ReliableTaskDispatcher>(
        db, bus, std::make_shared<const conv::SessionMessageTaskExpiryProjector>(db));
    auto dispatcher = c.dispatcher;
    // Each consumer has its own thread, so one that throws is logged and ends without stopping the
    // others. The captured pointer keeps the dispatcher alive while run() uses it.
    c.tasks.push_back(background("Reliable task outbox dispatcher", [dispatcher, bg] { dispatcher->run(bg); }));
    logs::infof("Reliable task outbox dispatcher started");
    // The projectors receive the session service as const, so they can only call its const
    // methods.
    std::shared_ptr<const conv::SessionService> sessions = c.sessions;
    auto projector_bus = bus;
    auto projector_db = db;
    c.tasks.push_back(background("Session run state projector", [sessions, projector_bus, projector_db, bg] {
      runnable::start_session_run_state_projector(bg, sessions, projector_bus, projector_db);
    }));
    logs::infof("Session run state projector started");
    c.tasks.push_back(background("Session run stream projector", [sessions, projector_bus, bg] {
      runnable::start_session_run_stream_projector(bg, sessions, projector_bus);
    }));
    logs::infof("Session run stream projector started");
    c.tasks.push_back(background("Task run state projector", [projector_bus, projector_db, bg] {
      runnable::start_task_run_state_projector(bg, projector_bus, projector_db);
    }));
    logs::infof("Task run state projector started");
    auto sub = bus;
    auto consumer_db = db;
    c.tasks.push_back(background("Skill package uploaded consumer", [sub, consumer_db, bg] {
      plugin::start_skill_package_uploaded_consumer(bg, consumer_db, *sub);
    }));
    logs::infof("Skill package uploaded consumer started");
  }
  {
    // Outside the switch above: with disable_event_consumers set, the usage consumer and the
    // reconciler below still run. The bus is dereferenced in this thread, so it must be non-null
    // in either setting.
    auto recorder = c.call_recorder;
    auto sub = bus;
    c.tasks.push_back(background("LLM usage consumer", [recorder, sub, bg] {
      // Lives on the thread's stack, so it lasts until start_usage_consumer returns.
      llm::BusUsageSubscriber usage_sub(*sub);
      llm::start_usage_consumer(bg, *recorder, usage_sub);
    }));
    logs::infof("LLM usage consumer started");
  }
  if (c.launcher) {
    // The reconciler gets a bare pointer to the launcher. The Composition owns the launcher and
    // joins this thread before its members are destroyed, which keeps the pointer valid.
    c.tasks.push_back(
        deployment::start_worker_deployment_reconciler(bg, db, c.launcher.get(), cfg.scheduler));
    logs::infof("Worker deployment reconciler started");
  }

  // 17. The poster of the session and automation families: the session service's collaborators,
  // each committed post waking the dispatcher at once.
  auto poster = std::make_shared<conv::MessagePoster>(conv::new_message_poster(
      db, c.permissions, bus, inferrer, repositories, gitea_cfg, cfg.env, user_repo, org_repo, dispatch_enabled));
  poster->token_refresher = plugin::new_connector_token_refresher(oauth);
  // Without the option the poster keeps its own default limit, and the copy below hands the same
  // value to the session service.
  if (opts.max_run_command_bytes) poster->max_run_command_bytes = *opts.max_run_command_bytes;
  if (c.dispatcher) {
    // The callback is stored in the poster and the session service; a weak pointer keeps them from
    // extending the dispatcher's life. Once it is gone, lock() gives null and the wake-up is
    // skipped.
    std::weak_ptr<conv::ReliableTaskDispatcher> wake = c.dispatcher;
    poster->on_queued = [wake] {
      if (auto d = wake.lock()) d->wake();
    };
  }
  c.poster = poster;
  // The session routes post through the session service's own poster: the same collaborators.
  c.sessions->token_refresher = poster->token_refresher;
  // These are copies, so the poster must be fully set up by now; a later change to it would not
  // reach the session routes. Without a dispatcher the copied on_queued is empty.
  c.sessions->max_run_command_bytes = poster->max_run_command_bytes;
  c.sessions->on_queued = poster->on_queued;
  if (!consumers_off) {
    service::automation::AutomationSchedulerDeps ad;
    ad.db = db;
    ad.section = cfg.automation_scheduler ? &*cfg.automation_scheduler : nullptr;
    // The scheduler posts through the same poster, so its messages wake the dispatcher too, which
    // is why it starts after the wiring above.
    ad.poster = poster;
    ad.gitea = c.gitea;
    c.automation = service::automation::start_automation_scheduler(bg, std::move(ad));
    // A null result means that no scheduler was started; it is not treated as an error, and the
    // reset() in the destructor accepts it.
    if (c.automation) logs::infof("Automation scheduler started");
  }

  // 18. The static group; the local driver's presigned consumption routes at the root.
  handler::register_static_routes(engine.static_group());
  engine.registered("Static", "Static routes registered successfully");
  // With another storage driver these routes do not exist and a request for them gets the router's
  // 404.
  if (infra::filestore::is_local()) {
    auto root = engine.router().group("");
    // Without a storage section the handler's default prefixes apply; a section that is present
    // replaces them as a whole.
    handler::register_presigned_routes(root, pool,
                                       cfg.storage ? cfg.storage->public_prefixes : handler::kDefaultPublicPrefixes);
    engine.registered("Storage", "Presigned consumption routes registered (local driver)");
  }
  // Takes its snapshot of the routes here, so a family registered below this line would be missing
  // from the document.
  engine.register_swagger();
  // Ownership moves but the object stays where it is on the heap, so pointers to its engine and
  // services remain valid.
  return out;
}

}  // namespace malvoss::api::router
