/*
 * Runs JSON-RPC calls to an MCP server over one of two HTTP transports, chosen by the options.
 * With streamable HTTP, the reply to a POST carries the answer, as plain JSON or as an event
 * stream. With SSE, start opens a long-lived GET on a reader thread, calls are POSTed to the
 * endpoint that stream announces, and answers come back through a mutex-guarded map keyed by
 * request id. Requests and notifications share one path that refuses work once the client is
 * closed. An SSE client must be started before its first call, and initialize records the protocol
 * version that later HTTP requests send.
 */
#include "platform/mcp/client.hpp"

#include <boost/json.hpp>
#include <curl/curl.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/http_client.hpp"
#include "platform/http/sse_reader.hpp"
#include "platform/http/url.hpp"
#include "platform/text/mime.hpp"
#include "platform/text/text.hpp"

namespace malvoss::platform::mcp {

namespace bj = boost::json;

namespace {

// An exchange error, marked as a connection failure when nothing reached the server.
Error exchange_error(const Error& err) {
  // The original error stays a cause beside ErrConnect, so callers can test for either. Other
  // failures, such as a connection lost halfway through a reply, come back unchanged.
  if (const auto* code = err.as<http::CurlCode>()) {
    if (code->code == CURLE_COULDNT_RESOLVE_PROXY || code->code == CURLE_COULDNT_RESOLVE_HOST ||
        code->code == CURLE_COULDNT_CONNECT)
      return Error::with_causes(err.message(), {err, ErrConnect});
  }
  return err;
}

// Compares the parsed type rather than the raw header, so a parameter such as charset does not
// prevent a match.
bool is_event_stream(std::string_view content_type) {
  auto mt = parse_media_type(content_type);
  return mt && mt->type == "text/event-stream";
}

// A negative id marks a notification, which carries no "id" member. The params text is spliced in
// unparsed, so it must already be valid JSON: id 3, method "tools/list" and params {"cursor":"a"}
// give {"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"a"}}.
std::string request_body(std::int64_t id, std::string_view method, std::string_view params_json) {
  bj::object msg;
  msg["jsonrpc"] = "2.0";
  if (id >= 0) msg["id"] = id;
  msg["method"] = method;
  std::string out = bj::serialize(msg);
  if (!params_json.empty()) {
    out.pop_back();  // '}'
    out += ",\"params\":";
    out += params_json;
    out += '}';
  }
  return out;
}

// Method "tools/list", message "busy" and code 7 give "mcp: tools/list: busy (7)".
std::string fmt_error(std::string_view method, std::string_view message, int code) {
  return "mcp: " + std::string(method) + ": " + std::string(message) + " (" + std::to_string(code) + ")";
}

// What one JSON-RPC response says: its result text, or the error it carries.
Result<std::string> response_result(const bj::object& msg, std::string_view method) {
  // An "error" member wins even when "result" is present too. If it is not an object, or its
  // fields have other types, the call still fails, with the default code and an empty message.
  if (const auto* err = msg.if_contains("error")) {
    RpcError rpc;
    std::string message;
    if (const auto* obj = err->if_object()) {
      if (const auto* c = obj->if_contains("code"); c && c->is_int64()) rpc.code = static_cast<int>(c->as_int64());
      if (const auto* m = obj->if_contains("message"); m && m->is_string()) message = m->as_string().c_str();
    }
    rpc.message = message;
    return std::unexpected(
        Error::with_payload(fmt_error(method, message, rpc.code), rpc));
  }
  const auto* result = msg.if_contains("result");
  // Only a missing "result" is a failure; a result of JSON null succeeds and is returned as the
  // text "null".
  if (!result) return fail(std::string("mcp: ") + std::string(method) + ": response without result");
  return bj::serialize(*result);
}

// The response with `id` among the messages of `text` (one message or a batch), if any.
std::optional<bj::object> find_response(std::string_view text, std::int64_t id) {
  bj::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return std::nullopt;
  auto matches = [&](const bj::value& m) -> bool {
    const auto* obj = m.if_object();
    // A server's own request can use the same id as one of ours, so an object counts as a response
    // only if it holds "result" or "error".
    if (!obj || (!obj->contains("result") && !obj->contains("error"))) return false;
    const auto* mid = obj->if_contains("id");
    // Ids are sent as integers, so a response that returns 3 as the string "3" does not match.
    return mid && mid->is_int64() && mid->as_int64() == id;
  };
  if (const auto* arr = v.if_array()) {
    for (const auto& m : *arr)
      if (matches(m)) return m.as_object();
    return std::nullopt;
  }
  if (matches(v)) return v.as_object();
  return std::nullopt;
}

}  // namespace

// Holds the state of both transports. Members initialize in declaration order, and the client's
// settings are read from options, so options must stay declared before client.
struct McpClient::Impl {
  ClientOptions options;
  url::Url base;
  http::Client client;
  // Shared by both transports. Notifications use up no id: a request, a notification and a request
  // send 1, none and 2.
  std::int64_t next_id = 1;
  bool closed = false;

