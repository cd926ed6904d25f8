// The run-dispatch outbox (tovrin_reliable_task) and the projection receipts.
//
// A run command is written as an outbox row in the transaction that stores its message; a
// dispatcher later leases due rows, publishes them and records each attempt, and rows not
// started before their deadline expire. Several processes may dispatch against one database:
// every claim is a guarded update that changes a row only while the claim still holds, and the
// caller learns whether it won from the rows it changed, never from an earlier read.
//
// The caller passes every time compared with stored rows (now, next attempt) and the lease
// length; only updated_at and published_at take the handle's clock. Boundaries: a row is due
// when next_attempt_at <= now; leasable while now < deadline_at and its lease is free
// (lease_until null or < now: a lease ending at now still holds); expirable when
// deadline_at <= now. So leasing and expiry never both act on one row at one instant.
//
// Each function runs its own statements on the handle and begins no transaction; on the plain
// database each claim commits at once. Only live rows are read or changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/automation.hpp"

namespace malvoss::infra::db {

inline constexpr std::string_view kReliableTaskPending = "pending";
inline constexpr std::string_view kReliableTaskPublished = "published";
inline constexpr std::string_view kReliableTaskExpired = "expired";
inline constexpr std::string_view kReliableTaskExpiredError = "queue_start_timeout";

// PostgreSQL: the channel on which new rows are announced, so that every dispatcher on the
// database scans at once (in a transaction the announcement goes out at commit).
inline constexpr std::string_view kReliableTaskChannel = "tovrin_reliable_task";

// Inserts the row (on PostgreSQL and announces it on kReliableTaskChannel); a repeated task_id
// or (kind, source_type, source_id) fails with a unique violation.
platform::Status create_reliable_task(const platform::Context& ctx, const platform::sql::Db& db,
                                      types::ReliableTask& task);
// The newest (highest id) live row of the source; nullopt when none.
platform::Result<std::optional<types::ReliableTask>> get_reliable_task_by_source(const platform::Context& ctx,
                                                                                 const platform::sql::Db& db,
                                                                                 std::string_view source_type,
                                                                                 std::string_view source_id);
// Claims up to `limit` (50 when <= 0) due, pending, unexpired rows with a free lease for
// `owner` until now + lease, earliest next attempt first. On PostgreSQL one statement claims
// the page, skipping rows another dispatcher is claiming at that moment; elsewhere (a single
// writer) up to twice the limit candidates are read and claimed one guarded update each, a
// candidate taken meanwhile skipped. Returns the claimed rows with owner and lease end filled
// in; a failing claim returns its error and no rows (rows claimed before it keep their lease
// until it runs out).
platform::Result<std::vector<types::ReliableTask>> lease_reliable_tasks(const platform::Context& ctx,
                                                                        const platform::sql::Db& db,
                                                                        platform::TimePoint now,
                                                                        std::string_view owner,
                                                                        platform::Duration lease, int limit);
// The payload with every "api_key" string member emptied (the model key of a run command), for
// rows that are final and never sent again; text that is not JSON comes back unchanged.
std::string scrub_reliable_task_payload(std::string_view payload);

// The lease holder's outcome of one publish attempt: releases the lease and sets attempt_count,
// next_attempt_at and last_error; `published` also sets status "published" and published_at,
// and, given the row's `payload`, stores it scrubbed (scrub_reliable_task_payload).
// Changes nothing (and is no error) when `owner` no longer holds a pending row.
platform::Status record_reliable_task_attempt(const platform::Context& ctx, const platform::sql::Db& db,
                                              std::uint64_t id, std::string_view owner, bool published,
                                              platform::TimePoint next_attempt_at, std::int64_t attempt_count,
                                              std::string_view last_error, const std::string* payload = nullptr);

// A publish the lease holder saw acknowledged, for record_reliable_task_publishes.
struct PublishedReliableTask {
  std::uint64_t id = 0;
  platform::TimePoint next_attempt_at;
  std::int64_t attempt_count = 0;
  const std::string* payload = nullptr;  // the row's payload, stored scrubbed
};
// record_reliable_task_attempt of each row as published with its payload: on PostgreSQL one
// statement for them all, elsewhere one each.
platform::Status record_reliable_task_publishes(const platform::Context& ctx, const platform::sql::Db& db,
                                                std::string_view owner, std::span<const PublishedReliableTask> rows);

// What expire_reliable_tasks did: the rows it expired, as read before (still "pending", with
// their old lease), and the error that stopped it, if any.
struct ExpiredReliableTasks {
  std::vector<types::ReliableTask> rows;
  std::optional<platform::Error> error;
};
// Moves up to `limit` (100 when <= 0) pending rows whose deadline is at or before now to
// "expired" with last_error "queue_start_timeout" and a scrubbed payload, earliest deadline
// first, leases ignored. A row that left "pending" meanwhile is skipped.
ExpiredReliableTasks expire_reliable_tasks(const platform::Context& ctx, const platform::sql::Db& db,
                                           platform::TimePoint now, int limit);

// Stores the receipt once per (consumer, event_id): true when this call stored it; false when
// the event has a receipt already (loaded into `receipt`), also when a concurrent projector
// stored it first. PostgreSQL and SQLite.
platform::Result<bool> create_projection_receipt(const platform::Context& ctx, const platform::sql::Db& db,
                                                 types::ProjectionReceipt& receipt);

}  // namespace malvoss::infra::db
