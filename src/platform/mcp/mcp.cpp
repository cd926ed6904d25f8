/*
 * Implements the server half of MCP: a tool registry, and an HTTP handler that answers JSON-RPC
 * messages with it. A POST is checked, parsed and classified message by message, then tied to a
 * session: initialize opens one, and other messages must name a live one in the session header.
 * Tool calls run on the blocking pool, while the other methods are answered directly in the
 * coroutine. Sessions live in one mutex-guarded map and leave it by DELETE or by idling too long.
 * Register tools before serving, since the registry itself takes no lock.
 */
#include "platform/mcp/mcp.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "platform/json/json.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::platform::mcp {

namespace bj = boost::json;

namespace {

void append_string(std::string& out, std::string_view s) { json::append_quoted(out, s); }

}  // namespace

// Names are compared without regard to case and the first match wins. An absent header and an
// empty one both give an empty view; the view points into `headers`.
std::string_view RequestInfo::header(std::string_view name) const noexcept {
  for (const auto& [k, v] : headers)
    if (equal_fold(k, name)) return v;
  return {};
}

CallToolResult text_result(std::string text) { return {.text = std::move(text)}; }
CallToolResult error_result(std::string text) { return {.text = std::move(text), .is_error = true}; }
CallToolResult structured_result(std::string object_json) {
  // Braced initializers run left to right, so the text is copied before the same string is moved
  // from. Swapping the two would leave the text empty.
  CallToolResult r{.text = object_json, .structured = std::move(object_json)};
  return r;
}

// The text item is written in each case; structuredContent is added only if it parses and is an
// object. With structured `[1]` the compacted text starts with '[', so the field is left out and
// the text still goes through.
std::string encode_call_result(const CallToolResult& r) {
  std::string out = R"({"content":[{"type":"text","text":)";
  append_string(out, r.text);
  out += "}]";
  if (!r.structured.empty()) {
    // Checked and compacted here: it is embedded in the answer's framing.
    std::string compact;
    json::Writer w(compact, {.escape_html = false});
    w.raw(r.structured);
    if (w.finish() && !compact.empty() && compact.front() == '{') {
      out += R"(,"structuredContent":)";
      out += compact;
    }
  }
  if (r.is_error) out += R"(,"isError":true)";
  out += '}';
  return out;
}

// ---- Server ----

struct Server::Entry {
  ToolDefinition def;
  ToolHandler handler;
};

Server::Server(Implementation info) : info_(std::move(info)) {}
Server::~Server() = default;

void Server::add_tool(ToolDefinition def, ToolHandler handler) {
  auto e = std::make_unique<Entry>(Entry{std::move(def), std::move(handler)});
  // A tool with a known name replaces the old one in place, so it keeps its position in the
  // listing.
  auto same = std::find_if(tools_.begin(), tools_.end(), [&](const auto& t) { return t->def.name == e->def.name; });
  if (same != tools_.end())
    *same = std::move(e);
  else
    tools_.push_back(std::move(e));
  list_built_ = false;
  // Rebuilds the listing at once, so that later const calls from request handling only read the
  // cached string instead of writing it.
  tools_list_json();
}

// Returns a reference to the cached listing; its contents change with the next add_tool.
const std::string& Server::tools_list_json() const {
  if (list_built_) return list_json_;
  std::string out = R"({"tools":[)";
  bool first = true;
  for (const auto& t : tools_) {
    if (!first) out += ',';
    first = false;
    out += R"({"name":)";
    append_string(out, t->def.name);
    if (!t->def.description.empty()) {
      out += R"(,"description":)";
      append_string(out, t->def.description);
    }
    out += R"(,"inputSchema":)";
    std::string schema;
    json::Writer w(schema, {.escape_html = false});
    w.raw(t->def.input_schema);
    // A schema that is empty or not valid JSON is replaced by a bare object schema, so one bad
    // tool cannot break the whole listing.
    out += (w.finish() && !schema.empty()) ? schema : std::string(R"({"type":"object"})");
    out += '}';
  }
  out += "]}";
  list_json_ = std::move(out);
  list_built_ = true;
  return list_json_;
}

