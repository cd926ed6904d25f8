/*
 * Stores and finds worker deployments, and records how far starting one has got. Lookups
 * distinguish a failed query, returned as an error, from an absent row, returned as an empty
 * optional; the helpers built on them turn absence into either 0 or an error. Creation and
 * whole-record saves take the caller's record, while the two marks write only their own columns by
 * id. Their timestamps come from the clock of the database handle, so a handle with its own clock
 * controls them.
 */
#include "infra/db/dao_support.hpp"
#include "infra/db/worker_deployment_dao.hpp"

#include <chrono>

#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/save.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using types::WorkerDeployment;

namespace {

using detail::done;

// The handle's clock, to the microsecond as PostgreSQL keeps it.
platform::TimePoint now_of(const sql::Db& db) {
  // A clock set in the handle's options wins; the system clock is the fallback.
  platform::Clock& clock = db.options().clock ? *db.options().clock : platform::system_clock();
  // Dropping the finer digits here means the value written equals the one read back: 12.3456789 s
  // becomes 12.345678 s.
  return std::chrono::floor<std::chrono::microseconds>(clock.now());
}

}  // namespace

Status create_worker_deployment(const Context& ctx, const sql::Db& db, WorkerDeployment& deployment) {
  return sql::create(ctx, db, deployment);
}

Result<std::optional<WorkerDeployment>> get_worker_deployment_by_assistant_id(const Context& ctx, const sql::Db& db,
                                                                              Unscoped, std::uint64_t assistant_id) {
  return sql::first<WorkerDeployment>(ctx, db, sql::where("digital_assistant_id = ?", {assistant_id}));
}

Result<std::optional<WorkerDeployment>> get_worker_deployment_by_org_worker_id(const Context& ctx, const sql::Db& db,
                                                                               std::uint64_t org_id,
                                                                               std::uint64_t worker_id) {
  return sql::first<WorkerDeployment>(ctx, db, sql::where("org_id = ? AND worker_id = ?", {org_id, worker_id}));
}

Result<std::optional<WorkerDeployment>> get_default_worker_deployment(const Context& ctx, const sql::Db& db,
                                                                      std::uint64_t org_id) {
  return get_worker_deployment_by_org_worker_id(ctx, db, org_id, 1);
}

Result<std::uint64_t> get_default_assistant_id_by_org(const Context& ctx, const sql::Db& db, std::uint64_t org_id) {
  auto dep = get_default_worker_deployment(ctx, db, org_id);
  if (!dep) return fail(dep.error());
  // The outer result has been checked, so this tests the optional inside it: no default deployment
  // is a successful 0, not an error.
  return *dep ? (*dep)->digital_assistant_id : 0;
}

Result<std::uint64_t> next_worker_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id) {
  // MAX over no rows is NULL, which COALESCE turns into 0, so the first number is 1. Live workers
  // 1, 2 and 5 give 6: gaps are not filled.
  auto row = db.query_row(ctx,
                          "SELECT COALESCE(MAX(worker_id), 0) FROM tovrin_worker_deployment"
                          " WHERE org_id = ? AND deleted_at IS NULL",
                          {org_id});
  if (!row) return fail(row.error());
  auto max = row->get<std::uint64_t>(0);
  if (!max) return fail(max.error());
  return *max + 1;
}

Result<std::vector<WorkerDeployment>> list_worker_deployments_by_statuses(const Context& ctx, const sql::Db& db,
                                                                          Unscoped,
                                                                          std::span<const std::string> statuses) {
  sql::Query q;
  // Without statuses the query keeps no status condition at all, rather than an IN over an empty
  // list that would match nothing.
  if (!statuses.empty()) q = sql::where("status IN (?)", {sql::list_of(statuses)});
  // The id settles ties between equal updated_at values, so the order is repeatable.
  q.order = "updated_at ASC, id ASC";
  return sql::find<WorkerDeployment>(ctx, db, q);
}

Status update_worker_deployment(const Context& ctx, const sql::Db& db, WorkerDeployment& deployment) {
  return save_live(ctx, db, deployment);
}

Status mark_worker_deployment_started(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id,
                                      std::string_view bootstrap_token_hash) {
  // Read once, so last_started_at and last_reconciled_at hold exactly the same instant.
  const platform::TimePoint now = now_of(db);
  return done(sql::update<WorkerDeployment>(
      ctx, db, sql::where("id = ?", {id}),
      {sql::set("status", kWorkerDeploymentProvisioning), sql::set("bootstrap_token_hash", bootstrap_token_hash),
       sql::set("last_error", ""), sql::set("last_started_at", now), sql::set("last_reconciled_at", now)},
      {.touch_updated_at = false}));
}

Status mark_worker_deployment_status(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id,
                                     std::string_view status, std::string_view last_error) {
  // Leaving updated_at alone keeps the deployment's place in list_worker_deployments_by_statuses,
  // which sorts by that column. The last error is overwritten on each call, so passing an empty
  // one clears it.
  return done(sql::update<WorkerDeployment>(
      ctx, db, sql::where("id = ?", {id}),
      {sql::set("status", status), sql::set("last_error", last_error), sql::set("last_reconciled_at", now_of(db))},
      {.touch_updated_at = false}));
}

Result<std::uint64_t> get_worker_id_by_assistant_public_id(const Context& ctx, const sql::Db& db, Unscoped,
                                                           std::string_view public_id) {
  // Refused before any query is made. The two lookups that follow run in sequence, because the
  // deployment is keyed by the assistant's internal id and not by its public one.
  if (public_id.empty()) return fail("publicID is empty");
  auto assistant = get_digital_assistant_by_public_id(ctx, db, unscoped, public_id);
  if (!assistant) return fail(assistant.error());
  if (!*assistant) return fail("digital assistant not found: " + std::string(public_id));
  auto dep = get_worker_deployment_by_assistant_id(ctx, db, unscoped, (*assistant)->id);
  if (!dep) return fail(dep.error());
  if (!*dep) return fail("worker deployment not found for assistant: " + std::string(public_id));
  return (*dep)->worker_id;
}

}  // namespace malvoss::infra::db
