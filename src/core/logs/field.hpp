// Record fields: typed key-value pairs.
//
// Fields made for one logging call borrow their key and text from the call's arguments, so
// building them allocates nothing for strings, numbers, booleans, durations, times and errors.
// Other values are rendered with platform::go_v (Go's %v) into text the field owns.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/text/text.hpp"

namespace malvoss::core::logs {

struct Field {
  enum class Kind : std::uint8_t {
    Skip,      // written not at all (an absent error)
    Text,      // `text`
    Owned,     // `owned`
    Int,       // `i`
    Uint,      // `u`
    Float,     // `f`; NaN and infinities are written as the strings "NaN", "+Inf", "-Inf"
    Bool,      // `b`
    Duration,  // `i` nanoseconds, written as seconds (floating point)
    Time,      // `i` nanoseconds since the Unix epoch, written like the record's `ts`
    Null,
  };

  std::string_view key;
  Kind kind = Kind::Skip;
  union {
    std::int64_t i;
    std::uint64_t u;
    double f;
    bool b;
  };
  std::string_view text;
  std::string owned;

  Field() : i(0) {}
  std::string_view str() const noexcept { return kind == Kind::Owned ? std::string_view(owned) : text; }
};

namespace detail {
template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace detail

// How each value is written, the one place that decides it: calls one of `out`'s boolean, null,
// text, int64, uint64, float64, duration_ns, time_ns or owned (text made here) with `key`, or
// nothing for an absent error. What the encoder writes natively keeps its type; everything else
// that Go's %v can print becomes text.
template <class Out, class T>
void write_field(Out& out, std::string_view key, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::same_as<V, bool>) {
    out.boolean(key, value);
  } else if constexpr (std::same_as<V, std::nullptr_t>) {
    out.null(key);
  } else if constexpr (detail::TextLike<V>) {
    out.text(key, std::string_view(value));
  } else if constexpr (std::is_enum_v<V>) {
    out.int64(key, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    out.int64(key, value);
  } else if constexpr (std::is_integral_v<V>) {
    out.uint64(key, value);
  } else if constexpr (std::is_floating_point_v<V>) {
    out.float64(key, static_cast<double>(value));
  } else if constexpr (detail::IsDuration<V>::value) {
    out.duration_ns(key, std::chrono::duration_cast<std::chrono::nanoseconds>(value).count());
  } else if constexpr (std::same_as<V, platform::TimePoint>) {
    out.time_ns(key, value.time_since_epoch().count());
  } else if constexpr (std::same_as<V, platform::Error>) {
    out.text(key, value.message());
  } else if constexpr (std::same_as<V, std::optional<platform::Error>>) {
    if (value) out.text(key, value->message());  // an absent error is left out, as a nil one is
  } else {
    out.owned(key, platform::go_v(value));
  }
}

namespace detail {
// write_field's calls, made into a Field.
struct FieldMaker {
  Field& f;
  void boolean(std::string_view, bool v) { set(Field::Kind::Bool).b = v; }
  void null(std::string_view) { set(Field::Kind::Null); }
  void text(std::string_view, std::string_view v) { set(Field::Kind::Text).text = v; }
  void int64(std::string_view, std::int64_t v) { set(Field::Kind::Int).i = v; }
  void uint64(std::string_view, std::uint64_t v) { set(Field::Kind::Uint).u = v; }
  void float64(std::string_view, double v) { set(Field::Kind::Float).f = v; }
  void duration_ns(std::string_view, std::int64_t ns) { set(Field::Kind::Duration).i = ns; }
  void time_ns(std::string_view, std::int64_t ns) { set(Field::Kind::Time).i = ns; }
  void owned(std::string_view, std::string v) { set(Field::Kind::Owned).owned = std::move(v); }
  Field& set(Field::Kind kind) {
    f.kind = kind;
    return f;
  }
};
}  // namespace detail

// The field for one value.
template <class T>
Field make_field(std::string_view key, const T& value) {
  Field f;
  f.key = key;
  detail::FieldMaker maker{f};
  write_field(maker, key, value);
  return f;
}

// Alternating keys (text) and values, checked at compile time.
template <class... KV>
auto make_fields(const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "log fields come in key-value pairs");
  constexpr size_t n = sizeof...(KV) / 2;
  const auto refs = std::forward_as_tuple(kv...);
  return [&]<size_t... I>(std::index_sequence<I...>) {
    static_assert((detail::TextLike<std::tuple_element_t<2 * I, std::tuple<KV...>>> && ...),
                  "log field keys are text");
    return std::array<Field, n>{make_field(std::string_view(std::get<2 * I>(refs)), std::get<2 * I + 1>(refs))...};
  }(std::make_index_sequence<n>{});
}

}  // namespace malvoss::core::logs
