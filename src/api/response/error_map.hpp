// A service-error mapper as data: each route family fills one table of rules that turn an error
// into a status, a code and a message. First match wins; an error no rule matches is an
// internal failure (abort_internal: the text is logged, the client sees the generic message).
//
//   const ErrorMap kProjectErrors{{
//       {ErrorRule::is(ErrProjectNotFound), 404, kCodeNotFound},
//       {ErrorRule::suffix("already exists"), 409, kCodeConflict},
//       {ErrorRule::exact("无权操作"), 403, kCodeForbidden},
//   }};
//   kProjectErrors.abort(req, res, err);
//
// A rule's message is its fixed text, or the error's own text when it has none. A rule that
// answers 500 with the error's own text answers the generic message instead and logs the text:
// a 500 never carries internal detail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/response/response.hpp"

namespace malvoss::api::response {

struct ErrorMatch {
  enum class Kind { Is, Same, Exact, Prefix, Contains, Suffix };
  Kind kind = Kind::Exact;
  std::optional<platform::Error> sentinel;  // for Is and Same
  std::string text;          // for the text kinds

  static ErrorMatch is(platform::Error sentinel) { return {Kind::Is, std::move(sentinel), {}}; }
  // The very value, not a wrapper of it.
  static ErrorMatch same(platform::Error sentinel) { return {Kind::Same, std::move(sentinel), {}}; }
  static ErrorMatch exact(std::string text) { return {Kind::Exact, std::nullopt, std::move(text)}; }
  static ErrorMatch prefix(std::string text) { return {Kind::Prefix, std::nullopt, std::move(text)}; }
  static ErrorMatch contains(std::string text) { return {Kind::Contains, std::nullopt, std::move(text)}; }
  static ErrorMatch suffix(std::string text) { return {Kind::Suffix, std::nullopt, std::move(text)}; }

  bool matches(const platform::Error& err) const;
};

struct ErrorRule {
  ErrorMatch match;
  int status = 500;
  std::int64_t code = kCodeInternal;
  std::string message;  // empty: the error's text
};

struct ErrorAnswer {
  int status = 500;
  std::int64_t code = kCodeInternal;
  std::string message;
  bool log_cause = false;  // the error's text stays in the log
};

class ErrorMap {
 public:
  ErrorMap() = default;
  explicit ErrorMap(std::vector<ErrorRule> rules) : rules_(std::move(rules)) {}

  ErrorAnswer answer(const platform::Error& err) const;
  // Writes answer(err) (logging the cause when it says so) and ends the chain.
  void abort(httpd::Request& req, httpd::Response& res, const platform::Error& err) const;

 private:
  std::vector<ErrorRule> rules_;
};

}  // namespace malvoss::api::response
