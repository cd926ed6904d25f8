// The migration run as the server performs it at start: every step, with the permission and
// LLM-model backfills of this room installed into the run's hooks.
#pragma once

#include "infra/db/migrate.hpp"

namespace malvoss::infra::db {

MigrationOptions server_migration_options(LogFn log, const platform::Clock* clock = nullptr);

}  // namespace malvoss::infra::db