bool Server::has_tool(std::string_view name) const {
  return std::any_of(tools_.begin(), tools_.end(), [&](const auto& t) { return t->def.name == name; });
}

// Two kinds of failure leave here: an unknown tool is an RpcError, which becomes a JSON-RPC error,
// while a throwing handler becomes an ordinary result flagged isError. No exception from the
// handler escapes to the pool thread.
CallOutcome Server::call(const Context& ctx, const CallRequest& req) const {
  auto it = std::find_if(tools_.begin(), tools_.end(), [&](const auto& t) { return t->def.name == req.name; });
  if (it == tools_.end()) return std::unexpected(RpcError{kInvalidParams, "Unknown tool: " + req.name});
  try {
    return (*it)->handler(ctx, req);
  } catch (const std::exception& e) {
    return error_result(e.what());
  } catch (...) {
    return error_result("tool handler failed");
  }
}

// ---- streamable HTTP ----

namespace {

struct Session {
  std::string protocol_version;
  TimePoint last_used{};
};

// Writes the id back in the type it came in: the number 7 returns as 7, the string "7" as "7". A
// null pointer, meaning no usable id, gives JSON null.
void append_id(std::string& out, const bj::value* id) {
  if (id == nullptr) {
    out += "null";
    return;
  }
  std::string s;
  json::Writer w(s);
  w.value(*id);
  out += w.finish() ? s : std::string("null");
}

std::string error_message(const bj::value* id, int code, std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  append_id(out, id);
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  append_string(out, message);
  out += "}}";
  return out;
}

// `result_json` is spliced in unescaped, so callers must pass complete, valid JSON.
std::string result_message(const bj::value* id, std::string_view result_json) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  append_id(out, id);
  out += R"(,"result":)";
  out += result_json;
  out += '}';
  return out;
}

void answer_json(httpd::Response& res, int status, std::string body) {
  res.set_status(status);
  res.set_header("Content-Type", "application/json");
  res.write(body);
}

// For failures that belong to no single request, hence the null id.
void answer_error(httpd::Response& res, int status, int code, std::string_view message) {
  answer_json(res, status, error_message(nullptr, code, message));
}

// Echoes the asked version when it is in kProtocolVersions; otherwise, also for an empty string,
// offers the latest and leaves the client to decide whether it can go on.
std::string_view negotiate(std::string_view asked) {
  for (auto v : kProtocolVersions)
    if (v == asked) return v;
  return kLatestProtocolVersion;
}

bool supported(std::string_view v) {
  return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), v) != std::end(kProtocolVersions);
}

// One JSON-RPC message of a POST, classified.
struct Message {
  // These pointers and the method view borrow from the parsed document, which must outlive the
  // Message.
  const bj::object* obj = nullptr;
  const bj::value* id = nullptr;  // requests only
  std::string_view method;
  enum Kind { kRequest, kNotification, kResponse, kInvalid } kind = kInvalid;
};

// Starts from kInvalid and upgrades only when the shape fits. A method with an id is a request, a
// method without one a notification, and an id with result or error a response.
Message classify(const bj::value& v) {
  Message m;
  m.obj = v.if_object();
  if (m.obj == nullptr) return m;
  auto* ver = m.obj->if_contains("jsonrpc");
  if (ver == nullptr || !ver->is_string() || ver->get_string() != "2.0") return m;
  auto* method = m.obj->if_contains("method");
  auto* id = m.obj->if_contains("id");
  // An id of another type, such as 1.5 or null, spoils the whole message; it must not pass as a
  // notification, which would go unanswered.
  if (id != nullptr && !(id->is_string() || id->is_int64() || id->is_uint64())) id = nullptr, m.obj = nullptr;
  if (m.obj == nullptr) return m;
  if (method != nullptr) {
    if (!method->is_string()) return m;
    m.method = method->get_string();
    m.id = id;
    m.kind = id != nullptr ? Message::kRequest : Message::kNotification;
    return m;
  }
  if (id != nullptr && (m.obj->contains("result") || m.obj->contains("error"))) m.kind = Message::kResponse;
  return m;
}

}  // namespace