  // Streamable HTTP.
  std::string session_id;
  // Empty until initialize has read the server's answer; while it is empty the HTTP transport
  // leaves the version header out.
  std::string protocol_version;

  // SSE: the stream's state, shared with its reader thread.
  struct Stream {
    // Guards the other fields, which the reader thread writes while calling threads wait on cv.
    std::mutex mu;
    std::condition_variable cv;
    std::string endpoint;            // resolved, once the "endpoint" event came
    std::optional<Error> failure;    // the stream could not open or ended
    // Set together with failure once the GET is over, after which no answer can arrive. A bad
    // endpoint sets failure earlier, while this is still false.
    bool ended = false;
    // Holds answers until the call with that id takes them out; a repeated id replaces the stored
    // answer.
    std::map<std::int64_t, bj::object> answers;
  };
  // Shared ownership lets the thread and the cancel hooks keep the state alive through their own
  // copies. A non-null pointer also tells sse_call and sse_close that sse_start has run.
  std::shared_ptr<Stream> stream;
  CancelFunc stop_stream;
  // The thread uses this object's client and base, so it must be joined before Impl is destroyed.
  std::thread reader;

  explicit Impl(ClientOptions o, url::Url u)
      : options(std::move(o)), base(std::move(u)), client([&] {
          http::ClientOptions c;
          c.timeout = Duration{};  // per request below: the SSE stream has none
          c.max_redirects = 0;
          c.max_body = options.max_message;
          c.outbound_guard = options.outbound_guard;
          return c;
        }()) {}

  // Each request calls this before setting its protocol headers, so those are set last.
  void add_headers(http::Request& r) const {
    for (const auto& [name, value] : options.headers) r.headers.set(name, value);
  }

  // ---- streamable HTTP ----

