// Steps 16 to 22 of the migration run: the permission resources and role bindings that existing
// projects, tasks, files, artifacts, plugins and assistants lack.
//
// Each step first checks that the tables it reads and writes exist and otherwise does nothing.
// The set-based inserts are guarded by NOT EXISTS, so a step repeats without effect; the unique
// index on live resources stops a second resource should two runs overlap. Failures are logged
// at warn level and the run goes on, except in the task assignee step, whose error stops it.
// Plugins and assistants are handled one per transaction.
#pragma once

#include "infra/db/migrate.hpp"
#include "platform/base/clock.hpp"

namespace malvoss::infra::db {

struct BackfillEnv {
  LogFn log;
  // "Now" of the rows the steps insert; null: the system clock.
  const platform::Clock* clock = nullptr;
};

// Fills the hooks of steps 16 to 22 of `later`.
void install_permission_backfills(LaterBackfills& later, BackfillEnv env);

// ---- Steps, exposed for tests ----

Status backfill_project_resource_bindings(const Context& ctx, const sql::Db& db, const BackfillEnv& env);
Status verify_project_resource_bindings(const Context& ctx, const sql::Db& db, const BackfillEnv& env);
Status backfill_task_resources(const Context& ctx, const sql::Db& db, const BackfillEnv& env);
Status backfill_task_assignee_bindings(const Context& ctx, const sql::Db& db, const BackfillEnv& env);
Status backfill_file_artifact_resources(const Context& ctx, const sql::Db& db, const BackfillEnv& env);
Status backfill_plugin_resources(const Context& ctx, const sql::Db& db, const BackfillEnv& env);
Status backfill_digital_assistant_resources(const Context& ctx, const sql::Db& db, const BackfillEnv& env);

}  // namespace malvoss::infra::db
