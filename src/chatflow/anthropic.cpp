// The Anthropic messages client.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "chatflow/client_common.hpp"
#include "chatflow/model.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace malvoss::chatflow {
namespace {
namespace bj = boost::json;
namespace http = platform::http;
using namespace detail;

constexpr std::string_view kWho = "anthropic messages";

struct ClaudeSettings {
  std::string api_key, base_url, model;
  std::int64_t max_tokens = kDefaultMaxTokens;
  std::optional<float> temperature, top_p;
};

// Tool input as an object: the arguments text when it is one, else an empty object.
bj::value tool_input(std::string_view args) {
  // Arguments that are not a JSON object, such as a text cut off in the middle or [1], do not fail
  // the request: the call is replayed with an empty input.
  auto v = platform::json::parse(args.empty() ? std::string_view("{}") : args);
  if (v && v->is_object()) return std::move(*v);
  return bj::object{};
}

// The system text and the turns. Consecutive tool results go into one user turn, as the API
// wants them right after the assistant turn that called the tools.
std::pair<std::string, bj::array> to_turns(const std::vector<Message>& messages) {
  std::string system;
  bj::array turns;
  bool last_is_tool_results = false;
  for (const auto& m : messages) {
    // System text may stand anywhere in the history and is joined with newlines. This branch
    // leaves last_is_tool_results alone, so two tool results with a system message between them
    // still share one user turn.
    if (m.role == kRoleSystem) {
      if (!system.empty()) system += "\n";
      system += m.content;
      continue;
    }
    if (m.role == kRoleTool) {
      bj::object block{{"type", "tool_result"}, {"tool_use_id", m.tool_call_id}, {"content", m.content}};
      if (last_is_tool_results) {
        // The last turn is sure to be a user turn with an array as content, because any message
        // that appends another kind of turn clears the flag first. as_object and as_array rely on
        // that.
        turns.back().as_object()["content"].as_array().push_back(std::move(block));
      } else {
        turns.emplace_back(bj::object{{"role", "user"}, {"content", bj::array{std::move(block)}}});
        last_is_tool_results = true;
      }
      continue;
    }
    last_is_tool_results = false;
    if (m.role == kRoleAssistant) {
      bj::array blocks;
      if (!m.content.empty()) blocks.emplace_back(bj::object{{"type", "text"}, {"text", m.content}});
      for (const auto& tc : m.tool_calls)
        blocks.emplace_back(bj::object{
            {"type", "tool_use"}, {"id", tc.id}, {"name", tc.function.name}, {"input", tool_input(tc.function.arguments)}});
      // A message with neither text nor calls still gets one block, so content is not sent as an
      // empty array.
      if (blocks.empty()) blocks.emplace_back(bj::object{{"type", "text"}, {"text", ""}});
      turns.emplace_back(bj::object{{"role", "assistant"}, {"content", std::move(blocks)}});
      continue;
    }
    turns.emplace_back(bj::object{{"role", "user"}, {"content", m.content}});
  }
  return {std::move(system), std::move(turns)};
}

// The total is computed here from input and output; cached tokens are kept apart and not added. An
// input of 100, a cache read of 40 and an output of 20 give a total of 120.
TokenUsage read_usage(const bj::object* u) {
  TokenUsage t;
  t.prompt_tokens = int_at(u, "input_tokens");
  t.cached_tokens = int_at(u, "cache_read_input_tokens");
  t.completion_tokens = int_at(u, "output_tokens");
  t.total_tokens = t.prompt_tokens + t.completion_tokens;
  return t;
}

// Turns a conversation into one POST to the messages endpoint and the answer back into a Message.
// Both calls send the same body but for the stream flag: generate reads the content blocks of a
// whole reply, while stream builds chunks from events and joins them at the end. The state of a
// call lives in locals, so the const methods change no member.
class ClaudeChatModel final : public ChatModel {
 public:
  ClaudeChatModel(ClaudeSettings s, http::Client client) : s_(std::move(s)), client_(std::move(client)) {}

