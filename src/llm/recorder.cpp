/*
 * Turns records of LLM calls into history rows and bus messages. RecorderDb converts each record
 * and queues it for one writer thread, falling back to a direct write when the queue cannot take
 * it; stopping it makes the thread write what is still queued before it ends. LLMUsagePublisher
 * instead repairs and shortens the texts until the encoded record fits a byte budget, then hands
 * it to its publish function. The original text lengths and the truncation flags travel with the
 * record, so a shortened text can still be recognised.
 */
#include "llm/recorder.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>

#include "core/logs/logs.hpp"
#include "infra/db/llm_model_dao.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/chan.hpp"
#include "platform/text/text.hpp"

namespace malvoss::llm {

namespace json = platform::json;
namespace text = platform;

// bounded_usage_record measures this encoding against the byte budget, so what goes on the bus
// must be encoded the same way for that limit to hold.
Result<std::string> encode_bus_record(const CallRecord& record) { return json::encode(record); }

Result<CallRecord> decode_bus_record(std::string_view data) { return json::decode<CallRecord>(data); }

std::string truncate_utf8(std::string_view value, std::int64_t max_bytes) {
  // Must come before the cast: a negative limit would turn into a huge unsigned one and let the
  // whole text through.
  if (max_bytes <= 0) return {};
  const auto max = static_cast<std::size_t>(max_bytes);
  if (max >= value.size()) return std::string(value);
  // The marker counts towards the limit, so the result does not exceed max_bytes. When the limit
  // leaves no room for text beside the marker, the text is cut without one.
  if (max > kTruncationMarker.size()) {
    std::string out(text::valid_utf8_prefix(value, max - kTruncationMarker.size()));
    out += kTruncationMarker;
    return out;
  }
  return std::string(text::valid_utf8_prefix(value, max));
}

namespace {

constexpr std::string_view kReplacement = "\uFFFD";

// Halves the longest of Input, Output and Message (the earlier on a tie); false when all are empty.
bool shrink_usage_content(CallRecord& r) {
  std::string* longest = &r.input;
  if (r.output.size() > longest->size()) longest = &r.output;
  if (r.message.size() > longest->size()) longest = &r.message;
  // Each call at least halves a text, and a single byte becomes nothing (1 / 2 = 0), so the loop
  // that calls this comes to an end.
  if (longest->empty()) return false;
  *longest = truncate_utf8(*longest, static_cast<std::int64_t>(longest->size() / 2));
  // Only input and output have a flag; a shortened message shows it by its marker, if that fits.
  if (longest == &r.input) r.input_truncated = true;
  if (longest == &r.output) r.output_truncated = true;
  return true;
}

// `src` as valid UTF-8 (each invalid run one U+FFFD) into `out`, cut to `cap` bytes when cap is
// given; the two flags tell what happened. A valid long text is cut without being copied whole.
void bound_text(std::string_view src, std::string& out, std::size_t cap, bool& sanitized, bool& cut) {
  sanitized = !text::valid_utf8(src);
  std::string fixed;
  if (sanitized) {
    fixed = text::to_valid_utf8(src, kReplacement);
    // From here src points into fixed, so fixed must not be moved or changed while src is still
    // read.
    src = fixed;
  }
  // Measured after the repair, which can lengthen the text: one invalid byte becomes the three
  // bytes of U+FFFD.
  cut = cap != 0 && src.size() > cap;
  if (cut) {
    out = truncate_utf8(src, static_cast<std::int64_t>(cap));
  } else if (sanitized) {
    out = std::move(fixed);
  } else {
    out.assign(src);
  }
}

// A copy of `r` without its three texts (a 1 MB input is not copied only to be cut).
CallRecord copy_without_texts(const CallRecord& r) {
  CallRecord out;
  std::apply(
      [&](const auto&... f) {
        auto copy = [&](auto member) {
          using M = decltype(member);
          // Decided at compile time, because pointers to members of different types cannot be
          // compared. Other members are copied as the walk meets them, so a new one comes along
          // once it is listed in json_record.
          if constexpr (std::is_same_v<M, std::string CallRecord::*>) {
            if (member == &CallRecord::input || member == &CallRecord::output || member == &CallRecord::message) return;
          }
          out.*member = r.*member;
        };
        (copy(f.member), ...);
      },
      CallRecord::json_record().fields);
  return out;
}

}  // namespace

Result<BoundedRecord> bounded_usage_record(const CallRecord& record) {
  if (record.input_len < 0 || record.output_len < 0) {
    return platform::fail("LLM usage record has a negative original content length");
  }
  BoundedRecord b{copy_without_texts(record), 0};
  CallRecord& r = b.record;
  // Taken from the original record before any cut, so the reader learns the true size. A length
  // that the caller already gave is kept, for its text may have been shortened earlier.
  if (r.input_len == 0) r.input_len = static_cast<std::int64_t>(record.input.size());
  if (r.output_len == 0) r.output_len = static_cast<std::int64_t>(record.output.size());
  bool sanitized = false;
  bool cut = false;
  bound_text(record.input, r.input, kUsagePreviewCap, sanitized, cut);
  // The flag is only ever raised here, so a record that arrives marked as truncated stays so.
  if (sanitized || cut) r.input_truncated = true;
  bound_text(record.output, r.output, kUsagePreviewCap, sanitized, cut);
  if (sanitized || cut) r.output_truncated = true;
  bound_text(record.message, r.message, 0, sanitized, cut);
  // The message has no flag, so the marker is what tells that it was altered. It is added before
  // the length check so that the cap covers it.
  if (sanitized) r.message += kTruncationMarker;
  if (r.message.size() > kUsageMessageCap) r.message = truncate_utf8(r.message, kUsageMessageCap);
  // The caps above limit raw bytes, but escaping makes the encoded form longer, a quote taking two
  // bytes for instance, so the size is measured anew after each cut. With an input of 1000 bytes
  // and an output of 400, the input drops to 500 at most, then 250, and only then the output to
  // 200.
  for (;;) {
    auto encoded = encode_bus_record(r);
    if (!encoded) return platform::fail(platform::wrap(encoded.error(), "marshal LLM usage record"));
    b.size = encoded->size();
    if (b.size <= kUsageBudgetBytes) return b;
    // The three texts are empty by now, so the remaining fields alone exceed the budget and
    // cutting cannot help.
    if (!shrink_usage_content(r)) {
      return platform::fail(fmt::format("LLM usage metadata exceeds {}-byte budget (serialized={})",
                                        kUsageBudgetBytes, b.size));
    }
  }
}

namespace {

// Above 20000 characters: the first 20000 and "..."; true when cut.
bool cap_history_text(std::string& s) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < s.size()) {
    // Tested before the next character is read: a text of exactly 20000 characters ends the loop
    // and stays whole, while a 20001st one leads here. pos is the start of that character, so the
    // cut does not split it.
    if (count == kHistoryTextCap) {
      s.resize(pos);
      s += "...";
      return true;
    }
    auto d = text::decode_rune(std::string_view(s).substr(pos));
    pos += d.width;
    ++count;
  }
  return false;
}

}  // namespace

