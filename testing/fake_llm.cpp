/*
 * Imitates three LLM wire formats on a FakeHttpServer: chat completions, Anthropic messages and
 * Gemini content. Each POST to a model route goes to answer(), which inspects and logs it, takes a
 * turn from the callback, the script or a default, and has it rendered as one JSON body or a
 * stream. Failures in mid-stream are made by shortening the rendered chunks, so the order of
 * frames in the stream builders matters to answer(). mu_ guards the call log, the script, the
 * callback and the model list, since handlers and tests run on different threads.
 */
#include "testing/fake_llm.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/json/json_record.hpp"
#include "testing/fake_llm_strict.hpp"

namespace malvoss::testing {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

// Where a streamed text is cut in two: the middle, moved back to a character boundary so that
// neither piece carries half a UTF-8 sequence.
std::size_t text_half(const std::string& text) {
  // In "aéb" (4 bytes) the middle, 2, falls inside "é", so the cut moves back to 1: "a" and "éb".
  // Text of a single character gives 0, an empty first half.
  std::size_t half = text.size() / 2;
  while (half > 0 && (static_cast<unsigned char>(text[half]) & 0xC0) == 0x80) --half;
  return half;
}

// The deltas a streamed text goes out in: two halves, or `pieces` runs of about equal size.
std::vector<std::string> text_pieces(const std::string& text, std::size_t pieces) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  if (pieces == 0) {
    const std::size_t half = text_half(text);
    if (half > 0) out.push_back(text.substr(0, half));
    out.push_back(text.substr(half));
    return out;
  }
  out.reserve(pieces);
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces && at < text.size(); ++i) {
    // Ten ASCII bytes in three pieces end at 3, 6 and 10. An end inside a character moves forward,
    // so no piece carries part of one.
    std::size_t end = i + 1 == pieces ? text.size() : text.size() * (i + 1) / pieces;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    // More pieces than characters gives empty runs, which are skipped: "ab" in four comes out as
    // "a" and "b".
    if (end > at) out.push_back(text.substr(at, end - at));
    at = std::max(at, end);
  }
  return out;
}

std::string encode(const bj::value& v) {
  auto s = json::encode(v);
  return s ? *s : std::string("null");
}

// Constant, so the same turn renders to the same bytes on each run.
constexpr std::int64_t kCreated = 1700000000;

// Streamed calls carry an index because clients use it to join the deltas of one call. The
// arguments stay a string of JSON, as chat completions has them, and are not checked here.
bj::array tool_calls_json(const std::vector<FakeToolCall>& calls, bool streamed) {
  bj::array out;
  int index = 0;
  for (const auto& c : calls) {
    bj::object call;
    if (streamed) call["index"] = index;
    call["id"] = c.id;
    call["type"] = "function";
    call["function"] = bj::object{{"name", c.name}, {"arguments", c.arguments}};
    out.push_back(std::move(call));
    ++index;
  }
  return out;
}

// A set stop reason wins over tool calls: a turn with calls and Stop::length reports "length".
const char* chat_finish(const FakeTurn& t) {
  if (t.stop == FakeTurn::Stop::length) return "length";
  if (t.stop == FakeTurn::Stop::filter) return "content_filter";
  return t.tool_calls.empty() ? "stop" : "tool_calls";
}

const char* anthropic_stop(const FakeTurn& t) {
  if (t.stop == FakeTurn::Stop::length) return "max_tokens";
  if (t.stop == FakeTurn::Stop::filter) return "refusal";
  return t.tool_calls.empty() ? "end_turn" : "tool_use";
}

// Tool calls have no reason of their own on this wire, so they end with STOP too.
const char* gemini_finish(const FakeTurn& t) {
  if (t.stop == FakeTurn::Stop::length) return "MAX_TOKENS";
  if (t.stop == FakeTurn::Stop::filter) return "SAFETY";
  return "STOP";
}

constexpr const char* kSignature = "sig-fake";

