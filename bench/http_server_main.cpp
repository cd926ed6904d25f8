// The HTTP server under load for bench/http_wrk.sh: a trivial JSON route on our server.
//
//   http_server_main <port> <threads> [shards|pool]
//
// Serves GET /json with {"status":"ok"} and a newline until SIGINT or SIGTERM. "shards" (the
// default, as in the process modes) runs <threads> single-threaded runtimes and deals the
// connections out to them; "pool" runs every connection on one runtime with <threads> threads.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/http_server_json.hpp"
#include "platform/httpd/router.hpp"

namespace {

struct Health {
  std::string status;
  static constexpr auto json_record() {
    using namespace malvoss::platform;
    return json::record("Health", json::field("status", &Health::status));
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace malvoss::platform;
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <port> <threads> [shards|pool]\n", argv[0]);
    return 2;
  }
  const auto threads = static_cast<std::size_t>(std::atoi(argv[2]));
  const bool shards = argc < 4 || std::string(argv[3]) != "pool";
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the runtime's threads inherit the mask

  std::optional<IoShards> sharded;
  std::optional<IoRuntime> pool;
  if (shards) sharded.emplace(threads);
  else pool.emplace(threads);
  std::vector<IoRuntime*> use = shards ? sharded->runtimes() : std::vector<IoRuntime*>{&*pool};
  httpd::Router router;
  router.handle("GET /json", [](httpd::Request&, httpd::Response& res) -> Awaitable<void> {
    httpd::write_json(res, 200, Health{"ok"});
    co_return;
  });
  httpd::Server server(use, router.handler());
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
