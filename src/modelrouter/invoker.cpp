/*
 * Sends one chat request to a model of an organisation and reads the answer's text and token
 * counts into the result. ModelRouter::call picks the model, copies the request's ids into the
 * context, builds the body, sends it and parses the answer. The body is built as an OpenAI chat
 * completion whatever the provider; for Gemini, translate converts it on the way out and the
 * answer on the way back, so one builder and one parser serve both wires.
 */
#include "modelrouter/invoker.hpp"

#include <boost/json.hpp>

#include "llm/caller_http.hpp"
#include "llmprotocol/adapter.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"

namespace malvoss::modelrouter {

namespace bj = boost::json;
using platform::fail;
using platform::wrap;

// Unset top-level settings are left out rather than written as null. Members come out in the order
// they are added, since a Boost.JSON object keeps insertion order, and the tests compare the whole
// string.
llm::Result<std::string> build_chat_completion_body(std::string_view model_name, const llm::CallRequest& req) {
  bj::object body;
  body["model"] = model_name;
  bj::array messages;
  // Trimming only decides whether there is a prompt: "  \n" gives no system message, while " be
  // brief " is sent with its spaces.
  if (!platform::trim_space(req.system_prompt).empty()) {
    messages.push_back(bj::object{{"role", "system"}, {"content", req.system_prompt}});
  }
  for (const auto& m : req.messages) messages.push_back(bj::object{{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(messages);
  body["stream"] = false;
  // Presence decides for the temperature, so 0.0 is sent; a max_tokens of 0 or less counts as
  // unset.
  if (req.temperature) body["temperature"] = *req.temperature;
  if (req.max_tokens && *req.max_tokens > 0) body["max_tokens"] = *req.max_tokens;
  if (req.response_format) {
    bj::object rf;
    if (!req.response_format->type.empty()) rf["type"] = req.response_format->type;
    if (const auto& js = req.response_format->json_schema) {
      bj::object s;
      s["name"] = js->name;
      if (!js->description.empty()) s["description"] = js->description;
      // Empty text is not valid JSON and would fail the parse below, so a missing schema is
      // written as null.
      if (js->schema.empty()) {
        s["schema"] = nullptr;
      } else {
        boost::system::error_code ec;
        // The schema arrives as text and is parsed so that it nests as JSON instead of a quoted
        // string; malformed text fails the build before call sends anything.
        auto schema = bj::parse(js->schema, ec);
        if (ec) return fail("json: error calling MarshalJSON for type json.RawMessage: invalid schema");
        s["schema"] = std::move(schema);
      }
      s["strict"] = js->strict;
      rf["json_schema"] = std::move(s);
    }
    body["response_format"] = std::move(rf);
  }
  if (!req.reasoning_effort.empty()) body["reasoning_effort"] = req.reasoning_effort;
  if (!req.tools.empty()) {
    bj::array tools;
    for (const auto& t : req.tools) {
      bj::object fn{{"name", t.name}, {"description", t.description}};
      if (!t.json_schema.empty()) fn["parameters"] = t.json_schema;
      tools.push_back(bj::object{{"type", "function"}, {"function", std::move(fn)}});
    }
    body["tools"] = std::move(tools);
  }
  return platform::json::encode(bj::value(std::move(body)));
}

void parse_chat_completion_response(llm::CallResult& result, std::string_view body) {
  if (body.empty()) return;
  boost::system::error_code ec;
  auto v = bj::parse(body, ec);
  if (ec || !v.is_object()) return;
  const auto& o = v.get_object();
  // Only the first choice is read, and only string content makes a message: null content leaves
  // result.message alone, while "" sets an empty one.
  if (const auto* choices = o.if_contains("choices"); choices && choices->is_array() && !choices->get_array().empty()) {
    const auto& first = choices->get_array().front();
    if (first.is_object()) {
      if (const auto* msg = first.get_object().if_contains("message"); msg && msg->is_object()) {
        if (const auto* content = msg->get_object().if_contains("content"); content && content->is_string()) {
          chatflow::Message m;
          m.content = std::string(content->get_string());
          result.message = std::move(m);
        }
      }
    }
  }
  // Read whether or not a message was found. The counts replace result.usage as a whole and a
  // missing key counts as 0, so {"prompt_tokens":3} turns an earlier 1, 2, 3 for input, output and
  // total into 3, 0, 0.
  if (const auto* usage = o.if_contains("usage"); usage && usage->is_object()) {
    const auto& u = usage->get_object();
    auto num = [&](std::string_view key) -> std::int64_t {
      const auto* n = u.if_contains(key);
      if (!n) return 0;
      if (n->is_int64()) return n->get_int64();
      if (n->is_uint64()) return static_cast<std::int64_t>(n->get_uint64());
      if (n->is_double()) return static_cast<std::int64_t>(n->get_double());
      return 0;
    };
    llm::Usage out;
    out.input_tokens = num("prompt_tokens");
    out.output_tokens = num("completion_tokens");
    out.total_tokens = num("total_tokens");
    result.usage = out;
  }
}

namespace {

// An id wins over a code, and with neither the organisation's default is used. The request's own
// model_id plays no part.
llm::Result<llm::ModelConfig> resolve(llm::Manager& m, const llm::Context& ctx, std::uint64_t org_id,
                                      const InvokeOptions& o) {
  if (o.model_id != 0) return m.get_by_model_id(ctx, org_id, o.model_id);
  if (!o.model_code.empty()) return m.get_by_model_code(ctx, org_id, o.model_code);
  return m.get_default(ctx, org_id);
}

// Puts the request's ids where call_raw can find them, since it is given the context but not the
// CallRequest. The client address is taken from the incoming context instead.
llm::Context with_request_ids(llm::Context ctx, const llm::CallRequest& req) {
  ctx = llm::with_ctx_string(ctx, llm::kCtxCallerType, req.caller_type);
  ctx = llm::with_ctx_string(ctx, llm::kCtxReqID, req.req_id);
  ctx = llm::with_ctx_uint(ctx, llm::kCtxProjectID, req.project_id);
  ctx = llm::with_ctx_uint(ctx, llm::kCtxSessionID, req.session_id);
  ctx = llm::with_ctx_uint(ctx, llm::kCtxMessageID, req.message_id);
  ctx = llm::with_ctx_uint(ctx, llm::kCtxAssistantID, req.assistant_id);
  ctx = llm::with_ctx_uint(ctx, llm::kCtxUin, req.uin);
  return llm::with_ctx_string(ctx, llm::kCtxClientIP, llm::get_ctx_string(ctx, llm::kCtxClientIP));
}

// One protocol's body to another's through the neutral form.
llm::Result<std::string> translate(std::string_view body, bool request, const llmprotocol::AdapterPtr& from,
                                   const llmprotocol::AdapterPtr& to) {
  boost::system::error_code ec;
  auto parsed = std::make_shared<const bj::value>(bj::parse(body, ec));
  if (ec) return fail("invalid JSON: " + ec.message());
  llm::Result<bj::value> out = fail("unreachable");
  if (request) {
    auto ir = from->decode_request(parsed);
    if (!ir) return fail(ir.error());
    out = to->encode_request(*ir);
  } else {
    auto ir = from->decode_response(parsed);
    if (!ir) return fail(ir.error());
    out = to->encode_response(*ir);
  }
  if (!out) return fail(out.error());
  return platform::json::encode(*out);
}

}  // namespace

// Options apply in the order given, so a later one overrides an earlier one. The model is resolved
// before the caller is checked, so a failed lookup is reported first.
llm::Result<llm::CallResult> ModelRouter::call(const llm::Context& ctx, std::uint64_t org_id,
                                               const llm::CallRequest& req, std::initializer_list<InvokeOption> options) {
  InvokeOptions o;
  for (const auto& opt : options) opt(o);
  if (!manager_) return fail("modelrouter: manager not configured");
  auto cfg = resolve(*manager_, ctx, org_id, o);
  if (!cfg) return fail(wrap(cfg.error(), "modelrouter: resolve model"));
  if (!caller_) return fail("modelrouter: caller not configured");
  auto call_ctx = with_request_ids(ctx, req);
  auto body = build_chat_completion_body(cfg->model_name, req);
  if (!body) return fail(wrap(body.error(), "modelrouter: build request body"));

  const bool gemini = llm::protocol_from_provider(cfg->provider) == "gemini";
  if (gemini) {
    auto native = translate(*body, true, llmprotocol::openai_chat_adapter(), llmprotocol::gemini_adapter());
    if (!native) return fail(wrap(native.error(), "modelrouter: build request body"));
    body = std::move(native);
  }
  auto outcome = caller_->call_raw(call_ctx, org_id, *cfg, *body);
  if (!outcome.ok()) return fail(*outcome.error);
  if (!outcome.result) return fail("modelrouter: no result from the upstream call");
  llm::CallResult result = std::move(*outcome.result);
  if (gemini) {
    // A Gemini answer that cannot be translated is not an error: the result is returned as
    // call_raw left it. The chat form serves only the parser, and raw_response_body keeps Gemini's
    // own bytes.
    if (auto chat = translate(result.raw_response_body, false, llmprotocol::gemini_adapter(),
                              llmprotocol::openai_chat_adapter())) {
      parse_chat_completion_response(result, *chat);
    }
  } else {
    // The view points into result itself, which holds because the parser writes only message and
    // usage.
    parse_chat_completion_response(result, result.raw_response_body);
  }
  return result;
}

}  // namespace malvoss::modelrouter
