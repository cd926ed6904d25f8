// Whole-record saves that never bring a deleted row back.
//
// A save writes every column of the record (zero values included) to the live row with the
// record's id and stamps updated_at; a record with id 0 is inserted. When no live row has the
// id, the record is inserted with that id -- unless a soft-deleted row holds it: then the save
// fails with ErrRecordDeleted and changes nothing. So a record read before another request
// deleted its row cannot revive that row by being saved afterwards.
#pragma once

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

inline const platform::Error ErrRecordDeleted = platform::Error::make("record has been deleted");

namespace detail {
platform::Status save_live(const platform::Context& ctx, const platform::sql::Db& db,
                           const platform::sql::TableDef& table, void* record);
}  // namespace detail

template <platform::sql::Record T>
platform::Status save_live(const platform::Context& ctx, const platform::sql::Db& db, T& record) {
  return detail::save_live(ctx, db, T::table().def(), &record);
}

}  // namespace malvoss::infra::db
