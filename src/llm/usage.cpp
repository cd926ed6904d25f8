/*
 * Brings usage records into a Recorder by two ways. Bus messages pass from the subscriber to a
 * handler that decodes and stores them, and the handler's Status decides whether the message is
 * acknowledged or delivered again. HTTP reports are checked against the caller's identity, turned
 * into the same CallRecord and handed to the recorder. The bus way waits for the write because
 * redelivery depends on its outcome; the HTTP way uses the ordinary record_call.
 */
#include "llm/usage.hpp"

#include <fmt/format.h>

#include <exception>
#include <thread>

#include "api/auth/identity.hpp"
#include "core/logs/logs.hpp"
#include "infra/mq/bus.hpp"
#include "infra/mq/nats_bus.hpp"
#include "llm/recorder.hpp"
#include "platform/async/loop.hpp"
#include "platform/httpd/http_server_json.hpp"
#include "platform/httpd/router.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::llm {

namespace json = platform::json;
namespace httpd = platform::httpd;

Status BusUsageSubscriber::subscribe(const Context& ctx, std::string_view subject, std::string_view consumer,
                                     UsageHandler handler) {
  // Copied out so that the callback holds its own handler and delay and does not refer back to
  // this object.
  const auto delay = opts_.redeliver_delay;
  return bus_.subscribe_manual_durable(ctx, subject, consumer, [handler, delay](const infra::mq::BusMessage& msg) {
    auto delivery = infra::mq::new_manual_delivery(msg);
    // Starts as a failure, so an acknowledgement can follow only from a handler that returned
    // success.
    Status stored = platform::fail("usage handler failed");
    try {
      stored = handler(msg.data);
    } catch (const std::exception& e) {
      // An exception becomes a failed Status, so the message is still settled below and comes back
      // after the delay, just as when the handler returns an error.
      stored = platform::fail(e.what());
    }
    auto settled = stored ? delivery->ack() : delivery->nak_with_delay(delay);
    // A failed settlement is only logged; the handler's result is not changed and the handler is
    // not run again here.
    if (!settled) core::logs::errorf("llm usage consumer: settle failed: {}", settled.error().message());
  });
}

// The returned handler holds a copy of the context but only a reference to the recorder, so the
// recorder must outlive every subscription using it. Success means "do not deliver again", which
// covers both a stored record and a payload that cannot be decoded.
UsageHandler usage_message_handler(const Context& ctx, Recorder& recorder) {
  return [ctx, &recorder](std::string_view payload) -> Status {
    auto record = decode_bus_record(payload);
    if (!record) {
      // It can never succeed: acknowledged and dropped.
      core::logs::errorf("llm usage consumer: unmarshal failed: {}", record.error().message());
      return {};
    }
    // Synchronously: a failed write is redelivered, not dropped by a background writer.
    auto st = recorder.record_call_now(ctx, *record);
    if (!st) core::logs::errorf("llm usage consumer: RecordCall failed: {}", st.error().message());
    return st;
  };
}

void start_usage_consumer(const Context& ctx, Recorder& recorder, UsageSubscriber& sub, UsageConsumerOptions opts) {
  platform::Clock& clock = opts.clock ? *opts.clock : platform::system_clock();
  // Built once and copied into each subscription attempt, so all attempts write to the same
  // recorder.
  auto handler = usage_message_handler(ctx, recorder);
  platform::run_until_done(ctx, clock, opts.restart_pause, "llm usage consumer", [&](const Context& c) -> Status {
    auto st = sub.subscribe(c, kUsageConsumerSubject, kUsageConsumerName, handler);
    // Checking the context keeps an orderly stop quiet: an error that arrives once it has ended is
    // not logged as a failed subscription. Otherwise the error is logged here and not passed on,
    // so the loop sees a normal return.
    if (!st && !c.done()) {
      core::logs::errorf("llm usage consumer: subscribe failed: {}", st.error().message());
      return {};
    }
    // Reached with a live context when the subscription ended without an error, which is
    // unexpected and therefore logged.
    if (!c.done()) core::logs::warnf("llm usage consumer exited, restarting...");
    return {};
  });
  core::logs::infof("llm usage consumer stopped");
}

// ---- The usage route ----

namespace {

// The JSON body an outside reporter sends, with snake_case keys unlike the bus form. It has no key
// for the record's ID, so a reporter cannot choose one.
struct UsageReport {
  std::uint64_t org_id = 0;
  std::uint64_t model_id = 0;
  std::string provider, model_name, model_provider, entry_protocol;
  bool is_stream = false;
  std::int64_t input_tokens = 0, output_tokens = 0, total_tokens = 0, latency_ms = 0, prompt_tokens = 0,
               cache_hit_tokens = 0, cache_miss_tokens = 0;
  int status_code = 0;
  bool success = false;
  std::string status, message, caller_type, req_id, trace_id;
  std::int64_t retry_times = 0, input_len = 0, output_len = 0;
  bool input_truncated = false, output_truncated = false;
  std::string client_ip;
  std::uint64_t project_id = 0, session_id = 0, message_id = 0, assistant_id = 0, uin = 0;
  std::string input, output;
  // The zero time stands for "not given" and is replaced by the time of receipt in record_of.
  platform::TimePoint started_at = platform::kZeroTime;
  platform::TimePoint finished_at = platform::kZeroTime;

