/*
 * Turns a posted batch of client events into structured log records. The route reads the body
 * under a size cap, decodes it into the request record, checks the number of events and only then
 * hands the typed entries to the logging helper one at a time. Refusals all come before the first
 * record is written, so a refused batch leaves none. The fingerprint belongs to the batch and is
 * repeated on each record.
 */
#include "api/handler/frontend_event.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "api/response/bind.hpp"
#include "api/response/response.hpp"
#include "core/logs/logs.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::api::handler {

namespace json = platform::json;

namespace {

// One entry of the batch. A key the client leaves out keeps the default here, so an entry without
// a timestamp is logged with 0.
struct FrontendEvent {
  std::string event_type;
  std::int64_t timestamp = 0;
  std::string page_url;
  std::string page_title;
  std::string event_name;
  std::int64_t duration_ms = 0;
  // Kept as a raw JSON value, so a number, a list or an object all decode, and the text form is
  // made only when logging.
  boost::json::value extra;
  std::string error_message;
  std::string error_stack;
  std::string component;
  static constexpr auto json_record() {
    using T = FrontendEvent;
    return json::record("frontendEvent", json::field("event_type", &T::event_type),
                        json::field("timestamp", &T::timestamp), json::field("page_url", &T::page_url),
                        json::field("page_title", &T::page_title), json::field("event_name", &T::event_name),
                        json::field("duration_ms", &T::duration_ms), json::field("extra", &T::extra),
                        json::field("error_message", &T::error_message),
                        json::field("error_stack", &T::error_stack), json::field("component", &T::component));
  }
};

struct FrontendEventRequest {
  std::string fingerprint;
  std::vector<FrontendEvent> events;
  static constexpr auto json_record() {
    using T = FrontendEventRequest;
    return json::record("frontendEventRequest", json::field("fingerprint", &T::fingerprint),
                        json::field("events", &T::events));
  }
};

// The order of the add calls is the order of fields in the record, which the tests compare. Type,
// timestamp, fingerprint, url and title are written even when empty.
void log_event(const platform::Context& ctx, const std::string& fingerprint, const FrontendEvent& e) {
  std::vector<core::logs::Field> fields;
  // Eleven is the count when all optional fields are present, so the vector does not grow.
  fields.reserve(11);
  auto add = [&fields](std::string_view key, const auto& value) { fields.push_back(core::logs::make_field(key, value)); };
  add("frontend_event_type", e.event_type);
  add("frontend_event_timestamp", e.timestamp);
  add("frontend_event_fingerprint", fingerprint);
  add("frontend_event_page_url", e.page_url);
  add("frontend_event_page_title", e.page_title);
  if (!e.event_name.empty()) add("frontend_event_event_name", e.event_name);
  // An absent duration is 0, so 0 and negatives such as -4 add no field.
  if (e.duration_ms > 0) add("frontend_event_duration_ms", e.duration_ms);
  // A JSON null is no value at all, as for an absent key.
  std::string extra;
  if (!e.extra.is_null()) {
    extra = json::go_v(e.extra);
    add("frontend_event_extra", extra);
  }
  if (!e.error_message.empty()) add("frontend_event_error_message", e.error_message);
  if (!e.error_stack.empty()) add("frontend_event_error_stack", e.error_stack);
  if (!e.component.empty()) add("frontend_event_component", e.component);
  core::logs::logger_from_context(ctx).log(core::logs::Level::Info, std::source_location::current(), "frontend_event",
                                           fields);
}

}  // namespace

void register_frontend_event_routes(httpd::Group& v1) {
  v1.post("/CollectFrontendEvent", [](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto body = co_await req.read_body(kMaxFrontendEventBody);
    if (!body) {
      if (body.error().is(httpd::ErrBodyTooLarge)) {
        response::abort_error(res, 413, response::kCodeBadRequest, response::kBodyTooLargeMessage);
      } else {
        response::abort_error(res, 400, response::kCodeBadRequest, body.error().message());
      }
      co_return;
    }
    FrontendEventRequest in;
    if (auto st = json::decode_into(*body, in, json::DecodeOptions{.first_value_only = true}); !st) {
      response::abort_bind_error(res, st.error());
      co_return;
    }
    // A missing "events" key leaves the vector empty, so it gets the same answer as an empty list.
    if (in.events.empty()) {
      response::abort_error(res, 400, response::kCodeBadRequest, "events is required");
      co_return;
    }
    if (in.events.size() > kMaxFrontendEvents) {
      response::abort_error(res, 400, response::kCodeBadRequest, "too many events");
      co_return;
    }
    const platform::Context ctx = req.context();
    for (const auto& e : in.events) {
      // A null entry decodes to the defaults and is skipped here too. A batch of nothing but such
      // entries still succeeds.
      if (e.event_type.empty()) continue;
      log_event(ctx, in.fingerprint, e);
    }
    response::success(res);
  });
}

}  // namespace malvoss::api::handler
