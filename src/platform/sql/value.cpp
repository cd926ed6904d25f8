/*
 * Holds the Value functions that deal with the secret flag and with lists, whose items sit in a
 * shared immutable vector.
 */
#include "platform/sql/value.hpp"

namespace malvoss::platform::sql {

const std::vector<Value>& Value::as_list() const noexcept {
  // Static, so the returned reference outlives the call.
  static const std::vector<Value> empty;
  return list_ ? *list_ : empty;
}

Value secret(Value v) {
  v.secret_ = true;
  return v;
}

Value list(std::vector<Value> items) {
  Value v;
  v.kind_ = Value::Kind::list;
  v.list_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

}  // namespace malvoss::platform::sql
