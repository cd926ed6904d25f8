// The protocol-neutral form of LLM chat requests, responses and stream events.
//
// Records are plain values. Optional sub-records and JSON values are shared_ptrs: copying a part
// or a message copies the reference, so two message lists may share one tool-result record (the
// normaliser relies on it), and JSON held here is never deep-copied. Decoders alias JSON values
// into the parsed body (the shared_ptr keeps the whole tree alive) instead of copying them.
//
// Each record declares its JSON form (the debug capture) in a json_record() table.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"

// A JSON value behind a shared reference also counts as empty (for omitempty) when it is null or
// an empty object or list; other shared references follow json_record.hpp's pointer rule.
namespace malvoss::platform::json {
// This specialisation must be declared before anything would instantiate the generic Codec for the
// same pointer type, so it stands ahead of the records that hold such values.
template <>
struct Codec<std::shared_ptr<const boost::json::value>> {
  using P = std::shared_ptr<const boost::json::value>;
  // The null check comes first because the later ones dereference p. Scalars are not empty: false,
  // 0 and "" are written, while {} and [] are left out under omitempty.
  static bool empty(const P& p) {
    if (!p || p->is_null()) return true;
    if (const auto* o = p->if_object()) return o->empty();
    if (const auto* a = p->if_array()) return a->empty();
    return false;
  }
  // Serves a handle written without omitempty as well, so a null handle becomes JSON null and is
  // not dereferenced.
  static void write(Writer& w, const P& p, unsigned) {
    if (!p) {
      w.null();
    } else {
      w.value(*p);
    }
  }
  static void read(Reader& r, P& p) {
    // JSON null turns into an empty handle, not a handle to a null value, so a plain pointer test
    // tells whether there is a value. The null still has to be consumed to move the reader on.
    if (r.peek() == Kind::null) {
      r.null();
      p.reset();
      return;
    }
    // Filled while still mutable, then stored as a pointer to const. Only this handle is rebound,
    // so others that shared the old value keep it unchanged.
    auto v = std::make_shared<boost::json::value>();
    r.read(*v);
    p = std::move(v);
  }
  static std::string type_name() { return "*interface {}"; }
};
}  // namespace malvoss::platform::json

namespace malvoss::llmprotocol {

namespace json = platform::json;
using platform::Error;
using platform::Result;
using platform::Status;

// A JSON value held by the IR, shared and never changed once built.
using JsonPtr = std::shared_ptr<const boost::json::value>;

using Protocol = std::string;
// Spelling and case matter: the Anthropic adapter reports this word from protocol(), and
// capability tables are looked up by the same words.
inline constexpr std::string_view kAnthropicMessages = "anthropic_messages";
inline constexpr std::string_view kGemini = "gemini";
inline constexpr std::string_view kOpenAIChat = "openai_chat";
inline constexpr std::string_view kOpenAIResponses = "openai_responses";

// Roles.
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
// The anthropic_messages wire has no such role; its encoder sends these messages as "user", and
// its decoder yields "user" messages with tool_result parts.
inline constexpr std::string_view kRoleTool = "tool";

// Part types.
inline constexpr std::string_view kPartText = "text";
inline constexpr std::string_view kPartImage = "image";
inline constexpr std::string_view kPartAudio = "audio";
inline constexpr std::string_view kPartFile = "file";
inline constexpr std::string_view kPartToolCall = "tool_call";
inline constexpr std::string_view kPartToolResult = "tool_result";
inline constexpr std::string_view kPartReasoning = "reasoning";
inline constexpr std::string_view kPartRefusal = "refusal";

// Stop reasons.
inline constexpr std::string_view kStopEndTurn = "end_turn";
inline constexpr std::string_view kStopMaxTokens = "max_tokens";
inline constexpr std::string_view kStopToolUse = "tool_use";
inline constexpr std::string_view kStopSequence = "stop_sequence";
// Stands for the wire word "refusal" in the Anthropic adapter, which translates it in both
// directions.
inline constexpr std::string_view kStopContentFilter = "content_filter";
inline constexpr std::string_view kStopError = "error";

// Stream event types.
inline constexpr std::string_view kEventMessageStart = "message_start";
// Start, deltas and stop of one part are tied together by IRStreamEvent::index. A delta may come
// without a start, and the Anthropic encoder then opens the block itself when it has a stream
// state.
inline constexpr std::string_view kEventPartStart = "content_part_start";
inline constexpr std::string_view kEventPartDelta = "content_part_delta";
inline constexpr std::string_view kEventPartStop = "content_part_stop";
inline constexpr std::string_view kEventMessageDelta = "message_delta";
inline constexpr std::string_view kEventDone = "done";
inline constexpr std::string_view kEventError = "error";

// Spelled like kPartReasoning but meant for IRStreamEvent::delta_type, not for a part's type.
inline constexpr std::string_view kDeltaReasoning = "reasoning";

// One block of the system prompt, kept apart from IRRequest::system because each block can carry
// its own cache marker.
struct IRSystemPart {
  std::string type;
  std::string text;
  JsonPtr cache_control;

