// Reading API answers in route tests: the envelope's code and message, and one gtest check of
// status, code and message together.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "testing/fake_http_client.hpp"

namespace malvoss::api::apitest {

// The body as a JSON object ({} when it is none).
inline boost::json::object parse_answer(const testing::WireResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

inline std::int64_t answer_code(const testing::WireResponse& r) {
  auto o = parse_answer(r);
  return o.contains("code") && o.at("code").is_number() ? o.at("code").to_number<std::int64_t>() : -1;
}

inline std::string answer_message(const testing::WireResponse& r) {
  auto o = parse_answer(r);
  return o.contains("message") && o.at("message").is_string() ? std::string(o.at("message").as_string()) : "";
}

// An expected answer; an empty message is not compared (the decoder's own texts).
struct Answer {
  int status = 200;
  std::int64_t code = 0;
  std::string message = "success";
};

inline ::testing::AssertionResult answers(const testing::WireResponse& r, const Answer& want) {
  const auto code = answer_code(r);
  const auto msg = answer_message(r);
  if (r.status == want.status && code == want.code && (want.message.empty() || msg == want.message))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "want " << want.status << "/" << want.code << " \"" << want.message
                                       << "\", got " << r.status << ": " << r.body;
}

}  // namespace malvoss::api::apitest
