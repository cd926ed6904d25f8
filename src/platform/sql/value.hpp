// Bound statement parameters.
//
// Statements take their values only as parameters, never spliced into the text. A Value is
// built implicitly from the usual C++ types, so call sites read
// `db.exec(ctx, "update t set name = ? where id = ?", {name, id})`.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.hpp"

namespace malvoss::platform::sql {

// Binary data: bound as a BLOB / bytea rather than as text.
struct Blob {
  std::string data;
  friend bool operator==(const Blob&, const Blob&) = default;
};

class Value {
 public:
  enum class Kind { null, boolean, int64, uint64, float64, text, blob, time, list };

  Value() noexcept = default;  // NULL
  Value(std::nullptr_t) noexcept {}
  Value(std::nullopt_t) noexcept {}
  Value(bool v) noexcept : kind_(Kind::boolean), i_(v ? 1 : 0) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, char8_t>)
  Value(I v) noexcept {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::int64;
      i_ = static_cast<std::int64_t>(v);
    } else if (static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(INT64_MAX)) {
      kind_ = Kind::int64;
      i_ = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::uint64;  // refused when bound: no database column holds it as a number
      i_ = static_cast<std::int64_t>(v);
    }
  }
  Value(double v) noexcept : kind_(Kind::float64), d_(v) {}
  Value(float v) noexcept : kind_(Kind::float64), d_(v) {}
  Value(std::string v) : kind_(Kind::text), s_(std::move(v)) {}
  Value(std::string_view v) : kind_(Kind::text), s_(v) {}
  Value(const char* v) : kind_(v ? Kind::text : Kind::null), s_(v ? v : "") {}
  Value(Blob v) : kind_(Kind::blob), s_(std::move(v.data)) {}
  Value(TimePoint v) noexcept : kind_(Kind::time), t_(v) {}
  template <class T>
  Value(const std::optional<T>& v) : Value(v ? Value(*v) : Value()) {}

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  // Secret values are bound as usual but never written into statement logs.
  bool is_secret() const noexcept { return secret_; }

  bool as_bool() const noexcept { return i_ != 0; }
  std::int64_t as_int64() const noexcept { return i_; }
  std::uint64_t as_uint64() const noexcept { return static_cast<std::uint64_t>(i_); }
  double as_double() const noexcept { return d_; }
  const std::string& as_string() const noexcept { return s_; }  // text and blob
  TimePoint as_time() const noexcept { return t_; }
  const std::vector<Value>& as_list() const noexcept;

  friend Value secret(Value v);
  friend Value list(std::vector<Value> items);

 private:
  Kind kind_ = Kind::null;
  bool secret_ = false;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  TimePoint t_{};
  std::shared_ptr<const std::vector<Value>> list_;
};

using Args = std::vector<Value>;

// Marks a value as a credential: the statement log shows '***' in its place.
Value secret(Value v);

// A list bound to one placeholder, which expands to one placeholder per item:
// "id IN (?)" with list({1, 2, 3}) runs "id IN (?, ?, ?)". An empty list expands to NULL, so
// "IN (?)" then matches no row.
Value list(std::vector<Value> items);
template <class Range>
  requires requires(const Range& r) { r.begin(); r.end(); }
Value list_of(const Range& items) {
  std::vector<Value> out;
  for (const auto& item : items) out.emplace_back(item);
  return list(std::move(out));
}

}  // namespace malvoss::platform::sql
