// The worker's one local HTTP endpoint: GET "/health" for supervisors, the MCP endpoint under
// "/v1/mcp" with its token check, and the model router's routes under "/v1" with their own
// per-run credential check (and no MCP token check).
#pragma once

#include <memory>
#include <string>

#include "modelrouter/store.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"
#include "worker/agentrun/run_tool_contexts.hpp"
#include "worker/mcp/mcp.hpp"

namespace malvoss::worker::router {

struct RouterOptions {
  // Threads for model-router callers whose upstream calls block.
  std::size_t model_pool_threads = 64;
  mcp::ServerOptions mcp{};
};

// The routes and what they own. No request log or recovery middleware: the server answers a
// throwing handler with 500 and goes on.
class Engine {
 public:
  Engine(std::shared_ptr<modelrouter::ModelStore> store, std::string mcp_token,
         std::shared_ptr<const agentrun::RunToolContexts> run_contexts, RouterOptions options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Serves through the routes; the engine must outlive it.
  platform::httpd::Handler handler() const { return router_.handler(); }
  platform::httpd::Router& router() noexcept { return router_; }

 private:
  std::unique_ptr<platform::BlockingPool> model_pool_;
  platform::httpd::Router router_;
};

std::unique_ptr<Engine> setup_router(std::shared_ptr<modelrouter::ModelStore> store, std::string mcp_token,
                                     std::shared_ptr<const agentrun::RunToolContexts> run_contexts,
                                     RouterOptions options = {});

// GET "/health": 200 {"status":"healthy","healthy":true,"org_id":…,"worker_id":…} once the
// worker identity has both ids, else 503 with "unhealthy" and false.
platform::Awaitable<void> worker_health(platform::httpd::Request& req, platform::httpd::Response& res);

}  // namespace malvoss::worker::router
