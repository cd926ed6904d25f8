// The server API's engine under load for bench/api_wrk.sh (bench/api_bench_engine.hpp): the whole
// global chain in front of GET /healthz (outside it), POST /v1/ClientVersionReport (anonymous or
// with a bearer token).
//
//   api_server_main <port> <cores> [bare <report bytes>]
//
// A curl with "X-Tovrin-Client-App: desktop" and a version under 1.4.0 sees the 426. Access lines
// go to stdout, written off the request threads as the server writes them.
//
// "bare" serves the same two routes on a plain router with none of the chain: the report route
// reads the body and answers the given bytes with the chain's headers. That is the HTTP server's
// own rate for the same exchange, the floor under what the chain costs.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "api_bench_engine.hpp"
#include "core/logs/behind.hpp"

using namespace malvoss;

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
  bench::BenchEngine engine(pool);
  std::optional<bench::BareRouter> plain;
  if (bare) plain.emplace(argv[4]);
  platform::httpd::Server server(shards, bare ? plain->handler() : engine.handler());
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
