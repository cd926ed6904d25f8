// The OpenAI-compatible chat-completions client.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "chatflow/client_common.hpp"
#include "chatflow/model.hpp"
#include "platform/json/json.hpp"

namespace malvoss::chatflow {
namespace {
namespace bj = boost::json;
namespace http = platform::http;
using namespace detail;

// Prefix of this client's error messages, so that a failure names the API it came from.
constexpr std::string_view kWho = "openai chat completions";

// The configuration after defaults are applied: base_url has no trailing slash and max_tokens is
// positive. Unset optionals are left out of the request, which leaves the choice to the server.
struct OpenAISettings {
  std::string api_key, base_url, model;
  std::int64_t max_tokens = kDefaultMaxTokens;
  std::optional<float> temperature, top_p, presence_penalty, frequency_penalty;
  std::optional<ResponseFormat> response_format;
  std::string reasoning_effort;
};

// An empty role is sent as "user". Tool calls go out only under the assistant role and
// tool_call_id only under the tool role; on other messages these fields are dropped. Reasoning
// text is not sent back.
bj::value message_json(const Message& m) {
  bj::object o;
  o["role"] = m.role.empty() ? kRoleUser : m.role;
  o["content"] = m.content;
  if (m.role == kRoleAssistant && !m.tool_calls.empty()) {
    bj::array calls;
    for (const auto& tc : m.tool_calls) {
      calls.emplace_back(bj::object{{"id", tc.id},
                                    {"type", tc.type.empty() ? std::string("function") : tc.type},
                                    {"function", bj::object{{"name", tc.function.name},
                                                            {"arguments", tc.function.arguments}}}});
    }
    o["tool_calls"] = std::move(calls);
  }
  if (m.role == kRoleTool) o["tool_call_id"] = m.tool_call_id;
  return o;
}

// Tells missing usage from zero usage: an absent or null "usage" gives nullopt, so concat_chunks
// keeps the counts from an earlier chunk, while a count missing inside the object reads as 0.
std::optional<TokenUsage> read_usage(const bj::object* u) {
  if (!u) return std::nullopt;
  TokenUsage t;
  t.prompt_tokens = int_at(u, "prompt_tokens");
  t.completion_tokens = int_at(u, "completion_tokens");
  t.total_tokens = int_at(u, "total_tokens");
  t.cached_tokens = int_at(obj_at(u, "prompt_tokens_details"), "cached_tokens");
  return t;
}

// Serves both whole messages and stream deltas. In a delta, arguments may be just a fragment of
// JSON text, so it is kept as text and not parsed here. Entries that are not objects are skipped.
std::vector<ToolCall> read_tool_calls(const bj::object& msg) {
  std::vector<ToolCall> out;
  auto it = msg.find("tool_calls");
  if (it == msg.end() || !it->value().is_array()) return out;
  for (const auto& v : it->value().as_array()) {
    const auto* c = as_object(v);
    if (!c) continue;
    ToolCall tc;
    auto idx = c->find("index");
    // The index stays unset when absent, since concat_chunks treats a missing index differently
    // from index 0.
    if (idx != c->end() && idx->value().is_number()) tc.index = static_cast<int>(int_at(c, "index"));
    tc.id = str_at(*c, "id");
    tc.type = str_at(*c, "type");
    if (const auto* f = obj_at(c, "function")) {
      tc.function.name = str_at(*f, "name");
      tc.function.arguments = str_at(*f, "arguments");
    }
    out.push_back(std::move(tc));
  }
  return out;
}

// Both calls build the body with request_body and differ in the reading: generate parses one JSON
// document, stream parses one per event and joins the pieces with concat_chunks. Settings and HTTP
// client are fixed at construction, and a call keeps its state in locals.
class OpenAIChatModel final : public ChatModel {
 public:
  OpenAIChatModel(OpenAISettings s, http::Client client) : s_(std::move(s)), client_(std::move(client)) {}