  Result<std::string> http_call(const Context& ctx, std::string_view method, std::string_view params, bool notification) {
    // The -1 makes request_body omit the id, and a notification returns before any answer is
    // looked for.
    const std::int64_t id = notification ? -1 : next_id++;
    http::Request r;
    r.method = "POST";
    r.url = options.url;
    add_headers(r);
    r.headers.set("Content-Type", "application/json");
    r.headers.set("Accept", "application/json, text/event-stream");
    if (!session_id.empty()) r.headers.set(std::string(kSessionHeader), session_id);
    if (!protocol_version.empty()) r.headers.set(std::string(kProtocolVersionHeader), protocol_version);
    r.body = request_body(id, method, params);
    r.timeout = options.timeout;

    bool sse = false;
    std::string body;
    std::optional<bj::object> answer;
    std::optional<Error> too_large;
    SseReader events([&](const SseEvent& ev) {
      // An event without a type counts as a message, the SSE default. Returning true skips other
      // types and keeps reading.
      if (!ev.type.empty() && ev.type != "message") return true;
      answer = find_response(ev.data, id);
      // Stops at the matching response, so a server that holds the stream open does not hold up
      // the call.
      return !answer;
    });
    http::StreamHandlers handlers;
    handlers.on_response = [&](const http::Response& head) {
      // Decided from the headers, before body data is handled. An error status with an
      // event-stream body is buffered as plain text and then reported by its status.
      sse = head.status / 100 == 2 && is_event_stream(head.headers.get("Content-Type"));
      return true;
    };
    handlers.on_data = [&](std::string_view chunk) {
      if (sse) return events.feed(chunk);
      // Checked before appending, so body never grows past the limit: with a limit of 10 and 8
      // bytes held, a chunk of 2 is taken and a chunk of 3 stops the exchange.
      if (body.size() + chunk.size() > options.max_message) {
        too_large = Error::make("mcp: answer too large");
        return false;
      }
      body.append(chunk);
      return true;
    };
    auto resp = client.stream(ctx, r, handlers);
    if (!resp) return std::unexpected(exchange_error(resp.error()));
    if (too_large) return std::unexpected(*too_large);
    if (resp->status / 100 != 2)
      return fail("mcp: " + std::string(method) + ": HTTP status " + std::to_string(resp->status));
    // Taken from any 2xx reply, notifications included, and sent with later requests. A reply that
    // names no session keeps the current id.
    if (auto sid = resp->headers.get(kSessionHeader); !sid.empty()) session_id = std::string(sid);
    if (notification) return std::string();
    if (sse) {
      // The handler overwrites answer on each message, so finish runs only while none is held;
      // otherwise a trailing event could replace the match with nothing.
      if (!answer) events.finish();
    } else {
      answer = find_response(body, id);
    }
    if (!answer) return fail("mcp: " + std::string(method) + ": no response");
    return response_result(*answer, method);
  }

  // Ends the server's session with a DELETE. Without a session id there is nothing to end, and
  // clearing it afterwards makes a repeated call do nothing.
  void http_close() {
    if (session_id.empty()) return;
    http::Request r;
    r.method = "DELETE";
    r.url = options.url;
    add_headers(r);
    r.headers.set(std::string(kSessionHeader), session_id);
    if (!protocol_version.empty()) r.headers.set(std::string(kProtocolVersionHeader), protocol_version);
    r.timeout = options.close_timeout;
    (void)client.send(Context::background(), r);  // best effort: the server also expires sessions
    session_id.clear();
  }

  // ---- SSE ----

  Result<std::string> resolve_endpoint(std::string_view ref) const {
    // Turns the announced reference into an absolute URL. With a base path of "/a/sse", "messages"
    // becomes "/a/messages" on the base host, while "/m" keeps its path. The query survives
    // because out starts as a copy of the parsed reference.
    auto parsed = url::parse_url(trim_space(ref));
    if (!parsed) return fail("mcp: invalid endpoint: " + parsed.error().message());
    url::Url out = *parsed;
    if (!out.is_abs()) {
      out.scheme = base.scheme;
      // A reference that names a host but no scheme keeps its host, which then has to pass the
      // origin check below.
      if (out.host.empty()) {
        out.host = base.host;
        if (!parsed->path.starts_with("/")) {
          std::string dir = base.escaped_path();
          // Keeps everything up to the last slash. With no slash, rfind gives npos, npos + 1 wraps
          // to 0 and dir is empty, hence the "/" fallback.
          dir = dir.substr(0, dir.rfind('/') + 1);
          if (dir.empty()) dir = "/";
          (void)out.set_path(dir + parsed->escaped_path());
        }
      }
    }
    // Messages go to the stream's own origin only.
    if (out.scheme != base.scheme || !equal_fold(out.host, base.host)) return fail("mcp: endpoint origin mismatch");
    return out.string();
  }

