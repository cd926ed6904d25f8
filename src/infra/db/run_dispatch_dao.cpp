/*
 * Runs a task queue in the database and records which events a consumer has applied. A task is
 * created pending, leased by one dispatcher for a limited time, then either marked published or
 * given back for a later attempt; pending tasks past their deadline are expired. Results are
 * recorded only while the caller is still the lease owner and the task is pending, so a dispatcher
 * whose task went to another changes nothing. PostgreSQL claims and publishes whole pages in one
 * statement, other dialects go row by row with the same conditions.
 */
#include "infra/db/run_dispatch_dao.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "infra/db/dao_support.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/listen.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::Duration;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::TimePoint;
using types::ProjectionReceipt;
using types::ReliableTask;

namespace {

// Walks the tree in place, through objects and arrays at any depth. Only a string under exactly
// "api_key" is emptied; a member of that name with another type is walked like the rest.
// {"a":[{"api_key":"k","n":1}]} becomes {"a":[{"api_key":"","n":1}]}.
void empty_api_keys(boost::json::value& v) {
  if (auto* o = v.if_object()) {
    for (auto& [key, member] : *o) {
      if (key == "api_key" && member.is_string()) member = "";
      else empty_api_keys(member);
    }
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) empty_api_keys(e);
  }
}

// The final form of a row's payload, bound as a secret like the column it replaces.
sql::Value final_payload(std::string_view payload) { return sql::secret(sql::Value(scrub_reliable_task_payload(payload))); }

// Page sizes for callers that pass a limit of 0 or less.
constexpr int kDefaultLeaseLimit = 50;
constexpr int kDefaultExpireLimit = 100;

// Due, pending, before its deadline, lease free.
constexpr const char* kLeasable =
    "status = ? AND next_attempt_at <= ? AND deadline_at > ? AND (lease_until IS NULL OR lease_until < ?)";

// One statement claims the whole page: rows another dispatcher holds locked are skipped
// rather than waited for, and the lock's re-check of the leasable test on the row's newest
// version keeps a single winner per row.
Result<std::vector<ReliableTask>> lease_page_postgres(const Context& ctx, const sql::Db& db, TimePoint now,
                                                      std::string_view owner, Duration lease, int limit) {
  const sql::Dialect d = db.dialect();
  const sql::TableDef& t = ReliableTask::table().def();
  const std::string table = sql::quote_ident(d, t.name);
  // Hand-written SQL bypasses the model layer, so values are converted here by their column's
  // definition. A name without a definition leaves the value as it is.
  auto bind = [&](std::string_view column, sql::Value v) {
    const sql::ColumnDef* c = t.column(column);
    return c ? sql::column_value(d, *c, std::move(v)) : v;
  };
  const TimePoint until = now + lease;
  // The placeholders are filled by position: three SET values, the pending status, now three times
  // for the due, deadline and lease tests, then the limit. The deleted_at test is written out
  // because a raw query gets no soft-delete filter.
  const std::string q = "UPDATE " + table + " SET lease_owner = ?, lease_until = ?, updated_at = ? WHERE id IN (SELECT id FROM " +
                        table + " WHERE " + kLeasable +
                        " AND deleted_at IS NULL ORDER BY next_attempt_at ASC, id ASC LIMIT ? FOR UPDATE SKIP LOCKED)"
                        " RETURNING " + sql::select_columns(d, t);
  auto rows = db.query(ctx, q,
                       {bind("lease_owner", owner), bind("lease_until", until), bind("updated_at", detail::now_of(db)),
                        kReliableTaskPending, now, now, now, static_cast<std::int64_t>(limit)});
  if (!rows) return fail(rows.error());
  std::vector<ReliableTask> out(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (auto st = sql::read_record((*rows)[i], out[i]); !st) return fail(st.error());
  }
  // RETURNING follows no order; callers get the earliest next attempt first.
  std::sort(out.begin(), out.end(), [](const ReliableTask& a, const ReliableTask& b) {
    // Equal times fall back to the id, the same order the subquery uses to choose the page.
    return a.next_attempt_at != b.next_attempt_at ? a.next_attempt_at < b.next_attempt_at : a.id < b.id;
  });
  return out;
}

}  // namespace

// Text that does not parse, or a tree that cannot be encoded again, is returned unchanged. Valid
// JSON is written anew, so its spacing may differ even when no key was emptied.
std::string scrub_reliable_task_payload(std::string_view payload) {
  auto tree = platform::json::parse(payload);
  if (!tree) return std::string(payload);
  empty_api_keys(*tree);
  auto text = platform::json::encode(*tree);
  return text ? *text : std::string(payload);
}

Status create_reliable_task(const Context& ctx, const sql::Db& db, ReliableTask& task) {
  if (auto st = sql::create(ctx, db, task); !st) return st;
  if (db.dialect() != sql::Dialect::postgres) return {};
  // Sent after the insert so that a woken listener can find the row; inside a PostgreSQL
  // transaction both become visible at commit. A failed notify fails the call.
  return sql::notify(ctx, db, kReliableTaskChannel);
}

