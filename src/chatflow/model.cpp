/*
 * Holds what the chat clients share: sending JSON requests, reading whole or event-stream replies,
 * tolerant lookups in parsed JSON, tool schemas and the joining of streamed chunks. Both post
 * functions send through the guard, so a markup page is reported before the HTTP status is looked
 * at. A client turns its messages into a body, posts it, and reads the reply with the lookup
 * helpers, which give empty values for absent or mistyped fields. The factory at the end validates
 * the configuration and hands the HTTP client to the matching builder.
 */
#include "chatflow/model.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "chatflow/client_common.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace malvoss::chatflow {
namespace bj = boost::json;
namespace http = platform::http;

namespace detail {

std::string cut_for_log(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // The limit n counts bytes; cutting through the UTF-8 helper avoids leaving half a character
  // before the dots.
  return std::string(platform::valid_utf8_prefix(s, n)) + "...";
}

Error status_error(std::string_view who, int status, std::string_view body) {
  return Error::make(fmt::format("{}: status {}: {}", who, status, cut_for_log(platform::trim_space(body))));
}

namespace {
http::Request json_post(std::string url, http::Headers headers, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  return req;
}
}  // namespace

Result<std::string> post_json(const Context& ctx, const http::Client& client, std::string url,
                              http::Headers headers, std::string body, std::string_view who) {
  auto req = json_post(std::move(url), std::move(headers), std::move(body));
  auto res = guarded_send(ctx, client, req);
  if (!res) return std::unexpected(res.error());
  // Statuses below 400 count as success, so the caller still has to check that the body has the
  // expected shape.
  if (res->status >= 400) return std::unexpected(status_error(who, res->status, res->body));
  return std::move(res->body);
}

// Feeds body chunks to the SSE reader, which calls on_event per event; a false from on_event ends
// the reading early and is not an error in itself. An error status switches to collecting the body
// as text instead.
Status post_sse(const Context& ctx, const http::Client& client, std::string url, http::Headers headers,
                std::string body, std::string_view who, const std::function<bool(const platform::SseEvent&)>& on_event) {
  auto req = json_post(std::move(url), std::move(headers), std::move(body));
  req.headers.set("Accept", "text/event-stream");
  int status = 0;
  std::string error_body;
  bool stopped = false;
  platform::SseReader reader([&](const platform::SseEvent& ev) {
    if (!on_event(ev)) stopped = true;
    return !stopped;
  });
  http::StreamHandlers h;
  h.on_response = [&](const http::Response& head) {
    // The guard delivers the head before any body bytes, so status is set by the time on_data
    // tests it.
    status = head.status;
    return true;
  };
  h.on_data = [&](std::string_view chunk) {
    if (status >= 400) {
      // The size is tested before the append, so the last chunk kept may pass 64 KiB. Returning
      // true drains the rest without storing it.
      if (error_body.size() < 64 * 1024) error_body.append(chunk);
      return true;
    }
    return reader.feed(chunk);
  };
  auto res = guarded_stream(ctx, client, req, h);
  if (!res) return std::unexpected(res.error());
  if (status >= 400) return std::unexpected(status_error(who, status, error_body));
  // Only a stream that ran to its end is finished and checked for reader errors; after a
  // deliberate stop, a partly read event is expected.
  if (!stopped) {
    reader.finish();
    if (reader.err()) return std::unexpected(*reader.err());
  }
  return {};
}

// Goes through the shortest decimal text so that 0.7f is sent as 0.7; a direct widening would give
// about 0.699999988.
double float_value(float f) { return std::stod(fmt::format("{}", f)); }

const bj::object* as_object(const bj::value& v) { return v.is_object() ? &v.as_object() : nullptr; }

std::string str_at(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string{};
}

// Accepts a null object and returns 0 for it, as for a missing or non-numeric field, so it can
// take the result of obj_at directly. Fractions are dropped: 12.9 gives 12.
std::int64_t int_at(const bj::object* o, std::string_view key) {
  if (!o) return 0;
  auto it = o->find(key);
  if (it == o->end()) return 0;
  const auto& v = it->value();
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(v.as_uint64());
  if (v.is_double()) return static_cast<std::int64_t>(v.as_double());
  return 0;
}

// Null in gives null out, which lets lookups be chained without a check at each level.
const bj::object* obj_at(const bj::object* o, std::string_view key) {
  if (!o) return nullptr;
  auto it = o->find(key);
  return it != o->end() && it->value().is_object() ? &it->value().as_object() : nullptr;
}

}  // namespace detail