// Cached tokens count as part of the input and reasoning as part of the output, so the total adds
// neither again. With input 100, output 50 and cached 30 the total is 150.
bj::object chat_usage(const FakeUsage& u) {
  bj::object o{{"prompt_tokens", u.input}, {"completion_tokens", u.output}, {"total_tokens", u.input + u.output}};
  if (u.cached > 0) o["prompt_tokens_details"] = bj::object{{"cached_tokens", u.cached}};
  if (u.reasoning > 0) o["completion_tokens_details"] = bj::object{{"reasoning_tokens", u.reasoning}};
  return o;
}

// Anthropic's input leaves out what was read from the cache.
bj::object anthropic_usage(const FakeUsage& u, int output) {
  // Input 100 with 30 cached reports 70 here and 30 as cache reads. cached must not exceed input,
  // or this turns negative.
  bj::object o{{"input_tokens", u.input - u.cached}, {"output_tokens", output}};
  if (u.cached > 0) o["cache_read_input_tokens"] = u.cached;
  return o;
}

// Gemini's candidates leave out the thoughts.
bj::object gemini_usage(const FakeUsage& u) {
  // Output 50 with 20 of reasoning reports 30 for candidates and 20 for thoughts, while the total
  // still counts all 50.
  bj::object o{{"promptTokenCount", u.input}, {"candidatesTokenCount", u.output - u.reasoning}, {"totalTokenCount", u.input + u.output}};
  if (u.cached > 0) o["cachedContentTokenCount"] = u.cached;
  if (u.reasoning > 0) o["thoughtsTokenCount"] = u.reasoning;
  return o;
}

std::string chunk(const std::string& model, bj::object delta, const char* finish) {
  bj::object choice{{"index", 0}, {"delta", std::move(delta)}};
  choice["finish_reason"] = finish ? bj::value(finish) : bj::value(nullptr);
  bj::object c{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", kCreated},
               {"model", model}, {"choices", bj::array{std::move(choice)}}};
  return "data: " + encode(c) + "\n\n";
}

}  // namespace

FakeTurn FakeTurn::say(std::string text) {
  FakeTurn t;
  t.text = std::move(text);
  return t;
}

// A count of 0 means two halves. gemini_stream() doesn't read the count and splits in two at most.
FakeTurn FakeTurn::say_in_pieces(std::string text, std::size_t pieces) {
  FakeTurn t = say(std::move(text));
  t.pieces = pieces;
  return t;
}

FakeTurn FakeTurn::think(std::string reasoning, std::string text) {
  FakeTurn t;
  t.reasoning = std::move(reasoning);
  t.text = std::move(text);
  return t;
}

// Leaves error_body unset, so answer() builds the body in the format of the wire that was called;
// error() sends its own text as it is unless that is empty.
FakeTurn FakeTurn::fail(int status, std::string message, std::vector<std::pair<std::string, std::string>> headers) {
  FakeTurn t;
  t.mode = Mode::error;
  t.status = status;
  t.error_message = std::move(message);
  t.error_headers = std::move(headers);
  return t;
}

FakeTurn FakeTurn::fail_mid(std::string text, std::string message) {
  FakeTurn t;
  t.mode = Mode::fail_mid;
  t.text = std::move(text);
  t.error_message = std::move(message);
  return t;
}

// An empty id is filled in by answer(), which numbers the calls.
FakeTurn FakeTurn::tool_call(std::string name, std::string arguments, std::string id) {
  FakeTurn t;
  t.tool_calls.push_back(FakeToolCall{std::move(id), std::move(name), std::move(arguments)});
  return t;
}

FakeTurn FakeTurn::error(int status, std::string body) {
  FakeTurn t;
  t.mode = Mode::error;
  t.status = status;
  t.error_body = std::move(body);
  return t;
}

FakeTurn FakeTurn::stall() {
  FakeTurn t;
  t.mode = Mode::stall;
  return t;
}

FakeTurn FakeTurn::cut(std::string text) {
  FakeTurn t;
  t.mode = Mode::cut;
  t.text = std::move(text);
  return t;
}