  static constexpr auto json_record() {
    using T = IRSystemPart;
    return json::record("IRSystemPart", json::field("type", &T::type),
                        json::field("text", &T::text, json::omitempty),
                        json::field("cache_control", &T::cache_control, json::omitempty));
  }
};

// Holds the arguments in two forms, as text and as a parsed value. Code that changes one must
// change or clear the other, or an encoder may send the old arguments.
struct IRToolCallPart {
  std::string id{};
  std::string name{};
  // The Anthropic encoder tries this first and turns to arguments_json when the text is empty or
  // does not parse.
  std::string arguments_raw{};
  JsonPtr arguments_json{};
  std::string status{};

  static constexpr auto json_record() {
    using T = IRToolCallPart;
    return json::record("IRToolCallPart", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("arguments_raw", &T::arguments_raw, json::omitempty),
                        json::field("arguments_json", &T::arguments_json, json::omitempty),
                        json::field("status", &T::status, json::omitempty));
  }
};

// Content parts and tool results refer to each other, so one of them has to be declared before it
// is complete.
struct IRContentPart;

struct IRToolResultPart {
  std::string tool_call_id;
  // A vector member may name an incomplete element type, but IRContentPart must be complete before
  // any member of the vector is used.
  std::vector<IRContentPart> content;
  // The word depends on who made the record: the Anthropic decoder writes "success" or "error",
  // and a record made by the normaliser says "completed".
  std::string status;
  // Text here marks the run as failed: the Anthropic encoder then sets is_error and sends this
  // text in place of content.
  std::string error;

  // Only declared here, as the table needs IRContentPart to be complete. Its return type is
  // deduced, so it cannot be called before the definition further down.
  static constexpr auto json_record();
};

struct IRReasoningPart {
  std::string content{};
  // The provider's proof of origin; the Anthropic encoder leaves thinking without it out of
  // requests.
  std::string signature{};
  // The Anthropic block type, "thinking" or "redacted_thinking"; its encoder reads an empty value
  // as "thinking".
  std::string subtype{};
  // The payload of a redacted block, which has no readable content; such a block goes back
  // upstream only when this is filled.
  std::string encrypted_content{};

  static constexpr auto json_record() {
    using T = IRReasoningPart;
    return json::record("IRReasoningPart", json::field("content", &T::content),
                        json::field("signature", &T::signature, json::omitempty),
                        json::field("subtype", &T::subtype, json::omitempty),
                        json::field("encrypted_content", &T::encrypted_content, json::omitempty));
  }
};

struct IRRefusalPart {
  std::string text;

  static constexpr auto json_record() {
    using T = IRRefusalPart;
    return json::record("IRRefusalPart", json::field("text", &T::text));
  }
};

// The type word tells which of the other fields hold the payload. The matching sub-record can
// still be null, so readers must test both, as encode_parts() does. Copying a part copies the
// pointers, and a change made through one copy's sub-record shows in the other.
struct IRContentPart {
  // The Anthropic decoder fills this for tool calls, with the same id as tool_call->id.
  std::string id{};
  std::string type{};
  std::string text{};
  std::shared_ptr<IRToolCallPart> tool_call{};
  std::shared_ptr<IRToolResultPart> tool_result{};
  std::shared_ptr<IRReasoningPart> reasoning{};
  std::shared_ptr<IRRefusalPart> refusal{};
  std::map<std::string, std::string> metadata{};  // media parts: "mime_type", "data", "file_uri", "url"
  JsonPtr cache_control{};

