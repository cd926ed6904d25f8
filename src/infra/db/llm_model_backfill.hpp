// Steps 12 to 15 of the migration run: every organisation gets its copies of organisation 1's
// system LLM models, the translation model is marked, every known organisation gets a model of
// each purpose, each purpose converges to at most one default, and organisation 1's system
// conversation models keep their display name.
//
// Each step logs its failures at warn level and reports success, so the run always goes on. The
// copies skip a (org_id, code) pair that exists already, so the steps repeat without effect
// (the name sync rewrites the same name).
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

#include "infra/db/migrate.hpp"
#include "infra/db/permission_backfill.hpp"

namespace malvoss::infra::db {

// Fills the hooks of steps 12 to 15 of `later`.
void install_llm_model_backfills(LaterBackfills& later, BackfillEnv env);

// ---- Steps, exposed for tests ----

// 12: live organisations other than 1 without a live system model get every live system model
// of organisation 1 (purpose left to its default "conversation"; step 14 marks translation).
Status backfill_system_llm_models_for_orgs(const Context& ctx, const sql::Db& db, const BackfillEnv& env);
// 13: the same for organisations known only from live digital assistants.
Status backfill_system_llm_models_for_assistant_orgs(const Context& ctx, const sql::Db& db, const BackfillEnv& env);
// 14: live models with code "llm_translation" get purpose "translation".
Status backfill_llm_model_purpose(const Context& ctx, const sql::Db& db, const BackfillEnv& env);
// 15: copies per missing purpose, default convergence, name sync.
Status backfill_llm_model_class_defaults(const Context& ctx, const sql::Db& db, const BackfillEnv& env);

// Organisation 1, the organisations of live models, live organisations and live assistants' ones;
// a failing query leaves its part out.
std::set<std::uint64_t> collect_all_org_ids(const Context& ctx, const sql::Db& db);
// At most one default among the organisation's live models of the purpose: with several, the
// system one or else the most recently updated stays; with none, the first active model
// (system first, most recently updated, lowest id) becomes it.
Status converge_purpose_default(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                std::string_view purpose);

}  // namespace malvoss::infra::db
