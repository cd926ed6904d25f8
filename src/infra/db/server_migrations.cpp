/*
 * Builds the options for the server's migration run: both backfill installers add to the same
 * options.later, each with its own BackfillEnv of this log and clock.
 */
#include "infra/db/server_migrations.hpp"

#include "infra/db/llm_model_backfill.hpp"
#include "infra/db/permission_backfill.hpp"

namespace malvoss::infra::db {

MigrationOptions server_migration_options(LogFn log, const platform::Clock* clock) {
  MigrationOptions options;
  options.log = log;
  options.clock = clock;
  install_llm_model_backfills(options.later, BackfillEnv{log, clock});
  install_permission_backfills(options.later, BackfillEnv{log, clock});
  return options;
}

}  // namespace malvoss::infra::db