  static constexpr auto json_record() {
    using T = IRContentPart;
    return json::record("IRContentPart", json::field("id", &T::id, json::omitempty),
                        json::field("type", &T::type), json::field("text", &T::text, json::omitempty),
                        json::field("tool_call", &T::tool_call, json::omitempty),
                        json::field("tool_result", &T::tool_result, json::omitempty),
                        json::field("reasoning", &T::reasoning, json::omitempty),
                        json::field("refusal", &T::refusal, json::omitempty),
                        json::field("metadata", &T::metadata, json::omitempty),
                        json::field("cache_control", &T::cache_control, json::omitempty));
  }
};

// Has to stay below IRContentPart. The call id has no omitempty, so a result without one still
// shows it: {"tool_call_id":"","content":[...],"status":"completed"}.
constexpr auto IRToolResultPart::json_record() {
  using T = IRToolResultPart;
  return json::record("IRToolResultPart", json::field("tool_call_id", &T::tool_call_id),
                      json::field("content", &T::content, json::omitempty),
                      json::field("status", &T::status, json::omitempty),
                      json::field("error", &T::error, json::omitempty));
}

// An empty part list is valid: the normaliser keeps a message whose parts were all removed, so the
// positions of later messages do not shift.
struct IRMessage {
  std::string id{};
  std::string role{};
  std::string name{};
  std::vector<IRContentPart> parts{};

  static constexpr auto json_record() {
    using T = IRMessage;
    return json::record("IRMessage", json::field("id", &T::id, json::omitempty),
                        json::field("role", &T::role), json::field("name", &T::name, json::omitempty),
                        json::field("parts", &T::parts, json::omitempty));
  }
};

// The text of every text part, in order, with no separator.
std::string get_text_content(const IRMessage& m);

struct IRToolDecl {
  std::string type;
  std::string name;
  std::string description;
  // Null when the request gave no schema object; after decoding it points into the request body.
  JsonPtr parameters;
  JsonPtr cache_control;

  static constexpr auto json_record() {
    using T = IRToolDecl;
    return json::record("IRToolDecl", json::field("type", &T::type), json::field("name", &T::name),
                        json::field("description", &T::description, json::omitempty),
                        json::field("parameters", &T::parameters, json::omitempty),
                        json::field("cache_control", &T::cache_control, json::omitempty));
  }
};

struct IRToolChoice {
  std::string type;  // "auto", "none", "required", "specific", "any", or as received
  // Goes with "specific" and names the tool to call; the Anthropic decoder leaves it empty for the
  // other kinds.
  std::string name;

  static constexpr auto json_record() {
    using T = IRToolChoice;
    return json::record("IRToolChoice", json::field("type", &T::type),
                        json::field("name", &T::name, json::omitempty));
  }
};

struct IRResponseFormat {
  std::string type;
  JsonPtr json_schema;

  static constexpr auto json_record() {
    using T = IRResponseFormat;
    return json::record("IRResponseFormat", json::field("type", &T::type),
                        json::field("json_schema", &T::json_schema, json::omitempty));
  }
};

struct IRThinkingConfig {
  std::string type;
  // The Anthropic encoder sends this only when it is positive and the type is "enabled", and
  // lowers it when it reaches the output limit.
  std::int64_t budget_tokens = 0;
  // A fallback: the Anthropic encoder uses it when IRRequest::reasoning_effort gives no usable
  // word.
  std::string effort;
  std::string level;
  // Three states: not given, false and true.
  std::optional<bool> include_thoughts;
  bool dynamic_budget = false;
  std::string display;
  std::string encrypted_content;
  std::string subtype;

