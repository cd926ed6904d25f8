// The envelope every JSON answer of the server API is: `code` (0 on success), `req_id` (spliced
// in by the request-id writer, never by handlers), `message`, then `data` or `details`.
//
//   response::success(res, view);                          // 200 {"code":0,"message":"success","data":…}
//   response::abort_error(res, 404, kCodeNotFound, "project not found");
//
// Rendered with render_json ("application/json; charset=utf-8", no trailing newline). A data
// payload that is an empty list is written as [], a null one as null, and success(res) without a
// payload writes no `data` key at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/http_server_json.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::api::response {

namespace httpd = platform::httpd;
namespace json = platform::json;

inline constexpr std::int64_t kCodeSuccess = 0;
inline constexpr std::int64_t kCodeBadRequest = 40001;
inline constexpr std::int64_t kCodeInvalidFile = 40002;
inline constexpr std::int64_t kCodeUnauthorized = 40101;
inline constexpr std::int64_t kCodeForbidden = 40301;
inline constexpr std::int64_t kCodeNotFound = 40401;
inline constexpr std::int64_t kCodeConflict = 40901;
inline constexpr std::int64_t kCodeUpgradeRequired = 42601;
inline constexpr std::int64_t kCodeInternal = 50001;

inline constexpr std::string_view kSuccessMessage = "success";
// The message of every 500 whose cause would otherwise reach the client.
inline constexpr std::string_view kInternalMessage = "网络错误，请稍后重试";

struct BaseResponse {
  std::int64_t code = 0;
  std::string req_id;
  std::string message;
  static constexpr auto json_record() {
    using T = BaseResponse;
    return json::record("BaseResponse", json::field("code", &T::code),
                        json::field("req_id", &T::req_id, json::omitempty), json::field("message", &T::message));
  }
};

template <class D>
struct Response {
  std::int64_t code = 0;
  std::string req_id;
  std::string message;
  D data{};
  static constexpr auto json_record() {
    using T = Response;
    return json::record("Response", json::field("code", &T::code), json::field("req_id", &T::req_id, json::omitempty),
                        json::field("message", &T::message), json::field("data", &T::data));
  }
};

struct ErrorResponse {
  std::int64_t code = 0;
  std::string req_id;
  std::string message;
  std::string details;
  static constexpr auto json_record() {
    using T = ErrorResponse;
    return json::record("ErrorResponse", json::field("code", &T::code),
                        json::field("req_id", &T::req_id, json::omitempty), json::field("message", &T::message),
                        json::field("details", &T::details, json::omitempty));
  }
};

template <class D>
struct ErrorDataResponse {
  std::int64_t code = 0;
  std::string req_id;
  std::string message;
  std::optional<D> data;
  std::string details;
  static constexpr auto json_record() {
    using T = ErrorDataResponse;
    return json::record("ErrorDataResponse", json::field("code", &T::code),
                        json::field("req_id", &T::req_id, json::omitempty), json::field("message", &T::message),
                        json::field("data", &T::data, json::omitempty),
                        json::field("details", &T::details, json::omitempty));
  }
};

// The constructors of the three envelopes.
template <class D>
Response<D> make_success(D data) {
  return Response<D>{kCodeSuccess, {}, std::string(kSuccessMessage), std::move(data)};
}
inline ErrorResponse make_error(std::int64_t code, std::string_view message) {
  return ErrorResponse{code, {}, std::string(message), {}};
}
template <class D>
ErrorDataResponse<D> make_error_with_data(std::int64_t code, std::string_view message, D data) {
  return ErrorDataResponse<D>{code, {}, std::string(message), std::move(data), {}};
}

// 200 with the success envelope.
template <class D>
void success(httpd::Response& res, const D& data) {
  httpd::render_json(res, 200, make_success(data));
}
// 200 with the success envelope and no `data`.
void success(httpd::Response& res);

// `status` with the error envelope; the chain goes on (the caller returns).
void error(httpd::Response& res, int status, std::int64_t code, std::string_view message);
// The same, and no later middleware or handler runs.
void abort_error(httpd::Response& res, int status, std::int64_t code, std::string_view message);
template <class D>
void abort_error_with_data(httpd::Response& res, int status, std::int64_t code, std::string_view message,
                           const D& data) {
  httpd::render_json(res, status, make_error_with_data(code, message, data));
  res.abort();
}

// The answer to an unexpected failure: its text goes to the request's error log only; the
// client gets 500 / 50001 with kInternalMessage.
void abort_internal(httpd::Request& req, httpd::Response& res, const platform::Error& err);

// The text contains "permission denied".
bool is_permission_denied(const platform::Error* err);
// The answer of a refused permission guard, first match wins: a text ending with "not found"
// → 404 / 40401 with the text; is_permission_denied → 403 / 40301 "permission denied"; else the
// cause is logged ("permission guard infrastructure error: …") and 500 / 50001 "permission check
// unavailable". Nothing for an absent error; otherwise the chain ends.
void abort_permission_denied(httpd::Request& req, httpd::Response& res, const platform::Error* err);

// `body` with `"req_id":<id>` as its first member when it is one valid JSON object without a
// top-level "req_id" (surrounding white space dropped); otherwise false and `out` untouched.
bool inject_request_id(std::string_view body, std::string_view request_id, std::string& out);

}  // namespace malvoss::api::response
