// One page of a list and the total the list's condition selects.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::infra::db {

// A page query's order entry that is not "column", "column ASC" or "column DESC" over the
// list's table.
inline const platform::Error ErrInvalidOrder = platform::Error::make("invalid order entry");

template <class T>
struct Page {
  std::vector<T> rows{};
  std::int64_t total = 0;
};

}  // namespace malvoss::infra::db
