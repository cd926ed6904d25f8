// The server API's engine as bench/api_server_main serves it and bench/api_chain_bench measures
// it: the whole global chain in front of POST /v1/ClientVersionReport, /healthz outside it, and
// beside it the "bare" router serving the same two routes with none of the chain.
//
// The token parser accepts "Bearer bench-user" as user 7 of organisation 3: an in-memory check
// that waits on nothing, so it runs in place as the built-in parser's worker tokens do (user
// tokens with a database still go to the blocking pool). The `client_update` section sets a
// desktop minimum of 1.4.0, so an old desktop version sees the 426.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/handler/handler.hpp"
#include "api/router/engine.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::bench {

class BenchTokenParser final : public adapter::account::TokenParser {
 public:
  platform::Result<adapter::account::IssuedWorkerToken> issue_worker(const platform::Context&, std::uint64_t,
                                                                      std::uint64_t, std::string_view) const override {
    return platform::fail(platform::Error::make("not supported"));
  }
  platform::Result<types::Caller> parse_user(const platform::Context&, std::string_view token) const override {
    if (token == "bench-user") return types::Caller{7, 3, 0, "user", types::kAuthStateSucc};
    return platform::fail(platform::Error::make("token is malformed"));
  }
  platform::Result<types::Caller> parse_worker(const platform::Context&, std::string_view) const override {
    return platform::fail(platform::Error::make("token has invalid audience"));
  }
  bool parse_never_waits(bool) const override { return true; }
};

inline config::ClientUpdateConfig bench_client_update() {
  config::ClientUpdateConfig cu;
  cu.desktop.min_supported_version = "1.4.0";
  cu.desktop.latest_version = "1.6.0";
  cu.desktop.update_url = "https://example.com/download";
  return cu;
}

inline api::router::EngineOptions bench_engine_options(platform::BlockingPool& pool) {
  api::router::EngineOptions opts;
  opts.token_parser = std::make_shared<BenchTokenParser>();
  opts.pool = &pool;
  opts.client_update = bench_client_update();
  return opts;
}

// The engine with the client-update routes and the Swagger document, as the server registers them.
class BenchEngine {
 public:
  explicit BenchEngine(platform::BlockingPool& pool) : engine_(bench_engine_options(pool)) {
    const auto cu = bench_client_update();
    api::handler::register_client_update_routes(engine_.v1(), cu);
    engine_.registered("ClientUpdate", "Client update routes registered successfully");
    engine_.register_swagger();
  }
  platform::httpd::Handler handler() const { return engine_.handler(); }

 private:
  api::router::Engine engine_;
};

// The two routes on a plain router: the report route reads the body and answers `report` with the
// chain's headers. The HTTP server's own cost for the same exchange, the floor under the chain's.
class BareRouter {
 public:
  explicit BareRouter(std::string report) : report_(std::move(report)) {
    router_.handle("GET /healthz", api::handler::health());
    router_.handle("POST /v1/ClientVersionReport",
                   [this](platform::httpd::Request& req, platform::httpd::Response& res) -> platform::Awaitable<void> {
                     auto body = co_await req.read_body(1 << 20);
                     if (!body) co_return platform::httpd::error(res, "bad body", 400);
                     res.set_header("X-Request-Id", "0123456789abcdef0123456789abcdef");
                     res.set_header("Content-Type", "application/json; charset=utf-8");
                     res.write(report_);
                   });
  }
  platform::httpd::Handler handler() const { return router_.handler(); }

 private:
  std::string report_;
  platform::httpd::Router router_;
};

}  // namespace malvoss::bench