Result<std::optional<ReliableTask>> get_reliable_task_by_source(const Context& ctx, const sql::Db& db,
                                                                std::string_view source_type,
                                                                std::string_view source_id) {
  sql::Query q = sql::where("source_type = ? AND source_id = ?", {source_type, source_id});
  // Several tasks may share a source; the one with the highest id is returned.
  q.order = "id DESC";
  return sql::first<ReliableTask>(ctx, db, q);
}

Result<std::vector<ReliableTask>> lease_reliable_tasks(const Context& ctx, const sql::Db& db, TimePoint now,
                                                       std::string_view owner, Duration lease, int limit) {
  if (limit <= 0) limit = kDefaultLeaseLimit;
  if (db.dialect() == sql::Dialect::postgres) return lease_page_postgres(ctx, db, now, owner, lease, limit);
  sql::Query candidates = sql::where(kLeasable, {kReliableTaskPending, now, now, now});
  candidates.order = "next_attempt_at ASC, id ASC";
  // Twice the page is read so that rows lost to other dispatchers can be replaced. With a limit of
  // 50 there are 100 candidates, and even if 30 are taken, 70 remain to fill the page.
  candidates.limit = static_cast<std::int64_t>(limit) * 2;
  auto rows = sql::find<ReliableTask>(ctx, db, candidates);
  if (!rows) return fail(rows.error());

  const TimePoint until = now + lease;
  std::vector<ReliableTask> out;
  for (auto& task : *rows) {
    // Checked before the update, because a task leased but not returned would stay blocked until
    // its lease ran out.
    if (static_cast<int>(out.size()) >= limit) break;
    // The guard repeats the candidate test: of dispatchers racing for one row, the first
    // update changes it and every later one finds the lease taken.
    auto n = sql::update<ReliableTask>(
        ctx, db, sql::where(std::string("id = ? AND ") + kLeasable, {task.id, kReliableTaskPending, now, now, now}),
        {sql::set("lease_owner", owner), sql::set("lease_until", until)});
    if (!n) return fail(n.error());
    // No changed row means another dispatcher claimed it or it stopped being leasable; that is
    // normal, so the next candidate is tried.
    if (*n != 1) continue;
    // The record was read before the update, so the new lease is copied into it by hand.
    task.lease_owner = std::string(owner);
    task.lease_until = until;
    out.push_back(std::move(task));
  }
  return out;
}

// Both outcomes release the lease and store the attempt count as given, without adding to it. The
// lease's end is not tested: an owner who is late can still record its result as long as nobody
// else took the task.
Status record_reliable_task_attempt(const Context& ctx, const sql::Db& db, std::uint64_t id, std::string_view owner,
                                    bool published, TimePoint next_attempt_at, std::int64_t attempt_count,
                                    std::string_view last_error, const std::string* payload) {
  std::vector<sql::Assignment> sets = {
      sql::set("lease_until", sql::Value()),     sql::set("lease_owner", ""),
      sql::set("attempt_count", attempt_count),  sql::set("next_attempt_at", next_attempt_at),
      sql::set("last_error", last_error),
  };
  if (published) {
    sets.push_back(sql::set("status", kReliableTaskPublished));
    sets.push_back(sql::set("published_at", detail::now_of(db)));
    // A null payload leaves the stored one alone. For an unpublished attempt the argument is
    // ignored, so the next try still has the full payload.
    if (payload != nullptr) sets.push_back(sql::set("payload", final_payload(*payload)));
  }
  // No matching row is not reported as an error.
  auto n = sql::update<ReliableTask>(ctx, db,
                                     sql::where("id = ? AND lease_owner = ? AND status = ?",
                                                {id, owner, kReliableTaskPending}),
                                     sets);
  if (!n) return fail(n.error());
  return {};
}

