/*
 * Builds the queries behind the model and call history tables. Single-model lookups end in
 * first_model, and query_by_purpose adds the purpose where one is needed. Provisioning runs from
 * ensure_org_system_llm_models through the by_org wrappers to clone_system_llm_models_by_class,
 * which inserts row by row with create_llm_model; the translation variant does its copy in one
 * statement. No state is kept between calls, so a caller that wants several of them to succeed or
 * fail together passes a transaction as `db`.
 */
#include "infra/db/llm_model_dao.hpp"

#include <algorithm>

#include "infra/db/dao_support.hpp"
#include "infra/db/log.hpp"
#include "infra/db/page_list.hpp"
#include "infra/db/save.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using detail::Where;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::TimePoint;
using types::LLMHistory;
using types::LLMModel;

namespace {

constexpr std::int64_t kDefaultHistoryLimit = 50;

using detail::done;

Result<std::optional<LLMModel>> first_model(const Context& ctx, const sql::Db& db, sql::Query q) {
  return sql::first<LLMModel>(ctx, db, q);
}

}  // namespace

// ---- Models ----

Status create_llm_model(const Context& ctx, const sql::Db& db, LLMModel& model) {
  // Remembered before the insert, which can write to `model`; the second statement below relies on
  // the id it fills in.
  const bool without_v1 = !model.base_url_has_v1;
  if (auto st = sql::create(ctx, db, model); !st) return st;
  if (!without_v1) return {};
  model.base_url_has_v1 = false;
  // If this update fails, the row is already inserted and the caller gets an error; only a
  // surrounding transaction can undo both.
  return done(sql::update<LLMModel>(ctx, db, sql::where("id = ?", {model.id}), {sql::set("base_url_has_v1", false)},
                                    sql::UpdateOptions{.touch_updated_at = false}));
}

Result<std::optional<LLMModel>> get_llm_model_by_id(const Context& ctx, const sql::Db& db, Unscoped,
                                                    std::uint64_t id) {
  return first_model(ctx, db, sql::where("id = ?", {id}));
}

Result<std::optional<LLMModel>> get_llm_model_by_code(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                      std::string_view code) {
  return first_model(ctx, db, sql::where("org_id = ? AND code = ?", {org_id, code}));
}

Result<std::optional<LLMModel>> get_llm_model_by_model_name(const Context& ctx, const sql::Db& db,
                                                            std::uint64_t org_id, std::string_view model_name) {
  return first_model(ctx, db, sql::where("org_id = ? AND model = ? AND status = ?", {org_id, model_name, "active"}));
}

Result<std::optional<LLMModel>> get_default_llm_model(const Context& ctx, const sql::Db& db, std::uint64_t org_id) {
  sql::Query q = query_by_purpose(
      sql::where("org_id = ? AND is_default = ? AND status = ?", {org_id, true, "active"}), kLLMPurposeConversation);
  // Matters only while several defaults exist. The newest wins here, whereas
  // converge_purpose_default prefers a system model, so the two can choose differently until the
  // flags have converged.
  q.order = "updated_at DESC";
  return first_model(ctx, db, q);
}

Result<std::optional<LLMModel>> get_any_active_llm_model(const Context& ctx, const sql::Db& db, std::uint64_t org_id) {
  sql::Query q = sql::where("org_id = ? AND status = ?", {org_id, "active"});
  q.order = "updated_at DESC";
  return first_model(ctx, db, q);
}

Result<std::optional<LLMModel>> get_system_translation_llm_model(const Context& ctx, const sql::Db& db,
                                                                 std::uint64_t org_id) {
  sql::Query q = query_by_purpose(sql::where("org_id = ? AND is_system = ? AND status = ?", {org_id, true, "active"}),
                                  kLLMPurposeTranslation);
  q.order = "is_default DESC, updated_at DESC";
  return first_model(ctx, db, q);
}

Status update_llm_model(const Context& ctx, const sql::Db& db, LLMModel& model) { return save_live(ctx, db, model); }

Status delete_llm_model(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  return done(sql::remove<LLMModel>(ctx, db, sql::where("id = ?", {id})));
}

