/*
 * Turns operations on sessions, messages, message resources and workbench contexts into SQL on the
 * handle it is given. Plain reads and writes go through the sql:: record helpers, which supply the
 * live-row condition; statements that need an upsert or a narrow column list are written by hand
 * and must state deleted_at themselves. Posting depends on order within one transaction: the
 * session row is locked, then the highest sequence is read, then the message is inserted.
 * Functions taking a list of ids return early when it is empty.
 */
#include "infra/db/session_dao.hpp"

#include <algorithm>

#include "infra/db/dao_support.hpp"
#include "infra/db/log.hpp"
#include "infra/db/page_list.hpp"
#include "infra/db/save.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using detail::Where;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::TimePoint;
using types::MessageResource;
using types::PageQuery;
using types::Session;
using types::SessionMessage;
using types::WorkbenchRecentContext;

namespace {

// Rows per INSERT. It bounds the number of bound parameters in one statement, however many records
// the caller passes.
constexpr std::size_t kResourceBatch = 200;

using detail::done;

// The columns a session upsert takes from the proposed row, in this order.
constexpr std::string_view kSessionUpsertColumns[] = {
    "updated_at", "type",     "uin",           "org_id",          "status",    "title",
    "title_manually_set",     "metadata",      "message_count",   "last_message_at", "expired_at"};

// Insert, or update the live session holding the (task_id, project_id) pair. A deleted session
// holding the pair would swallow the update and stay invisible, so it gives the pair up (its
// task_id is cleared) and the insert runs again.
Status upsert_session(const Context& ctx, const sql::Db& db, Session& s, bool with_public_id) {
  const sql::Dialect d = db.dialect();
  const sql::TableDef& t = Session::table().def();
  auto q = [&](std::string_view c) { return sql::quote_ident(d, c); };
  std::string set;
  // Appends one assignment to the SET list. After updated_at and type, identifier quotes aside,
  // set reads updated_at=excluded.updated_at,type=excluded.type, where excluded is the row the
  // INSERT proposed.
  auto take = [&](std::string_view c) {
    if (!set.empty()) set += ",";
    set += q(c) + "=excluded." + q(c);
  };
  if (with_public_id) take("public_id");
  for (auto c : kSessionUpsertColumns) take(c);
  // The WHERE belongs to the conflict action: when a deleted row holds the pair, the statement
  // succeeds but RETURNING gives no row. An insert or an update gives the id, and that difference
  // is what the loop below tests.
  const std::string tail = "ON CONFLICT (" + q("task_id") + "," + q("project_id") + ") DO UPDATE SET " + set +
                           " WHERE " + q(t.name) + "." + q("deleted_at") + " IS NULL RETURNING " + q("id");
  // Say deleted session 7 holds the pair. Attempt 0 returns no row, the UPDATE clears the task_id
  // of session 7, and attempt 1 inserts a new row whose id goes into s.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto rows = detail::insert_with(ctx, db, t, &s, tail);
    if (!rows) return fail(rows.error());
    if (!rows->empty()) {
      // This may be the id of a session that existed before the call. It is the only column read
      // back, so other fields of s keep what the caller put there.
      auto id = (*rows)[0].get<std::uint64_t>(0);
      if (!id) return fail(id.error());
      s.id = *id;
      return {};
    }
    // The deleted_at condition matters under concurrency: if a live session has taken the pair
    // since the INSERT, it keeps its task_id and the next attempt updates it.
    auto released = db.exec(ctx,
                            "UPDATE " + q(t.name) + " SET " + q("task_id") + " = NULL WHERE " + q("task_id") +
                                " = ? AND " + q("project_id") + " = ? AND " + q("deleted_at") + " IS NOT NULL",
                            {s.task_id, s.project_id});
    if (!released) return fail(released.error());
  }
  return fail("create session: the project and task pair is still held by a deleted session");
}

}  // namespace

// ---- Sessions ----

Status create_session(const Context& ctx, const sql::Db& db, Session& session) {
  return upsert_session(ctx, db, session, false);
}

Result<std::optional<Session>> get_session_by_id(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  return sql::first<Session>(ctx, db, sql::where("id = ?", {id}));
}