struct StreamableHttp::Impl : std::enable_shared_from_this<Impl> {
  // Server and pool are borrowed and must outlive each handler made from this object.
  const Server* server;
  BlockingPool* pool;
  HttpOptions options;
  Clock* clock;
  // Guards `sessions` and `last_sweep`. These are mutable because const lookups and counts also
  // drop expired sessions.
  mutable std::mutex mu;
  mutable std::unordered_map<std::string, Session> sessions;
  mutable TimePoint last_sweep{};

  Impl(const Server& s, BlockingPool& p, HttpOptions o)
      : server(&s), pool(&p), options(o), clock(o.clock != nullptr ? o.clock : &system_clock()) {}

  // Under mu: drops sessions idle past their time, now and then.
  void sweep_locked(TimePoint now) const {
    // Scanning the whole map on each request would be wasteful, so it happens at most once per
    // eighth of the idle time: with 80 minutes, every 10 at the soonest.
    if (now - last_sweep < options.session_idle / 8) return;
    last_sweep = now;
    std::erase_if(sessions, [&](const auto& kv) { return now - kv.second.last_used >= options.session_idle; });
  }

  Result<std::string> open_session(std::string_view version) {
    // 16 random bytes become 32 hex digits. They are drawn before the lock is taken, so the mutex
    // covers only the map work.
    auto raw = crypto::random_bytes(16);
    if (!raw) return fail(raw.error());
    std::string id = hex::encode(*raw);
    auto now = clock->now();
    std::lock_guard lk(mu);
    sweep_locked(now);
    sessions[id] = Session{std::string(version), now};
    return id;
  }

  // True when `id` names a live session (and marks it used).
  bool touch(const std::string& id) const {
    auto now = clock->now();
    std::lock_guard lk(mu);
    sweep_locked(now);
    auto it = sessions.find(id);
    if (it == sessions.end()) return false;
    // The sweep is rate-limited, so an expired entry may still be in the map; the check here makes
    // expiry exact for the session asked about.
    if (now - it->second.last_used >= options.session_idle) {
      sessions.erase(it);
      return false;
    }
    it->second.last_used = now;
    return true;
  }

  // False when the id is unknown, so a repeated DELETE gets 404.
  bool end_session(const std::string& id) {
    std::lock_guard lk(mu);
    return sessions.erase(id) > 0;
  }

  Awaitable<void> serve(httpd::Request& req, httpd::Response& res);
  Awaitable<void> post(httpd::Request& req, httpd::Response& res);
  Awaitable<std::string> answer(httpd::Request& req, const Message& m, const std::string& session_version);
};