Result<Page<LLMModel>> list_llm_models(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                       const types::PageQuery& query) {
  detail::PageList list(db.dialect(), LLMModel::table().def());
  list.where(list.col("deleted_at") + " IS NULL");
  if (org_id != 0) list.where(list.col("org_id") + " = ?", {org_id});
  for (const auto& f : query.filters) {
    const std::string* first = detail::first_value(f);
    if (f.field == "keyword") {
      if (!first) continue;
      const std::string p = detail::contains(*first);
      // The brackets hold the OR group together beside the other conditions, as AND binds tighter.
      // One pattern is bound four times, once per question mark.
      list.where("(" + list.col("name") + " LIKE ? OR " + list.col("code") + " LIKE ? OR " + list.col("model") +
                     " LIKE ? OR " + list.col("description") + " LIKE ?)",
                 {p, p, p, p});
    } else if (f.field == "purpose" || f.field == "provider" || f.field == "status") {
      if (!first) continue;
      const char* column = f.field == "purpose" ? "purpose" : f.field == "provider" ? "provider" : "status";
      list.where(list.col(column) + " = ?", {*first});
    } else {
      warn_context(ctx, "[llm_model][ListLLMModels] invalid filter field: " + f.field);
    }
  }
  return list.run<LLMModel>(ctx, db, query, list.col("is_default") + " DESC," + list.col("created_at") + " DESC");
}

Status clear_org_default_llm_models(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                    std::uint64_t excluded_id, std::string_view purpose) {
  Where w;
  // Only clears flags; making `excluded_id` the default is up to the caller. With exclusion 9,
  // default 9 stays and defaults 3 and 4 of the same purpose are cleared.
  w.add("org_id = ? AND is_default = ? AND purpose = ?", {org_id, true, purpose});
  if (excluded_id != 0) w.add("id != ?", {excluded_id});
  return done(sql::update<LLMModel>(ctx, db, w.query(), {sql::set("is_default", false)}));
}

Result<bool> org_has_llm_models(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                std::string_view purpose) {
  // An organisation's own models count as well as system copies, so one own translation model is
  // enough for the class backfill to clone nothing for that purpose.
  auto n = sql::count<LLMModel>(ctx, db, query_by_purpose(sql::where("org_id = ?", {org_id}), purpose));
  if (!n) return fail(n.error());
  return *n > 0;
}

sql::Query query_by_purpose(sql::Query q, std::string_view purpose) {
  // The brackets keep an OR in the given condition intact: "a = ? OR b = ?" becomes "(a = ? OR b =
  // ?) AND purpose = ?". The purpose argument goes last to match the last question mark.
  q.where = q.where.empty() ? "purpose = ?" : "(" + q.where + ") AND purpose = ?";
  q.args.emplace_back(purpose);
  return q;
}

Result<bool> ensure_org_system_llm_models(const Context& ctx, const sql::Db& db, std::uint64_t org_id) {
  if (org_id == 0 || org_id == kSystemOrgID) return false;
  auto n = sql::count<LLMModel>(ctx, db, sql::where("org_id = ? AND is_system = ?", {org_id, true}));
  if (!n) return fail(n.error());
  if (*n > 0) return false;
  // Both clones belong in one transaction. Were the conversation copies kept after the translation
  // clone failed, the next call would count them above and return false without trying again.
  if (auto st = clone_system_llm_models_by_org(ctx, db, kSystemOrgID, org_id); !st) return fail(st.error());
  if (auto st = clone_translation_llm_models_by_org(ctx, db, kSystemOrgID, org_id); !st) return fail(st.error());
  return true;
}

Result<bool> ensure_org_system_translation_llm_model(const Context& ctx, const sql::Db& db, std::uint64_t org_id) {
  if (org_id == 0 || org_id == kSystemOrgID) return false;
  // The statement below uses ON CONFLICT, which MySQL does not have.
  if (db.dialect() == sql::Dialect::mysql) return fail("ensure system translation model: not supported on mysql");
  const TimePoint now = detail::now_of(db);
  // One list serves both sides of the INSERT ... SELECT, so the columns stay paired. Unlike the
  // backfill's list it carries the purpose, so the copies need no later marking.
  constexpr const char* kCopied =
      "code, name, description, provider, model, base_url, base_url_has_v1, api_key_encrypted, api_key_masked,"
      " max_tokens, temperature, timeout_sec, status, purpose, is_default, is_system, config";
  // For organisation 5 the arguments are 5, now, now, then 1, translation, true, active for the
  // source filter. When two calls race, the conflict clause lets the later one write 0 rows and
  // return false instead of failing.
  auto res = db.exec(ctx,
                     std::string("INSERT INTO tovrin_llm_model (org_id, ") + kCopied +
                         ", created_at, updated_at) SELECT ?, " + kCopied +
                         ", ?, ? FROM tovrin_llm_model WHERE org_id = ? AND purpose = ? AND is_system = ?"
                         " AND status = ? AND deleted_at IS NULL ON CONFLICT (org_id, code) DO NOTHING",
                     {org_id, now, now, kSystemOrgID, kLLMPurposeTranslation, true, "active"});
  if (!res) return fail(res.error());
  return res->rows_affected > 0;
}