Result<std::optional<Session>> get_session_by_public_id(const Context& ctx, const sql::Db& db, Unscoped,
                                                        std::string_view public_id) {
  return sql::first<Session>(ctx, db, sql::where("public_id = ?", {public_id}));
}

Status update_session(const Context& ctx, const sql::Db& db, Session& session) {
  // Id 0 names no stored row, so the record is matched by its task and project pair and gets its
  // id from the upsert.
  if (session.id == 0) return upsert_session(ctx, db, session, true);
  return save_live(ctx, db, session);
}

Status delete_session(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  return done(sql::remove<Session>(ctx, db, sql::where("id = ?", {id})));
}

Result<Page<Session>> list_sessions(const Context& ctx, const sql::Db& db, std::uint64_t org_id, std::uint64_t uin,
                                    const PageQuery& query) {
  detail::PageList list(db.dialect(), Session::table().def());
  list.where(list.col("deleted_at") + " IS NULL");
  // A zero leaves the condition out entirely. With org_id and uin both 0 the list spans all
  // organisations, so a caller serving one member has to pass both.
  if (org_id != 0) list.where(list.col("org_id") + " = ?", {org_id});
  if (uin != 0) list.where(list.col("uin") + " = ?", {uin});
  for (const auto& f : query.filters) {
    // Null when the filter carries no value; the known fields then add no condition.
    const std::string* first = detail::first_value(f);
    if (f.field == "type" || f.field == "status") {
      if (first) list.where(list.col(f.field == "type" ? "type" : "status") + " = ?", {*first});
    } else if (f.field == "keyword") {
      if (first) {
        const std::string pattern = detail::contains(*first);
        // The parentheses keep the OR inside this one condition. Without them a match on public_id
        // alone could get past the organisation and member conditions.
        list.where("(" + list.col("title") + " LIKE ? OR " + list.col("public_id") + " LIKE ?)", {pattern, pattern});
      }
    } else if (f.field == "assistant_id") {
      if (!first || first->empty()) continue;
      // Only the first value is parsed, and text that is not an id fails the whole listing instead
      // of dropping the filter.
      auto ids = detail::parse_ids(f.field, std::span(f.value).first(1));
      if (!ids) return fail(ids.error());
      // Goes from the assistant through its bindings to project resources, whose biz_id is the
      // project id. If assistant 4 is bound to a resource with biz_id 31, sessions with project_id
      // 31 match. Both deleted_at checks are needed, so that removing either the binding or the
      // resource ends the match.
      list.where(list.col("project_id") + " IS NOT NULL AND " + list.col("project_id") +
                     " IN (SELECT r.biz_id FROM tovrin_resource r"
                     " JOIN tovrin_resource_binding b ON b.resource_id = r.id"
                     " WHERE r.org_id = ? AND r.type = ? AND r.deleted_at IS NULL AND b.deleted_at IS NULL"
                     " AND b.assistant_id = ?)",
                 {org_id, types::kResourceTypeProject, ids->front()});
    } else {
      // An unknown field only logs, so the caller gets a wider list than it asked for, not an
      // error.
      warn_context(ctx, "[session][ListSessions] invalid filter field: " + f.field);
    }
  }
  return list.run<Session>(ctx, db, query, list.col("created_at") + " DESC");
}

Result<bool> public_id_exists(const Context& ctx, const sql::Db& db, Unscoped, std::string_view public_id,
                              std::uint64_t exclude_id) {
  // The answer reserves nothing: another request can take the id before the caller writes, so the
  // unique violation on insert still has to be handled.
  Where w;
  w.add("public_id = ?", {public_id});
  if (exclude_id != 0) w.add("id != ?", {exclude_id});
  auto n = sql::count<Session>(ctx, db, w.query());
  if (!n) return fail(n.error());
  return *n > 0;
}

Status increment_message_count(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  // The database computes the increment, so two concurrent posts both count, where reading and
  // saving the record could lose one. A NULL count becomes 1, a count of 4 becomes 5.
  return done(sql::update<Session>(ctx, db, sql::where("id = ?", {id}),
                                   {sql::set_expr("message_count", "COALESCE(message_count, 0) + 1")},
                                   sql::UpdateOptions{.touch_updated_at = false}));
}

Status update_last_message_at(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id, TimePoint at) {
  // Runs with the default update options, so updated_at moves too, unlike in
  // increment_message_count. The time is written as given, without comparing it to the stored one.
  return done(sql::update<Session>(ctx, db, sql::where("id = ?", {id}), {sql::set("last_message_at", at)}));
}