// Routes by HTTP method. GET also lands on 405, as no standalone event stream is offered here;
// Allow names the methods that work.
Awaitable<void> StreamableHttp::Impl::serve(httpd::Request& req, httpd::Response& res) {
  auto method = req.method();
  if (method == "POST") {
    co_await post(req, res);
    co_return;
  }
  if (method == "DELETE") {
    std::string id(req.header(kSessionHeader));
    if (id.empty()) {
      answer_error(res, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
    } else if (!end_session(id)) {
      answer_error(res, 404, -32001, "Session not found");
    } else {
      res.set_status(200);
    }
    co_return;
  }
  res.set_header("Allow", "POST, DELETE");
  answer_error(res, 405, -32000, "Method not allowed.");
}

Awaitable<void> StreamableHttp::Impl::post(httpd::Request& req, httpd::Response& res) {
  auto ctype = req.header("Content-Type");
  // A substring match, so a parameter as in "application/json; charset=utf-8" is accepted.
  if (ctype.find("application/json") == std::string_view::npos) {
    answer_error(res, 415, -32000, "Unsupported Media Type: Content-Type must be application/json");
    co_return;
  }
  auto body = co_await req.read_body(options.max_body);
  if (!body) {
    if (body.error().is(httpd::ErrBodyTooLarge)) {
      answer_error(res, 413, -32000, "Request body too large");
    } else {
      answer_error(res, 400, -32000, "Bad Request: " + body.error().message());
    }
    co_return;
  }
  auto parsed = json::parse(*body);
  if (!parsed) {
    answer_error(res, 400, kParseError, "Parse error: " + parsed.error().message());
    co_return;
  }
  // Messages point into this document, which stays in the coroutine frame across the awaits below.
  const bj::value& root = *parsed;
  const bool batch = root.is_array();
  std::vector<Message> msgs;
  if (batch) {
    for (const auto& v : root.get_array()) msgs.push_back(classify(v));
  } else {
    msgs.push_back(classify(root));
  }
  // An empty batch, or a lone malformed message, fails the POST with 400. A malformed message
  // inside a batch gets its own error entry further down instead.
  if (msgs.empty() || (!batch && msgs[0].kind == Message::kInvalid)) {
    answer_error(res, 400, kInvalidRequest, "Invalid Request");
    co_return;
  }

  const bool init = std::any_of(msgs.begin(), msgs.end(), [](const Message& m) {
    return m.kind == Message::kRequest && m.method == "initialize";
  });
  std::string session_version;
  if (init) {
    // initialize creates the session that other messages need, so it cannot share a batch with
    // them.
    if (msgs.size() > 1) {
      answer_error(res, 400, kInvalidRequest, "Invalid Request: initialize must be sent alone");
      co_return;
    }
    std::string_view asked;
    // A missing or mistyped protocolVersion leaves `asked` empty, which negotiates to the latest
    // version instead of failing.
    if (auto* params = msgs[0].obj->if_contains("params"); params != nullptr && params->is_object())
      if (auto* pv = params->get_object().if_contains("protocolVersion"); pv != nullptr && pv->is_string())
        asked = pv->get_string();
    session_version = std::string(negotiate(asked));
    auto id = open_session(session_version);
    if (!id) {
      answer_error(res, 500, kInternalError, "Internal error: " + id.error().message());
      co_return;
    }
    res.set_header(kSessionHeader, *id);
  } else {
    std::string id(req.header(kSessionHeader));
    if (id.empty()) {
      answer_error(res, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
      co_return;
    }
    // 404, unlike the 400 for a missing header, tells the client its session is gone and it should
    // initialize again.
    if (!touch(id)) {
      answer_error(res, 404, -32001, "Session not found");
      co_return;
    }
    auto pv = req.header(kProtocolVersionHeader);
    // The version header is optional; only a present but unsupported value is refused.
    if (!pv.empty() && !supported(pv)) {
      answer_error(res, 400, -32000, "Bad Request: Unsupported protocol version: " + std::string(pv));
      co_return;
    }
    res.set_header(kSessionHeader, id);
  }

  std::vector<std::string> answers;
  // Messages are answered one after another, in batch order. Notifications and responses add
  // nothing, so a request, a notification and an invalid entry produce two answers.
  for (const auto& m : msgs) {
    if (m.kind == Message::kRequest) {
      answers.push_back(co_await answer(req, m, session_version));
    } else if (m.kind == Message::kInvalid) {
      answers.push_back(error_message(nullptr, kInvalidRequest, "Invalid Request"));
    }
  }
  // Only notifications or responses came in, so there is no JSON-RPC answer to send: 202 with no
  // body.
  if (answers.empty()) {
    res.set_status(202);
    co_return;
  }
  std::string out;
  // The shape follows the request: a batch holding a single request is still answered with an
  // array.
  if (batch) {
    out = "[";
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (i > 0) out += ',';
      out += answers[i];
    }
    out += ']';
  } else {
    out = std::move(answers[0]);
  }
  answer_json(res, 200, std::move(out));
}

// Produces the full JSON-RPC answer for one request; failures are encoded in it, not thrown or
// returned separately. `session_version` is filled only for initialize, the one branch that uses
// it.
Awaitable<std::string> StreamableHttp::Impl::answer(httpd::Request& req, const Message& m,
                                                    const std::string& session_version) {
  const bj::value* params = m.obj->if_contains("params");
  if (m.method == "initialize") {
    std::string r = R"({"protocolVersion":)";
    append_string(r, session_version);
    r += R"(,"capabilities":{"tools":{}},"serverInfo":{"name":)";
    append_string(r, server->info().name);
    r += R"(,"version":)";
    append_string(r, server->info().version);
    r += "}}";
    co_return result_message(m.id, r);
  }
  if (m.method == "ping") co_return result_message(m.id, "{}");
  if (m.method == "tools/list") co_return result_message(m.id, server->tools_list_json());
  if (m.method != "tools/call") co_return error_message(m.id, kMethodNotFound, "Method not found");

  const bj::object* p = params != nullptr ? params->if_object() : nullptr;
  const bj::value* name = p != nullptr ? p->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string())
    co_return error_message(m.id, kInvalidParams, "Invalid params: name is required");
  CallRequest call;
  call.name = std::string(name->get_string());
  // Rejects unknown tools here, before a pool thread is taken; Server::call repeats the lookup to
  // get the handler.
  if (!server->has_tool(call.name)) co_return error_message(m.id, kInvalidParams, "Unknown tool: " + call.name);
  const bj::value* args = p->if_contains("arguments");
  // Absent and null arguments both become an empty object, so handlers receive object text either
  // way.
  if (args == nullptr || args->is_null()) {
    call.arguments_json = "{}";
  } else if (!args->is_object()) {
    co_return error_message(m.id, kInvalidParams, "Invalid params: arguments must be an object");
  } else {
    auto enc = json::encode(*args, {.escape_html = false});
    if (!enc) co_return error_message(m.id, kInvalidParams, "Invalid params: " + enc.error().message());
    call.arguments_json = std::move(*enc);
  }
  // Copied as owned strings, so the call request does not depend on the HTTP request's storage
  // while it runs on a pool thread.
  for (auto [k, v] : req.headers()) call.info.headers.emplace_back(std::string(k), std::string(v));

  Context ctx = req.context();
  // Named, not a temporary inside co_await: g++ 12 mis-handles captures of such temporaries.
  auto shared = std::make_shared<const CallRequest>(std::move(call));
  // std::function needs a copyable callable; holding the request through a shared pointer keeps
  // such copies cheap and the request alive until the work is done.
  std::function<CallOutcome()> work = [server = server, ctx, shared]() { return server->call(ctx, *shared); };
  auto outcome = co_await pool->run(ctx, std::move(work));
  // The outer failure means the pool did not deliver an outcome and maps to an internal error. The
  // inner one is the server's own RpcError, whose code is passed on unchanged.
  if (!outcome) co_return error_message(m.id, kInternalError, outcome.error().message());
  const CallOutcome& o = *outcome;
  if (!o) co_return error_message(m.id, o.error().code, o.error().message);
  co_return result_message(m.id, encode_call_result(*o));
}

StreamableHttp::StreamableHttp(const Server& server, BlockingPool& pool, HttpOptions options)
    : impl_(std::make_shared<Impl>(server, pool, options)) {}
StreamableHttp::~StreamableHttp() = default;

httpd::Handler StreamableHttp::handler() {
  // The handler shares ownership of the Impl, so it stays usable after the StreamableHttp object
  // is gone, provided the server and pool still exist.
  return
      [impl = impl_](httpd::Request& req, httpd::Response& res) -> Awaitable<void> { co_await impl->serve(req, res); };
}

std::size_t StreamableHttp::sessions() const {
  auto now = impl_->clock->now();
  std::lock_guard lk(impl_->mu);
  // Prunes without the sweep's rate limit, so the count covers only sessions that are live right
  // now.
  std::erase_if(impl_->sessions,
                [&](const auto& kv) { return now - kv.second.last_used >= impl_->options.session_idle; });
  return impl_->sessions.size();
}

}  // namespace malvoss::platform::mcp