FakeTurn FakeTurn::hold(std::string text) {
  FakeTurn t;
  t.mode = Mode::hold;
  t.text = std::move(text);
  return t;
}

FakeLlm::FakeLlm(FakeLlmOptions options)
    : options_(options), http_(std::make_unique<FakeHttpServer>(FakeHttpOptions{.listen = options.listen})) {
  http_->on("POST /v1/chat/completions", [this](const RecordedRequest& r) { return answer(r); });
  http_->on("POST /v1/messages", [this](const RecordedRequest& r) { return answer(r, Wire::anthropic); });
  http_->on("POST /v1beta/models/{action}", [this](const RecordedRequest& r) { return answer(r, Wire::gemini); });
  http_->on("GET /v1/models", [this](const RecordedRequest&) {
    bj::array data;
    {
      // Read on each request, so set_models() shows from the next one on.
      std::lock_guard lk(mu_);
      for (const auto& id : models_) data.push_back(bj::object{{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
    }
    return FakeReply::json(200, encode(bj::object{{"object", "list"}, {"data", std::move(data)}}));
  });
}

FakeLlm::~FakeLlm() = default;

// Chat completions clients add their path after /v1; Gemini clients need root_url() instead, as
// their path begins with /v1beta.
std::string FakeLlm::base_url() const { return http_->url() + "/v1"; }
std::string FakeLlm::root_url() const { return http_->url(); }

std::vector<RecordedRequest> FakeLlm::llm_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : http_->requests()) {
    // The three model routes are the only POST patterns registered, so this leaves out model
    // listings and unmatched paths. Moving is fine since requests() returned a copy.
    if (r.method == "POST" && r.pattern != "") out.push_back(std::move(r));
  }
  return out;
}

std::vector<FakeLlm::Call> FakeLlm::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void FakeLlm::script(std::vector<FakeTurn> turns) {
  std::lock_guard lk(mu_);
  turns_ = std::move(turns);
  next_ = 0;
  // answer() asks the callback first, so one left in place would hide the new script.
  fn_ = nullptr;
}

void FakeLlm::on_chat(std::function<FakeTurn(const RecordedRequest&)> fn) {
  std::lock_guard lk(mu_);
  // The script and its position stay, and an empty function brings them back into use.
  fn_ = std::move(fn);
}

void FakeLlm::set_models(std::vector<std::string> ids) {
  std::lock_guard lk(mu_);
  models_ = std::move(ids);
}

std::vector<RecordedRequest> FakeLlm::chat_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : http_->requests()) {
    if (r.method == "POST" && r.path == "/v1/chat/completions") out.push_back(std::move(r));
  }
  return out;
}