Status count_message_at(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id, TimePoint at) {
  return done(sql::update<Session>(ctx, db, sql::where("id = ?", {id}),
                                   {sql::set_expr("message_count", "COALESCE(message_count, 0) + 1"),
                                    sql::set("last_message_at", at)}));
}

Result<std::vector<Session>> get_sessions_by_ids(const Context& ctx, const sql::Db& db, Unscoped,
                                                 std::span<const std::uint64_t> ids) {
  if (ids.empty()) return std::vector<Session>();
  // The single placeholder stands for the whole list. Unknown or deleted ids are simply absent and
  // a repeated id yields one row, so results cannot be matched to ids by position.
  return sql::find<Session>(ctx, db, sql::where("id IN (?)", {sql::list_of(ids)}));
}

// ---- Messages ----

Status create_message(const Context& ctx, const sql::Db& db, SessionMessage& message) {
  return sql::create(ctx, db, message);
}

Result<std::optional<SessionMessage>> get_message_by_id(const Context& ctx, const sql::Db& db, std::uint64_t id) {
  return sql::first<SessionMessage>(ctx, db, sql::where("id = ?", {id}));
}

Result<Page<SessionMessage>> get_session_messages(const Context& ctx, const sql::Db& db, std::uint64_t session_id,
                                                  std::int64_t page, std::int64_t per_page) {
  sql::Query q = sql::where("session_id = ?", {session_id});
  // Counted before order and limit are set, so the total covers the whole session and not just the
  // page. It is a separate statement from the read below; a message committed between them can
  // make the two differ.
  auto total = sql::count<SessionMessage>(ctx, db, q);
  if (!total) return fail(total.error());
  Page<SessionMessage> out;
  out.total = *total;
  if (*total == 0 || per_page == 0) return out;
  q.order = "sequence ASC, id ASC";
  if (per_page > 0) {
    q.limit = per_page;
    // Page 3 of 20 skips 40 rows. With a negative per_page neither limit nor offset is set, and
    // page has no effect.
    if (page > 1) q.offset = per_page * (page - 1);
  }
  auto rows = sql::find<SessionMessage>(ctx, db, q);
  if (!rows) return fail(rows.error());
  out.rows = std::move(*rows);
  return out;
}

Result<std::vector<SessionMessage>> get_session_messages_by_ids(const Context& ctx, const sql::Db& db,
                                                                std::uint64_t session_id,
                                                                std::span<const std::uint64_t> ids) {
  if (ids.empty()) return std::vector<SessionMessage>();
  // The session condition drops ids that belong to another session, so the result can be shorter
  // than the list.
  sql::Query q = sql::where("session_id = ? AND id IN (?)", {session_id, sql::list_of(ids)});
  q.order = "sequence ASC, id ASC";
  // The row locks last only as long as the transaction, so the handle must be one if the caller is
  // to write the rows back under them.
  q.for_update = true;
  return sql::find<SessionMessage>(ctx, db, q);
}

Result<std::vector<SessionMessage>> get_session_window_messages(const Context& ctx, const sql::Db& db,
                                                                std::uint64_t session_id, TimePoint after) {
  auto rows = db.query(ctx,
                       "SELECT id, role, content, sender_uin, sender_name, sequence FROM tovrin_session_message"
                       " WHERE session_id = ? AND created_at > ? AND role IN (?, ?) AND deleted_at IS NULL"
                       " ORDER BY sequence ASC, id ASC",
                       {session_id, after, "user", "assistant"});
  if (!rows) return fail(rows.error());
  std::vector<SessionMessage> out(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto& m = out[i];
    // Not selected, so it is filled in from the argument. Columns outside the SELECT list stay at
    // their defaults, which makes these records unfit for a whole-record save.
    m.session_id = session_id;
    // The scan is positional: its arguments must keep the order of the SELECT list.
    if (auto st = (*rows)[i].scan(m.id, m.role, m.content, m.sender_uin, m.sender_name, m.sequence); !st) return fail(st.error());
  }
  return out;
}

