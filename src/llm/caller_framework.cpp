/*
 * Turns a structured request into one chat-model call or one flow run, and a finished one into a
 * CallRecord. Both paths resolve the model config through the manager, build a chat model from
 * config and request, run it, fill the record and hand it to the recorder before returning. A
 * failure before the model or flow runs returns an error and leaves no record; a failure of the
 * run itself is recorded first. The methods only read the members, so calls share no state of this
 * class that changes.
 */
#include "llm/caller_framework.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <fmt/format.h>

#include "core/logs/logs.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace malvoss::llm {
namespace {
namespace bj = boost::json;
namespace cf = chatflow;

// A value that cannot be encoded becomes an empty string, so the call's result survives and the
// record just shows empty text of length 0.
std::string encode(const bj::value& v) {
  auto s = platform::json::encode(v);
  return s ? std::move(*s) : std::string{};
}

// No usage at all gives nullopt rather than zeros, so callers can tell "not reported" from
// "nothing used".
std::optional<Usage> usage_of(const cf::Message& m) {
  if (!m.response_meta || !m.response_meta->usage) return std::nullopt;
  const auto& u = *m.response_meta->usage;
  Usage out;
  // The prompt count serves as both input and prompt tokens. The cache-miss count is not set here
  // and keeps its default.
  out.input_tokens = out.prompt_tokens = u.prompt_tokens;
  out.output_tokens = u.completion_tokens;
  // A total of 0 is taken as not reported and computed: 120 prompt and 30 completion tokens give
  // 150. Any other total is kept, even if it differs from the sum.
  out.total_tokens = u.total_tokens != 0 ? u.total_tokens : u.prompt_tokens + u.completion_tokens;
  out.cache_hit_tokens = u.cached_tokens;
  return out;
}

// Copies the flow's counters as they are; unlike usage_of, it does not compute a total of 0.
Usage flow_usage_to_domain(const cf::Usage& u) {
  return Usage{.input_tokens = u.input_tokens, .output_tokens = u.output_tokens, .total_tokens = u.total_tokens,
               .prompt_tokens = u.prompt_tokens, .cache_hit_tokens = u.cache_hit_tokens,
               .cache_miss_tokens = u.cache_miss_tokens};
}

// Cuts off fractions of a millisecond. `b` has to be the later time, or the result is negative.
std::int64_t ms_between(platform::TimePoint a, platform::TimePoint b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The record's fields that do not depend on the outcome.
CallRecord base_record(const Context& ctx, std::uint64_t org_id, const ModelConfig& cfg, const CallRequest& req) {
  CallRecord r;
  r.org_id = org_id;
  r.model_id = cfg.id;
  r.provider = cfg.provider;
  r.model_name = cfg.model_name;
  r.caller_type = req.caller_type;
  r.req_id = req.req_id;
  r.project_id = req.project_id;
  r.session_id = req.session_id;
  r.message_id = req.message_id;
  r.assistant_id = req.assistant_id;
  r.uin = req.uin;
  // The client's address is the one field taken from the context; the others come from the
  // arguments.
  r.client_ip = get_ctx_string(ctx, kCtxClientIP);
  return r;
}

void fill_usage(CallRecord& r, const std::optional<Usage>& u) {
  // Without usage the record's counters keep their defaults.
  if (!u) return;
  r.input_tokens = u->input_tokens;
  r.output_tokens = u->output_tokens;
  r.total_tokens = u->total_tokens;
  r.prompt_tokens = u->prompt_tokens;
  r.cache_hit_tokens = u->cache_hit_tokens;
  r.cache_miss_tokens = u->cache_miss_tokens;
}

// Forwards a flow's deltas to the caller's sink and keeps the answer text for the record.
class StreamSinkAdapter final : public cf::StreamSink {
 public:
  // The sink is borrowed and has to outlive the adapter. With a null sink the text is still
  // collected and each delta reports success.
  explicit StreamSinkAdapter(llm::StreamSink* sink) : sink_(sink) {}
  Status emit_message_delta(const Context& ctx, std::string_view, std::string_view text) override {
    // Stored before it is forwarded, so the record has this piece even when the sink returns an
    // error.
    content_.append(text);
    return sink_ ? sink_->emit_message_delta(ctx, text) : Status{};
  }
  // Reasoning is passed on but not kept, so the recorded output is the answer text alone.
  Status emit_reasoning_delta(const Context& ctx, std::string_view, std::string_view text) override {
    return sink_ ? sink_->emit_reasoning_delta(ctx, text) : Status{};
  }
  const std::string& content() const noexcept { return content_; }

 private:
  llm::StreamSink* sink_;
  std::string content_;
};

Result<std::shared_ptr<cf::ChatModel>> build_chat_model(const Context& ctx, const ModelConfig& cfg,
                                                        const CallRequest& req,
                                                        const std::optional<platform::http::Client>& client) {
  auto mc = framework_model_config(cfg, req);
  // A client given to the constructor has to be used here: it may be the guarded one for
  // tenant-chosen addresses, and without it the chat models use their own.
  auto m = client ? cf::new_chat_model(ctx, &mc, *client) : cf::new_chat_model(ctx, &mc);
  if (!m) return std::unexpected(platform::wrap(m.error(), "create framework chat model"));
  return m;
}

}  // namespace

chatflow::ChatModelConfig framework_model_config(const ModelConfig& cfg, const CallRequest& req) {
  cf::ChatModelConfig mc;
  mc.provider = cfg.provider;
  mc.api_key = cfg.api_key;
  mc.model = cfg.model_name;
  mc.base_url = build_llm_endpoint_url(cfg.base_url, cfg.base_url_has_v1);
  // A request temperature counts even when it is 0: request 0 and model 0.7 give 0. The model's
  // own 0 means not set.
  if (req.temperature)
    mc.temperature = static_cast<float>(*req.temperature);
  else if (cfg.temperature > 0)
    mc.temperature = static_cast<float>(cfg.temperature);
  // Unlike the temperature, a request limit of 0 or less is ignored: request 0 and model 4096 give
  // 4096. If neither is positive, the config's default stays.
  if (req.max_tokens && *req.max_tokens > 0)
    mc.max_tokens = *req.max_tokens;
  else if (cfg.max_tokens > 0)
    mc.max_tokens = cfg.max_tokens;
  mc.response_format = req.response_format;
  mc.reasoning_effort = req.reasoning_effort;
  return mc;
}

// Unknown roles are not refused: " System " becomes "system", while "developer" and an empty role
// become "user".
std::string map_role(std::string_view role) {
  auto r = platform::to_lower(platform::trim_space(role));
  if (r == cf::kRoleSystem || r == cf::kRoleAssistant || r == cf::kRoleTool) return r;
  return cf::kRoleUser;
}

std::vector<chatflow::Message> build_chat_messages(const CallRequest& req) {
  std::vector<cf::Message> out;
  // Only the blank test trims; the prompt itself is sent with its spaces. System messages among
  // the request's own are kept too, after this one.
  if (!platform::trim_space(req.system_prompt).empty())
    out.push_back(cf::Message{.role = cf::kRoleSystem, .content = req.system_prompt});
  for (const auto& m : req.messages) out.push_back(cf::Message{.role = map_role(m.role), .content = m.content});
  return out;
}

// Role and content are written even when empty; the other keys appear only when there is something
// to put in them.
std::string encode_reply_message(const chatflow::Message& m) {
  bj::object o{{"role", m.role}, {"content", m.content}};
  if (!m.tool_calls.empty()) {
    bj::array calls;
    for (const auto& tc : m.tool_calls) {
      bj::object c;
      // Tests for presence, not value, so an index of 0 is written.
      if (tc.index) c["index"] = *tc.index;
      c["id"] = tc.id;
      c["type"] = tc.type;
      bj::object fn;
      if (!tc.function.name.empty()) fn["name"] = tc.function.name;
      if (!tc.function.arguments.empty()) fn["arguments"] = tc.function.arguments;
      // Set even when name and arguments are both empty; the call then has "function": {}.
      c["function"] = std::move(fn);
      calls.push_back(std::move(c));
    }
    o["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) o["tool_call_id"] = m.tool_call_id;
  if (!m.tool_name.empty()) o["tool_name"] = m.tool_name;
  if (m.response_meta) {
    bj::object meta;
    if (!m.response_meta->finish_reason.empty()) meta["finish_reason"] = m.response_meta->finish_reason;
    // The counters are written as the model gave them. With 120, 30 and a total of 0, this JSON
    // says 0 while the record's own total_tokens, filled through usage_of, says 150.
    if (const auto& u = m.response_meta->usage) {
      meta["usage"] = bj::object{{"prompt_tokens", u->prompt_tokens},
                                 {"prompt_token_details", bj::object{{"cached_tokens", u->cached_tokens}}},
                                 {"completion_tokens", u->completion_tokens},
                                 {"total_tokens", u->total_tokens}};
    }
    o["response_meta"] = std::move(meta);
  }
  if (!m.reasoning_content.empty()) o["reasoning_content"] = m.reasoning_content;
  if (!m.extra.empty()) {
    bj::object extra;
    for (const auto& [k, v] : m.extra) extra[k] = v;
    o["extra"] = std::move(extra);
  }
  return encode(o);
}

// A null clock is replaced here, so the methods use clock_ unchecked; a clock passed in has to
// outlive this object. A null manager is accepted and refused at each structured call.
CallerFramework::CallerFramework(std::shared_ptr<Manager> manager, std::shared_ptr<Recorder> recorder,
                                 platform::Clock* clock, std::optional<platform::http::Client> client)
    : manager_(std::move(manager)),
      recorder_(std::move(recorder)),
      clock_(clock ? clock : &platform::system_clock()),
      client_(std::move(client)) {}

// A recorder's failure is only logged, so it cannot turn a good model reply into an error.
void CallerFramework::record_call(const Context& ctx, const CallRecord& rec) const {
  if (!recorder_) return;
  if (auto st = recorder_->record_call(ctx, rec); !st)
    core::logs::warnf("[WARN] failed to record llm call: {}", st.error().message());
}

Result<CallResult> CallerFramework::call(const Context& ctx, std::uint64_t org_id, const CallRequest& req) {
  // Taken before the config lookup, so the latency includes resolving the config and building the
  // model.
  const auto started = clock_->now();
  if (!manager_) return platform::fail("resolve model config: model manager not configured");
  auto cfg = manager_->get(ctx, org_id, req.model_id, "");
  if (!cfg) return std::unexpected(platform::wrap(cfg.error(), "resolve model config"));
  auto model = build_chat_model(ctx, *cfg, req, client_);
  if (!model) return std::unexpected(model.error());
  auto messages = build_chat_messages(req);
  auto reply = (*model)->generate(ctx, messages, {});
  // Taken before encoding and recording, which therefore do not count as latency.
  const auto finished = clock_->now();

  std::optional<Usage> usage = reply ? usage_of(*reply) : std::nullopt;
  bj::array sent;
  // Records the list really sent: system prompt first, roles already mapped.
  for (const auto& m : messages) sent.emplace_back(bj::object{{"role", m.role}, {"content", m.content}});
  CallRecord rec = base_record(ctx, org_id, *cfg, req);
  rec.entry_protocol = kEntryFrameworkChat;
  rec.is_stream = false;
  fill_usage(rec, usage);
  rec.latency_ms = ms_between(started, finished);
  rec.success = reply.has_value();
  rec.input = encode(sent);
  rec.input_len = static_cast<std::int64_t>(rec.input.size());
  // A failed call stores the text "null", so its output_len is 4.
  rec.output = reply ? encode_reply_message(*reply) : std::string("null");
  rec.output_len = static_cast<std::int64_t>(rec.output.size());
  rec.started_at = started;
  rec.finished_at = finished;
  if (!reply) {
    rec.message = reply.error().message();
    record_call(ctx, rec);
    return std::unexpected(reply.error());
  }
  // Has to come before `rec` is moved into the result below.
  record_call(ctx, rec);
  CallResult out;
  out.message = std::move(*reply);
  out.usage = usage;
  out.record = std::move(rec);
  return out;
}

Result<CallResult> CallerFramework::stream(const Context& ctx, std::uint64_t org_id, const CallRequest& req,
                                           StreamSink& sink) {
  const auto started = clock_->now();
  if (!manager_) return platform::fail("resolve model config: model manager not configured");
  auto cfg = manager_->get(ctx, org_id, req.model_id, "");
  if (!cfg) return std::unexpected(platform::wrap(cfg.error(), "resolve model config"));
  auto model = build_chat_model(ctx, *cfg, req, client_);
  if (!model) return std::unexpected(model.error());
  cf::FlowConfig fc;
  fc.model = *model;
  // The prompt reaches the model through the flow's config here, not as a message of its own.
  fc.system_prompt = req.system_prompt;
  auto flow = cf::Flow::create(ctx, &fc);
  if (!flow) return std::unexpected(platform::wrap(flow.error(), "create framework flow"));

  // The last message is the input, whatever its role; earlier ones are not sent.
  std::string input = req.messages.empty() ? std::string{} : req.messages.back().content;
  StreamSinkAdapter adapter(&sink);
  auto run = flow->stream_with_usage(ctx, input, &adapter);
  const auto finished = clock_->now();

  std::optional<Usage> usage;
  // A failed run and a run without usage both leave `usage` empty.
  if (run && run->second) usage = flow_usage_to_domain(*run->second);
  bj::array sent;
  // Unlike in `call`, this is the request's full list with roles unmapped, capitalised keys and no
  // system prompt, though only the last message goes to the flow.
  for (const auto& m : req.messages) sent.emplace_back(bj::object{{"Role", m.role}, {"Content", m.content}});
  CallRecord rec = base_record(ctx, org_id, *cfg, req);
  rec.entry_protocol = kEntryFrameworkFlowStream;
  rec.is_stream = true;
  fill_usage(rec, usage);
  rec.latency_ms = ms_between(started, finished);
  rec.success = run.has_value();
  rec.input = encode(sent);
  rec.input_len = static_cast<std::int64_t>(rec.input.size());
  // Plain text gathered from the deltas, not JSON. If a run breaks off after "Hel", the record
  // keeps "Hel" with output_len 3.
  rec.output = adapter.content();
  rec.output_len = static_cast<std::int64_t>(rec.output.size());
  rec.started_at = started;
  rec.finished_at = finished;
  if (!run) {
    rec.message = run.error().message();
    record_call(ctx, rec);
    return std::unexpected(run.error());
  }
  // The record is stored first, then moved into the result, as in `call`.
  record_call(ctx, rec);
  CallResult out;
  out.message = std::move(run->first);
  out.usage = usage;
  out.record = std::move(rec);
  return out;
}

// The refusal is returned in the outcome's error field; no model is called and nothing is
// recorded.
RawOutcome CallerFramework::call_raw(const Context&, std::uint64_t, const ModelConfig&, std::string_view) {
  return RawOutcome{.error = Error::make("CallerFramework does not support CallRaw, use CallerHTTP")};
}

// The sink is left untouched, so a caller learns of the refusal only from the returned outcome.
RawOutcome CallerFramework::stream_raw(const Context&, std::uint64_t, const ModelConfig&, std::string_view,
                                       RawChunkSink*) {
  return RawOutcome{.error = Error::make("CallerFramework does not support StreamRaw, use CallerHTTP")};
}

}  // namespace malvoss::llm
