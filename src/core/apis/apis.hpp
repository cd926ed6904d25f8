// API answers shared by the HTTP API's handlers: the base body with a code and a message, the
// answer that ends a request's chain, the 500 answer, the recovery middleware that turns a
// handler's exception into a logged failure and that 500, and the client address of a request.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::core::apis {

// The body written by the answer functions: they fill only `code` and `message`.
struct BaseResponse {
  std::uint32_t code = 0;
  std::string message;
  std::map<std::string, std::any> message_data;  // never written
  std::string env;
  std::string request_id;

  static constexpr auto json_record() {
    using T = BaseResponse;
    namespace json = platform::json;
    return json::record("BaseResponse", json::field("code", &T::code),
                        json::field("message", &T::message, json::omitempty),
                        json::field("env", &T::env, json::omitempty),
                        json::field("request_id", &T::request_id, json::omitempty));
  }
};

// One value of a message list: text, an integer, a float, a boolean or an error.
class Value {
 public:
  using Variant = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, platform::Error>;

  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(const std::string& s) : v_(s) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral I>
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Value(U u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const platform::Error& e) : v_(e) {}

  const Variant& get() const noexcept { return v_; }
  bool is_text() const noexcept { return std::holds_alternative<std::string>(v_); }

 private:
  Variant v_;
};

// The message of a value list: "" for none; one value in its plain form; a text first value as a
// printf-style format for the rest ("%d", "%s", "%v", "%q", "%x", "%f", ...); otherwise the plain
// forms joined, with a blank between two neighbours when neither is text.
std::string format_message(std::span<const Value> values);
inline std::string format_message(std::initializer_list<Value> values) {
  return format_message(std::span<const Value>(values.begin(), values.size()));
}

// The client's address: "X-Real-Ip" when set; else "X-Forwarded-For" whole; else the
// connection's peer as host:port.
std::string get_real_ip(const platform::httpd::Request& req);

// Logs "badrequest code %v, message: %s" at warn level through the request's logger, writes {"code":…,"message":…} as the
// body (keeping the status already set, 200 by default, and setting no content type) and ends
// the handler chain.
void response_message(platform::httpd::Request& req, platform::httpd::Response& res, std::uint32_t code,
                      std::string_view message);

// Status 500 and response_message with code 500 and format_message(values).
void internal_error(platform::httpd::Request& req, platform::httpd::Response& res, std::span<const Value> values);
inline void internal_error(platform::httpd::Request& req, platform::httpd::Response& res,
                           std::initializer_list<Value> values) {
  internal_error(req, res, std::span<const Value>(values.begin(), values.size()));
}

// The message of the 500 answer after an unexpected failure.
inline constexpr std::string_view kRecoveredMessage = "网络错误，请稍后重试";

// Middleware that runs the rest of the chain and catches what escapes it. A failure caused by a
// client that went away (a system error saying "broken pipe" or "connection reset by peer") is
// logged at warn level with the stack, recorded on the response and ends the chain without an
// answer. Any other is logged at error level as "panic recovered: <what>\n<stack>" and answered
// with internal_error(kRecoveredMessage). (The stack is the one where the failure was caught: C++
// exceptions do not carry the thrower's.)
platform::httpd::Middleware recovery();

// The call stack from `skip` frames above the caller outwards, each frame as
// "<file>:<line> (0x<pc>)\n" followed, when the source file can be read, by
// "\t<function>: <source line trimmed>\n" ("???" for a line outside the file).
std::string stack(int skip);

// The short name of the function holding `pc`: namespaces, parameters and qualifiers dropped
// ("malvoss::core::apis::Probe::fire(int) const" → "Probe::fire"), "???" when unknown.
std::string function(std::uintptr_t pc);

}  // namespace malvoss::core::apis