  Status sse_start(const Context& ctx) {
    if (stream) return {};
    stream = std::make_shared<Stream>();
    // Built on the background context, because the stream must outlive the start call; ctx limits
    // only the wait for the endpoint.
    auto [stream_ctx, cancel] = with_cancel(Context::background());
    stop_stream = cancel;
    http::Request r;
    r.method = "GET";
    r.url = options.url;
    add_headers(r);
    r.headers.set("Accept", "text/event-stream");
    auto st = stream;
    reader = std::thread([this, st, r = std::move(r), sctx = stream_ctx]() {
      try {
        SseReader events([&](const SseEvent& ev) {
          if (ev.type == "endpoint") {
            auto resolved = resolve_endpoint(ev.data);
            std::lock_guard lock(st->mu);
            if (resolved) st->endpoint = *resolved;
            else st->failure = resolved.error();
            st->cv.notify_all();
            // A rejected endpoint returns false to end the stream, since calls would have nowhere
            // to go.
            return bool(resolved);
          }
          if (!ev.type.empty() && ev.type != "message") return true;
          bj::error_code ec;
          bj::value v = bj::parse(ev.data, ec);
          // Text that is not JSON is skipped, so one bad event does not end the stream for other
          // calls.
          if (ec) return true;
          auto keep = [&](const bj::value& m) {
            const auto* obj = m.if_object();
            if (!obj) return;
            const auto* mid = obj->if_contains("id");
            if (!mid || !mid->is_int64() || (!obj->contains("result") && !obj->contains("error"))) return;
            std::lock_guard lock(st->mu);
            // Stored even if no call is waiting yet, because an answer can arrive before its POST
            // has returned.
            st->answers[mid->as_int64()] = *obj;
            st->cv.notify_all();
          };
          if (const auto* arr = v.if_array()) {
            for (const auto& m : *arr) keep(m);
          } else {
            keep(v);
          }
          return true;
        });
        std::optional<Error> opening;
        http::StreamHandlers handlers;
        handlers.on_response = [&](const http::Response& head) {
          if (head.status != 200) {
            opening = Error::make("mcp: event stream: HTTP status " + std::to_string(head.status));
            return false;
          }
          if (!is_event_stream(head.headers.get("Content-Type"))) {
            opening = Error::make("mcp: event stream: not text/event-stream");
            return false;
          }
          return true;
        };
        handlers.on_data = [&](std::string_view chunk) { return events.feed(chunk); };
        auto resp = client.stream(sctx, r, handlers);
        std::lock_guard lock(st->mu);
        // A transport error comes first, then a refused opening. An endpoint failure recorded
        // earlier is kept, and the plain "ended" text is used only when nothing else explains the
        // end.
        if (!resp) st->failure = exchange_error(resp.error());
        else if (opening) st->failure = *opening;
        else if (!st->failure) st->failure = Error::make("mcp: event stream ended");
        st->ended = true;
        st->cv.notify_all();
      } catch (const std::exception& e) {
        // An exception leaving a thread function would terminate the process. Recording it as the
        // stream's end also wakes callers that would otherwise keep waiting.
        std::lock_guard lock(st->mu);
        st->failure = Error::make(std::string("mcp: event stream: ") + e.what());
        st->ended = true;
        st->cv.notify_all();
      }
    });
    // Wait for the endpoint, a failure, the caller's end or the opening time-out.
    auto [wait_ctx, wait_cancel] = with_timeout(ctx, options.timeout);
    // The condition variable does not watch the context, so this hook wakes it. Taking the mutex
    // first stops the notification from falling between the waiter's check and its sleep.
    auto hook = wait_ctx.on_cancel([st] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return !st->endpoint.empty() || st->failure || wait_ctx.done(); });
    hook.stop();
    wait_cancel();
    // Checked before failure, so an endpoint that arrived counts as a successful start even if the
    // stream ended right after.
    if (!st->endpoint.empty()) return {};
    if (st->failure) return std::unexpected(*st->failure);
    // If the caller's context has no error, the opening time-out ended the wait, and that is
    // reported as a deadline.
    return std::unexpected(ctx.err().value_or(ErrDeadlineExceeded));
  }

