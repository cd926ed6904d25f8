// The Gemini client: Google's generateContent API, with the request and reply forms of the
// protocol library's Gemini adapter. A stored Gemini model's base URL (the API's root) serves
// this client and the upstream HTTP caller alike (both add "/v1beta/models/<model>:<action>");
// the worker's model router ("…/v1") is reached on its own Gemini route ("/v1/models/…").
#include <boost/json.hpp>
#include <fmt/format.h>

#include <map>
#include <set>

#include "chatflow/client_common.hpp"
#include "chatflow/model.hpp"
#include "llmprotocol/adapter.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace malvoss::chatflow {
namespace {
namespace bj = boost::json;
namespace http = platform::http;
namespace lp = llmprotocol;
using namespace detail;

// Starts the error texts built here and goes to the HTTP helpers with each request.
constexpr std::string_view kWho = "gemini generate content";

// The settings one client keeps for its lifetime. new_gemini_chat_model fills them, replacing a
// blank base URL and a non-positive token limit by defaults, so the methods below need no such
// checks.
struct GeminiSettings {
  std::string api_key, base_url, model;
  std::int64_t max_tokens = kDefaultMaxTokens;
  std::optional<float> temperature, top_p;
};

lp::IRContentPart text_part(std::string text) {
  lp::IRContentPart p;
  p.type = lp::kPartText;
  p.text = std::move(text);
  return p;
}

// Call arguments as the object Google wants: the arguments text when it is one, else {}.
lp::JsonPtr arguments_object(std::string_view args) {
  // Cut-off text such as {"q": does not parse, and [1] parses but is no object; both end as {}, so
  // bad arguments in the history do not fail the whole request.
  auto v = platform::json::parse(args.empty() ? std::string_view("{}") : args);
  if (v && v->is_object()) return std::make_shared<const bj::value>(std::move(*v));
  return std::make_shared<const bj::value>(bj::object{});
}

// Splits the flat history into the form the adapter takes: system messages are pulled out wherever
// they stand, and the others keep their order. A role other than system, assistant or tool is sent
// as user.
lp::IRRequest to_ir(const GeminiSettings& s, const std::vector<Message>& messages, const std::vector<ToolInfo>& tools) {
  lp::IRRequest r;
  r.model = s.model;
  for (const auto& m : messages) {
    if (m.role == kRoleSystem) {
      // Tests the text gathered so far, not the message count, so an empty first instruction adds
      // no leading newline; "a" and "b" become "a" and "b" on two lines.
      if (!r.system.empty()) r.system += "\n";
      r.system += m.content;
      continue;
    }
    lp::IRMessage im;
    if (m.role == kRoleAssistant) {
      im.role = lp::kRoleAssistant;
      // An assistant turn that only calls tools has no text, and it gets no empty text part.
      if (!m.content.empty()) im.parts.push_back(text_part(m.content));
      for (const auto& tc : m.tool_calls) {
        lp::IRContentPart p;
        p.type = lp::kPartToolCall;
        p.id = tc.id;
        p.tool_call = std::make_shared<lp::IRToolCallPart>();
        p.tool_call->id = tc.id;
        p.tool_call->name = tc.function.name;
        p.tool_call->arguments_json = arguments_object(tc.function.arguments);
        im.parts.push_back(std::move(p));
      }
    } else if (m.role == kRoleTool) {
      im.role = lp::kRoleTool;
      lp::IRContentPart p;
      p.type = lp::kPartToolResult;
      p.tool_result = std::make_shared<lp::IRToolResultPart>();
      // Only the id links a result to its call, so it must equal the id set on the assistant's
      // tool-call part above.
      p.tool_result->tool_call_id = m.tool_call_id;
      p.tool_result->content.push_back(text_part(m.content));
      im.parts.push_back(std::move(p));
    } else {
      im.role = lp::kRoleUser;
      im.parts.push_back(text_part(m.content));
    }
    r.messages.push_back(std::move(im));
  }
  for (const auto& t : tools) {
    lp::IRToolDecl d;
    d.type = "function";
    d.name = t.name;
    d.description = t.description;
    d.parameters = std::make_shared<const bj::value>(to_json_schema(t));
    r.tools.push_back(std::move(d));
  }
  r.max_tokens = s.max_tokens;
  // An unset temperature or top_p leaves the request field empty, while an explicit 0 is passed
  // on; the optional keeps these two cases apart.
  if (s.temperature) r.temperature = float_value(*s.temperature);
  if (s.top_p) r.top_p = float_value(*s.top_p);
  return r;
}

// Missing usage stays missing instead of turning into zeros, so a reader of the message can tell
// "not reported" from "none used".
std::optional<TokenUsage> to_usage(const std::shared_ptr<lp::IRUsage>& u) {
  if (!u) return std::nullopt;
  return TokenUsage{.prompt_tokens = u->input_tokens,
                    .cached_tokens = u->cache_read_input_tokens,
                    .completion_tokens = u->output_tokens,
                    .total_tokens = u->total_tokens};
}

// Prefers the raw text, which needs no re-encoding. If there is none, the parsed value is encoded,
// and if that is missing or fails the result is "{}", so a tool never receives an empty string.
std::string arguments_text(const lp::IRToolCallPart& tc) {
  if (!tc.arguments_raw.empty()) return tc.arguments_raw;
  if (tc.arguments_json) {
    if (auto s = platform::json::encode(*tc.arguments_json)) return *s;
  }
  return "{}";
}

// The wire's finish reason of the first candidate ("STOP", "MAX_TOKENS", ...).
std::string finish_reason_of(const bj::value& v) {
  // Looks at the raw reply because the adapter's decoded form is not used for this value. A
  // missing or wrongly shaped level on the way gives an empty string, not an error, and candidates
  // after the first are ignored.
  const auto* o = as_object(v);
  if (!o) return {};
  auto it = o->find("candidates");
  if (it == o->end() || !it->value().is_array() || it->value().as_array().empty()) return {};
  const auto* c = as_object(it->value().as_array()[0]);
  return c ? str_at(*c, "finishReason") : std::string{};
}

// Both calls send the same kind of body, from request_body, and differ in URL and decoding. The
// adapter translates to and from Google's JSON, except for the finish reason. What a call gathers
// lives in its locals, and the members stay unchanged after construction.
class GeminiChatModel final : public ChatModel {
 public:
  GeminiChatModel(GeminiSettings s, http::Client client, lp::AdapterPtr adapter)
      : s_(std::move(s)), client_(std::move(client)), adapter_(std::move(adapter)) {}