Status clone_system_llm_models_by_class(const Context& ctx, const sql::Db& db, std::uint64_t source_org_id,
                                        std::uint64_t target_org_id, std::string_view purpose) {
  auto sources = sql::find<LLMModel>(
      ctx, db, query_by_purpose(sql::where("org_id = ? AND is_system = ?", {source_org_id, true}), purpose));
  if (!sources) return fail(sources.error());
  for (const auto& src : *sources) {
    // Only the code decides, whatever purpose the target's row has. With source codes a and b and
    // a live a in the target, only b is created.
    auto held = sql::count<LLMModel>(ctx, db, sql::where("org_id = ? AND code = ?", {target_org_id, src.code}));
    if (!held) return fail(held.error());
    if (*held > 0) continue;
    // is_default and status travel with the copy. Id 0 asks for a fresh id, and the zeroed times
    // keep the source's dates out of the new row.
    LLMModel copy = src;
    copy.id = 0;
    copy.org_id = target_org_id;
    copy.created_at = copy.updated_at = platform::kZeroTime;
    copy.deleted_at.reset();
    // Goes through create_llm_model and not sql::create so that a false base_url_has_v1 survives
    // the insert.
    if (auto st = create_llm_model(ctx, db, copy); !st) return st;
  }
  return {};
}

// Conversation models only, although the name does not say so; the function below does the
// translation ones.
Status clone_system_llm_models_by_org(const Context& ctx, const sql::Db& db, std::uint64_t source_org_id,
                                      std::uint64_t target_org_id) {
  return clone_system_llm_models_by_class(ctx, db, source_org_id, target_org_id, kLLMPurposeConversation);
}

Status clone_translation_llm_models_by_org(const Context& ctx, const sql::Db& db, std::uint64_t source_org_id,
                                           std::uint64_t target_org_id) {
  return clone_system_llm_models_by_class(ctx, db, source_org_id, target_org_id, kLLMPurposeTranslation);
}

// ---- Call history ----

Status create_llm_history(const Context& ctx, const sql::Db& db, LLMHistory& history) {
  return sql::create(ctx, db, history);
}

Result<Page<LLMHistory>> list_llm_history(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                          std::int64_t offset, std::int64_t limit, const LLMHistoryFilter& filter) {
  Where w;
  w.add("org_id = ?", {org_id});
  // For the number and the flag the test is presence, not value: model_id 0 and success = false
  // are real conditions.
  if (filter.model_id) w.add("model_id = ?", {*filter.model_id});
  if (filter.provider && !filter.provider->empty()) w.add("provider = ?", {*filter.provider});
  if (filter.caller_type && !filter.caller_type->empty()) w.add("caller_type = ?", {*filter.caller_type});
  if (filter.success) w.add("success = ?", {*filter.success});
  sql::Query q = w.query();
  // Counted before order, limit and offset are set, so the total covers all matches and not one
  // page.
  auto total = sql::count<LLMHistory>(ctx, db, q);
  if (!total) return fail(total.error());
  Page<LLMHistory> out;
  out.total = *total;
  if (*total == 0) return out;
  // The id settles equal start times, which keeps the order of such rows the same from page to
  // page.
  q.order = "started_at DESC, id ASC";
  // A limit above 0 is taken as it is, with no upper bound. Limit 0 with offset -3 reads the first
  // 50 rows.
  q.limit = limit > 0 ? limit : kDefaultHistoryLimit;
  q.offset = std::max<std::int64_t>(offset, 0);
  auto rows = sql::find<LLMHistory>(ctx, db, q);
  if (!rows) return fail(rows.error());
  out.rows = std::move(*rows);
  return out;
}

}  // namespace malvoss::infra::db
