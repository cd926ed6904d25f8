// Text helpers with the exact behaviour of Go's strings, strconv, unicode/utf8 and os.Expand.
//
// Peers, stored files and error texts were written against those behaviours, so the edges
// (invalid UTF-8, Unicode white space, quoting of unprintable runes) matter here. UTF-8 is
// decoded the Go way throughout: a byte that does not start a valid, shortest-form sequence
// of a scalar value is one invalid "rune" of width 1, decoded as U+FFFD.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::platform {

inline constexpr char32_t kRuneError = 0xFFFD;

// ---- UTF-8 ----------------------------------------------------------------------------------

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte (width 1) or empty input (width 0)
  size_t width;
};

// utf8.DecodeRuneInString: the first rune of `s` and its length in bytes.
DecodedRune decode_rune(std::string_view s) noexcept;
// utf8.AppendRune: surrogates and values past U+10FFFF are written as U+FFFD.
void append_rune(std::string& out, char32_t r);
// utf8.ValidString.
bool valid_utf8(std::string_view s) noexcept;
// utf8.RuneCountInString: each invalid byte counts as one rune.
size_t rune_count(std::string_view s) noexcept;
// The longest prefix of at most `max_bytes` bytes that does not end inside a valid multi-byte
// sequence. Invalid bytes before the cut are kept as they are.
std::string_view valid_utf8_prefix(std::string_view s, size_t max_bytes) noexcept;
// strings.ToValidUTF8: every run of invalid bytes replaced by `replacement`.
std::string to_valid_utf8(std::string_view s, std::string_view replacement);

// ---- Unicode --------------------------------------------------------------------------------

// unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool is_print(char32_t r) noexcept;
// unicode.IsSpace: the Unicode White_Space property.
bool is_space(char32_t r) noexcept;
namespace detail {
std::string_view trim_space_edges(std::string_view s) noexcept;
}  // namespace detail
// strings.TrimSpace. Text that starts and ends with printable ASCII other than the space (nearly
// every header value, name and version field) is answered here, without a call.
inline std::string_view trim_space(std::string_view s) noexcept {
  if (!s.empty()) {
    const auto f = static_cast<unsigned char>(s.front());
    const auto b = static_cast<unsigned char>(s.back());
    if (f > 0x20 && f < 0x80 && b > 0x20 && b < 0x80) return s;
  }
  return detail::trim_space_edges(s);
}
// `s` without the trailing bytes found in `cutset` (Go's strings.TrimRight for ASCII cutsets).
inline std::string_view trim_right(std::string_view s, std::string_view cutset) noexcept {
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}
// Full Unicode lower-casing (ICU, root locale: "ẞ" → "ß", final sigma handled). Invalid
// bytes become U+FFFD.
std::string to_lower(std::string_view s);
// strings.ToUpper: the simple upper-case mapping rune by rune ("ß" stays, "ı" → "I", "ſ" → "S").
// Invalid bytes become U+FFFD.
std::string to_upper(std::string_view s);
// Simple Unicode case folding, rune by rune (ICU). Invalid bytes become U+FFFD.
std::string fold_case(std::string_view s);
// strings.EqualFold: equal under simple case folding; invalid bytes compare as U+FFFD.
bool equal_fold(std::string_view a, std::string_view b) noexcept;

// ---- Quoting and %v -------------------------------------------------------------------------

// strconv.Quote (what %q prints for a string).
std::string go_quote(std::string_view s);

// %v of a value: the plain form Go's fmt prints.
inline std::string go_v(std::string_view s) { return std::string(s); }
inline std::string go_v(const std::string& s) { return s; }
inline std::string go_v(const char* s) { return std::string(s ? s : ""); }
inline std::string go_v(bool b) { return b ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string go_v(T v) {
  if constexpr (std::is_signed_v<T>) return fmt::format("{}", static_cast<long long>(v));
  else return fmt::format("{}", static_cast<unsigned long long>(v));
}
// "%g" with the shortest digits that read back: exponent form ("1e+06", "1e-05") when the
// decimal exponent is below -4 or at least 6; "NaN", "+Inf", "-Inf".
std::string go_v(double v);
std::string go_v(float v);
// Duration.String ("1m30s"); defined with format_duration.
std::string go_v(std::chrono::nanoseconds d);
inline std::string go_v(const Error& e) { return e.message(); }

namespace detail {
template <class T>
concept GoVBuiltin = std::is_arithmetic_v<T> || std::convertible_to<const T&, std::string_view> ||
                     std::same_as<T, Error> || std::same_as<T, std::chrono::nanoseconds>;
}  // namespace detail

// Anything else fmt can print, as fmt prints it.
template <class T>
  requires(!detail::GoVBuiltin<T> && fmt::is_formattable<T>::value)
std::string go_v(const T& v);
// "[a b c]"
template <class T, class A>
std::string go_v(const std::vector<T, A>& v);
// "map[k1:v1 k2:v2]" in key order.
template <class K, class V, class C, class A>
std::string go_v(const std::map<K, V, C, A>& m);
template <class K, class V, class H, class E, class A>
std::string go_v(const std::unordered_map<K, V, H, E, A>& m);

template <class T>
  requires(!detail::GoVBuiltin<T> && fmt::is_formattable<T>::value)
std::string go_v(const T& v) {
  return fmt::format("{}", v);
}

template <class T, class A>
std::string go_v(const std::vector<T, A>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    if constexpr (std::same_as<T, bool>) out += go_v(static_cast<bool>(v[i]));
    else out += go_v(v[i]);
  }
  out.push_back(']');
  return out;
}

template <class K, class V, class C, class A>
std::string go_v(const std::map<K, V, C, A>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, val] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out += go_v(k);
    out.push_back(':');
    out += go_v(val);
  }
  out.push_back(']');
  return out;
}

template <class K, class V, class H, class E, class A>
std::string go_v(const std::unordered_map<K, V, H, E, A>& m) {
  std::vector<const typename std::unordered_map<K, V, H, E, A>::value_type*> items;
  items.reserve(m.size());
  for (const auto& kv : m) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out = "map[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += go_v(items[i]->first);
    out.push_back(':');
    out += go_v(items[i]->second);
  }
  out.push_back(']');
  return out;
}

// ---- Environment expansion ------------------------------------------------------------------

// os.Expand: replaces $NAME and ${NAME} using `lookup` (nullopt and unset read as empty).
// $ followed by one of * # $ @ ! ? - or a digit names that one character; "${}" and an
// unterminated "${" are dropped; a "$" followed by anything else (or nothing) stays.
std::string expand_env(std::string_view s,
                       const std::function<std::optional<std::string>(std::string_view)>& lookup);
// os.ExpandEnv: expand_env over the process environment.
std::string expand_env_os(std::string_view s);

}  // namespace malvoss::platform
