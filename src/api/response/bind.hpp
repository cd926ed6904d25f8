// Binding a JSON request body into a record: the body is read under the JSON body cap, decoded
// as a stream decoder would (first value only, unknown keys ignored, names matched without
// regard to case), then the record's `required` fields are checked (json::decode_required_into).
// A failure is answered here: 413 / 40001 "request body too large" past the cap, else 400 /
// 40001 with the decoder's text ("EOF" for an empty body) or the required-field text
// (required_field_text); the chain then ends. A record of string fields sent as a flat object
// of plain strings is read in one pass (json::decode_required_flat), with the same answers.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/response/response.hpp"
#include "platform/async/async.hpp"
#include "platform/json/flat_record.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::api::response {

inline constexpr std::size_t kDefaultMaxJsonBody = std::size_t{64} << 20;

// The cap of every JSON body the API reads (a setting of the server; kDefaultMaxJsonBody).
void set_max_json_body(std::size_t bytes) noexcept;
std::size_t max_json_body() noexcept;

inline constexpr std::string_view kBodyTooLargeMessage = "request body too large";

// Reads the body; on failure answers as above and returns nullopt.
platform::Awaitable<std::optional<std::string_view>> read_json_body(httpd::Request& req, httpd::Response& res);
// Answers a body that could not be read as read_json_body does, and ends the chain.
void abort_body_error(httpd::Response& res, const platform::Error& err);
// Answers a decode failure (400 / 40001 with its text) and ends the chain.
void abort_bind_error(httpd::Response& res, const platform::Error& err);

// One line per unmet field, joined by "\n":
// "Key: '<Record>.<Field>' Error:Field validation for '<Field>' failed on the 'required' tag".
std::string required_field_text(std::string_view record, const std::vector<std::string_view>& fields);

// Decodes a body read with req.read_body(max_json_body()) into `out` as bind_json does: true
// when `out` holds it; false when the failure (of the read or of the decoding) was answered.
// Not a coroutine: a handler that reads the body itself binds it without a frame of its own.
template <class T>
bool bind_body(httpd::Response& res, const platform::Result<std::string_view>& body, T& out) {
  if (!body) [[unlikely]] {
    abort_body_error(res, body.error());
    return false;
  }
  const json::DecodeOptions opts{.first_value_only = true};
  if constexpr (json::JsonRecord<T>) {
    std::vector<std::string_view> unmet;
    if (auto st = json::decode_required_flat(*body, out, unmet, opts); !st) [[unlikely]] {
      if (st.error().is(json::ErrRequiredUnmet)) {
        abort_bind_error(res, platform::Error::make(required_field_text(T::json_record().name, unmet)));
      } else {
        abort_bind_error(res, st.error());
      }
      return false;
    }
  } else if (auto st = json::decode_into(*body, out, opts); !st) [[unlikely]] {
    abort_bind_error(res, st.error());
    return false;
  }
  return true;
}

// bind_body for a record of strings without a `required` rule, for a handler that only reads
// the values while the body is held: `values` (by field order, empty for an absent member) view
// the body when it is one object of plain strings; for any other body they view `spare`,
// bound by bind_body, with its answers. True when `values` hold the record; false when the
// failure was answered. A plain body builds no string.
template <class T>
bool bind_body_views(httpd::Response& res, const platform::Result<std::string_view>& body,
                     std::array<std::string_view, json::Codec<T>::size>& values, std::optional<T>& spare) {
  using C = json::Codec<T>;
  static_assert(std::apply([](const auto&... f) { return ((!(f.flags & json::required)) && ...); }, C::rec.fields),
                "the plain-body path checks no required field");
  values = {};
  if (body) [[likely]] {
    std::array<bool, C::size> seen{};
    if (json::view_flat_strings<T>(*body, values, seen, true)) return true;
    values = {};
  }
  T& out = spare.emplace();
  if (!bind_body(res, body, out)) return false;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((values[i++] = out.*f.member), ...); }, C::rec.fields);
  return true;
}

// True when `out` holds the body; false when the failure was answered.
template <class T>
platform::Awaitable<bool> bind_json(httpd::Request& req, httpd::Response& res, T& out) {
  // The body is read here, not through read_json_body: one coroutine frame less per request.
  const auto body = co_await req.read_body(max_json_body());
  co_return bind_body(res, body, out);
}

}  // namespace malvoss::api::response
