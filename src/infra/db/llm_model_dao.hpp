// LLM models (tovrin_llm_model) and the call history (tovrin_llm_history).
//
// Models have a purpose, "conversation" or "translation". Organisation 1 holds the system models
// (is_system); every other organisation gets copies of them, lazily through the ensure_*
// functions and at start-up through the backfills (llm_model_backfill.hpp).
//
// Every function takes the request Context and a handle (the database or a transaction on it),
// begins no transaction of its own and returns the database's errors unchanged. Reads, counts and
// updates see live rows only; deletes are soft; a lookup takes the lowest id unless it names an
// order, and the lowest id breaks the remaining ties.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/db/page.hpp"
#include "infra/db/scope.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/model.hpp"
#include "types/automation.hpp"

namespace malvoss::infra::db {

inline constexpr std::uint64_t kSystemOrgID = 1;
inline constexpr std::string_view kLLMPurposeConversation = "conversation";
inline constexpr std::string_view kLLMPurposeTranslation = "translation";

// ---- Models ----

// Inserts the model. A false base_url_has_v1 is then written once more on its own (updated_at
// left alone), so the flag is false whatever the column's default does to an inserted false.
platform::Status create_llm_model(const platform::Context& ctx, const platform::sql::Db& db, types::LLMModel& model);
platform::Result<std::optional<types::LLMModel>> get_llm_model_by_id(const platform::Context& ctx,
                                                                     const platform::sql::Db& db, Unscoped,
                                                                     std::uint64_t id);
// Any status.
platform::Result<std::optional<types::LLMModel>> get_llm_model_by_code(const platform::Context& ctx,
                                                                       const platform::sql::Db& db,
                                                                       std::uint64_t org_id, std::string_view code);
// The active model whose provider model name is `model_name`.
platform::Result<std::optional<types::LLMModel>> get_llm_model_by_model_name(const platform::Context& ctx,
                                                                             const platform::sql::Db& db,
                                                                             std::uint64_t org_id,
                                                                             std::string_view model_name);
// The active default conversation model, most recently updated first.
platform::Result<std::optional<types::LLMModel>> get_default_llm_model(const platform::Context& ctx,
                                                                       const platform::sql::Db& db,
                                                                       std::uint64_t org_id);
// Any active model of either purpose, most recently updated first.
platform::Result<std::optional<types::LLMModel>> get_any_active_llm_model(const platform::Context& ctx,
                                                                          const platform::sql::Db& db,
                                                                          std::uint64_t org_id);
// The active system translation model, defaults first, then most recently updated.
platform::Result<std::optional<types::LLMModel>> get_system_translation_llm_model(const platform::Context& ctx,
                                                                                  const platform::sql::Db& db,
                                                                                  std::uint64_t org_id);
// Whole-record save of the live row (ErrRecordDeleted when it was deleted); id 0 inserts.
platform::Status update_llm_model(const platform::Context& ctx, const platform::sql::Db& db, types::LLMModel& model);
platform::Status delete_llm_model(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                  std::uint64_t id);
// Models of `org_id` (0: every organisation). Filters, first value: "keyword" (name, code, model
// or description contains it), "purpose", "provider", "status"; others are warned about and
// skipped. Order: the query's entries (declared columns only), else defaults first, then newest;
// at most the limit, or 150 with list_all or no limit.
platform::Result<Page<types::LLMModel>> list_llm_models(const platform::Context& ctx, const platform::sql::Db& db,
                                                        std::uint64_t org_id, const types::PageQuery& query);
// Clears is_default on the organisation's defaults of the purpose, except `excluded_id` (0: none).
platform::Status clear_org_default_llm_models(const platform::Context& ctx, const platform::sql::Db& db,
                                              std::uint64_t org_id, std::uint64_t excluded_id,
                                              std::string_view purpose);
// Whether the organisation has a model of the purpose, of any status.
platform::Result<bool> org_has_llm_models(const platform::Context& ctx, const platform::sql::Db& db,
                                          std::uint64_t org_id, std::string_view purpose);
// `q` narrowed to the purpose.
platform::sql::Query query_by_purpose(platform::sql::Query q, std::string_view purpose);

// Copies organisation 1's system models into an organisation that has none (of either purpose):
// conversation, then translation. False for organisations 0 and 1 (no statement) and for one
// that has a system model already. Two concurrent first calls may collide on the unique
// (org_id, code) pair; the later one gets the database's error.
platform::Result<bool> ensure_org_system_llm_models(const platform::Context& ctx, const platform::sql::Db& db,
                                                    std::uint64_t org_id);
// Copies organisation 1's active system translation models into the organisation in one
// statement, skipping codes it holds already (deleted rows included). True when rows were
// written; false for organisations 0 and 1 (no statement). PostgreSQL and SQLite.
platform::Result<bool> ensure_org_system_translation_llm_model(const platform::Context& ctx,
                                                               const platform::sql::Db& db, std::uint64_t org_id);
// Copies the source's system models of the purpose whose code the target does not hold among its
// live models; the first error stops the copy (copies made stay). The copy keeps every field but
// the id, the organisation and the time stamps.
platform::Status clone_system_llm_models_by_class(const platform::Context& ctx, const platform::sql::Db& db,
                                                  std::uint64_t source_org_id, std::uint64_t target_org_id,
                                                  std::string_view purpose);
platform::Status clone_system_llm_models_by_org(const platform::Context& ctx, const platform::sql::Db& db,
                                                std::uint64_t source_org_id, std::uint64_t target_org_id);
platform::Status clone_translation_llm_models_by_org(const platform::Context& ctx, const platform::sql::Db& db,
                                                     std::uint64_t source_org_id, std::uint64_t target_org_id);

// ---- Call history ----

platform::Status create_llm_history(const platform::Context& ctx, const platform::sql::Db& db,
                                    types::LLMHistory& history);

// Conditions of list_llm_history beyond the organisation; absent (or an empty text) is none.
struct LLMHistoryFilter {
  std::optional<std::uint64_t> model_id{};
  std::optional<std::string> provider{};
  std::optional<std::string> caller_type{};
  std::optional<bool> success{};
};
// The organisation's calls, newest start first, and their total; a limit of 0 or less reads 50.
platform::Result<Page<types::LLMHistory>> list_llm_history(const platform::Context& ctx, const platform::sql::Db& db,
                                                           std::uint64_t org_id, std::int64_t offset,
                                                           std::int64_t limit, const LLMHistoryFilter& filter);

}  // namespace malvoss::infra::db