  Result<std::string> sse_call(const Context& ctx, std::string_view method, std::string_view params, bool notification) {
    if (!stream) return fail("mcp: client not started");
    std::string endpoint;
    {
      std::lock_guard lock(stream->mu);
      // Without a live stream no answer could come back, so the call fails before it sends
      // anything or uses up an id.
      if (stream->ended) return std::unexpected(stream->failure.value_or(Error::make("mcp: event stream ended")));
      endpoint = stream->endpoint;
    }
    const std::int64_t id = notification ? -1 : next_id++;
    http::Request r;
    r.method = "POST";
    r.url = endpoint;
    add_headers(r);
    r.headers.set("Content-Type", "application/json");
    r.body = request_body(id, method, params);
    r.timeout = options.timeout;
    auto resp = client.send(ctx, r);
    if (!resp) return std::unexpected(exchange_error(resp.error()));
    // A 2xx status only accepts the message; the answer to a request comes over the event stream.
    if (resp->status / 100 != 2)
      return fail("mcp: " + std::string(method) + ": HTTP status " + std::to_string(resp->status));
    if (notification) return std::string();

    auto st = stream;
    auto hook = ctx.on_cancel([st] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lock(st->mu);
    // The condition is tested before sleeping, so an answer stored during the POST is picked up at
    // once.
    st->cv.wait(lock, [&] { return st->answers.contains(id) || st->ended || ctx.done(); });
    auto it = st->answers.find(id);
    std::optional<bj::object> answer;
    if (it != st->answers.end()) {
      answer = std::move(it->second);
      st->answers.erase(it);
    }
    // Copied under the lock because both are read after it is released.
    const bool ended = st->ended;
    auto failure = st->failure;
    lock.unlock();
    hook.stop();
    // The answer is tested first, so one that arrived just before the stream ended or the context
    // was cancelled is still returned.
    if (answer) return response_result(*answer, method);
    if (ended) return std::unexpected(failure.value_or(Error::make("mcp: event stream ended")));
    return std::unexpected(ctx.err().value_or(ErrDeadlineExceeded));
  }

  void sse_close() {
    if (!stream) return;
    // Cancelling comes before joining; otherwise the join would last until the server closed the
    // stream. The reader then sets ended, which releases waiting calls.
    stop_stream();
    if (reader.joinable()) reader.join();
  }

  // Both request and notify pass through here, so this one check refuses them after close.
  Result<std::string> call(const Context& ctx, std::string_view method, std::string_view params, bool notification) {
    if (closed) return fail("mcp: client closed");
    return options.transport == ClientTransport::sse ? sse_call(ctx, method, params, notification)
                                                     : http_call(ctx, method, params, notification);
  }
};

// Rejects a bad URL before any client state exists. Nothing is sent here; traffic begins with
// start for SSE and with the first call for HTTP.
Result<std::unique_ptr<McpClient>> McpClient::create(ClientOptions options) {
  auto u = url::parse_url(trim_space(options.url));
  if (!u) return std::unexpected(u.error());
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return fail("mcp: URL must be an absolute http or https URL");
  // Requests send this string rather than the parsed URL, so it has to be trimmed as well.
  options.url = std::string(trim_space(options.url));
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*u));
  return std::unique_ptr<McpClient>(new McpClient(std::move(impl)));
}

McpClient::McpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Joins the SSE reader while impl_ still exists; destroying a joinable std::thread would terminate
// the process.
McpClient::~McpClient() { close(); }

// Needed before calls on the SSE transport, where it waits for the endpoint. Streamable HTTP has
// nothing to open, so it succeeds at once.
Status McpClient::start(const Context& ctx) {
  if (impl_->closed) return fail("mcp: client closed");
  if (impl_->options.transport == ClientTransport::sse) return impl_->sse_start(ctx);
  return {};
}

