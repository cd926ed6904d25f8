// Interval automations. The runners' contention is settled by single conditional updates
// (claim, completion, trigger) that report rows changed; nothing holds a transaction.
#include <fmt/format.h>

#include "controlplane/store/internal.hpp"
#include "controlplane/store/store.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/crypto.hpp"

namespace malvoss::controlplane::store {

namespace sql = platform::sql;
using detail::find_one;
using platform::fail;
using platform::wrap;

namespace {

constexpr std::int64_t kDefaultDueLimit = 10;
// Due at the bound time: enabled, next run reached, and no lease held at that instant.
constexpr const char* kDue = "enabled = ? AND next_run_at <= ? AND (locked_until IS NULL OR locked_until < ?)";

// A negative count moves the time backwards, as the value is added without a check.
TimePoint plus_seconds(TimePoint t, std::int64_t seconds) { return t + std::chrono::seconds(seconds); }

// Updates that use these options set updated_at themselves in the same statement, so the stamp is
// the time bound by the method and not one chosen by the update layer. update_automation_for
// depends on this: it returns its own copy of the row, whose updated_at must equal the stored one.
sql::UpdateOptions explicit_updated_at() {
  sql::UpdateOptions o;
  o.touch_updated_at = false;
  return o;
}

}  // namespace

// Fills the caller's object in place, so after success the caller holds the id, the schedule and
// both timestamps as stored. A null pointer is refused before the clock or the database is used.
Status Store::create_automation(const Context& ctx, Automation* automation) {
  if (automation == nullptr) return fail("create automation: nil automation");
  const TimePoint now = this->now();
  // An id chosen by the caller is kept; only an empty one is replaced.
  if (automation->id.empty()) automation->id = platform::crypto::uuid_v4();
  // A zero next_run_at means unset, and the first run then comes one full interval after creation:
  // 3600 seconds at 12:00 gives 13:00. A preset time is stored as given, even a past one, which
  // makes an enabled row due at once.
  if (platform::is_zero(automation->next_run_at)) {
    automation->next_run_at = plus_seconds(now, automation->interval_seconds);
  }
  automation->created_at = now;
  automation->updated_at = now;
  if (auto st = sql::create(ctx, db(), *automation); !st) return fail(wrap(st.error(), "create automation"));
  return {};
}

// An empty node_id drops the node filter and lists the user's automations on every node; it does
// not look for rows without a node.
Result<std::vector<Automation>> Store::list_automations_for(const Context& ctx, std::string_view user_id,
                                                            std::string_view node_id) {
  sql::Query q = node_id.empty() ? sql::where("user_id = ?", {user_id})
                                 : sql::where("user_id = ? AND node_id = ?", {user_id, node_id});
  q.order = "next_run_at ASC";
  auto rows = sql::find<Automation>(ctx, db(), q);
  if (!rows) return fail(wrap(rows.error(), "list automations"));
  return rows;
}

// An automation of another user gives the same empty optional as an unknown id, so callers cannot
// tell the two apart. An error means the query itself failed.
Result<std::optional<Automation>> Store::automation_by_id_for(const Context& ctx, std::string_view id,
                                                              std::string_view user_id) {
  auto row = find_one<Automation>(ctx, db(), sql::where("id = ? AND user_id = ?", {id, user_id}));
  if (!row) return fail(wrap(row.error(), "load automation"));
  return row;
}

// Loads the row, applies the patch to a copy, writes the copy's editable columns back and returns
// it without a second read. The lease and last-run columns stay out of the set list, so an edit
// made during a run leaves the runner's lease and recorded results alone.
Result<std::optional<Automation>> Store::update_automation_for(const Context& ctx, std::string_view id,
                                                               std::string_view user_id,
                                                               const AutomationUpdate& patch, TimePoint now) {
  auto loaded = automation_by_id_for(ctx, id, user_id);
  // Passes on both a failed load and an empty result, so the dereference below has a row.
  if (!loaded || !*loaded) return loaded;
  Automation a = std::move(**loaded);
  if (patch.name) a.name = *patch.name;
  if (patch.prompt) a.prompt = *patch.prompt;
  if (patch.directory) a.directory = *patch.directory;
  bool interval_changed = false;
  // Resending the current interval does not count as a change; otherwise saving unchanged settings
  // would push the next run back.
  if (patch.interval_seconds && *patch.interval_seconds != a.interval_seconds) {
    a.interval_seconds = *patch.interval_seconds;
    interval_changed = true;
  }
  // Runs after the interval has been patched, so enabling with a new interval of 120 seconds
  // schedules now + 120 and not the old interval. Disabling keeps next_run_at, even if the same
  // patch changes the interval.
  if (patch.enabled && *patch.enabled != a.enabled) {
    a.enabled = *patch.enabled;
    if (a.enabled) a.next_run_at = plus_seconds(now, a.interval_seconds);
  } else if (interval_changed && a.enabled) {
    // A new interval on a disabled row is only stored; the later enable computes the next run from
    // it.
    a.next_run_at = plus_seconds(now, a.interval_seconds);
  }
  a.updated_at = now;
  auto n = sql::update<Automation>(ctx, db(), sql::where("id = ? AND user_id = ?", {id, user_id}),
                                   {sql::set("name", a.name), sql::set("prompt", a.prompt),
                                    sql::set("directory", a.directory), sql::set("interval_seconds", a.interval_seconds),
                                    sql::set("enabled", a.enabled), sql::set("next_run_at", a.next_run_at),
                                    sql::set("updated_at", a.updated_at)},
                                   explicit_updated_at());
  if (!n) return fail(wrap(n.error(), "update automation"));
  return std::optional<Automation>(std::move(a));
}

// False covers both an unknown id and another user's row. The lease is not consulted: if a runner
// holds one, its later complete_automation matches no row and returns false.
Result<bool> Store::delete_automation_for(const Context& ctx, std::string_view id, std::string_view user_id) {
  auto n = sql::remove<Automation>(ctx, db(), sql::where("id = ? AND user_id = ?", {id, user_id}));
  if (!n) return fail(wrap(n.error(), "delete automation"));
  return *n > 0;
}

// Runs nothing itself: it moves next_run_at to now, and a runner then finds the row through
// due_automation_ids. A disabled row is not matched and gives false. A lease in force is left as
// it is, so the row cannot be claimed while that lease lasts.
Result<bool> Store::trigger_automation_for(const Context& ctx, std::string_view id, std::string_view user_id,
                                           TimePoint now) {
  auto n = sql::update<Automation>(ctx, db(), sql::where("id = ? AND user_id = ? AND enabled = ?", {id, user_id, true}),
                                   {sql::set("next_run_at", now), sql::set("updated_at", now)}, explicit_updated_at());
  if (!n) return fail(wrap(n.error(), "trigger automation"));
  return *n > 0;
}

// The ids are only candidates, since another runner may claim one before the caller does.
// claim_automation therefore tests the same condition again.
Result<std::vector<std::string>> Store::due_automation_ids(const Context& ctx, TimePoint now, std::int64_t limit) {
  // The values follow the placeholders of kDue: the enabled flag, the bound for next_run_at, then
  // the instant at which a lease is tested.
  sql::Query q = sql::where(kDue, {true, now, now});
  q.order = "next_run_at ASC";
  q.limit = limit > 0 ? limit : kDefaultDueLimit;
  auto rows = sql::find<Automation>(ctx, db(), q);
  if (!rows) return fail(wrap(rows.error(), "due automations"));
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (auto& r : *rows) ids.push_back(std::move(r.id));
  return ids;
}

// Takes the lease if the row is still due. With lease_end at now + 3min, a second runner claiming
// at the same now finds locked_until later than now, changes no row and gets an empty optional.
// next_run_at is not advanced, so if the runner dies the row is due again once the lease lapses,
// and a new owner replaces the old one.
Result<std::optional<Automation>> Store::claim_automation(const Context& ctx, std::string_view id,
                                                          std::string_view owner, TimePoint now, TimePoint lease_end) {
  const sql::Db handle = db();
  auto n = sql::update<Automation>(
      ctx, handle, sql::where(std::string("id = ? AND ") + kDue, {id, true, now, now}),
      {sql::set("lock_owner", owner), sql::set("locked_until", lease_end), sql::set("updated_at", now)},
      explicit_updated_at());
  if (!n) return fail(wrap(n.error(), "claim automation"));
  // Losing the race is an ordinary outcome, not an error; a disabled, not yet due or unknown
  // automation ends here too.
  if (*n == 0) return std::optional<Automation>();
  auto row = find_one<Automation>(ctx, handle, sql::where("id = ?", {id}));
  if (!row) return fail(wrap(row.error(), "reload claimed automation"));
  // The update did change a row, so an empty read means the row was deleted between the two
  // statements.
  if (!*row) return fail(wrap(platform::Error::make("record not found"), "reload claimed automation"));
  return row;
}

// Notes on the row which session serves the run that was due at `due`; complete_automation clears
// both columns again. Only lock_owner is tested, not locked_until, so an owner whose lease has
// lapsed can still write until another runner claims the row.
Result<bool> Store::record_automation_session(const Context& ctx, std::string_view id, std::string_view owner,
                                              TimePoint due, std::string_view session_id) {
  const TimePoint at = now();
  auto n = sql::update<Automation>(
      ctx, db(), sql::where("id = ? AND lock_owner = ?", {id, owner}),
      {sql::set("run_due_at", due), sql::set("run_session_id", session_id), sql::set("updated_at", at)},
      explicit_updated_at());
  if (!n) return fail(wrap(n.error(), "record automation session"));
  return *n > 0;
}

// Releases the lease, stores the outcome and sets the next run in one statement, so no reader sees
// a released row with the old schedule. The caller supplies next_run_at. False means the owner no
// longer holds the row: it was claimed by another, deleted, or already completed, as completion
// empties lock_owner.
Result<bool> Store::complete_automation(const Context& ctx, std::string_view id, std::string_view owner,
                                        const AutomationResult& result) {
  auto n = sql::update<Automation>(
      ctx, db(), sql::where("id = ? AND lock_owner = ?", {id, owner}),
      {sql::set("locked_until", sql::Value()), sql::set("lock_owner", ""), sql::set("next_run_at", result.next_run_at),
       sql::set("last_run_at", result.ran_at), sql::set("last_status", result.status),
       sql::set("last_error", result.error), sql::set("last_session_id", result.session_id),
       sql::set("run_due_at", sql::Value()), sql::set("run_session_id", ""), sql::set("updated_at", result.ran_at)},
      explicit_updated_at());
  if (!n) return fail(wrap(n.error(), "complete automation"));
  return *n > 0;
}

}  // namespace malvoss::controlplane::store