Result<std::vector<SessionMessage>> get_recent_processing_user_messages(const Context& ctx, const sql::Db& db,
                                                                        std::uint64_t session_id, TimePoint since) {
  // set_user_messages_status moves updated_at along with the status, so a message's age is
  // measured here from its last change, not from its creation.
  sql::Query q = sql::where("session_id = ? AND role = ? AND status IN (?) AND updated_at >= ?",
                            {session_id, "user", sql::list({"pending", "processing"}), since});
  q.order = "updated_at DESC, id ASC";
  return sql::find<SessionMessage>(ctx, db, q);
}

Status delete_message(const Context& ctx, const sql::Db& db, std::uint64_t id) {
  return done(sql::remove<SessionMessage>(ctx, db, sql::where("id = ?", {id})));
}

Status clear_session_messages(const Context& ctx, const sql::Db& db, std::uint64_t session_id) {
  // The rows remain, marked deleted, and numbering continues past them: after clearing sequences 1
  // to 8 the next message gets 9. The session's message_count is not touched.
  return done(sql::remove<SessionMessage>(ctx, db, sql::where("session_id = ?", {session_id})));
}

Result<std::int64_t> get_next_sequence(const Context& ctx, const sql::Db& db, std::uint64_t session_id) {
  if (!db.in_transaction()) return fail(ErrSequenceOutsideTransaction);
  // SQLite drops the row lock: its transactions hold the write lock from BEGIN.
  std::string lock = "SELECT id FROM tovrin_session WHERE id = ?";
  if (db.dialect() != sql::Dialect::sqlite) lock += " FOR UPDATE";
  // Only the error is looked at. An unknown session id locks no row and still goes on to a
  // sequence, so the caller must have found the session beforehand.
  if (auto locked = db.query(ctx, lock, {session_id}); !locked) return fail(locked.error());
  return get_next_sequence_locked(ctx, db, session_id);
}

Result<std::optional<Session>> lock_session_by_public_id(const Context& ctx, const sql::Db& db, Unscoped,
                                                         std::string_view public_id) {
  sql::Query q = sql::where("public_id = ?", {public_id});
  q.for_update = true;
  return sql::first<Session>(ctx, db, q);
}

Result<std::int64_t> get_next_sequence_locked(const Context& ctx, const sql::Db& db, std::uint64_t session_id) {
  // This checks that a transaction is open, not that the session row is locked. Without the lock
  // two posts could both read 8 and both take 9.
  if (!db.in_transaction()) return fail(ErrSequenceOutsideTransaction);
  // A statement of its own, after the lock's: under READ COMMITTED it reads the messages that
  // the transaction which held the lock before committed.
  auto row = db.query_row(ctx,
                          // Deleted messages count too: their sequences live on in outbox task ids.
                          "SELECT COALESCE(MAX(sequence), 0) FROM tovrin_session_message"
                          " WHERE session_id = ?",
                          {session_id});
  if (!row) return fail(row.error());
  auto max = row->get<std::int64_t>(0);
  if (!max) return fail(max.error());
  // MAX without GROUP BY yields one row even for no messages; COALESCE turns its NULL into 0, and
  // the first sequence is 1.
  return *max + 1;
}

Status set_user_messages_status(const Context& ctx, const sql::Db& db, std::uint64_t session_id,
                                std::span<const std::uint64_t> ids, std::string_view status) {
  if (ids.empty()) return {};
  // The rows are locked in sequence order, as get_session_messages_by_ids takes them, so that a
  // writer locking several of them through it cannot deadlock with this one.
  std::string cond =
      db.dialect() == sql::Dialect::postgres
          ? "id IN (SELECT m.id FROM tovrin_session_message m WHERE m.session_id = ? AND m.id IN (?) AND m.role = ?"
            " AND m.deleted_at IS NULL ORDER BY m.sequence ASC, m.id ASC FOR UPDATE)"
          : "session_id = ? AND id IN (?) AND role = ?";
  // Both conditions take the same three arguments in the same order, so one list serves either
  // dialect. PostgreSQL's UPDATE has no ORDER BY of its own, hence the ordered locking subquery.
  // Ids that match no live user message of the session are passed over without an error.
  return done(sql::update<SessionMessage>(ctx, db, sql::where(std::move(cond), {session_id, sql::list_of(ids), "user"}),
                                          {sql::set("status", status)}));
}

