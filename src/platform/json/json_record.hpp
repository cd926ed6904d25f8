// Records: declare a struct's JSON members once, get encode and lenient decode from it.
//
//   struct FrameError {
//     std::string code;
//     std::string message;
//     static constexpr auto json_record() {
//       using T = FrameError;
//       return json::record("FrameError", json::field("code", &T::code),
//                           json::field("message", &T::message));
//     }
//   };
//   template <class Body>
//   struct Envelope {
//     std::string id;
//     TimePoint created_at;
//     Body body;
//     json::RawJson metadata;                     // pre-encoded member
//     std::vector<std::string> tags;              // [] when empty
//     std::optional<FrameError> error;            // absent vs present
//     static constexpr auto json_record() {
//       using T = Envelope;
//       return json::record("Envelope", json::field("id", &T::id),
//                           json::field("created_at", &T::created_at),
//                           json::field("body", &T::body),
//                           json::field("metadata", &T::metadata, json::omitempty),
//                           json::field("tags", &T::tags),
//                           json::field("error", &T::error, json::omitempty));
//     }
//   };
//   Result<std::string> s = json::encode(env);          // compact, HTML-escaped
//   Result<std::string> f = json::encode_indent(env);   // two-space file layout
//   Result<Envelope<Body>> e = json::decode<Envelope<Body>>(text);
//
// Members are written in the declared order. The record name appears in decode errors
// ("json: cannot unmarshal number 1.5 into Go struct field FrameError.code of type string").
//
// Flags per field:
//   omitempty      drop the member when it is "", 0, false, an absent optional, an empty
//                  list/map/bytes, empty RawJson or a null tree; a nested record and a time are
//                  never dropped (as in Go).
//   null_if_empty  an empty list, map or byte field is written as null (a Go nil slice)
//                  instead of [] / {} / "". Without it an empty list is [].
//   required       a binding rule, checked only by decode_required_into (see there); plain
//                  decoding ignores it. A field may also carry the name its rule's error texts
//                  print (field(key, &T::m, required, "AppID")); without one they print the key.
//
// Field types: std::string, std::string_view (encode only), bool, every integer type (not
// char), double, float, std::optional<T> (absent = nullopt; null also gives nullopt),
// std::shared_ptr<T> (a Go pointer: nullptr is null), std::vector<T>,
// std::map<std::string, T> (keys sorted), nested records, RawJson, Bytes (base64), TimePoint
// (RFC 3339 nanoseconds in UTC; kZeroTime from time.hpp is "0001-01-01T00:00:00Z"),
// boost::json::value and boost::json::object (include <boost/json/value.hpp>), and anything
// with a json::Codec specialisation (see the built-in ones below for the four functions it needs).
//
// Decoding: unknown members are ignored; member names match exactly first, then
// case-insensitively (first declared field wins); null leaves a field untouched (an optional
// becomes nullopt, a list or map is cleared, RawJson holds "null"); a value of the wrong kind,
// a fractional or out-of-range number for an integer records the first such error and decoding
// carries on, so decode_into() leaves what it could read in the target.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/time/zoned_time.hpp"

namespace malvoss::platform::json {

inline constexpr unsigned omitempty = 1u;
inline constexpr unsigned null_if_empty = 2u;
inline constexpr unsigned required = 4u;

// Specialise for a type to make it a field type:
//   static bool empty(const T&);                       // for omitempty
//   static void write(Writer&, const T&, unsigned flags);
//   static void read(Reader&, T&);                     // handles null and mismatches
//   static std::string type_name();                    // for error texts
template <class T, class Enable = void>
struct Codec;

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags;
  std::string_view name;  // what error texts call the field; empty: the key
  bool plain_key = false;  // the key is written as it is under every option (no escaping)
  constexpr std::string_view display_name() const { return name.empty() ? key : name; }
};

// Printable ASCII that neither JSON nor the HTML-safe form escapes.
constexpr bool key_needs_no_escape(std::string_view k) {
  for (const char c : k) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, unsigned flags = 0) {
  return {key, member, flags, {}, key_needs_no_escape(key)};
}

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, unsigned flags, std::string_view name) {
  return {key, member, flags, name, key_needs_no_escape(key)};
}

template <class C, class... M>
struct Record {
  std::string_view name;
  std::tuple<Field<C, M>...> fields;
};

template <class C, class... M>
constexpr Record<C, M...> record(std::string_view name, Field<C, M>... fields) {
  return {name, {fields...}};
}

template <class T>
concept JsonRecord = requires { T::json_record(); };

// Go's case-insensitive member match (ASCII folding plus the Kelvin sign and long s).
bool fold_key_equal(std::string_view declared, std::string_view input) noexcept;
bool is_null(const boost::json::value& v) noexcept;
bool is_empty(const boost::json::object& v) noexcept;

// ---- Top-level calls ----

