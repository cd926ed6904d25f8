// One pass for the commonest request body: a flat object whose values are all plain strings,
// decoded into a record whose fields are all strings ({"app":"desktop","version":"1.5.0"}).
// The general decoder checks the syntax in one walk and reads the values in a second; this one
// checks what it reads as that check would and gives up on anything it does not take (an
// escape, a non-ASCII or control byte, another kind of value, any fault), leaving the target
// untouched, so that the general decoder reads the text from the start and gives its own
// answer, errors included.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/json/json_internal.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::platform::json {

namespace detail {

template <class R>
struct all_string_fields : std::false_type {};
template <class C, class... M>
struct all_string_fields<Record<C, M...>> : std::bool_constant<(std::is_same_v<M, std::string> && ...)> {};

// The closing quote of the string opened at `p` when it holds printable ASCII only (no escape,
// no control or non-ASCII byte); null otherwise.
inline const unsigned char* plain_string_close(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = plain_run<true, true>(p + 1, end);
  return q != end && *q == '"' ? q : nullptr;
}

}  // namespace detail

// The one walk of decode_flat_strings: when `text` is one object of plain string members, the
// values in it by the record's field order (`got[i]` is field i's when `seen[i]`, viewing
// `text`) and true; false for any other text, with `got` and `seen` partly filled.
template <JsonRecord T>
  requires detail::all_string_fields<decltype(T::json_record())>::value
bool view_flat_strings(std::string_view text, std::array<std::string_view, Codec<T>::size>& got,
                       std::array<bool, Codec<T>::size>& seen, bool first_only) {
  using C = Codec<T>;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  detail::skip_space(p, end);
  if (p == end || *p != '{') return false;
  ++p;
  detail::skip_space(p, end);
  if (p == end) return false;
  if (*p != '}') {
    for (;;) {
      if (*p != '"') return false;
      const unsigned char* key_close = detail::plain_string_close(p, end);
      if (!key_close) return false;
      const std::string_view key(reinterpret_cast<const char*>(p + 1), static_cast<std::size_t>(key_close - p - 1));
      p = key_close + 1;
      detail::skip_space(p, end);
      if (p == end || *p != ':') return false;
      ++p;
      detail::skip_space(p, end);
      if (p == end || *p != '"') return false;
      const unsigned char* value_close = detail::plain_string_close(p, end);
      if (!value_close) return false;
      const std::string_view value(reinterpret_cast<const char*>(p + 1),
                                   static_cast<std::size_t>(value_close - p - 1));
      p = value_close + 1;
      const std::size_t i = C::match(key);
      if (i < C::size) {
        got[i] = value;
        seen[i] = true;
      }
      detail::skip_space(p, end);
      if (p == end) return false;
      if (*p == '}') break;
      if (*p != ',') return false;
      ++p;
      detail::skip_space(p, end);
      if (p == end) return false;
    }
  }
  ++p;  // the closing brace
  if (!first_only) {
    detail::skip_space(p, end);
    if (p != end) return false;
  }
  return true;
}

// Decodes `text` into `out` as decode_into would when it is one object of plain string members
// (names matched as decode_into matches them, a repeated name keeps its last value, unknown
// ones ignored; what follows the object only when `first_only` is false, and then only white
// space). False, with `out` untouched, for any other text.
template <JsonRecord T>
  requires detail::all_string_fields<decltype(T::json_record())>::value
bool decode_flat_strings(std::string_view text, T& out, bool first_only) {
  using C = Codec<T>;
  std::array<std::string_view, C::size> got{};
  std::array<bool, C::size> seen{};
  if (!view_flat_strings<T>(text, got, seen, first_only)) return false;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((seen[i] ? (void)(out.*f.member).assign(got[i]) : (void)0, ++i), ...); },
             C::rec.fields);
  return true;
}

// decode_required_into, through decode_flat_strings where the record and the text allow it.
template <JsonRecord T>
Status decode_required_flat(std::string_view text, T& out, std::vector<std::string_view>& unmet,
                            const DecodeOptions& opts = {}) {
  if constexpr (detail::all_string_fields<decltype(T::json_record())>::value) {
    if (decode_flat_strings(text, out, opts.first_value_only)) {
      unmet.clear();
      const std::array<bool, Codec<T>::size> given{};  // the rule of a string field is its emptiness
      Codec<T>::collect_unmet(out, given, unmet);
      if (!unmet.empty()) return fail(ErrRequiredUnmet);
      return {};
    }
  }
  return decode_required_into(text, out, unmet, opts);
}

}  // namespace malvoss::platform::json