// Performs the handshake in order: request, check the result, store the version, then notify. If
// the notification fails, the whole call fails.
Result<InitializeResult> McpClient::initialize(const Context& ctx, std::string_view protocol_version,
                                               const Implementation& info) {
  bj::object params;
  params["protocolVersion"] = protocol_version;
  params["capabilities"] = bj::object();
  params["clientInfo"] = bj::object{{"name", info.name}, {"version", info.version}};
  auto result = request(ctx, "initialize", bj::serialize(params));
  if (!result) return std::unexpected(result.error());
  InitializeResult out;
  bj::error_code ec;
  bj::value v = bj::parse(*result, ec);
  if (ec || !v.is_object()) return fail("mcp: initialize: result is not an object");
  const auto& obj = v.as_object();
  if (const auto* p = obj.if_contains("protocolVersion"); p && p->is_string()) out.protocol_version = p->as_string().c_str();
  if (out.protocol_version.empty()) return fail("mcp: initialize: result without protocolVersion");
  if (const auto* s = obj.if_contains("serverInfo"); s && s->is_object()) {
    if (const auto* n = s->as_object().if_contains("name"); n && n->is_string()) out.server_info.name = n->as_string().c_str();
    if (const auto* n = s->as_object().if_contains("version"); n && n->is_string())
      out.server_info.version = n->as_string().c_str();
  }
  if (const auto* c = obj.if_contains("capabilities")) out.capabilities_json = bj::serialize(*c);
  // Stored before the notification below so that, over HTTP, it already carries the version
  // header.
  impl_->protocol_version = out.protocol_version;
  if (auto st = notify(ctx, "notifications/initialized", ""); !st) return std::unexpected(st.error());
  return out;
}

// Fetches one page. The caller passes next_cursor back in to get the next one; an empty cursor
// sends no params and asks for the first page.
Result<ListToolsResult> McpClient::list_tools(const Context& ctx, std::string_view cursor) {
  std::string params;
  if (!cursor.empty()) params = bj::serialize(bj::object{{"cursor", cursor}});
  auto result = request(ctx, "tools/list", params);
  if (!result) return std::unexpected(result.error());
  bj::error_code ec;
  bj::value v = bj::parse(*result, ec);
  const bj::object* obj = ec ? nullptr : v.if_object();
  const bj::value* tools = obj ? obj->if_contains("tools") : nullptr;
  if (!tools || !tools->is_array()) return fail("mcp: tools/list: result without tools");
  ListToolsResult out;
  for (const auto& t : tools->as_array()) {
    const auto* to = t.if_object();
    // One entry that is not an object fails the whole page, while missing or mistyped names and
    // descriptions just keep their defaults.
    if (!to) return fail("mcp: tools/list: a tool is not an object");
    ToolDefinition def;
    if (const auto* n = to->if_contains("name"); n && n->is_string()) def.name = n->as_string().c_str();
    if (const auto* d = to->if_contains("description"); d && d->is_string()) def.description = d->as_string().c_str();
    if (const auto* s = to->if_contains("inputSchema")) def.input_schema = bj::serialize(*s);
    out.tools.push_back(std::move(def));
  }
  if (const auto* c = obj->if_contains("nextCursor"); c && c->is_string()) out.next_cursor = c->as_string().c_str();
  return out;
}

// Returns the "result" member as JSON text, which callers parse again; an "error" answer becomes a
// failure carrying an RpcError.
Result<std::string> McpClient::request(const Context& ctx, std::string_view method, std::string_view params_json) {
  return impl_->call(ctx, method, params_json, false);
}

// Success means the server accepted the message with a 2xx status; the empty string from call is
// dropped.
Status McpClient::notify(const Context& ctx, std::string_view method, std::string_view params_json) {
  auto r = impl_->call(ctx, method, params_json, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

void McpClient::close() {
  if (!impl_ || impl_->closed) return;
  // Set first, so later calls are refused and a second close, such as the destructor's, does
  // nothing. The HTTP session's DELETE still goes out because http_close uses the client directly
  // instead of call.
  impl_->closed = true;
  if (impl_->options.transport == ClientTransport::sse) impl_->sse_close();
  else impl_->http_close();
}

}  // namespace malvoss::platform::mcp
