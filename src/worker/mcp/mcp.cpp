/*
 * Publishes the worker's tools over MCP behind two separate checks. A request first meets the
 * token middleware that register_routes puts in front; past it, the MCP transport runs the handler
 * made by to_mcp_handler, which looks up the ToolContext named by the request's run token and
 * executes the tool with it. The code that registers runs and the handlers share one registry, so
 * a mutex guards it. A server's token must be set before its routes are registered, because the
 * middleware keeps its own copy.
 */
#include "worker/mcp/mcp.hpp"

#include <boost/json.hpp>

#include "core/logs/logs.hpp"
#include "platform/json/json.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"
#include "tools/artifact_declare/artifact_declare.hpp"
#include "tools/json.hpp"
#include "tools/memory/memory.hpp"
#include "tools/skill_manage/skill_manage.hpp"

namespace malvoss::worker::mcp {

namespace bj = boost::json;
namespace pmcp = platform::mcp;
using platform::httpd::Request;
using platform::httpd::Response;

// ---- run contexts ----

std::string RunToolContexts::add(tools::ToolContext tc) {
  // The token is drawn before the lock is taken, so making it does not hold up lookups. An empty
  // token is returned without registering anything, and find() refuses it later.
  auto token = new_random_token();
  if (token.empty()) return token;
  std::lock_guard lk(mu_);
  runs_.insert_or_assign(token, std::move(tc));
  return token;
}

std::optional<tools::ToolContext> RunToolContexts::find(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = runs_.find(std::string(token));
  if (it == runs_.end()) return std::nullopt;
  // Returns a copy made under the lock, so a call already under way keeps its context when
  // remove() drops the run.
  return it->second;
}

void RunToolContexts::remove(std::string_view token) {
  std::lock_guard lk(mu_);
  runs_.erase(std::string(token));
}

// ---- the worker token ----

std::string new_random_token() {
  auto raw = platform::crypto::random_bytes(32);
  if (!raw) {
    core::logs::warnf("MCP: generate random token failed: {}", raw.error().message());
    return "";
  }
  return platform::hex::encode(*raw);
}

std::string token_from_request(const Request& req) {
  auto auth = platform::trim_space(req.header("Authorization"));
  // Trimming comes first, so a header of "Bearer " alone becomes "Bearer", misses this prefix and
  // is presented whole as the token "Bearer". X-API-Key is read only when Authorization is empty,
  // so a right key does not rescue a wrong Authorization.
  if (auth.starts_with("Bearer ")) return std::string(platform::trim_space(auth.substr(7)));
  if (!auth.empty()) return std::string(auth);
  return std::string(platform::trim_space(req.header("X-API-Key")));
}

bool validate_token(std::string_view expected, std::string_view presented) {
  // Two empty tokens must not match, or a server whose token could not be made would admit a
  // request that presents none. Unequal lengths also stop here, so the comparison below gets equal
  // sizes.
  if (expected.empty() || presented.empty() || expected.size() != presented.size()) return false;
  return platform::crypto::constant_time_equal(expected, presented);
}

platform::httpd::Middleware require_token(std::string expected) {
  return [expected = std::move(expected)](Request& req, Response& res,
                                          platform::httpd::Next& next) -> platform::Awaitable<void> {
    if (req.method() != "OPTIONS" && !validate_token(expected, token_from_request(req))) {
      res.set_status(401);
      res.set_header("Content-Type", "application/json; charset=utf-8");
      res.write(R"({"error":"unauthorized"})");
      // Ends the request here: next() is not awaited, so the MCP handler does not see it.
      res.abort();
      co_return;
    }
    co_await next();
  };
}

// ---- tools ----

pmcp::ToolDefinition to_mcp_tool(const tools::Tool& tool) {
  std::string schema = tools::encode_schema(tool.input_schema());
  if (schema.empty()) schema = R"({"type":"object"})";
  // A schema that does not parse to an object is replaced by the bare object schema, which then
  // carries no intent.
  if (auto parsed = platform::json::parse(schema); parsed && parsed->is_object()) {
    auto& obj = parsed->get_object();
    auto* props = obj.if_contains("properties");
    if (props == nullptr || !props->is_object()) {
      obj["properties"] = bj::object();
      // Looked up again because props is null when the key was missing.
      props = obj.if_contains("properties");
    }
    // Replaces an intent property the tool may declare itself.
    props->get_object()["intent"] =
        bj::object{{"type", "string"}, {"description", "A brief Chinese description of the purpose of this tool call"}};
    // If encoding fails, schema keeps the text it had before, without intent.
    if (auto enc = platform::json::encode(*parsed, {.sort_keys = true})) schema = std::move(*enc);
  } else {
    schema = R"({"type":"object"})";
  }
  return {tool.name(), tool.description(), std::move(schema)};
}

pmcp::ToolHandler to_mcp_handler(tools::ToolPtr tool, std::shared_ptr<const agentrun::RunToolContexts> runs) {
  return [tool = std::move(tool), runs = std::move(runs)](const platform::Context& ctx,
                                                          const pmcp::CallRequest& call) -> pmcp::CallOutcome {
    std::optional<tools::ToolContext> tc;
    // The run is looked up before any work on the arguments, so a call without a live run neither
    // validates nor executes. A null registry leaves tc empty and ends the same way.
    if (runs) tc = runs->find(platform::trim_space(call.info.header(agentrun::kRunTokenHeader)));
    if (!tc) return std::unexpected(pmcp::RpcError{kUnknownRunCode, std::string(kUnknownRunMessage)});

    auto decoded = tools::decode_input(call.arguments_json);
    if (!decoded) return pmcp::error_result("encode tool arguments: " + decoded.error().message());
    // When decoding yields no value, the call goes on with an empty object. Intent was added by
    // to_mcp_tool for the client's sake, so it is dropped before validation:
    // {"intent":"x","path":"a"} reaches the tool as {"path":"a"}.
    bj::object args = decoded->value_or(bj::object());
    args.erase("intent");
    auto input = tools::json_string(args);
    if (!input) return pmcp::error_result("encode tool arguments: " + input.error().message());

    if (const auto* v = dynamic_cast<const tools::Validator*>(tool.get())) {
      if (auto st = v->validate(*input); !st) return pmcp::error_result(st.error().message());
    }
    // Moves from this call's own copy; the entry in the registry stays as it was.
    auto out = tool->execute(tools::context_with_tool_context(ctx, std::move(*tc)), *input);
    if (!out) return pmcp::error_result(out.error().message());
    if (out->empty()) return pmcp::text_result("{}");
    // Structured content must be an object; any other JSON value stays text.
    auto first = out->find_first_not_of(" \t\r\n");
    // The first non-blank character is tested before the full check, so [1,2] or plain words skip
    // it. Output that starts with a brace but is not valid JSON is still returned as text.
    if (first != std::string::npos && (*out)[first] == '{' && platform::json::valid(*out))
      return pmcp::structured_result(std::move(*out));
    return pmcp::text_result(std::move(*out));
  };
}

std::vector<tools::ToolPtr> new_tools_from(tools::ToolPtr memory, platform::Result<tools::ToolPtr> skill_manage,
                                           tools::ToolPtr artifact_declare) {
  std::vector<tools::ToolPtr> out;
  if (memory) out.push_back(std::move(memory));
  // The Result must hold a value and the pointer inside must not be null; the warning tells the
  // two cases apart.
  if (skill_manage && *skill_manage) {
    out.push_back(std::move(*skill_manage));
  } else {
    core::logs::warnf("MCP: skill_manage tool unavailable: {}",
                      skill_manage ? std::string("no tool") : skill_manage.error().message());
  }
  if (artifact_declare) out.push_back(std::move(artifact_declare));
  return out;
}

std::vector<tools::ToolPtr> new_tools() {
  return new_tools_from(tools::memory::new_tool(), tools::skill_manage::new_tool(),
                        tools::artifact_declare::new_tool());
}

// ---- server ----

Server::Server(std::vector<tools::ToolPtr> tools, std::shared_ptr<const agentrun::RunToolContexts> runs,
               ServerOptions options)
    : pool_(std::make_unique<platform::BlockingPool>(options.pool_threads)),
      sdk_(
          std::make_unique<pmcp::Server>(pmcp::Implementation{std::string(kServerName), std::string(kServerVersion)})) {
  for (auto& t : tools) {
    if (!t) continue;
    // The handlers share one registry, so runs added after the server was built are found too.
    sdk_->add_tool(to_mcp_tool(*t), to_mcp_handler(t, runs));
  }
  http_ = std::make_unique<pmcp::StreamableHttp>(*sdk_, *pool_, options.http);
}

// The pool first: its queued calls use the server.
Server::~Server() {
  // The transport was built over both other objects, so it goes before them. Member order alone
  // would destroy sdk_ before pool_, hence the explicit resets.
  http_.reset();
  pool_.reset();
}

std::shared_ptr<Server> new_server_with_tools(std::vector<tools::ToolPtr> tools,
                                              std::shared_ptr<const agentrun::RunToolContexts> runs,
                                              ServerOptions options) {
  return std::make_shared<Server>(std::move(tools), std::move(runs), std::move(options));
}

std::shared_ptr<Server> new_server_with_token(std::string token, std::shared_ptr<const agentrun::RunToolContexts> runs,
                                              ServerOptions options) {
  auto s = new_server_with_tools(new_tools(), std::move(runs), std::move(options));
  s->set_auth_token(std::move(token));
  return s;
}

std::shared_ptr<Server> new_server(std::shared_ptr<const agentrun::RunToolContexts> runs) {
  return new_server_with_token(new_random_token(), std::move(runs));
}

void register_routes(platform::httpd::Group& group, std::shared_ptr<Server> server) {
  // With a null registry the tools can still be listed, but every call of a listed tool ends in
  // kUnknownRunCode.
  if (!server) server = new_server(nullptr);
  auto inner = server->http();
  platform::httpd::Handler h = [server, inner](Request& req, Response& res) -> platform::Awaitable<void> {
    co_await inner(req, res);
  };
  auto guarded = platform::httpd::with({require_token(server->auth_token())}, h);
  group.any("/mcp", guarded);
  group.any("/mcp/*path", guarded);
}

}  // namespace malvoss::worker::mcp
