// AI teammates (tovrin_digital_assistant) and their prompt context: prompt blocks, memories and
// the traces of the replies that used them.
//
// Reads see live rows only; one-row lookups take the lowest id. Functions that reach an
// assistant by its own id or public id, or its prompt context by the assistant's id, take
// `Unscoped`: they add no organisation condition (public ids are unique across organisations;
// the context tables have no organisation column), so the caller must have tied the assistant
// to its organisation. update_digital_assistant writes the record by its id alone (the record
// carries its org_id).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/page.hpp"
#include "infra/db/scope.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/automation.hpp"
#include "types/catalogue.hpp"

namespace malvoss::infra::db {

// The organisation's default assistants have public ids with this prefix; listings leave them out.
inline constexpr std::string_view kDefaultAssistantPublicIDPrefix = "assistant_default_";

platform::Status create_digital_assistant(const platform::Context& ctx, const platform::sql::Db& db,
                                          types::DigitalAssistant& assistant);
platform::Result<std::optional<types::DigitalAssistant>> get_digital_assistant_by_id(const platform::Context& ctx,
                                                                                     const platform::sql::Db& db,
                                                                                     Unscoped, std::uint64_t id);
platform::Result<std::optional<types::DigitalAssistant>> get_digital_assistant_by_public_id(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::string_view public_id);
// Whole-record save: every column of the live row with the record's id; id 0 inserts; an
// assistant deleted meanwhile fails with ErrRecordDeleted rather than coming back.
platform::Status update_digital_assistant(const platform::Context& ctx, const platform::sql::Db& db,
                                          types::DigitalAssistant& assistant);
// Soft delete; no live row is not an error.
platform::Status delete_digital_assistant(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                          std::uint64_t id);
// Whether a live assistant other than `exclude_id` (0: none) has the public id. A deleted one
// does not count, although the unique index still refuses its public id.
platform::Result<bool> digital_assistant_public_id_exists(const platform::Context& ctx, const platform::sql::Db& db,
                                                          Unscoped, std::string_view public_id,
                                                          std::uint64_t exclude_id);
// Whether a live assistant of the organisation other than `exclude_id` (0: none) has the name,
// both trimmed and lower-cased.
platform::Result<bool> digital_assistant_name_exists(const platform::Context& ctx, const platform::sql::Db& db,
                                                     std::uint64_t org_id, std::string_view name,
                                                     std::uint64_t exclude_id);

// Live assistants, never the default ones: of the organisation and owner when given (0: no
// condition), by the query's filters (first value each): "source", "status", "owner_id",
// "keyword" (LIKE on name, role_name, public_id, description, system_prompt), "viewer_uin"
// (public and active, or bound to that member), "owner_or_public_uin" (public and active, or
// owned by that member: the same rule without the permission tables); other fields are logged
// and ignored. Default
// order created_at DESC; at most the limit, or 150.
platform::Result<Page<types::DigitalAssistant>> list_digital_assistant(const platform::Context& ctx,
                                                                       const platform::sql::Db& db,
                                                                       std::uint64_t org_id, std::uint64_t uin,
                                                                       const types::PageQuery& q);
// No ids reads nothing. No order.
platform::Result<std::vector<types::DigitalAssistant>> get_assistants_by_ids(const platform::Context& ctx,
                                                                             const platform::sql::Db& db, Unscoped,
                                                                             std::span<const std::uint64_t> ids);
platform::Result<std::vector<types::DigitalAssistant>> get_assistants_by_public_ids(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::span<const std::string> public_ids);

// ---- Prompt context ----

// The assistant's enabled blocks (assistant 0: none, without a query); with a query text, only
// the core blocks ("identity", "boundary", "style") and those whose title or content contains
// the text in any letter case. By priority DESC, block_type, id; at most `limit`, or 6.
platform::Result<std::vector<types::DigitalAssistantPromptBlock>> list_digital_assistant_prompt_blocks(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t assistant_id,
    std::string_view query, int limit);
// The assistant's enabled memories whose content, memory type or source type contains the
// query text in any letter case; when none does (or no text), its top memories. By confidence
// DESC, updated_at DESC, id; at most `limit`, or 5.
platform::Result<std::vector<types::DigitalAssistantMemory>> list_relevant_digital_assistant_memories(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t assistant_id,
    std::string_view query, int limit);
platform::Status create_assistant_prompt_trace(const platform::Context& ctx, const platform::sql::Db& db,
                                               types::AssistantPromptTrace& trace);

}  // namespace malvoss::infra::db