  Result<Message> generate(const Context& ctx, const std::vector<Message>& messages,
                           const std::vector<ToolInfo>& tools) const override {
    auto reply = post_json(ctx, client_, url(), headers(), request_body(messages, tools, false), kWho);
    if (!reply) return std::unexpected(reply.error());
    auto v = platform::json::parse(*reply);
    if (!v) return std::unexpected(platform::wrap(v.error(), fmt::format("{}: decode reply", kWho)));
    const auto* root = as_object(*v);
    if (!root) return platform::fail(fmt::format("{}: reply is not an object", kWho));
    Message m;
    m.role = kRoleAssistant;
    auto content = root->find("content");
    if (content != root->end() && content->value().is_array()) {
      // Counts tool_use blocks only: for the blocks text, tool_use, tool_use the calls get 0 and
      // 1, not their positions 1 and 2.
      int index = 0;
      for (const auto& bv : content->value().as_array()) {
        const auto* b = as_object(bv);
        if (!b) continue;
        auto type = str_at(*b, "type");
        if (type == "text") {
          m.content += str_at(*b, "text");
        } else if (type == "thinking") {
          m.reasoning_content += str_at(*b, "thinking");
        } else if (type == "tool_use") {
          ToolCall tc;
          tc.index = index++;
          tc.id = str_at(*b, "id");
          tc.type = "function";
          tc.function.name = str_at(*b, "name");
          auto in = b->find("input");
          // ToolCall carries its arguments as text, so the parsed input is encoded again. A
          // missing input or a failed encoding gives the empty object.
          auto args = platform::json::encode(in != b->end() ? in->value() : bj::value(bj::object{}));
          tc.function.arguments = args ? *args : "{}";
          m.tool_calls.push_back(std::move(tc));
        }
      }
    }
    ResponseMeta meta;
    meta.finish_reason = str_at(*root, "stop_reason");
    if (const auto* u = obj_at(root, "usage")) meta.usage = read_usage(u);
    m.response_meta = std::move(meta);
    return m;
  }

  Result<Message> stream(const Context& ctx, const std::vector<Message>& messages,
                         const std::vector<ToolInfo>& tools, const ChunkFn& on_chunk) const override {
    std::vector<Message> chunks;
    std::map<std::int64_t, int> tool_index;  // content block index → tool call index
    TokenUsage usage;
    bool stopped = false;
    // The event callback can only answer whether to read on, so an error found there is parked
    // here and returned once post_sse is done.
    std::optional<Error> bad;
    // Each chunk is shown to on_chunk and then kept for concat_chunks, so a caller that passes no
    // on_chunk still gets the full message.
    auto emit = [&](Message c) {
      c.role = kRoleAssistant;
      if (on_chunk) on_chunk(c);
      chunks.push_back(std::move(c));
    };
    auto st = post_sse(ctx, client_, url(), headers(), request_body(messages, tools, true), kWho,
                       [&](const platform::SseEvent& ev) {
      auto v = platform::json::parse(ev.data);
      if (!v) {
        bad = platform::wrap(v.error(), fmt::format("{}: decode stream event", kWho));
        return false;
      }
      const auto* o = as_object(*v);
      if (!o) return true;
      auto type = str_at(*o, "type");
      if (type == "error") {
        // The message is taken from the nested error object when there is one, otherwise from the
        // event itself.
        bad = Error::make(fmt::format("{}: stream error: {}", kWho,
                                      cut_for_log(str_at(*(obj_at(o, "error") ? obj_at(o, "error") : o), "message"))));
        return false;
      }
      if (type == "message_start") {
        // Only the input side is taken from the opening event; the output count and the total are
        // set by message_delta.
        auto u = read_usage(obj_at(obj_at(o, "message"), "usage"));
        usage.prompt_tokens = u.prompt_tokens;
        usage.cached_tokens = u.cached_tokens;
      } else if (type == "content_block_start") {
        const auto* b = obj_at(o, "content_block");
        if (b && str_at(*b, "type") == "tool_use") {
          // The map size before the insert is the next call number. With text in block 0 and tools
          // in blocks 1 and 2, the map becomes 1 → 0 and 2 → 1.
          int idx = static_cast<int>(tool_index.size());
          tool_index[int_at(o, "index")] = idx;
          Message c;
          ToolCall tc;
          tc.index = idx;
          tc.id = str_at(*b, "id");
          tc.type = "function";
          tc.function.name = str_at(*b, "name");
          c.tool_calls.push_back(std::move(tc));
          // Id and name go out at once, without arguments. The later input pieces carry only the
          // call index and text, so the index is what ties them to this call.
          emit(std::move(c));
        }
      } else if (type == "content_block_delta") {
        const auto* d = obj_at(o, "delta");
        if (!d) return true;
        auto dt = str_at(*d, "type");
        Message c;
        if (dt == "text_delta") {
          c.content = str_at(*d, "text");
        } else if (dt == "thinking_delta") {
          c.reasoning_content = str_at(*d, "thinking");
        } else if (dt == "input_json_delta") {
          auto it = tool_index.find(int_at(o, "index"));
          // Input pieces of a block that did not start as tool_use have no call to join and are
          // dropped.
          if (it == tool_index.end()) return true;
          ToolCall tc;
          tc.index = it->second;
          tc.function.arguments = str_at(*d, "partial_json");
          c.tool_calls.push_back(std::move(tc));
        } else {
          return true;
        }
        emit(std::move(c));
      } else if (type == "message_delta") {
        // The closing usage is cumulative and may carry the input counts too (a relay that
        // learns them only at the end sends them here).
        const auto* du = obj_at(o, "usage");
        usage.completion_tokens = int_at(du, "output_tokens");
        // A count that reads as 0 keeps what message_start gave: with 100 there, 0 here and an
        // output of 20, the prompt stays 100 and the total is 120.
        if (auto in = int_at(du, "input_tokens"); in > 0) usage.prompt_tokens = in;
        if (auto cached = int_at(du, "cache_read_input_tokens"); cached > 0) usage.cached_tokens = cached;
        usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
        Message c;
        auto& meta = c.response_meta.emplace();
        if (const auto* d = obj_at(o, "delta")) meta.finish_reason = str_at(*d, "stop_reason");
        meta.usage = usage;
        emit(std::move(c));
      } else if (type == "message_stop") {
        // Tells a finished reply from a stream that merely ended, which is an error below even
        // when text has already arrived.
        stopped = true;
        return false;
      }
      return true;
    });
    // The parked error goes first, as it names the cause more closely than the status of a read
    // that the callback itself broke off.
    if (bad) return std::unexpected(*bad);
    if (!st) return std::unexpected(st.error());
    if (!stopped) return platform::fail(fmt::format("{}: stream ended before the reply was complete", kWho));
    auto m = concat_chunks(chunks);
    // A tool call whose input streamed no piece has the empty object as arguments.
    for (auto& tc : m.tool_calls)
      if (tc.function.arguments.empty()) tc.function.arguments = "{}";
    return m;
  }

