// CallerFramework: the Caller that serves structured calls through our chat models. `call` sends
// the messages to the model once; `stream` runs a tool-less flow and passes answer text and
// reasoning to the caller's sink as they arrive. One CallRecord per finished model call or run.
// Raw traffic belongs to CallerHTTP; the raw operations refuse.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "chatflow/flow.hpp"
#include "llm/llm.hpp"
#include "llm/manager.hpp"
#include "platform/http/http_client.hpp"

namespace malvoss::llm {

inline constexpr const char* kEntryFrameworkChat = "framework_chat";
inline constexpr const char* kEntryFrameworkFlowStream = "framework_flow_stream";

class CallerFramework final : public Caller {
 public:
  // `recorder` may be null: then nothing is recorded. `clock` (default: the system clock)
  // stamps the records. `client`, when given, sends the model calls (a guarded client for
  // addresses a tenant chose); else the chat models' own client.
  CallerFramework(std::shared_ptr<Manager> manager, std::shared_ptr<Recorder> recorder,
                  platform::Clock* clock = nullptr, std::optional<platform::http::Client> client = std::nullopt);

  Result<CallResult> call(const Context& ctx, std::uint64_t org_id, const CallRequest& req) override;
  RawOutcome call_raw(const Context& ctx, std::uint64_t org_id, const ModelConfig& cfg,
                      std::string_view body) override;
  Result<CallResult> stream(const Context& ctx, std::uint64_t org_id, const CallRequest& req,
                            StreamSink& sink) override;
  RawOutcome stream_raw(const Context& ctx, std::uint64_t org_id, const ModelConfig& cfg,
                        std::string_view body, RawChunkSink* sink) override;

 private:
  void record_call(const Context& ctx, const CallRecord& rec) const;

  std::shared_ptr<Manager> manager_;
  std::shared_ptr<Recorder> recorder_;
  platform::Clock* clock_;
  std::optional<platform::http::Client> client_;
};

// The chat-model settings of a stored model and a request: the request's temperature and
// maximum tokens first, the model's when the request has none (greater than 0 only).
chatflow::ChatModelConfig framework_model_config(const ModelConfig& cfg, const CallRequest& req);
// "system", "assistant", "tool" (trimmed, any case) kept; anything else is "user".
std::string map_role(std::string_view role);
// The system prompt first when not blank, then every request message with its role mapped.
std::vector<chatflow::Message> build_chat_messages(const CallRequest& req);
// The record's JSON form of a reply message.
std::string encode_reply_message(const chatflow::Message& m);

}  // namespace malvoss::llm