types::LLMHistory history_from_record(const CallRecord& r) {
  types::LLMHistory h;
  h.id = r.id;
  h.org_id = r.org_id;
  h.model_id = r.model_id;
  h.provider = r.provider;
  h.model_name = r.model_name;
  h.model_provider = r.model_provider.empty() ? r.provider : r.model_provider;
  h.entry_protocol = r.entry_protocol;
  h.is_stream = r.is_stream;
  h.input_tokens = r.input_tokens;
  h.output_tokens = r.output_tokens;
  h.total_tokens = r.total_tokens;
  h.latency_ms = r.latency_ms;
  h.prompt_tokens = r.prompt_tokens;
  h.cache_hit_tokens = r.cache_hit_tokens;
  h.cache_miss_tokens = r.cache_miss_tokens;
  h.status_code = r.status_code;
  h.success = r.success;
  // A status given by the record wins; the success flag only fills a gap.
  h.status = !r.status.empty() ? r.status : (r.success ? "success" : "error");
  h.message = r.message;
  h.caller_type = r.caller_type;
  h.req_id = r.req_id;
  h.trace_id = r.trace_id;
  h.retry_times = r.retry_times;
  h.input_len = r.input_len > 0 ? r.input_len : static_cast<std::int64_t>(r.input.size());
  h.output_len = r.output_len > 0 ? r.output_len : static_cast<std::int64_t>(r.output.size());
  h.input = r.input;
  h.output = r.output;
  // cap_history_text must stand first: || skips its right side once the left is true, so with the
  // flag in front, an already truncated text would never be cut. The lengths above are read from r
  // and do not suffer from the cut.
  h.input_truncated = cap_history_text(h.input) || r.input_truncated;
  h.output_truncated = cap_history_text(h.output) || r.output_truncated;
  h.client_ip = r.client_ip;
  h.project_id = r.project_id;
  h.session_id = r.session_id;
  h.message_id = r.message_id;
  h.assistant_id = r.assistant_id;
  h.uin = r.uin;
  h.started_at = r.started_at;
  h.finished_at = r.finished_at;
  return h;
}