bool FakeLlm::wait_for_chats(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Polls the filtered list because the server's own wait counts requests of all kinds, including
  // other wires and model listings.
  while (std::chrono::steady_clock::now() < end) {
    if (chat_requests().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string FakeLlm::model_of(const RecordedRequest& r) {
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) return "";
  const auto* m = v->as_object().if_contains("model");
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

std::string FakeLlm::last_user_text(const RecordedRequest& r) {
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) return "";
  const auto* msgs = v->as_object().if_contains("messages");
  if (!msgs || !msgs->is_array()) return "";
  std::string text;
  for (const auto& m : msgs->as_array()) {
    if (!m.is_object()) continue;
    const auto* role = m.as_object().if_contains("role");
    if (!role || !role->is_string() || role->as_string() != "user") continue;
    // Cleared for each user message, so the last one decides, even if it has no content and the
    // result is "". Text parts are joined without a separator: "a" and "b" give "ab".
    text.clear();
    const auto* content = m.as_object().if_contains("content");
    if (!content) continue;
    if (content->is_string()) {
      text = std::string(content->as_string());
    } else if (content->is_array()) {
      for (const auto& part : content->as_array()) {
        if (!part.is_object()) continue;
        const auto* t = part.as_object().if_contains("text");
        if (t && t->is_string()) text += std::string(t->as_string());
      }
    }
  }
  return text;
}

bool FakeLlm::has_tool_result(const RecordedRequest& r, const std::string& call_id) {
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) return false;
  const auto* msgs = v->as_object().if_contains("messages");
  if (!msgs || !msgs->is_array()) return false;
  for (const auto& m : msgs->as_array()) {
    if (!m.is_object()) continue;
    const auto* role = m.as_object().if_contains("role");
    const auto* id = m.as_object().if_contains("tool_call_id");
    // Matches the chat completions form, a message of role "tool" with tool_call_id; Anthropic's
    // tool_result blocks inside a user message don't count.
    if (role && role->is_string() && role->as_string() == "tool" && id && id->is_string() && id->as_string() == call_id) {
      return true;
    }
  }
  return false;
}

FakeReply FakeLlm::completion(const FakeTurn& turn, const std::string& model) {
  bj::object message{{"role", "assistant"}};
  message["content"] = turn.tool_calls.empty() ? bj::value(turn.text) : bj::value(nullptr);
  if (!turn.reasoning.empty()) message["reasoning_content"] = turn.reasoning;
  if (!turn.tool_calls.empty()) message["tool_calls"] = tool_calls_json(turn.tool_calls, false);
  bj::object choice{{"index", 0}, {"message", std::move(message)}, {"finish_reason", chat_finish(turn)}};
  bj::object body{{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", kCreated}, {"model", model},
                  {"choices", bj::array{std::move(choice)}}, {"usage", chat_usage(turn.usage)}};
  return FakeReply::json(200, encode(body));
}

FakeReply FakeLlm::stream(const FakeTurn& turn, const std::string& model) {
  std::vector<std::string> frames;
  // The opening frame names the role with empty content. answer() counts on it being first:
  // fail_mid keeps two frames, this one and the first piece of text.
  frames.push_back(chunk(model, bj::object{{"role", "assistant"}, {"content", ""}}, nullptr));
  if (!turn.reasoning.empty()) frames.push_back(chunk(model, bj::object{{"reasoning_content", turn.reasoning}}, nullptr));
  // At least two pieces, so clients see a real delta stream.
  for (auto& piece : text_pieces(turn.text, turn.pieces))
    frames.push_back(chunk(model, bj::object{{"content", std::move(piece)}}, nullptr));
  if (!turn.tool_calls.empty()) {
    frames.push_back(chunk(model, bj::object{{"tool_calls", tool_calls_json(turn.tool_calls, true)}}, nullptr));
  }
  frames.push_back(chunk(model, bj::object{}, chat_finish(turn)));
  // Usage comes in a frame of its own with an empty choices array, whether or not the request
  // asked for it, so a client can't assume choices[0] exists.
  bj::object usage{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", kCreated},
                   {"model", model}, {"choices", bj::array{}}, {"usage", chat_usage(turn.usage)}};
  frames.push_back("data: " + encode(usage) + "\n\n");
  frames.push_back("data: [DONE]\n\n");
  return FakeReply::sse(std::move(frames));
}

namespace {

// The other two wires carry arguments as an object. Text that doesn't parse to one, "[1]" for
// instance, becomes {}.
bj::value arguments_value(const std::string& text) {
  auto v = json::parse(text);
  return v && v->is_object() ? std::move(*v) : bj::value(bj::object{});
}

// The name goes out on the event line and, from the caller, again as type in the data; the two
// must agree.
std::string event(const char* name, const bj::object& data) {
  return std::string("event: ") + name + "\ndata: " + encode(data) + "\n\n";
}

}  // namespace

FakeReply FakeLlm::anthropic_message(const FakeTurn& turn, const std::string& model) {
  bj::array content;
  if (!turn.reasoning.empty())
    content.push_back(bj::object{{"type", "thinking"}, {"thinking", turn.reasoning}, {"signature", kSignature}});
  if (!turn.text.empty()) content.push_back(bj::object{{"type", "text"}, {"text", turn.text}});
  for (const auto& c : turn.tool_calls)
    content.push_back(bj::object{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", arguments_value(c.arguments)}});
  bj::object body{{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                  {"content", std::move(content)}, {"stop_reason", anthropic_stop(turn)},
                  {"stop_sequence", nullptr}, {"usage", anthropic_usage(turn.usage, turn.usage.output)}};
  return FakeReply::json(200, encode(body));
}

FakeReply FakeLlm::anthropic_stream(const FakeTurn& turn, const std::string& model) {
  std::vector<std::string> frames;
  frames.push_back(event("message_start",
                         bj::object{{"type", "message_start"},
                                    {"message", bj::object{{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"},
                                                           {"model", model}, {"content", bj::array{}},
                                                           {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                                           {"usage", anthropic_usage(turn.usage, 0)}}}}));
  // Counts only blocks that are sent: text is 1 after thinking but 0 without it, and each tool
  // call takes the next number.
  int index = 0;
  if (!turn.reasoning.empty()) {
    frames.push_back(event("content_block_start", bj::object{{"type", "content_block_start"}, {"index", index},
                                                             {"content_block", bj::object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}}));
    frames.push_back(event("content_block_delta", bj::object{{"type", "content_block_delta"}, {"index", index},
                                                             {"delta", bj::object{{"type", "thinking_delta"}, {"thinking", turn.reasoning}}}}));
    frames.push_back(event("content_block_delta", bj::object{{"type", "content_block_delta"}, {"index", index},
                                                             {"delta", bj::object{{"type", "signature_delta"}, {"signature", kSignature}}}}));
    frames.push_back(event("content_block_stop", bj::object{{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  if (!turn.text.empty()) {
    frames.push_back(event("content_block_start", bj::object{{"type", "content_block_start"}, {"index", index},
                                                             {"content_block", bj::object{{"type", "text"}, {"text", ""}}}}));
    for (auto& piece : text_pieces(turn.text, turn.pieces)) {
      frames.push_back(event("content_block_delta", bj::object{{"type", "content_block_delta"}, {"index", index},
                                                               {"delta", bj::object{{"type", "text_delta"}, {"text", piece}}}}));
    }
    frames.push_back(event("content_block_stop", bj::object{{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  for (const auto& c : turn.tool_calls) {
    frames.push_back(event("content_block_start",
                           bj::object{{"type", "content_block_start"}, {"index", index},
                                      {"content_block", bj::object{{"type", "tool_use"}, {"id", c.id}, {"name", c.name},
                                                                   {"input", bj::object{}}}}}));
    // The raw text goes out in one delta without parsing, so malformed arguments reach the client
    // here, where anthropic_message() would replace them with {}.
    frames.push_back(event("content_block_delta",
                           bj::object{{"type", "content_block_delta"}, {"index", index},
                                      {"delta", bj::object{{"type", "input_json_delta"}, {"partial_json", c.arguments}}}}));
    frames.push_back(event("content_block_stop", bj::object{{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  // The stop reason and the output total come only now, after the last block has closed;
  // message_start reports 0 output.
  frames.push_back(event("message_delta",
                         bj::object{{"type", "message_delta"},
                                    {"delta", bj::object{{"stop_reason", anthropic_stop(turn)}, {"stop_sequence", nullptr}}},
                                    {"usage", bj::object{{"output_tokens", turn.usage.output}}}}));
  frames.push_back(event("message_stop", bj::object{{"type", "message_stop"}}));
  return FakeReply::sse(std::move(frames));
}

namespace {

bj::object gemini_body(bj::array parts, const char* finish, const std::string& model, const FakeUsage& usage) {
  bj::object content{{"role", "model"}, {"parts", std::move(parts)}};
  bj::object cand{{"content", std::move(content)}, {"index", 0}};
  // No finish marks a frame with more to follow, which carries neither reason nor usage.
  if (finish != nullptr) cand["finishReason"] = finish;
  bj::object out{{"candidates", bj::array{std::move(cand)}}, {"modelVersion", model}};
  if (finish != nullptr) out["usageMetadata"] = gemini_usage(usage);
  return out;
}

bj::array gemini_calls(const FakeTurn& turn) {
  bj::array parts;
  for (const auto& c : turn.tool_calls)
    parts.push_back(bj::object{{"functionCall", bj::object{{"name", c.name}, {"args", arguments_value(c.arguments)}}}});
  return parts;
}

}  // namespace

FakeReply FakeLlm::gemini_content(const FakeTurn& turn, const std::string& model) {
  // Built from the back: text goes in front of the calls, then reasoning in front of the text.
  bj::array parts = gemini_calls(turn);
  if (!turn.text.empty()) parts.insert(parts.begin(), bj::object{{"text", turn.text}});
  if (!turn.reasoning.empty()) parts.insert(parts.begin(), bj::object{{"text", turn.reasoning}, {"thought", true}});
  return FakeReply::json(200, encode(gemini_body(std::move(parts), gemini_finish(turn), model, turn.usage)));
}

FakeReply FakeLlm::gemini_stream(const FakeTurn& turn, const std::string& model) {
  std::vector<std::string> frames;
  // Frames end in CRLF pairs here, where the other wires use bare newlines, so client parsers meet
  // both.
  auto frame = [](const bj::object& o) { return "data: " + encode(o) + "\r\n\r\n"; };
  if (!turn.reasoning.empty()) {
    frames.push_back(frame(gemini_body(bj::array{bj::object{{"text", turn.reasoning}, {"thought", true}}}, nullptr, model, turn.usage)));
  }
  const std::size_t half = text_half(turn.text);
  if (half > 0) frames.push_back(frame(gemini_body(bj::array{bj::object{{"text", turn.text.substr(0, half)}}}, nullptr, model, turn.usage)));
  bj::array last = gemini_calls(turn);
  // The second half shares the last frame with the calls, the finish reason and the usage. Empty
  // text adds no part, leaving that frame to stand alone unless there is reasoning.
  if (turn.text.size() > half) last.insert(last.begin(), bj::object{{"text", turn.text.substr(half)}});
  frames.push_back(frame(gemini_body(std::move(last), gemini_finish(turn), model, turn.usage)));
  return FakeReply::sse(std::move(frames));
}

FakeReply FakeLlm::answer(const RecordedRequest& r, Wire wire) {
  Call call;
  call.request = r;
  call.wire = wire;
  call.at = std::chrono::steady_clock::now();
  auto refusal = fakellm::inspect(wire, r.body, call);
  // Outside strict mode the refusal is dropped and the request answered as usual.
  if (refusal && options_.strict) call.refused = refusal->message;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(call);
  }
  // Returns before a turn is taken, so a refused request is in the log but uses up no part of the
  // script.
  if (!call.refused.empty()) return FakeReply::json(400, refusal->body);
  FakeTurn turn;
  {
    std::lock_guard lk(mu_);
    if (fn_) {
      // The callback runs under mu_: calls come one at a time, and it should stay away from
      // methods that lock mu_, such as calls() and script().
      turn = fn_(r);
    } else if (!turns_.empty()) {
      // With two turns next_ goes 0, 1, 2 and stops at 2, so the last turn repeats.
      turn = turns_[std::min(next_, turns_.size() - 1)];
      if (next_ < turns_.size()) ++next_;
    } else {
      turn = FakeTurn::say("ok");
    }
    for (auto& c : turn.tool_calls) {
      // The counter runs on across requests, so filled-in ids differ between turns: call_1, call_2
      // and so on.
      if (c.id.empty()) c.id = "call_" + std::to_string(++call_seq_);
    }
  }
  bool streamed = false;
  std::string model = "fake-model";
  if (auto v = json::parse(r.body); v && v->is_object()) {
    if (const auto* s = v->as_object().if_contains("stream"); s && s->is_bool()) streamed = s->as_bool();
    if (const auto* m = v->as_object().if_contains("model"); m && m->is_string()) model = std::string(m->as_string());
  }
  if (wire == Wire::gemini) {
    // The model and the streaming choice live in the path: /v1beta/models/<model>:<action>.
    auto action = r.path.substr(r.path.rfind('/') + 1);
    // "/v1beta/models/m-1:streamGenerateContent" gives model "m-1" and a stream. With no colon the
    // whole segment is the model and the reply is not streamed.
    auto colon = action.rfind(':');
    model = action.substr(0, colon);
    streamed = colon != std::string::npos && action.substr(colon + 1) == "streamGenerateContent";
  }
  auto whole = [&](const FakeTurn& t) {
    return wire == Wire::anthropic ? anthropic_message(t, model)
           : wire == Wire::gemini  ? gemini_content(t, model)
                                   : completion(t, model);
  };
  auto streamed_reply = [&](const FakeTurn& t) {
    return wire == Wire::anthropic ? anthropic_stream(t, model)
           : wire == Wire::gemini  ? gemini_stream(t, model)
                                   : stream(t, model);
  };
  switch (turn.mode) {
    case FakeTurn::Mode::error: {
      FakeReply reply = FakeReply::json(
          turn.status, turn.error_body.empty() ? fakellm::error_body(wire, turn.status, turn.error_message) : turn.error_body);
      reply.headers.insert(reply.headers.end(), turn.error_headers.begin(), turn.error_headers.end());
      return reply;
    }
    case FakeTurn::Mode::fail_mid: {
      // A single body can't fail halfway, so a request without streaming gets a plain 500.
      if (!streamed) return FakeReply::json(500, fakellm::error_body(wire, 500, turn.error_message));
      FakeReply full = streamed_reply(turn);
      // Up to the first piece of text.
      const std::size_t keep = wire == Wire::anthropic ? 3 : wire == Wire::gemini ? 1 : 2;
      // The counts fit a turn without reasoning, as fail_mid() builds: for Anthropic
      // message_start, block start and first delta, for chat the role and the first piece, for
      // Gemini the first text frame.
      full.chunks.resize(std::min(full.chunks.size(), keep));
      // Each wire's own report of a failure mid-stream; the stream then ends without its end.
      if (wire == Wire::anthropic) {
        full.chunks.push_back(event("error", bj::object{{"type", "error"},
                                                        {"error", bj::object{{"type", "overloaded_error"}, {"message", turn.error_message}}}}));
      } else if (wire == Wire::gemini) {
        // Sent as bare JSON, with no data: prefix and no blank line after it, unlike the other
        // two.
        full.chunks.push_back(fakellm::error_body(wire, 500, turn.error_message));
      } else {
        full.chunks.push_back("data: " + fakellm::error_body(wire, 500, turn.error_message) + "\n\n");
      }
      return full;
    }
    case FakeTurn::Mode::stall:
      // The turn's own text is not used: after release() the client gets a complete but empty
      // reply in the format it asked for.
      return (streamed ? streamed_reply(FakeTurn::say("")) : whole(FakeTurn::say(""))).with_fault(Fault::stall);
    case FakeTurn::Mode::cut: {
      // Rendered as a stream even if the request didn't ask for one, so that frames exist to cut
      // after. On chat completions the two frames kept are the role and the first half of the
      // text.
      FakeReply full = streamed_reply(turn);
      full.chunks.resize(std::min<std::size_t>(full.chunks.size(), 2));
      return std::move(full).with_fault(Fault::cut);
    }
    case FakeTurn::Mode::hold: {
      FakeReply full = streamed ? streamed_reply(turn) : whole(turn);
      if (full.chunks.size() > 2) {
        // The first two frames go out before the hold and the rest wait in tail; together they
        // make the full stream, so a released client sees a normal end.
        full.tail.assign(full.chunks.begin() + 2, full.chunks.end());
        full.chunks.resize(2);
      }
      return std::move(full).with_fault(Fault::stall_stream);
    }
    case FakeTurn::Mode::answer:
      break;
  }
  return streamed ? streamed_reply(turn) : whole(turn);
}

}  // namespace malvoss::testing
