// How every part of the system reaches an upstream LLM: the resolved model, call requests and
// results, usage, the call record, the Caller and Recorder interfaces, the sinks streamed output
// leaves through, the upstream HTTP failure, and the context keys whose values end up in every
// call record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chatflow/message.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::llmprotocol {
struct ChatAnswer;
}

namespace malvoss::llm {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

struct ModelConfig {
  std::uint64_t id = 0;
  std::uint64_t org_id = 0;
  std::string code{};
  std::string name{};
  std::string description{};
  std::string provider{};  // as stored; compared without regard to case
  std::string model_name{};
  std::string base_url{};  // no trailing "/", no endpoint path, no trailing "/v1"
  bool base_url_has_v1 = false;
  std::string api_key{};  // never logged
  std::int64_t max_tokens = 0;
  double temperature = 0;
  std::int64_t timeout_sec = 0;  // carried along; neither caller applies it
  std::string status{};
  std::string purpose{};
  bool is_default = false;
  bool is_system = false;
  boost::json::object config{};
  bool vision = false;
  std::optional<double> top_p{};
  std::optional<double> frequency_penalty{};
  std::optional<double> presence_penalty{};
  std::int64_t context_limit = 0;
  std::int64_t output_limit = 0;
  platform::TimePoint created_at{};
  platform::TimePoint updated_at{};
};

// A model's endpoint root: its base URL without trailing "/", then "/v1" when `has_v1`.
std::string build_llm_endpoint_url(std::string_view base_url, bool has_v1);

struct Message {
  std::string role{};  // "system", "user", "assistant", "tool"
  std::string content{};
};

struct ToolSpec {
  std::string name{};
  std::string description{};
  boost::json::object json_schema{};
};

struct CallRequest {
  std::uint64_t model_id = 0;
  std::vector<Message> messages{};
  std::vector<ToolSpec> tools{};
  std::string system_prompt{};
  std::optional<std::int64_t> max_tokens{};
  std::optional<double> temperature{};
  std::optional<chatflow::ResponseFormat> response_format{};
  std::string reasoning_effort{};
  bool is_stream = false;
  std::string caller_type{};
  std::string req_id{};
  std::uint64_t project_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t message_id = 0;
  std::uint64_t assistant_id = 0;
  std::uint64_t uin = 0;
};

struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t cache_hit_tokens = 0;
  std::int64_t cache_miss_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct CallRecord {
  std::uint64_t id = 0;
  std::uint64_t org_id = 0;
  std::uint64_t model_id = 0;
  std::string provider{};
  std::string model_name{};
  std::string model_provider{};
  std::string entry_protocol{};
  bool is_stream = false;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t latency_ms = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t cache_hit_tokens = 0;
  std::int64_t cache_miss_tokens = 0;
  int status_code = 0;
  bool success = false;
  std::string status{};
  std::string message{};
  std::string caller_type{};
  std::string req_id{};
  std::string trace_id{};
  std::int64_t retry_times = 0;
  std::int64_t input_len = 0;
  std::int64_t output_len = 0;
  bool input_truncated = false;
  bool output_truncated = false;
  std::string client_ip{};
  std::uint64_t project_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t message_id = 0;
  std::uint64_t assistant_id = 0;
  std::uint64_t uin = 0;
  std::string input{};
  std::string output{};
  platform::TimePoint started_at{};
  platform::TimePoint finished_at{};

  // The bus form: every key always present, named as the field, in this order.
  static constexpr auto json_record() {
    using T = CallRecord;
    return platform::json::record(
        "CallRecord",
        platform::json::field("ID", &T::id),
        platform::json::field("OrgID", &T::org_id),
        platform::json::field("ModelID", &T::model_id),
        platform::json::field("Provider", &T::provider),
        platform::json::field("ModelName", &T::model_name),
        platform::json::field("ModelProvider", &T::model_provider),
        platform::json::field("EntryProtocol", &T::entry_protocol),
        platform::json::field("IsStream", &T::is_stream),
        platform::json::field("InputTokens", &T::input_tokens),
        platform::json::field("OutputTokens", &T::output_tokens),
        platform::json::field("TotalTokens", &T::total_tokens),
        platform::json::field("LatencyMS", &T::latency_ms),
        platform::json::field("PromptTokens", &T::prompt_tokens),
        platform::json::field("CacheHitTokens", &T::cache_hit_tokens),
        platform::json::field("CacheMissTokens", &T::cache_miss_tokens),
        platform::json::field("StatusCode", &T::status_code),
        platform::json::field("Success", &T::success),
        platform::json::field("Status", &T::status),
        platform::json::field("Message", &T::message),
        platform::json::field("CallerType", &T::caller_type),
        platform::json::field("ReqID", &T::req_id),
        platform::json::field("TraceID", &T::trace_id),
        platform::json::field("RetryTimes", &T::retry_times),
        platform::json::field("InputLen", &T::input_len),
        platform::json::field("OutputLen", &T::output_len),
        platform::json::field("InputTruncated", &T::input_truncated),
        platform::json::field("OutputTruncated", &T::output_truncated),
        platform::json::field("ClientIP", &T::client_ip),
        platform::json::field("ProjectID", &T::project_id),
        platform::json::field("SessionID", &T::session_id),
        platform::json::field("MessageID", &T::message_id),
        platform::json::field("AssistantID", &T::assistant_id),
        platform::json::field("Uin", &T::uin),
        platform::json::field("Input", &T::input),
        platform::json::field("Output", &T::output),
        platform::json::field("StartedAt", &T::started_at),
        platform::json::field("FinishedAt", &T::finished_at));
  }
};

struct CallResult {
  std::optional<chatflow::Message> message{};
  std::optional<Usage> usage{};
  std::optional<CallRecord> record{};
  std::string raw_response_body{};
  // A successful raw call's body as read for its usage, so the caller's caller need not read
  // it again: a chat upstream's as the members a chat client's answer is written from
  // (llmprotocol::write_chat_answer), read without a tree; any other as its tree. Null when
  // the body is not a JSON object (a tree: not JSON).
  std::shared_ptr<const boost::json::value> raw_response_json{};
  std::shared_ptr<const llmprotocol::ChatAnswer> raw_response_chat{};
};

// The payload of the error a raw operation returns for an upstream status of 400 or above;
// found in any chain with `err.as<UpstreamError>()`.
struct UpstreamError {
  int status_code = 0;
  std::string body{};
  std::string retry_after{};  // the upstream's "retry-after", for the caller's own client
};
// "upstream returned status %d: %s".
Error upstream_error(int status, std::string body, std::string retry_after = {});

// A raw operation's outcome: a failure may still carry a result (the upstream's error body).
struct RawOutcome {
  std::optional<CallResult> result{};
  std::optional<Error> error{};
  bool ok() const noexcept { return !error.has_value(); }
};

// Keys of the request-context values that end up in call records. Each key is its own object,
// so a lookup never matches a value stored under any other key, whatever its text.
using CtxValue = std::variant<std::string, std::uint64_t>;
struct CtxKey {
  const char* name;
  platform::ContextKey<CtxValue> key{name};
};

inline const CtxKey kCtxReqID{"llm_req_id"};
inline const CtxKey kCtxProjectID{"llm_project_id"};
inline const CtxKey kCtxSessionID{"llm_session_id"};
inline const CtxKey kCtxMessageID{"llm_message_id"};
inline const CtxKey kCtxAssistantID{"llm_assistant_id"};
inline const CtxKey kCtxUin{"llm_uin"};
inline const CtxKey kCtxTraceID{"llm_trace_id"};
inline const CtxKey kCtxClientIP{"llm_client_ip"};
inline const CtxKey kCtxCallerType{"llm_caller_type"};

// Empty values and zeros leave the context unchanged, so neither can clear a key.
Context with_ctx_string(const Context& ctx, const CtxKey& key, std::string val);
Context with_ctx_uint(const Context& ctx, const CtxKey& key, std::uint64_t val);
// "" / 0 when nothing, or a value of the other kind, is stored under the key.
std::string get_ctx_string(const Context& ctx, const CtxKey& key);
std::uint64_t get_ctx_uint(const Context& ctx, const CtxKey& key);

class RawChunkSink {
 public:
  virtual ~RawChunkSink() = default;
  // One complete server-sent event. An error stops the relay.
  virtual Status emit_raw_chunk(const Context& ctx, std::string_view chunk) = 0;
  // The same event with its data already parsed (a JSON object), for sinks that read it; the
  // sink may take the payload.
  virtual Status emit_raw_event(const Context& ctx, std::string_view chunk, boost::json::object&) {
    return emit_raw_chunk(ctx, chunk);
  }
  // Whether emit_raw_event reads the payload: a sink that overrides it to do so says true.
  // When false the relay reads what it accounts for without building a tree.
  virtual bool reads_payload() const { return false; }
  // Every upstream byte read so far has been handed over: the moment to send what the events
  // wrote, once per upstream read rather than once per event. An error stops the relay.
  virtual Status flush(const Context&) { return {}; }
  // flush() for relays run by a coroutine on an I/O thread (Caller::async_stream_raw); the
  // default calls flush(). What the upstream's last read wrote is not flushed (unless it is the
  // stream's first): the sink's owner sends it with the stream's end, after the call has
  // returned and recorded its outcome.
  virtual boost::asio::awaitable<Status> async_flush(const Context& ctx);
  // The upstream request is on its way (Caller::async_stream_raw): the moment to do what should
  // not hold the request back. The default does nothing.
  virtual boost::asio::awaitable<void> async_request_sent(const Context& ctx);
  // The upstream answered with a status below 400, ahead of its first event: the stream is on,
  // the moment to send the answer's head. Before it, a failure still has its own status.
  virtual void upstream_answered(const Context&) {}
  // upstream_answered() for Caller::async_stream_raw; the default calls it. `body_here`: the
  // first body bytes came in with the upstream's head, and the first async_flush follows at
  // once: the head may go out with the frames they make, in one write.
  virtual boost::asio::awaitable<void> async_upstream_answered(const Context& ctx, bool body_here);
  // Whether the sink also wants the usage-only chunk that the caller asked a chat upstream for
  // on its own (a converting sink reads usage from it; a pass-through one must not relay it).
  virtual bool wants_added_usage() const { return false; }
};

class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual Status emit_message_delta(const Context& ctx, std::string_view text) = 0;
  virtual Status emit_reasoning_delta(const Context& ctx, std::string_view text) = 0;
};