Status record_reliable_task_publishes(const Context& ctx, const sql::Db& db, std::string_view owner,
                                      std::span<const PublishedReliableTask> rows) {
  if (rows.empty()) return {};
  const sql::Dialect d = db.dialect();
  if (d != sql::Dialect::postgres) {
    // The first failure ends the loop, and the rows after it are not recorded.
    for (const auto& r : rows) {
      if (auto st = record_reliable_task_attempt(ctx, db, r.id, owner, true, r.next_attempt_at, r.attempt_count, "",
                                                 r.payload);
          !st) {
        return st;
      }
    }
    return {};
  }
  const sql::TableDef& t = ReliableTask::table().def();
  auto bind = [&](std::string_view column, sql::Value v) {
    const sql::ColumnDef* c = t.column(column);
    return c ? sql::column_value(d, *c, std::move(v)) : v;
  };
  auto col = [&](std::string_view name) { return sql::quote_ident(d, name); };
  const auto now = detail::now_of(db);
  // Joins the table to a list of values so that each row gets its own count, time and payload.
  // COALESCE keeps the stored payload where the list holds NULL.
  std::string q = "UPDATE " + col(t.name) + " SET " + col("lease_until") + " = NULL, " + col("lease_owner") + " = ?, " +
                  col("attempt_count") + " = v.attempt_count, " + col("next_attempt_at") + " = v.next_attempt_at, " +
                  col("last_error") + " = ?, " + col("status") + " = ?, " + col("published_at") + " = ?, " +
                  col("payload") + " = COALESCE(v.payload, " + col(t.name) + "." + col("payload") + "), " + col("updated_at") + " = ? FROM (VALUES ";
  // The order must follow the placeholders in the text: these five for SET, four for each row,
  // then owner and status. Two rows give 5 + 8 + 2 = 15 arguments.
  sql::Args args = {bind("lease_owner", ""), bind("last_error", ""), bind("status", kReliableTaskPublished),
                    bind("published_at", now), bind("updated_at", now)};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // The cast gives the payload a JSON type even when it is bound as NULL.
    q += i == 0 ? "(?, ?, ?, ?::jsonb)" : ", (?, ?, ?, ?::jsonb)";
    args.push_back(r.id);
    args.push_back(r.attempt_count);
    args.push_back(bind("next_attempt_at", r.next_attempt_at));
    args.push_back(r.payload ? final_payload(*r.payload) : sql::Value());
  }
  q += ") AS v(id, attempt_count, next_attempt_at, payload) WHERE " + col(t.name) + "." + col("id") + " = v.id AND " +
       col(t.name) + "." + col("lease_owner") + " = ? AND " + col(t.name) + "." + col("status") + " = ? AND " +
       col(t.name) + "." + col("deleted_at") + " IS NULL";
  args.push_back(bind("lease_owner", std::string(owner)));
  args.push_back(bind("status", kReliableTaskPending));
  if (auto n = db.exec(ctx, q, args); !n) return fail(n.error());
  return {};
}

// Returns rows and error side by side: after a failure halfway, the tasks already expired are
// still listed and the caller can handle them.
ExpiredReliableTasks expire_reliable_tasks(const Context& ctx, const sql::Db& db, TimePoint now, int limit) {
  if (limit <= 0) limit = kDefaultExpireLimit;
  ExpiredReliableTasks out;
  // The exact counterpart of the deadline test for leasing: a task whose deadline equals now can
  // no longer be leased and is expired here.
  sql::Query q = sql::where("status = ? AND deadline_at <= ?", {kReliableTaskPending, now});
  q.order = "deadline_at ASC, id ASC";
  q.limit = limit;
  auto rows = sql::find<ReliableTask>(ctx, db, q);
  if (!rows) {
    out.error = rows.error();
    return out;
  }
  for (auto& task : *rows) {
    // A running lease does not protect a task, since only the status is tested. Once the row is
    // expired, a result its former owner records matches nothing.
    auto n = sql::update<ReliableTask>(ctx, db, sql::where("id = ? AND status = ?", {task.id, kReliableTaskPending}),
                                       {sql::set("lease_until", sql::Value()), sql::set("status", kReliableTaskExpired),
                                        sql::set("last_error", kReliableTaskExpiredError),
                                        sql::set("lease_owner", ""), sql::set("payload", final_payload(task.payload.text))});
    if (!n) {
      out.error = n.error();
      return out;
    }
    // A task published since the read changes no row and is left out. The returned records hold
    // the values read before the update, so their status is still pending and their payload not
    // scrubbed.
    if (*n > 0) out.rows.push_back(std::move(task));
  }
  return out;
}

// True means this call inserted the receipt and set its id. False means one already existed, and
// the caller's object is replaced by the stored one when it is found.
Result<bool> create_projection_receipt(const Context& ctx, const sql::Db& db, ProjectionReceipt& receipt) {
  // The unscoped form also sees soft-deleted receipts. The last read needs it, because such a
  // receipt blocks the insert yet stays hidden from a normal read.
  auto existing = [&](bool unscoped) -> Result<bool> {
    sql::Query q = sql::where("consumer = ? AND event_id = ?", {receipt.consumer, receipt.event_id});
    q.unscoped = unscoped;
    auto found = sql::first<ProjectionReceipt>(ctx, db, q);
    if (!found) return fail(found.error());
    if (!*found) return false;
    receipt = std::move(**found);
    return true;
  };
  // A repeated event usually ends here, without trying an insert.
  auto before = existing(false);
  if (!before) return fail(before.error());
  if (*before) return false;

  const sql::Dialect d = db.dialect();
  // The unique pair settles a race between projectors: the loser's insert does nothing (after
  // waiting for the winner's transaction) and it reads the winner's receipt instead.
  auto rows = detail::insert_with(ctx, db, ProjectionReceipt::table().def(), &receipt,
                                  "ON CONFLICT (" + sql::quote_ident(d, "consumer") + "," +
                                      sql::quote_ident(d, "event_id") + ") DO NOTHING RETURNING " +
                                      sql::quote_ident(d, "id"));
  if (!rows) return fail(rows.error());
  // DO NOTHING returns no row on a conflict, so exactly one row proves that the insert took place.
  if (rows->size() == 1) {
    auto id = (*rows)[0].get<std::uint64_t>(0);
    if (!id) return fail(id.error());
    receipt.id = *id;
    return true;
  }
  // A receipt exists (a soft-deleted one too holds the pair): the event was applied before.
  auto after = existing(true);
  if (!after) return fail(after.error());
  return false;
}

}  // namespace malvoss::infra::db