namespace {

const char* type_name(DataType t) {
  switch (t) {
    case DataType::null_: return "null";
    case DataType::array: return "array";
    case DataType::number: return "number";
    case DataType::object: return "object";
    case DataType::boolean: return "boolean";
    case DataType::integer: return "integer";
    case DataType::string: return "string";
  }
  return "string";
}

bj::object param_schema(const ParameterInfo& p) {
  bj::object o;
  o["type"] = type_name(p.type);
  if (!p.description.empty()) o["description"] = p.description;
  if (!p.enum_values.empty()) {
    bj::array e;
    for (const auto& v : p.enum_values) e.emplace_back(v);
    o["enum"] = std::move(e);
  }
  // Recurses for nested arrays: an array of arrays of integers gets "items" within "items". The
  // elem chain must not loop back on itself, or this would not end. An element's own required flag
  // has no effect.
  if (p.elem) o["items"] = param_schema(*p.elem);
  return o;
}

}  // namespace

bj::object to_json_schema(const ToolInfo& info) {
  bj::object props;
  bj::array required;
  // Without params the schema still has an empty "properties" object. The map is sorted by name,
  // so equal tools give the same order of properties and required names.
  if (info.params) {
    for (const auto& [name, p] : *info.params) {
      props[name] = param_schema(p);
      if (p.required) required.emplace_back(name);
    }
  }
  bj::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Text and arguments are appended, while role, id, type and name are replaced by the latest
// non-empty value. Two pieces at index 0 with arguments {"a" and :1} become one call with {"a":1}.
// The chunks' extra, tool_call_id and tool_name are not carried over.
Message concat_chunks(const std::vector<Message>& chunks) {
  Message out;
  std::map<int, ToolCall> calls;  // by index; calls without one get the next free slot
  // Starts at 1048576 so that calls without an index sort after the indexed ones below it. Each
  // such piece takes a new slot and is therefore never joined with another.
  int next_free = 1 << 20;
  for (const auto& c : chunks) {
    if (!c.role.empty()) out.role = c.role;
    out.content += c.content;
    out.reasoning_content += c.reasoning_content;
    for (const auto& tc : c.tool_calls) {
      int idx = tc.index ? *tc.index : next_free++;
      auto& dst = calls[idx];
      if (tc.index) dst.index = tc.index;
      if (!tc.id.empty()) dst.id = tc.id;
      if (!tc.type.empty()) dst.type = tc.type;
      if (!tc.function.name.empty()) dst.function.name = tc.function.name;
      dst.function.arguments += tc.function.arguments;
    }
    if (c.response_meta) {
      if (!out.response_meta) out.response_meta.emplace();
      if (!c.response_meta->finish_reason.empty()) out.response_meta->finish_reason = c.response_meta->finish_reason;
      if (c.response_meta->usage) out.response_meta->usage = c.response_meta->usage;
    }
  }
  for (auto& [_, tc] : calls) {
    if (tc.type.empty()) tc.type = "function";
    out.tool_calls.push_back(std::move(tc));
  }
  if (out.role.empty()) out.role = kRoleAssistant;
  return out;
}

http::Client new_chat_http_client(std::shared_ptr<const http::OutboundGuard> guard) {
  http::ClientOptions opts;
  opts.timeout = {};
  opts.outbound_guard = std::move(guard);
  return http::Client(std::move(opts));
}

Result<std::shared_ptr<ChatModel>> new_chat_model(const Context& ctx, const ChatModelConfig* cfg) {
  return new_chat_model(ctx, cfg, new_chat_http_client());
}

Result<std::shared_ptr<ChatModel>> new_chat_model(const Context& ctx, const ChatModelConfig* cfg,
                                                  http::Client client) {
  if (!cfg) return platform::fail("llm config is required");
  // Trimming serves only this test and the next; key and model are passed on exactly as
  // configured.
  if (platform::trim_space(cfg->api_key).empty()) return platform::fail("llm api key is required");
  if (platform::trim_space(cfg->model).empty()) return platform::fail("llm model is required");
  std::string provider(platform::trim_space(cfg->provider));
  // The name is compared case-sensitively after trimming: " gemini " is accepted, "Gemini" is
  // refused.
  if (provider.empty()) provider = "openai";
  if (provider == "anthropic") return new_claude_chat_model(ctx, *cfg, std::move(client));
  if (provider == "gemini") return new_gemini_chat_model(ctx, *cfg, std::move(client));
  static constexpr std::string_view kOpenAICompatible[] = {"openai", "ark", "qwen", "custom", "deepseek", "openrouter"};
  for (auto p : kOpenAICompatible)
    if (provider == p) return new_openai_compatible_chat_model(ctx, *cfg, std::move(client));
  return platform::fail(fmt::format("llm provider {} is not supported", platform::go_quote(provider)));
}

}  // namespace malvoss::chatflow