// Not an exact inverse of history_from_record: texts come back as they were capped, and a provider
// or status filled in there comes back as if it had been recorded.
CallRecord record_from_history(const types::LLMHistory& h) {
  CallRecord r;
  r.id = h.id;
  r.org_id = h.org_id;
  r.model_id = h.model_id;
  r.provider = h.provider;
  r.model_name = h.model_name;
  r.model_provider = h.model_provider;
  r.entry_protocol = h.entry_protocol;
  r.is_stream = h.is_stream;
  r.input_tokens = h.input_tokens;
  r.output_tokens = h.output_tokens;
  r.total_tokens = h.total_tokens;
  r.latency_ms = h.latency_ms;
  r.prompt_tokens = h.prompt_tokens;
  r.cache_hit_tokens = h.cache_hit_tokens;
  r.cache_miss_tokens = h.cache_miss_tokens;
  r.status_code = static_cast<int>(h.status_code);
  r.success = h.success;
  r.status = h.status;
  r.message = h.message;
  r.caller_type = h.caller_type;
  r.req_id = h.req_id;
  r.trace_id = h.trace_id;
  r.retry_times = h.retry_times;
  r.input_len = h.input_len;
  r.output_len = h.output_len;
  r.input_truncated = h.input_truncated;
  r.output_truncated = h.output_truncated;
  r.client_ip = h.client_ip;
  r.project_id = h.project_id;
  r.session_id = h.session_id;
  r.message_id = h.message_id;
  r.assistant_id = h.assistant_id;
  r.uin = h.uin;
  r.input = h.input;
  r.output = h.output;
  r.started_at = h.started_at;
  // A row without a finish time yields a default TimePoint, which the record cannot tell from a
  // real one.
  r.finished_at = h.finished_at.value_or(platform::TimePoint{});
  return r;
}

// ---- RecorderDb ----

struct RecorderDb::State {
  explicit State(platform::sql::Db d, std::size_t capacity) : db(std::move(d)), queue(capacity) {}
  platform::sql::Db db;
  platform::Chan<types::LLMHistory> queue;
  std::pair<Context, platform::CancelFunc> stop = platform::with_cancel(Context::background());
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::condition_variable cv;
  bool writer_done = false;
  std::thread writer;

  Status write(const Context& ctx, types::LLMHistory& row) const { return infra::db::create_llm_history(ctx, db, row); }

  void consume_loop() {
    for (;;) {
      auto row = queue.recv(stop.first);
      if (!row) break;  // the stop signal
      // An exception that left the thread's function would end the whole process, so a failed row
      // is logged and the loop goes on.
      try {
        // Uses a background context because the request that queued the row may be over by now,
        // and so that the stop signal does not abort the write.
        if (auto st = write(Context::background(), *row); !st) {
          core::logs::errorf("CreateLLMHistory async write failed: {}", st.error().message());
        }
      } catch (const std::exception& e) {
        core::logs::errorf("CreateLLMHistory async write failed: {}", e.what());
      }
    }
    // After the stop signal, rows already queued are still written. try_recv does not wait, so the
    // loop ends once the queue is empty.
    while (auto row = queue.try_recv()) {
      try {
        if (auto st = write(Context::background(), *row); !st) {
          core::logs::errorf("CreateLLMHistory drain write failed: {}", st.error().message());
        }
      } catch (const std::exception& e) {
        core::logs::errorf("CreateLLMHistory drain write failed: {}", e.what());
      }
    }
    // The flag is set under mu so that shutdown cannot miss the wake-up between testing it and
    // going to sleep.
    std::lock_guard lk(mu);
    writer_done = true;
    cv.notify_all();
  }
};

