#include "modelrouter/router.hpp"

#include <boost/json.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

#include "llm/caller_http.hpp"
#include "modelrouter/chat_body.hpp"
#include "llmprotocol/adapter.hpp"
#include "llmprotocol/capability.hpp"
#include "llmprotocol/stream_aggregator.hpp"
#include "llmprotocol/utils.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/json/json.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"

namespace malvoss::modelrouter {
namespace {

// Closes a request's debug capture however its handling ends.
struct ClosedOnExit {
  DebugLogger& dl;
  ~ClosedOnExit() { dl.close(); }
};

namespace bj = boost::json;
namespace httpd = platform::httpd;
namespace lp = llmprotocol;
using platform::Context;

// Google's name for an HTTP status, as its error objects carry it.
std::string_view google_status(int status) {
  switch (status) {
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 501: return "UNIMPLEMENTED";
    case 502:
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return status >= 500 ? "INTERNAL" : "INVALID_ARGUMENT";
  }
}

// The error object in the shape the entry protocol's client reads: Google's {code, message,
// status} for a Gemini client (its SDK raises on it), else {message, type}.
bj::object error_object(std::string_view entry, std::string_view message, std::string_view type, int status,
                        std::string_view google = {}) {
  if (entry == lp::kGemini) {
    if (google.empty()) google = google_status(status);
    return bj::object{{"error", bj::object{{"code", status}, {"message", message}, {"status", google}}}};
  }
  bj::object o{{"error", bj::object{{"message", message}, {"type", type}}}};
  if (entry == lp::kAnthropicMessages) o["type"] = "error";
  return o;
}

std::string marshal(const bj::value& v) { return lp::marshal_json(v).value_or("{}"); }

void answer_error(httpd::Response& res, int status, std::string_view body) {
  res.set_header("Content-Type", "application/json; charset=utf-8");
  res.set_status(status);
  res.write(body);
}

void answer_entry_error(httpd::Response& res, std::string_view entry, int status, std::string_view msg) {
  answer_error(res, status, entry_error_json(entry, msg, status));
}

std::optional<bj::value> parse(std::string_view body) {
  auto v = platform::json::parse(body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string extract_model_field(const std::optional<bj::value>& v) {
  if (!v || !v->is_object()) return "";
  const auto* m = v->as_object().if_contains("model");
  if (m == nullptr || !m->is_string()) return "";
  return std::string(platform::trim_space(std::string_view(m->as_string())));
}

// "/qwen-plus:r42:generateContent" → {"qwen-plus:r42", "generateContent"}.
std::pair<std::string, std::string> gemini_model_from_path(std::string_view action) {
  if (action.starts_with('/')) action.remove_prefix(1);
  auto pos = action.rfind(':');
  if (pos == std::string_view::npos) return {"", ""};
  return {std::string(action.substr(0, pos)), std::string(action.substr(pos + 1))};
}

bool is_stream_request(const std::optional<bj::value>& v) {
  if (!v || !v->is_object()) return false;
  const auto* s = v->as_object().if_contains("stream");
  return s != nullptr && s->is_bool() && s->as_bool();
}

std::uint64_t parse_header_uint(const httpd::Request& req, std::string_view name) {
  auto v = platform::trim_space(req.header(name));
  if (v.empty()) return 0;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    if (out > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return 0;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out;
}

// The socket peer's address without its port; forwarding headers are not trusted.
std::string client_ip(const httpd::Request& req) {
  std::string_view a = req.remote_address();
  if (a.starts_with('[')) {
    auto end = a.find(']');
    return end == std::string_view::npos ? std::string(a) : std::string(a.substr(1, end - 1));
  }
  auto pos = a.rfind(':');
  return std::string(pos == std::string_view::npos ? a : a.substr(0, pos));
}

Context inject_business_ids(Context ctx, const httpd::Request& req) {
  static const std::pair<std::string_view, const llm::CtxKey*> headers[] = {
      {"X-Tovrin-Project-Id", &llm::kCtxProjectID},     {"X-Tovrin-Session-Id", &llm::kCtxSessionID},
      {"X-Tovrin-Message-Id", &llm::kCtxMessageID},     {"X-Tovrin-Assistant-Id", &llm::kCtxAssistantID},
      {"X-Tovrin-Uin", &llm::kCtxUin},
  };
  for (const auto& [name, key] : headers) ctx = llm::with_ctx_uint(ctx, *key, parse_header_uint(req, name));
  return llm::with_ctx_string(ctx, llm::kCtxClientIP, client_ip(req));
}

// The key the agent program sent, in whichever form its client library uses.
std::string presented_key(const httpd::Request& req) {
  auto auth = req.header("Authorization");
  if (auth.size() > 7 && platform::equal_fold(auth.substr(0, 7), "Bearer "))
    return std::string(platform::trim_space(auth.substr(7)));
  if (auto k = req.header("x-api-key"); !k.empty()) return std::string(k);
  if (auto k = req.header("x-goog-api-key"); !k.empty()) return std::string(k);
  return req.query_value("key");
}

void start_stream(httpd::Response& res) {
  res.set_header("Content-Type", "text/event-stream");
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  res.set_status(200);
}

std::string get_string(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  return platform::json::encode(*v).value_or("");
}

struct Stage {
  httpd::Request& req;
  httpd::Response& res;
  Context ctx;
  std::shared_ptr<llm::Caller> caller;
  std::uint64_t org_id;
  llm::ModelConfig cfg;
  std::string upstream_body;
  DebugLogger& dl;
  std::string entry;
  std::string upstream;
  lp::AdapterPtr entry_adapter;
  lp::AdapterPtr upstream_adapter;
  bool stream = false;
};

// A call that failed before any answer reached the client: the upstream's status (a server
// error as 502) and its error body in the client's shape, with the wait it asked for.
void answer_call_error(Stage& s, const llm::RawOutcome& out) {
  if (const auto* ue = out.error->as<llm::UpstreamError>()) {
    s.dl.log_upstream_error_response(ue->body);
    const int status = ue->status_code < 500 ? ue->status_code : 502;
    if (!ue->retry_after.empty()) s.res.set_header("Retry-After", ue->retry_after);
    answer_error(s.res, status, upstream_error_json(ue->body, s.entry, status));
  } else if (out.result && !out.result->raw_response_body.empty()) {
    answer_error(s.res, 502, upstream_error_json(out.result->raw_response_body, s.entry, 502));
  } else {
    answer_entry_error(s.res, s.entry, 502, out.error->message());
  }
}

void answer_non_stream(Stage& s, llm::RawOutcome& out) {
  if (!out.ok()) {
    s.dl.log_error("call_raw", *out.error);
    return answer_call_error(s, out);
  }
  const auto& raw = out.result->raw_response_body;
  s.dl.log_upstream_response(raw);
  // What the caller read for its usage serves the answer too: a chat upstream's members, read
  // without a tree, else the tree.
  const lp::ChatAnswer* chat = s.upstream == lp::kOpenAIChat ? out.result->raw_response_chat.get() : nullptr;
  std::shared_ptr<const bj::value> v;
  if (chat == nullptr) {
    v = out.result->raw_response_json;
    if (!v) {
      if (auto p = parse(raw)) v = std::make_shared<const bj::value>(std::move(*p));
    }
    if (!v || !v->is_object()) return answer_entry_error(s.res, s.entry, 502, "invalid upstream response");
  }
  Result<std::string> bytes;
  if (s.entry == lp::kOpenAIChat && s.upstream == lp::kOpenAIChat) {
    bytes = chat != nullptr ? lp::write_chat_answer(*chat) : lp::chat_response_to_chat(*v);
  } else {
    auto ir = chat != nullptr ? Result<lp::IRResponse>(lp::decode_chat_answer(*chat)) : s.upstream_adapter->decode_response(v);
    if (!ir) return answer_entry_error(s.res, s.entry, 500, "decode upstream response: " + ir.error().message());
    auto enc = s.entry_adapter->encode_response(*ir);
    if (!enc) return answer_entry_error(s.res, s.entry, 500, "encode entry response: " + enc.error().message());
    bytes = lp::marshal_json(*enc);
  }
  if (!bytes) return answer_entry_error(s.res, s.entry, 500, "marshal entry response failed");
  s.dl.log_entry_response(*bytes);
  s.res.set_header("Content-Type", "application/json");
  s.res.set_status(200);
  s.res.write(*bytes);
}

void handle_non_stream(Stage& s) {
  auto out = s.caller->call_raw(s.ctx, s.org_id, s.cfg, s.upstream_body);
  answer_non_stream(s, out);
}

platform::Awaitable<void> handle_non_stream_async(Stage& s) {
  auto out = co_await s.caller->async_call_raw(s.ctx, s.org_id, s.cfg, std::move(s.upstream_body));
  answer_non_stream(s, out);
  // Sent now, unless a capture has to close first: taking down the outcome, its parsed trees and
  // the handler's frames comes after.
  if (!s.dl.enabled()) (void)co_await s.res.finish();
}

// Relays one upstream stream to the agent program: frames copied as they are when both sides
// speak the same protocol, else each event converted through the neutral form. Frames are
// written as events arrive and sent once per upstream read (flush), so a burst of events costs
// one write to the client rather than one each; from a pool thread (flush_sync) the first frame
// is sent on its own.
class RawSseSink final : public llm::RawChunkSink {
 public:
  // `async`: driven by the handler's coroutine, which sends through async_flush; otherwise
  // from a pool thread with flush_sync.
  RawSseSink(Stage& s, bool async) : s_(s), pass_through_(s.entry == s.upstream), async_(async) {}

  // A converting relay reads usage from the chunk the caller asked for; a copying one must not
  // pass it on to a client that did not ask.
  bool wants_added_usage() const override { return !pass_through_; }
  bool reads_payload() const override { return !pass_through_; }

  platform::Status emit_raw_chunk(const Context&, std::string_view chunk) override {
    auto lk = lock();
    s_.dl.log_upstream_stream_chunk(chunk);
    if (pass_through_) {
      s_.res.write(chunk);
      s_.dl.log_entry_stream_chunk(chunk);
      wrote();
      // Google's bare error object: the client has its error.
      if (s_.entry == lp::kGemini && chunk.starts_with('{')) error_sent_ = true;
      return send_status_;
    }
    init_state();  // converting only: a copy needs no adapter state
    std::size_t start = 0;
    while (start <= chunk.size()) {
      auto end = chunk.find('\n', start);
      if (end == std::string_view::npos) end = chunk.size();
      auto piece = platform::trim_space(chunk.substr(start, end - start));
      start = end + 1;
      if (piece.starts_with("data: ")) {
        auto data = piece.substr(6);
        if (data == "[DONE]") {
          s_.dl.log_upstream_stream_chunk("data: [DONE]\n\n");
          flush_current_data();
          write_ir_events(aggregator_.finalize());
          return {};
        }
        current_data_ += data;
      } else if (piece.empty()) {
        flush_current_data();
      }
      if (end == chunk.size()) break;
    }
    return {};
  }

  // In conversion the payload the caller parsed is decoded as it is, not parsed again.
  platform::Status emit_raw_event(const Context& ctx, std::string_view chunk, bj::object& payload) override {
    if (pass_through_) return emit_raw_chunk(ctx, chunk);
    auto lk = lock();
    init_state();
    s_.dl.log_upstream_stream_chunk(chunk);
    flush_current_data();
    decode_and_write(std::make_shared<const bj::value>(std::move(payload)));
    return {};
  }

  platform::Status flush(const Context&) override {
    auto lk = lock();
    if (!send_status_) return send_status_;
    return send_pending();
  }

  // The head goes out once the upstream has answered: until then a failure keeps its own status.
  void upstream_answered(const Context&) override {
    start_stream(s_.res);
    started_ = true;
    (void)s_.res.flush_sync();
  }
  platform::Awaitable<void> async_upstream_answered(const Context&, bool body_here) override {
    start_stream(s_.res);
    started_ = true;
    if (!body_here) (void)co_await s_.res.flush();  // else with the first frames, in one write
  }
  bool started() const { return started_; }

  platform::Awaitable<platform::Status> async_flush(const Context&) override {
    {
      auto lk = lock();
      if (!pending_ && s_.res.head_sent()) co_return platform::Status{};
      pending_ = false;
    }
    co_return co_await s_.res.flush();
  }

  // The closing events the entry protocol still needs; written, not sent.
  void write_closing() {
    auto lk = lock();
    if (!pass_through_) {
      init_state();
      write_ir_events(aggregator_.finalize());
    }
  }

  void finalize() {
    write_closing();
    auto lk = lock();
    (void)send_pending();
  }

  // The error frame; written, not sent. None when the client has had one: the first is its answer.
  void write_error(std::string_view message) {
    auto payload = entry_error_json(s_.entry, message, 502);
    // A Gemini client's SDK raises on the bare error object, not on an event.
    auto frame = s_.entry == lp::kGemini ? payload : lp::sse_frame(s_.entry, "error", payload);
    auto lk = lock();
    if (error_sent_) return;
    error_sent_ = true;
    s_.dl.log_entry_stream_chunk(frame);
    s_.res.write(frame);
    pending_ = true;
  }

  void flush_error(std::string_view message) {
    write_error(message);
    auto lk = lock();
    pending_ = false;
    (void)s_.res.flush_sync();
  }

 private:
  platform::Status send_pending() {
    if (!pending_) return {};
    pending_ = false;
    return s_.res.flush_sync();
  }

  // Serialises the sink's calls from a pool thread; a coroutine relay makes them one after
  // another on the connection's own thread and takes no lock.
  std::unique_lock<std::mutex> lock() {
    return async_ ? std::unique_lock<std::mutex>(mu_, std::defer_lock) : std::unique_lock<std::mutex>(mu_);
  }

  // The first frame goes out at once, so the client's first byte waits for no later event of
  // the same read; the rest wait for the read's end.
  void wrote() {
    pending_ = true;
    if (async_ || first_sent_) return;
    first_sent_ = true;
    send_status_ = send_pending();
  }

  void init_state() {
    if (!upstream_state_) upstream_state_ = s_.upstream_adapter->new_stream_state();
    if (!entry_state_) entry_state_ = s_.entry_adapter->new_stream_state();
  }

  void flush_current_data() {
    if (current_data_.empty()) return;
    std::string text = std::move(current_data_);
    current_data_.clear();
    auto v = parse(text);
    if (!v || !v->is_object()) return;
    decode_and_write(std::make_shared<const bj::value>(std::move(*v)));
  }

  void decode_and_write(std::shared_ptr<const bj::value> payload) {
    auto evs = s_.upstream_adapter->decode_stream_event(std::move(payload), upstream_state_.get());
    if (!evs) return;
    for (auto& ev : *evs) write_ir_events(aggregator_.process_ir_event(std::move(ev)));
  }

  // After an error the client has its answer: nothing follows it.
  void write_ir_events(const std::vector<lp::IRStreamEvent>& events) {
    for (const auto& ev : events) {
      if (error_sent_) return;
      auto payloads = s_.entry_adapter->encode_stream_event(ev, entry_state_.get());
      if (!payloads) continue;
      for (const auto& p : *payloads) {
        auto data = lp::marshal_json(p);
        if (!data) continue;
        auto frame = lp::entry_frame(s_.entry, ev.type, p, *data);
        s_.dl.log_entry_stream_chunk(frame);
        s_.res.write(frame);
        wrote();
      }
      if (ev.type == lp::kEventError && !payloads->empty()) error_sent_ = true;
      if (ev.type == "done" && s_.entry == lp::kOpenAIChat) {
        s_.dl.log_entry_stream_chunk("data: [DONE]\n\n");
        s_.res.write("data: [DONE]\n\n");
        wrote();
      }
    }
  }

  Stage& s_;
  bool pass_through_;
  bool async_;
  std::mutex mu_;
  lp::StreamAggregator aggregator_;
  std::unique_ptr<lp::StreamState> upstream_state_;
  std::unique_ptr<lp::StreamState> entry_state_;
  std::string current_data_;
  bool pending_ = false;  // frames written since the last send
  bool first_sent_ = false;
  bool started_ = false;  // the head went out
  bool error_sent_ = false;  // the client has its error
  platform::Status send_status_;  // the first frame's send
};

std::string stream_error_message(const llm::RawOutcome& out) {
  if (out.result && !out.result->raw_response_body.empty()) return out.result->raw_response_body;
  return out.error->message();
}

// The head goes out when the upstream answers (upstream_answered); a failure before that is
// answered like a whole one, with its own status, and one after it with an error frame.
void handle_stream(Stage& s) {
  RawSseSink sink(s, false);
  auto out = s.caller->stream_raw(s.ctx, s.org_id, s.cfg, s.upstream_body, &sink);
  if (out.ok()) return sink.finalize();
  s.dl.log_error("stream_raw", *out.error);
  if (!sink.started()) return answer_call_error(s, out);
  sink.flush_error(stream_error_message(out));
}

// The frames of the upstream's last read, the closing ones and the stream's end go out together,
// after the call has recorded its outcome.
platform::Awaitable<void> handle_stream_async(Stage& s) {
  RawSseSink sink(s, true);
  auto out = co_await s.caller->async_stream_raw(s.ctx, s.org_id, s.cfg, std::move(s.upstream_body), &sink);
  if (out.ok()) {
    sink.write_closing();
  } else {
    s.dl.log_error("stream_raw", *out.error);
    if (!sink.started()) {
      answer_call_error(s, out);
      if (!s.dl.enabled()) (void)co_await s.res.finish();
      co_return;
    }
    sink.write_error(stream_error_message(out));
  }
  // A capture closes first: the client then finds it complete once the stream has ended.
  if (s.dl.enabled()) {
    (void)co_await s.res.flush();
  } else {
    (void)co_await s.res.finish();
  }
}

struct Route {
  std::shared_ptr<ModelStore> store;
  RouterOptions options;
  std::string entry;

  bool debug() const {
    if (options.debug_enabled) return options.debug_enabled();
    const char* v = std::getenv("MALVOSS_MODELROUTER_DEBUG");
    return v != nullptr && std::string_view(v) == "true";
  }

  // On a pool thread: the pipeline, then the blocking upstream call.
  void serve(httpd::Request& req, httpd::Response& res) const {
    auto caller = store->caller();
    if (!caller) return answer_entry_error(res, entry, 500, "llm caller not configured");
    DebugLogger dl(debug(), options.debug_dir);
    ClosedOnExit close_on_exit{dl};
    auto s = pipeline(req, res, caller, dl);
    if (!s) return;
    if (s->stream) return handle_stream(*s);
    handle_non_stream(*s);
  }

  // On the connection's thread, for callers that park no thread: the pipeline, then the call
  // awaited, the stream relayed as its bytes arrive.
  platform::Awaitable<void> serve_async(httpd::Request& req, httpd::Response& res,
                                        std::shared_ptr<llm::Caller> caller) const {
    DebugLogger dl(debug(), options.debug_dir);
    ClosedOnExit close_on_exit{dl};
    auto s = pipeline(req, res, caller, dl);
    if (!s) co_return;
    if (s->stream) {
      co_await handle_stream_async(*s);
    } else {
      co_await handle_non_stream_async(*s);
    }
  }

  // Everything up to the upstream call; nullopt when it answered the request itself.
  std::optional<Stage> pipeline(httpd::Request& req, httpd::Response& res, const std::shared_ptr<llm::Caller>& caller,
                                DebugLogger& dl) const {
    std::string_view body = req.body();
    auto fail = [&](int status, std::string_view msg) -> std::optional<Stage> {
      answer_entry_error(res, entry, status, msg);
      return std::nullopt;
    };
    dl.log_original_request(body);

    // A chat body is read once, without a tree, and a chat upstream's body written straight
    // from it. A capture logs the neutral records, so it takes the way through them.
    std::optional<ChatBody> chat;
    std::optional<bj::value> parsed;
    std::string model;
    bool stream = false;
    if (entry == lp::kOpenAIChat && !dl.enabled()) {
      chat = read_chat_body(body);
      if (chat) {
        model = chat->model;
        stream = chat->stream;
      }
    } else {
      // One parse serves the model, the stream flag and the pipeline.
      parsed = parse(body);
      model = extract_model_field(parsed);
      stream = is_stream_request(parsed);
    }
    std::string gemini_action;
    if (entry == lp::kGemini) {
      auto [name, action] = gemini_model_from_path(req.path_value("modelAction"));
      gemini_action = action;
      if (model.empty()) model = name;
    }
    if (model.empty()) return fail(400, "model field is required");
    // The credential first: a caller without one learns nothing of which models exist.
    if (!store->check_credential(model, presented_key(req)))
      return fail(401, "invalid or missing api key for this model");
    auto resolved = store->resolve(model);
    if (!resolved) return fail(400, resolved.error().message());
    UpstreamConfig cfg = std::move(*resolved);
    if (auto base = split_proxy_model(model).first; !base.empty()) cfg.model_name = base;

    // Gemini's SDK never sends "stream": its streaming action says it.
    stream = stream || gemini_action == "streamGenerateContent";
    dl.log_request_meta(entry, cfg.protocol, model, stream);
    auto entry_adapter = lp::get_adapter(entry);
    std::optional<std::string> upstream_body;
    if (chat && cfg.protocol == lp::kOpenAIChat) {
      if (!entry_adapter) return fail(500, "entry protocol adapter not available");
      // Where the conversion would refuse the request, it runs below for its answer.
      upstream_body = chat_upstream_body(*chat, cfg.model_name);
      if (!upstream_body) parsed = parse(body);
    } else if (chat) {
      parsed = parse(body);
    }
    if (!upstream_body) {
      if (!parsed || !parsed->is_object()) return fail(400, "invalid JSON request body");
      if (!entry_adapter) return fail(500, "entry protocol adapter not available");
      auto ir = (*entry_adapter)->decode_request(std::make_shared<const bj::value>(std::move(*parsed)));
      if (!ir) return fail(400, "decode request: " + ir.error().message());
      dl.log_ir_decoded(*ir);
      auto norm = lp::normalize_request(*ir, lp::capabilities_for_protocol(cfg.protocol));
      if (!norm)
        return fail(400, "request incompatible with target protocol: " + norm.error().message());
      lp::IRRequest normalized = norm->request ? std::move(*norm->request) : std::move(*ir);
      dl.log_ir_normalized(normalized);
      normalized.model = cfg.model_name;
      auto upstream_adapter = lp::get_adapter(cfg.protocol);
      if (!upstream_adapter) return fail(500, "upstream protocol adapter not available");
      auto encoded = (*upstream_adapter)->encode_request(normalized);
      if (!encoded) return fail(500, "encode upstream request: " + encoded.error().message());
      auto marshalled = lp::marshal_json(*encoded);
      if (!marshalled) return fail(500, "marshal upstream body failed");
      upstream_body = std::move(*marshalled);
    }
    auto upstream_adapter = lp::get_adapter(cfg.protocol);
    if (!upstream_adapter) return fail(500, "upstream protocol adapter not available");
    dl.log_upstream_request(*upstream_body);

    Context ctx = inject_business_ids(req.context(), req);
    if (auto biz = store->get_biz(model)) {
      ctx = llm::with_ctx_uint(ctx, llm::kCtxProjectID, biz->project_id);
      ctx = llm::with_ctx_uint(ctx, llm::kCtxSessionID, biz->session_id);
      ctx = llm::with_ctx_uint(ctx, llm::kCtxMessageID, biz->message_id);
      ctx = llm::with_ctx_uint(ctx, llm::kCtxAssistantID, biz->assistant_id);
      ctx = llm::with_ctx_uint(ctx, llm::kCtxUin, biz->uin);
      ctx = llm::with_ctx_string(ctx, llm::kCtxCallerType, "worker");
    }
    return Stage{req, res, ctx, caller, store->org_id(), cfg.to_model_config(), std::move(*upstream_body), dl,
                 entry, cfg.protocol, *entry_adapter, *upstream_adapter, stream};
  }
};

httpd::Handler route_handler(std::shared_ptr<const Route> route, platform::BlockingPool& pool) {
  return [route, &pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto body = co_await req.read_body(route->options.max_body);
    if (!body) {
      if (platform::is(body.error(), httpd::ErrBodyTooLarge)) {
        answer_entry_error(res, route->entry, 413, "request body too large");
      } else {
        answer_entry_error(res, route->entry, 400, "failed to read request body");
      }
      co_return;
    }
    req.context();  // made here, on the connection's strand
    if (auto caller = route->store->caller(); caller && caller->has_async_raw()) {
      co_await route->serve_async(req, res, std::move(caller));
      co_return;
    }
    httpd::Request* rq = &req;
    httpd::Response* rs = &res;
    // Named, not a temporary inside co_await (g++ 12).
    Context bg = Context::background();
    auto call = [route, rq, rs] { route->serve(*rq, *rs); };
    auto st = co_await pool.run(bg, std::move(call));
    (void)st;
  };
}

}  // namespace

std::string entry_error_json(std::string_view entry_protocol, std::string_view message, int status,
                             std::string_view type) {
  return marshal(error_object(entry_protocol, message, type, status));
}

std::string upstream_error_json(std::string_view body, std::string_view entry_protocol, int status) {
  std::string message, type, google;
  if (body.empty()) {
    message = "upstream returned an error";
    type = "invalid_request_error";
  } else if (auto v = parse(body); !v || !v->is_object()) {
    message = fmt::format("upstream error: {}", body);
    type = "invalid_request_error";
  } else {
    const auto& o = v->as_object();
    const auto* err = o.if_contains("error");
    if (err != nullptr && err->is_object()) {
      message = get_string(err->as_object(), "message");
      type = get_string(err->as_object(), "type");
      // A Google error names its status; a Gemini client gets it back as it was.
      if (const auto* st = err->as_object().if_contains("status"); st != nullptr && st->is_string()) {
        google = std::string(st->as_string());
      }
    } else if (get_string(o, "type") == "error") {
      type = "upstream_error";
    } else {
      message = get_string(o, "message");
      type = "upstream_error";
    }
  }
  if (message.empty()) message = std::string(body);
  if (type.empty()) type = "upstream_error";
  return marshal(error_object(entry_protocol, message, type, status, google));
}

void register_routes(httpd::Group& group, std::shared_ptr<ModelStore> store, platform::BlockingPool& pool,
                     RouterOptions options) {
  if (!store) return;
  auto make = [&](std::string_view entry) {
    return route_handler(std::make_shared<const Route>(Route{store, options, std::string(entry)}), pool);
  };
  group.post("/chat/completions", make(lp::kOpenAIChat));
  group.post("/messages", make(lp::kAnthropicMessages));
  group.post("/responses", make(lp::kOpenAIResponses));
  group.post("/models/{modelAction...}", make(lp::kGemini));
}

}  // namespace malvoss::modelrouter