  static constexpr auto json_record() {
    using T = IRThinkingConfig;
    return json::record("IRThinkingConfig", json::field("type", &T::type, json::omitempty),
                        json::field("budget_tokens", &T::budget_tokens, json::omitempty),
                        json::field("effort", &T::effort, json::omitempty),
                        json::field("level", &T::level, json::omitempty),
                        json::field("include_thoughts", &T::include_thoughts, json::omitempty),
                        json::field("dynamic_budget", &T::dynamic_budget, json::omitempty),
                        json::field("display", &T::display, json::omitempty),
                        json::field("encrypted_content", &T::encrypted_content, json::omitempty),
                        json::field("subtype", &T::subtype, json::omitempty));
  }
};

// Optional fields keep "not given" apart from a real zero or false, so a temperature of 0 can be
// sent on. Copying a request copies its message list but shares the sub-records behind pointers.
struct IRRequest {
  std::string id;
  std::string model;
  bool stream = false;
  std::string user;
  // The joined text of the system prompt. When system_parts is filled too, the Anthropic encoder
  // sends the parts and ignores this, so a change to the prompt must reach both.
  std::string system;
  std::vector<IRSystemPart> system_parts;
  std::string instructions;
  std::vector<IRMessage> messages;
  std::vector<IRToolDecl> tools;
  std::shared_ptr<IRToolChoice> tool_choice;
  std::shared_ptr<IRResponseFormat> response_format;
  std::string reasoning_effort;
  std::shared_ptr<IRThinkingConfig> thinking;
  std::int64_t max_tokens = 0;  // 0: not given
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::int64_t> top_k;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  std::vector<std::string> stop;
  std::optional<std::int64_t> seed;
  std::optional<bool> parallel_tool_calls;
  JsonPtr stream_options;
  JsonPtr metadata;
  std::optional<bool> store;
  std::vector<std::string> include;
  JsonPtr cache_control;
  // Request data without an IR field, per protocol word; only that protocol's adapter reads it.
  std::map<std::string, JsonPtr, std::less<>> extensions;

  // extensions has no entry here, so the debug capture does not show it. The table is kept by
  // hand: a new member stays out of the capture until it is listed.
  static constexpr auto json_record() {
    using T = IRRequest;
    return json::record(
        "IRRequest", json::field("id", &T::id, json::omitempty), json::field("model", &T::model),
        json::field("stream", &T::stream, json::omitempty), json::field("user", &T::user, json::omitempty),
        json::field("system", &T::system, json::omitempty),
        json::field("system_parts", &T::system_parts, json::omitempty),
        json::field("instructions", &T::instructions, json::omitempty),
        json::field("messages", &T::messages, json::omitempty),
        json::field("tools", &T::tools, json::omitempty),
        json::field("tool_choice", &T::tool_choice, json::omitempty),
        json::field("response_format", &T::response_format, json::omitempty),
        json::field("reasoning_effort", &T::reasoning_effort, json::omitempty),
        json::field("thinking", &T::thinking, json::omitempty),
        json::field("max_tokens", &T::max_tokens, json::omitempty),
        json::field("temperature", &T::temperature, json::omitempty),
        json::field("top_p", &T::top_p, json::omitempty), json::field("top_k", &T::top_k, json::omitempty),
        json::field("frequency_penalty", &T::frequency_penalty, json::omitempty),
        json::field("presence_penalty", &T::presence_penalty, json::omitempty),
        json::field("stop", &T::stop, json::omitempty), json::field("seed", &T::seed, json::omitempty),
        json::field("parallel_tool_calls", &T::parallel_tool_calls, json::omitempty),
        json::field("stream_options", &T::stream_options, json::omitempty),
        json::field("metadata", &T::metadata, json::omitempty),
        json::field("store", &T::store, json::omitempty),
        json::field("include", &T::include, json::omitempty),
        json::field("cache_control", &T::cache_control, json::omitempty));
  }
};

struct IRUsage {
  // Counts prompt-cache reads and writes as well: 10 plain tokens, 100 read from the cache and 20
  // written to it make 130. Adapters whose wire counts them apart must add and subtract them.
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  // The Anthropic decoder computes this as input plus output; cache tokens are already within the
  // input and must not be added again.
  std::int64_t total_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t reasoning_tokens = 0;
  JsonPtr provider_raw{};  // never written