 private:
  // The factory has stripped trailing slashes from base_url, so the join does not double them.
  std::string url() const { return s_.base_url + "/messages"; }

  http::Headers headers() const {
    http::Headers h;
    h.set("x-api-key", s_.api_key);
    h.set("anthropic-version", kAnthropicVersion);
    return h;
  }

  std::string request_body(const std::vector<Message>& messages, const std::vector<ToolInfo>& tools,
                           bool stream) const {
    auto [system, turns] = to_turns(messages);
    bj::object o;
    o["model"] = s_.model;
    o["max_tokens"] = s_.max_tokens;
    // The system text travels in its own field, not as a turn, and the field is left out when
    // there is none.
    if (!system.empty()) o["system"] = system;
    o["messages"] = std::move(turns);
    // Unset sampling settings are left out of the body, so the service applies its own defaults.
    if (s_.temperature) o["temperature"] = float_value(*s_.temperature);
    if (s_.top_p) o["top_p"] = float_value(*s_.top_p);
    if (!tools.empty()) {
      bj::array ts;
      for (const auto& t : tools)
        ts.emplace_back(bj::object{{"name", t.name}, {"description", t.description}, {"input_schema", to_json_schema(t)}});
      o["tools"] = std::move(ts);
    }
    if (stream) o["stream"] = true;
    auto enc = platform::json::encode(o);
    return enc ? std::move(*enc) : std::string("{}");
  }

  ClaudeSettings s_;
  http::Client client_;
};

}  // namespace

Result<std::shared_ptr<ChatModel>> new_claude_chat_model(const Context&, const ChatModelConfig& cfg,
                                                         http::Client client) {
  ClaudeSettings s;
  s.api_key = cfg.api_key;
  // A base URL of nothing but whitespace counts as unset. The loop below then turns an ending such
  // as "/v1//" into "/v1", but leaves at least one character.
  s.base_url = platform::trim_space(cfg.base_url).empty() ? std::string(kAnthropicDefaultBaseURL) : cfg.base_url;
  while (s.base_url.size() > 1 && s.base_url.back() == '/') s.base_url.pop_back();
  s.model = cfg.model;
  // max_tokens is sent with every request, so a zero or negative setting is replaced here.
  s.max_tokens = cfg.max_tokens > 0 ? cfg.max_tokens : kDefaultMaxTokens;
  s.temperature = cfg.temperature;
  s.top_p = cfg.top_p;
  return std::shared_ptr<ChatModel>(std::make_shared<ClaudeChatModel>(std::move(s), std::move(client)));
}

}  // namespace malvoss::chatflow
