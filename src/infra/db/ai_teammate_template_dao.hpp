// The system-wide gallery of AI teammate templates (tovrin_ai_teammate_template). Templates
// belong to no organisation, so no function here has an organisation condition. Reads see live
// rows only; the counters and the avatar are written without touching updated_at.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "infra/db/page.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/automation.hpp"
#include "types/catalogue.hpp"

namespace malvoss::infra::db {

// Live templates by the query's filters (first value each): "keyword" (LIKE on name, code,
// description, system_prompt), "category", "status"; other fields are ignored. Default order
// sort_order, recommend_count DESC, use_count DESC, created_at DESC; at most the limit, or 150.
platform::Result<Page<types::AITeammateTemplate>> list_ai_teammate_templates(const platform::Context& ctx,
                                                                            const platform::sql::Db& db,
                                                                            const types::PageQuery& q);
platform::Result<std::optional<types::AITeammateTemplate>> get_ai_teammate_template_by_id(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t id);
platform::Result<std::optional<types::AITeammateTemplate>> get_ai_teammate_template_by_code(
    const platform::Context& ctx, const platform::sql::Db& db, std::string_view code);
// Inserts the template, or -- when a live one has its code -- saves it over that row keeping
// the row's id and created_at, its avatar when it has one, and its counters where the record
// carries 0. A template deleted between the read and the save fails with ErrRecordDeleted; two
// concurrent inserts of one code meet the unique index.
platform::Status upsert_ai_teammate_template(const platform::Context& ctx, const platform::sql::Db& db,
                                             types::AITeammateTemplate& tmpl);
// use_count + 1 (recommend_count + 1) in one statement on the live row.
platform::Status increment_ai_teammate_template_use_count(const platform::Context& ctx, const platform::sql::Db& db,
                                                          std::uint64_t id);
platform::Status increment_ai_teammate_template_recommend_count(const platform::Context& ctx,
                                                                const platform::sql::Db& db, std::uint64_t id);
platform::Status update_ai_teammate_template_avatar_by_code(const platform::Context& ctx, const platform::sql::Db& db,
                                                            std::string_view code, std::string_view avatar);

}  // namespace malvoss::infra::db