Status fail_pending_session_messages(const Context& ctx, const sql::Db& db, std::span<const std::uint64_t> ids,
                                     std::string_view error_msg) {
  if (ids.empty()) return {};
  std::vector<sql::Value> args;
  std::string in;
  for (auto id : ids) {
    in += in.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  // Must come after the ids, because arguments bind in placeholder order: three ids give "?, ?, ?"
  // and four arguments.
  args.emplace_back("pending");
  // The status test is part of the UPDATE itself; checking it in an earlier read would leave a gap
  // in which a run could take the message up and then see it marked failed.
  return done(sql::update<SessionMessage>(ctx, db, sql::where("id IN (" + in + ") AND status = ?", std::move(args)),
                                          {sql::set("status", "failed"), sql::set("error_msg", error_msg)}));
}

Result<std::optional<TimePoint>> get_last_assistant_message_created_at(const Context& ctx, const sql::Db& db,
                                                                       std::uint64_t session_id,
                                                                       std::uint64_t assistant_id) {
  if (assistant_id == 0) return std::optional<TimePoint>();
  auto rows = db.query(ctx,
                       "SELECT created_at FROM tovrin_session_message"
                       " WHERE session_id = ? AND assistant_id = ? AND role = ? AND deleted_at IS NULL"
                       " ORDER BY created_at DESC, id ASC LIMIT 1",
                       {session_id, assistant_id, "assistant"});
  if (!rows) return fail(rows.error());
  if (rows->empty() || (*rows)[0].is_null(0)) return std::optional<TimePoint>();
  auto at = (*rows)[0].get<TimePoint>(0);
  if (!at) return fail(at.error());
  // A zero time counts as no message, like the NULL above, so callers do not receive it as a real
  // moment.
  if (platform::is_zero(*at)) return std::optional<TimePoint>();
  return std::optional<TimePoint>(*at);
}

Result<std::vector<SessionMessage>> get_session_messages_in_range(const Context& ctx, const sql::Db& db,
                                                                  std::uint64_t session_id, TimePoint after) {
  // Selects the same rows as get_session_window_messages but reads whole records; a change to
  // either condition belongs in both.
  sql::Query q = sql::where("session_id = ? AND created_at > ? AND role IN (?)",
                            {session_id, after, sql::list({"user", "assistant"})});
  q.order = "sequence ASC, id ASC";
  return sql::find<SessionMessage>(ctx, db, q);
}

// ---- Message resources ----

Status batch_create_message_resources(const Context& ctx, const sql::Db& db, std::span<MessageResource> resources) {
  // 450 records go out as 200, 200 and 50, the min keeping the last chunk inside the span. An
  // empty span runs no statement.
  for (std::size_t from = 0; from < resources.size(); from += kResourceBatch) {
    auto chunk = resources.subspan(from, std::min(kResourceBatch, resources.size() - from));
    // A failure stops the loop but does not undo the chunks already inserted; callers that need
    // all or nothing pass a transaction.
    if (auto n = sql::create_batch(ctx, db, chunk); !n) return fail(n.error());
  }
  return {};
}

// ---- Workbench context ----

Result<std::optional<WorkbenchRecentContext>> get_workbench_recent_context(const Context& ctx, const sql::Db& db,
                                                                           std::uint64_t org_id, std::uint64_t uin) {
  return sql::first<WorkbenchRecentContext>(ctx, db, sql::where("org_id = ? AND uin = ?", {org_id, uin}));
}

Status upsert_workbench_recent_context(const Context& ctx, const sql::Db& db, WorkbenchRecentContext& context) {
  sql::OnConflict oc;
  oc.columns = {"org_id", "uin"};
  oc.do_update = true;
  // deleted_at is left out on purpose: listing it would let the cleared value below revive a
  // deleted row.
  oc.update_columns = {"project_id", "task_id", "used_at", "updated_at"};
  // The member's row is found by its pair, whatever id a reused record carries.
  context.id = 0;
  // updated_at is among the columns copied on conflict, so a reused record must not bring its old
  // value along.
  context.updated_at = platform::kZeroTime;
  // A deletion mark left on a reused record would otherwise go into a newly inserted row, which
  // reads would then not see.
  context.deleted_at.reset();
  return done(sql::create(ctx, db, context, oc));
}

}  // namespace malvoss::infra::db
