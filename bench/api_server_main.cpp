// The server API's engine under load for bench/api_wrk.sh: the whole global chain in front of
// GET /healthz (outside it), POST /v1/ClientVersionReport (anonymous or with a bearer token).
//
//   api_server_main <port> <cores> [bare <report bytes>]
//
// The token parser accepts "Bearer bench-user" as user 7 of organisation 3: an in-memory check
// that waits on nothing, so it runs in place as the built-in parser's worker tokens do (user
// tokens with a database still go to the blocking pool). The `client_update` section sets a desktop
// minimum of 1.4.0, so a curl with "X-Tovrin-Client-App: desktop" and an old version sees the
// 426. Access lines go to stdout, written off the request threads as the server writes them.
//
// "bare" serves the same two routes on a plain router with none of the chain: the report route
// reads the body and answers the given bytes with the chain's headers. That is the HTTP server's
// own rate for the same exchange, the floor under what the chain costs.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/handler/handler.hpp"
#include "api/router/engine.hpp"
#include "core/logs/behind.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/router.hpp"

namespace {

using namespace malvoss;

class BenchParser final : public adapter::account::TokenParser {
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

}  // namespace

int main(int argc, char** argv) {
  const bool bare = argc == 5 && std::string_view(argv[3]) == "bare";
  if (argc != 3 && !bare) {
    std::fprintf(stderr, "usage: %s <port> <cores> [bare <report bytes>]\n", argv[0]);
    return 2;
  }
  const auto cores = static_cast<std::size_t>(std::atoi(argv[2]));
  // As the server does: access lines are written off the request threads.
  core::logs::write_fds_behind();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  platform::IoShards shards(cores);
  platform::BlockingPool pool(cores);
  config::ClientUpdateConfig cu;
  cu.desktop.min_supported_version = "1.4.0";
  cu.desktop.latest_version = "1.6.0";
  cu.desktop.update_url = "https://example.com/download";
  api::router::EngineOptions opts;
  opts.token_parser = std::make_shared<BenchParser>();
  opts.pool = &pool;
  opts.client_update = cu;
  api::router::Engine engine(std::move(opts));
  api::handler::register_client_update_routes(engine.v1(), cu);
  engine.registered("ClientUpdate", "Client update routes registered successfully");
  engine.register_swagger();
  platform::httpd::Router plain;
  const std::string report = bare ? argv[4] : "";
  if (bare) {
    plain.handle("GET /healthz", api::handler::health());
    plain.handle("POST /v1/ClientVersionReport",
                 [&report](platform::httpd::Request& req, platform::httpd::Response& res) -> platform::Awaitable<void> {
                   auto body = co_await req.read_body(1 << 20);
                   if (!body) co_return platform::httpd::error(res, "bad body", 400);
                   res.set_header("X-Request-Id", "0123456789abcdef0123456789abcdef");
                   res.set_header("Content-Type", "application/json; charset=utf-8");
                   res.write(report);
                 });
  }
  platform::httpd::Server server(shards, bare ? plain.handler() : engine.handler());
  if (auto st = server.listen("127.0.0.1:" + std::string(argv[1])); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  server.start();
  std::fprintf(stderr, "listening on %s\n", server.address().c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  server.close();
  return 0;
}