class Caller {
 public:
  virtual ~Caller() = default;
  virtual Result<CallResult> call(const Context& ctx, std::uint64_t org_id, const CallRequest& req) = 0;
  virtual RawOutcome call_raw(const Context& ctx, std::uint64_t org_id, const ModelConfig& cfg,
                              std::string_view body) = 0;
  virtual Result<CallResult> stream(const Context& ctx, std::uint64_t org_id, const CallRequest& req,
                                    StreamSink& sink) = 0;
  // `sink` may be null.
  virtual RawOutcome stream_raw(const Context& ctx, std::uint64_t org_id, const ModelConfig& cfg,
                                std::string_view body, RawChunkSink* sink) = 0;

  // True when the coroutine forms below park no thread, so an I/O thread may await them.
  virtual bool has_async_raw() const { return false; }
  // call_raw / stream_raw as coroutines. The defaults run the blocking forms inline: await
  // them from an I/O thread only when has_async_raw().
  virtual boost::asio::awaitable<RawOutcome> async_call_raw(Context ctx, std::uint64_t org_id, ModelConfig cfg,
                                                            std::string body);
  virtual boost::asio::awaitable<RawOutcome> async_stream_raw(Context ctx, std::uint64_t org_id, ModelConfig cfg,
                                                              std::string body, RawChunkSink* sink);
};

struct ListCallsFilter {
  std::optional<std::uint64_t> model_id{};
  std::optional<std::string> provider{};
  std::optional<std::string> caller_type{};
  std::optional<bool> success{};
};

struct CallPage {
  std::vector<CallRecord> records{};
  std::int64_t total = 0;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual Result<CallPage> list_calls(const Context& ctx, std::uint64_t org_id, std::int64_t offset,
                                      std::int64_t limit, const ListCallsFilter& filter) = 0;
  // Called concurrently.
  virtual Status record_call(const Context& ctx, const CallRecord& record) = 0;
  // record_call that has stored the record (or failed) when it returns; a queueing recorder
  // skips its queue.
  virtual Status record_call_now(const Context& ctx, const CallRecord& record) { return record_call(ctx, record); }
  virtual Status shutdown(const Context& ctx) = 0;
};

class RecordPublisher {
 public:
  virtual ~RecordPublisher() = default;
  virtual Status publish_usage(const Context& ctx, const CallRecord& record) = 0;
};

}  // namespace malvoss::llm
