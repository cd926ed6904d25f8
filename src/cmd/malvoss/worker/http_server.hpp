// The worker's local HTTP endpoint: "/health", the MCP server under "/v1/mcp" and the model
// router's routes, served on one single-threaded runtime per core.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::modelrouter {
class ModelStore;
}
namespace malvoss::worker::agentrun {
class RunToolContexts;
}

namespace malvoss::cmd::worker {

inline constexpr std::string_view kDefaultListenAddr = ":8081";

// The address the server binds: blank is ":8081"; an address without a host (":8081") binds
// loopback, since the endpoint hands out model access; a host given is used as typed.
std::string worker_listen_address(std::string_view listen_addr);

// The MCP URL the coding CLIs are given: a URL keeps its scheme and host (trailing "/" dropped);
// ":port" gets "127.0.0.1" in front; "/v1/mcp" appended.
std::string build_worker_mcp_url(std::string_view listen_addr);

class WorkerHttpServer {
 public:
  ~WorkerHttpServer();
  WorkerHttpServer(const WorkerHttpServer&) = delete;
  WorkerHttpServer& operator=(const WorkerHttpServer&) = delete;

  // The bound address, "127.0.0.1:8081".
  std::string address() const;
  // Graceful: running requests finish until ctx ends, then the rest are closed.
  platform::Status shutdown(const platform::Context& ctx);

  struct Impl;
  explicit WorkerHttpServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Listens before it returns ("listen on %s: %w"), so a taken port stops the start-up; serving
// runs in the background until shutdown.
platform::Result<std::unique_ptr<WorkerHttpServer>> start_worker_http_server(
    std::string_view listen_addr, std::shared_ptr<modelrouter::ModelStore> store, std::string mcp_token,
    std::shared_ptr<const ::malvoss::worker::agentrun::RunToolContexts> run_contexts);

}  // namespace malvoss::cmd::worker
