#include "llm/caller_http.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <fmt/format.h>

#include "core/logs/behind.hpp"
#include "core/logs/logs.hpp"
#include "llmprotocol/adapter.hpp"
#include "llmprotocol/ir.hpp"
#include "llmprotocol/utils.hpp"
#include "platform/json/json.hpp"
#include "platform/text/line_scanner.hpp"

namespace malvoss::llm {
namespace {

namespace bj = boost::json;
namespace http = platform::http;
namespace lp = llmprotocol;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string truncate_for_log(std::string_view s, std::size_t n = 500) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "...";
}

// The request's log line ("LLM-CALL", "LLM-STREAM"), formatted and written behind the caller.
void log_request(std::string_view kind, std::uint64_t org_id, const ModelConfig& cfg, std::string_view url,
                 std::string_view body) {
  if (!core::logs::enabled(core::logs::Level::Info)) return;  // the body is cut only for a written line
  core::logs::behind([kind, org_id, model = cfg.model_name, provider = cfg.provider, url = std::string(url),
                      body = truncate_for_log(body)] {
    core::logs::infof("[{}] org={} model={} provider={} url={} body={}", kind, org_id, model, provider, url, body);
  });
}

std::optional<bj::object> parse_object(std::string_view text) {
  auto v = platform::json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

const bj::object* obj_at(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().as_object() : nullptr;
}

const bj::object* first_choice_delta(const bj::object& o, std::string_view inner) {
  auto it = o.find("choices");
  if (it == o.end() || !it->value().is_array() || it->value().as_array().empty()) return nullptr;
  const auto& first = it->value().as_array()[0];
  if (!first.is_object()) return nullptr;
  if (inner.empty()) return &first.as_object();
  return obj_at(first.as_object(), inner);
}

std::string str_at(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string{};
}

// A number member truncated toward zero; 0 when missing or not a number.
std::int64_t int_at(const bj::object* o, std::string_view key) {
  if (o == nullptr) return 0;
  auto it = o->find(key);
  if (it == o->end()) return 0;
  return lp::number_to_int(it->value()).value_or(0);
}

// The upstream's end signal in one payload: a finish reason (chat, Gemini) or "message_stop".
bool is_end_signal(std::string_view protocol, const bj::object& o) {
  if (protocol == lp::kAnthropicMessages) return str_at(o, "type") == "message_stop";
  if (protocol == lp::kGemini) {
    auto it = o.find("candidates");
    if (it == o.end() || !it->value().is_array()) return false;
    for (const auto& c : it->value().as_array())
      if (c.is_object() && !str_at(c.as_object(), "finishReason").empty()) return true;
    return false;
  }
  const bj::object* choice = first_choice_delta(o, "");
  return choice != nullptr && !str_at(*choice, "finish_reason").empty();
}

// The usage-only chunk that include_usage adds: no choices, a usage object.
bool is_usage_only_chunk(const bj::object& o) {
  auto it = o.find("choices");
  bool no_choices = it == o.end() || (it->value().is_array() && it->value().as_array().empty());
  return no_choices && obj_at(o, "usage") != nullptr;
}

// Whole answers and "message_delta" carry "usage"; "message_start" carries it in "message".
const bj::object* anthropic_usage_object(const bj::object& o) {
  if (const bj::object* m = obj_at(o, "usage")) return m;
  const bj::object* msg = obj_at(o, "message");
  return msg != nullptr ? obj_at(*msg, "usage") : nullptr;
}

// Anthropic counts input without its cache reads and writes, and a stream spreads the counts
// over message_start and message_delta: each event overrides what it names, except with a zero
// (some services close with zeros for what they said at the start).
struct AnthropicCounts {
  std::int64_t input = 0, cache_read = 0, cache_creation = 0, output = 0;

  void merge(const bj::object& m) {
    auto take = [&](std::string_view key, std::int64_t& into) {
      auto it = m.find(key);
      if (it != m.end()) {
        if (auto n = lp::number_to_int(it->value()); n && (*n > 0 || into == 0)) into = *n;
      }
    };
    take("input_tokens", input);
    take("cache_read_input_tokens", cache_read);
    take("cache_creation_input_tokens", cache_creation);
    take("output_tokens", output);
  }

  Usage usage() const {
    Usage u;
    u.input_tokens = input + cache_read + cache_creation;
    u.output_tokens = output;
    u.total_tokens = u.input_tokens + u.output_tokens;
    u.cache_hit_tokens = cache_read;
    u.prompt_tokens = u.input_tokens;
    return u;
  }
};

std::int64_t ms_between(platform::TimePoint a, platform::TimePoint b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// A chat "usage" object.
Usage chat_usage(const bj::object& m) {
  Usage u;
  u.input_tokens = int_at(&m, "prompt_tokens");
  u.output_tokens = int_at(&m, "completion_tokens");
  u.total_tokens = int_at(&m, "total_tokens");
  u.cache_hit_tokens = int_at(obj_at(m, "prompt_tokens_details"), "cached_tokens");
  u.prompt_tokens = u.input_tokens;
  return u;
}

// What the relay accounts for in one chat payload, read from its text without building a tree:
// a stream's fifty-odd events would otherwise each cost a full parse. Every member is read the
// way the tree reads above read it (a member of another kind counts as absent, the last of
// duplicate keys wins), and a text a tree parse refuses is refused here too.
struct ChatFacts {
  enum class Choices { absent, empty, other } choices = Choices::absent;
  bool first_choice = false;  // choices[0] is an object
  std::string finish_reason;
  bool has_delta = false;  // and its "delta" is an object
  ChatDelta delta;
  std::optional<Usage> usage;  // "usage" is an object
};

using json_kind = platform::json::Kind;

void read_tool_calls(platform::json::Reader& r, ChatDelta& d) {
  d.has_call = false;
  d.call_id.clear();
  d.call_name.clear();
  d.call_args.clear();
  if (r.peek() != json_kind::array) return lp::skip_checked(r);
  r.begin_array();
  for (bool first = true; r.next_element(); first = false) {
    if (!first) {
      lp::skip_checked(r);
      continue;
    }
    d.has_call = lp::read_object_checked(r, [&](std::string_view key) {
      if (key == "id") {
        lp::read_text_checked(r, d.call_id);
        return true;
      }
      if (key != "function") return false;
      d.call_name.clear();
      d.call_args.clear();
      lp::read_object_checked(r, [&](std::string_view k) {
        if (k == "name") {
          lp::read_text_checked(r, d.call_name);
          return true;
        }
        if (k != "arguments") return false;
        lp::read_text_checked(r, d.call_args);
        return true;
      });
      return true;
    });
  }
}

void read_delta(platform::json::Reader& r, ChatFacts& f) {
  f.delta = ChatDelta{};
  f.has_delta = lp::read_object_checked(r, [&](std::string_view key) {
    if (key == "content") {
      lp::read_text_checked(r, f.delta.text);
    } else if (key == "reasoning_content") {
      lp::read_text_checked(r, f.delta.reasoning);
    } else if (key == "tool_calls") {
      read_tool_calls(r, f.delta);
    } else {
      return false;
    }
    return true;
  });
}

void read_choices(platform::json::Reader& r, ChatFacts& f) {
  f.first_choice = false;
  f.finish_reason.clear();
  f.has_delta = false;
  f.delta = ChatDelta{};
  f.choices = ChatFacts::Choices::other;
  if (r.peek() != json_kind::array) return lp::skip_checked(r);
  r.begin_array();
  bool any = false;
  for (; r.next_element(); any = true) {
    if (any) {
      lp::skip_checked(r);
      continue;
    }
    f.first_choice = lp::read_object_checked(r, [&](std::string_view key) {
      if (key == "finish_reason") {
        lp::read_text_checked(r, f.finish_reason);
      } else if (key == "delta") {
        read_delta(r, f);
      } else {
        return false;
      }
      return true;
    });
  }
  if (!any) f.choices = ChatFacts::Choices::empty;
}

std::optional<ChatFacts> read_chat_payload(std::string_view text) {
  auto end = platform::json::scan(text);
  if (!end) return std::nullopt;
  platform::json::Reader r(text.substr(0, *end));
  ChatFacts f;
  const bool object = lp::read_object_checked(r, [&](std::string_view key) {
    if (key == "choices") {
      read_choices(r, f);
      return true;
    }
    if (key != "usage") return false;
    f.usage.reset();
    if (r.peek() != json_kind::object) return false;
    bj::value v;  // rare and small: the tree read keeps number_to_int's rules
    r.read(v);
    f.usage = chat_usage(v.as_object());
    return true;
  });
  if (!object || !r.status()) return std::nullopt;
  return f;
}

}  // namespace

std::string protocol_from_provider(std::string_view provider) {
  auto p = lower(provider);
  if (p == "anthropic") return std::string(lp::kAnthropicMessages);
  if (p == "gemini") return std::string(lp::kGemini);
  return std::string(lp::kOpenAIChat);
}

std::string upstream_api_path(std::string_view protocol, std::string_view model_name, bool stream) {
  if (protocol == lp::kOpenAIResponses) return "/responses";
  if (protocol == lp::kAnthropicMessages) return "/messages";
  if (protocol == lp::kGemini)
    return fmt::format("/v1beta/models/{}{}", model_name,
                       stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
  return "/chat/completions";
}

std::optional<Usage> extract_usage(std::string_view protocol, std::string_view json_text) {
  auto o = parse_object(json_text);
  if (!o) return std::nullopt;
  return extract_usage(protocol, *o);
}

std::optional<Usage> extract_usage(std::string_view protocol, const bj::object& payload) {
  const bj::object* o = &payload;
  Usage u;
  // One meaning whatever the wire: input includes the cached tokens, output the reasoning ones.
  if (protocol == lp::kGemini) {
    const bj::object* m = obj_at(*o, "usageMetadata");
    if (m == nullptr) return std::nullopt;
    u.input_tokens = int_at(m, "promptTokenCount");
    u.output_tokens = int_at(m, "candidatesTokenCount") + int_at(m, "thoughtsTokenCount");
    u.total_tokens = u.input_tokens + u.output_tokens;
    u.cache_hit_tokens = int_at(m, "cachedContentTokenCount");
  } else if (protocol == lp::kAnthropicMessages) {
    const bj::object* m = anthropic_usage_object(*o);
    if (m == nullptr) return std::nullopt;
    AnthropicCounts counts;
    counts.merge(*m);
    return counts.usage();
  } else {
    const bj::object* m = obj_at(*o, "usage");
    if (m == nullptr) return std::nullopt;
    return chat_usage(*m);
  }
  u.prompt_tokens = u.input_tokens;
  return u;
}

void StreamOutputAccumulator::feed(std::string_view payload) {
  if (auto o = parse_object(payload)) feed(*o);
}

void StreamOutputAccumulator::feed(const bj::object& payload) {
  const bj::object* o = &payload;
  std::string text, reasoning;
  const bool anthropic = protocol_ == lp::kAnthropicMessages;
  if (anthropic) {
    auto type = str_at(*o, "type");
    if (type == "content_block_delta") {
      const bj::object* d = obj_at(*o, "delta");
      if (d != nullptr && str_at(*d, "type") == "text_delta") text = str_at(*d, "text");
      if (d != nullptr && str_at(*d, "type") == "input_json_delta" && tool_call_) {
        tool_call_->args += str_at(*d, "partial_json");
      }
    } else if (type == "content_block_start") {
      const bj::object* b = obj_at(*o, "content_block");
      if (b != nullptr && str_at(*b, "type") == "text") text = str_at(*b, "text");
      if (b != nullptr && str_at(*b, "type") == "tool_use") {
        if (!tool_call_) tool_call_.emplace();
        tool_call_->id = str_at(*b, "id");
        tool_call_->name = str_at(*b, "name");
      }
    }
  } else if (const bj::object* d = first_choice_delta(*o, "delta")) {
    ChatDelta cd{.text = str_at(*d, "content"), .reasoning = str_at(*d, "reasoning_content")};
    auto it = d->find("tool_calls");
    if (it != d->end() && it->value().is_array() && !it->value().as_array().empty() &&
        it->value().as_array()[0].is_object()) {
      const auto& tc = it->value().as_array()[0].as_object();
      cd.has_call = true;
      cd.call_id = str_at(tc, "id");
      if (const bj::object* f = obj_at(tc, "function")) {
        cd.call_name = str_at(*f, "name");
        cd.call_args = str_at(*f, "arguments");
      }
    }
    return feed(std::move(cd));
  }
  text_ += text;
  reasoning_ += reasoning;
}

void StreamOutputAccumulator::feed(ChatDelta d) {
  text_ += d.text;
  reasoning_ += d.reasoning;
  // Tool calls are read from chat streams only.
  if (!d.has_call || protocol_ != lp::kOpenAIChat) return;
  if (!tool_call_) tool_call_.emplace();
  if (!d.call_id.empty()) tool_call_->id = std::move(d.call_id);
  if (!d.call_name.empty()) tool_call_->name = std::move(d.call_name);
  tool_call_->args += d.call_args;
}

std::string StreamOutputAccumulator::str() const {
  std::string out = text_;
  if (tool_call_ && !tool_call_->name.empty()) {
    out += fmt::format("[{} {}: {}]", protocol_ == lp::kAnthropicMessages ? "tool_use" : "tool_call",
                       tool_call_->name, tool_call_->args);
  }
  if (!reasoning_.empty()) out.append("\n[reasoning] ").append(reasoning_);
  return out;
}

Result<StreamBody> ensure_stream_field(std::string_view protocol, std::string_view body) {
  auto v = platform::json::parse(body);
  if (!v) return std::unexpected(platform::wrap(v.error(), "parse body"));
  if (!v->is_object()) return std::unexpected(Error::make("parse body: body is not a JSON object"));
  StreamBody out;
  auto& o = v->as_object();
  if (protocol == lp::kGemini) {
    out.body = std::string(body);
    return out;
  }
  o["stream"] = true;
  if (protocol == lp::kOpenAIChat) {
    auto it = o.find("stream_options");
    if (it == o.end() || !it->value().is_object()) {
      o["stream_options"] = bj::object{{"include_usage", true}};
      out.added_usage = true;
    } else if (!it->value().as_object().contains("include_usage")) {
      it->value().as_object()["include_usage"] = true;
      out.added_usage = true;
    }
  }
  platform::json::EncodeOptions opts;
  opts.escape_html = false;
  auto enc = platform::json::encode(*v, opts);
  if (!enc) return std::unexpected(enc.error());
  out.body = std::move(*enc);
  return out;
}

struct CallerHTTP::Call {
  const Context& ctx;
  std::uint64_t org_id;
  const ModelConfig& cfg;
  std::string protocol;
  std::string url;
  bool stream;
  platform::TimePoint start;

  // A call to `cfg`'s upstream, starting now.
  static Call make(const Context& ctx, std::uint64_t org_id, const ModelConfig& cfg, bool stream) {
    auto protocol = protocol_from_provider(cfg.provider);
    auto url = build_llm_endpoint_url(cfg.base_url, cfg.base_url_has_v1) +
               upstream_api_path(protocol, cfg.model_name, stream);
    return Call{ctx, org_id, cfg, std::move(protocol), std::move(url), stream, std::chrono::system_clock::now()};
  }

  CallRecord base() const {
    CallRecord r;
    r.org_id = org_id;
    r.model_id = cfg.id;
    r.provider = cfg.provider;
    r.model_name = cfg.model_name;
    r.entry_protocol = protocol;
    r.is_stream = stream;
    r.finished_at = std::chrono::system_clock::now();
    r.started_at = start;
    r.latency_ms = ms_between(start, r.finished_at);
    r.caller_type = get_ctx_string(ctx, kCtxCallerType);
    if (r.caller_type.empty()) r.caller_type = "http_proxy";
    r.req_id = get_ctx_string(ctx, kCtxReqID);
    r.trace_id = get_ctx_string(ctx, kCtxTraceID);
    r.client_ip = get_ctx_string(ctx, kCtxClientIP);
    r.project_id = get_ctx_uint(ctx, kCtxProjectID);
    r.session_id = get_ctx_uint(ctx, kCtxSessionID);
    r.message_id = get_ctx_uint(ctx, kCtxMessageID);
    r.assistant_id = get_ctx_uint(ctx, kCtxAssistantID);
    r.uin = get_ctx_uint(ctx, kCtxUin);
    return r;
  }

  CallRecord success(int status, const std::optional<Usage>& usage, std::string_view input,
                     std::string_view output) const {
    CallRecord r = base();
    if (usage) {
      r.input_tokens = usage->input_tokens;
      r.output_tokens = usage->output_tokens;
      r.total_tokens = usage->total_tokens;
      r.prompt_tokens = usage->prompt_tokens;
      r.cache_hit_tokens = usage->cache_hit_tokens;
    }
    r.status_code = status;
    r.success = true;
    r.input = std::string(input);
    r.output = std::string(output);
    r.input_len = static_cast<std::int64_t>(r.input.size());
    r.output_len = static_cast<std::int64_t>(r.output.size());
    return r;
  }

  http::Request request(std::string body) const {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.body = std::move(body);
    req.headers.reserve(3);
    req.headers.set("Content-Type", "application/json");
    auto p = lower(cfg.provider);
    if (p == "anthropic") {
      req.headers.set("x-api-key", cfg.api_key);
      req.headers.set("anthropic-version", "2023-06-01");
    } else if (p == "gemini") {
      req.headers.set("x-goog-api-key", cfg.api_key);
    } else {
      req.headers.set("Authorization", "Bearer " + cfg.api_key);
    }
    return req;
  }
};

CallerHTTP::CallerHTTP(http::Client client, std::shared_ptr<Recorder> recorder, CallerHTTPOptions options)
    : client_(std::move(client)), async_client_(client_.options()), recorder_(std::move(recorder)), options_(options) {}

Result<CallResult> CallerHTTP::call(const Context&, std::uint64_t, const CallRequest&) {
  return platform::fail("CallerHTTP does not support Call, use CallRaw");
}

Result<CallResult> CallerHTTP::stream(const Context&, std::uint64_t, const CallRequest&, StreamSink&) {
  return platform::fail("CallerHTTP does not support Stream, use StreamRaw");
}

void CallerHTTP::record(const Context& ctx, const CallRecord& rec) const {
  if (!recorder_) return;
  if (auto st = recorder_->record_call(ctx, rec); !st) {
    core::logs::errorf("[ERROR] failed to record llm call: {}", st.error().message());
  }
}

Error CallerHTTP::record_failure(const Call& c, int status, const Error& err, std::string_view input,
                                 std::string_view output) const {
  CallRecord r = c.base();
  r.status_code = status;
  r.message = err.message();
  r.input = std::string(input);
  r.output = std::string(output);
  r.input_len = static_cast<std::int64_t>(r.input.size());
  r.output_len = static_cast<std::int64_t>(r.output.size());
  record(c.ctx, r);
  return err;
}

RawOutcome CallerHTTP::call_raw(const Context& ctx, std::uint64_t org_id, const ModelConfig& cfg,
                                std::string_view body) {
  Call c = Call::make(ctx, org_id, cfg, false);
  auto req = c.request(std::string(body));
  req.max_body = options_.max_body;
  log_request("LLM-CALL", org_id, cfg, c.url, body);
  auto resp = client_.send(ctx, req);
  return answer_raw(c, body, std::move(resp));
}

RawOutcome CallerHTTP::answer_raw(const Call& c, std::string_view body, Result<http::Response> resp) const {
  if (!resp) {
    const bool read_fail = resp.error().is(http::ErrBodyTooLarge);
    auto err = platform::wrap(resp.error(), read_fail ? "read upstream response" : "upstream request failed");
    return {std::nullopt, record_failure(c, 502, err, body, "")};
  }
  if (resp->status >= 400) {
    auto err = upstream_error(resp->status, resp->body, std::string(resp->headers.get("retry-after")));
    record_failure(c, resp->status, err, body, resp->body);
    CallResult res;
    res.raw_response_body = std::move(resp->body);
    return {std::move(res), err};
  }
  CallResult res;
  if (c.protocol == lp::kOpenAIChat) {
    // Straight from the text: a chat client's answer is written from the same read, and no
    // tree is built that it would not need.
    if (auto a = lp::read_chat_answer(resp->body)) {
      if (a->usage.is_object()) res.usage = chat_usage(a->usage.get_object());
      res.raw_response_chat = std::make_shared<const lp::ChatAnswer>(std::move(*a));
    }
  } else if (auto v = platform::json::parse(resp->body)) {
    auto parsed = std::make_shared<const bj::value>(std::move(*v));
    if (parsed->is_object()) res.usage = extract_usage(c.protocol, parsed->as_object());
    res.raw_response_json = std::move(parsed);
  }
  res.record = c.success(resp->status, res.usage, body, resp->body);
  record(c.ctx, *res.record);
  res.raw_response_body = std::move(resp->body);
  return {std::move(res), std::nullopt};
}

struct CallerHTTP::Relay {
  Relay(const CallerHTTP& self, const Call& c, const StreamBody& sb, RawChunkSink* sink)
      : self(self), c(c), sb(sb), sink(sink) {
    // Room for the usual event from the start, rather than grown to it event by event.
    for (auto* b : {&current_data, &text, &chunk}) b->reserve(1024);
  }

  const CallerHTTP& self;
  const Call& c;
  const StreamBody& sb;
  RawChunkSink* sink;

  int status = 0;
  std::string retry_after;  // of an error answer
  std::string error_body;
  std::string current_data, current_event;
  std::string text, event, chunk;  // the event being handed on, and its frame
  std::optional<Usage> last_usage;
  AnthropicCounts anthropic_counts;
  StreamOutputAccumulator acc{c.protocol};
  bool ended = false;
  bool stopped = false;  // a line over the limit
  std::optional<Error> sink_err;
  // A line is one event, and a Gemini event holds a whole call: lines go up to the body cap.
  platform::LineSplitter splitter{platform::LineLimits{64 * 1024, self.options_.max_body}};
  // Chat events go to a sink that does not read them as trees: none is built.
  bool trees = c.protocol != lp::kOpenAIChat || (sink != nullptr && sink->reads_payload());
  // Such a relay may hand an event on before reading it (the coroutine relay reads them once
  // the upstream read's events are sent), so a burst of events holds the client's first byte
  // back by no reading. Only an event that cannot be the usage chunk we asked for goes unread:
  // one whose payload names no "usage" and holds no \u escape.
  bool defer = false;
  std::string deferred;  // payloads sent and not yet read, back to back
  std::vector<std::size_t> deferred_sizes;

  // Reads the payloads handed on unread, in order.
  void account_deferred() {
    std::size_t at = 0;
    for (auto n : deferred_sizes) {
      account_chat(std::string_view(deferred).substr(at, n));
      at += n;
    }
    deferred.clear();
    deferred_sizes.clear();
  }

  // What one event says, read straight from its text.
  std::optional<ChatFacts> account_chat(std::string_view payload) {
    auto f = read_chat_payload(payload);
    if (!f) return f;
    if (f->usage) last_usage = f->usage;
    if (f->first_choice && f->has_delta) acc.feed(std::move(f->delta));
    if (f->first_choice && !f->finish_reason.empty()) ended = true;
    return f;
  }

  // One parse per event serves usage, the readable output and the end signal.
  std::optional<bj::object> account(std::string_view payload) {
    if (!trees) {
      account_chat(payload);
      return std::nullopt;
    }
    auto o = parse_object(payload);
    if (!o) return o;
    if (c.protocol == lp::kAnthropicMessages) {
      if (const bj::object* m = anthropic_usage_object(*o)) {
        anthropic_counts.merge(*m);
        last_usage = anthropic_counts.usage();
      }
    } else if (auto u = extract_usage(c.protocol, *o)) {
      last_usage = u;
    }
    acc.feed(*o);
    if (is_end_signal(c.protocol, *o)) ended = true;
    return o;
  }

  // One event is complete: account for it and hand it on, keeping the upstream's event name.
  bool flush_event(bool stop_on_error) {
    if (current_data.empty()) {
      current_event.clear();
      return true;
    }
    // The event's text and name move to buffers of their own; each keeps its room for the next
    // event, so a long stream costs no allocation per event.
    text.swap(current_data);
    current_data.clear();
    std::optional<bj::object> o;
    bool usage_only = false;
    if (trees) {
      o = account(text);
      usage_only = o && is_usage_only_chunk(*o);
    } else if (defer && !(sb.added_usage && (text.find("usage") != std::string::npos ||
                                              text.find("\\u") != std::string::npos))) {
      if (deferred_sizes.capacity() == 0) {
        deferred.reserve(16 * 1024);
        deferred_sizes.reserve(64);
      }
      deferred.append(text);
      deferred_sizes.push_back(text.size());
    } else {
      account_deferred();  // in order
      if (auto f = account_chat(text)) usage_only = f->usage && f->choices != ChatFacts::Choices::other;
    }
    event.swap(current_event);
    current_event.clear();
    if (sink == nullptr) return true;
    // The usage chunk we asked for ourselves reaches only sinks that read it.
    if (sb.added_usage && usage_only && !sink->wants_added_usage()) return true;
    chunk.clear();
    if (!event.empty()) chunk.append("event: ").append(event).append("\n");
    chunk.append("data: ").append(text).append("\n\n");
    auto st = o ? sink->emit_raw_event(c.ctx, chunk, *o) : sink->emit_raw_chunk(c.ctx, chunk);
    if (!st && stop_on_error) {
      sink_err = st.error();
      return false;
    }
    return true;
  }

  // Google reports a failure mid-stream as a bare JSON object rather than an event: it is handed
  // on as it came, so a Gemini client still reads it as Google's.
  bool on_bare_object(std::string_view line) {
    auto o = account(line);
    if (sink == nullptr) return true;
    auto st = o ? sink->emit_raw_event(c.ctx, line, *o) : sink->emit_raw_chunk(c.ctx, line);
    if (!st) {
      sink_err = st.error();
      return false;
    }
    return true;
  }

  bool on_line(std::string_view line) {
    if (c.protocol == lp::kGemini && line.starts_with('{') && current_data.empty()) return on_bare_object(line);
    if (line.starts_with("data: ")) {
      auto payload = line.substr(6);
      if (payload == "[DONE]") {
        account_deferred();
        if (!current_data.empty()) account(current_data);
        current_data.clear();
        current_event.clear();
        ended = true;
        if (sink != nullptr) (void)sink->emit_raw_chunk(c.ctx, "data: [DONE]\n\n");
        return true;
      }
      current_data += payload;
      return true;
    }
    if (line.empty()) return flush_event(true);
    if (line.starts_with("event:")) {
      auto name = line.substr(6);
      if (name.starts_with(' ')) name.remove_prefix(1);
      current_event = std::string(name);
    }
    return true;
  }

  // One upstream read. False stops the exchange.
  bool feed(std::string_view chunk) {
    if (status >= 400) {
      // Past the cap the error body read so far is what the caller gets.
      if (error_body.size() + chunk.size() > self.options_.max_body) return false;
      error_body.append(chunk);
      return true;
    }
    if (!splitter.feed(chunk, [this](std::string_view line) { return on_line(line); })) {
      stopped = true;
      return false;
    }
    return true;
  }

  // The outcome once the exchange is over; `transport` is its error, if any.
  RawOutcome finish(const std::optional<Error>& transport) {
    const std::string& input = sb.body;
    if (status >= 400) {
      auto err = upstream_error(status, error_body, retry_after);
      self.record_failure(c, status, err, input, error_body);
      CallResult res;
      res.raw_response_body = std::move(error_body);
      return {std::move(res), err};
    }
    std::optional<Error> cause;
    if (sink_err) {
      cause = platform::wrap(*sink_err, "relay to client failed");
    } else if (stopped && splitter.err()) {
      cause = platform::wrap(*splitter.err(), "read upstream stream");
    } else if (transport) {
      cause = platform::wrap(*transport, "read upstream stream");
    }
    if (!sink_err) {
      if (!stopped && !cause) splitter.finish([this](std::string_view line) { return on_line(line); });
      // A last event without its closing empty line still counts; the sink's answer is ignored.
      if (!sink_err) flush_event(false);
    }
    account_deferred();
    auto output = acc.str();
    if (!ended || sink_err) {
      // Cut before the upstream said it was finished, or before the client got the end: a
      // truncated answer is a failure.
      if (!cause) cause = Error::make("upstream stream ended before its end signal");
      auto err = self.record_failure(c, 502, *cause, input, output);
      return {std::nullopt, err};
    }
    CallResult res;
    res.usage = last_usage;
    res.record = c.success(status, last_usage, input, output);
    self.record(c.ctx, *res.record);
    return {std::move(res), std::nullopt};
  }
};

RawOutcome CallerHTTP::stream_raw(const Context& ctx, std::uint64_t org_id, const ModelConfig& cfg,
                                  std::string_view body, RawChunkSink* sink) {
  Call c = Call::make(ctx, org_id, cfg, true);
  auto sb = ensure_stream_field(c.protocol, body);
  if (!sb) {
    return {std::nullopt, record_failure(c, 502, platform::wrap(sb.error(), "ensure stream field"), body, "")};
  }
  auto req = c.request(sb->body);
  log_request("LLM-STREAM", org_id, cfg, c.url, sb->body);

  Relay relay{*this, c, *sb, sink};
  http::StreamHandlers h;
  h.on_response = [&](const http::Response& head) {
    relay.status = head.status;
    relay.retry_after = std::string(head.headers.get("retry-after"));
    if (sink != nullptr && head.status < 400) sink->upstream_answered(ctx);
    return true;
  };
  h.on_data = [&](std::string_view chunk) {
    if (!relay.feed(chunk)) return false;
    if (sink != nullptr && relay.status < 400) {
      if (auto st = sink->flush(ctx); !st) {
        relay.sink_err = st.error();
        return false;
      }
    }
    return true;
  };
  auto resp = client_.stream(ctx, req, h);
  if (!resp && relay.status == 0) {
    return {std::nullopt, record_failure(c, 502, platform::wrap(resp.error(), "upstream stream request failed"),
                                         sb->body, "")};
  }
  auto out = relay.finish(resp ? std::nullopt : std::optional<Error>(resp.error()));
  if (!relay.sink_err && sink != nullptr) (void)sink->flush(ctx);
  return out;
}

boost::asio::awaitable<RawOutcome> CallerHTTP::async_call_raw(Context ctx, std::uint64_t org_id, ModelConfig cfg,
                                                              std::string body) {
  Call c = Call::make(ctx, org_id, cfg, false);
  auto req = c.request(body);
  req.max_body = options_.max_body;
  // The line is queued while the upstream works on the request, not ahead of sending it.
  auto log = [&]() -> boost::asio::awaitable<void> {
    log_request("LLM-CALL", org_id, cfg, c.url, body);
    co_return;
  };
  auto resp = co_await async_client_.send(ctx, std::move(req), log);
  co_return answer_raw(c, body, std::move(resp));
}

boost::asio::awaitable<RawOutcome> CallerHTTP::async_stream_raw(Context ctx, std::uint64_t org_id, ModelConfig cfg,
                                                                std::string body, RawChunkSink* sink) {
  Call c = Call::make(ctx, org_id, cfg, true);
  auto sb = ensure_stream_field(c.protocol, body);
  if (!sb) {
    co_return RawOutcome{std::nullopt,
                         record_failure(c, 502, platform::wrap(sb.error(), "ensure stream field"), body, "")};
  }
  auto req = c.request(sb->body);

  Relay relay{*this, c, *sb, sink};
  relay.defer = sink != nullptr && !relay.trees;
  // While the upstream works on the request: the sink's head, then the line.
  auto sent = [&]() -> boost::asio::awaitable<void> {
    if (sink != nullptr) co_await sink->async_request_sent(ctx);
    log_request("LLM-STREAM", org_id, cfg, c.url, sb->body);
  };
  auto stream = co_await async_client_.stream(ctx, std::move(req), sent);
  if (!stream) {
    co_return RawOutcome{std::nullopt, record_failure(c, 502, platform::wrap(stream.error(), "upstream stream request failed"),
                                                      sb->body, "")};
  }
  relay.status = stream->head().status;
  relay.retry_after = std::string(stream->head().headers.get("retry-after"));
  if (sink != nullptr && relay.status < 400) co_await sink->async_upstream_answered(ctx, stream->body_ready());
  std::optional<Error> transport;
  std::string piece;
  bool flushed = false;
  for (;;) {
    piece.clear();
    auto more = co_await stream->read(piece);
    if (!more) {
      transport = more.error();
      break;
    }
    if (!piece.empty()) {
      std::string_view rest = piece;
      // A first read of many events sends its first on its own (with the head, when that waited
      // for it), so the client's first byte waits for none of the others.
      if (!flushed && sink != nullptr && relay.status < 400) {
        if (auto end = rest.find("\n\n"); end != std::string_view::npos && end + 2 < rest.size()) {
          if (!relay.feed(rest.substr(0, end + 2))) break;
          auto st = co_await sink->async_flush(ctx);
          if (!st) {
            relay.sink_err = st.error();
            break;
          }
          flushed = true;
          relay.account_deferred();
          rest.remove_prefix(end + 2);
        }
      }
      if (!relay.feed(rest)) break;
      // What the last read wrote goes out with the stream's end, once the outcome is recorded;
      // unless nothing went out yet: the client's first event waits for no recording.
      if (sink != nullptr && relay.status < 400 && (*more || !flushed)) {
        auto st = co_await sink->async_flush(ctx);
        if (!st) {
          relay.sink_err = st.error();
          break;
        }
        flushed = true;
        relay.account_deferred();
      }
    }
    if (!*more) break;
  }
  co_return relay.finish(transport);
}

}  // namespace malvoss::llm
