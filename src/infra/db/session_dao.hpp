// Conversations: sessions, their messages, the skills a message invoked and each member's last
// workbench context.
//
// Every function takes the request Context and a handle (the database or a transaction on it),
// begins no transaction of its own and returns the database's errors unchanged. Reads, counts
// and updates see live rows only (deleted_at null); deletes are soft. A lookup that finds
// nothing returns nullopt, a list an empty list. Functions that reach sessions without an
// organisation condition (by id or public id) take `Unscoped`: the caller must have tied the
// session to its organisation. Messages carry no organisation of their own.
//
// Posting a message runs, in one transaction: get_next_sequence, create_message,
// increment_message_count, update_last_message_at and the outbox insert (run_dispatch_dao.hpp).
// get_next_sequence locks the session row for the rest of that transaction, so concurrent
// posts to one session take turns and never share a sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "infra/db/page.hpp"
#include "infra/db/scope.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/automation.hpp"
#include "types/work.hpp"

namespace malvoss::infra::db {

// ---- Sessions ----

// get_next_sequence outside a transaction: the lock it takes would end with the statement.
inline const platform::Error ErrSequenceOutsideTransaction =
    platform::Error::make("next message sequence: must run inside the posting transaction");

// Inserts the session, or -- when a session with the same (project_id, task_id) exists, both
// set -- updates that row's updated_at, type, uin, org_id, status, title, title_manually_set,
// metadata, message_count, last_message_at and expired_at to the record's values, keeping its
// public id, assistants and creation time. The id of the row now holding the values is written
// back. A deleted session gives up its pair to the new one (its task_id is cleared) instead of
// being updated out of sight. A repeated public id fails with a unique violation.
// PostgreSQL and SQLite.
platform::Status create_session(const platform::Context& ctx, const platform::sql::Db& db, types::Session& session);
platform::Result<std::optional<types::Session>> get_session_by_id(const platform::Context& ctx,
                                                                  const platform::sql::Db& db, Unscoped,
                                                                  std::uint64_t id);
platform::Result<std::optional<types::Session>> get_session_by_public_id(const platform::Context& ctx,
                                                                         const platform::sql::Db& db, Unscoped,
                                                                         std::string_view public_id);
// Whole-record save of the live row (ErrRecordDeleted when the session was deleted). Id 0
// inserts under create_session's rule, with public_id among the columns updated.
platform::Status update_session(const platform::Context& ctx, const platform::sql::Db& db, types::Session& session);
platform::Status delete_session(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                std::uint64_t id);
// The caller's sessions: of organisation `org_id` and member `uin` (each 0: any). Filters:
// "type" and "status" (first value), "keyword" (title or public id contains the first value),
// "assistant_id" (sessions of projects the assistant is bound to in the organisation); others
// are warned about and skipped. Order: the query's entries (declared columns only), else
// "created_at DESC"; at most the limit, or 150 with list_all or no limit.
platform::Result<Page<types::Session>> list_sessions(const platform::Context& ctx, const platform::sql::Db& db,
                                                     std::uint64_t org_id, std::uint64_t uin,
                                                     const types::PageQuery& query);
// Whether a live session holds the public id, apart from the session `exclude_id` (0: none).
platform::Result<bool> public_id_exists(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                        std::string_view public_id, std::uint64_t exclude_id);
// One statement; updated_at stays.
platform::Status increment_message_count(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                         std::uint64_t id);
platform::Status update_last_message_at(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                        std::uint64_t id, platform::TimePoint at);
// increment_message_count and update_last_message_at in one statement (updated_at too).
platform::Status count_message_at(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                  std::uint64_t id, platform::TimePoint at);
// get_session_by_public_id with the live row locked until the transaction ends: the lock
// get_next_sequence takes.
platform::Result<std::optional<types::Session>> lock_session_by_public_id(const platform::Context& ctx,
                                                                          const platform::sql::Db& db, Unscoped,
                                                                          std::string_view public_id);
// In no particular order; no statement for no ids.
platform::Result<std::vector<types::Session>> get_sessions_by_ids(const platform::Context& ctx,
                                                                  const platform::sql::Db& db, Unscoped,
                                                                  std::span<const std::uint64_t> ids);

// ---- Messages ----

// The caller sets the sequence (get_next_sequence).
platform::Status create_message(const platform::Context& ctx, const platform::sql::Db& db,
                                types::SessionMessage& message);
platform::Result<std::optional<types::SessionMessage>> get_message_by_id(const platform::Context& ctx,
                                                                         const platform::sql::Db& db,
                                                                         std::uint64_t id);
// Page `page` (from 1) of `per_page` messages by sequence, and the session's message count.
// per_page 0 gives an empty page, a negative one no limit; page 1 or below no offset.
platform::Result<Page<types::SessionMessage>> get_session_messages(const platform::Context& ctx,
                                                                   const platform::sql::Db& db,
                                                                   std::uint64_t session_id, std::int64_t page,
                                                                   std::int64_t per_page);
// By sequence, locked for update: callers write them back, and a concurrent writer's change (a run
// completing while its stream start is recorded) must be read, not overwritten. No statement for
// no ids.
platform::Result<std::vector<types::SessionMessage>> get_session_messages_by_ids(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t session_id,
    std::span<const std::uint64_t> ids);
// User messages still "pending" or "processing", updated at or after `since`, newest first.
platform::Result<std::vector<types::SessionMessage>> get_recent_processing_user_messages(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t session_id, platform::TimePoint since);
platform::Status delete_message(const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t id);
platform::Status clear_session_messages(const platform::Context& ctx, const platform::sql::Db& db,
                                        std::uint64_t session_id);
// The highest sequence among all the session's messages, deleted ones included, plus 1 (1 for
// none): a sequence is never handed out twice, so neither is its outbox task id. Locks the
// session's row until the transaction ends, so a concurrent post waits and then reads past this
// one's message; ErrSequenceOutsideTransaction on a handle that is not a transaction.
platform::Result<std::int64_t> get_next_sequence(const platform::Context& ctx, const platform::sql::Db& db,
                                                     std::uint64_t session_id);
// get_next_sequence for a transaction that already holds the session's row lock
// (lock_session_by_public_id): the one statement after the lock.
platform::Result<std::int64_t> get_next_sequence_locked(const platform::Context& ctx, const platform::sql::Db& db,
                                                        std::uint64_t session_id);
// Sets the status of those of the messages that are the session's live user messages, in one
// statement that locks them as get_session_messages_by_ids does; no statement for no ids.
platform::Status set_user_messages_status(const platform::Context& ctx, const platform::sql::Db& db,
                                          std::uint64_t session_id, std::span<const std::uint64_t> ids,
                                          std::string_view status);
// Sets status "failed" and error_msg on those of the messages that are still "pending" (a run
// that took one up keeps it); no statement for no ids.
platform::Status fail_pending_session_messages(const platform::Context& ctx, const platform::sql::Db& db,
                                               std::span<const std::uint64_t> ids, std::string_view error_msg);
// created_at of the assistant's newest live message in the session; nullopt when none or when
// assistant_id is 0 (no statement).
platform::Result<std::optional<platform::TimePoint>> get_last_assistant_message_created_at(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t session_id, std::uint64_t assistant_id);
// User and assistant messages created strictly after `after`, by sequence.
platform::Result<std::vector<types::SessionMessage>> get_session_messages_in_range(const platform::Context& ctx,
                                                                                   const platform::sql::Db& db,
                                                                                   std::uint64_t session_id,
                                                                                   platform::TimePoint after);
// The same messages with only id, role, content, sender_uin, sender_name and sequence read (a run
// command's conversation window: the stored chunks, artifacts and usage stay in the database).
platform::Result<std::vector<types::SessionMessage>> get_session_window_messages(const platform::Context& ctx,
                                                                                 const platform::sql::Db& db,
                                                                                 std::uint64_t session_id,
                                                                                 platform::TimePoint after);

// ---- Message resources ----

// Inserts every record, at most 200 rows per statement; ids are written back.
platform::Status batch_create_message_resources(const platform::Context& ctx, const platform::sql::Db& db,
                                                std::span<types::MessageResource> resources);

// ---- Workbench context ----

platform::Result<std::optional<types::WorkbenchRecentContext>> get_workbench_recent_context(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id, std::uint64_t uin);
// Inserts, or on the member's existing row sets project_id, task_id, used_at and updated_at. A
// deleted row takes the values but stays deleted: no write brings a deleted row back. The row's
// id is written back.
platform::Status upsert_workbench_recent_context(const platform::Context& ctx, const platform::sql::Db& db,
                                                 types::WorkbenchRecentContext& context);

}  // namespace malvoss::infra::db
