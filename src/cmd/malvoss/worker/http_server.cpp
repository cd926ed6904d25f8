/*
 * Runs the worker's HTTP endpoint. Start-up builds the router, binds the address in the caller's
 * thread and then leaves serving to a coroutine on the first shard. The returned object owns all
 * of this through Impl, and the coroutine works on the same Impl through a plain pointer. A shared
 * flag tells it whether the end of serving was asked for. The two address helpers apply the same
 * default and loopback rule to the bind address and to the URL given to clients.
 */
#include "cmd/malvoss/worker/http_server.hpp"

#include <fmt/format.h>

#include <atomic>

#include "core/logs/logs.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/text/text.hpp"
#include "worker/router/router.hpp"

namespace malvoss::cmd::worker {

namespace router = ::malvoss::worker::router;

// Members are destroyed in reverse order, so the server goes before the shards it runs on and the
// engine whose handler it calls.
struct WorkerHttpServer::Impl {
  std::unique_ptr<router::Engine> engine;
  platform::IoShards shards;
  std::unique_ptr<platform::httpd::Server> server;
  std::atomic<bool> shutting_down{false};

  explicit Impl(std::size_t n) : shards(n) {}
};

WorkerHttpServer::WorkerHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WorkerHttpServer::~WorkerHttpServer() {
  if (!impl_) return;
  // Set before the close, so the serving coroutine does not log the stop as unexpected.
  impl_->shutting_down = true;
  impl_->server->close();
  impl_->server.reset();
  impl_->shards.stop();
}

std::string WorkerHttpServer::address() const { return impl_->server->address(); }

platform::Status WorkerHttpServer::shutdown(const platform::Context& ctx) {
  impl_->shutting_down = true;
  return impl_->server->shutdown(ctx);
}

std::string worker_listen_address(std::string_view listen_addr) {
  std::string addr = listen_addr.empty() ? std::string(kDefaultListenAddr) : std::string(listen_addr);
  if (addr.starts_with(":")) addr = "127.0.0.1" + addr;
  return addr;
}

std::string build_worker_mcp_url(std::string_view listen_addr) {
  std::string addr(platform::trim_space(listen_addr));
  if (addr.empty()) addr = kDefaultListenAddr;
  if (addr.starts_with("http://") || addr.starts_with("https://")) {
    while (!addr.empty() && addr.back() == '/') addr.pop_back();
    return addr + "/v1/mcp";
  }
  if (addr.starts_with(":")) addr = "127.0.0.1" + addr;
  return "http://" + addr + "/v1/mcp";
}

platform::Result<std::unique_ptr<WorkerHttpServer>> start_worker_http_server(
    std::string_view listen_addr, std::shared_ptr<modelrouter::ModelStore> store, std::string mcp_token,
    std::shared_ptr<const ::malvoss::worker::agentrun::RunToolContexts> run_contexts) {
  const std::string addr = worker_listen_address(listen_addr);
  auto impl = std::make_unique<WorkerHttpServer::Impl>(0);
  impl->engine = router::setup_router(std::move(store), std::move(mcp_token), std::move(run_contexts));
  impl->server = std::make_unique<platform::httpd::Server>(impl->shards, impl->engine->handler());
  if (auto st = impl->server->listen(addr); !st) {
    return platform::fail(platform::Error::with_causes(fmt::format("listen on {}: {}", addr, st.error().message()),
                                                       {st.error()}));
  }
  // Moving the unique_ptr below does not move the Impl itself, so this pointer stays valid in the
  // coroutine.
  auto* raw = impl.get();
  // The lambda captures nothing and takes the pointer as a parameter: parameters are copied into
  // the coroutine frame, while captures would vanish with the temporary lambda at the first
  // suspension.
  impl->shards.at(0).spawn(
      [](WorkerHttpServer::Impl* s) -> platform::Awaitable<void> {
        core::logs::infof("Worker HTTP server listening on {}", s->server->address());
        auto st = co_await s->server->serve();
        // Three ends count as normal or asked for: success, a shutdown in progress and
        // ErrServerClosed.
        if (!st && !s->shutting_down && !st.error().is(platform::httpd::ErrServerClosed)) {
          core::logs::errorf("Worker HTTP server stopped unexpectedly: {}", st.error().message());
        }
      }(raw),
      "worker http server");
  return std::make_unique<WorkerHttpServer>(std::move(impl));
}

}  // namespace malvoss::cmd::worker
