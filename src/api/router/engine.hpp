// The server API's engine:
//
//   api::router::Engine engine({.token_parser = parser, .pool = &pool, .client_update = cfg.client_update});
//   handler::register_client_update_routes(engine.v1(), cfg.client_update);
//   engine.registered("ClientUpdate", "Client update routes registered successfully");
//   ...every family...
//   engine.register_swagger();                  // last: the document lists what came before
//   httpd::Server server(shards, engine.handler());
//
// GET "/healthz" is registered before the chain, so it runs with none. Every other route, and
// every request that matches no route, passes CORS → caller → request id → client-update gate →
// access log → recovery. No 405 answers and no path-cleaning redirects: the router's plain 404.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/account/token_parser.hpp"
#include "api/middleware/middleware.hpp"
#include "config/server.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::api::router {

namespace httpd = platform::httpd;

struct EngineOptions {
  std::shared_ptr<const adapter::account::TokenParser> token_parser;
  platform::BlockingPool* pool = nullptr;  // runs the token parses; must outlive the engine
  std::optional<config::ClientUpdateConfig> client_update;
  std::vector<std::string> cors_origins;  // besides the environment's
  middleware::EnvLookup env = middleware::process_env;  // read once for CORS
  middleware::CallerOptions caller{};
  middleware::LoggerOptions logger{};
  // The Swagger document's "host".
  std::string swagger_host = "localhost:8080";
};

// The suffixes of the routes the access log skips.
inline const std::vector<std::string> kAccessLogSkip = {".Ping", "metrics",
                                                        "/plugins/mcp/oauth/:platform_code/callback"};

class Engine {
 public:
  explicit Engine(EngineOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  httpd::Router& router() noexcept;
  // "/v1", anyone.
  httpd::Group& v1() noexcept;
  // "/v1" behind require_caller_org.
  httpd::Group& org() noexcept;
  // "/v1/static".
  httpd::Group& static_group() noexcept;

  // Logs `message` at info level and files the routes registered since the last call under
  // `tag` in the API document.
  void registered(std::string_view tag, std::string_view message);
  // GET "/v1/swagger/*any": "index.html" (the UI), "doc.json" (the document), the UI's assets.
  void register_swagger();
  // The Swagger 2.0 document of the routes under "/v1" registered so far.
  std::string swagger_document() const;

  // Serves through the engine, which must outlive it.
  httpd::Handler handler() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace malvoss::api::router
