// The envelope every JSON answer of the server API is: `code` (0 on success), `req_id` (put first
// by the request-id writer, or by the helpers below under it; never by handlers), `message`, then
// `data` or `details`.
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
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/http_server_json.hpp"
#include "platform/json/json.hpp"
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

// The request-id writer (see middleware::response_request_id): while it is the answer's write
// filter, a JSON body that is one object without a top-level "req_id" gets `"req_id":<id>` as its
// first member. It views the id, which must outlive it (the request's trace holds it).
class RequestIdWriter final : public httpd::WriteFilter {
 public:
  explicit RequestIdWriter(std::string_view id) noexcept : id_(id) {}
  std::string_view id() const noexcept { return id_; }
  // `bytes` already carry the id (our encoder's output): the write of exactly them passes as it is,
  // without a syntax pass over what we just wrote.
  void pass(std::string_view bytes) noexcept { pass_ = bytes; }
  bool rewrite(const httpd::Headers& headers, std::string_view data, std::string& out) override;

 private:
  std::string_view id_;
  std::string_view pass_;
};

namespace detail {
// The answer's RequestIdWriter when it has an id to write, else null. The class is final, so a
// compare of the filter's type finds it (inline, where a dynamic_cast walks the class tree).
inline RequestIdWriter* id_writer(httpd::Response& res) {
  httpd::WriteFilter* filter = res.write_filter();
  if (!filter || typeid(*filter) != typeid(RequestIdWriter)) return nullptr;
  auto* writer = static_cast<RequestIdWriter*>(filter);
  return writer->id().empty() ? nullptr : writer;
}

// render_json of an envelope. Under a RequestIdWriter the id is written as the first member
// here, as the writer would splice it (the envelope's own req_id is always empty).
template <class T>
void render_envelope(httpd::Response& res, int status, const T& value) {
  RequestIdWriter* writer = id_writer(res);
  if (!writer) {
    httpd::render_json(res, status, value);
    return;
  }
  res.set_header("Content-Type", "application/json; charset=utf-8");
  res.set_status(status);
  std::string& out = httpd::detail::json_room();
  out.append("{\"req_id\":");
  json::append_quoted(out, writer->id());
  const std::size_t at = out.size();
  if (json::encode_to(out, value)) {
    out[at] = ',';  // the envelope's opening brace: it always has members
    writer->pass(out);
    res.write(out);
    writer->pass({});
  }
  httpd::detail::release_json_room(out);
}
}  // namespace detail

namespace detail {
// The success envelope up to the value of `data`, as make_success encodes it (under a
// RequestIdWriter with its id first): `{["req_id":<id>,]"code":0,"message":"success","data":`.
void open_success(std::string& out, const RequestIdWriter* writer);
}  // namespace detail

// 200 with the success envelope. The payload is encoded in place, after the envelope's fixed
// members: the bytes are those of make_success(data), without building it.
template <class D>
void success(httpd::Response& res, const D& data) {
  RequestIdWriter* writer = detail::id_writer(res);
  res.set_header("Content-Type", "application/json; charset=utf-8");
  res.set_status(200);
  std::string& out = httpd::detail::json_room();
  detail::open_success(out, writer);
  if (json::encode_to(out, data)) {
    out.push_back('}');
    if (writer) writer->pass(out);
    res.write(out);
    if (writer) writer->pass({});
  }
  httpd::detail::release_json_room(out);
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
  detail::render_envelope(res, status, make_error_with_data(code, message, data));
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
