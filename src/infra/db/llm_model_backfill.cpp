/*
 * Copies organisation 1's system models to other organisations, first with set-wise INSERT ...
 * SELECT statements and later row by row through the model functions, then settles the default
 * flags. The order counts: the set-wise copies leave the purpose to the column default, so
 * translation models have to be marked before the last step asks which purposes an organisation
 * lacks. That last step clones first and converges the defaults afterwards. The steps pass nothing
 * to each other except through the tables.
 */
#include "infra/db/llm_model_backfill.hpp"

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>

#include "infra/db/llm_model_dao.hpp"
#include "platform/sql/model.hpp"
#include "types/automation.hpp"

namespace malvoss::infra::db {

using platform::fail;
using types::LLMModel;

namespace {

constexpr std::string_view kPurposes[] = {kLLMPurposeConversation, kLLMPurposeTranslation};

// A null clock falls back to the system clock. The floor drops digits below a microsecond, the
// resolution of a PostgreSQL timestamp: 12.3456789 s becomes 12.345678 s.
TimePoint now_of(const BackfillEnv& env) {
  const platform::Clock& clock = env.clock ? *env.clock : platform::system_clock();
  return std::chrono::floor<std::chrono::microseconds>(clock.now());
}

void warn(const BackfillEnv& env, const std::string& line) {
  if (env.log) env.log(sql::LogLevel::warn, line);
}

// A lookup that fails counts like an absent table, so the caller skips that work and no warning is
// logged.
bool tables_exist(const Context& ctx, const sql::Db& db, std::initializer_list<std::string_view> tables) {
  for (auto t : tables) {
    auto has = sql::table_exists(ctx, db, t);
    if (!has || !*has) return false;
  }
  return true;
}

// Copies every live system model of organisation 1 into each organisation that `targets`
// (a SELECT of one column, "org_id", with its arguments) yields. The purpose is not copied.
Status copy_system_models(const Context& ctx, const sql::Db& db, const BackfillEnv& env, const std::string& targets,
                          sql::Args args) {
  // The two lists are paired by position in the INSERT ... SELECT, so a column added to one has to
  // be added to the other at the same place.
  constexpr const char* kCopied =
      "code, name, description, provider, model, base_url, base_url_has_v1, api_key_encrypted, api_key_masked,"
      " max_tokens, temperature, timeout_sec, status, is_default, is_system, config";
  constexpr const char* kFromSource =
      "m.code, m.name, m.description, m.provider, m.model, m.base_url, m.base_url_has_v1, m.api_key_encrypted,"
      " m.api_key_masked, m.max_tokens, m.temperature, m.timeout_sec, m.status, m.is_default, m.is_system, m.config";
  const TimePoint now = now_of(env);
  // Arguments follow the question marks in the text: the two time stamps of the SELECT list, those
  // inside `targets`, then the source filter. For the organisation step that gives now, now, 1,
  // true, 1, true.
  sql::Args all = {now, now};
  for (auto& a : args) all.push_back(std::move(a));
  all.emplace_back(kSystemOrgID);
  all.emplace_back(true);
  // ON 1 = 1 pairs each target with each source model: 3 organisations and 2 system models yield 6
  // rows. DO NOTHING drops single rows whose code the target holds, even on a soft-deleted row,
  // and inserts the rest.
  auto res = db.exec(ctx,
                     std::string("INSERT INTO tovrin_llm_model (org_id, ") + kCopied +
                         ", created_at, updated_at) SELECT t.org_id, " + kFromSource +
                         ", ?, ? FROM tovrin_llm_model m JOIN (" + targets +
                         ") t ON 1 = 1 WHERE m.org_id = ? AND m.is_system = ? AND m.deleted_at IS NULL"
                         " ON CONFLICT (org_id, code) DO NOTHING",
                     all);
  if (!res) return fail(res.error());
  return {};
}

// Organisations without a live system model, as a condition on `column`.
std::string lacks_system_model(std::string_view column) {
  // `column` becomes part of the SQL text, so it has to be a name fixed in the code. The caller
  // supplies true for the one question mark, at the matching place in its arguments.
  return fmt::format(
      "NOT EXISTS (SELECT 1 FROM tovrin_llm_model x WHERE x.org_id = {} AND x.is_system = ? AND x.deleted_at IS NULL)",
      column);
}

void add_ids(const Context& ctx, const sql::Db& db, std::set<std::uint64_t>& out, const std::string& q) {
  auto rows = db.query(ctx, q);
  if (!rows) return;
  for (const auto& row : *rows) {
    if (auto id = row.get<std::uint64_t>(0)) out.insert(*id);
  }
}

}  // namespace

Status backfill_system_llm_models_for_orgs(const Context& ctx, const sql::Db& db, const BackfillEnv& env) {
  if (!tables_exist(ctx, db, {"tovrin_llm_model", "tovrin_organization"})) return {};
  auto st = copy_system_models(ctx, db, env,
                               "SELECT o.id AS org_id FROM tovrin_organization o WHERE o.deleted_at IS NULL"
                               " AND o.id <> ? AND " + lacks_system_model("o.id"),
                               {kSystemOrgID, true});
  if (!st) warn(env, "[migration] backfillSystemLLMModelsForOrgs: " + st.error().message());
  return {};
}

Status backfill_system_llm_models_for_assistant_orgs(const Context& ctx, const sql::Db& db, const BackfillEnv& env) {
  if (!tables_exist(ctx, db, {"tovrin_llm_model", "tovrin_digital_assistant"})) return {};
  const bool orgs = tables_exist(ctx, db, {"tovrin_organization"});
  // Organisation 1 needs no exclusion of its own: with a live system model the condition drops it,
  // and without one there is nothing to copy.
  std::string targets =
      "SELECT DISTINCT a.org_id AS org_id FROM tovrin_digital_assistant a WHERE a.deleted_at IS NULL AND " +
      lacks_system_model("a.org_id");
  // Without the organisation table, the organisation of a live assistant needs no further
  // condition. With it, those having a live row there are left to the previous step; one whose row
  // is soft-deleted still qualifies.
  if (orgs) {
    targets +=
        " AND NOT EXISTS (SELECT 1 FROM tovrin_organization o WHERE o.id = a.org_id AND o.deleted_at IS NULL)";
  }
  auto st = copy_system_models(ctx, db, env, targets, {true});
  if (!st) warn(env, "[migration] backfillSystemLLMModelsForEnterpriseOrgs: " + st.error().message());
  return {};
}

Status backfill_llm_model_purpose(const Context& ctx, const sql::Db& db, const BackfillEnv& env) {
  if (!tables_exist(ctx, db, {"tovrin_llm_model"})) return {};
  auto has = sql::column_exists(ctx, db, "tovrin_llm_model", "purpose");
  if (!has || !*has) return {};
  // No organisation in the condition: organisation 1's own model has to be marked as well as the
  // copies, because the class step looks for its clone sources by purpose.
  auto n = sql::update<LLMModel>(ctx, db, sql::where("code = ?", {"llm_translation"}),
                                 {sql::set("purpose", kLLMPurposeTranslation)});
  if (!n) warn(env, "[migration] backfillLLMModelPurpose mark translation: " + n.error().message());
  return {};
}

std::set<std::uint64_t> collect_all_org_ids(const Context& ctx, const sql::Db& db) {
  std::set<std::uint64_t> out = {kSystemOrgID};
  add_ids(ctx, db, out, "SELECT DISTINCT org_id FROM tovrin_llm_model WHERE deleted_at IS NULL");
  if (tables_exist(ctx, db, {"tovrin_organization"})) {
    add_ids(ctx, db, out, "SELECT id FROM tovrin_organization WHERE deleted_at IS NULL");
  }
  if (tables_exist(ctx, db, {"tovrin_digital_assistant"})) {
    add_ids(ctx, db, out, "SELECT DISTINCT org_id FROM tovrin_digital_assistant WHERE deleted_at IS NULL");
  }
  return out;
}

Status converge_purpose_default(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                std::string_view purpose) {
  sql::Query defaults = query_by_purpose(sql::where("org_id = ? AND is_default = ?", {org_id, true}), purpose);
  defaults.order = "is_system DESC, updated_at DESC, id ASC";
  auto found = sql::find<LLMModel>(ctx, db, defaults);
  if (!found) return fail(found.error());
  // Nothing is written in the settled case, so a repeated run leaves updated_at alone.
  if (found->size() == 1) return {};
  if (found->empty()) {
    sql::Query active = query_by_purpose(sql::where("org_id = ? AND status = ?", {org_id, "active"}), purpose);
    active.order = "is_system DESC, updated_at DESC";
    auto pick = sql::first<LLMModel>(ctx, db, active);
    if (!pick) return fail(pick.error());
    if (!*pick) return {};
    auto n = sql::update<LLMModel>(ctx, db, sql::where("id = ?", {(*pick)->id}), {sql::set("is_default", true)});
    if (!n) return fail(n.error());
    return {};
  }
  // Entry 0 is the one to keep under the order above: defaults 7 (system), 4 and 9 keep 7 and
  // clear 4 and 9. The list cannot be empty here, as sizes 0 and 1 have returned.
  std::vector<std::uint64_t> others;
  for (std::size_t i = 1; i < found->size(); ++i) others.push_back((*found)[i].id);
  auto n = sql::update<LLMModel>(ctx, db, sql::where("id IN (?)", {sql::list_of(others)}),
                                 {sql::set("is_default", false)});
  if (!n) return fail(n.error());
  return {};
}

Status backfill_llm_model_class_defaults(const Context& ctx, const sql::Db& db, const BackfillEnv& env) {
  if (!tables_exist(ctx, db, {"tovrin_llm_model"})) return {};
  // Clones keep the source's is_default, so they may bring no default or several; hence the
  // copying comes before the convergence pass.
  for (auto org : collect_all_org_ids(ctx, db)) {
    for (auto purpose : kPurposes) {
      auto has = org_has_llm_models(ctx, db, org, purpose);
      if (!has) {
        warn(env, fmt::format("[migration] backfillLLMModelClassDefaults check org {} purpose {}: {}", org, purpose,
                              has.error().message()));
        continue;
      }
      if (*has) continue;
      if (auto st = clone_system_llm_models_by_class(ctx, db, kSystemOrgID, org, purpose); !st) {
        warn(env, fmt::format("[migration] backfillLLMModelClassDefaults clone {} for org {}: {}", purpose, org,
                              st.error().message()));
      }
    }
  }
  for (auto org : collect_all_org_ids(ctx, db)) {
    for (auto purpose : kPurposes) {
      if (auto st = converge_purpose_default(ctx, db, org, purpose); !st) {
        warn(env, fmt::format("[migration] backfillLLMModelClassDefaults converge org {}: {}", org,
                              st.error().message()));
        // Gives up on this organisation only. As conversation comes first in kPurposes, its
        // failure leaves the translation default unchecked.
        break;
      }
    }
  }
  // Renames organisation 1's models only. Clones made above in this run took the name as it was
  // before.
  auto n = sql::update<LLMModel>(
      ctx, db,
      query_by_purpose(sql::where("org_id = ? AND is_system = ?", {kSystemOrgID, true}), kLLMPurposeConversation),
      {sql::set("name", "内置对话模型")});
  if (!n) warn(env, "[migration] backfillLLMModelClassDefaults sync name: " + n.error().message());
  return {};
}

void install_llm_model_backfills(LaterBackfills& later, BackfillEnv env) {
  auto hook = [env](Status (*step)(const Context&, const sql::Db&, const BackfillEnv&)) -> Backfill {
    return [env, step](const Context& ctx, const sql::Db& db) { return step(ctx, db, env); };
  };
  later.system_llm_models_for_orgs = hook(backfill_system_llm_models_for_orgs);
  later.system_llm_models_for_assistant_orgs = hook(backfill_system_llm_models_for_assistant_orgs);
  later.llm_model_purpose = hook(backfill_llm_model_purpose);
  later.llm_model_class_defaults = hook(backfill_llm_model_class_defaults);
}

}  // namespace malvoss::infra::db