  // Ties each JSON key to its member. A new member must be added both here and in record_of, or
  // its value never reaches the recorder.
  static constexpr auto json_record() {
    using T = UsageReport;
    using json::field;
    return json::record(
        "usageReportPayload", field("org_id", &T::org_id), field("model_id", &T::model_id),
        field("provider", &T::provider), field("model_name", &T::model_name),
        field("model_provider", &T::model_provider), field("entry_protocol", &T::entry_protocol),
        field("is_stream", &T::is_stream), field("input_tokens", &T::input_tokens),
        field("output_tokens", &T::output_tokens), field("total_tokens", &T::total_tokens),
        field("latency_ms", &T::latency_ms), field("prompt_tokens", &T::prompt_tokens),
        field("cache_hit_tokens", &T::cache_hit_tokens), field("cache_miss_tokens", &T::cache_miss_tokens),
        field("status_code", &T::status_code), field("success", &T::success), field("status", &T::status),
        field("message", &T::message), field("caller_type", &T::caller_type), field("req_id", &T::req_id),
        field("trace_id", &T::trace_id), field("retry_times", &T::retry_times), field("input_len", &T::input_len),
        field("output_len", &T::output_len), field("input_truncated", &T::input_truncated),
        field("output_truncated", &T::output_truncated), field("client_ip", &T::client_ip),
        field("project_id", &T::project_id), field("session_id", &T::session_id),
        field("message_id", &T::message_id), field("assistant_id", &T::assistant_id), field("uin", &T::uin),
        field("input", &T::input), field("output", &T::output), field("started_at", &T::started_at),
        field("finished_at", &T::finished_at));
  }
};

struct ErrorBody {
  std::string error;
  static constexpr auto json_record() { return json::record("ErrorBody", json::field("error", &ErrorBody::error)); }
};
struct OkBody {
  bool ok = true;
  static constexpr auto json_record() { return json::record("OkBody", json::field("ok", &OkBody::ok)); }
};

// Copies the report field by field and leaves the record's ID at its default. Texts, lengths and
// truncation flags pass through as reported; nothing is cut or recomputed here.
CallRecord record_of(const UsageReport& p, platform::TimePoint received) {
  CallRecord r;
  r.org_id = p.org_id;
  r.model_id = p.model_id;
  r.provider = p.provider;
  r.model_name = p.model_name;
  r.model_provider = p.model_provider;
  r.entry_protocol = p.entry_protocol;
  r.is_stream = p.is_stream;
  r.input_tokens = p.input_tokens;
  r.output_tokens = p.output_tokens;
  r.total_tokens = p.total_tokens;
  r.latency_ms = p.latency_ms;
  r.prompt_tokens = p.prompt_tokens;
  r.cache_hit_tokens = p.cache_hit_tokens;
  r.cache_miss_tokens = p.cache_miss_tokens;
  r.status_code = p.status_code;
  r.success = p.success;
  r.status = p.status;
  r.message = p.message;
  r.caller_type = p.caller_type;
  r.req_id = p.req_id;
  r.trace_id = p.trace_id;
  r.retry_times = p.retry_times;
  r.input_len = p.input_len;
  r.output_len = p.output_len;
  r.input_truncated = p.input_truncated;
  r.output_truncated = p.output_truncated;
  r.client_ip = p.client_ip;
  r.project_id = p.project_id;
  r.session_id = p.session_id;
  r.message_id = p.message_id;
  r.assistant_id = p.assistant_id;
  r.uin = p.uin;
  r.input = p.input;
  r.output = p.output;
  // The two times are filled in separately. A report that gives a start of 12:00:00 but no finish,
  // received at 12:00:05, keeps its start and finishes at 12:00:05.
  r.started_at = p.started_at == platform::kZeroTime ? received : p.started_at;
  r.finished_at = p.finished_at == platform::kZeroTime ? received : p.finished_at;
  return r;
}

}  // namespace

// The handler shares ownership of the recorder but keeps only a reference to the clock, so a clock
// passed in must live as long as the route.
void register_usage_route(httpd::Group& routes, std::shared_ptr<Recorder> recorder, platform::Clock* clock) {
  platform::Clock& clk = clock ? *clock : platform::system_clock();
  routes.post("/llm/usage", [recorder, &clk](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    const Context ctx = req.context();
    auto id = api::auth::from_context(ctx);
    // Checked before the body is read, so a caller without a valid identity is answered without
    // reading up to 1 MiB. Ruling out organisation 0 also matters for the comparison further down.
    if (!id.caller || id.caller->org_id == 0 || id.caller->state != types::kAuthStateSucc) {
      httpd::write_json(res, 401, ErrorBody{"unauthorized"});
      co_return;
    }
    auto body = co_await req.read_body(kUsageReportMaxBody);
    if (!body) {
      // Only an oversized body gets 413; any other read failure is answered with 400 and its own
      // message.
      if (platform::is(body.error(), httpd::ErrBodyTooLarge)) {
        httpd::write_json(res, 413, ErrorBody{"request body too large"});
      } else {
        httpd::write_json(res, 400, ErrorBody{body.error().message()});
      }
      co_return;
    }
    auto report = json::decode<UsageReport>(*body);
    if (!report) {
      httpd::write_json(res, 400, ErrorBody{report.error().message()});
      co_return;
    }
    // A caller may report only for its own organisation. A report whose org_id is 0 fails here
    // too, since the caller's cannot be 0.
    if (report->org_id != id.caller->org_id) {
      httpd::write_json(res, 403, ErrorBody{"org_id does not match the caller's organization"});
      co_return;
    }
    // One clock reading serves both times, so a report with neither gets an equal start and
    // finish.
    const auto received = clk.now();
    // With a recorder that queues, such as RecorderDb, success can mean accepted and not yet
    // written, so a later failure in the background does not reach the reporter. The 500 covers
    // errors returned at once, for example from the direct write made when the queue is full.
    if (auto st = recorder->record_call(ctx, record_of(*report, received)); !st) {
      httpd::write_json(res, 500, ErrorBody{st.error().message()});
      co_return;
    }
    httpd::write_json(res, 200, OkBody{});
  });
}

}  // namespace malvoss::llm
