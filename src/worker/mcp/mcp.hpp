// The worker's MCP endpoint: the agent programs a run starts reach the worker's own tools
// (memory, skill_manage, artifact_declare) over MCP under "/v1/mcp".
//
// Two credentials guard it. The worker's MCP token (bearer or "X-API-Key") admits a request at
// all; a run's token ("X-Tovrin-Run-Token") names the run a tool call works for, so that the
// call lands in that run's task, turn and folders. The run preparation registers each run's
// ToolContext in RunToolContexts and its cleanup removes it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/base/error.hpp"
#include "platform/httpd/router.hpp"
#include "platform/mcp/mcp.hpp"
#include "tools/tool.hpp"
#include "worker/agentrun/run_tool_contexts.hpp"

namespace malvoss::worker::mcp {

inline constexpr std::string_view kServerName = "Tovrin";
inline constexpr std::string_view kServerVersion = "0.1.0";
// JSON-RPC error of a tools/call whose run token names no registered run.
inline constexpr int kUnknownRunCode = -32001;
inline constexpr std::string_view kUnknownRunMessage = "unknown run: missing or expired X-Tovrin-Run-Token";

// The registry of the runs' tool contexts, keyed by their tokens.
class RunToolContexts final : public agentrun::RunToolContexts {
 public:
  // A fresh 64-hex token; "" (which names nothing) when the random source fails.
  std::string add(tools::ToolContext tc) override;
  std::optional<tools::ToolContext> find(std::string_view token) const override;
  void remove(std::string_view token) override;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, tools::ToolContext> runs_;
};

// 32 random bytes as 64 lower-case hex digits; "" (with the warning "MCP: generate random token
// failed: …") when the random source fails, which refuses every request.
std::string new_random_token();
// The token a request presents: "Authorization" trimmed, after "Bearer " when it starts so,
// else the whole header; without one, "X-API-Key" trimmed.
std::string token_from_request(const platform::httpd::Request& req);
// Fails for an empty expected or presented token or unequal lengths, else compares every byte in
// constant time.
bool validate_token(std::string_view expected, std::string_view presented);
// OPTIONS passes; otherwise a request without the token ends with 401 {"error":"unauthorized"}.
platform::httpd::Middleware require_token(std::string expected);

// The MCP tool of `tool`: its schema with "intent" added under "properties" (not required).
platform::mcp::ToolDefinition to_mcp_tool(const tools::Tool& tool);
// Runs `tool` for the run the call's run token names (-32001 without one): "intent" removed,
// the rest re-encoded with sorted keys, Validate then Execute; failures are error results.
// Output that is a JSON object is a structured result, anything else text ("{}" when empty).
platform::mcp::ToolHandler to_mcp_handler(tools::ToolPtr tool, std::shared_ptr<const agentrun::RunToolContexts> runs);

// memory, skill_manage, artifact_declare; without skill_manage (and with the warning
// "MCP: skill_manage tool unavailable: …") when it cannot be made.
std::vector<tools::ToolPtr> new_tools();
std::vector<tools::ToolPtr> new_tools_from(tools::ToolPtr memory, platform::Result<tools::ToolPtr> skill_manage,
                                           tools::ToolPtr artifact_declare);

struct ServerOptions {
  // Threads the tool calls run on.
  std::size_t pool_threads = 16;
  platform::mcp::HttpOptions http{};
};

class Server {
 public:
  Server(std::vector<tools::ToolPtr> tools, std::shared_ptr<const agentrun::RunToolContexts> runs,
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  platform::mcp::Server& sdk() noexcept { return *sdk_; }
  platform::httpd::Handler http() { return http_->handler(); }
  const std::string& auth_token() const noexcept { return auth_token_; }
  // Before register_routes, which takes the token as it then is.
  void set_auth_token(std::string token) { auth_token_ = std::move(token); }

 private:
  std::unique_ptr<platform::BlockingPool> pool_;
  std::unique_ptr<platform::mcp::Server> sdk_;
  std::unique_ptr<platform::mcp::StreamableHttp> http_;
  std::string auth_token_;
};

// The given tools, no token (every request refused until one is set).
std::shared_ptr<Server> new_server_with_tools(std::vector<tools::ToolPtr> tools,
                                              std::shared_ptr<const agentrun::RunToolContexts> runs,
                                              ServerOptions options = {});
// new_tools() with `token`.
std::shared_ptr<Server> new_server_with_token(std::string token, std::shared_ptr<const agentrun::RunToolContexts> runs,
                                              ServerOptions options = {});
// new_tools() with new_random_token().
std::shared_ptr<Server> new_server(std::shared_ptr<const agentrun::RunToolContexts> runs);

// The token check, then the server, for every method on "/mcp" and "/mcp/*path" of `group`;
// without a server one from new_server() with no runs. The group must not outlive `server`,
// which the routes keep alive.
void register_routes(platform::httpd::Group& group, std::shared_ptr<Server> server);

}  // namespace malvoss::worker::mcp