  Result<Message> generate(const Context& ctx, const std::vector<Message>& messages,
                           const std::vector<ToolInfo>& tools) const override {
    auto body = request_body(messages, tools, false);
    if (!body) return std::unexpected(body.error());
    auto reply = post_json(ctx, client_, url(), headers(), std::move(*body), kWho);
    if (!reply) return std::unexpected(reply.error());
    auto v = platform::json::parse(*reply);
    if (!v) return std::unexpected(platform::wrap(v.error(), fmt::format("{}: decode reply", kWho)));
    const auto* root = as_object(*v);
    if (!root) return platform::fail(fmt::format("{}: reply is not an object", kWho));
    auto ch = root->find("choices");
    // An empty array must be refused here, because the first element is read next. Further choices
    // are ignored.
    if (ch == root->end() || !ch->value().is_array() || ch->value().as_array().empty())
      return platform::fail(fmt::format("{}: reply has no choices", kWho));
    const auto* choice = as_object(ch->value().as_array()[0]);
    // A choice that is not an object leaves both pointers null; the result is then an assistant
    // message with empty content, not an error.
    const auto* msg = obj_at(choice, "message");
    Message m;
    m.role = kRoleAssistant;
    if (msg) {
      m.content = str_at(*msg, "content");
      m.reasoning_content = str_at(*msg, "reasoning_content");
      m.tool_calls = read_tool_calls(*msg);
    }
    ResponseMeta meta;
    if (choice) meta.finish_reason = str_at(*choice, "finish_reason");
    meta.usage = read_usage(obj_at(root, "usage"));
    m.response_meta = std::move(meta);
    return m;
  }

  Result<Message> stream(const Context& ctx, const std::vector<Message>& messages,
                         const std::vector<ToolInfo>& tools, const ChunkFn& on_chunk) const override {
    auto body = request_body(messages, tools, true);
    if (!body) return std::unexpected(body.error());
    std::vector<Message> chunks;
    // done records the end marker and finished a finish reason; either one proves that the reply
    // was complete.
    bool done = false, finished = false;
    std::optional<Error> bad;
    auto st = post_sse(ctx, client_, url(), headers(), std::move(*body), kWho, [&](const platform::SseEvent& ev) {
      // The end marker is not JSON, so it has to be caught before the parse.
      if (ev.data == "[DONE]") {
        done = true;
        return false;
      }
      auto v = platform::json::parse(ev.data);
      if (!v) {
        // The callback can only say stop, so the cause is kept in bad and returned after post_sse
        // comes back.
        bad = platform::wrap(v.error(), fmt::format("{}: decode stream chunk", kWho));
        return false;
      }
      const auto* root = as_object(*v);
      if (!root) return true;
      if (const auto* err = obj_at(root, "error")) {
        bad = Error::make(fmt::format("{}: stream error: {}", kWho, cut_for_log(str_at(*err, "message"))));
        return false;
      }
      Message c;
      c.role = kRoleAssistant;
      auto ch = root->find("choices");
      // A chunk with no choices is still used, because the usage counts can arrive in one of their
      // own after the last text.
      if (ch != root->end() && ch->value().is_array() && !ch->value().as_array().empty()) {
        const auto* choice = as_object(ch->value().as_array()[0]);
        if (const auto* delta = obj_at(choice, "delta")) {
          c.content = str_at(*delta, "content");
          c.reasoning_content = str_at(*delta, "reasoning_content");
          c.tool_calls = read_tool_calls(*delta);
        }
        std::string finish = choice ? str_at(*choice, "finish_reason") : std::string{};
        if (!finish.empty()) {
          // Reading goes on after the finish reason, so that a later usage chunk is still
          // received.
          finished = true;
          c.response_meta.emplace().finish_reason = finish;
        }
      }
      if (auto u = read_usage(obj_at(root, "usage"))) {
        if (!c.response_meta) c.response_meta.emplace();
        c.response_meta->usage = u;
      }
      // The caller sees the chunk before it is moved into chunks; the other way round it would get
      // an emptied message. on_chunk may be empty, and then only the joined reply is returned.
      if (on_chunk) on_chunk(c);
      chunks.push_back(std::move(c));
      return true;
    });
    // Checked before the transport status, since a stop requested by the callback need not show up
    // as a failure there.
    if (bad) return std::unexpected(*bad);
    if (!st) return std::unexpected(st.error());
    // Catches a connection that closed cleanly halfway, which would otherwise pass off a truncated
    // text as the full reply. Servers that omit the end marker are accepted if they sent a finish
    // reason.
    if (!done && !finished) return platform::fail(fmt::format("{}: stream ended before the reply was complete", kWho));
    return concat_chunks(chunks);
  }

