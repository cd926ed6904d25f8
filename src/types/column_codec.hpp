// Conversions shared by the JSON column types of the records (internal to types/).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/record.hpp"

namespace malvoss::types::detail {

namespace sql = platform::sql;
namespace json = platform::json;
using platform::Result;
using platform::Status;

// "cannot scan <Go type> into <name>".
inline Status scan_error(const sql::Value& src, std::string_view name) {
  return platform::fail("cannot scan " + sql::scan_type_name(src) + " into " + std::string(name));
}

template <class T>
Result<sql::Value> json_value(const T& v) {
  auto s = json::encode(v);
  if (!s) return platform::fail(s.error());
  return sql::Value(std::move(*s));
}

inline bool is_bytes(const sql::Value& v) { return v.kind() == sql::Value::Kind::blob; }
inline bool is_bytes_or_text(const sql::Value& v) {
  return v.kind() == sql::Value::Kind::blob || v.kind() == sql::Value::Kind::text;
}

// A list written as NULL when empty, else its JSON array; read from NULL (empty) or bytes only.
template <class E>
Result<sql::Value> null_list_value(const std::vector<E>& v) {
  if (v.empty()) return sql::Value();
  return json_value(v);
}
template <class E>
Status bytes_list_scan(std::vector<E>& v, const sql::Value& src, std::string_view name) {
  if (src.is_null()) {
    v.clear();
    return {};
  }
  if (!is_bytes(src)) return scan_error(src, name);
  std::vector<E> fresh;
  if (auto st = json::decode_into(src.as_string(), fresh); !st) return st;
  v = std::move(fresh);
  return {};
}

// A list written as "[]" when empty, else its JSON array; read from NULL, bytes or text.
template <class E>
Result<sql::Value> array_list_value(const std::vector<E>& v) {
  if (v.empty()) return sql::Value(std::string("[]"));
  return json_value(v);
}
template <class E>
Status text_list_scan(std::vector<E>& v, const sql::Value& src, std::string_view name) {
  if (src.is_null()) {
    v.clear();
    return {};
  }
  if (!is_bytes_or_text(src)) return scan_error(src, name);
  std::vector<E> fresh;
  if (auto st = json::decode_into(src.as_string(), fresh); !st) return st;
  v = std::move(fresh);
  return {};
}

}  // namespace malvoss::types::detail
