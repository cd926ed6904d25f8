// The adapter contract and the process-wide adapter registry.
//
// init() fills the registry and the capability tables once at process start (the composition
// root calls it); afterwards they are only read, without locks.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llmprotocol/ir.hpp"
#include "platform/base/clock.hpp"

namespace malvoss::llmprotocol {

// Per-stream, per-direction state of one adapter; opaque to everyone else.
class StreamState {
 public:
  virtual ~StreamState() = default;
  // The state's type as error texts name it ("*llmprotocol.chatStreamState").
  virtual std::string_view type_name() const = 0;
};

// One wire protocol. Adapters are stateless: one instance serves every caller at once. No
// operation throws on any JSON shape; what does not fit is dropped.
class ProtocolAdapter {
 public:
  virtual ~ProtocolAdapter() = default;
  // Decoders may keep references into `body` (it stays alive through the shared pointer).
  virtual Result<IRRequest> decode_request(const JsonPtr& body) const = 0;
  virtual Result<IRResponse> decode_response(const JsonPtr& body) const = 0;
  virtual Result<std::vector<IRStreamEvent>> decode_stream_event(const JsonPtr& chunk,
                                                                 StreamState* state) const = 0;
  virtual Result<boost::json::value> encode_request(const IRRequest& req) const = 0;
  virtual Result<boost::json::value> encode_response(const IRResponse& resp) const = 0;
  virtual Result<std::vector<boost::json::value>> encode_stream_event(const IRStreamEvent& ev,
                                                                      StreamState* state) const = 0;
  virtual std::unique_ptr<StreamState> new_stream_state() const = 0;
  virtual std::string protocol() const = 0;
};

using AdapterPtr = std::shared_ptr<const ProtocolAdapter>;

// Fills the registry and the capability tables; `clock` serves now(). Calling it again only
// replaces the clock.
void init(const platform::Clock& clock);

Status register_adapter(const AdapterPtr& adapter);
// The latched start-up registration error, when any, whatever protocol is asked for.
Result<AdapterPtr> get_adapter(std::string_view protocol);

// Start-up form of register_adapter: a failure is joined into the latched registration error.
void register_adapter_on_init(const AdapterPtr& adapter);

// The adapters of this package.
AdapterPtr anthropic_messages_adapter();
AdapterPtr gemini_adapter();
AdapterPtr openai_chat_adapter();
AdapterPtr openai_responses_adapter();

// A chat upstream's answer for a chat client: exactly the text that decoding it with the chat
// adapter, encoding it back and marshal_json give, written without the neutral form.
Result<std::string> chat_response_to_chat(const boost::json::value& body);

// What a chat client's answer is written from, as chat_response_to_chat reads a chat answer:
// each member the way a tree read takes it (the last of duplicate keys wins, a member of another
// kind counts as absent).
struct ChatAnswer {
  struct Call {
    std::string id, name, arguments;
  };
  std::string text;  // choices[0].message.content
  std::string reasoning;  // choices[0].message.reasoning_content
  std::vector<Call> calls;  // choices[0].message.tool_calls
  std::string stop_reason;  // the neutral reason; "" without a first choice
  std::int64_t created = 0;
  std::string id, model;
  boost::json::value usage;  // the "usage" object; null when absent or of another kind
};
// Reads a chat answer's text without building its tree; nullopt when a tree parse would refuse
// the text or it is not an object.
std::optional<ChatAnswer> read_chat_answer(std::string_view text);
// The very text chat_response_to_chat gives for the answer `a` was read from.
Result<std::string> write_chat_answer(const ChatAnswer& a);
// What the chat adapter's decode_response gives for the answer `a` was read from.
IRResponse decode_chat_answer(const ChatAnswer& a);

}  // namespace malvoss::llmprotocol
