// Helpers shared by this room's tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "llmprotocol/adapter.hpp"
#include "llmprotocol/utils.hpp"
#include "platform/base/clock.hpp"
#include "platform/json/json.hpp"

namespace malvoss::llmprotocol::test {

// 2023-11-14T22:13:20Z
inline constexpr std::int64_t kNow = 1700000000;

// The function-local static gives every caller in the test program the same clock, alive until the
// program ends. A test that moves it moves it for the tests that run after it.
inline platform::ManualClock& test_clock() {
  static platform::ManualClock clock(platform::TimePoint{} + std::chrono::seconds(kNow));
  return clock;
}

inline void init_for_test() { init(test_clock()); }

// A text that does not parse is recorded as a failure, yet the result is then a JSON null and not
// a null pointer, so callers can dereference it directly.
inline JsonPtr parse(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().message()) << " in " << text;
  return std::make_shared<const boost::json::value>(v ? std::move(*v) : boost::json::value());
}

// An encoding error comes back as text in angle brackets, so a comparison fails with the reason on
// display.
inline std::string dump(const boost::json::value& v) {
  auto s = marshal_json(v);
  return s ? *s : "<" + s.error().message() + ">";
}

template <class T>
std::string dump_ir(const T& v) {
  auto s = ir_json(v);
  return s ? *s : "<" + s.error().message() + ">";
}

// init() runs before the lookup on each call, so a test needs no set-up of its own. A failed
// lookup is recorded and gives nullptr.
inline AdapterPtr chat() {
  init_for_test();
  auto a = get_adapter(kOpenAIChat);
  EXPECT_TRUE(a);
  return a ? *a : nullptr;
}

}  // namespace malvoss::llmprotocol::test
