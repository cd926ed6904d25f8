// The client half of the Model Context Protocol over HTTP: streamable HTTP (JSON-RPC POSTs
// answered as JSON or as an event stream, the session named by "Mcp-Session-Id" and ended with
// DELETE on close) and the older SSE transport (a GET event stream whose "endpoint" event names
// where to POST; answers come back on the stream).
//
//   auto client = mcp::McpClient::create({.transport = mcp::ClientTransport::streamable_http,
//                                         .url = url, .headers = headers});
//   (*client)->start(ctx);                    // SSE: opens the stream; HTTP: nothing to open
//   (*client)->initialize(ctx, "2025-11-25", {"Tovrin MCP Test", "1.0"});
//   auto tools = (*client)->list_tools(ctx);  // one page
//   (*client)->close();                       // also on destruction
//
// Errors of an exchange that never reached the server (name lookup, refused connection, an
// address the outbound guard refuses) match ErrConnect; a JSON-RPC error answer carries its code
// as an RpcError payload.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/mcp/mcp.hpp"

namespace malvoss::platform::http {
class OutboundGuard;
}

namespace malvoss::platform::mcp {

inline const Error ErrConnect = Error::make("mcp: unable to connect");

enum class ClientTransport { streamable_http, sse };

struct ClientOptions {
  ClientTransport transport = ClientTransport::streamable_http;
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};  // sent on every request
  // Each POST exchange (and the SSE stream's opening); the caller's context bounds them too.
  Duration timeout = std::chrono::seconds(10);
  // The DELETE that ends a streamable-HTTP session on close.
  Duration close_timeout = std::chrono::seconds(2);
  // Answers larger than this fail.
  std::size_t max_message = std::size_t{16} << 20;
  // Checks every address connected to; null: none. Redirects are never followed.
  std::shared_ptr<const http::OutboundGuard> outbound_guard{};
};

struct InitializeResult {
  std::string protocol_version;
  Implementation server_info;
  std::string capabilities_json;  // the server's "capabilities" object
};

struct ListToolsResult {
  std::vector<ToolDefinition> tools;
  std::string next_cursor;
};

class McpClient {
 public:
  // Fails when the URL is not an absolute http(s) URL.
  static Result<std::unique_ptr<McpClient>> create(ClientOptions options);
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // SSE: opens the stream and waits for its "endpoint" event. Streamable HTTP: nothing.
  Status start(const Context& ctx);
  // "initialize" with `protocol_version`, `info` and no capabilities, then
  // "notifications/initialized".
  Result<InitializeResult> initialize(const Context& ctx, std::string_view protocol_version,
                                      const Implementation& info);
  // One page of "tools/list" ("" for the first).
  Result<ListToolsResult> list_tools(const Context& ctx, std::string_view cursor = "");
  // A request's "result" as JSON text; `params_json` "" sends none.
  Result<std::string> request(const Context& ctx, std::string_view method, std::string_view params_json);
  Status notify(const Context& ctx, std::string_view method, std::string_view params_json);
  // Ends the session (streamable HTTP: DELETE when the server named one) and the stream.
  // Idempotent.
  void close();

  struct Impl;

 private:
  explicit McpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace malvoss::platform::mcp
