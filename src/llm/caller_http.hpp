// CallerHTTP: the Caller that posts bodies already in a provider's wire format to the upstream
// and hands back its answer whole (call_raw) or relays its server-sent events (stream_raw). It
// translates nothing; it builds the endpoint and authentication from the ModelConfig, reads
// usage, keeps a readable copy of streamed output, and records one CallRecord per call.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "llm/llm.hpp"
#include "platform/http/async_client.hpp"
#include "platform/http/http_client.hpp"

namespace malvoss::llm {

// "anthropic_messages", "gemini" or "openai_chat" from the provider, lower-cased, not trimmed.
std::string protocol_from_provider(std::string_view provider);
// The API path of a protocol. Gemini streams ask for ":streamGenerateContent?alt=sse": Google
// only streams on that action and refuses an unknown "stream" member.
std::string upstream_api_path(std::string_view protocol, std::string_view model_name, bool stream);

// Token usage of a whole answer or of one stream payload, read the way the protocol reports it.
// nullopt when the payload carries no usage.
std::optional<Usage> extract_usage(std::string_view protocol, std::string_view json_text);
std::optional<Usage> extract_usage(std::string_view protocol, const boost::json::object& payload);

// What a chat stream payload adds to the readable copy: the first choice's delta text and
// reasoning, and the first tool-call fragment when there is one (id and name empty when absent).
struct ChatDelta {
  std::string text{};
  std::string reasoning{};
  bool has_call = false;
  std::string call_id{};
  std::string call_name{};
  std::string call_args{};
};

// The readable copy of a streamed answer kept for the call record.
class StreamOutputAccumulator {
 public:
  explicit StreamOutputAccumulator(std::string protocol) : protocol_(std::move(protocol)) {}
  void feed(std::string_view payload);
  void feed(const boost::json::object& payload);
  void feed(ChatDelta delta);
  // Answer text, then "[tool_call name: args]" ("tool_use" for Anthropic), then
  // "\n[reasoning] ..." when there was reasoning.
  std::string str() const;

 private:
  struct ToolCall {
    std::string id, name, args;
  };
  std::string protocol_;
  std::string text_;       // the answer's text deltas, joined
  std::string reasoning_;  // and its reasoning's
  std::optional<ToolCall> tool_call_;
};

struct CallerHTTPOptions {
  // Cap of an upstream answer held in memory (whole bodies and error bodies).
  std::size_t max_body = 64 * 1024 * 1024;
};

class CallerHTTP final : public Caller {
 public:
  // `recorder` may be null: then nothing is recorded.
  CallerHTTP(platform::http::Client client, std::shared_ptr<Recorder> recorder,
             CallerHTTPOptions options = {});

  Result<CallResult> call(const Context& ctx, std::uint64_t org_id, const CallRequest& req) override;
  RawOutcome call_raw(const Context& ctx, std::uint64_t org_id, const ModelConfig& cfg,
                      std::string_view body) override;
  Result<CallResult> stream(const Context& ctx, std::uint64_t org_id, const CallRequest& req,
                            StreamSink& sink) override;
  RawOutcome stream_raw(const Context& ctx, std::uint64_t org_id, const ModelConfig& cfg,
                        std::string_view body, RawChunkSink* sink) override;

  // The same on platform::http::AsyncClient (the blocking client's options): no thread is
  // parked, and a stream is relayed on the awaiting coroutine's thread.
  bool has_async_raw() const override { return true; }
  boost::asio::awaitable<RawOutcome> async_call_raw(Context ctx, std::uint64_t org_id, ModelConfig cfg,
                                                    std::string body) override;
  boost::asio::awaitable<RawOutcome> async_stream_raw(Context ctx, std::uint64_t org_id, ModelConfig cfg,
                                                      std::string body, RawChunkSink* sink) override;

 private:
  struct Call;
  struct Relay;
  void record(const Context& ctx, const CallRecord& rec) const;
  Error record_failure(const Call& c, int status, const Error& err, std::string_view input,
                       std::string_view output) const;
  RawOutcome answer_raw(const Call& c, std::string_view body, Result<platform::http::Response> resp) const;

  platform::http::Client client_;
  platform::http::AsyncClient async_client_;
  std::shared_ptr<Recorder> recorder_;
  CallerHTTPOptions options_;
};

// The streaming body: "stream": true (not for Gemini, whose action says it), and for chat
// upstreams "stream_options.include_usage" so usage arrives; `added_usage` tells whether the
// client had not asked for it itself.
struct StreamBody {
  std::string body;
  bool added_usage = false;
};
Result<StreamBody> ensure_stream_field(std::string_view protocol, std::string_view body);

}  // namespace malvoss::llm