  // Folds the decoded parts into one assistant message. Each step that fails ends the call with
  // its error; nothing is retried here, as the caller decides on that.
  Result<Message> generate(const Context& ctx, const std::vector<Message>& messages,
                           const std::vector<ToolInfo>& tools) const override {
    auto body = request_body(messages, tools);
    if (!body) return std::unexpected(body.error());
    auto reply = post_json(ctx, client_, url(false), headers(), std::move(*body), kWho);
    if (!reply) return std::unexpected(reply.error());
    auto v = platform::json::parse(*reply);
    if (!v) return std::unexpected(platform::wrap(v.error(), fmt::format("{}: decode reply", kWho)));
    if (!v->is_object()) return platform::fail(fmt::format("{}: reply is not an object", kWho));
    auto tree = std::make_shared<const bj::value>(std::move(*v));
    auto resp = adapter_->decode_response(tree);
    if (!resp) return std::unexpected(platform::wrap(resp.error(), fmt::format("{}: decode reply", kWho)));
    Message m;
    m.role = kRoleAssistant;
    int index = 0;
    for (const auto& p : resp->content) {
      if (p.type == lp::kPartText) {
        m.content += p.text;
      } else if (p.type == lp::kPartReasoning && p.reasoning) {
        m.reasoning_content += p.reasoning->content;
      } else if (p.type == lp::kPartToolCall && p.tool_call) {
        ToolCall tc;
        // Counts calls, not parts: a text part followed by two calls gives the calls indices 0 and
        // 1.
        tc.index = index++;
        tc.id = p.tool_call->id;
        tc.type = "function";
        tc.function.name = p.tool_call->name;
        tc.function.arguments = arguments_text(*p.tool_call);
        m.tool_calls.push_back(std::move(tc));
      }
    }
    ResponseMeta meta;
    meta.finish_reason = finish_reason_of(*tree);
    meta.usage = to_usage(resp->usage);
    m.response_meta = std::move(meta);
    return m;
  }