RecorderDb::RecorderDb(platform::sql::Db db, std::size_t capacity)
    : st_(std::make_shared<State>(std::move(db), capacity)) {
  // The thread holds its own reference to State. It is started here, after State is fully built,
  // because it uses the queue at once.
  st_->writer = std::thread([st = st_] { st->consume_loop(); });
}

RecorderDb::~RecorderDb() {
  // Set first, so that record_call turns to direct writes before the writer is told to stop. The
  // join then waits for the drain without a time limit, even if an earlier shutdown gave up
  // waiting.
  st_->stopped = true;
  st_->stop.second();
  if (st_->writer.joinable()) st_->writer.join();
}

Result<CallPage> RecorderDb::list_calls(const Context& ctx, std::uint64_t org_id, std::int64_t offset,
                                        std::int64_t limit, const ListCallsFilter& filter) {
  infra::db::LLMHistoryFilter f{filter.model_id, filter.provider, filter.caller_type, filter.success};
  auto page = infra::db::list_llm_history(ctx, st_->db, org_id, offset, limit, f);
  if (!page) return platform::fail(page.error());
  CallPage out;
  out.total = page->total;
  out.records.reserve(page->rows.size());
  for (const auto& row : page->rows) out.records.push_back(record_from_history(row));
  return out;
}

// Success from the queue means accepted, not stored: a later write failure is only logged. On the
// direct path the caller's own context applies and the failure is returned. The row is built again
// there because the first was handed over by move.
Status RecorderDb::record_call(const Context& ctx, const CallRecord& record) {
  auto row = history_from_record(record);
  if (!st_->stopped.load() && st_->queue.try_send(std::move(row))) return {};
  // A full queue, or no writer any more: the caller writes.
  auto again = history_from_record(record);
  return st_->write(ctx, again);
}

// Goes past the queue, so the caller learns the outcome of the write, and the row may be stored
// ahead of others queued earlier.
Status RecorderDb::record_call_now(const Context& ctx, const CallRecord& record) {
  auto row = history_from_record(record);
  return st_->write(ctx, row);
}

Status RecorderDb::shutdown(const Context& ctx) {
  // Only the first call waits; a later one returns at once, whether or not the writer has
  // finished.
  if (st_->stopped.exchange(true)) return {};
  st_->stop.second();
  auto st = st_;
  // The condition variable knows nothing of contexts, so this hook wakes the wait below when ctx
  // is cancelled. It holds State by its own reference, so mu and cv still exist if it runs late.
  auto hook = ctx.on_cancel([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->writer_done || ctx.done(); });
  // Judged by writer_done, not by ctx, so a drain that finishes just as the deadline passes counts
  // as success. After a failure the writer goes on draining.
  if (!st_->writer_done) return platform::fail(ctx.err().value_or(platform::Error::make("context done")));
  return {};
}

// ---- Publishing ----

Status LLMUsagePublisher::publish_usage(const Context& ctx, const CallRecord& record) {
  auto subject = messaging::llm_usage_subject(record.org_id);
  if (!subject) return platform::fail(subject.error());
  auto bounded = bounded_usage_record(record);
  if (!bounded) return platform::fail(bounded.error());
  if (!publish_) return platform::fail("LLM usage publisher is unavailable");
  // Sends the shortened record, not the caller's. The error text gives the encoded size, which
  // helps to tell a size refusal from other failures.
  if (auto st = publish_(ctx, *subject, bounded->record); !st) {
    return platform::fail(platform::wrap(st.error(), fmt::format("publish LLM usage payload_bytes={}", bounded->size)));
  }
  return {};
}

Status RecorderNATS::record_call(const Context& ctx, const CallRecord& record) {
  // Without a publisher the record is dropped and the call succeeds, so recording stays optional
  // for callers.
  if (!pub_) return {};
  return pub_->publish_usage(ctx, record);
}

}  // namespace malvoss::llm
