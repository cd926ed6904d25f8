// Binding a JSON request body into a record: the body is read under the JSON body cap, decoded
// as a stream decoder would (first value only, unknown keys ignored, names matched without
// regard to case). A failure is answered here: 413 / 40001 "request body too large" past the
// cap, else 400 / 40001 with the decoder's text ("EOF" for an empty body); the chain then ends.
#pragma once

#include <cstddef>
#include <string_view>

#include "api/response/response.hpp"
#include "platform/async/async.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::api::response {

inline constexpr std::size_t kDefaultMaxJsonBody = std::size_t{64} << 20;

// The cap of every JSON body the API reads (a setting of the server; kDefaultMaxJsonBody).
void set_max_json_body(std::size_t bytes) noexcept;
std::size_t max_json_body() noexcept;

inline constexpr std::string_view kBodyTooLargeMessage = "request body too large";

// Reads the body; on failure answers as above and returns nullopt.
platform::Awaitable<std::optional<std::string_view>> read_json_body(httpd::Request& req, httpd::Response& res);
// Answers a decode failure (400 / 40001 with its text) and ends the chain.
void abort_bind_error(httpd::Response& res, const platform::Error& err);

// True when `out` holds the body; false when the failure was answered.
template <class T>
platform::Awaitable<bool> bind_json(httpd::Request& req, httpd::Response& res, T& out) {
  auto body = co_await read_json_body(req, res);
  if (!body) co_return false;
  const json::DecodeOptions opts{.first_value_only = true};
  if (auto st = json::decode_into(*body, out, opts); !st) {
    abort_bind_error(res, st.error());
    co_return false;
  }
  co_return true;
}

}  // namespace malvoss::api::response