  // Turns each stream event into a small Message that goes to on_chunk and is also kept, and joins
  // the kept ones into the full reply at the end. Chunks already handed out are not taken back
  // when the stream fails later.
  Result<Message> stream(const Context& ctx, const std::vector<Message>& messages,
                         const std::vector<ToolInfo>& tools, const ChunkFn& on_chunk) const override {
    auto body = request_body(messages, tools);
    if (!body) return std::unexpected(body.error());
    // Carries what the adapter remembers from one chunk to the next, so every stream needs its
    // own.
    auto state = adapter_->new_stream_state();
    std::vector<Message> chunks;
    // Event indices number all parts of the reply, tool call indices only the calls: with text at
    // event 0 and calls at events 1 and 2, this maps 1 to 0 and 2 to 1.
    std::map<std::int64_t, int> call_index;  // event index → tool call index
    std::set<std::int64_t> reasoning;         // event indices of thought parts
    bool done = false;
    // The event callback can only return whether to go on, so its error is left here for the code
    // after post_sse.
    std::optional<Error> bad;
    auto emit = [&](Message c) {
      c.role = kRoleAssistant;
      // The callback must come before the push, which moves the chunk away.
      if (on_chunk) on_chunk(c);
      chunks.push_back(std::move(c));
    };
    auto st = post_sse(ctx, client_, url(true), headers(), std::move(*body), kWho, [&](const platform::SseEvent& ev) {
      auto v = platform::json::parse(ev.data);
      if (!v) {
        bad = platform::wrap(v.error(), fmt::format("{}: decode stream chunk", kWho));
        return false;
      }
      // Valid JSON that is not an object is skipped and the stream goes on, unlike unparsable
      // data, which ends it.
      if (!v->is_object()) return true;
      auto tree = std::make_shared<const bj::value>(std::move(*v));
      // Taken from the chunk being decoded, because the message-delta event below supplies only
      // the usage.
      const std::string finish = finish_reason_of(*tree);
      auto events = adapter_->decode_stream_event(tree, state.get());
      if (!events) {
        bad = platform::wrap(events.error(), fmt::format("{}: decode stream chunk", kWho));
        return false;
      }
      for (const auto& e : *events) {
        if (e.type == lp::kEventError) {
          bad = Error::make(fmt::format("{}: stream error: {}", kWho, cut_for_log(e.error_message)));
          return false;
        }
        if (e.type == lp::kEventPartStart && e.part) {
          // Remembered so that later deltas of this part count as reasoning even if their own type
          // does not say so.
          if (e.part->type == lp::kPartReasoning) reasoning.insert(e.index);
          if (e.part->type == lp::kPartToolCall && e.part->tool_call) {
            // The size is read before the insert, so the first call gets 0 and the second 1.
            const int idx = static_cast<int>(call_index.size());
            call_index[e.index] = idx;
            Message c;
            ToolCall tc;
            tc.index = idx;
            tc.id = e.part->tool_call->id;
            tc.type = "function";
            tc.function.name = e.part->tool_call->name;
            c.tool_calls.push_back(std::move(tc));
            // This opening chunk carries the id and name without arguments; the deltas that follow
            // carry only the index and pieces of argument text.
            emit(std::move(c));
          }
        } else if (e.type == lp::kEventPartDelta) {
          Message c;
          // A known call index is tested first, so a delta for a tool call becomes argument text
          // whatever its delta type says.
          if (auto it = call_index.find(e.index); it != call_index.end()) {
            ToolCall tc;
            tc.index = it->second;
            tc.function.arguments = e.delta_json;
            c.tool_calls.push_back(std::move(tc));
          } else if (e.delta_type == lp::kDeltaReasoning || reasoning.contains(e.index)) {
            c.reasoning_content = e.delta_text;
          } else {
            c.content = e.delta_text;
          }
          emit(std::move(c));
        } else if (e.type == lp::kEventMessageDelta) {
          // Holds no text, only the finish reason and usage, which reach the joined message
          // through concat_chunks.
          Message c;
          auto& meta = c.response_meta.emplace();
          meta.finish_reason = finish;
          meta.usage = to_usage(e.usage);
          emit(std::move(c));
        } else if (e.type == lp::kEventDone) {
          done = true;
        }
      }
      // False stops the reading, so nothing is awaited after the adapter's done event; the
      // remaining events of this chunk have been handled by then.
      return !done;
    });
    // Checked before st, so a decode or stream error is reported as itself, whatever post_sse
    // returned for the stopped read.
    if (bad) return std::unexpected(*bad);
    if (!st) return std::unexpected(st.error());
    // A connection that closes normally but too early gives no transport error; without this check
    // a cut-off reply would pass as a complete one.
    if (!done) return platform::fail(fmt::format("{}: stream ended before the reply was complete", kWho));
    return concat_chunks(chunks);
  }

