// Task-worker deployments (tovrin_worker_deployment): one per AI teammate, numbered from 1
// within the organisation (worker 1 is its default worker). Reads see live rows only.
//
// Functions that reach a deployment by its own id or by its assistant take `Unscoped`: they add
// no organisation condition, so the caller must have tied the id to its organisation (or, as
// the reconciler does with list_worker_deployments_by_statuses, works across organisations).
// update_worker_deployment writes the record by its id alone (the record carries its org_id).
// The two marks set their columns without touching updated_at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/scope.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/catalogue.hpp"

namespace malvoss::infra::db {

inline constexpr std::string_view kWorkerDeploymentProvisioning = "provisioning";

platform::Status create_worker_deployment(const platform::Context& ctx, const platform::sql::Db& db,
                                          types::WorkerDeployment& deployment);
platform::Result<std::optional<types::WorkerDeployment>> get_worker_deployment_by_assistant_id(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t assistant_id);
platform::Result<std::optional<types::WorkerDeployment>> get_worker_deployment_by_org_worker_id(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id, std::uint64_t worker_id);
// Worker 1 of the organisation.
platform::Result<std::optional<types::WorkerDeployment>> get_default_worker_deployment(const platform::Context& ctx,
                                                                                      const platform::sql::Db& db,
                                                                                      std::uint64_t org_id);
// The assistant of worker 1; 0 when the organisation has none.
platform::Result<std::uint64_t> get_default_assistant_id_by_org(const platform::Context& ctx,
                                                                const platform::sql::Db& db, std::uint64_t org_id);
// One more than the highest worker id among the organisation's live deployments (1 for none).
// Nothing is reserved: of two concurrent callers, the second insert of the same number meets
// the unique (org_id, worker_id) index -- which also keeps the numbers of deleted deployments.
platform::Result<std::uint64_t> next_worker_id(const platform::Context& ctx, const platform::sql::Db& db,
                                               std::uint64_t org_id);
// Live deployments in any of the statuses (none: every one), least recently updated first.
platform::Result<std::vector<types::WorkerDeployment>> list_worker_deployments_by_statuses(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::span<const std::string> statuses);
// Whole-record save: every column of the live row with the record's id; id 0 inserts; a
// deployment deleted meanwhile fails with ErrRecordDeleted rather than coming back.
platform::Status update_worker_deployment(const platform::Context& ctx, const platform::sql::Db& db,
                                          types::WorkerDeployment& deployment);
// status "provisioning", the token hash, no last error, last_started_at = last_reconciled_at = now.
platform::Status mark_worker_deployment_started(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                                std::uint64_t id, std::string_view bootstrap_token_hash);
// The status and last error given, last_reconciled_at = now.
platform::Status mark_worker_deployment_status(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                               std::uint64_t id, std::string_view status,
                                               std::string_view last_error);
// The worker id serving the assistant with this public id; fails with "publicID is empty",
// "digital assistant not found: <id>" or "worker deployment not found for assistant: <id>".
platform::Result<std::uint64_t> get_worker_id_by_assistant_public_id(const platform::Context& ctx,
                                                                     const platform::sql::Db& db, Unscoped,
                                                                     std::string_view public_id);

}  // namespace malvoss::infra::db
