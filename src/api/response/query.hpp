// Binding a request's URL query into a record, beside bind_json: the record's JSON table names
// the keys (matched exactly), each field takes the key's first value; a key absent or empty
// leaves the field as it is. Numbers and booleans are parsed as the platform's strconv does; a
// value that does not parse answers 400 / 40001 with the parser's text and ends the chain.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "api/response/bind.hpp"
#include "platform/http/url.hpp"
#include "platform/text/strconv.hpp"

namespace malvoss::api::response {

namespace query_detail {

using Values = std::vector<std::string>;

inline platform::Status set(std::string& m, const Values& v) {
  m = v.front();
  return {};
}
inline platform::Status set(bool& m, const Values& v) {
  auto r = platform::parse_bool(v.front());
  if (!r) return platform::fail(r.error());
  m = *r;
  return {};
}
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
platform::Status set(I& m, const Values& v) {
  if constexpr (std::is_signed_v<I>) {
    auto r = platform::parse_int(v.front(), 10);
    if (!r) return platform::fail(r.error());
    if (*r < std::numeric_limits<I>::min() || *r > std::numeric_limits<I>::max())
      return platform::fail("strconv.ParseInt: parsing \"" + v.front() + "\": value out of range");
    m = static_cast<I>(*r);
  } else {
    auto r = platform::parse_uint(v.front(), 10);
    if (!r) return platform::fail(r.error());
    if (*r > std::numeric_limits<I>::max())
      return platform::fail("strconv.ParseUint: parsing \"" + v.front() + "\": value out of range");
    m = static_cast<I>(*r);
  }
  return {};
}
inline platform::Status set(std::vector<std::string>& m, const Values& v) {
  m = v;
  return {};
}
template <class X>
platform::Status set(std::optional<X>& m, const Values& v) {
  X x{};
  if (auto st = set(x, v); !st) return st;
  m = std::move(x);
  return {};
}

}  // namespace query_detail

// The query's values into `out`; the first failure is returned, `out` partly filled.
template <json::JsonRecord T>
platform::Status decode_query_into(const platform::url::Values& values, T& out) {
  static constexpr auto rec = T::json_record();
  platform::Status result;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!result) return;
          auto it = values.find(field.key);
          if (it == values.end() || it->second.empty() || it->second.front().empty()) return;
          result = query_detail::set(out.*(field.member), it->second);
        };
        (one(f), ...);
      },
      rec.fields);
  return result;
}

// True when `out` holds the query; false when the failure was answered.
template <json::JsonRecord T>
bool bind_query(httpd::Request& req, httpd::Response& res, T& out) {
  if (auto st = decode_query_into(req.query(), out); !st) {
    abort_bind_error(res, st.error());
    return false;
  }
  return true;
}

}  // namespace malvoss::api::response
