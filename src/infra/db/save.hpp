// Whole-record saves that never bring a deleted row back: sql::save itself refuses a row that
// was soft-deleted (ErrRecordDeleted), so a record read before another request deleted its row
// cannot revive that row by being saved afterwards.
#pragma once

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

inline const platform::Error& ErrRecordDeleted = platform::sql::ErrRecordDeleted;

template <platform::sql::Record T>
platform::Status save_live(const platform::Context& ctx, const platform::sql::Db& db, T& record) {
  return platform::sql::save(ctx, db, record);
}

}  // namespace malvoss::infra::db