 private:
  std::string url(bool stream) const {
    // The "alt=sse" query asks for server-sent events, the form post_sse reads.
    return fmt::format("{}{}/models/{}{}", s_.base_url, names_version(s_.base_url) ? "" : "/v1beta", s_.model,
                       stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
  }

  // A root whose last segment is an API version ("/v1": the worker's model router, "/v1beta")
  // takes the models path right after it; a bare root (a stored model's) gets "/v1beta" first.
  static bool names_version(std::string_view base) {
    // Only the first two characters of the last segment decide: "v1" and "v1beta" count as
    // versions, "v" and "models" do not.
    const auto slash = base.rfind('/');
    const auto last = slash == std::string_view::npos ? base : base.substr(slash + 1);
    return last.size() >= 2 && last[0] == 'v' && last[1] >= '0' && last[1] <= '9';
  }

  http::Headers headers() const {
    http::Headers h;
    h.set("x-goog-api-key", s_.api_key);
    return h;
  }

  // The body says nothing about streaming, so one encoding serves both calls and the URL alone
  // selects the mode.
  Result<std::string> request_body(const std::vector<Message>& messages, const std::vector<ToolInfo>& tools) const {
    auto body = adapter_->encode_request(to_ir(s_, messages, tools));
    if (!body) return std::unexpected(platform::wrap(body.error(), fmt::format("{}: encode request", kWho)));
    return platform::json::encode(*body);
  }

  GeminiSettings s_;
  http::Client client_;
  lp::AdapterPtr adapter_;
};

}  // namespace

// Makes no request and does not check the key or model, so a wrong one shows up only at the first
// call.
Result<std::shared_ptr<ChatModel>> new_gemini_chat_model(const Context&, const ChatModelConfig& cfg,
                                                         http::Client client) {
  GeminiSettings s;
  s.api_key = cfg.api_key;
  // Trimming only decides whether the URL is blank; one that is not is taken as given. The loop
  // after this removes trailing slashes, because names_version reads the text after the last slash
  // and would find it empty: a base ending in "/v1//" becomes one ending in "/v1".
  s.base_url = platform::trim_space(cfg.base_url).empty() ? std::string(kGeminiDefaultBaseURL) : cfg.base_url;
  while (s.base_url.size() > 1 && s.base_url.back() == '/') s.base_url.pop_back();
  s.model = cfg.model;
  s.max_tokens = cfg.max_tokens > 0 ? cfg.max_tokens : kDefaultMaxTokens;
  s.temperature = cfg.temperature;
  s.top_p = cfg.top_p;
  return std::shared_ptr<ChatModel>(
      std::make_shared<GeminiChatModel>(std::move(s), std::move(client), lp::gemini_adapter()));
}

}  // namespace malvoss::chatflow
