// The model-migration loop: brings each declared table to its declaration, in order.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/schema.hpp"

namespace malvoss::core::dbtools {

using LogFn = std::function<void(platform::sql::LogLevel, const std::string&)>;

// auto_migrate of every table in order. The first failure is logged as
// "[init-db] auto migrate types.<Record> failed, <error>" and returned; later tables are not
// touched.
platform::Status init_model(const platform::Context& ctx, const platform::sql::Db& db,
                            std::span<const platform::sql::TableDef* const> tables, const LogFn& log = {});

}  // namespace malvoss::core::dbtools
