/*
 * Runs auto_migrate over the tables in the order given and stops at the first failure without
 * undoing earlier tables; an empty span succeeds.
 */
#include "core/dbtools/init_model.hpp"

#include <fmt/format.h>

namespace malvoss::core::dbtools {

platform::Status init_model(const platform::Context& ctx, const platform::sql::Db& db,
                            std::span<const platform::sql::TableDef* const> tables, const LogFn& log) {
  for (const platform::sql::TableDef* t : tables) {
    if (auto st = platform::sql::auto_migrate(ctx, db, *t); !st) {
      // An empty LogFn is the default, and calling one would throw.
      if (log) {
        log(platform::sql::LogLevel::error,
            fmt::format("[init-db] auto migrate types.{} failed, {}", t->record_name, st.error().message()));
      }
      return st;
    }
  }
  return {};
}

}  // namespace malvoss::core::dbtools
