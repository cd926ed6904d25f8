/*
 * Builds the worker's HTTP routes and answers its health check. setup_router makes an Engine,
 * whose constructor puts the health route, the MCP routes and the model routes on one router;
 * requests later reach them through Engine::handler(). worker_health reads the process-wide
 * identity on each request, so its answer follows the ids as they are set.
 */
#include "worker/router/router.hpp"

#include "core/logs/logs.hpp"
#include "modelrouter/router.hpp"
#include "platform/httpd/http_server_json.hpp"
#include "worker/identity/identity.hpp"

namespace malvoss::worker::router {

namespace {

struct HealthResponse {
  std::string status;
  bool healthy = false;
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;

  // The order here is the order of the keys in the body, which the tests compare as text.
  static constexpr auto json_record() {
    using T = HealthResponse;
    return platform::json::record(
        "healthResponse", platform::json::field("status", &T::status), platform::json::field("healthy", &T::healthy),
        platform::json::field("org_id", &T::org_id), platform::json::field("worker_id", &T::worker_id));
  }
};

}  // namespace

platform::Awaitable<void> worker_health(platform::httpd::Request&, platform::httpd::Response& res) {
  // No profile yet counts as both ids 0. Ids 7 and 0 are still unhealthy, 7 and 3 are healthy.
  auto profile = identity::get();
  HealthResponse h;
  h.org_id = profile ? profile->org_id : 0;
  h.worker_id = profile ? profile->worker_id : 0;
  h.healthy = h.org_id != 0 && h.worker_id != 0;
  h.status = h.healthy ? "healthy" : "unhealthy";
  platform::httpd::write_json(res, h.healthy ? 200 : 503, h);
  co_return;
}

Engine::Engine(std::shared_ptr<modelrouter::ModelStore> store, std::string mcp_token,
               std::shared_ptr<const agentrun::RunToolContexts> run_contexts, RouterOptions options)
    : model_pool_(std::make_unique<platform::BlockingPool>(options.model_pool_threads)) {
  router_.handle("GET /health", worker_health);
  auto v1 = router_.group("/v1");
  mcp::register_routes(v1, mcp::new_server_with_token(std::move(mcp_token), std::move(run_contexts), options.mcp));
  // The pool is passed by reference; model_pool_ is declared before router_ and so is destroyed
  // after it.
  modelrouter::register_routes(v1, std::move(store), *model_pool_);
  core::logs::infof("Worker router initialized: health, /v1/mcp, /v1/chat/completions, /v1/messages, /v1/responses");
}

std::unique_ptr<Engine> setup_router(std::shared_ptr<modelrouter::ModelStore> store, std::string mcp_token,
                                     std::shared_ptr<const agentrun::RunToolContexts> run_contexts,
                                     RouterOptions options) {
  return std::make_unique<Engine>(std::move(store), std::move(mcp_token), std::move(run_contexts), std::move(options));
}

}  // namespace malvoss::worker::router