  static constexpr auto json_record() {
    using T = IRUsage;
    return json::record("IRUsage", json::field("input_tokens", &T::input_tokens),
                        json::field("output_tokens", &T::output_tokens),
                        json::field("total_tokens", &T::total_tokens),
                        json::field("cache_read_input_tokens", &T::cache_read_input_tokens, json::omitempty),
                        json::field("cache_creation_input_tokens", &T::cache_creation_input_tokens,
                                    json::omitempty),
                        json::field("reasoning_tokens", &T::reasoning_tokens, json::omitempty));
  }
};

struct IRResponse {
  std::string id;
  std::string model;
  std::int64_t created = 0;  // Unix seconds
  std::vector<IRContentPart> content;
  // Null means that no usage was reported, which differs from a record of zeros: the Anthropic
  // response encoder then leaves usage out.
  std::shared_ptr<IRUsage> usage;
  // One of the neutral words above; the Anthropic decoder leaves it empty when the response gives
  // no reason as a string.
  std::string stop_reason;
  std::map<std::string, JsonPtr, std::less<>> extensions;  // never written

  static constexpr auto json_record() {
    using T = IRResponse;
    return json::record("IRResponse", json::field("id", &T::id), json::field("model", &T::model),
                        json::field("created", &T::created, json::omitempty),
                        json::field("content", &T::content, json::omitempty),
                        json::field("usage", &T::usage, json::omitempty),
                        json::field("stop_reason", &T::stop_reason, json::omitempty));
  }
};

// The type decides which fields count. A message start carries the response id, model and usage; a
// part start carries index and part; a part delta carries index and one of the delta fields; a
// message delta carries stop reason and usage; an error carries the two error fields.
struct IRStreamEvent {
  std::string type;
  std::string response_id;
  std::string response_model;
  // The part's number in the neutral stream. It may have gaps, so the Anthropic encoder maps it to
  // a block position when it has a stream state.
  std::int64_t index = 0;
  std::shared_ptr<IRContentPart> part;
  std::string delta_text;
  // A piece of tool-call arguments, not a full JSON value. The Anthropic encoder looks at
  // delta_text first, so one event should fill only one of the two.
  std::string delta_json;
  std::string delta_type;  // "reasoning" marks delta_text as reasoning where no part start tells it
  std::string stop_reason;
  std::shared_ptr<IRUsage> usage;
  std::string error_message;
  std::string error_type;

  static constexpr auto json_record() {
    using T = IRStreamEvent;
    return json::record("IRStreamEvent", json::field("type", &T::type),
                        json::field("response_id", &T::response_id, json::omitempty),
                        json::field("response_model", &T::response_model, json::omitempty),
                        json::field("index", &T::index, json::omitempty),
                        json::field("part", &T::part, json::omitempty),
                        json::field("delta_text", &T::delta_text, json::omitempty),
                        json::field("delta_json", &T::delta_json, json::omitempty),
                        json::field("delta_type", &T::delta_type, json::omitempty),
                        json::field("stop_reason", &T::stop_reason, json::omitempty),
                        json::field("usage", &T::usage, json::omitempty),
                        json::field("error_message", &T::error_message, json::omitempty),
                        json::field("error_type", &T::error_type, json::omitempty));
  }
};

// A note about a change the normaliser made to a request.
struct Warning {
  // A path into the request, such as messages[3].parts[audio]: the message goes by index, the part
  // by its type.
  std::string field;
  std::string message;

  static constexpr auto json_record() {
    using T = Warning;
    return json::record("Warning", json::field("field", &T::field), json::field("message", &T::message));
  }
  // Compares both members, which lets whole warning lists be compared in one step.
  friend bool operator==(const Warning&, const Warning&) = default;
};

// The JSON form of an IR record: compact, HTML-escaped, keys of held JSON objects sorted.
template <class T>
Result<std::string> ir_json(const T& v) {
  // Sorting makes equal held objects give the same text whatever order their keys were inserted
  // in. A failed encoding comes back as the error in the Result.
  json::EncodeOptions o;
  o.sort_keys = true;
  return json::encode(v, o);
}

}  // namespace malvoss::llmprotocol
