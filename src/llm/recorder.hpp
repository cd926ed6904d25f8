// Where call records go: RecorderDb (the server: one history row per record, written by a
// background writer), RecorderNATS over LLMUsagePublisher (a worker: the bounded record on the
// organisation's usage subject), the bus form of a record, and the history-row mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "llm/llm.hpp"
#include "platform/sql/db.hpp"
#include "types/automation.hpp"

namespace malvoss::llm {

inline constexpr std::size_t kRecorderQueueCapacity = 5000;
inline constexpr std::size_t kHistoryTextCap = 20000;  // characters, then "..."
inline constexpr std::size_t kUsageBudgetBytes = 262144;
inline constexpr std::size_t kUsagePreviewCap = 20480;
inline constexpr std::size_t kUsageMessageCap = 1024;
inline constexpr std::string_view kTruncationMarker = "\u2026[truncated]";  // 14 bytes

// The bus form: all 37 keys, named as the fields, in field order; the bus's HTML-safe writer.
Result<std::string> encode_bus_record(const CallRecord& record);
// Lenient: keys matched without regard to case, unknown keys ignored, missing ones zero.
Result<CallRecord> decode_bus_record(std::string_view text);

// At most `max_bytes`: above 14 a prefix of whole characters plus the marker, else a bare
// prefix; 0 or less gives "".
std::string truncate_utf8(std::string_view value, std::int64_t max_bytes);

struct BoundedRecord {
  CallRecord record;
  std::size_t size = 0;  // bytes of its bus form
};
// The copy a worker publishes: invalid UTF-8 replaced and flagged, texts capped, then the
// longest text halved until the bus form fits the budget.
Result<BoundedRecord> bounded_usage_record(const CallRecord& record);

// A record as a history row (texts above 20000 characters cut, flags and lengths filled in) and
// a row back as a record (nothing recomputed).
types::LLMHistory history_from_record(const CallRecord& record);
CallRecord record_from_history(const types::LLMHistory& row);

class RecorderDb final : public Recorder {
 public:
  explicit RecorderDb(platform::sql::Db db, std::size_t capacity = kRecorderQueueCapacity);
  ~RecorderDb() override;
  RecorderDb(const RecorderDb&) = delete;
  RecorderDb& operator=(const RecorderDb&) = delete;

  Result<CallPage> list_calls(const Context& ctx, std::uint64_t org_id, std::int64_t offset, std::int64_t limit,
                              const ListCallsFilter& filter) override;
  // One non-blocking offer; a full queue writes on the caller's thread and returns that write's
  // error. After shutdown every record is written synchronously.
  Status record_call(const Context& ctx, const CallRecord& record) override;
  Status record_call_now(const Context& ctx, const CallRecord& record) override;
  // Stops the writer once it has drained the queue; the context bounds the wait (the writer
  // goes on draining). A second call returns at once.
  Status shutdown(const Context& ctx) override;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

using PublishFn = std::function<Status(const Context&, std::string_view subject, const CallRecord& bounded)>;

class LLMUsagePublisher final : public RecordPublisher {
 public:
  // `publish` sends the record's bus form on the subject; it may be empty.
  explicit LLMUsagePublisher(PublishFn publish) : publish_(std::move(publish)) {}
  Status publish_usage(const Context& ctx, const CallRecord& record) override;

 private:
  PublishFn publish_;
};

class RecorderNATS final : public Recorder {
 public:
  // `pub` may be null: every record is then accepted and dropped.
  RecorderNATS(std::shared_ptr<RecordPublisher> pub, std::uint64_t org_id) : pub_(std::move(pub)), org_id_(org_id) {}
  Result<CallPage> list_calls(const Context&, std::uint64_t, std::int64_t, std::int64_t,
                              const ListCallsFilter&) override {
    return CallPage{};
  }
  Status record_call(const Context& ctx, const CallRecord& record) override;
  Status shutdown(const Context&) override { return {}; }
  std::uint64_t org_id() const noexcept { return org_id_; }

 private:
  std::shared_ptr<RecordPublisher> pub_;
  std::uint64_t org_id_;
};

}  // namespace malvoss::llm
