// The model router under load for bench/modelrouter_wrk.sh, in front of an OpenAI-chat upstream.
//
//   modelrouter_main <port> <upstream root URL> [io threads] [pool threads]
//
// Upstream calls are awaited on the I/O threads; the pool serves only callers without async forms.
//
// Registers two entries on chat upstreams: "bench:r1" at <root>/whole/v1 (a fixed completion) and
// "bench-stream:r1" at <root>/stream/v1 (a fixed event stream); prints "key <credential>" for each,
// then serves the four entry routes under /v1 until SIGINT or SIGTERM.
//
// With MODELROUTER_MAIN_ENGINE=worker the routes are the worker's whole HTTP endpoint
// (worker/router: health and the MCP endpoint beside them), so modelrouter_wrk.sh can compare it
// with the standalone router: point BENCH_BASE_BIN at a folder whose modelrouter_main sets it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "llm/caller_http.hpp"
#include "llmprotocol/adapter.hpp"
#include "modelrouter/router.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/router.hpp"
#include "worker/mcp/mcp.hpp"
#include "worker/router/router.hpp"

int main(int argc, char** argv) {
  using namespace malvoss;
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s <port> <upstream root URL> [io threads] [pool threads]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[2];
  const auto io_threads = static_cast<std::size_t>(argc > 3 ? std::atoi(argv[3]) : 1);
  const auto pool_threads = static_cast<std::size_t>(argc > 4 ? std::atoi(argv[4]) : 256);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the runtime's threads inherit the mask

  llmprotocol::init(platform::system_clock());
  auto store = std::make_shared<modelrouter::ModelStore>();
  store->set_caller(std::make_shared<llm::CallerHTTP>(platform::http::Client{}, nullptr));
  for (auto [name, path] : {std::pair{"bench:r1", "/whole"}, std::pair{"bench-stream:r1", "/stream"}}) {
    modelrouter::UpstreamConfig c;
    c.model_name = name;
    c.provider = "openai";
    c.base_url = root + path;
    c.base_url_has_v1 = true;  // the caller adds "/v1"
    c.api_key = "upstream-key";
    auto key = store->put(c);
    if (!key) {
      std::fprintf(stderr, "%s\n", key.error().message().c_str());
      return 1;
    }
    std::printf("key %s %s\n", name, key->c_str());
  }
  platform::IoRuntime rt{io_threads};
  std::optional<platform::BlockingPool> pool;  // the worker's engine brings its own
  platform::httpd::Router router;
  std::unique_ptr<worker::router::Engine> engine;
  const char* mode = std::getenv("MODELROUTER_MAIN_ENGINE");
  if (mode != nullptr && std::string(mode) == "worker") {
    // The worker's endpoint reads the capture switch from the environment; it is unset here.
    engine = worker::router::setup_router(store, "bench-mcp-token", std::make_shared<worker::mcp::RunToolContexts>(),
                                          {.model_pool_threads = pool_threads});
  } else {
    auto g = router.group("/v1");
    modelrouter::RouterOptions opts;
    opts.debug_enabled = [] { return false; };
    pool.emplace(pool_threads);
    modelrouter::register_routes(g, store, *pool, opts);
  }
  platform::httpd::Server server(rt, engine ? engine->handler() : router.handler());
  if (auto st = server.listen("127.0.0.1:" + std::string(argv[1])); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  server.start();
  std::printf("listening on %s\n", server.address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.close();
  return 0;
}