 private:
  std::string url() const { return s_.base_url + "/chat/completions"; }

  http::Headers headers() const {
    http::Headers h;
    h.set("Authorization", "Bearer " + s_.api_key);
    return h;
  }

  // Builds the JSON text for both kinds of call. A response schema that does not parse fails here,
  // before anything is sent.
  Result<std::string> request_body(const std::vector<Message>& messages, const std::vector<ToolInfo>& tools,
                                   bool stream) const {
    bj::object o;
    o["model"] = s_.model;
    bj::array msgs;
    for (const auto& m : messages) msgs.push_back(message_json(m));
    o["messages"] = std::move(msgs);
    o["max_tokens"] = s_.max_tokens;
    if (s_.temperature) o["temperature"] = float_value(*s_.temperature);
    if (s_.top_p) o["top_p"] = float_value(*s_.top_p);
    if (s_.presence_penalty) o["presence_penalty"] = float_value(*s_.presence_penalty);
    if (s_.frequency_penalty) o["frequency_penalty"] = float_value(*s_.frequency_penalty);
    if (s_.response_format) {
      bj::object rf;
      if (!s_.response_format->type.empty()) rf["type"] = s_.response_format->type;
      if (const auto& js = s_.response_format->json_schema) {
        bj::object j;
        j["name"] = js->name;
        if (!js->description.empty()) j["description"] = js->description;
        if (!js->schema.empty()) {
          // The schema is held as text and must be embedded as a JSON value; assigned directly, it
          // would go out as a quoted string.
          auto sv = platform::json::parse(js->schema);
          if (!sv) return std::unexpected(platform::wrap(sv.error(), "response format schema"));
          j["schema"] = std::move(*sv);
        }
        j["strict"] = js->strict;
        rf["json_schema"] = std::move(j);
      }
      o["response_format"] = std::move(rf);
    }
    if (!s_.reasoning_effort.empty()) o["reasoning_effort"] = s_.reasoning_effort;
    // An empty list is left out entirely rather than sent as an empty array.
    if (!tools.empty()) {
      bj::array ts;
      for (const auto& t : tools) {
        bj::object fn{{"name", t.name}, {"description", t.description}, {"parameters", to_json_schema(t)}};
        ts.emplace_back(bj::object{{"type", "function"}, {"function", std::move(fn)}});
      }
      o["tools"] = std::move(ts);
    }
    if (stream) {
      o["stream"] = true;
      // Asks the server to report token usage in the stream, which is where stream() picks it up.
      o["stream_options"] = bj::object{{"include_usage", true}};
    }
    return platform::json::encode(o);
  }

  OpenAISettings s_;
  http::Client client_;
};

}  // namespace

Result<std::shared_ptr<ChatModel>> new_openai_compatible_chat_model(const Context&, const ChatModelConfig& cfg,
                                                                    http::Client client) {
  OpenAISettings s;
  s.api_key = cfg.api_key;
  s.base_url = cfg.base_url.empty() ? std::string(kOpenAIDefaultBaseURL) : cfg.base_url;
  while (s.base_url.size() > 1 && s.base_url.back() == '/') s.base_url.pop_back();
  s.model = cfg.model;
  // Zero and negative limits both mean the default, so -1 is sent as 4096.
  s.max_tokens = cfg.max_tokens > 0 ? cfg.max_tokens : kDefaultMaxTokens;
  s.temperature = cfg.temperature;
  s.top_p = cfg.top_p;
  s.presence_penalty = cfg.presence_penalty;
  s.frequency_penalty = cfg.frequency_penalty;
  s.response_format = cfg.response_format;
  s.reasoning_effort = cfg.reasoning_effort;
  return std::shared_ptr<ChatModel>(std::make_shared<OpenAIChatModel>(std::move(s), std::move(client)));
}

}  // namespace malvoss::chatflow