template <class T>
Status encode_to(std::string& out, const T& v, const EncodeOptions& opts = {}) {
  const std::size_t mark = out.size();
  Writer w(out, opts);
  Codec<T>::write(w, v, 0);
  if (auto s = w.finish(); !s) {
    out.resize(mark);
    return s;
  }
  return {};
}

template <class T>
Result<std::string> encode(const T& v, const EncodeOptions& opts = {}) {
  std::string out;
  out.reserve(256);
  if (auto s = encode_to(out, v, opts); !s) return fail(s.error());
  return out;
}

template <class T>
Result<std::string> encode_indent(const T& v, EncodeOptions opts = {}) {
  opts.indent = true;
  return encode(v, opts);
}

// Decodes into `out` (not reset first). On a syntax error nothing is read; on a type error the
// rest is still read and the first error returned.
template <class T>
Status decode_into(std::string_view text, T& out, const DecodeOptions& opts = {}) {
  auto end = scan(text, opts);
  if (!end) return fail(end.error());
  Reader r(text.substr(0, *end));
  Codec<T>::read(r, out);
  return r.status();
}

// As decode_into, for text that scan() has already accepted (a value read out of a checked
// document, such as a RawJson member): its syntax is not checked again. Empty text is no value.
template <class T>
Status decode_checked_into(std::string_view checked, T& out) {
  if (checked.empty()) return fail(ErrNoValue);
  Reader r(checked);
  Codec<T>::read(r, out);
  return r.status();
}

template <class T>
Result<T> decode(std::string_view text, const DecodeOptions& opts = {}) {
  T v{};
  if (auto s = decode_into(text, v, opts); !s) return fail(s.error());
  return v;
}

// As decode_into, then the `required` rule of a record's top-level fields (not of nested
// records nor list elements). A string, number or bool field must be non-zero ("", 0 and false
// fail, however they came); any other field must be non-empty or have been given a value other
// than null (so an empty list passes, a missing or null one fails; a nested record is never
// empty and always passes). A syntax or type error is
// returned first and skips the rule. On a rule failure `unmet` lists the display names of the
// failing fields in declared order and the Status is ErrRequiredUnmet; `out` holds the decoded
// values either way.
template <JsonRecord T>
Status decode_required_into(std::string_view text, T& out, std::vector<std::string_view>& unmet,
                            const DecodeOptions& opts = {});

inline const Error ErrRequiredUnmet = Error::make("json: required field missing");

// ---- Built-in codecs ----

template <>
struct Codec<std::string> {
  static bool empty(const std::string& v) { return v.empty(); }
  static void write(Writer& w, const std::string& v, unsigned) { w.string(v); }
  static void read(Reader& r, std::string& v) { r.read(v); }
  static std::string type_name() { return "string"; }
};

// A view of text the record does not own, written as a string: for an answer built from data
// that outlives its encoding (settings, the request's own fields), without copying it. Encode
// only: a decoder has nothing a view could keep pointing into.
template <>
struct Codec<std::string_view> {
  static bool empty(std::string_view v) { return v.empty(); }
  static void write(Writer& w, std::string_view v, unsigned) { w.string(v); }
  static std::string type_name() { return "string"; }
};

// Prepared text the record does not own (encode only, as a view): nullptr is null, and empty
// for omitempty as the empty text is.
template <>
struct Codec<const QuotedText*> {
  static bool empty(const QuotedText* v) { return v == nullptr || v->text().empty(); }
  static void write(Writer& w, const QuotedText* v, unsigned) {
    if (v) {
      w.string(*v);
    } else {
      w.null();
    }
  }
  static std::string type_name() { return "string"; }
};

template <>
struct Codec<bool> {
  static bool empty(bool v) { return !v; }
  static void write(Writer& w, bool v, unsigned) { w.boolean(v); }
  static void read(Reader& r, bool& v) { r.read(v); }
  static std::string type_name() { return "bool"; }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
           !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
           !std::same_as<T, wchar_t>)
struct Codec<T> {
  static bool empty(T v) { return v == 0; }
  static void write(Writer& w, T v, unsigned) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(static_cast<std::int64_t>(v));
    } else {
      w.uinteger(static_cast<std::uint64_t>(v));
    }
  }
  static void read(Reader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x = 0;
      if (r.read_signed(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &type_name))
        v = static_cast<T>(x);
    } else {
      std::uint64_t x = 0;
      if (r.read_unsigned(x, std::numeric_limits<T>::max(), &type_name)) v = static_cast<T>(x);
    }
  }
  static std::string type_name() {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  }
};

template <class T>
  requires std::floating_point<T>
