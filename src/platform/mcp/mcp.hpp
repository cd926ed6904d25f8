// The server half of the Model Context Protocol: tools with raw JSON input schemas, call results
// as text, as structured content with text, or flagged as errors, and the streamable-HTTP
// transport as clients speak it (JSON-RPC 2.0 on POST, answered as application/json, sessions
// named by "Mcp-Session-Id").
//
//   mcp::Server server({"Tovrin", "0.1.0"});
//   server.add_tool({.name = "echo", .description = "…", .input_schema = R"({"type":"object"})"},
//                   [](const Context&, const mcp::CallRequest& call) -> mcp::CallOutcome {
//                     return mcp::text_result(call.arguments_json);
//                   });
//   mcp::StreamableHttp http(server, pool);       // both must outlive the handler
//   router.handle("/mcp", http.handler());
//
// Tool handlers run on the BlockingPool, never on an I/O thread; an exception escaping one
// becomes an error result of that call.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/httpd/http_server.hpp"

namespace malvoss::platform::mcp {

// Protocol versions this server speaks, newest first. A client asking for another gets the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kLatestProtocolVersion = kProtocolVersions[0];
inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
inline constexpr std::string_view kProtocolVersionHeader = "Mcp-Protocol-Version";

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct Implementation {
  std::string name;
  std::string version;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  std::string input_schema;  // a JSON object, sent as it is
};

struct CallToolResult {
  std::string text{};        // the one text content block
  std::string structured{};  // a JSON object for "structuredContent"; "" for none
  bool is_error = false;
};

CallToolResult text_result(std::string text);
CallToolResult error_result(std::string text);
// A structured result: `object_json` must be a JSON object; it is also the text.
CallToolResult structured_result(std::string object_json);

// A JSON-RPC error answered instead of a result.
struct RpcError {
  int code = kInternalError;
  std::string message;
};

// What the HTTP request of a call carried, for handlers that read headers.
struct RequestInfo {
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (name without regard to case), or "".
  std::string_view header(std::string_view name) const noexcept;
};

struct CallRequest {
  std::string name;
  // The call's "arguments" as a JSON object ("{}" when there were none).
  std::string arguments_json;
  RequestInfo info;
};

using CallOutcome = std::expected<CallToolResult, RpcError>;
using ToolHandler = std::function<CallOutcome(const Context&, const CallRequest&)>;

class Server {
 public:
  explicit Server(Implementation info);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Tools are listed in the order added; add them all before serving. A second tool of the same
  // name replaces the first.
  void add_tool(ToolDefinition def, ToolHandler handler);

  const Implementation& info() const noexcept { return info_; }
  // "tools/list" result: {"tools":[{name, description, inputSchema}, …]}.
  const std::string& tools_list_json() const;
  // Runs a tool by name; an unknown name is kInvalidParams "Unknown tool: <name>", an exception
  // escaping the handler an error result with its text.
  CallOutcome call(const Context& ctx, const CallRequest& req) const;
  bool has_tool(std::string_view name) const;

 private:
  struct Entry;
  Implementation info_;
  std::vector<std::unique_ptr<Entry>> tools_;
  mutable std::string list_json_;
  mutable bool list_built_ = false;
};

// The JSON of a tools/call result: {"content":[{"type":"text","text":…}],
// "structuredContent":…, "isError":true} (the last two only when set).
std::string encode_call_result(const CallToolResult& r);

struct HttpOptions {
  // Larger bodies are answered 413.
  std::size_t max_body = std::size_t{16} << 20;
  // A session unused this long is dropped (its id then answers 404).
  Duration session_idle = std::chrono::hours(1);
  // Times the sessions; nullptr: the system clock.
  Clock* clock = nullptr;
};

// The streamable-HTTP transport in its JSON-answer form:
// - POST: one JSON-RPC message or a batch. Requests are answered 200 application/json;
//   a body of only notifications and responses 202 without body. "initialize" opens a session
//   whose id comes back in "Mcp-Session-Id"; every other POST must carry a live id (missing: 400,
//   unknown or ended: 404). Bad JSON: 400 with -32700; not JSON-RPC: 400 with -32600.
// - DELETE ends the session it names (200). GET answers 405: there is no server-initiated
//   stream. Other methods: 405.
class StreamableHttp {
 public:
  StreamableHttp(const Server& server, BlockingPool& pool, HttpOptions options = {});
  ~StreamableHttp();
  StreamableHttp(const StreamableHttp&) = delete;
  StreamableHttp& operator=(const StreamableHttp&) = delete;

  // Serves the protocol for every method; this object must outlive the handler.
  httpd::Handler handler();
  // Live sessions (idle ones past their time are dropped first).
  std::size_t sessions() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace malvoss::platform::mcp