struct Codec<T> {
  static_assert(sizeof(T) <= sizeof(double), "long double has no JSON form");
  static bool empty(T v) { return v == 0; }
  static void write(Writer& w, T v, unsigned) {
    if constexpr (std::is_same_v<T, float>) {
      w.number32(v);
    } else {
      w.number(v);
    }
  }
  static void read(Reader& r, T& v) { r.read(v); }
  static std::string type_name() { return std::is_same_v<T, float> ? "float32" : "float64"; }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
  static void write(Writer& w, const std::optional<T>& v, unsigned flags) {
    if (!v) {
      w.null();
    } else {
      Codec<T>::write(w, *v, flags);
    }
  }
  static void read(Reader& r, std::optional<T>& v) {
    if (r.peek() == Kind::null) {
      r.null();
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Codec<T>::read(r, *v);
  }
  static std::string type_name() { return Codec<T>::type_name(); }
};

// A Go pointer member: nullptr is null (and empty for omitempty); decoding an object into
// nullptr allocates the value first, null resets it.
template <class T>
struct Codec<std::shared_ptr<T>> {
  static bool empty(const std::shared_ptr<T>& v) { return v == nullptr; }
  static void write(Writer& w, const std::shared_ptr<T>& v, unsigned flags) {
    if (!v) {
      w.null();
    } else {
      Codec<std::remove_const_t<T>>::write(w, *v, flags);
    }
  }
  static void read(Reader& r, std::shared_ptr<T>& v) {
    if (r.peek() == Kind::null) {
      r.null();
      v.reset();
      return;
    }
    auto fresh = v ? std::make_shared<std::remove_const_t<T>>(*v) : std::make_shared<std::remove_const_t<T>>();
    Codec<std::remove_const_t<T>>::read(r, *fresh);
    v = std::move(fresh);
  }
  static std::string type_name() { return "*" + Codec<std::remove_const_t<T>>::type_name(); }
};

template <class T, class A>
struct Codec<std::vector<T, A>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  using V = std::vector<T, A>;
  static bool empty(const V& v) { return v.empty(); }
  static void write(Writer& w, const V& v, unsigned flags) {
    if (v.empty() && (flags & null_if_empty)) {
      w.null();
      return;
    }
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e, 0);
    w.end_array();
  }
  static void read(Reader& r, V& v) {
    switch (r.peek()) {
      case Kind::null:
        r.null();
        v.clear();
        return;
      case Kind::array:
        break;
      default:
        r.mismatch(&type_name);
        return;
    }
    v.clear();
    r.begin_array();
    while (r.next_element()) Codec<T>::read(r, v.emplace_back());
  }
  static std::string type_name() { return "[]" + Codec<T>::type_name(); }
};

template <>
struct Codec<Bytes> {
  static bool empty(const Bytes& v) { return v.empty(); }
  static void write(Writer& w, const Bytes& v, unsigned flags) {
    if (v.empty() && (flags & null_if_empty)) {
      w.null();
    } else {
      w.bytes(v.data(), v.size());
    }
  }
  static void read(Reader& r, Bytes& v) { r.read(v); }
  static std::string type_name() { return "[]uint8"; }
};

template <class T, class Cmp, class A>
struct Codec<std::map<std::string, T, Cmp, A>> {
  using M = std::map<std::string, T, Cmp, A>;
  static_assert(std::is_same_v<Cmp, std::less<std::string>> || std::is_same_v<Cmp, std::less<>>,
                "map keys are written in byte order");
  static bool empty(const M& v) { return v.empty(); }
  static void write(Writer& w, const M& v, unsigned flags) {
    if (v.empty() && (flags & null_if_empty)) {
      w.null();
      return;
    }
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e, 0);
    }
    w.end_object();
  }
  static void read(Reader& r, M& v) {
    switch (r.peek()) {
      case Kind::null:
        r.null();
        v.clear();
        return;
      case Kind::object:
        break;
      default:
        r.mismatch(&type_name);
        return;
    }
    r.begin_object();
    std::string_view key;
    while (r.next_key(key)) {
      std::string k(key);
      T e{};
      Codec<T>::read(r, e);
      v.insert_or_assign(std::move(k), std::move(e));
    }
  }
  static std::string type_name() { return "map[string]" + Codec<T>::type_name(); }
};

template <>
struct Codec<RawJson> {
  static bool empty(const RawJson& v) { return v.empty(); }
  static void write(Writer& w, const RawJson& v, unsigned) {
    if (v.empty()) {
      w.null();
    } else {
      w.raw(v.text);
    }
  }
  static void read(Reader& r, RawJson& v) { r.read(v); }
  static std::string type_name() { return "json.RawMessage"; }
};

template <>
struct Codec<TimePoint> {
  static bool empty(const TimePoint&) { return false; }
  static void write(Writer& w, const TimePoint& v, unsigned) { w.time(v); }
  static void read(Reader& r, TimePoint& v) { r.read(v); }
  static std::string type_name() { return "time.Time"; }
};

template <>
struct Codec<ZonedTime> {
  static bool empty(const ZonedTime&) { return false; }
  static void write(Writer& w, const ZonedTime& v, unsigned) { w.time(v); }
  static void read(Reader& r, ZonedTime& v) { r.read(v); }
  static std::string type_name() { return "time.Time"; }
};

template <>
struct Codec<boost::json::value> {
  static bool empty(const boost::json::value& v) { return is_null(v); }
  static void write(Writer& w, const boost::json::value& v, unsigned) { w.value(v); }
  static void read(Reader& r, boost::json::value& v) { r.read(v); }
  static std::string type_name() { return "interface {}"; }
};

// Go's map[string]any: an object of any members. Wrap it in std::optional where a missing or
// null member (Go's nil map) differs from an empty one.
template <>
struct Codec<boost::json::object> {
  static bool empty(const boost::json::object& v) { return is_empty(v); }
  static void write(Writer& w, const boost::json::object& v, unsigned) { w.value(v); }
  static void read(Reader& r, boost::json::object& v) { r.read(v); }
  static std::string type_name() { return "map[string]interface {}"; }
};

template <JsonRecord T>
struct Codec<T> {
  static constexpr auto rec = T::json_record();
  static constexpr std::size_t size = std::tuple_size_v<decltype(rec.fields)>;
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      rec.fields);

  static bool empty(const T&) { return false; }
  static std::string type_name() { return std::string(rec.name); }

  static void write(Writer& w, const T& v, unsigned) {
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, rec.fields);
    w.end_object();
  }

  static void read(Reader& r, T& v) { read_noting(r, v, nullptr); }

  // As read; `given[i]` becomes true when field i is given a value other than null.
  static void read_noting(Reader& r, T& v, std::array<bool, size>* given) {
    switch (r.peek()) {
      case Kind::null:
        r.null();
        return;
      case Kind::object:
        break;
      default:
        r.mismatch(&type_name);
        return;
    }
    r.begin_object();
    std::string_view key;
    while (r.next_key(key)) {
      const std::size_t i = match(key);
      if (i == size) {
        r.skip();
        continue;
      }
      if (given && r.peek() != Kind::null) (*given)[i] = true;
      const std::string_view outer = r.struct_name();
      r.push_field(rec.name, keys[i]);
      read_at(r, v, i, std::make_index_sequence<size>{});
      r.pop_field(outer);
    }
  }

  static void collect_unmet(const T& v, const std::array<bool, size>& given, std::vector<std::string_view>& unmet) {
    std::size_t i = 0;
    std::apply([&](const auto&... f) { (check_required(v, f, given[i++], unmet), ...); }, rec.fields);
  }

  // The field a member name reads into: an exact match first, then Go's folded one; size if none.
  static std::size_t match(std::string_view key) {
    for (std::size_t i = 0; i < size; ++i)
      if (keys[i] == key) return i;
    for (std::size_t i = 0; i < size; ++i)
      if (fold_key_equal(keys[i], key)) return i;
    return size;
  }

 private:
  template <class M>
  static void write_field(Writer& w, const T& v, const Field<T, M>& f) {
    const M& m = v.*f.member;
    if ((f.flags & omitempty) && Codec<M>::empty(m)) return;
    if (f.plain_key) {
      w.plain_key(f.key);
    } else {
      w.key(f.key);
    }
    Codec<M>::write(w, m, f.flags);
  }

  template <std::size_t... I>
  static void read_at(Reader& r, T& v, std::size_t i, std::index_sequence<I...>) {
    (void)((I == i ? (read_member(r, v, std::get<I>(rec.fields)), true) : false) || ...);
  }
  template <class M>
  static void read_member(Reader& r, T& v, const Field<T, M>& f) {
    Codec<M>::read(r, v.*f.member);
  }

  template <class M>
  static void check_required(const T& v, const Field<T, M>& f, bool given, std::vector<std::string_view>& unmet) {
    if (!(f.flags & required)) return;
    constexpr bool scalar = std::is_arithmetic_v<M> || std::is_same_v<M, std::string>;
    const bool empty = Codec<M>::empty(v.*f.member);
    if (scalar ? empty : (empty && !given)) unmet.push_back(f.display_name());
  }
};

template <JsonRecord T>
Status decode_required_into(std::string_view text, T& out, std::vector<std::string_view>& unmet,
                            const DecodeOptions& opts) {
  unmet.clear();
  auto end = scan(text, opts);
  if (!end) return fail(end.error());
  Reader r(text.substr(0, *end));
  std::array<bool, Codec<T>::size> given{};
  Codec<T>::read_noting(r, out, &given);
  if (auto st = r.status(); !st) return st;
  Codec<T>::collect_unmet(out, given, unmet);
  if (!unmet.empty()) return fail(ErrRequiredUnmet);
  return {};
}

}  // namespace malvoss::platform::json
